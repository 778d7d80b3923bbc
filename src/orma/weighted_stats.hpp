// Statistics of weighted rows, defined so that a row of integer weight w
// counts exactly as w copies of the row: the mean, the population standard
// deviation, ranks and the median of weighted values equal those of the
// values repeated (up to the rounding of the sums). Weights are positive and
// finite; rows of weight 0 are dropped before a fit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <vector>

#include "orma/order_stats.hpp"

namespace orma {

// Values in ascending order (NaN last) with the running sums of their
// weights: the value of rank r (from 0) among the repeated values is the
// first values[i] with cumulative[i] > r.
struct WeightedOrder {
    std::vector<double> values;
    std::vector<double> cumulative;

    double total() const { return cumulative.empty() ? 0.0 : cumulative.back(); }

    // The value at weighted position `position` (a rank among the repeated
    // values; clamped to the first and the last value).
    double at(double position) const {
        const auto it = std::upper_bound(cumulative.begin(), cumulative.end(), position);
        const auto i = static_cast<std::size_t>(it - cumulative.begin());
        return values[std::min(i, values.size() - 1)];
    }
};

inline WeightedOrder weighted_order(const double* values, const double* weights, std::size_t n) {
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Stable: equal values keep row order, so the sums run in one order.
    std::stable_sort(order.begin(), order.end(), [values](std::size_t a, std::size_t b) {
        return less_nan_last(values[a], values[b]);
    });
    WeightedOrder out;
    out.values.resize(n);
    out.cumulative.resize(n);
    double sum = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        out.values[k] = values[order[k]];
        sum += weights[order[k]];
        out.cumulative[k] = sum;
    }
    return out;
}

// The median with ranks from 0 among the repeated values: the mean of the
// values at positions floor((W - 1) / 2) and ceil((W - 1) / 2), W the total
// weight (for unit weights, the median of median()). NaN without values.
inline double weighted_median(const WeightedOrder& order) {
    if (order.values.empty()) return std::nan("");
    const double middle = std::max(0.0, (order.total() - 1.0) / 2.0);
    return (order.at(std::floor(middle)) + order.at(std::ceil(middle))) / 2.0;
}

struct WeightedMoments {
    double mean = 0.0;
    double variance = 0.0;  // population variance: sum w (x - mean)^2 / W
};

// Moments of x[0 .. n-1] (stride apart) with weights w.
inline WeightedMoments weighted_moments(const double* x, std::size_t stride, const double* w, std::size_t n) {
    double total = 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        total += w[i];
        sum += w[i] * x[i * stride];
    }
    WeightedMoments m;
    m.mean = sum / total;
    double squares = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = x[i * stride] - m.mean;
        squares += w[i] * (d * d);
    }
    m.variance = squares / total;
    return m;
}

}  // namespace orma
