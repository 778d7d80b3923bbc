// The bookkeeping of a level-by-level tree growth, apart from the rows: which
// nodes of a level may try a split, which of their proposed splits are
// accepted within the leaf budget, the node records and the leaf ids. A
// growth that reads the rows themselves (PartitionTree::grow) and one that
// sees only sums over them (rows held by other processes) settle their
// levels with it alike, so they grow the same tree from the same proposals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orma/orma_params.hpp"
#include "orma/partition_tree.hpp"
#include "orma/split_search.hpp"

namespace orma {

class GrowthLevels {
public:
    // A node waiting on the current level.
    struct Entry {
        std::int32_t node;  // index in the tree's nodes
        std::int32_t depth;
        double size;  // its rows' count, or their weight
        // Where a growth over rows keeps the node's rows (positions first
        // ... first + count - 1 of its level's buffer); 0 otherwise.
        std::size_t first = 0;
        std::size_t count = 0;
    };
    // What the search proposes for one node of the level.
    struct Proposal {
        const SplitCandidate* chosen = nullptr;  // null: no split
        double left_size = 0.0;                  // rows or weight of each side
        double right_size = 0.0;
        std::size_t n_left = 0;  // rows going left (growths over rows)
    };

    // A growth of one root holding `total_size` rows (or weight; `n_rows`
    // rows) with leaves of at least `sizes.min_samples_leaf` and at most
    // `sizes.max_leaves` of them. `missing_features` as PartitionTree::grow
    // takes it (null: missing values go right at every split).
    GrowthLevels(const OrmaParams& params, TreeSizes sizes, double total_size, std::size_t n_rows,
                 const std::vector<std::uint8_t>* missing_features);

    bool done() const { return level_.empty(); }
    // The current level's nodes, in queue order.
    const std::vector<Entry>& level() const { return level_; }
    // Whether a node is large and shallow enough to look for a split.
    bool may_try(const Entry& e) const;
    // The fewest rows with which a node at `depth` may look for a split,
    // where its size is its row count (not `weighted`); 0 where the size is
    // a weight, which a count does not bound; beyond any count at the depth
    // limit.
    std::size_t rows_to_try(std::int32_t depth, bool weighted) const;
    // Whether a split's gain is positive, beyond its tie margin (a gain
    // within it counts as 0), and at least min_split_gain times the
    // variance of the split target over the node, whose rows have count (or
    // weight) n, target sum s1 and sum of squares s2. Tested with the
    // squared-error criterion and a positive min_split_gain only; otherwise
    // always true (any split of the search goes, a gain of 0 included).
    bool significant(const SplitCandidate& split, double n, double s1, double s2) const;
    // Whether significant() tests anything (else it is always true).
    bool tests_significance() const { return params_.min_split_gain > 0.0 && params_.l1_split != 1; }
    std::int64_t min_samples_leaf() const { return sizes_.min_samples_leaf; }

    // Settles the current level, node after node in queue order: a proposal
    // is accepted where the node may try, the leaf budget allows one more
    // leaf and both sides hold at least a leaf's size; its children join the
    // next level. Every other node becomes a leaf, numbered in turn. Returns
    // per entry its leaf id, or -1 where it split. Then the next level
    // becomes current.
    std::vector<std::int32_t> settle(const std::vector<Proposal>& proposals);

    std::int32_t n_leaves() const { return leaf_count_; }
    // The grown nodes; the growth is spent afterwards.
    std::vector<PartitionTree::Node> take_nodes() { return std::move(nodes_); }

private:
    OrmaParams params_;
    TreeSizes sizes_;
    const std::vector<std::uint8_t>* missing_features_;
    std::vector<PartitionTree::Node> nodes_;
    std::vector<Entry> level_;
    std::vector<Entry> next_level_;
    std::int32_t leaf_count_ = 0;
};

// The proposal for a node from its squared-error statistics, as a growth
// over the node's rows proposes it: the better of its binned and binary
// splits (the binned one on a tie), when significant, with the sizes of its
// sides read from the statistics. The chosen split is stored in `chosen`,
// to which the proposal points.
GrowthLevels::Proposal proposal_from_stats(const GrowthLevels& growth, const SplitInputs& in,
                                           const SquaredErrorStats& stats, SplitCandidate& chosen);

}  // namespace orma
