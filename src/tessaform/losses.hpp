// Loss operations: squared error for regression, log-loss for binary
// classification. Each round fits the partition models to the pseudo-
// residuals with the sample weights as row weights.
#pragma once

#include <Eigen/Dense>

#include "tessaform/options.hpp"

namespace tessaform {

// The initial score F0: the mean of y (squared error), or the log-odds of
// the mean of y with the mean clamped to [1e-6, 0.999999] and the result to
// [-4, 4] (logistic; a mean that is not a number counts as 0.999999).
// With `weights` (null or empty for unit weights), the weighted mean.
double init_score(Objective objective, const Eigen::VectorXd& y, const Eigen::VectorXd* weights = nullptr);

// The negative gradient of the loss at the scores F: y - F, or y - sigmoid(F).
Eigen::VectorXd pseudo_residuals(Objective objective, const Eigen::VectorXd& y, const Eigen::VectorXd& F);

// The row weights of a round's partition fits: 1, or the second derivative
// p (1 - p) of the log-loss with p = sigmoid(F).
Eigen::VectorXd sample_weights(Objective objective, const Eigen::VectorXd& F);

// The Newton step of every row: gradient / hessian where the hessian is
// positive, 0 where it is 0 (a row whose weight is 0 then adds nothing).
Eigen::VectorXd newton_steps(const Eigen::VectorXd& gradient, const Eigen::VectorXd& hessian);

}  // namespace tessaform
