// The estimators of the _tessaform_cpp module: a regressor and a binary
// classifier, each a configuration record and the model of its last fit.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Dense>

#include "tessaform/fitted_model.hpp"
#include "tessaform/options.hpp"
#include "tessaform/records.hpp"

namespace tessaform {

class TessaformBase {
public:
    using PartitionCoeffs = tessaform::PartitionCoeffs;

    TessaformBase(const TessaformBase&) = default;
    TessaformBase(TessaformBase&&) = default;
    TessaformBase& operator=(const TessaformBase&) = delete;
    TessaformBase& operator=(TessaformBase&&) = delete;

    // Fits n_rounds stages from scratch. All or nothing: when it throws, the
    // estimator is exactly as it was before the call. Throws
    // std::invalid_argument for inputs it cannot fit (see Booster).
    TessaformBase& fit(const Eigen::MatrixXd& X, const Eigen::VectorXd& y);

    // Prediction and stage inspection. Predictions throw std::runtime_error
    // "model not fitted" before a fit; stage operations throw
    // std::out_of_range "stage_idx out of range"; a matrix with another
    // column count than the training matrix gives std::invalid_argument.
    Eigen::VectorXd predict_raw(const Eigen::MatrixXd& X) const;
    PartitionIds apply_stage(std::int32_t stage_idx, const Eigen::MatrixXd& X) const;
    std::vector<PartitionCoeffs> get_stage_coeffs(std::int32_t stage_idx) const;
    PartitionIds get_stage_partition_ids(std::int32_t stage_idx) const;
    std::size_t n_stages() const { return model_ ? model_->stages.size() : 0; }
    bool is_fitted() const { return fitted_; }
    double base_score() const { return model_ ? model_->base_score() : 0.0; }
    double intercept() const { return base_score(); }

    const TessaformConfig& cfg() const { return cfg_; }
    // The options the configuration stands for.
    BoostOptions options() const { return options_from_config(cfg_, objective_); }
    // The fitted model (null before a fit).
    const std::shared_ptr<const FittedModel>& model() const { return model_; }

protected:
    TessaformBase(TessaformConfig config, Objective objective) : cfg_(std::move(config)), objective_(objective) {}
    ~TessaformBase() = default;  // always owned and destroyed as its concrete type

private:
    const FittedStage& stage_at(std::int32_t stage_idx) const;

    TessaformConfig cfg_;
    Objective objective_;
    bool fitted_ = false;
    std::shared_ptr<const FittedModel> model_;
    std::vector<PartitionIds> training_ids_;  // combined ids of the training rows, per stage
};

class TessaformRegressor final : public TessaformBase {
public:
    explicit TessaformRegressor(TessaformConfig config) : TessaformBase(std::move(config), Objective::SquaredError) {}

    TessaformRegressor& fit(const Eigen::MatrixXd& X, const Eigen::VectorXd& y) {
        TessaformBase::fit(X, y);
        return *this;
    }
    Eigen::VectorXd predict(const Eigen::MatrixXd& X) const { return predict_raw(X); }
};

class TessaformClassifier final : public TessaformBase {
public:
    explicit TessaformClassifier(TessaformConfig config) : TessaformBase(std::move(config), Objective::Logistic) {}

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
