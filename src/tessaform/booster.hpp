// The boosting fit: gradient boosting with partition-local linear models.
// A Booster owns everything that exists only while fitting (running scores,
// the partitioners' view of the training matrix, the persistent partitioner,
// scratch memory) and produces a FittedModel, which holds none of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Dense>

#include "orma/orma.hpp"
#include "tessaform/fitted_model.hpp"
#include "tessaform/options.hpp"

namespace tessaform {

class Booster {
public:
    // Checks the inputs and prepares the fit: the initial score and what the
    // partitioners derive from X alone. X and y are read, not copied: they
    // must outlive the booster and stay unchanged. `sample_weight` (null for
    // unit weights) holds one positive, finite weight per row; it is copied.
    // A weighted row enters every sum over rows with its weight (a row of
    // integer weight w fits as w copies of it). Throws
    // std::invalid_argument for inputs it cannot fit (mismatched lengths,
    // non-finite values, weights that are not positive, settings beyond the
    // fit limits, too few or too many rows, no columns).
    Booster(const BoostOptions& options, const InputMatrix& X, const Eigen::Ref<const Eigen::VectorXd>& y,
            const Eigen::Ref<const Eigen::VectorXd>* sample_weight = nullptr);

    Booster(const Booster&) = delete;
    Booster& operator=(const Booster&) = delete;

    // Runs the next boosting round and appends its stage. Throws
    // std::logic_error once all n_rounds have run, and std::invalid_argument
    // when the round's partitioners combine to too many partition ids.
    void run_round();

    bool done() const { return rounds_done() >= options_.n_rounds; }
    std::int32_t rounds_done() const { return static_cast<std::int32_t>(model_.stages.size()); }

    // The combined partition ids of the training rows in the last round.
    const PartitionIds& last_training_ids() const { return last_ids_; }
    // The running scores of the training rows.
    const Eigen::VectorXd& scores() const { return F_; }

    // The model of the rounds run so far, while fitting goes on.
    const FittedModel& model() const { return model_; }
    // The model of the rounds run so far. The booster is spent afterwards.
    FittedModel finish();

private:
    BoostOptions options_;
    InputMatrix X_;
    Eigen::Ref<const Eigen::VectorXd> y_;
    Eigen::VectorXd sample_weight_;                     // empty: unit weights
    std::vector<std::uint8_t> row_has_missing_;         // per row, when X has missing values
    Eigen::VectorXd F_;                                 // running scores
    std::shared_ptr<const orma::FeatureSpace> features_;  // null without rounds
    std::shared_ptr<orma::ORMA> persistent_;            // refit_interval > 0
    orma::GrowthWorkspace workspace_;
    DesignTransform design_;                            // the same for every stage of the fit
    Eigen::MatrixXd augmented_;                         // training design rows, when design_ augments X
    // Design rows, residuals and weights grouped by partition, reused by every round.
    Eigen::MatrixXd grouped_design_;
    Eigen::VectorXd grouped_r_;
    Eigen::VectorXd grouped_w_;
    Eigen::VectorXd grouped_sample_weight_;             // weighted fits only
    PartitionIds last_ids_;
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
    // with the running scores of the training rows and, when there are
    // validation rows, theirs (else null). Returning true ends the fit: the
    // model keeps the rounds run so far.
    std::function<bool(std::int32_t rounds_done, const Eigen::VectorXd& training_scores,
                       const Eigen::VectorXd* validation_scores)>
        after_round;
    // Keep the training rows' partition ids of every stage (FitResult::training_ids).
    bool keep_training_ids = false;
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
