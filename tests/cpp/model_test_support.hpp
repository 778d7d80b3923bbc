// Fixtures shared by the boosted-model tests.
#pragma once

#include <cmath>

#include <Eigen/Dense>

#include "orma_test_support.hpp"
#include "tessaform/model.hpp"
#include "tessaform/options.hpp"

namespace model_test {

using orma_test::expect_throw_exact;
using orma_test::normal_matrix;

// A smooth, partly non-linear regression target on the first columns of X.
inline Eigen::VectorXd smooth_target(const Eigen::MatrixXd& X, std::uint64_t seed) {
    orma_test::Lcg g(seed);
    Eigen::VectorXd y(X.rows());
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
        const double x0 = X(i, 0);
        const double x1 = X.cols() > 1 ? X(i, 1) : 0.0;
        y[i] = 2.0 * x0 + std::sin(2.0 * x1) + x0 * x1 + 0.1 * g.normal();
    }
    return y;
}

inline Eigen::VectorXd labels_of(const Eigen::VectorXd& y) {
    return (y.array() > y.mean()).cast<double>().matrix();
}

inline tessaform::TessaformConfig small_config(std::int32_t rounds) {
    tessaform::TessaformConfig cfg;
    cfg.n_rounds = rounds;
    return cfg;
}

// The regression options a configuration stands for (names read leniently,
// as the estimators read them).
inline tessaform::BoostOptions regression_options(const tessaform::TessaformConfig& cfg = {}) {
    return tessaform::options_from_config(cfg, tessaform::Objective::SquaredError);
}

// Bit-for-bit equality of two vectors (NaN equal to NaN).
inline bool same_bits(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
    if (a.size() != b.size()) return false;
    for (Eigen::Index i = 0; i < a.size(); ++i) {
        if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
    }
    return true;
}

}  // namespace model_test
