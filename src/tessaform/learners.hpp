// Partition-local learners: weighted, centred ridge (also serving "ols") and
// lasso by cyclic coordinate descent, with repeated inner fits.
#pragma once

#include <cstdint>

#include <Eigen/Dense>

#include "tessaform/local_fit.hpp"
#include "tessaform/options.hpp"

namespace tessaform {

// The partition's model: partition_inner_rounds successive fits with the
// chosen learner, each on what the previous ones left unexplained, summed.
// Falls back (see the learners) as soon as one inner fit does.
LocalFit fit_partition(const BoostOptions& options, const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                       const Eigen::VectorXd& w);

// Minimiser of sum_i w_i (y_i - c - x_i b)^2 + alpha |b|^2, the intercept c
// unpenalised. Falls back with fewer than min_rows rows, no rows, or a
// weight sum below 1e-10. With `standardize`, the penalty applies to the
// slopes of the columns scaled to weighted standard deviation 1 (b_j * s_j),
// so that rescaling a column changes its slope and nothing else; the result
// is in the columns' own units either way.
LocalFit fit_ridge(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const Eigen::VectorXd& w, double alpha,
                   std::int32_t min_rows, bool standardize = false);

// The same with the penalty alpha |b|_1, by cyclic coordinate descent.
LocalFit fit_lasso(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const Eigen::VectorXd& w, double alpha,
                   std::int32_t min_rows, bool standardize = false);

}  // namespace tessaform
