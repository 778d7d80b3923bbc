// Breadth-first regression tree whose leaves are the partitions.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <Eigen/Dense>

#include "orma/binner.hpp"
#include "orma/category_set.hpp"
#include "orma/node_rows.hpp"
#include "orma/orma_params.hpp"

namespace orma {

using PartitionIds = std::vector<std::int32_t>;

// Leaf size l and largest leaf count for a growth on n rows of d columns.
struct TreeSizes {
    std::int64_t min_samples_leaf;
    std::int64_t max_leaves;
};
TreeSizes tree_sizes(const OrmaParams& params, std::int64_t n, std::int64_t d);

// Scratch memory that a caller lends to successive growths on the same
// training data, so that they reuse it instead of allocating it afresh (for a
// large training set that saves a page fault per 4 KiB of every growth).
class GrowthWorkspace {
public:
    // The target a partitioner grows its tree on, kept for the next growth.
    Eigen::VectorXd target;
    // 0, 1, ..., n - 1: the rows of the root.
    std::vector<std::int32_t> all_rows;

private:
    friend class PartitionTree;
    std::optional<NodeBuffer> buffers[2];
};

class PartitionTree {
public:
    struct Node {
        std::int32_t feature = -1;
        double threshold = 0.0;  // rows with value <= threshold go left
        std::int32_t left = -1;
        std::int32_t right = -1;
        bool is_leaf = false;
        std::int32_t leaf_id = -1;
        // Where rows whose value of the feature is missing (NaN) go.
        bool missing_left = false;
        // A categorical feature: rows whose value is a category code in
        // `left_categories` go left, other codes right (threshold unused);
        // a value that is no code of 0 ... 255 goes where missing values go.
        bool categorical = false;
        CategorySet left_categories;
    };

    std::vector<Node> nodes;  // node 0 is the root; children appended left, right
    std::int32_t n_leaves = 0;
    bool fitted = false;

    // Grows the tree afresh on the split target and returns the partition id
    // of every row of Z. Leaves are numbered in the order they are finished:
    // level by level, left before right. `thresholds` are the candidate
    // thresholds of the binned features (one list per feature, ascending) and
    // `tables` the split tables of Z for them (without threshold positions
    // when the thresholds are the bins' boundaries: the bin codes then divide
    // the nodes); `binary_thresholds` (one per binary feature, null for 0
    // each) the thresholds of the binary features the tables were built
    // with. FeatureSpace::build makes all of them. Z's values are read only
    // where the tables cannot place a row (a threshold position beyond the
    // 255 one byte holds), never with tables without positions: Z may then
    // be a map of its shape without values. `weights` (null or empty for
    // unit weights) are the rows' weights: the sums of the split searches,
    // the leaf sizes and the automatic sizes are then weight sums, in which
    // a row of integer weight w counts as w rows. `missing_features` (one
    // flag per column of Z, null for none) marks the columns with missing
    // values (NaN, bin code missing_code(n_bins)); every split on one of
    // them sends its missing values to the side that scores better (right
    // on a tie), and a split on any other column sends them, should they
    // turn up in new rows, to the larger side. Null: missing values always
    // go right. `categorical` (one flag per binned feature, null for none)
    // marks the binned features whose codes are categories (see
    // SplitInputs::categorical); `value_codes` (null: n_bins each) the codes
    // each binned feature's values take (see SplitInputs::value_codes).
    PartitionIds grow(const Eigen::Ref<const Eigen::MatrixXd>& Z, const CodeMatrix& bin_codes,
                      const std::vector<std::int32_t>& binned_features,
                      const std::vector<std::int32_t>& binary_features,
                      const std::vector<std::vector<double>>& thresholds, const SplitTables& tables,
                      const Eigen::VectorXd& target, const OrmaParams& params, GrowthWorkspace* workspace = nullptr,
                      const std::vector<double>* binary_thresholds = nullptr, const Eigen::VectorXd* weights = nullptr,
                      const std::vector<std::uint8_t>* missing_features = nullptr,
                      const std::vector<std::uint8_t>* categorical = nullptr,
                      const std::vector<std::int32_t>* value_codes = nullptr);

    // Leaf id of every row of a whitened matrix with the growth's column count.
    PartitionIds apply(const Eigen::Ref<const Eigen::MatrixXd>& W) const;

    // Column count of the matrices the tree routes.
    Eigen::Index n_features() const { return n_features_; }

    // A fitted tree made of stored nodes, for a model read back from a file.
    // The caller checks the structure: children after their parent, right =
    // left + 1, every node but the root the child of exactly one split,
    // features below n_features, the leaf ids 0 ... n_leaves - 1 each once.
    static PartitionTree restore(std::vector<Node> nodes, std::int32_t n_leaves, Eigen::Index n_features);

private:
    Eigen::Index n_features_ = 0;
};

}  // namespace orma
