#include "orma/partition_tree.hpp"

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>

#include "orma/split_search.hpp"

namespace orma {

TreeSizes tree_sizes(const OrmaParams& params, std::int64_t n, std::int64_t d) {
    if (!params.auto_size) return {params.min_samples_leaf, params.n_partitions};
    if (params.small_leaves) {
        const std::int64_t leaf = std::max<std::int64_t>(20, d);
        return {leaf, std::max<std::int64_t>(2, std::min<std::int64_t>(1500, n / leaf))};
    }
    // Truncating integer division, as in 32-bit arithmetic; 64-bit integers
    // only keep the products from overflowing on very large inputs.
    const std::int64_t leaf = std::max<std::int64_t>(5, (80 * d) / 3);
    const std::int64_t leaves =
        std::max<std::int64_t>(30, std::min<std::int64_t>(1500, (3 * n) / (2 * leaf)));
    return {leaf, leaves};
}

namespace {

void check_growth_inputs(const Eigen::MatrixXd& Z, const CodeMatrix& bin_codes,
                         const std::vector<std::int32_t>& binned_features,
                         const std::vector<std::int32_t>& binary_features,
                         const std::vector<std::vector<double>>& thresholds,
                         const Eigen::VectorXd& target, const OrmaParams& params) {
    const Eigen::Index n = Z.rows();
    const auto m = static_cast<Eigen::Index>(binned_features.size());
    if (target.size() != n) {
        throw std::invalid_argument("PartitionTree::grow: split target has " +
                                    std::to_string(target.size()) + " values for " +
                                    std::to_string(n) + " rows");
    }
    if (bin_codes.rows() != n || bin_codes.cols() != m ||
        thresholds.size() != binned_features.size()) {
        throw std::invalid_argument("PartitionTree::grow: bin codes or thresholds do not match the binned features");
    }
    for (const auto* features : {&binned_features, &binary_features}) {
        for (const std::int32_t f : *features) {
            if (f < 0 || f >= Z.cols()) {
                throw std::invalid_argument("PartitionTree::grow: feature index out of range");
            }
        }
    }
    if (params.n_bins < 1 || params.n_bins > 256) {
        throw std::invalid_argument("PartitionTree::grow: n_bins must lie in 1 ... 256");
    }
    if (m > 0 && n > 0 && bin_codes.maxCoeff() > params.n_bins) {
        throw std::invalid_argument("PartitionTree::grow: bin code larger than n_bins");
    }
}

struct QueuedNode {
    std::int32_t node;
    std::size_t first;  // the node's rows are positions first ... first + count - 1
    std::size_t count;  // of the buffer of its depth's parity
    std::int32_t depth;
};

// The division rule of a chosen split: rows whose value of the feature is
// <= threshold go left (NaN goes right), read from the split tables.
SplitRule rule_for(const SplitCandidate& split, const Eigen::MatrixXd& Z,
                   const std::vector<std::int32_t>& binned_features,
                   const std::vector<std::int32_t>& binary_features,
                   const std::vector<std::vector<double>>& thresholds) {
    for (std::size_t j = 0; j < binned_features.size(); ++j) {
        if (binned_features[j] == split.feature) {
            const std::size_t position = threshold_position(thresholds[j], split.threshold);
            if (position < kSaturatedPosition) return {true, j, static_cast<std::uint8_t>(position)};
            return {true, j, 0, Z.col(split.feature).data(), split.threshold};
        }
    }
    const auto b = std::find(binary_features.begin(), binary_features.end(), split.feature);
    return {false, static_cast<std::size_t>(b - binary_features.begin())};
}

// Whether a split's gain reaches min_split_gain times the variance of the
// node's split target (squared error only; always with min_split_gain 0).
bool significant(const SplitCandidate& split, const NodeSlice& node, const OrmaParams& params) {
    if (!(params.min_split_gain > 0.0) || params.l1_split == 1) return true;
    double s1 = 0.0;
    double s2 = 0.0;
    for (const double v : node.target) {
        s1 += v;
        s2 += v * v;
    }
    const auto n = static_cast<double>(node.target.size());
    const double variance = (s2 - s1 * s1 / n) / n;
    return split.gain > 0.0 && split.gain >= params.min_split_gain * variance;
}

}  // namespace

PartitionIds PartitionTree::grow(const Eigen::MatrixXd& Z, const CodeMatrix& bin_codes,
                                 const std::vector<std::int32_t>& binned_features,
                                 const std::vector<std::int32_t>& binary_features,
                                 const std::vector<std::vector<double>>& thresholds,
                                 const SplitTables& tables, const Eigen::VectorXd& target,
                                 const OrmaParams& params, GrowthWorkspace* workspace,
                                 const std::vector<double>* binary_thresholds) {
    check_growth_inputs(Z, bin_codes, binned_features, binary_features, thresholds, target, params);
    if (tables.threshold_positions.rows() != Z.rows() ||
        tables.threshold_positions.cols() != static_cast<Eigen::Index>(binned_features.size()) ||
        tables.binary_left.rows() != Z.rows() ||
        tables.binary_left.cols() != static_cast<Eigen::Index>(binary_features.size())) {
        throw std::invalid_argument("PartitionTree::grow: split tables do not match the features");
    }
    const auto n = static_cast<std::int64_t>(Z.rows());
    const TreeSizes sizes = tree_sizes(params, n, Z.cols());
    const std::int64_t leaf_size = sizes.min_samples_leaf;
    const std::int64_t max_leaves = sizes.max_leaves;

    if (binary_thresholds != nullptr && binary_thresholds->size() != binary_features.size()) {
        throw std::invalid_argument("PartitionTree::grow: binary thresholds do not match the binary features");
    }
    const SplitInputs inputs{Z,      bin_codes, binned_features,  binary_features,
                             thresholds, target, leaf_size, params.n_bins,
                             params.l1_split == 1, binary_thresholds};

    std::vector<Node> new_nodes;
    // Room for 2 * max_leaves nodes; a tree never has more than 2n nodes
    // when leaves hold at least one row, which bounds the reservation for
    // very large leaf counts.
    new_nodes.reserve(static_cast<std::size_t>(
        std::clamp<std::int64_t>(std::min(max_leaves, n + 1), 0, std::int64_t{1} << 30) * 2));
    new_nodes.emplace_back();
    PartitionIds ids(static_cast<std::size_t>(n), -1);
    std::int32_t leaf_count = 0;

    // Nodes of even depth keep their rows in buffers[0], odd depths in
    // buffers[1]: the queue holds at most two consecutive levels, and a
    // level's rows never exceed n.
    GrowthWorkspace local;
    GrowthWorkspace& space = workspace != nullptr ? *workspace : local;
    for (std::optional<NodeBuffer>& buffer : space.buffers) {
        if (!buffer || !buffer->fits(static_cast<std::size_t>(n), binned_features.size(), binary_features.size())) {
            buffer.reset();  // release before allocating the replacement
            buffer.emplace(static_cast<std::size_t>(n), binned_features.size(), binary_features.size());
        }
    }
    NodeBuffer* const buffers[2] = {&*space.buffers[0], &*space.buffers[1]};
    std::size_t next_free[2] = {0, 0};
    std::int32_t current_depth = 0;
    std::deque<QueuedNode> queue;
    {
        std::vector<std::int32_t> all(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(i);
        buffers[0]->gather(0, all, target, bin_codes, tables);
        queue.push_back({0, 0, static_cast<std::size_t>(n), 0});
    }

    while (!queue.empty()) {
        const QueuedNode entry = queue.front();
        queue.pop_front();
        if (entry.depth != current_depth) {
            // Every node of the previous level is finished: its buffer is
            // free for the children of this one.
            current_depth = entry.depth;
            next_free[(current_depth + 1) % 2] = 0;
        }
        const NodeSlice data = buffers[entry.depth % 2]->slice(entry.first, entry.count);
        const auto queued = static_cast<std::int64_t>(queue.size());
        const auto count = static_cast<std::int64_t>(entry.count);

        const bool may_split = count >= 2 * leaf_size && entry.depth < params.max_depth &&
                               leaf_count + queued + 1 < max_leaves;
        if (may_split) {
            const SplitCandidate binned = find_binned_split(inputs, data);
            const SplitCandidate binary = find_binary_split(inputs, data);
            const SplitCandidate* chosen = nullptr;
            if (binned.found) {
                chosen = (binary.found && binary.gain > binned.gain) ? &binary : &binned;
            } else if (binary.found) {
                chosen = &binary;
            }
            if (chosen != nullptr && !significant(*chosen, data, params)) chosen = nullptr;
            if (chosen != nullptr) {
                const int child_buffer = (entry.depth + 1) % 2;
                const std::size_t first = next_free[child_buffer];
                const std::size_t n_left =
                    NodeBuffer::divide(data, rule_for(*chosen, Z, binned_features, binary_features, thresholds),
                                       *buffers[child_buffer], first);
                const std::size_t n_right = entry.count - n_left;
                if (static_cast<std::int64_t>(n_left) >= leaf_size &&
                    static_cast<std::int64_t>(n_right) >= leaf_size) {
                    next_free[child_buffer] = first + entry.count;
                    const auto first_child = static_cast<std::int32_t>(new_nodes.size());
                    Node& node = new_nodes[static_cast<std::size_t>(entry.node)];
                    node.feature = chosen->feature;
                    node.threshold = chosen->threshold;
                    node.left = first_child;
                    node.right = first_child + 1;
                    new_nodes.emplace_back();
                    new_nodes.emplace_back();
                    queue.push_back({first_child, first, n_left, entry.depth + 1});
                    queue.push_back({first_child + 1, first + n_left, n_right, entry.depth + 1});
                    continue;
                }
            }
        }

        Node& node = new_nodes[static_cast<std::size_t>(entry.node)];
        node.is_leaf = true;
        node.leaf_id = leaf_count++;
        for (const std::int32_t r : data.rows) ids[static_cast<std::size_t>(r)] = node.leaf_id;
    }

    nodes = std::move(new_nodes);
    n_leaves = leaf_count;
    n_features_ = Z.cols();
    fitted = true;
    return ids;
}

PartitionTree PartitionTree::restore(std::vector<Node> nodes, std::int32_t n_leaves, Eigen::Index n_features) {
    PartitionTree tree;
    tree.nodes = std::move(nodes);
    tree.n_leaves = n_leaves;
    tree.n_features_ = n_features;
    tree.fitted = true;
    return tree;
}

PartitionIds PartitionTree::apply(const Eigen::Ref<const Eigen::MatrixXd>& W) const {
    if (!fitted) throw std::runtime_error("PartitionTree not fitted");
    if (W.cols() != n_features_) {
        throw std::invalid_argument("PartitionTree::apply: X has " + std::to_string(W.cols()) +
                                    " columns, expected " + std::to_string(n_features_));
    }
    PartitionIds ids(static_cast<std::size_t>(W.rows()));
    const Node* const all = nodes.data();
    for (Eigen::Index i = 0; i < W.rows(); ++i) {
        const Node* node = all;
        while (!node->is_leaf) {
            // Children are stored in pairs, right = left + 1: the step is
            // computed rather than branched on (NaN compares false: right).
            node = all + node->left + (W(i, node->feature) <= node->threshold ? 0 : 1);
        }
        ids[static_cast<std::size_t>(i)] = node->leaf_id;
    }
    return ids;
}

}  // namespace orma
