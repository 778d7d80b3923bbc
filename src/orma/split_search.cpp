#include "orma/split_search.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "orma/order_stats.hpp"
#include "orma/spread_floors.hpp"

namespace orma {

namespace {

constexpr int kTargetBins = 32;  // target bins of the absolute-deviation search

// Squared-error reduction of splitting a node (n rows, sums s1 and s2,
// squared error sse) into a left part (nl rows, sums s1l, s2l) and the rest.
double squared_error_gain(double sse, double s1, double s2, std::int64_t n, double s1l,
                          double s2l, std::int64_t nl) {
    if (nl <= 0 || nl >= n) return 0.0;
    const auto left = static_cast<double>(nl);
    const auto right = static_cast<double>(n - nl);
    return sse - (s2l - s1l * s1l / left) - ((s2 - s2l) - (s1 - s1l) * (s1 - s1l) / right);
}

struct NodeSums {
    double s1 = 0.0;   // sum of the target
    double s2 = 0.0;   // sum of its squares
    double sse = 0.0;  // s2 - s1^2 / n
};

NodeSums node_sums(std::span<const double> target) {
    NodeSums t;
    for (const double v : target) {
        t.s1 += v;
        t.s2 += v * v;
    }
    t.sse = t.s2 - t.s1 * t.s1 / static_cast<double>(target.size());
    return t;
}

bool sides_large_enough(std::int64_t nl, std::int64_t n, std::int64_t leaf) {
    return nl >= leaf && n - nl >= leaf;
}

// A histogram slot: the row count (a double, exact far beyond any row count),
// the sum and the sum of squares of the target, padded to four doubles so
// that one vector addition updates the whole slot. It lives in plain double
// storage (hence the 8-byte alignment and may_alias).
typedef double Slot __attribute__((vector_size(32), aligned(8), may_alias));

// One pass over the node's rows, adding them to the histograms of the
// features j0 ... j1 - 1; each row's m codes lie next to each other. M > 0
// is m known at compile time (see with_feature_count). Every slot receives
// its rows' values in row order, whatever the instruction set and however
// the features are shared among threads.
template <std::size_t M>
[[gnu::always_inline]] inline void accumulate_rows(const NodeSlice& node, std::size_t m_runtime, std::size_t stride,
                                                   Slot* hist, std::size_t j0, std::size_t j1) {
    const std::size_t m = M > 0 ? M : m_runtime;
    const std::size_t count = node.rows.size();
    // Locals, not the slice's fields: a slot may alias anything, so fields
    // would be reloaded after every store.
    const double* const target = node.target.data();
    const std::uint8_t* const all_codes = node.codes;
    if (j0 == 0 && j1 == m) {
        // All features: a loop the compiler unrolls for a known m.
        for (std::size_t t = 0; t < count; ++t) {
            const double v = target[t];
            const Slot row = {1.0, v, v * v, 0.0};
            const std::uint8_t* codes = all_codes + t * m;
            for (std::size_t j = 0; j < m; ++j) hist[j * stride + codes[j]] += row;
        }
        return;
    }
    for (std::size_t t = 0; t < count; ++t) {
        const double v = target[t];
        const Slot row = {1.0, v, v * v, 0.0};
        const std::uint8_t* codes = all_codes + t * m;
        for (std::size_t j = j0; j < j1; ++j) hist[j * stride + codes[j]] += row;
    }
}

template <std::size_t M>
void accumulate_baseline(const NodeSlice& node, std::size_t m, std::size_t stride, Slot* hist, std::size_t j0,
                         std::size_t j1) {
    accumulate_rows<M>(node, m, stride, hist, j0, j1);
}

// The same with 256-bit vectors: one load, addition and store per slot
// update instead of two each. Chosen at run time where the CPU has AVX2.
template <std::size_t M>
[[gnu::target("avx2")]] void accumulate_avx2(const NodeSlice& node, std::size_t m, std::size_t stride, Slot* hist,
                                             std::size_t j0, std::size_t j1) {
    accumulate_rows<M>(node, m, stride, hist, j0, j1);
}

// Nodes with fewer rows than this are searched on one thread: sharing out
// their features would cost more than it saves.
constexpr std::size_t kRowsPerThreadedSearch = 1 << 14;

double binary_threshold(const SplitInputs& in, std::size_t b) {
    return in.binary_thresholds != nullptr ? (*in.binary_thresholds)[b] : 0.0;
}

SplitCandidate binned_squared_error(const SplitInputs& in, const NodeSlice& node, const Threads& threads) {
    const auto m = static_cast<std::size_t>(in.binned_features.size());
    const auto stride = static_cast<std::size_t>(in.n_bins) + 1;
    std::vector<double> storage(m * stride * 4, 0.0);
    Slot* const hist = reinterpret_cast<Slot*>(storage.data());
    static const bool has_avx2 = __builtin_cpu_supports("avx2");
    const auto accumulate = [&](std::size_t j0, std::size_t j1) {
        with_feature_count(m, [&](auto fixed) {
            constexpr std::size_t M = decltype(fixed)::value;
            if (has_avx2 && !in.portable_histograms) {
                accumulate_avx2<M>(node, m, stride, hist, j0, j1);
            } else {
                accumulate_baseline<M>(node, m, stride, hist, j0, j1);
            }
        });
    };
    const auto groups = static_cast<std::size_t>(threads.count());
    if (groups > 1 && m > 1 && node.rows.size() >= kRowsPerThreadedSearch) {
        // Each thread fills the histograms of its own features.
        const std::size_t per_group = (m + groups - 1) / groups;
        threads.for_ranges(m, per_group, accumulate);
    } else {
        accumulate(0, m);
    }
    const std::size_t count = node.rows.size();

    const NodeSums t = node_sums(node.target);
    const auto n = static_cast<std::int64_t>(count);
    SplitCandidate best;
    for (std::size_t j = 0; j < m; ++j) {
        const std::vector<double>& th = in.thresholds[j];
        std::int64_t nl = 0;
        double s1l = 0.0;
        double s2l = 0.0;
        for (std::size_t k = 0; k + 2 < th.size(); ++k) {
            const Slot& slot = hist[j * stride + k];
            nl += static_cast<std::int64_t>(slot[0]);
            s1l += slot[1];
            s2l += slot[2];
            if (!sides_large_enough(nl, n, in.min_samples_leaf)) continue;
            const double gain = squared_error_gain(t.sse, t.s1, t.s2, n, s1l, s2l, nl);
            if (gain > best.gain) {
                best = {true, in.binned_features[j], th[k + 1], gain, static_cast<std::int32_t>(k)};
            }
        }
    }
    return best;
}

SplitCandidate binned_absolute_deviation(const SplitInputs& in, const NodeSlice& node) {
    double lo = node.target[0];
    double hi = lo;
    for (const double v : node.target) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    if (hi - lo < kTargetRangeFloor) return {};

    const auto m = static_cast<std::size_t>(in.binned_features.size());
    const auto stride = static_cast<std::size_t>(in.n_bins) + 1;
    std::vector<std::int64_t> slot_count(m * stride, 0);
    std::vector<std::int64_t> slot_hist(m * stride * kTargetBins, 0);
    std::array<std::int64_t, kTargetBins> node_hist{};

    const std::size_t count = node.rows.size();
    for (std::size_t t = 0; t < count; ++t) {
        // Target bin: the value's position in [lo, hi] in 32 equal bins, the
        // maximum falling into the last one.
        constexpr auto kBins = static_cast<double>(kTargetBins);
        const double pos = (node.target[t] - lo) / (hi - lo) * kBins;
        const int b = pos >= kBins ? kTargetBins - 1 : (pos > 0.0 ? static_cast<int>(pos) : 0);
        node_hist[static_cast<std::size_t>(b)] += 1;
        const std::uint8_t* codes = node.codes + t * m;
        for (std::size_t j = 0; j < m; ++j) {
            const std::size_t slot = j * stride + codes[j];
            slot_count[slot] += 1;
            slot_hist[slot * kTargetBins + static_cast<std::size_t>(b)] += 1;
        }
    }

    const auto n = static_cast<std::int64_t>(count);
    const std::int64_t node_cost = l1_histogram_cost(node_hist.data(), n);
    SplitCandidate best;
    std::array<std::int64_t, kTargetBins> left{};
    std::array<std::int64_t, kTargetBins> right{};
    for (std::size_t j = 0; j < m; ++j) {
        const std::vector<double>& th = in.thresholds[j];
        left.fill(0);
        std::int64_t nl = 0;
        for (std::size_t k = 0; k + 2 < th.size(); ++k) {
            const std::size_t slot = j * stride + k;
            for (int b = 0; b < kTargetBins; ++b) left[b] += slot_hist[slot * kTargetBins + b];
            nl += slot_count[slot];
            if (!sides_large_enough(nl, n, in.min_samples_leaf)) continue;
            double gain = 0.0;
            if (nl > 0 && nl < n) {
                for (int b = 0; b < kTargetBins; ++b) right[b] = node_hist[b] - left[b];
                gain = static_cast<double>(node_cost - l1_histogram_cost(left.data(), nl) -
                                           l1_histogram_cost(right.data(), n - nl));
            }
            if (gain > best.gain) {
                best = {true, in.binned_features[j], th[k + 1], gain, static_cast<std::int32_t>(k)};
            }
        }
    }
    return best;
}

}  // namespace

std::vector<double> thresholds_of_distinct(const std::vector<double>& distinct, std::int32_t n_bins) {
    std::vector<double> th;
    if (distinct.empty()) return th;
    const auto R = static_cast<std::int64_t>(distinct.size());
    const std::int64_t Q = std::min<std::int64_t>(R, n_bins);
    th.reserve(static_cast<std::size_t>(Q + 1));
    th.push_back(distinct[0]);
    for (std::int64_t k = 1; k <= Q; ++k) th.push_back(distinct[quantile_index(k, Q, R)]);
    return th;
}

double split_point(double a, double b) {
    const double mid = a + (b - a) * 0.5;
    return mid < b ? mid : a;
}

std::vector<double> thresholds_of_bins(const std::vector<double>& sorted, const std::vector<double>& edges) {
    std::vector<double> th;
    if (sorted.empty() || edges.size() < 2) return th;
    const std::size_t E = edges.size();
    th.reserve(E);
    th.push_back(sorted.front());
    for (std::size_t k = 0; k + 3 <= E; ++k) {
        const double upper = edges[k + 1];
        // The largest value below the edge: edges are values of the column
        // above its smallest, so one exists.
        const auto below = std::lower_bound(sorted.begin(), sorted.end(), upper);
        th.push_back(split_point(*(below - 1), upper));
    }
    th.push_back(sorted.back());
    return th;
}

std::int64_t l1_histogram_cost(const std::int64_t* hist, std::int64_t total) {
    if (total == 0) return 0;
    const std::int64_t half = (total + 1) / 2;
    int md = kTargetBins - 1;
    std::int64_t cumulative = 0;
    for (int i = 0; i < kTargetBins; ++i) {
        cumulative += hist[i];
        if (cumulative >= half) {
            md = i;
            break;
        }
    }
    std::int64_t cost = 0;
    for (int i = 0; i < kTargetBins; ++i) cost += std::abs(i - md) * hist[i];
    return cost;
}

double l1_median_cost(const std::vector<double>& v) {
    if (v.empty()) return 0.0;
    std::vector<double> copy(v);
    const double md = select_rank(copy, v.size() / 2);
    double cost = 0.0;
    for (const double x : v) cost += std::abs(x - md);
    return cost;
}

SplitCandidate find_binned_split(const SplitInputs& in, const NodeSlice& node, const Threads& threads) {
    if (in.binned_features.empty() || node.rows.empty()) return {};
    return in.l1_split ? binned_absolute_deviation(in, node) : binned_squared_error(in, node, threads);
}

SplitCandidate find_binary_split(const SplitInputs& in, const NodeSlice& node) {
    SplitCandidate best;
    if (in.binary_features.empty() || node.rows.empty()) return best;
    const auto n = static_cast<std::int64_t>(node.rows.size());
    const std::size_t nb = in.binary_features.size();

    if (!in.l1_split) {
        const NodeSums t = node_sums(node.target);
        for (std::size_t b = 0; b < nb; ++b) {
            const std::int32_t f = in.binary_features[b];
            std::int64_t nl = 0;
            double s1l = 0.0;
            double s2l = 0.0;
            for (std::size_t i = 0; i < node.rows.size(); ++i) {
                if (node.binary_left[i * nb + b] != 0) {
                    const double v = node.target[i];
                    nl += 1;
                    s1l += v;
                    s2l += v * v;
                }
            }
            const double gain = squared_error_gain(t.sse, t.s1, t.s2, n, s1l, s2l, nl);
            if (gain > best.gain) best = {true, f, binary_threshold(in, b), gain};
        }
        return best;
    }

    const std::vector<double> all(node.target.begin(), node.target.end());
    const double node_cost = l1_median_cost(all);
    std::vector<double> left;
    std::vector<double> right;
    for (std::size_t b = 0; b < nb; ++b) {
        const std::int32_t f = in.binary_features[b];
        left.clear();
        right.clear();
        for (std::size_t i = 0; i < node.rows.size(); ++i) {
            (node.binary_left[i * nb + b] != 0 ? left : right).push_back(node.target[i]);
        }
        if (left.empty() || right.empty()) continue;
        const double gain = node_cost - l1_median_cost(left) - l1_median_cost(right);
        if (gain > best.gain) best = {true, f, binary_threshold(in, b), gain};
    }
    return best;
}

}  // namespace orma
