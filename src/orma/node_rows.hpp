// The rows of one tree node, laid out next to each other with everything the
// split searches and the division of the node read about them, so that work
// on a node reads memory in order instead of jumping across the training set.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "orma/binner.hpp"

namespace orma {

using ThresholdCodes = Eigen::Matrix<std::uint16_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Position of `value` among a feature's ascending candidate thresholds: the
// first q with th[q] >= value (th.size() for NaN). So value <= th[q] exactly
// when the position is <= q.
std::uint16_t threshold_position(const std::vector<double>& th, double value);

// Per-row tables, computed once per training matrix, from which a node
// divides its rows without reading the whitened values again.
struct SplitTables {
    ThresholdCodes threshold_positions;  // n x m: threshold_position of each binned value
    CodeMatrix binary_left;              // n x (binary features): 1 where the value is <= 0

    static SplitTables build(const Eigen::MatrixXd& Z, const std::vector<std::int32_t>& binned_features,
                             const std::vector<std::int32_t>& binary_features,
                             const std::vector<std::vector<double>>& thresholds);
};

// Read-only view of a node's rows; entry t of every array belongs to rows[t].
struct NodeSlice {
    std::span<const std::int32_t> rows;  // ascending
    std::span<const double> target;
    const std::uint8_t* codes;            // m bin codes per row
    const std::uint16_t* positions;       // m threshold positions per row
    const std::uint8_t* binary_left;      // one flag per binary feature per row
};

// Which side of a chosen split a row goes to: a binned feature (its index
// among the binned features and the position of the split threshold) or a
// binary feature (its index among the binary features).
struct SplitRule {
    bool binned = true;
    std::size_t index = 0;
    std::uint16_t position = 0;
};

class NodeData {
public:
    // The given training rows (ascending) with their target values, bin codes
    // and split-table entries.
    static NodeData gather(std::span<const std::int32_t> rows, const Eigen::VectorXd& target,
                           const CodeMatrix& bin_codes, const SplitTables& tables);

    // The rows that go left under the rule and the others, order kept.
    std::pair<NodeData, NodeData> divide(const SplitRule& rule) const;

    NodeSlice slice() const;
    std::size_t size() const { return size_; }
    std::span<const std::int32_t> rows() const { return {rows_.get(), size_}; }

private:
    NodeData(std::size_t size, std::size_t m, std::size_t n_binary);

    std::size_t size_ = 0;
    std::size_t m_ = 0;         // binned features
    std::size_t n_binary_ = 0;  // binary features
    // Left uninitialised on allocation: every entry is written before it is read.
    std::unique_ptr<std::int32_t[]> rows_;
    std::unique_ptr<double[]> target_;
    std::unique_ptr<std::uint8_t[]> codes_;
    std::unique_ptr<std::uint16_t[]> positions_;
    std::unique_ptr<std::uint8_t[]> binary_left_;
};

}  // namespace orma
