// The logistic and softmax functions shared by the classifiers' losses and
// their predictions.
#pragma once

#include <cmath>

#include <Eigen/Dense>

namespace tessaform {

// 1 / (e^-z + 1): very negative scores give 0 (the exponential overflows to
// infinity), very positive ones 1.
inline double sigmoid(double z) { return 1.0 / (std::exp(-z) + 1.0); }

// Every row of raw scores F (n, K) as class probabilities: e^(F_k - m) /
// sum_j e^(F_j - m) with m the row's largest score, so that no exponential
// overflows; every row sums to 1 up to rounding. The columns are summed in
// order, so a row's probabilities depend on that row alone.
inline Eigen::MatrixXd softmax(const Eigen::MatrixXd& F) {
    Eigen::MatrixXd P(F.rows(), F.cols());
    for (Eigen::Index i = 0; i < F.rows(); ++i) {
        double top = F(i, 0);
        for (Eigen::Index k = 1; k < F.cols(); ++k) top = F(i, k) > top ? F(i, k) : top;
        double total = 0.0;
        for (Eigen::Index k = 0; k < F.cols(); ++k) {
            P(i, k) = std::exp(F(i, k) - top);
            total += P(i, k);
        }
        for (Eigen::Index k = 0; k < F.cols(); ++k) P(i, k) /= total;
    }
    return P;
}

}  // namespace tessaform
