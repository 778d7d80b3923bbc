/*
 * Grows a tree's node records one level at a time without touching any row. The constructor queues
 * the root; the caller then builds one proposal per entry of the current level and passes them to
 * settle, which turns each entry into a split or a leaf and makes the queued children the new
 * level. This repeats until the level is empty, after which the nodes can be taken. For growths
 * that hold only sums, proposal_from_stats derives a proposal from a node's statistics.
 */
#include "orma/growth_levels.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace orma {

GrowthLevels::GrowthLevels(const OrmaParams& params, TreeSizes sizes, double total_size, std::size_t n_rows,
                           const std::vector<std::uint8_t>* missing_features)
    : params_(params), sizes_(sizes), missing_features_(missing_features) {
    // Room for 2 * max_leaves nodes; a tree never has more than 2n nodes
    // when leaves hold at least one row, which bounds the reservation for
    // very large leaf counts.
    const auto n = static_cast<std::int64_t>(n_rows);
    // The lower bound of 0 keeps a negative leaf limit from becoming a huge unsigned size.
    nodes_.reserve(static_cast<std::size_t>(
        std::clamp<std::int64_t>(std::min(sizes.max_leaves, n + 1), 0, std::int64_t{1} << 30) * 2));
    nodes_.emplace_back();
    // The root is node 0 at depth 0 and owns buffer positions 0 to n_rows - 1.
    level_.push_back({0, 0, total_size, 0, n_rows});
}

// A node smaller than two minimum leaves cannot give both sides enough, so searching it would be
// wasted.
bool GrowthLevels::may_try(const Entry& e) const {
    return e.size >= static_cast<double>(2 * sizes_.min_samples_leaf) && e.depth < params_.max_depth;
}

std::size_t GrowthLevels::rows_to_try(std::int32_t depth, bool weighted) const {
    if (depth >= params_.max_depth) return std::numeric_limits<std::size_t>::max();
    return weighted ? 0 : static_cast<std::size_t>(std::max<std::int64_t>(0, 2 * sizes_.min_samples_leaf));
}

bool GrowthLevels::significant(const SplitCandidate& split, double n, double s1, double s2) const {
    if (!tests_significance()) return true;
    // For targets 1, 2, 3 and 6, n = 4, s1 = 12 and s2 = 50, so the variance is (50 - 36) / 4 =
    // 3.5; a min_split_gain of 0.1 then asks for a gain of at least 0.35.
    const double variance = (s2 - s1 * s1 / n) / n;
    // A gain within its tie margin counts as 0.
    return split.gain > 0.0 && split.gain > split.tie && split.gain >= params_.min_split_gain * variance;
}

std::vector<std::int32_t> GrowthLevels::settle(const std::vector<Proposal>& proposals) {
    if (proposals.size() != level_.size()) {
        throw std::invalid_argument("GrowthLevels::settle: one proposal per node of the level needed");
    }
    std::vector<std::int32_t> leaf_ids(level_.size(), -1);
    next_level_.clear();
    const auto leaf = static_cast<double>(sizes_.min_samples_leaf);
    for (std::size_t k = 0; k < level_.size(); ++k) {
        const Entry& e = level_[k];
        const Proposal& p = proposals[k];
        // Nodes waiting behind this one: the rest of its level and the
        // children queued so far.
        const auto queued = static_cast<std::int64_t>(level_.size() - k - 1 + next_level_.size());
        // Each waiting node ends as at least one leaf, and a split adds two more. With max_leaves
        // 4 and a level of two nodes, the tests are 0 + 1 + 1 < 4 and 0 + 2 + 1 < 4, so both
        // split; their four children then fail at 0 + 3 + 1 and become leaves.
        if (may_try(e) && leaf_count_ + queued + 1 < sizes_.max_leaves && p.chosen != nullptr && p.left_size >= leaf &&
            p.right_size >= leaf) {
            const auto first_child = static_cast<std::int32_t>(nodes_.size());
            PartitionTree::Node& node = nodes_[static_cast<std::size_t>(e.node)];
            node.feature = p.chosen->feature;
            node.threshold = p.chosen->threshold;
            node.categorical = p.chosen->categorical;
            node.left_categories = p.chosen->left_categories;
            // Without routing of missing values, they go right.
            if (missing_features_ != nullptr) {
                const bool had_missing = (*missing_features_)[static_cast<std::size_t>(node.feature)] != 0;
                // Where training saw no missing value the search has no evidence, so they follow
                // the larger side, or go right on equal sizes.
                node.missing_left = had_missing ? p.chosen->missing_left : p.left_size > p.right_size;
            }
            node.left = first_child;
            node.right = first_child + 1;
            // Appending may reallocate nodes_ and invalidate the node reference, so its fields are
            // all written before this.
            nodes_.emplace_back();
            nodes_.emplace_back();
            next_level_.push_back({first_child, e.depth + 1, p.left_size, e.first, p.n_left});
            // The children share the parent's range: first 100, count 50 and n_left 20 give 100 to
            // 119 and 120 to 149.
            next_level_.push_back({first_child + 1, e.depth + 1, p.right_size, e.first + p.n_left, e.count - p.n_left});
            continue;
        }
        PartitionTree::Node& node = nodes_[static_cast<std::size_t>(e.node)];
        node.is_leaf = true;
        node.leaf_id = leaf_count_++;
        leaf_ids[k] = node.leaf_id;
    }
    std::swap(level_, next_level_);
    return leaf_ids;
}

GrowthLevels::Proposal proposal_from_stats(const GrowthLevels& growth, const SplitInputs& in,
                                           const SquaredErrorStats& stats, SplitCandidate& chosen) {
    GrowthLevels::Proposal p;
    const SplitCandidate binned = best_binned_split(in, stats);
    const SplitCandidate binary = best_binary_split(in, stats);
    if (binned.found) {
        chosen = (binary.found && binary.gain > binned.gain + binned.tie) ? binary : binned;
    } else if (binary.found) {
        chosen = binary;
    } else {
        return p;
    }
    // On rejection the candidate stays in chosen, so callers must go by the null pointer in the
    // proposal.
    if (!growth.significant(chosen, stats.n, stats.s1, stats.s2)) return p;
    p.chosen = &chosen;
    double left = 0.0;
    if (chosen.bin >= 0) {
        // Binned: the rows of codes 0 ... bin, and the missing ones when they go left.
        const BinLayout layout = bin_layout(in);
        // Statistics are laid out by position in the feature list, not by column index; the
        // unbounded search relies on the chosen feature being listed.
        std::size_t j = 0;
        while (in.binned_features[j] != chosen.feature) ++j;
        for (std::int32_t c = 0; c <= chosen.bin; ++c) {
            left += stats.binned[stats.width * (layout.first[j] + static_cast<std::size_t>(c))];
        }
        if (chosen.missing_left) left += stats.binned[stats.width * layout.missing_slot(j)];
    } else {
        std::size_t b = 0;
        while (in.binary_features[b] != chosen.feature) ++b;
        left = stats.binary[6 * b] + (chosen.missing_left ? stats.binary[6 * b + 3] : 0.0);
    }
    p.left_size = left;
    // Missing values not counted on the left fall to the right through this subtraction.
    p.right_size = stats.n - left;
    return p;
}

}  // namespace orma
