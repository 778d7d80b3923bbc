#include "orma/binner.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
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

// Thinned quantile edges of a column of R distinct values from `lowest` to
// `highest`: candidate k (0 ... K) is value_at(k, K); a candidate is kept
// only if it exceeds the last kept edge.
template <class ValueAt>
std::vector<double> thinned_edges(std::int64_t R, double lowest, double highest, std::int32_t n_bins,
                                  ValueAt value_at) {
    if (R <= 2) return {lowest, highest};
    const std::int64_t K = std::min<std::int64_t>(R, n_bins);
    std::vector<double> kept;
    kept.reserve(static_cast<std::size_t>(K + 1));
    kept.push_back(value_at(0, K));
    for (std::int64_t k = 1; k <= K; ++k) {
        const double c = value_at(k, K);
        if (c > kept.back() + kEdgeSeparation) kept.push_back(c);
    }
    if (kept.size() < 2) return {lowest, highest};
    return kept;
}

template <class ValueAt>
std::vector<double> thinned_edges(const std::vector<double>& distinct, std::int32_t n_bins, ValueAt value_at) {
    return thinned_edges(
        static_cast<std::int64_t>(distinct.size()), distinct.front(), distinct.back(), n_bins, value_at);
}

// The values at the given ascending ranks among values[0 .. n) (no NaN),
// ranked as sorted_values orders them (-0 before 0), written to out. The
// values are counted into equal-width buckets of their range, which is
// monotone in the value, so each rank falls in a known bucket; only the
// buckets holding wanted ranks are gathered and ranked further (sorted when
// small, else bucketed again over their own range).
// `lo` and `hi` are the smallest and largest value.
void values_at_ranks(const double* values, std::size_t n, double lo, double hi, const std::size_t* ranks,
                     std::size_t count, double* out) {
    if (count == 0) return;
    constexpr std::size_t kBuckets = std::size_t{1} << 12;
    constexpr std::size_t kSortedBucket = 4096;
    const double range = hi - lo;
    const double scale = static_cast<double>(kBuckets) / range;
    if (!(lo < hi) || !std::isfinite(range) || !std::isfinite(scale) || n <= kSortedBucket) {
        // One value (or -0 and 0), a range too wide for buckets, or few
        // values: rank them all.
        std::vector<std::uint64_t> keys(n);
        for (std::size_t i = 0; i < n; ++i) keys[i] = order_key(values[i]);
        std::sort(keys.begin(), keys.end());
        for (std::size_t k = 0; k < count; ++k) out[k] = from_order_key(keys[ranks[k]]);
        return;
    }
    const auto bucket_of = [&](double v) { return std::min(kBuckets - 1, static_cast<std::size_t>((v - lo) * scale)); };
    std::vector<std::size_t> first(kBuckets + 1, 0);
    for (std::size_t i = 0; i < n; ++i) ++first[bucket_of(values[i]) + 1];
    for (std::size_t b = 0; b < kBuckets; ++b) first[b + 1] += first[b];
    // The wanted buckets, in order, with their values gathered.
    std::vector<std::int32_t> slot(kBuckets, -1);
    std::vector<std::size_t> wanted;
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t b =
            static_cast<std::size_t>(std::upper_bound(first.begin(), first.end(), ranks[k]) - first.begin()) - 1;
        if (slot[b] < 0) {
            slot[b] = static_cast<std::int32_t>(wanted.size());
            wanted.push_back(b);
        }
    }
    std::vector<std::vector<double>> gathered(wanted.size());
    for (std::size_t w = 0; w < wanted.size(); ++w) gathered[w].reserve(first[wanted[w] + 1] - first[wanted[w]]);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t s = slot[bucket_of(values[i])];
        if (s >= 0) gathered[static_cast<std::size_t>(s)].push_back(values[i]);
    }
    for (std::size_t k = 0; k < count;) {
        const std::size_t b =
            static_cast<std::size_t>(std::upper_bound(first.begin(), first.end(), ranks[k]) - first.begin()) - 1;
        // The ranks within this bucket.
        std::vector<std::size_t> inner;
        std::size_t end = k;
        while (end < count && ranks[end] < first[b + 1]) inner.push_back(ranks[end++] - first[b]);
        const std::vector<double>& here = gathered[static_cast<std::size_t>(slot[b])];
        const auto [low, high] = std::minmax_element(here.begin(), here.end());
        values_at_ranks(here.data(), here.size(), *low, *high, inner.data(), inner.size(), out + k);
        k = end;
    }
}

}  // namespace

std::vector<double> column_bin_edges(const std::vector<double>& sorted, const std::vector<double>& distinct,
                                     std::int32_t n_bins) {
    // Candidate k is the value of rank round(k / K * (n - 1)) among all n
    // values, duplicates included (the sorted column gives ranks directly).
    const auto n = static_cast<std::int64_t>(sorted.size());
    return thinned_edges(distinct, n_bins, [&](std::int64_t k, std::int64_t K) {
        return sorted[quantile_index(k, K, n)];
    });
}

std::vector<double> column_bin_edges(const WeightedOrder& order, const std::vector<double>& distinct,
                                     std::int32_t n_bins) {
    const double last = order.total() - 1.0;
    return thinned_edges(distinct, n_bins, [&](std::int64_t k, std::int64_t K) {
        const double position = std::round(static_cast<double>(k) / static_cast<double>(K) * last);
        return order.at(position > 0.0 ? position : 0.0);
    });
}

ColumnScan scan_column(const double* values, std::size_t n, std::int32_t n_bins) {
    ColumnScan scan;
    // The distinct values met so far, ascending, while there are at most
    // n_bins + 1; of equal values (-0 and 0) the one sorted first is kept.
    // Along the way: the values present, their range, and whether -0 is
    // among them.
    std::vector<std::uint64_t> seen;
    const auto cap = static_cast<std::size_t>(n_bins) + 1;
    seen.reserve(cap + 1);
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    bool negative_zero = false;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = values[i];
        if (std::isnan(v)) continue;
        ++scan.present;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        negative_zero = negative_zero || (v == 0.0 && std::signbit(v));
        if (seen.size() > cap) continue;
        const std::uint64_t key = order_key(v);
        const auto at = std::lower_bound(seen.begin(), seen.end(), key, [](std::uint64_t a, std::uint64_t b) {
            return from_order_key(a) < from_order_key(b);
        });
        if (at != seen.end() && from_order_key(*at) == v) {
            *at = std::min(*at, key);
            continue;
        }
        seen.insert(at, key);
    }
    if (seen.size() <= static_cast<std::size_t>(n_bins)) {
        scan.few = true;
        for (const std::uint64_t key : seen) scan.distinct.push_back(from_order_key(key));
        return scan;
    }
    // More than n_bins distinct values: candidate k is the value of rank
    // round(k / K * (n - 1)) among the values present, K = n_bins, as in
    // column_bin_edges.
    // The values present (all of them, without missing values).
    std::vector<double> copy;
    if (scan.present < n) {
        copy.reserve(scan.present);
        for (std::size_t i = 0; i < n; ++i) {
            if (!std::isnan(values[i])) copy.push_back(values[i]);
        }
    }
    const double* const present = copy.empty() ? values : copy.data();
    const auto count = static_cast<std::int64_t>(scan.present);
    std::vector<std::size_t> ranks;
    for (std::int64_t k = 0; k <= n_bins; ++k) ranks.push_back(quantile_index(k, n_bins, count));
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    std::vector<double> at_ranks(ranks.size());
    values_at_ranks(present, scan.present, lo, hi, ranks.data(), ranks.size(), at_ranks.data());
    const auto value_of_rank = [&](std::size_t rank) {
        return at_ranks[static_cast<std::size_t>(std::lower_bound(ranks.begin(), ranks.end(), rank) - ranks.begin())];
    };
    // The first and last distinct values: of -0 and 0, -0 (sorted first,
    // and kept by distinct_values).
    scan.lowest = value_of_rank(0);
    scan.highest = value_of_rank(static_cast<std::size_t>(count - 1));
    if (scan.highest == 0.0 && negative_zero) scan.highest = -0.0;
    scan.edges = thinned_edges(
        static_cast<std::int64_t>(cap), scan.lowest, scan.highest, n_bins, [&](std::int64_t k, std::int64_t K) {
            return value_of_rank(quantile_index(k, K, count));
        });
    return scan;
}

namespace {

// The code of a value under a column's edges, (number of edges <= x) - 1
// clamped to 0 ... E - 2, looked up by the bucket of the value in equal
// slices of the edges' range. bucket() is monotone in the value, so a value
// in a bucket below edge k's bucket lies below edge k, and one in a bucket
// above it lies above: every bucket that holds no edge has one code for all
// its values. Only values in a bucket holding an edge (or above the range)
// are placed by a binary search over the edges.
class CodeLookup {
public:
    explicit CodeLookup(const std::vector<double>& edges)
        : edges_(edges), lo_(edges.front()), last_code_(static_cast<std::ptrdiff_t>(edges.size()) - 2) {
        const double range = edges.back() - edges.front();
        scale_ = static_cast<double>(kBuckets) / range;
        if (!(range > 0.0) || !std::isfinite(range) || !std::isfinite(scale_)) {
            scale_ = 0.0;  // every value in bucket 0, which holds an edge
        }
        // Bucket b's code: that of any value in it, or -1 where an edge lies in it.
        code_.assign(kBuckets, -1);
        std::vector<std::uint8_t> holds_edge(kBuckets, 0);
        for (const double e : edges) holds_edge[bucket(e)] = 1;
        std::ptrdiff_t below = 0;  // edges in buckets before b
        for (std::size_t b = 0; b < kBuckets; ++b) {
            if (holds_edge[b] != 0) {
                while (below < static_cast<std::ptrdiff_t>(edges.size()) &&
                       bucket(edges[static_cast<std::size_t>(below)]) <= b) {
                    ++below;
                }
                continue;
            }
            code_[b] = static_cast<std::int16_t>(std::clamp<std::ptrdiff_t>(below - 1, 0, last_code_));
        }
    }

    // The code of a number (not NaN).
    std::ptrdiff_t code(double v) const {
        if (v < lo_) return 0;
        const std::int16_t c = code_[bucket(v)];
        if (c >= 0) return c;
        const auto found = static_cast<std::ptrdiff_t>(upper_bound_index(edges_, v)) - 1;
        return std::clamp<std::ptrdiff_t>(found, 0, last_code_);
    }

private:
    static constexpr std::size_t kBuckets = std::size_t{1} << 12;

    // Values from lo_ on; beyond the range, the last bucket.
    std::size_t bucket(double v) const {
        if (scale_ == 0.0) return 0;
        const double t = (v - lo_) * scale_;
        return t < static_cast<double>(kBuckets - 1) ? static_cast<std::size_t>(t) : kBuckets - 1;
    }

    const std::vector<double>& edges_;
    double lo_;
    double scale_ = 0.0;
    std::ptrdiff_t last_code_;
    std::vector<std::int16_t> code_;
};

}  // namespace

void bin_codes_of_column(const std::vector<double>& edges, const double* values, std::size_t n, std::uint8_t* codes,
                         std::size_t stride, int missing_code) {
    const CodeLookup lookup(edges);
    const auto last_code = static_cast<std::uint8_t>(edges.size() - 2);
    for (std::size_t i = 0; i < n; ++i) {
        const double v = values[i];
        if (std::isnan(v)) {
            // A bin of its own, or above every edge.
            codes[i * stride] = missing_code >= 0 ? static_cast<std::uint8_t>(missing_code) : last_code;
            continue;
        }
        codes[i * stride] = static_cast<std::uint8_t>(lookup.code(v));
    }
}

void bin_codes_and_largest(const std::vector<double>& edges, const double* values, std::size_t n, std::uint8_t* codes,
                           std::size_t stride, int missing_code, std::vector<double>& largest) {
    const CodeLookup lookup(edges);
    const auto last_code = static_cast<std::uint8_t>(edges.size() - 2);
    largest.assign(edges.size() - 1, -std::numeric_limits<double>::infinity());
    for (std::size_t i = 0; i < n; ++i) {
        const double v = values[i];
        if (std::isnan(v)) {
            codes[i * stride] = missing_code >= 0 ? static_cast<std::uint8_t>(missing_code) : last_code;
            continue;
        }
        const std::ptrdiff_t code = lookup.code(v);
        codes[i * stride] = static_cast<std::uint8_t>(code);
        // Of equal values, -0 (the first sorted).
        double& top = largest[static_cast<std::size_t>(code)];
        if (v > top || (v == top && std::signbit(v))) top = v;
    }
}

}  // namespace orma
