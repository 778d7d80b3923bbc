// The boosting fit loop shared by the regressor and the classifier.
#include <cmath>
#include <stdexcept>
#include <string>

#include "orma/feature_space.hpp"
#include "tessaform/model.hpp"
#include "tessaform/partition_output.hpp"

namespace tessaform {

namespace {

LocalFit fallback_fit(Eigen::Index p) {
    return LocalFit{std::vector<double>(static_cast<std::size_t>(p), 0.0), 0.0, true};
}

// Training rows of each combined partition id: ids ascending, rows ascending.
std::map<std::int32_t, std::vector<std::int32_t>> rows_by_partition(const PartitionIds& ids) {
    std::map<std::int32_t, std::vector<std::int32_t>> groups;
    for (std::size_t i = 0; i < ids.size(); ++i) groups[ids[i]].push_back(static_cast<std::int32_t>(i));
    return groups;
}

}  // namespace

void TessaformBase::validate_fit_inputs(const Eigen::MatrixXd& X, const Eigen::VectorXd& y) const {
    if (X.rows() != y.size()) {
        throw std::invalid_argument("X has " + std::to_string(X.rows()) + " rows but y has " +
                                    std::to_string(y.size()) + " values");
    }
    if (cfg_.n_rounds < 0) {
        throw std::invalid_argument("n_rounds must be >= 0, got " + std::to_string(cfg_.n_rounds));
    }
    if (cfg_.orma_inner_rounds < 0) {
        throw std::invalid_argument("orma_inner_rounds must be >= 0, got " +
                                    std::to_string(cfg_.orma_inner_rounds));
    }
    if (X.rows() == 0 && cfg_.n_rounds == 0) {
        // Without rounds nothing else would notice; the mean of no targets is
        // not a number and would make a model of NaNs.
        throw std::invalid_argument("Need at least 1 sample");
    }
    if (!X.allFinite()) throw std::invalid_argument("X contains NaN or infinity");
    if (!y.allFinite()) throw std::invalid_argument("y contains NaN or infinity");
}

TessaformBase& TessaformBase::fit(const Eigen::MatrixXd& X, const Eigen::VectorXd& y) {
    validate_fit_inputs(X, y);
    const Eigen::Index n = X.rows();
    const std::int32_t n_rounds = cfg_.n_rounds;

    // Everything is built in locals and committed at the end, so a fit that
    // throws leaves the estimator (and a model fitted before) untouched.
    std::vector<Stage> stages;
    std::vector<PartitionSizes> sizes;
    stages.reserve(static_cast<std::size_t>(n_rounds));
    sizes.reserve(static_cast<std::size_t>(n_rounds));
    std::shared_ptr<orma::ORMA> persistent;

    const double base = init_score(y);
    Eigen::VectorXd F = Eigen::VectorXd::Constant(n, base);

    // What the partitioners derive from X alone is the same in every round:
    // build it once and share it.
    std::shared_ptr<const orma::FeatureSpace> features;
    if (n_rounds > 0) features = orma::FeatureSpace::build(X, make_partitioner_params());

    for (std::int32_t round = 0; round < n_rounds; ++round) {
        const Eigen::VectorXd r = pseudo_residuals(y, F);
        const Eigen::VectorXd w = sample_weights(F);
        StagePartitioners parts = build_stage_partitioners(round, features, r, persistent);

        Stage stage;
        stage.ormas = std::move(parts.ormas);
        stage.radices = std::move(parts.radices);
        Eigen::MatrixXd augmented;
        if (design_is_augmented()) augmented = build_design(X, *stage.ormas[0], stage);
        const Eigen::MatrixXd& D = design_is_augmented() ? augmented : X;

        PartitionSizes round_sizes;
        for (const auto& [id, rows] : rows_by_partition(parts.ids)) {
            round_sizes[id] = static_cast<std::int32_t>(rows.size());
            LocalFit fit;
            if (static_cast<std::int64_t>(rows.size()) < cfg_.min_samples_partition) {
                fit = fallback_fit(D.cols());
            } else {
                const Eigen::MatrixXd design_rows = D(rows, Eigen::all);
                fit = fit_partition(design_rows, r(rows), w(rows));
            }
            // The round's in-sample predictions, scaled by the learning rate.
            for (const std::int32_t i : rows) F[i] = F[i] + cfg_.learning_rate * partition_output(fit, D, i);
            stage.coeffs.emplace(id, std::move(fit));
        }
        sizes.push_back(std::move(round_sizes));
        stages.push_back(std::move(stage));
    }

    base_score_ = base;
    stages_ = std::move(stages);
    partition_sizes_ = std::move(sizes);
    partitioner_ = std::move(persistent);
    n_features_ = X.cols();
    fitted_ = true;
    return *this;
}

}  // namespace tessaform
