// The sums over rows from which the feature importances are made (see
// python/tessaform/_importances.py and docs/feature_importances.md).
#pragma once

#include <vector>

#include <Eigen/Dense>

#include "orma/parallel.hpp"
#include "tessaform/fitted_model.hpp"

namespace tessaform {

// A partition's sums lie next to each other.
using ImportanceSums = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Per stage, one row per partition of the stage (ascending id) and the
// columns: the rows' weight, the sum of w o, per design column the sum of w x,
// then per design column the sum of w x o; o being the stage's output on the
// row (before the learning rate; 0 for a fallback) and x the design value
// the partition's model reads (a missing value its partition's fill, and,
// unless `fitted_rows`, clipped to the partition's range: training rows lie
// in it). `weight` null: 1 each. Each stage's sums run in row order, the
// stages on `threads`: the same on any number of threads.
std::vector<ImportanceSums> importance_sums(const FittedModel& model, const InputMatrix& X,
                                             const Eigen::VectorXd* weight, bool fitted_rows,
                                             const orma::Threads& threads);

}  // namespace tessaform
