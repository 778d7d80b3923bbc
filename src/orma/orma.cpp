/*
 * Turns a feature space and optional residuals into a partition tree and looks up partitions for
 * new rows. The fits and the residual refits check their input, have blended_target write the
 * vector to split on, and hand it to regrow, which replaces the tree and the training rows' ids.
 * The refits reuse the feature space kept by the last successful fit, so they need one first.
 * Lookups on raw rows pass through that space's whitener before reaching the tree.
 */
#include "orma/orma.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "orma/split_targets.hpp"

namespace orma {

namespace {

// The accessors at the end return references, so before a fit they need objects that outlive the
// call.
const Eigen::VectorXd kEmptyVector;
const Eigen::MatrixXd kEmptyMatrix;

void check_length(Eigen::Index got, Eigen::Index want, const char* what) {
    if (got != want) {
        throw std::invalid_argument(std::string(what) + " has " + std::to_string(got) +
                                    " values, expected one per training row (" + std::to_string(want) + ")");
    }
}

}  // namespace

ORMA& ORMA::fit(const Eigen::Ref<const Eigen::MatrixXd>& X) {
    return fit_features(FeatureSpace::build(X, params_), nullptr, nullptr);
}

ORMA& ORMA::fit(const Eigen::Ref<const Eigen::MatrixXd>& X, const Eigen::Ref<const Eigen::VectorXd>& y) {
    // An X with under 2 rows or no columns skips the length check, so the caller hears about the
    // shape of X rather than the length of y.
    if (X.rows() >= 2 && X.cols() >= 1) check_length(y.size(), X.rows(), "ORMA::fit: y");
    return fit_features(FeatureSpace::build(X, params_), &y, nullptr);
}

ORMA& ORMA::fit(std::shared_ptr<const FeatureSpace> features) {
    return fit_features(std::move(features), nullptr, nullptr);
}

ORMA& ORMA::fit(std::shared_ptr<const FeatureSpace> features, const Eigen::Ref<const Eigen::VectorXd>& y,
                GrowthWorkspace* workspace) {
    // A null pointer is let through here because fit_features rejects it with its own message.
    if (features) check_length(y.size(), features->n_rows(), "ORMA::fit: y");
    return fit_features(std::move(features), &y, workspace);
}

ORMA& ORMA::fit_features(std::shared_ptr<const FeatureSpace> features, const Eigen::Ref<const Eigen::VectorXd>* y,
                         GrowthWorkspace* workspace) {
    if (!features) throw std::invalid_argument("ORMA::fit: no feature space");
    if (!features->built_for(params_)) {
        throw std::invalid_argument("ORMA::fit: feature space built with other parameters");
    }
    Eigen::VectorXd own;
    // With a workspace the target is written into its vector, whose memory successive growths can
    // reuse; otherwise it lives in a local for this call.
    Eigen::VectorXd& target = workspace != nullptr ? workspace->target : own;
    blended_target(*features, y, target);
    regrow(*features, target, workspace);
    // Stored only after regrow returns: an exception above leaves the old features, tree and
    // fitted flag matching each other.
    features_ = std::move(features);
    fitted_ = true;
    return *this;
}

ORMA& ORMA::refit() {
    if (!fitted_) throw std::runtime_error("ORMA::refit() called before fit()");
    Eigen::VectorXd target;
    // Null residuals select the synthetic target alone, whatever y_weight is.
    blended_target(*features_, nullptr, target);
    regrow(*features_, target, nullptr);
    return *this;
}

ORMA& ORMA::refit(const Eigen::Ref<const Eigen::VectorXd>& y, GrowthWorkspace* workspace) {
    if (!fitted_) throw std::runtime_error("ORMA::refit() called before fit()");
    check_length(y.size(), features_->n_rows(), "ORMA::refit: y");
    Eigen::VectorXd own;
    Eigen::VectorXd& target = workspace != nullptr ? workspace->target : own;
    blended_target(*features_, &y, target);
    regrow(*features_, target, workspace);
    return *this;
}

ORMA& ORMA::refit_with_target(const Eigen::Ref<const Eigen::VectorXd>& t, GrowthWorkspace* workspace) {
    if (!fitted_) throw std::runtime_error("ORMA::refit_with_target() called before fit()");
    check_length(t.size(), features_->n_rows(), "ORMA::refit_with_target: t");
    // regrow takes a plain vector, so t is copied into a temporary that lasts for the call.
    regrow(*features_, t, workspace);
    return *this;
}

void ORMA::blended_target(const FeatureSpace& features, const Eigen::Ref<const Eigen::VectorXd>* y,
                          Eigen::VectorXd& out) const {
    // Written as a negated comparison so that a NaN weight, like zero or a negative one, gives the
    // synthetic target alone.
    if (y == nullptr || !(params_.y_weight > 0.0f)) {
        out = features.split_target;
        return;
    }
    const auto w = static_cast<double>(params_.y_weight);
    const Eigen::VectorXd* weights = features.row_weights();
    // Exact equality works because 1.0f widens to exactly 1.0. A weight of 1 with unsigned
    // residuals still takes the general path below.
    if (w == 1.0 && params_.signed_residuals) {
        // Signed residuals alone: the synthetic target enters at weight 0,
        // which changes no value, so it is left out.
        signed_residual_target(*y, weights, Threads(params_.n_threads), out, params_.relative_floors);
        return;
    }
    // Standardised afresh for every blend rather than stored: one pass
    // over n values, against a vector of n kept for the whole fit.
    const Eigen::VectorXd standardized = standardize(features.split_target, weights);
    out = params_.signed_residuals ? blend_signed_residuals(standardized, *y, w, weights, params_.relative_floors)
                                   : blend_standardized_target(standardized, *y, w, weights, params_.relative_floors);
}

void ORMA::regrow(const FeatureSpace& features, const Eigen::VectorXd& target, GrowthWorkspace* workspace) {
    // Grow into a fresh tree so that a failure leaves this partitioner as it was.
    PartitionTree tree;
    PartitionIds ids = tree.grow(features.whitened_or_shape(),
                                 features.bin_codes,
                                 features.binned_features,
                                 features.binary_features,
                                 features.thresholds,
                                 features.split_tables,
                                 target,
                                 params_,
                                 workspace,
                                 &features.binary_thresholds,
                                 features.row_weights(),
                                 params_.missing_values ? &features.missing_features : nullptr,
                                 features.categorical_flags(),
                                 features.value_codes_or_null());
    // Both members change together once growth has succeeded, so the ids always belong to the
    // stored tree.
    tree_ = std::move(tree);
    partition_ids_ = std::move(ids);
}

void ORMA::check_columns(Eigen::Index cols, const char* what) const {
    // Must come first: features_ is null before a fit and is dereferenced next.
    if (!fitted_) throw std::runtime_error("ORMA not fitted");
    if (cols != features_->n_features()) {
        throw std::invalid_argument(std::string(what) + ": X has " + std::to_string(cols) +
                                    " columns, but the partitioner was fitted on " +
                                    std::to_string(features_->n_features()));
    }
}

PartitionIds ORMA::apply(const Eigen::Ref<const Eigen::MatrixXd>& X) const {
    check_columns(X.cols(), "ORMA::apply");
    return tree_.apply(features_->whitener.transform(X));
}

// Only the column count is checked, so raw rows would pass and be compared with thresholds in
// whitened units.
PartitionIds ORMA::apply_whitened(const Eigen::Ref<const Eigen::MatrixXd>& Z) const {
    check_columns(Z.cols(), "ORMA::apply_whitened");
    return tree_.apply(Z);
}

Eigen::MatrixXd ORMA::transform(const Eigen::Ref<const Eigen::MatrixXd>& X) const {
    check_columns(X.cols(), "ORMA::transform");
    return features_->whitener.transform(X);
}

// This is the synthetic target, not the blend the tree may have been grown on. The reference lasts
// as long as something holds the feature space, which a later fit may release.
const Eigen::VectorXd& ORMA::split_target() const { return features_ ? features_->split_target : kEmptyVector; }

// An empty matrix does not prove that no fit took place; fitted() tells.
const Eigen::MatrixXd& ORMA::whitened_training() const { return features_ ? features_->whitened : kEmptyMatrix; }

}  // namespace orma
