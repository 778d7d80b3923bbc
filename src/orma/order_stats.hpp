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
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end(), less_nan_last);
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
    const double lower =
        *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k / 2), less_nan_last);
    return (lower + upper) / 2.0;
}

// Index of the first element of the ascending array a[0 .. n-1] that is
// greater than x (std::upper_bound), or n; with Strict, the first element
// not less than x (std::lower_bound). A NaN x gives n. Written without
// data-dependent branches: the bin and threshold lookups of every training
// value go through here, and mispredicted branches would dominate them.
template <bool Strict>
inline std::size_t bound_index(const double* a, std::size_t n, double x) {
    if (n == 0 || std::isnan(x)) return n;
    const double* base = a;
    std::size_t len = n;
    while (len > 1) {
        const std::size_t half = len / 2;
        base = (Strict ? base[half] < x : base[half] <= x) ? base + half : base;
        len -= half;
    }
    return static_cast<std::size_t>(base - a) + ((Strict ? *base < x : *base <= x) ? 1 : 0);
}

inline std::size_t upper_bound_index(const std::vector<double>& a, double x) {
    return bound_index<false>(a.data(), a.size(), x);
}

inline std::size_t lower_bound_index(const std::vector<double>& a, double x) {
    return bound_index<true>(a.data(), a.size(), x);
}

// Index round((k / q) * (r - 1)) in double precision, halfway cases away from
// zero, clamped to 0 ... r - 1. Used to pick quantile positions.
inline std::size_t quantile_index(std::int64_t k, std::int64_t q, std::int64_t r) {
    const double pos = std::round(static_cast<double>(k) / static_cast<double>(q) * static_cast<double>(r - 1));
    if (!(pos > 0.0)) return 0;
    const double last = static_cast<double>(r - 1);
    return static_cast<std::size_t>(pos > last ? last : pos);
}

}  // namespace orma
