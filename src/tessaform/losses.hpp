// Loss operations: squared error for regression, log-loss for binary
// classification, the multinomial log-loss (softmax) for more classes. Each
// round fits the partition models to the pseudo-residuals with the sample
// weights as row weights.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#include "orma/parallel.hpp"

#include "tessaform/options.hpp"

namespace tessaform {

// The initial score F0: the mean of y (squared error), or the log-odds of
// the mean of y with the mean clamped to [1e-6, 0.999999] and the result to
// [-4, 4] (logistic; a mean that is not a number counts as 0.999999).
// With `weights` (null or empty for unit weights), the weighted mean.
double init_score(Objective objective, const Eigen::VectorXd& y, const Eigen::VectorXd* weights = nullptr);
// The same from the (weighted) mean of y.
double init_score_of_mean(Objective objective, double mean);

// The negative gradient of the loss at the scores F: y - F, or y - sigmoid(F).
Eigen::VectorXd pseudo_residuals(Objective objective, const Eigen::VectorXd& y, const Eigen::VectorXd& F);
// The same written to `out` (resized to y's length), which a booster keeps
// from round to round, by blocks of rows on `threads`.
void pseudo_residuals(Objective objective, const Eigen::Ref<const Eigen::VectorXd>& y,
                      const Eigen::Ref<const Eigen::VectorXd>& F, Eigen::VectorXd& out,
                      const orma::Threads& threads = orma::Threads{});

// The row weights of a round's partition fits: 1, or the second derivative
// p (1 - p) of the log-loss with p = sigmoid(F).
Eigen::VectorXd sample_weights(Objective objective, const Eigen::VectorXd& F);

// The Newton step of every row: gradient / hessian where the hessian is
// positive, 0 where it is 0 (a row whose weight is 0 then adds nothing).
Eigen::VectorXd newton_steps(const Eigen::VectorXd& gradient, const Eigen::VectorXd& hessian);

// Softmax: the initial score of every class k < n_classes, the log of its
// (weighted) share of the rows, the share at least 1e-6 so that a class
// without rows starts at a finite score. y holds class indices.
std::vector<double> class_log_priors(const Eigen::VectorXd& y, std::int32_t n_classes,
                                     const Eigen::VectorXd* weights = nullptr);
// The same from the weight of every class's rows and their total.
std::vector<double> class_log_priors_of(std::vector<double> class_weights, double total);

// Softmax, for class k given the class probabilities P (n, K) of the rows:
// the negative gradient [y == k] - P(:, k) of the multinomial log-loss, and
// its second derivative P(:, k) (1 - P(:, k)).
Eigen::VectorXd class_residuals(const Eigen::VectorXd& y, const Eigen::MatrixXd& P, Eigen::Index k);
Eigen::VectorXd class_hessians(const Eigen::MatrixXd& P, Eigen::Index k);

}  // namespace tessaform
