#include "orma/binner.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <cmath>
#include <stdexcept>

#include "orma/order_stats.hpp"

namespace orma {

namespace {

// A candidate edge is kept only if it exceeds the last kept edge by more
// than this: candidates within rounding of each other make one edge.
constexpr double kEdgeSeparation = 1e-15;

}  // namespace


void check_n_bins(std::int32_t n_bins) {
    if (n_bins < 2) throw std::invalid_argument("n_bins must be >= 2");
    if (n_bins > 256) throw std::invalid_argument("n_bins must be <= 256");
}

namespace {

// Unsigned keys that order as the doubles do: positive numbers get the sign
// bit set, negative ones have every bit flipped.
std::uint64_t order_key(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

double from_order_key(std::uint64_t key) {
    const std::uint64_t bits = (key >> 63) != 0 ? key & ~(std::uint64_t{1} << 63) : ~key;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Sorts doubles (no NaN) ascending by least-significant-digit radix sort on
// their order keys, 8 bits per pass; passes in which every key has the same
// digit are skipped. Linear in n, unlike comparison sorting.
void radix_sort(double* first, std::size_t n) {
    constexpr int kPasses = 8;
    std::vector<std::uint64_t> keys(n);
    std::vector<std::uint64_t> scratch(n);
    std::vector<std::array<std::size_t, 256>> counts(kPasses);
    for (auto& c : counts) c.fill(0);
    for (std::size_t i = 0; i < n; ++i) {
        keys[i] = order_key(first[i]);
        for (int p = 0; p < kPasses; ++p) ++counts[static_cast<std::size_t>(p)][(keys[i] >> (8 * p)) & 0xFF];
    }
    for (int p = 0; p < kPasses; ++p) {
        std::array<std::size_t, 256>& c = counts[static_cast<std::size_t>(p)];
        if (std::find(c.begin(), c.end(), n) != c.end()) continue;  // one digit value only
        std::size_t offset = 0;
        for (std::size_t& slot : c) {
            const std::size_t here = slot;
            slot = offset;
            offset += here;
        }
        for (std::size_t i = 0; i < n; ++i) scratch[c[(keys[i] >> (8 * p)) & 0xFF]++] = keys[i];
        keys.swap(scratch);
    }
    for (std::size_t i = 0; i < n; ++i) first[i] = from_order_key(keys[i]);
}

}  // namespace

std::vector<double> sorted_values(const double* values, std::size_t n) {
    std::vector<double> sorted(values, values + n);
    // NaN to the end first; the numbers then sort in value order.
    const auto numbers_end = std::partition(sorted.begin(), sorted.end(), [](double v) { return !std::isnan(v); });
    radix_sort(sorted.data(), static_cast<std::size_t>(numbers_end - sorted.begin()));
    return sorted;
}

std::vector<double> distinct_values(const std::vector<double>& sorted) {
    std::vector<double> distinct(sorted);
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    return distinct;
}

namespace {

// Thinned quantile edges: candidate k (0 ... K) is value_at(k, K); a
// candidate is kept only if it exceeds the last kept edge.
template <class ValueAt>
std::vector<double> thinned_edges(const std::vector<double>& distinct, std::int32_t n_bins, ValueAt value_at) {
    const auto R = static_cast<std::int64_t>(distinct.size());
    if (R <= 2) return {distinct.front(), distinct.back()};
    const std::int64_t K = std::min<std::int64_t>(R, n_bins);
    std::vector<double> kept;
    kept.reserve(static_cast<std::size_t>(K + 1));
    kept.push_back(value_at(0, K));
    for (std::int64_t k = 1; k <= K; ++k) {
        const double c = value_at(k, K);
        if (c > kept.back() + kEdgeSeparation) kept.push_back(c);
    }
    if (kept.size() < 2) return {distinct.front(), distinct.back()};
    return kept;
}

}  // namespace

std::vector<double> column_bin_edges(const std::vector<double>& sorted, const std::vector<double>& distinct,
                                     std::int32_t n_bins) {
    // Candidate k is the value of rank round(k / K * (n - 1)) among all n
    // values, duplicates included (the sorted column gives ranks directly).
    const auto n = static_cast<std::int64_t>(sorted.size());
    return thinned_edges(distinct, n_bins,
                         [&](std::int64_t k, std::int64_t K) { return sorted[quantile_index(k, K, n)]; });
}

std::vector<double> column_bin_edges(const WeightedOrder& order, const std::vector<double>& distinct,
                                     std::int32_t n_bins) {
    const double last = order.total() - 1.0;
    return thinned_edges(distinct, n_bins, [&](std::int64_t k, std::int64_t K) {
        const double position = std::round(static_cast<double>(k) / static_cast<double>(K) * last);
        return order.at(position > 0.0 ? position : 0.0);
    });
}

void bin_codes_of_column(const std::vector<double>& edges, const double* values, std::size_t n,
                         std::uint8_t* codes, std::size_t stride, int missing_code) {
    const auto last_code = static_cast<std::ptrdiff_t>(edges.size()) - 2;
    for (std::size_t i = 0; i < n; ++i) {
        if (missing_code >= 0 && std::isnan(values[i])) {
            codes[i * stride] = static_cast<std::uint8_t>(missing_code);
            continue;
        }
        // (number of edges <= x) - 1, clamped to 0 ... E - 2; NaN counts as
        // above every edge.
        std::ptrdiff_t code = static_cast<std::ptrdiff_t>(upper_bound_index(edges, values[i])) - 1;
        code = std::clamp<std::ptrdiff_t>(code, 0, last_code);
        codes[i * stride] = static_cast<std::uint8_t>(code);
    }
}

}  // namespace orma
