// The boosting fit: gradient boosting with partition-local linear models.
// A Booster owns everything that exists only while fitting (running scores,
// the partitioners' view of the training matrix, the persistent partitioner,
// scratch memory) and produces a FittedModel, which holds none of it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <Eigen/Dense>

#include "orma/orma.hpp"
#include "tessaform/fitted_model.hpp"
#include "tessaform/options.hpp"
#include "tessaform/partition_groups.hpp"

namespace tessaform {

// A way to end a long native call from outside it. `check` is called now
// and then, on the thread that made the StopCheck, and throws to end the
// call: what it throws leaves the call. poll() is cheap: on that thread it
// calls `check` only once `interval` has passed since the last call, and
// twenty times the time that call took (a check that waits for a lock is
// called less often); on any other thread it never calls `check`, but throws Stopped once `check` has
// thrown, so that work shared out among threads ends too. Where Stopped
// reaches the caller, rethrow() throws what `check` threw instead. Polling
// reads nothing a result depends on: a call that is not stopped computes
// the same with or without it.
class StopCheck {
public:
    struct Stopped : std::exception {
        const char* what() const noexcept override { return "stopped"; }
    };

    // Never stops.
    StopCheck() = default;
    StopCheck(std::function<void()> check, std::chrono::steady_clock::duration interval);

    StopCheck(const StopCheck&) = delete;
    StopCheck& operator=(const StopCheck&) = delete;

    bool active() const { return static_cast<bool>(check_); }
    void poll();
    // What `check` threw, or Stopped when it has not thrown.
    [[noreturn]] void rethrow() const;

private:
    std::function<void()> check_;
    std::chrono::steady_clock::duration interval_{};
    std::chrono::steady_clock::time_point next_{};
    std::thread::id owner_;
    std::atomic<bool> stopped_{false};
    std::exception_ptr error_;
};

// How often a fit polls its stop check, at most.
inline constexpr std::chrono::milliseconds kStopPollInterval{5};

class Booster {
public:
    // Checks the inputs and prepares the fit: the initial scores and what the
    // partitioners derive from X alone. X and y are read, not copied: they
    // must outlive the booster and stay unchanged. `sample_weight` (null for
    // unit weights) holds one positive, finite weight per row; it is copied.
    // A weighted row enters every sum over rows with its weight (a row of
    // integer weight w fits as w copies of it). For softmax, y holds class
    // indices 0, ..., n_classes - 1. Throws std::invalid_argument for inputs
    // it cannot fit (mismatched lengths, non-finite values, weights that are
    // not positive, class indices out of range, settings beyond the fit
    // limits, too few or too many rows, no columns). `stop` (null: none),
    // which must outlive the booster, is polled while it prepares and
    // while it runs rounds; what it throws ends the constructor or the
    // round, and a booster whose round was stopped is spent.
    Booster(const BoostOptions& options, const InputMatrix& X, const Eigen::Ref<const Eigen::VectorXd>& y,
            const Eigen::Ref<const Eigen::VectorXd>* sample_weight = nullptr, StopCheck* stop = nullptr);

    Booster(const Booster&) = delete;
    Booster& operator=(const Booster&) = delete;

    // Runs the next boosting round and appends its stages, one per output.
    // Throws std::logic_error once all n_rounds have run, and
    // std::invalid_argument when the round's partitioners combine to too
    // many partition ids.
    void run_round();

    bool done() const { return rounds_done() >= options_.n_rounds; }
    std::int32_t rounds_done() const { return static_cast<std::int32_t>(model_.n_rounds()); }

    // The combined partition ids of the training rows in the last round's
    // stages, one per output.
    const std::vector<PartitionIds>& last_training_ids() const { return last_ids_; }
    // The running scores (n, n_outputs) of the training rows.
    const Eigen::MatrixXd& scores() const { return F_; }

    // The model of the rounds run so far, while fitting goes on.
    const FittedModel& model() const { return model_; }
    // The model of the rounds run so far. The booster is spent afterwards.
    FittedModel finish();

private:
    // Buffers one stage's fit reuses round after round: the partitioner's
    // growth workspace and the design rows, fit targets and weights grouped
    // by partition.
    struct StageScratch {
        orma::GrowthWorkspace workspace;
        Eigen::MatrixXd grouped_design;  // the rows grouped, column by column (X so stored)
        Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> grouped_rows;  // or row by row
        Eigen::VectorXd grouped_r;
        Eigen::VectorXd grouped_w;
        Eigen::VectorXd grouped_sample_weight;  // weighted fits only
        PartitionGroups groups;                 // the rows' groups of the round
    };

    // One output's stage of the current round: partitioners on the residuals
    // g, partition models on the fit targets r with row weights w (empty:
    // unit weights), and the stage's learning-rate-scaled output added to
    // the scores F. `options` may differ from the booster's in n_jobs only.
    FittedStage fit_stage(const BoostOptions& options, const Eigen::VectorXd& g, const Eigen::VectorXd& r,
                          const Eigen::VectorXd& w, std::shared_ptr<orma::ORMA>& persistent, StageScratch& scratch,
                          Eigen::Ref<Eigen::VectorXd> F, PartitionIds& ids);
    // The round of a single-output model.
    void run_single_round();
    // The round of a softmax model: every class's stage from the
    // probabilities at the start of the round.
    void run_class_round();
    void poll_stop() {
        if (stop_ != nullptr) stop_->poll();
    }

    StopCheck* stop_;
    BoostOptions options_;
    InputMatrix X_;
    Eigen::Ref<const Eigen::VectorXd> y_;
    Eigen::VectorXd sample_weight_;                        // empty: unit weights
    std::vector<std::uint8_t> row_has_missing_;            // per row, when X has missing values
    Eigen::MatrixXd F_;                                    // running scores, one column per output
    Eigen::VectorXd gradient_;                             // the round's pseudo-residuals (single output)
    std::shared_ptr<const orma::FeatureSpace> features_;   // null without rounds
    std::vector<std::shared_ptr<orma::ORMA>> persistent_;  // per output, refit_interval > 0
    DesignTransform design_;                               // the same for every stage of the fit
    Eigen::MatrixXd augmented_;                            // training design rows, when design_ augments X
    Eigen::VectorXd two_value_scales_;                     // per design column, with standardize
    std::vector<StageScratch> scratch_;                    // one per stage fitted at a time
    std::vector<PartitionIds> last_ids_;
    FittedModel model_;
};

struct FitResult {
    std::shared_ptr<const FittedModel> model;
    std::vector<PartitionIds> training_ids;  // per stage, when asked for
};

// What a fit reports along the way, and how it may end early.
struct FitMonitor {
    // Rows scored with the model so far after every round (not copied: it
    // must outlive the fit), or null.
    const InputMatrix* validation = nullptr;
    // Called before the first round (rounds_done 0) and after every round
    // with the running scores (n, n_outputs) of the training rows and, when
    // there are validation rows, theirs (else null). Returning true ends the fit: the
    // model keeps the rounds run so far.
    std::function<bool(std::int32_t rounds_done, const Eigen::MatrixXd& training_scores,
                       const Eigen::MatrixXd* validation_scores)>
        after_round;
    // Keep the training rows' partition ids of every stage (FitResult::training_ids).
    bool keep_training_ids = false;
    // Called on the calling thread at points along the fit, at most once
    // per kStopPollInterval (see StopCheck); what it throws ends the fit.
    std::function<void()> stop_check;
};

// The rounds of a booster: all n_rounds of them, or fewer when the monitor
// ends the fit. All or nothing: throws what the booster or the monitor
// throws, and nothing of the fit remains.
FitResult fit_model(const BoostOptions& options, const InputMatrix& X, const Eigen::Ref<const Eigen::VectorXd>& y,
                    const FitMonitor& monitor = {});
// The same with row weights (null: unit weights), as Booster takes them.
FitResult fit_model(const BoostOptions& options, const InputMatrix& X, const Eigen::Ref<const Eigen::VectorXd>& y,
                    const Eigen::Ref<const Eigen::VectorXd>* sample_weight, const FitMonitor& monitor = {});

}  // namespace tessaform
