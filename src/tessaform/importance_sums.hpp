// The sums over rows from which the feature importances are made, and the
// features' credits made from them (see docs/feature_importances.md).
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

// Every feature's credit, in squared output units, summed over the stages,
// from the stages' sums (as importance_sums gives them, or the sums of
// several blocks of rows added up):
// - within partitions: per design column j, the sum over the partitions
//   with weight of coef_j (sum w x_j o - sum w x_j * sum w o / sum w), a
//   fallback's 0, credited (where positive) to the feature behind column j
//   (the interaction column to none);
// - between partitions: per split of every tree whose two children hold
//   weight, W_L W_R / W (S_L / W_L - S_R / W_R)^2 with W and S the weight and
//   the sum of w o of the rows below, credited to the split's feature.
// Fails (std::invalid_argument) where the sums do not fit the stages.
Eigen::VectorXd importance_credits(const FittedModel& model, const std::vector<ImportanceSums>& sums);

}  // namespace tessaform
