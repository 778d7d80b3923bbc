// Partition-local learners: weighted, centred ridge (also serving "ols") and
// lasso by cyclic coordinate descent, with repeated inner fits.
#pragma once

#include <cstdint>

#include <Eigen/Dense>

#include "tessaform/local_fit.hpp"
#include "tessaform/options.hpp"
#include "tessaform/row_moments.hpp"

namespace tessaform {

// The partition's model: partition_inner_rounds successive fits with the
// chosen learner, each on what the previous ones left unexplained, summed.
// Falls back (see the learners) as soon as one inner fit does.
// `two_value_scales` (optional, one per column): with `standardize`, a
// column of two values in training is scaled by the distance between them
// instead of by its deviation within the partition (see two_value_scales).
LocalFit fit_partition(const BoostOptions& options, const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                       const Eigen::VectorXd& w, const Eigen::VectorXd* two_value_scales = nullptr);

// The penalty the partition learners apply.
double learner_alpha(const BoostOptions& options);

// Per column of X: the distance between its two values where it takes
// exactly two (missing values aside), else 0. Standardising such a column
// (an indicator) by its deviation within a partition would make a rare
// level nearly free to fit: a level on 2 % of the rows has deviation 0.14,
// so its slope would be penalised about 50 times less than a unit slope.
// Scaled by the distance between its values, its slope is penalised in its
// natural unit (the difference between the levels), whatever its coding.
Eigen::VectorXd two_value_scales(const Eigen::Ref<const Eigen::MatrixXd>& X);

// Minimiser of sum_i w_i (y_i - c - x_i b)^2 + alpha |b|^2, the intercept c
// unpenalised. Falls back with fewer than min_rows rows, no rows, or a
// weight sum below 1e-10. With `standardize`, the penalty applies to the
// slopes of the columns scaled to weighted standard deviation 1 (b_j * s_j),
// so that rescaling a column changes its slope and nothing else; the result
// is in the columns' own units either way.
LocalFit fit_ridge(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const Eigen::VectorXd& w, double alpha,
                   std::int32_t min_rows, bool standardize = false, const Eigen::VectorXd* two_value_scales = nullptr);

// The sufficient statistics of a partition's weighted least-squares
// problem, centred on the weighted means of its rows. Statistics of parts
// of a partition's rows centred on the same means add up (x_mean and y_mean
// are those means, not sums), so rows held in several places can be fitted
// from the sum of their parts' statistics.
struct PartitionMoments {
    std::int64_t rows = 0;   // rows
    double size = 0.0;       // rows, or the sum of their sample weights (set by moments_of_rows)
    double weight = 0.0;     // sum of the weights
    Eigen::VectorXd x_mean;  // weighted column means
    double y_mean = 0.0;     // weighted target mean
    Eigen::MatrixXd xx;      // sum of w (x - x_mean)(x - x_mean)^T
    Eigen::VectorXd xy;      // sum of w (x - x_mean)(y - y_mean)
    double yy = 0.0;         // sum of w (y - y_mean)^2
};

// The moments of the rows of X with targets y and weights w, centred on the
// given means (those of these rows, or of all the partition's rows when
// these are a part of them).
PartitionMoments partition_moments(const Eigen::Ref<const Eigen::MatrixXd>& X,
                                   const Eigen::Ref<const Eigen::VectorXd>& y,
                                   const Eigen::Ref<const Eigen::VectorXd>& w, const Eigen::VectorXd& x_mean,
                                   double y_mean);

// The moments of the rows of X centred on their own weighted means, `size`
// being their count or the sum of their sample weights. A missing value
// (NaN) counts as the weighted mean of its column's other values in these
// rows.
PartitionMoments moments_of_rows(const Eigen::Ref<const Eigen::MatrixXd>& X, const Eigen::Ref<const Eigen::VectorXd>& y,
                                 const Eigen::Ref<const Eigen::VectorXd>& w, double size);
// The same for a block of rows with targets y, weights w and sample weights
// sw (null: 1 each), the size being the sum of sw (or the rows); `sums`
// (null: not wanted) receives the block's first_pass.
PartitionMoments moments_of_block(const RowBlock& X, Strided y, Strided w, Strided sw, FirstPass* sums = nullptr);

// The moments of the rows of a and b together, each centred on its own
// means: exact up to rounding.
PartitionMoments merged_moments(const PartitionMoments& a, const PartitionMoments& b);

// What a ridge fit from moments leaves (the moments must have a positive
// weight): its weighted squared error and its effective parameter count
// (the intercept and the trace of the hat matrix, which the penalty shrinks
// below the column count), without allocating (pruning measures every node
// of every tree).
struct RidgeCost {
    double squared_error = 0.0;
    double parameters = 0.0;
};
RidgeCost measure_ridge(const PartitionMoments& moments, double alpha, bool standardize,
                        const Eigen::VectorXd* two_value_scales);

// fit_ridge from the moments instead of the rows: the same model up to the
// rounding of the sums.
LocalFit fit_ridge(const PartitionMoments& moments, double alpha, std::int32_t min_rows, bool standardize = false,
                   const Eigen::VectorXd* two_value_scales = nullptr);

// The same with the penalty alpha |b|_1, by cyclic coordinate descent.
LocalFit fit_lasso(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const Eigen::VectorXd& w, double alpha,
                   std::int32_t min_rows, bool standardize = false, const Eigen::VectorXd* two_value_scales = nullptr);

}  // namespace tessaform
