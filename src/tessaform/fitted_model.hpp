// The fitted model: what prediction, stage inspection, model files and
// pickling need, and nothing of the training data. A booster (booster.hpp)
// produces it; afterwards it never changes, so it is handed around as a
// shared pointer to const.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#include "orma/parallel.hpp"
#include "orma/partition_tree.hpp"
#include "orma/whitener.hpp"
#include "tessaform/local_fit.hpp"
#include "tessaform/options.hpp"

namespace tessaform {

using PartitionIds = orma::PartitionIds;

// Rows of features in any memory layout: column-major, row-major (a
// C-ordered NumPy array) or a strided view. Fits and predictions read them in
// place and give the same results whatever the layout.
using InputMatrix = Eigen::Ref<const Eigen::MatrixXd, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>;

// One partition's model in one stage, with its training row count, for
// bounded extrapolation the range of every design column over the
// partition's training rows, and for missing values the value each design
// column takes in their place.
struct PartitionModel {
    std::int32_t id = 0;         // combined partition id
    std::int32_t n_samples = 0;  // training rows in the partition
    LocalFit fit;
    std::vector<double> lower;  // per design column, or empty: no clipping
    std::vector<double> upper;
    // Per design column, or empty (a model that refuses missing values):
    // the mean of the partition's training values of the column, which a
    // missing value (NaN) is replaced by.
    std::vector<double> fill;

    // The model's output for design row i: every missing value first
    // replaced by its fill value and every value clipped to the partition's
    // training range (when it has them). A training row lies in its range,
    // so without missing values it gets exactly LocalFit::output.
    template <class Design>
    double output(const Design& D, Eigen::Index i) const {
        if (fit.fallback || (lower.empty() && fill.empty())) return fit.output(D, i);
        double v = 0.0;
        for (Eigen::Index j = 0; j < D.cols(); ++j) {
            const auto k = static_cast<std::size_t>(j);
            v += read(D(i, j), k) * fit.coef[k];
        }
        return v + fit.intercept;
    }

    // The value the model reads for value x of design column k: a missing
    // value's fill, clipped to the training range (with `clip` and where it
    // has them).
    double read(double x, std::size_t k, bool clip = true) const {
        if (!fill.empty() && std::isnan(x)) x = fill[k];
        if (clip && !lower.empty()) x = x < lower[k] ? lower[k] : (upper[k] < x ? upper[k] : x);
        return x;
    }
};

// How a stage's partition models see a row: its feature values, each scaled
// by a cooperation weight when there are weights, and, when `interaction` is
// set, one more column (t - t_mean) / t_std, where t = (sum_j z_j)^2 -
// sum_j z_j^2 of the row's whitened features z.
// Then one column per feature in `missing_indicators` (the features with
// missing values in training): 1 where the row's value is missing, else 0.
// A missing value itself stays NaN in the design row; each partition model
// replaces it by its own fill value.
struct DesignTransform {
    std::vector<double> coop_weights;  // one per feature, or empty
    bool interaction = false;
    double t_mean = 0.0;
    double t_std = 1.0;
    std::vector<std::int32_t> missing_indicators;  // ascending feature indices
    // Ascending feature indices whose design columns are 0: categorical
    // features, which reach the partition models only through the partitions.
    std::vector<std::int32_t> categorical;

    Eigen::Index width(Eigen::Index n_features) const {
        return n_features + (interaction ? 1 : 0) + static_cast<Eigen::Index>(missing_indicators.size());
    }
    bool augments() const {
        return !coop_weights.empty() || interaction || !missing_indicators.empty() || !categorical.empty();
    }
};

// One boosting round.
struct FittedStage {
    std::vector<orma::PartitionTree> trees;  // one per partitioner; trees[0] is the primary
    std::vector<std::int32_t> radices;       // leaf count of each tree: digits of the combined id
    std::vector<PartitionModel> partitions;  // every combined id of the training rows, ascending
    DesignTransform design;

    // The product of the radices: every combined partition id lies below it.
    std::int64_t id_bound() const;
    // The partition's model, or null for a combination of partitions that
    // never occurred among the training rows.
    const PartitionModel* find(std::int32_t id) const;
};

// Combined ids in mixed radix, partitioner 0 the least significant digit.
// The product of the radices must stay below 2^31. Taken by value: a
// caller done with its digits moves them in.
PartitionIds combine_partition_ids(std::vector<PartitionIds> digits, const std::vector<std::int32_t>& radices);

struct FittedModel {
    Objective objective = Objective::SquaredError;
    Eigen::Index n_features = 0;
    double learning_rate = 0.1;
    // The initial raw score of every output: one for squared error and the
    // logistic loss, one per class for softmax.
    std::vector<double> base_scores{0.0};
    // The whitening shared by every partitioner of the model (all of them
    // were fitted on one training matrix); unfitted when there are no stages.
    orma::Whitener whitening;
    // Round after round, one stage per output: stage s adds to output
    // s % n_outputs() (for softmax, the classes of a round in order).
    std::vector<FittedStage> stages;

    std::size_t n_outputs() const { return base_scores.size(); }
    std::size_t n_rounds() const { return stages.size() / n_outputs(); }
    // The initial score of a single-output model.
    double base_score() const { return base_scores.front(); }

    // Raw scores (n, n_outputs()): base_scores plus learning_rate times each
    // stage's output in its column. Throws std::invalid_argument when X has
    // another column count. Rows are predicted in blocks, shared out among
    // the threads; every row's score is the same whatever the count.
    Eigen::MatrixXd predict_scores(const InputMatrix& X, const orma::Threads& threads = orma::Threads{}) const;
    // The same as a vector, for a single-output model (std::logic_error otherwise).
    Eigen::VectorXd predict_raw(const InputMatrix& X, const orma::Threads& threads = orma::Threads{}) const;
    // Adds learning_rate times the output of stages [first, last) to the
    // scores (n, n_outputs()) of the rows of X, each stage to its output's
    // column, stage after stage, in place: starting from base_scores and
    // adding every stage, one stage per call or all at once, gives
    // predict_scores bit for bit. Throws std::invalid_argument when X has
    // another column count or scores another shape, std::out_of_range for a
    // stage range the model does not have.
    void add_stages(std::size_t first, std::size_t last, const InputMatrix& X, Eigen::Ref<Eigen::MatrixXd> scores,
                    const orma::Threads& threads = orma::Threads{}) const;
    // Logistic objective: the probability of class 1, sigmoid of the raw
    // score. Throws std::logic_error for another objective.
    Eigen::VectorXd predict_proba(const InputMatrix& X, const orma::Threads& threads = orma::Threads{}) const;
    // Softmax objective: the probabilities (n, K) of the classes, the softmax
    // of each row's raw scores. Throws std::logic_error for another objective.
    Eigen::MatrixXd predict_class_proba(const InputMatrix& X, const orma::Threads& threads = orma::Threads{}) const;

    // Combined partition ids of the rows of X in one stage (k < stages.size()),
    // or in every stage (column k for stage k).
    PartitionIds apply_stage(std::size_t k, const Eigen::Ref<const Eigen::MatrixXd>& X) const;
    Eigen::Matrix<std::int32_t, Eigen::Dynamic, Eigen::Dynamic> apply(
        const InputMatrix& X, const orma::Threads& threads = orma::Threads{}) const;

    // The design rows a stage's partition models see for the rows of X.
    Eigen::MatrixXd stage_design(std::size_t k, const Eigen::Ref<const Eigen::MatrixXd>& X) const;

    // Throws std::invalid_argument "X has c features, but the model was
    // fitted on d features" unless cols == n_features.
    void check_columns(Eigen::Index cols) const;
};

}  // namespace tessaform
