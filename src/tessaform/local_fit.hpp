// The linear model of one partition in one stage.
#pragma once

#include <cstddef>
#include <vector>

#include <Eigen/Dense>

namespace tessaform {

// One slope per design column and an intercept. A fallback (a partition
// without a usable model) contributes 0.
struct LocalFit {
    std::vector<double> coef;
    double intercept = 0.0;
    bool fallback = false;

    // The record of a partition without a usable model: p zero slopes.
    static LocalFit fallback_for(Eigen::Index p) {
        return LocalFit{std::vector<double>(static_cast<std::size_t>(p), 0.0), 0.0, true};
    }

    // A model that predicts `value` on every row: p zero slopes.
    static LocalFit constant_for(Eigen::Index p, double value) {
        return LocalFit{std::vector<double>(static_cast<std::size_t>(p), 0.0), value, false};
    }

    // 0 for a fallback; otherwise sum_j D(i, j) * coef[j] over j ascending,
    // plus the intercept. Fitting and prediction both compute a row's output
    // with this one function, so both get it in the same order, bit for bit.
    template <class Design>
    double output(const Design& D, Eigen::Index i) const {
        if (fallback) return 0.0;
        double v = 0.0;
        for (Eigen::Index j = 0; j < D.cols(); ++j) v += D(i, j) * coef[static_cast<std::size_t>(j)];
        return v + intercept;
    }
};

}  // namespace tessaform
