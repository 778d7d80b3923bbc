// Split searches of one tree node: binned features from per-node histograms
// of their bin codes, binary features directly at threshold 0.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include <Eigen/Dense>

#include "orma/binner.hpp"
#include "orma/category_set.hpp"
#include "orma/node_rows.hpp"
#include "orma/parallel.hpp"

namespace orma {

struct SplitCandidate {
    bool found = false;
    std::int32_t feature = -1;
    double threshold = 0.0;
    double gain = -1.0;
    std::int32_t bin = -1;      // binned features: the rows with codes <= bin go left
    bool missing_left = false;  // rows with a missing value (NaN) go left
    // Gains within this of the candidate's count as equal to it (see
    // SplitInputs::relative_tie): a later candidate must beat it by more.
    double tie = 0.0;
    // A categorical feature: the rows whose category is in `left_categories`
    // go left (threshold and bin are not used).
    bool categorical = false;
    CategorySet left_categories;
};

// The bin code of a missing value: the bin after the n_bins bins of values.
inline std::int32_t missing_code(std::int32_t n_bins) { return n_bins; }
// binary_left entries: 1 for a value <= the threshold, 0 above, this for NaN.
constexpr std::uint8_t kBinaryMissing = 2;

// Candidate thresholds of a binned column at quantiles of its distinct
// values: with u the distinct values in ascending order (R of them) and
// Q = min(R, n_bins), entry 0 is u[0] and entry k (1 ... Q) is
// u[round(k / Q * (R - 1))].
std::vector<double> thresholds_of_distinct(const std::vector<double>& distinct, std::int32_t n_bins);

// Thresholds consistent with a column's bins (edges e_0 < ... < e_{E-1},
// code k covering [e_k, e_{k+1}), the last code everything from e_{E-2} on):
// E entries, entry k + 1 (k = 0 ... E - 3) lying between the largest value
// below e_{k+1} and e_{k+1} (their midpoint, or the lower one where the
// midpoint rounds up to e_{k+1}), so that a training value is <= entry k + 1
// exactly when its code is <= k. Entry 0 is the smallest value and entry
// E - 1 the largest. `sorted` holds the column's values in ascending order.
std::vector<double> thresholds_of_bins(const std::vector<double>& sorted, const std::vector<double>& edges);

// A point strictly between a < b that is not b: the midpoint, or a where the
// midpoint rounds to b.
double split_point(double a, double b);

// Read-only inputs shared by every split search of one growth.
struct SplitInputs {
    const CodeMatrix& bin_codes;                             // n x m, codes < n_bins + 1
    const std::vector<std::int32_t>& binned_features;        // m columns of Z
    const std::vector<std::int32_t>& binary_features;        // columns of Z split at 0
    const std::vector<std::vector<double>>& thresholds;      // per binned feature
    const Eigen::VectorXd& target;                           // split target, n values
    std::int64_t min_samples_leaf;                           // leaf size l (rows, or their weight)
    std::int32_t n_bins;                                     // B
    bool l1_split;                                           // absolute deviation instead of squared error
    const std::vector<double>* binary_thresholds = nullptr;  // per binary feature; null: 0 each
    // Accumulate histograms with the portable code even where the CPU has
    // AVX2 (both give the same sums; the tests run both).
    bool portable_histograms = false;
    // Squared error: candidates whose gains differ by no more than this
    // times the node's squared error (or its row count or weight, where
    // that is larger) tie, and the first in the search order wins. Gains that are equal in exact arithmetic (frequent
    // where the target takes few values) then give the same split whatever the order in which the sums were added (rows
    // held in several parts, say); 0: the largest computed gain wins.
    double relative_tie = 0.0;
    // One flag per binned feature (null: none): 1 where its codes are
    // categories rather than ordered bins. A categorical feature is split by
    // ordering the node's categories by their mean target and scanning that
    // order (squared error only).
    const std::vector<std::uint8_t>* categorical = nullptr;
    // Per binned feature, the codes its values take, its missing values
    // taking the code after them (null: n_bins for every feature). A
    // categorical feature of more categories than n_bins takes more.
    const std::vector<std::int32_t>* value_codes = nullptr;
    // Squared error: true, the histograms hold each bin's sum of squares of
    // the target too, and a split's gain is the node's squared error less
    // its sides' (SSE - (S2L - S1L^2/nL) - ((S2 - S2L) - (S1 - S1L)^2/nR));
    // false, they hold counts and sums alone and the gain is
    // S1L^2/nL + (S1 - S1L)^2/nR - S1^2/N, the same in exact arithmetic,
    // from histograms half the size (and twice as fast to fill).
    bool bin_squares = true;
};

// Doubles per histogram slot: 4 with sums of squares (count, sum, sum of
// squares, 0: one 256-bit vector), else 2 (count, sum).
constexpr std::size_t kSquaresWidth = 4;
constexpr std::size_t kSumsWidth = 2;
inline std::size_t slot_width(const SplitInputs& in) { return in.bin_squares ? kSquaresWidth : kSumsWidth; }
// The values a slot of `width` doubles holds, without the padding: 3 or 2.
constexpr std::size_t slot_values(std::size_t width) { return width == kSquaresWidth ? 3 : 2; }

// Where a node's histograms keep each binned feature: feature j's value
// code c in slot first[j] + c, its missing values in slot first[j + 1] - 1
// (its missing code being first[j + 1] - 1 - first[j]). With every feature
// taking n_bins codes, feature j starts at j (n_bins + 1).
struct BinLayout {
    std::vector<std::size_t> first;  // one per binned feature, then the slot count
    bool uniform = true;             // every feature takes n_bins codes

    std::size_t slots() const { return first.back(); }
    std::int32_t missing_code_of(std::size_t j) const { return static_cast<std::int32_t>(first[j + 1] - first[j] - 1); }
    std::size_t missing_slot(std::size_t j) const { return first[j + 1] - 1; }
};
BinLayout bin_layout(const SplitInputs& in);

// Best split of a binned feature for the node. Codes <= k go left; the
// candidate's threshold is thresholds[j][k + 1]. A categorical feature's
// candidates send left the first k + 1 of the node's categories ordered by
// their mean target (ties by code). The histograms of a large
// node may be shared out among the threads; the result is the same.
SplitCandidate find_binned_split(const SplitInputs& in, const NodeSlice& node, const Threads& threads = Threads{});

// Best split of a binary feature (rows with value <= its threshold go left).
SplitCandidate find_binary_split(const SplitInputs& in, const NodeSlice& node);

// What the squared-error searches of a node read of its rows: sums that add
// up over any division of the rows, so that the statistics of parts of a
// node (rows held by different processes, say), added together, give the
// node's splits, up to the rounding of the sums.
struct SquaredErrorStats {
    // Per binned feature j and code c, `width` doubles from width (first[j] +
    // c) on (see BinLayout: without value_codes, first[j] = j (n_bins + 1)
    // and code n_bins holds missing values): the rows' count (or weight),
    // the sum of their target and, at width 4, the sum of its squares and 0.
    std::vector<double> binned;
    std::size_t width = kSquaresWidth;  // slot_width of the search
    // Per binary feature b, 6 doubles from 6 b on: count (or weight), sum
    // and sum of squares of the target over the rows whose value is <= the
    // feature's threshold, then over the rows whose value is missing.
    std::vector<double> binary;
    // The node's count (or weight), sum and sum of squares of the target.
    double n = 0.0;
    double s1 = 0.0;
    double s2 = 0.0;
    // The smallest and largest target value (+inf and -inf without rows):
    // where they are equal, every split gains exactly 0.
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();

    // Adds the statistics of other rows of the same features and bins
    // (std::invalid_argument otherwise).
    SquaredErrorStats& operator+=(const SquaredErrorStats& other);
};

// The statistics of the node's rows (squared error; `in.l1_split` is not read).
// The totals and the range are summed in row order, as target_totals sums them.
SquaredErrorStats squared_error_stats(const SplitInputs& in, const NodeSlice& node, const Threads& threads = Threads{});

// The bins of a node whose sibling's statistics are known: its parent's bins
// less its sibling's. A bin whose count is within rounding of 0 (weighted
// counts: 1e-12 of the parent's) becomes empty.
void subtract_bins(SquaredErrorStats& node, const SquaredErrorStats& parent, const SquaredErrorStats& sibling);

// The statistics of a node without a histogram pass over its rows: the bins
// and the totals its parent's less its sibling's (subtract_bins), the
// target's range read from its rows (a large node's in blocks on
// `threads`). The parent's bins are taken over (the parent is left without
// them).
SquaredErrorStats stats_less_sibling(const NodeSlice& node, SquaredErrorStats&& parent,
                                     const SquaredErrorStats& sibling, const Threads& threads = Threads{});

// The splits find_binned_split and find_binary_split choose with the
// squared-error criterion, from the node's statistics instead of its rows:
// from squared_error_stats of the node, the very same candidates.
SplitCandidate best_binned_split(const SplitInputs& in, const SquaredErrorStats& stats);
SplitCandidate best_binary_split(const SplitInputs& in, const SquaredErrorStats& stats);

// Absolute deviation of a 32-bin histogram holding `total` rows from its
// median bin, in units of bins.
// Count: std::int64_t (rows) or double (weights; for whole weights, the
// cost of the repeated rows).
template <class Count>
Count l1_histogram_cost(const Count* hist, Count total);

// Sum of |v_i - md|, md being the value of rank k/2 (from 0) of the k values.
double l1_median_cost(const std::vector<double>& v);
// The same for weighted values: sum of w_i |v_i - md|, md the value at
// weighted position floor(W / 2).
double l1_median_cost(const std::vector<double>& v, const std::vector<double>& weights);
// The rows of a node, or their total weight.
double node_weight(const NodeSlice& node);

// A node's row count (or weight) n, and the (weighted) sum s1 and sum of
// squares s2 of its split target, summed in row order.
struct TargetTotals {
    double n = 0.0;
    double s1 = 0.0;
    double s2 = 0.0;
};
TargetTotals target_totals(const NodeSlice& node);

}  // namespace orma
