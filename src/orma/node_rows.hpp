// The rows of one tree node, laid out next to each other with everything the
// split searches and the division of the node read about them, so that work
// on a node reads memory in order instead of jumping across the training set.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "orma/binner.hpp"
#include "orma/parallel.hpp"

namespace orma {

// Position of `value` among a feature's ascending candidate thresholds: the
// first q with th[q] >= value (th.size() for NaN). So value <= th[q] exactly
// when the position is <= q.
std::size_t threshold_position(const std::vector<double>& th, double value);

// The position kept in one byte: saturated at 255. For q < 255, value <=
// th[q] still exactly when the stored position is <= q; only a split at the
// last candidate of 256 bins (q = 255) needs the value itself.
constexpr std::size_t kSaturatedPosition = 255;

// Per-row tables, computed once per training matrix, from which a node
// divides its rows without reading the whitened values again.
struct SplitTables {
    // n x m: saturated threshold_position of each binned value; n x 0 where
    // the thresholds are the bins' boundaries (thresholds_of_bins), whose
    // splits the bin codes themselves resolve.
    CodeMatrix threshold_positions;
    CodeMatrix binary_left;  // n x (binary features): 1 where the value is <= its threshold

    // `binary_thresholds`: one per binary feature; null means 0 for each.
    // `with_positions` false leaves threshold_positions without columns.
    static SplitTables build(const Eigen::MatrixXd& Z, const std::vector<std::int32_t>& binned_features,
                             const std::vector<std::int32_t>& binary_features,
                             const std::vector<std::vector<double>>& thresholds,
                             const std::vector<double>* binary_thresholds = nullptr, const Threads& threads = Threads{},
                             bool with_positions = true);
};

// Calls f(std::integral_constant<std::size_t, M>{}) with M = m for the
// common feature counts 1 ... 32 and M = 0 otherwise, so that per-row loops
// over a node's m codes can be compiled for a known m.
template <std::size_t M = 1, class F>
decltype(auto) with_feature_count(std::size_t m, F&& f) {
    constexpr std::size_t kLargest = 32;
    if constexpr (M > kLargest) {
        return f(std::integral_constant<std::size_t, 0>{});
    } else {
        if (m == M) return f(std::integral_constant<std::size_t, M>{});
        return with_feature_count<M + 1>(m, std::forward<F>(f));
    }
}

// Read-only view of a node's rows; entry t of every array belongs to rows[t].
struct NodeSlice {
    std::span<const std::int32_t> rows;  // ascending
    std::span<const double> target;
    const std::uint8_t* codes;            // m bin codes per row
    const std::uint8_t* positions;        // m saturated threshold positions per row, or none
    const std::uint8_t* binary_left;      // one flag per binary feature per row
    std::span<const double> weight = {};  // row weights, or empty: unit weights
};

// Which side of a chosen split a row goes to: a binned feature (its index
// among the binned features and the position of the split threshold) or a
// binary feature (its index among the binary features). A split whose
// position the saturated tables cannot resolve compares the rows' values in
// `column` (the feature's whitened training values) with `threshold`. With
// `by_code`, the rows whose bin code is <= `position` go left.
struct SplitRule {
    bool binned = true;
    std::size_t index = 0;
    std::uint8_t position = 0;
    const double* column = nullptr;
    double threshold = 0.0;
    bool by_code = false;
    // Rows with a missing value go left (binned: the rows whose code is
    // missing_code), instead of right.
    bool missing_left = false;
    std::int32_t missing_code = 0;
    // A categorical feature: the rows whose code c has code_left[c] = 1 go
    // left (the missing code included).
    bool by_category = false;
    std::array<std::uint8_t, 256> code_left{};
};

// Storage for the rows of many nodes, each occupying a range of positions.
// Tree growth keeps two: one for the nodes of the level being split, one
// for their children; the levels alternate between them, so growth reuses
// the same memory instead of allocating for every node.
class NodeBuffer {
public:
    // `with_positions` false: the rows carry no threshold positions (split
    // tables without them).
    // `with_weights`: the rows carry their weights.
    NodeBuffer(std::size_t capacity, std::size_t m, std::size_t n_binary, bool with_positions = true,
               bool with_weights = false);

    // Writes the given training rows (ascending) with their target values,
    // bin codes, split-table entries and (a buffer with weights) weights at
    // positions first, first + 1, ...
    void gather(std::size_t first, std::span<const std::int32_t> rows, const Eigen::VectorXd& target,
                const CodeMatrix& bin_codes, const SplitTables& tables, const Eigen::VectorXd* weights = nullptr);

    // Writes the rows of `node` that go left under the rule at positions
    // first, first + 1, ... of `dest`, then the others, order kept within
    // each side. Returns the number that went left. A large node may be
    // divided in blocks on several threads, with the same result.
    // Where neither side holds `searched_rows` rows or more, neither will be
    // searched: only the rows' indices (and weights) move, and the sides'
    // slices hold nothing else.
    static std::size_t divide(const NodeSlice& node, const SplitRule& rule, NodeBuffer& dest, std::size_t first,
                              const Threads& threads = Threads{}, std::size_t searched_rows = 0);

    NodeSlice slice(std::size_t first, std::size_t count) const;

    // True when the buffer can hold `rows` rows of this layout.
    bool fits(std::size_t rows, std::size_t m, std::size_t n_binary, bool with_positions,
              bool with_weights = false) const {
        return capacity_ >= rows && m_ == m && n_binary_ == n_binary && with_positions_ == with_positions &&
               with_weights_ == with_weights;
    }

private:
    template <std::size_t M>
    static std::size_t divide_rows(const NodeSlice& node, const SplitRule& rule, NodeBuffer& dest, std::size_t first,
                                   const Threads& threads, std::size_t searched_rows);

    std::size_t capacity_;
    std::size_t m_;         // binned features
    std::size_t n_binary_;  // binary features
    bool with_positions_;
    bool with_weights_;
    // Left uninitialised on allocation: every entry is written before it is read.
    std::unique_ptr<std::int32_t[]> rows_;
    std::unique_ptr<double[]> target_;
    std::unique_ptr<std::uint8_t[]> codes_;
    std::unique_ptr<std::uint8_t[]> positions_;
    std::unique_ptr<std::uint8_t[]> binary_left_;
    std::unique_ptr<double[]> weight_;
};

}  // namespace orma
