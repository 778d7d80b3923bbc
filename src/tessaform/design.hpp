// Design-matrix options: per-feature cooperation weights and the appended
// pairwise-interaction feature, computed at fit time from the whitened
// training rows and replayed on new rows.
#pragma once

#include <Eigen/Dense>

#include "tessaform/fitted_model.hpp"
#include "tessaform/options.hpp"

namespace tessaform {

// The transform the options ask for, learnt from the whitened training rows
// Z (n x d; every mean divides by n; with `weights`, null or empty for unit
// weights, every mean and moment is weighted):
// - use_coop_weights: c_j = squared correlation of column j of Z with the sum
//   of the other columns (standard deviations plus kSpreadFloor); weights c_j /
//   max c + 0.1, or all 1 when max c is 0.
// - use_t_feature: the mean of t over the rows and its population standard
//   deviation plus kSpreadFloor.
// - options.categorical_features: columns the design sets to 0.
// - missing_features (one flag per feature, null for none): an indicator
//   column for every flagged feature. Missing values of Z count as 0 in the
//   statistics above (and in the interaction column of apply_design).
DesignTransform fit_design(const BoostOptions& options, const Eigen::MatrixXd& Z,
                           const Eigen::VectorXd* weights = nullptr,
                           const std::vector<std::uint8_t>* missing_features = nullptr);

// The design rows for X: X itself with the transform's weights applied to
// its columns and its categorical columns set to 0, then the standardised
// interaction column when the transform has one. Z is X whitened (read only for the interaction column).
Eigen::MatrixXd apply_design(const DesignTransform& design, const Eigen::Ref<const Eigen::MatrixXd>& X,
                             const Eigen::MatrixXd& Z);

}  // namespace tessaform
