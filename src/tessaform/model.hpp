// The boosted estimators: a regressor and a binary classifier that share one
// algorithm (gradient boosting with partition-local linear models) and differ
// only in their loss operations.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <Eigen/Dense>

#include "orma/orma.hpp"
#include "tessaform/records.hpp"

namespace tessaform {

using PartitionIds = orma::PartitionIds;

// The linear model of one partition in one stage. A fallback contributes 0.
struct LocalFit {
    std::vector<double> coef;  // one slope per design column
    double intercept = 0.0;
    bool fallback = false;

    // The record of a partition without a usable model: p zero slopes.
    static LocalFit fallback_for(Eigen::Index p) {
        return LocalFit{std::vector<double>(static_cast<std::size_t>(p), 0.0), 0.0, true};
    }
};

// One fitted boosting round.
struct Stage {
    std::vector<std::shared_ptr<orma::ORMA>> ormas;  // ormas[0] is the primary partitioner
    std::vector<std::int32_t> radices;               // digits of the combined partition id
    std::map<std::int32_t, LocalFit> coeffs;         // combined partition id -> model
    std::vector<double> coop_weights;                // per-feature design weights, or empty
    double t_mean = 0.0;                             // interaction feature's training mean
    double t_std = 1.0;                              // its standard deviation + 1e-8

    // The product of the radices: every combined partition id lies below it.
    std::int64_t id_bound() const {
        std::int64_t bound = 1;
        for (const std::int32_t radix : radices) bound *= radix;
        return bound;
    }
};

// A round's partitioners with the combined partition ids of the training rows.
struct StagePartitioners {
    std::vector<std::shared_ptr<orma::ORMA>> ormas;
    PartitionIds ids;
    std::vector<std::int32_t> radices;
};

class TessaformBase {
public:
    using PartitionCoeffs = tessaform::PartitionCoeffs;
    using PartitionSizes = std::map<std::int32_t, std::int32_t>;

    explicit TessaformBase(TessaformConfig config) : cfg_(std::move(config)) {}
    TessaformBase(const TessaformBase&) = default;
    TessaformBase(TessaformBase&&) = default;
    TessaformBase& operator=(const TessaformBase&) = delete;
    TessaformBase& operator=(TessaformBase&&) = delete;

    // Loss operations.
    virtual double init_score(const Eigen::VectorXd& y) const = 0;
    virtual Eigen::VectorXd pseudo_residuals(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const = 0;
    virtual Eigen::VectorXd sample_weights(const Eigen::VectorXd& F) const;

    // Fits n_rounds stages from scratch. All or nothing: when it throws, the
    // estimator is exactly as it was before the call. Throws
    // std::invalid_argument for inputs it cannot fit (mismatched lengths,
    // non-finite values, settings out of range, too few or too many rows, too
    // few columns, too many combined partitions).
    TessaformBase& fit(const Eigen::MatrixXd& X, const Eigen::VectorXd& y);

    // Stage partitioners.
    orma::OrmaParams make_partitioner_params() const;
    // `workspace`: scratch memory lent to the partitioners' growths.
    StagePartitioners build_stage_partitioners(std::int32_t round,
                                               const std::shared_ptr<const orma::FeatureSpace>& features,
                                               const Eigen::VectorXd& residuals,
                                               std::shared_ptr<orma::ORMA>& persistent,
                                               orma::GrowthWorkspace* workspace = nullptr) const;
    static PartitionIds combine_partition_ids(const std::vector<PartitionIds>& digits,
                                              const std::vector<std::int32_t>& radices);
    static Eigen::VectorXd partition_means(const PartitionIds& ids, const Eigen::VectorXd& values);

    // Design matrix options.
    Eigen::MatrixXd build_design(const Eigen::MatrixXd& X, const orma::ORMA& primary, Stage& stage) const;
    Eigen::MatrixXd apply_design(const Eigen::MatrixXd& X, const Eigen::MatrixXd& whitened,
                                 const Stage& stage) const;
    bool design_is_augmented() const { return cfg_.use_coop_weights || cfg_.use_t_feature; }

    // Partition-local learners.
    LocalFit fit_partition(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                           const Eigen::VectorXd& w) const;
    LocalFit fit_ridge(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const Eigen::VectorXd& w,
                       double alpha) const;
    LocalFit fit_lasso(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const Eigen::VectorXd& w) const;

    // Prediction and stage inspection. Predictions throw std::runtime_error
    // "model not fitted" before a fit; stage operations throw
    // std::out_of_range "stage_idx out of range"; a matrix with another
    // column count than the training matrix gives std::invalid_argument.
    Eigen::VectorXd predict_raw(const Eigen::MatrixXd& X) const;
    PartitionIds apply_stage(std::int32_t stage_idx, const Eigen::MatrixXd& X) const;
    std::vector<PartitionCoeffs> get_stage_coeffs(std::int32_t stage_idx) const;
    PartitionIds get_stage_partition_ids(std::int32_t stage_idx) const;
    std::size_t n_stages() const { return stages_.size(); }
    bool is_fitted() const { return fitted_; }
    double intercept() const { return base_score_; }

    const TessaformConfig& cfg() const { return cfg_; }
    double base_score() const { return base_score_; }
    const std::vector<Stage>& stages() const { return stages_; }
    const std::vector<PartitionSizes>& partition_sizes() const { return partition_sizes_; }
    const std::shared_ptr<orma::ORMA>& partitioner() const { return partitioner_; }
    Eigen::Index n_features() const { return n_features_; }

protected:
    ~TessaformBase() = default;  // always owned and destroyed as its concrete type

private:
    void validate_fit_inputs(const Eigen::MatrixXd& X, const Eigen::VectorXd& y) const;
    void check_columns(const Eigen::MatrixXd& X) const;
    const Stage& stage_at(std::int32_t stage_idx) const;

    TessaformConfig cfg_;
    bool fitted_ = false;
    double base_score_ = 0.0;
    std::vector<Stage> stages_;
    std::vector<PartitionSizes> partition_sizes_;
    std::shared_ptr<orma::ORMA> partitioner_;  // persistent partitioner of the last fit
    Eigen::Index n_features_ = 0;              // columns of the training matrix
};

class TessaformRegressor final : public TessaformBase {
public:
    using TessaformBase::TessaformBase;

    double init_score(const Eigen::VectorXd& y) const override;
    Eigen::VectorXd pseudo_residuals(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const override;

    TessaformRegressor& fit(const Eigen::MatrixXd& X, const Eigen::VectorXd& y) {
        TessaformBase::fit(X, y);
        return *this;
    }
    Eigen::VectorXd predict(const Eigen::MatrixXd& X) const { return predict_raw(X); }
};

class TessaformClassifier final : public TessaformBase {
public:
    using TessaformBase::TessaformBase;

    double init_score(const Eigen::VectorXd& y) const override;
    Eigen::VectorXd pseudo_residuals(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const override;
    Eigen::VectorXd sample_weights(const Eigen::VectorXd& F) const override;

    TessaformClassifier& fit(const Eigen::MatrixXd& X, const Eigen::VectorXd& y) {
        TessaformBase::fit(X, y);
        return *this;
    }
    // 1.0 where the raw score is >= 0, else 0.0 (NaN gives 0.0).
    Eigen::VectorXd predict(const Eigen::MatrixXd& X) const;
    // Class-1 probabilities, the logistic function of the raw scores.
    Eigen::VectorXd predict_proba(const Eigen::MatrixXd& X) const;
};

}  // namespace tessaform
