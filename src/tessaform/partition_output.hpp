// Output of one partition's model for one design row, shared by the fit loop
// and prediction so that both compute it in exactly the same order.
#pragma once

#include <Eigen/Dense>

#include "tessaform/model.hpp"

namespace tessaform {

// 0 for a fallback; otherwise sum_j D(i, j) * coef[j] over j ascending, plus
// the intercept.
inline double partition_output(const LocalFit& fit, const Eigen::MatrixXd& D, Eigen::Index i) {
    if (fit.fallback) return 0.0;
    double v = 0.0;
    for (Eigen::Index j = 0; j < D.cols(); ++j) v += D(i, j) * fit.coef[static_cast<std::size_t>(j)];
    return v + fit.intercept;
}

}  // namespace tessaform
