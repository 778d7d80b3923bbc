#include "orma/split_search.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <span>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

#include "orma/order_stats.hpp"
#include "orma/spread_floors.hpp"
#include "orma/weighted_stats.hpp"

namespace orma {

namespace {

constexpr int kTargetBins = 32;  // target bins of the absolute-deviation search

// Squared-error reduction of splitting a node (n rows, or their weight,
// weighted sums s1 and s2, squared error sse) into a left part (nl rows or
// weight, sums s1l, s2l) and the rest. Row counts are exact as doubles.
double squared_error_gain(double sse, double s1, double s2, double n, double s1l, double s2l, double nl) {
    if (nl <= 0.0 || nl >= n) return 0.0;
    const double left = nl;
    const double right = n - nl;
    return sse - (s2l - s1l * s1l / left) - ((s2 - s2l) - (s1 - s1l) * (s1 - s1l) / right);
}

// The same reduction from the sums alone (the squares cancel in exact
// arithmetic): s1l^2 / nl + (s1 - s1l)^2 / (n - nl) - s1^2 / n, for
// histograms that keep no sums of squares.
double sum_only_gain(double s1, double n, double s1l, double nl) {
    if (nl <= 0.0 || nl >= n) return 0.0;
    const double s1r = s1 - s1l;
    return s1l * s1l / nl + s1r * s1r / (n - nl) - s1 * s1 / n;
}

struct NodeSums {
    double n = 0.0;   // rows, or their weight
    double s1 = 0.0;  // (weighted) sum of the target
    double s2 = 0.0;  // (weighted) sum of its squares
    // The target is the same value on every row: every split's gain is 0 in
    // exact arithmetic, and is taken as 0 rather than as the rounding noise
    // of the sums, so that the first candidate in the search order that
    // passes the size test wins, whatever the order of the sums.
    bool constant = false;
    double sse = 0.0;  // s2 - s1^2 / n
};

// A node's sums from its count (or weight) n, sums s1 and s2 and the range
// [lo, hi] of its target.
NodeSums sums_from(double n, double s1, double s2, double lo, double hi) {
    NodeSums t;
    t.n = n;
    t.s1 = s1;
    t.s2 = s2;
    t.sse = t.s2 - t.s1 * t.s1 / t.n;
    t.constant = lo == hi;
    return t;
}

// A histogram slot: the row count (a double, exact far beyond any row count),
// the sum and the sum of squares of the target, padded to four doubles so
// that one vector addition updates the whole slot. It lives in plain double
// storage (hence the 8-byte alignment and may_alias).
typedef double Slot __attribute__((vector_size(32), aligned(8), may_alias));
// A slot of histograms without sums of squares: the count (or weight) and
// the sum, one 128-bit addition (half the bytes to store per update, which
// bound the histogram pass).
typedef double PairSlot __attribute__((vector_size(16), aligned(8), may_alias));

// A node's own totals, summed in row order: the count (or weight) and the
// sums in `sums`, the target's range in lo and hi.
struct RowTotals {
    Slot sums = {0.0, 0.0, 0.0, 0.0};
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
};

// A node's totals and range from a pass over its rows (the histogram pass
// adds the same sums in the same order).
RowTotals row_totals(const NodeSlice& node) {
    RowTotals totals;
    for (std::size_t t = 0; t < node.target.size(); ++t) {
        const double v = node.target[t];
        const double w = node.weight.empty() ? 1.0 : node.weight[t];
        const double wv = node.weight.empty() ? v : w * v;
        totals.sums += Slot{w, wv, wv * v, 0.0};
        totals.lo = std::min(totals.lo, v);
        totals.hi = std::max(totals.hi, v);
    }
    return totals;
}

NodeSums sums_of(const RowTotals& r) { return sums_from(r.sums[0], r.sums[1], r.sums[2], r.lo, r.hi); }

}  // namespace

TargetTotals target_totals(const NodeSlice& node) {
    const RowTotals r = row_totals(node);
    return {r.sums[0], r.sums[1], r.sums[2]};
}

BinLayout bin_layout(const SplitInputs& in) {
    BinLayout layout;
    const std::size_t m = in.binned_features.size();
    layout.first.resize(m + 1);
    std::size_t at = 0;
    for (std::size_t j = 0; j < m; ++j) {
        layout.first[j] = at;
        const std::int32_t codes = in.value_codes != nullptr ? (*in.value_codes)[j] : in.n_bins;
        layout.uniform = layout.uniform && codes == in.n_bins;
        at += static_cast<std::size_t>(codes) + 1;
    }
    layout.first[m] = at;
    return layout;
}

double node_weight(const NodeSlice& node) {
    if (node.weight.empty()) return static_cast<double>(node.rows.size());
    double total = 0.0;
    for (const double w : node.weight) total += w;
    return total;
}

namespace {

NodeSums node_sums(const NodeSlice& node) { return sums_of(row_totals(node)); }

NodeSums totals_of(const SquaredErrorStats& stats) {
    return sums_from(stats.n, stats.s1, stats.s2, stats.lo, stats.hi);
}

bool sides_large_enough(double nl, double n, double leaf) { return nl >= leaf && n - nl >= leaf; }

// The margin by which a gain must beat the node's best so far: relative to
// the node's squared error, or to its size where that is larger (the split
// target has unit variance over all rows, so a node of nearly constant
// target has gains of the order of the sums' rounding alone).
// Sums that overflowed give no margin.
double tie_of(const SplitInputs& in, const NodeSums& t) {
    const double tie = in.relative_tie > 0.0 ? in.relative_tie * std::max(t.sse, t.n) : 0.0;
    return std::isfinite(tie) ? tie : 0.0;
}

// Whether a candidate's gain beats the best so far (the first always does).
bool beats(double gain, const SplitCandidate& best) { return gain > best.gain + (best.found ? best.tie : 0.0); }

// One pass over the node's rows, adding them to the histograms of the
// features j0 ... j1 - 1; each row's m codes lie next to each other. M > 0
// is m known at compile time (see with_feature_count). Every slot receives
// its rows' values in row order, whatever the instruction set and however
// the features are shared among threads.
// What one row adds to a slot: 1, v, v^2, or with weights w, w v, w v^2.
template <bool Weighted>
struct RowSums {
    double weight = 1.0;
    double sum;
    double square;
    [[gnu::always_inline]] RowSums(const double* target, const double* weights, std::size_t t) {
        const double v = target[t];
        sum = v;
        if constexpr (Weighted) {
            weight = weights[t];
            sum = weight * v;
        }
        square = sum * v;
    }
};

// What a row adds to a slot of W doubles (see Slot and PairSlot), and the
// addition itself. The slot types are named here, never deduced: a
// template argument would drop their 8-byte alignment.
template <std::size_t W>
struct RowSlot {
    template <bool Weighted>
    [[gnu::always_inline]] explicit RowSlot(const RowSums<Weighted>& r) {
        if constexpr (W == kSquaresWidth) {
            value = Slot{r.weight, r.sum, r.square, 0.0};
        } else {
            value = PairSlot{r.weight, r.sum};
        }
    }
    [[gnu::always_inline]] void add_to(double* slot) const {
        if constexpr (W == kSquaresWidth) {
            *reinterpret_cast<Slot*>(slot) += value;
        } else {
            *reinterpret_cast<PairSlot*>(slot) += value;
        }
    }
    // The slots' vector types without their storage attributes.
    typedef double Four __attribute__((vector_size(32)));
    typedef double Two __attribute__((vector_size(16)));
    std::conditional_t<W == kSquaresWidth, Four, Two> value;
};

// With weights, a slot holds the weight and the weighted sums instead.
// Feature j's slots start at slot_of(j), slots being W doubles apart (4:
// with sums of squares, 2: without). `totals` (null: not wanted) receives
// the node's totals, summed in the same pass.
template <std::size_t M, bool Weighted, std::size_t W, class SlotOf>
[[gnu::always_inline]] inline void accumulate_rows(const NodeSlice& node, std::size_t m_runtime, SlotOf slot_of,
                                                   double* hist, std::size_t j0, std::size_t j1, RowTotals* totals) {
    const std::size_t m = M > 0 ? M : m_runtime;
    const std::size_t count = node.rows.size();
    // Locals, not the slice's fields: a slot may alias anything, so fields
    // would be reloaded after every store.
    const double* const target = node.target.data();
    const double* const weight = node.weight.data();
    const std::uint8_t* const all_codes = node.codes;
    if (totals != nullptr) {
        // Totals in locals: the slots may alias them.
        Slot sums = totals->sums;
        double lo = totals->lo;
        double hi = totals->hi;
        for (std::size_t t = 0; t < count; ++t) {
            const RowSums<Weighted> r(target, weight, t);
            sums += Slot{r.weight, r.sum, r.square, 0.0};
            const RowSlot<W> row(r);
            lo = std::min(lo, target[t]);
            hi = std::max(hi, target[t]);
            const std::uint8_t* codes = all_codes + t * m;
            if (j0 == 0 && j1 == m) {
                // All features: a loop the compiler unrolls for a known m.
                for (std::size_t j = 0; j < m; ++j) row.add_to(hist + W * (slot_of(j) + codes[j]));
            } else {
                for (std::size_t j = j0; j < j1; ++j) row.add_to(hist + W * (slot_of(j) + codes[j]));
            }
        }
        totals->sums = sums;
        totals->lo = lo;
        totals->hi = hi;
        return;
    }
    for (std::size_t t = 0; t < count; ++t) {
        const RowSums<Weighted> r(target, weight, t);
        const RowSlot<W> row(r);
        const std::uint8_t* codes = all_codes + t * m;
        for (std::size_t j = j0; j < j1; ++j) row.add_to(hist + W * (slot_of(j) + codes[j]));
    }
}

// Every feature taking n_bins codes: feature j's slots start at j stride.
struct UniformSlots {
    std::size_t stride;
    [[gnu::always_inline]] std::size_t operator()(std::size_t j) const { return j * stride; }
};

template <std::size_t M, bool Weighted, std::size_t W>
void accumulate_baseline(const NodeSlice& node, std::size_t m, std::size_t stride, double* hist, std::size_t j0,
                         std::size_t j1, RowTotals* totals) {
    accumulate_rows<M, Weighted, W>(node, m, UniformSlots{stride}, hist, j0, j1, totals);
}

// The same with the instructions of AVX2: a slot of sums of squares takes
// one 256-bit load, addition and store per update instead of two 128-bit
// ones. Chosen at run time where the CPU has AVX2.
template <std::size_t M, bool Weighted, std::size_t W>
[[gnu::target("avx2")]] void accumulate_avx2(const NodeSlice& node, std::size_t m, std::size_t stride, double* hist,
                                             std::size_t j0, std::size_t j1, RowTotals* totals) {
    accumulate_rows<M, Weighted, W>(node, m, UniformSlots{stride}, hist, j0, j1, totals);
}

// Features of different code counts (a categorical feature of more
// categories than bins): feature j's slots start at first[j]. Rare, so the
// plain loop serves.
template <bool Weighted, std::size_t W>
void accumulate_by_layout(const NodeSlice& node, std::size_t m, const std::size_t* first, double* hist, std::size_t j0,
                          std::size_t j1, RowTotals* totals) {
    accumulate_rows<0, Weighted, W>(node, m, [first](std::size_t j) { return first[j]; }, hist, j0, j1, totals);
}

// Nodes with fewer rows than this are searched on one thread: sharing out
// their features would cost more than it saves.
constexpr std::size_t kRowsPerThreadedSearch = 1 << 14;

double binary_threshold(const SplitInputs& in, std::size_t b) {
    return in.binary_thresholds != nullptr ? (*in.binary_thresholds)[b] : 0.0;
}

// Nodes of at least twice this many rows sum their histograms in blocks of
// this many rows (the last block taking the rest), each into a histogram of
// its own, then add the blocks' histograms and totals in block order: the
// blocks can be shared out among threads without any thread reading
// another's rows. The blocks depend on the node's row count alone.
constexpr std::size_t kRowsPerHistogramBlock = std::size_t{1} << 16;

// Rows first ... first + count - 1 of a node.
NodeSlice part_of(const NodeSlice& node, std::size_t first, std::size_t count, std::size_t m, std::size_t nb) {
    NodeSlice part = node;
    part.rows = node.rows.subspan(first, count);
    part.target = node.target.subspan(first, count);
    part.codes = node.codes + first * m;
    if (node.positions != nullptr) part.positions = node.positions + first * m;
    part.binary_left = node.binary_left + first * nb;
    if (!node.weight.empty()) part.weight = node.weight.subspan(first, count);
    return part;
}

// The binned histograms of a node: per binned feature j and code c, the
// slot at first[j] + c of the inputs' BinLayout (see Slot and PairSlot), in
// `storage` (slot_width(in) doubles a slot).
// `totals` receives the node's totals, summed with the histograms of the
// first features.
void accumulate_binned(const SplitInputs& in, const NodeSlice& node, const Threads& threads,
                       std::vector<double>& storage, RowTotals& totals) {
    const auto m = static_cast<std::size_t>(in.binned_features.size());
    const auto stride = static_cast<std::size_t>(in.n_bins) + 1;
    const BinLayout layout = bin_layout(in);
    const std::size_t count = node.rows.size();
    if (count >= 2 * kRowsPerHistogramBlock && m > 0) {
        const std::size_t blocks = count / kRowsPerHistogramBlock;
        std::vector<std::vector<double>> parts(blocks);
        std::vector<RowTotals> part_totals(blocks);
        threads.for_each(blocks, [&](std::size_t b) {
            const std::size_t first = b * kRowsPerHistogramBlock;
            const std::size_t rows = b + 1 < blocks ? kRowsPerHistogramBlock : count - first;
            accumulate_binned(in,
                              part_of(node, first, rows, m, in.binary_features.size()),
                              Threads(1),
                              b == 0 ? storage : parts[b],
                              part_totals[b]);
        });
        totals = part_totals[0];
        for (std::size_t b = 1; b < blocks; ++b) {
            const double* const add = parts[b].data();
            for (std::size_t k = 0; k < storage.size(); ++k) storage[k] += add[k];
            totals.sums += part_totals[b].sums;
            totals.lo = std::min(totals.lo, part_totals[b].lo);
            totals.hi = std::max(totals.hi, part_totals[b].hi);
        }
        return;
    }
    const std::size_t width = slot_width(in);
    storage.assign(layout.slots() * width, 0.0);
    static const bool has_avx2 = __builtin_cpu_supports("avx2");
    double* const hist = storage.data();
    const auto accumulate_into =
        [&]<std::size_t W>(std::integral_constant<std::size_t, W>, std::size_t j0, std::size_t j1) {
            RowTotals* const into = j0 == 0 ? &totals : nullptr;
            if (!layout.uniform) {
                if (node.weight.empty()) {
                    accumulate_by_layout<false, W>(node, m, layout.first.data(), hist, j0, j1, into);
                } else {
                    accumulate_by_layout<true, W>(node, m, layout.first.data(), hist, j0, j1, into);
                }
                return;
            }
            with_feature_count(m, [&](auto fixed) {
                constexpr std::size_t M = decltype(fixed)::value;
                const bool weighted = !node.weight.empty();
                if (has_avx2 && !in.portable_histograms) {
                    if (weighted) {
                        accumulate_avx2<M, true, W>(node, m, stride, hist, j0, j1, into);
                    } else {
                        accumulate_avx2<M, false, W>(node, m, stride, hist, j0, j1, into);
                    }
                } else if (weighted) {
                    accumulate_baseline<M, true, W>(node, m, stride, hist, j0, j1, into);
                } else {
                    accumulate_baseline<M, false, W>(node, m, stride, hist, j0, j1, into);
                }
            });
        };
    const auto accumulate = [&](std::size_t j0, std::size_t j1) {
        if (width == kSquaresWidth) {
            accumulate_into(std::integral_constant<std::size_t, kSquaresWidth>{}, j0, j1);
        } else {
            accumulate_into(std::integral_constant<std::size_t, kSumsWidth>{}, j0, j1);
        }
    };
    const auto groups = static_cast<std::size_t>(threads.count());
    if (groups > 1 && m > 1 && node.rows.size() >= kRowsPerThreadedSearch) {
        // Each thread fills the histograms of its own features.
        const std::size_t per_group = (m + groups - 1) / groups;
        threads.for_ranges(m, per_group, accumulate);
    } else {
        accumulate(0, m);
    }
}

// The best binned split from a node's histograms and totals.
SplitCandidate scan_binned(const SplitInputs& in, const double* storage, const NodeSums& t) {
    const auto m = static_cast<std::size_t>(in.binned_features.size());
    const BinLayout layout = bin_layout(in);
    const std::size_t width = slot_width(in);
    const bool squares = width == kSquaresWidth;
    // Slot s: its count (or weight) at [0], sum at [1], sum of squares at [2].
    const auto slot = [&](std::size_t s) { return storage + width * s; };
    const double n = t.n;
    // A candidate's gain from its left side's sums (s2l: 0 without squares).
    const auto gain_of = [&](double s1l, double s2l, double nl) {
        if (t.constant) return 0.0;
        return squares ? squared_error_gain(t.sse, t.s1, t.s2, n, s1l, s2l, nl) : sum_only_gain(t.s1, n, s1l, nl);
    };
    SplitCandidate best;
    best.tie = tie_of(in, t);
    const auto leaf = static_cast<double>(in.min_samples_leaf);
    std::vector<std::int32_t> order;
    for (std::size_t j = 0; j < m; ++j) {
        const std::vector<double>& th = in.thresholds[j];
        // The rows whose value is missing: they go right with every
        // candidate, and left with its twin where the node has any.
        const auto feature = [&](std::size_t c) { return slot(layout.first[j] + c); };
        const double* const missing = slot(layout.missing_slot(j));
        const double missing_s2 = squares ? missing[2] : 0.0;
        const bool has_missing = missing[0] > 0.0;
        if (in.categorical != nullptr && (*in.categorical)[j] != 0) {
            // The node's categories by their mean target, the smallest
            // first; the candidates are the prefixes of that order.
            order.clear();
            for (std::int32_t c = 0; c < layout.missing_code_of(j); ++c) {
                if (feature(static_cast<std::size_t>(c))[0] > 0.0) order.push_back(c);
            }
            const auto mean = [&](std::int32_t c) {
                const double* const at = feature(static_cast<std::size_t>(c));
                return at[1] / at[0];
            };
            std::stable_sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
                return mean(a) < mean(b);
            });
            double nl = 0.0;
            double s1l = 0.0;
            double s2l = 0.0;
            CategorySet left;
            for (std::size_t k = 0; k + 1 < order.size(); ++k) {
                const double* const at = feature(static_cast<std::size_t>(order[k]));
                nl += at[0];
                s1l += at[1];
                if (squares) s2l += at[2];
                left.add(order[k]);
                for (const bool missing_left : {false, true}) {
                    if (missing_left && !has_missing) break;
                    const double extra_n = missing_left ? missing[0] : 0.0;
                    if (!sides_large_enough(nl + extra_n, n, leaf)) continue;
                    const double gain = gain_of(
                        s1l + (missing_left ? missing[1] : 0.0), s2l + (missing_left ? missing_s2 : 0.0), nl + extra_n);
                    if (beats(gain, best)) {
                        best = {true, in.binned_features[j], 0.0, gain, -1, missing_left, best.tie, true, left};
                    }
                }
            }
            continue;
        }
        double nl = 0.0;
        double s1l = 0.0;
        double s2l = 0.0;
        for (std::size_t k = 0; k + 2 < th.size(); ++k) {
            const double* const at = feature(k);
            nl += at[0];
            s1l += at[1];
            if (squares) s2l += at[2];
            const auto bin = static_cast<std::int32_t>(k);
            if (sides_large_enough(nl, n, leaf)) {
                const double gain = gain_of(s1l, s2l, nl);
                if (beats(gain, best)) {
                    best = {true, in.binned_features[j], th[k + 1], gain, bin, false, best.tie, false, {}};
                }
            }
            // Missing values left: kept only where strictly better, so a tie
            // sends them right.
            if (has_missing && sides_large_enough(nl + missing[0], n, leaf)) {
                const double gain = gain_of(s1l + missing[1], s2l + missing_s2, nl + missing[0]);
                if (beats(gain, best)) {
                    best = {true, in.binned_features[j], th[k + 1], gain, bin, true, best.tie, false, {}};
                }
            }
        }
    }
    return best;
}

// The smallest and largest of the values (+inf and -inf for none), in four
// independent lanes (the order does not change a minimum or a maximum).
std::pair<double, double> target_range(std::span<const double> v) {
    double lo[4] = {std::numeric_limits<double>::infinity(),
                    std::numeric_limits<double>::infinity(),
                    std::numeric_limits<double>::infinity(),
                    std::numeric_limits<double>::infinity()};
    double hi[4] = {-lo[0], -lo[0], -lo[0], -lo[0]};
    const std::size_t n = v.size();
    std::size_t t = 0;
    for (; t + 4 <= n; t += 4) {
        for (std::size_t l = 0; l < 4; ++l) {
            lo[l] = v[t + l] < lo[l] ? v[t + l] : lo[l];
            hi[l] = v[t + l] > hi[l] ? v[t + l] : hi[l];
        }
    }
    for (; t < n; ++t) {
        lo[0] = v[t] < lo[0] ? v[t] : lo[0];
        hi[0] = v[t] > hi[0] ? v[t] : hi[0];
    }
    return {std::min(std::min(lo[0], lo[1]), std::min(lo[2], lo[3])),
            std::max(std::max(hi[0], hi[1]), std::max(hi[2], hi[3]))};
}

void set_totals(SquaredErrorStats& stats, const RowTotals& totals) {
    stats.n = totals.sums[0];
    stats.s1 = totals.sums[1];
    stats.s2 = totals.sums[2];
    stats.lo = totals.lo;
    stats.hi = totals.hi;
}

SplitCandidate binned_squared_error(const SplitInputs& in, const NodeSlice& node, const Threads& threads) {
    std::vector<double> storage;
    RowTotals totals;
    accumulate_binned(in, node, threads, storage, totals);
    return scan_binned(in, storage.data(), sums_of(totals));
}

// Per binary feature b, 6 doubles at 6 b: the count (or weight), sum and sum
// of squares of the target over the node's rows whose value is <= the
// feature's threshold, then over those whose value is missing.
std::vector<double> binary_sums(const SplitInputs& in, const NodeSlice& node) {
    const std::size_t nb = in.binary_features.size();
    const bool weighted = !node.weight.empty();
    std::vector<double> sums(6 * nb, 0.0);
    for (std::size_t b = 0; b < nb; ++b) {
        double* const s = sums.data() + 6 * b;
        for (std::size_t i = 0; i < node.rows.size(); ++i) {
            const std::uint8_t flag = node.binary_left[i * nb + b];
            if (flag == 0) continue;
            const double v = node.target[i];
            const double w = weighted ? node.weight[i] : 1.0;
            const double wv = weighted ? w * v : v;
            double* const part = flag == 1 ? s : s + 3;
            part[0] += w;
            part[1] += wv;
            part[2] += wv * v;
        }
    }
    return sums;
}

// The best binary split from a node's binary sums and totals.
SplitCandidate scan_binary(const SplitInputs& in, const std::vector<double>& sums, const NodeSums& t) {
    SplitCandidate best;
    best.tie = tie_of(in, t);
    for (std::size_t b = 0; b < in.binary_features.size(); ++b) {
        const std::int32_t f = in.binary_features[b];
        const double* const s = sums.data() + 6 * b;
        const double gain = t.constant ? 0.0 : squared_error_gain(t.sse, t.s1, t.s2, t.n, s[1], s[2], s[0]);
        if (beats(gain, best)) best = {true, f, binary_threshold(in, b), gain, -1, false, best.tie, false, {}};
        if (s[3] > 0.0) {
            const double with_missing =
                t.constant ? 0.0 : squared_error_gain(t.sse, t.s1, t.s2, t.n, s[1] + s[4], s[2] + s[5], s[0] + s[3]);
            if (beats(with_missing, best)) {
                best = {true, f, binary_threshold(in, b), with_missing, -1, true, best.tie, false, {}};
            }
        }
    }
    return best;
}

// Count is std::int64_t for unit weights (row counts, as always) and
// double for weighted rows (weight sums, in which a row of integer weight w
// counts as w rows).
template <class Count>
SplitCandidate binned_absolute_deviation(const SplitInputs& in, const NodeSlice& node) {
    double lo = node.target[0];
    double hi = lo;
    for (const double v : node.target) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    if (hi - lo < kTargetRangeFloor) return {};

    const auto m = static_cast<std::size_t>(in.binned_features.size());
    const BinLayout layout = bin_layout(in);
    std::vector<Count> slot_count(layout.slots(), 0);
    std::vector<Count> slot_hist(layout.slots() * kTargetBins, 0);
    std::array<Count, kTargetBins> node_hist{};

    const std::size_t count = node.rows.size();
    for (std::size_t t = 0; t < count; ++t) {
        // Target bin: the value's position in [lo, hi] in 32 equal bins, the
        // maximum falling into the last one.
        constexpr auto kBins = static_cast<double>(kTargetBins);
        const double pos = (node.target[t] - lo) / (hi - lo) * kBins;
        const int b = pos >= kBins ? kTargetBins - 1 : (pos > 0.0 ? static_cast<int>(pos) : 0);
        const Count w = node.weight.empty() ? Count{1} : static_cast<Count>(node.weight[t]);
        node_hist[static_cast<std::size_t>(b)] += w;
        const std::uint8_t* codes = node.codes + t * m;
        for (std::size_t j = 0; j < m; ++j) {
            const std::size_t slot = layout.first[j] + codes[j];
            slot_count[slot] += w;
            slot_hist[slot * kTargetBins + static_cast<std::size_t>(b)] += w;
        }
    }

    Count n = 0;
    for (const Count c : node_hist) n += c;
    const Count node_cost = l1_histogram_cost(node_hist.data(), n);
    SplitCandidate best;
    std::array<Count, kTargetBins> left{};
    std::array<Count, kTargetBins> right{};
    const auto leaf = static_cast<double>(in.min_samples_leaf);
    // The gain of sending the rows of histogram `left` (nl of them) left.
    const auto gain_of = [&](const std::array<Count, kTargetBins>& left_hist, Count nl) {
        if (!(nl > 0 && nl < n)) return 0.0;
        for (int b = 0; b < kTargetBins; ++b) right[b] = node_hist[b] - left_hist[b];
        return static_cast<double>(node_cost - l1_histogram_cost(left_hist.data(), nl) -
                                   l1_histogram_cost(right.data(), n - nl));
    };
    std::array<Count, kTargetBins> with_missing{};
    for (std::size_t j = 0; j < m; ++j) {
        // Categories have no order to split at: this criterion leaves them be.
        if (in.categorical != nullptr && (*in.categorical)[j] != 0) continue;
        const std::vector<double>& th = in.thresholds[j];
        const std::size_t missing_slot = layout.missing_slot(j);
        const Count n_missing = slot_count[missing_slot];
        left.fill(0);
        Count nl = 0;
        for (std::size_t k = 0; k + 2 < th.size(); ++k) {
            const std::size_t slot = layout.first[j] + k;
            for (int b = 0; b < kTargetBins; ++b) left[b] += slot_hist[slot * kTargetBins + b];
            nl += slot_count[slot];
            const auto bin = static_cast<std::int32_t>(k);
            if (sides_large_enough(static_cast<double>(nl), static_cast<double>(n), leaf)) {
                const double gain = gain_of(left, nl);
                if (gain > best.gain) {
                    best = {true, in.binned_features[j], th[k + 1], gain, bin, false, 0.0, false, {}};
                }
            }
            // Missing values left, kept only where strictly better.
            if (n_missing > 0 &&
                sides_large_enough(static_cast<double>(nl + n_missing), static_cast<double>(n), leaf)) {
                for (int b = 0; b < kTargetBins; ++b) {
                    with_missing[b] = left[b] + slot_hist[missing_slot * kTargetBins + b];
                }
                const double gain = gain_of(with_missing, nl + n_missing);
                if (gain > best.gain) {
                    best = {true, in.binned_features[j], th[k + 1], gain, bin, true, 0.0, false, {}};
                }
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

template <class Count>
Count l1_histogram_cost(const Count* hist, Count total) {
    if (total == 0) return 0;
    // For counts, the integer division; for weights, its value for a whole
    // total weight.
    Count half = (total + 1) / 2;
    if constexpr (std::is_floating_point_v<Count>) half = std::floor(half);
    int md = kTargetBins - 1;
    Count cumulative = 0;
    for (int i = 0; i < kTargetBins; ++i) {
        cumulative += hist[i];
        if (cumulative >= half) {
            md = i;
            break;
        }
    }
    Count cost = 0;
    for (int i = 0; i < kTargetBins; ++i) cost += static_cast<Count>(std::abs(i - md)) * hist[i];
    return cost;
}

template std::int64_t l1_histogram_cost(const std::int64_t* hist, std::int64_t total);
template double l1_histogram_cost(const double* hist, double total);

double l1_median_cost(const std::vector<double>& v) {
    if (v.empty()) return 0.0;
    std::vector<double> copy(v);
    const double md = select_rank(copy, v.size() / 2);
    double cost = 0.0;
    for (const double x : v) cost += std::abs(x - md);
    return cost;
}

double l1_median_cost(const std::vector<double>& v, const std::vector<double>& weights) {
    if (v.empty()) return 0.0;
    const WeightedOrder order = weighted_order(v.data(), weights.data(), v.size());
    const double md = order.at(std::floor(order.total() / 2.0));
    double cost = 0.0;
    for (std::size_t i = 0; i < v.size(); ++i) cost += weights[i] * std::abs(v[i] - md);
    return cost;
}

SplitCandidate find_binned_split(const SplitInputs& in, const NodeSlice& node, const Threads& threads) {
    if (in.binned_features.empty() || node.rows.empty()) return {};
    if (!in.l1_split) return binned_squared_error(in, node, threads);
    return node.weight.empty() ? binned_absolute_deviation<std::int64_t>(in, node)
                               : binned_absolute_deviation<double>(in, node);
}

SplitCandidate find_binary_split(const SplitInputs& in, const NodeSlice& node) {
    SplitCandidate best;
    if (in.binary_features.empty() || node.rows.empty()) return best;
    const std::size_t nb = in.binary_features.size();
    const bool weighted = !node.weight.empty();

    if (!in.l1_split) return scan_binary(in, binary_sums(in, node), node_sums(node));

    const std::vector<double> all(node.target.begin(), node.target.end());
    const std::vector<double> all_weights(node.weight.begin(), node.weight.end());
    const auto cost = [weighted](const std::vector<double>& v, const std::vector<double>& w) {
        return weighted ? l1_median_cost(v, w) : l1_median_cost(v);
    };
    const double node_cost = cost(all, all_weights);
    std::vector<double> left;
    std::vector<double> right;
    std::vector<double> left_weights;
    std::vector<double> right_weights;
    for (int missing_left = 0; missing_left <= 1; ++missing_left) {
        // Missing values right, then left: a tie keeps them right.
        for (std::size_t b = 0; b < nb; ++b) {
            const std::int32_t f = in.binary_features[b];
            left.clear();
            right.clear();
            left_weights.clear();
            right_weights.clear();
            bool any_missing = false;
            for (std::size_t i = 0; i < node.rows.size(); ++i) {
                const std::uint8_t flag = node.binary_left[i * nb + b];
                any_missing = any_missing || flag == kBinaryMissing;
                const bool goes_left = flag == 1 || (flag == kBinaryMissing && missing_left == 1);
                (goes_left ? left : right).push_back(node.target[i]);
                if (weighted) (goes_left ? left_weights : right_weights).push_back(node.weight[i]);
            }
            if (left.empty() || right.empty() || (missing_left == 1 && !any_missing)) continue;
            const double gain = node_cost - cost(left, left_weights) - cost(right, right_weights);
            if (gain > best.gain) {
                best = {true, f, binary_threshold(in, b), gain, -1, missing_left == 1, 0.0, false, {}};
            }
        }
    }
    return best;
}

SquaredErrorStats& SquaredErrorStats::operator+=(const SquaredErrorStats& other) {
    if (width != other.width || binned.size() != other.binned.size() || binary.size() != other.binary.size()) {
        throw std::invalid_argument("SquaredErrorStats: statistics of other features or bins");
    }
    for (std::size_t k = 0; k < binned.size(); ++k) binned[k] += other.binned[k];
    for (std::size_t k = 0; k < binary.size(); ++k) binary[k] += other.binary[k];
    n += other.n;
    s1 += other.s1;
    s2 += other.s2;
    lo = std::min(lo, other.lo);
    hi = std::max(hi, other.hi);
    return *this;
}

SquaredErrorStats squared_error_stats(const SplitInputs& in, const NodeSlice& node, const Threads& threads) {
    SquaredErrorStats stats;
    stats.width = slot_width(in);
    RowTotals totals;
    accumulate_binned(in, node, threads, stats.binned, totals);
    stats.binary = binary_sums(in, node);
    // Without binned features there was no histogram pass to sum them in.
    set_totals(stats, in.binned_features.empty() ? row_totals(node) : totals);
    return stats;
}

namespace {

// The bins of `node`, its parent's on entry (the parent holding `parent_n`
// rows, or that weight), less its sibling's; see subtract_bins.
void take_sibling_bins(SquaredErrorStats& node, const SquaredErrorStats& sibling, double parent_n) {
    const double negligible = 1e-12 * parent_n;
    const auto take = [negligible](std::vector<double>& bins, const std::vector<double>& part, std::size_t group) {
        for (std::size_t k = 0; k < bins.size(); ++k) bins[k] -= part[k];
        for (std::size_t k = 0; k < bins.size(); k += group) {
            if (std::abs(bins[k]) <= negligible) {
                const auto first = bins.begin() + static_cast<std::ptrdiff_t>(k);
                std::fill(first, first + static_cast<std::ptrdiff_t>(group), 0.0);
            }
        }
    };
    take(node.binned, sibling.binned, node.width);
    take(node.binary, sibling.binary, 3);
}

}  // namespace

void subtract_bins(SquaredErrorStats& node, const SquaredErrorStats& parent, const SquaredErrorStats& sibling) {
    if (parent.width != sibling.width) throw std::invalid_argument("SquaredErrorStats: statistics of other bins");
    node.width = parent.width;
    node.binned = parent.binned;
    node.binary = parent.binary;
    take_sibling_bins(node, sibling, parent.n);
}

SquaredErrorStats stats_less_sibling(const NodeSlice& node, SquaredErrorStats&& parent,
                                     const SquaredErrorStats& sibling, const Threads& threads) {
    SquaredErrorStats stats;
    // The parent's bins become the node's.
    stats.width = parent.width;
    stats.binned = std::move(parent.binned);
    stats.binary = std::move(parent.binary);
    take_sibling_bins(stats, sibling, parent.n);
    stats.n = parent.n - sibling.n;
    stats.s1 = parent.s1 - sibling.s1;
    stats.s2 = parent.s2 - sibling.s2;
    // The range decides whether every gain is exactly 0: read from the rows,
    // a large node's in blocks (a minimum or maximum is the same in any order).
    const std::size_t count = node.target.size();
    if (threads.count() <= 1 || count < 2 * kRowsPerTask) {
        std::tie(stats.lo, stats.hi) = target_range(node.target);
        return stats;
    }
    const std::size_t blocks = (count + kRowsPerTask - 1) / kRowsPerTask;
    std::vector<std::pair<double, double>> ranges(blocks);
    threads.for_ranges(count, kRowsPerTask, [&](std::size_t begin, std::size_t end) {
        ranges[begin / kRowsPerTask] = target_range(node.target.subspan(begin, end - begin));
    });
    stats.lo = ranges[0].first;
    stats.hi = ranges[0].second;
    for (const auto& [lo, hi] : ranges) {
        stats.lo = std::min(stats.lo, lo);
        stats.hi = std::max(stats.hi, hi);
    }
    return stats;
}

SplitCandidate best_binned_split(const SplitInputs& in, const SquaredErrorStats& stats) {
    if (in.binned_features.empty() || !(stats.n > 0.0)) return {};
    return scan_binned(in, stats.binned.data(), totals_of(stats));
}

SplitCandidate best_binary_split(const SplitInputs& in, const SquaredErrorStats& stats) {
    if (in.binary_features.empty() || !(stats.n > 0.0)) return {};
    return scan_binary(in, stats.binary, totals_of(stats));
}

}  // namespace orma
