/*
 * Runs the fit and answers queries about its result, leaving the arithmetic to fit_model and
 * FittedModel. A fit stores the model together with the partition ids of its training rows.
 * Prediction depends on the fitted flag, while the stage queries go through stage_at, which checks
 * the index first. The classifier derives labels and probabilities from the same model.
 */
#include "tessaform/model.hpp"

#include <stdexcept>

#include "tessaform/booster.hpp"

namespace tessaform {

TessaformBase& TessaformBase::fit(const Eigen::MatrixXd& X, const Eigen::VectorXd& y) {
    FitResult result = fit_model(options(), X, y, FitMonitor{nullptr, {}, /*keep_training_ids=*/true});
    // Reached once fit_model has returned, so if that throws, the earlier model, ids and flag are
    // all still in place.
    model_ = std::move(result.model);
    training_ids_ = std::move(result.training_ids);
    fitted_ = true;
    return *this;
}

const FittedStage& TessaformBase::stage_at(std::int32_t stage_idx) const {
    if (stage_idx < 0 || static_cast<std::size_t>(stage_idx) >= n_stages()) {
        throw std::out_of_range("stage_idx out of range");
    }
    return model_->stages[static_cast<std::size_t>(stage_idx)];
}

Eigen::VectorXd TessaformBase::predict_raw(const Eigen::MatrixXd& X) const {
    if (!fitted_) throw std::runtime_error("model not fitted");
    return model_->predict_raw(X);
}

PartitionIds TessaformBase::apply_stage(std::int32_t stage_idx, const Eigen::MatrixXd& X) const {
    // Called for its range check alone: before a fit n_stages() is 0, so this throws and a null
    // model_ is not dereferenced.
    stage_at(stage_idx);
    return model_->apply_stage(static_cast<std::size_t>(stage_idx), X);
}

std::vector<PartitionCoeffs> TessaformBase::get_stage_coeffs(std::int32_t stage_idx) const {
    const FittedStage& stage = stage_at(stage_idx);
    std::vector<PartitionCoeffs> out;
    out.reserve(stage.partitions.size());
    for (const PartitionModel& p : stage.partitions) {
        out.push_back(PartitionCoeffs{p.id, p.fit.coef, p.fit.intercept, p.fit.fallback, p.n_samples});
    }
    return out;
}

PartitionIds TessaformBase::get_stage_partition_ids(std::int32_t stage_idx) const {
    stage_at(stage_idx);
    return training_ids_[static_cast<std::size_t>(stage_idx)];
}

Eigen::VectorXd TessaformClassifier::predict(const Eigen::MatrixXd& X) const {
    const Eigen::VectorXd raw = predict_raw(X);
    Eigen::VectorXd labels(raw.size());
    for (Eigen::Index i = 0; i < raw.size(); ++i) labels[i] = raw[i] >= 0.0 ? 1.0 : 0.0;
    return labels;
}

Eigen::VectorXd TessaformClassifier::predict_proba(const Eigen::MatrixXd& X) const {
    if (!is_fitted()) throw std::runtime_error("model not fitted");
    return model()->predict_proba(X);
}

}  // namespace tessaform
