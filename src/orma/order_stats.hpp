// Order statistics shared by the partitioner's components.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orma {

// Strict weak order on doubles that puts NaN after every number. The
// partitioner's inputs are finite in normal use; this keeps sorting and
// selection well-defined (and in bounds) when they are not.
// (A function object, so that sorting and selection inline it.)
struct LessNanLast {
    bool operator()(double a, double b) const { return a < b || (!std::isnan(a) && std::isnan(b)); }
};
inline constexpr LessNanLast less_nan_last{};

// Value of rank k (from 0) among `values`, found by selection; reorders `values`.
inline double select_rank(std::vector<double>& values, std::size_t k) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end(),
                     less_nan_last);
    return values[k];
}

// Median with ranks from 0: rank k/2 for odd k, the mean of ranks k/2 - 1
// and k/2 for even k. Takes its argument by value: the caller's data is not
// reordered. Empty input gives NaN.
inline double median(std::vector<double> values) {
    const std::size_t k = values.size();
    if (k == 0) return std::nan("");
    const double upper = select_rank(values, k / 2);
    if (k % 2 == 1) return upper;
    // After the selection every element before rank k/2 is <= it; the
    // largest of them is rank k/2 - 1.
    const double lower = *std::max_element(values.begin(),
                                           values.begin() + static_cast<std::ptrdiff_t>(k / 2),
                                           less_nan_last);
    return (lower + upper) / 2.0;
}

// Index round((k / q) * (r - 1)) in double precision, halfway cases away from
// zero, clamped to 0 ... r - 1. Used to pick quantile positions.
inline std::size_t quantile_index(std::int64_t k, std::int64_t q, std::int64_t r) {
    const double pos = std::round(static_cast<double>(k) / static_cast<double>(q) *
                                  static_cast<double>(r - 1));
    if (!(pos > 0.0)) return 0;
    const double last = static_cast<double>(r - 1);
    return static_cast<std::size_t>(pos > last ? last : pos);
}

}  // namespace orma
