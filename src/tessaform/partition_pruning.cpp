#include "tessaform/partition_pruning.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <utility>

namespace tessaform {

namespace {

// A split counts as one more parameter: its threshold, chosen on the rows.
constexpr double kSplitParameters = 1.0;

// A node's cost as one partition or as the partitions below it: weighted
// squared error and effective parameter count; as one partition, whether
// its best model is a constant.
struct Cost {
    double squared_error = 0.0;
    double parameters = 0.0;
    bool constant = false;
};

double gcv(const Cost& c, double size) {
    const double room = size - c.parameters;
    return room > 0.0 ? c.squared_error / (room * room) : std::numeric_limits<double>::infinity();
}

// The cost of one partition on these rows: its ridge model's or, where
// allowed and no worse, its weighted mean's; for a partition too small for a
// model (or without weight), that of predicting 0.
Cost partition_cost(const PartitionMoments& m, const PruningSettings& s) {
    if (m.size < s.min_size || !(m.weight > 0.0)) return {m.yy + m.weight * m.y_mean * m.y_mean, 0.0, false};
    const RidgeCost r = measure_ridge(m, s.alpha, s.standardize, s.two_value_scales);
    const Cost linear{r.squared_error, r.parameters, false};
    const Cost constant{m.yy, 1.0, true};
    return s.constant_partitions && gcv(constant, m.size) <= gcv(linear, m.size) ? constant : linear;
}

// Nodes per thread on the level below which subtrees are merged one per
// task: enough subtrees to keep every thread busy.
constexpr std::size_t kSubtreesPerThread = 4;

// The moments of every node: a leaf's own (taken from `leaves`), an inner
// node's its children's merged. The subtrees below the first level with a
// few nodes per thread are merged one per task, each in a reverse sweep of
// its nodes; the nodes above them after. Every node merges the same two
// children whichever thread does it.
void node_moments(const std::vector<orma::PartitionTree::Node>& nodes, std::vector<PartitionMoments>& leaves,
                  std::vector<PartitionMoments>& moments, const orma::Threads& threads) {
    const std::size_t count = nodes.size();
    const auto merge = [&](std::size_t k) {
        const auto& node = nodes[k];
        moments[k] = node.is_leaf ? std::move(leaves[static_cast<std::size_t>(node.leaf_id)])
                                  : merged_moments(moments[static_cast<std::size_t>(node.left)],
                                                   moments[static_cast<std::size_t>(node.right)]);
    };
    // Children come after their parent.
    std::vector<std::int32_t> depth(count, 0);
    std::vector<std::size_t> at_depth;
    for (std::size_t k = 0; k < count; ++k) {
        const auto d = static_cast<std::size_t>(depth[k]);
        if (at_depth.size() <= d) at_depth.resize(d + 1, 0);
        ++at_depth[d];
        if (nodes[k].is_leaf) continue;
        depth[static_cast<std::size_t>(nodes[k].left)] = depth[k] + 1;
        depth[static_cast<std::size_t>(nodes[k].right)] = depth[k] + 1;
    }
    const std::size_t wanted = kSubtreesPerThread * static_cast<std::size_t>(threads.count());
    const auto level = std::find_if(at_depth.begin(), at_depth.end(), [&](std::size_t n) { return n >= wanted; });
    if (threads.count() <= 1 || level == at_depth.end()) {
        for (std::size_t k = count; k-- > 0;) merge(k);
        return;
    }
    const auto split = static_cast<std::int32_t>(level - at_depth.begin());
    std::vector<std::size_t> roots;
    for (std::size_t k = 0; k < count; ++k) {
        if (depth[k] == split) roots.push_back(k);
    }
    threads.for_each(roots.size(), [&](std::size_t t) {
        std::vector<std::size_t> below;
        std::vector<std::size_t> stack{roots[t]};
        while (!stack.empty()) {
            const std::size_t k = stack.back();
            stack.pop_back();
            below.push_back(k);
            if (nodes[k].is_leaf) continue;
            stack.push_back(static_cast<std::size_t>(nodes[k].left));
            stack.push_back(static_cast<std::size_t>(nodes[k].right));
        }
        std::sort(below.begin(), below.end(), std::greater<>());
        for (const std::size_t k : below) merge(k);
    });
    for (std::size_t k = count; k-- > 0;) {
        if (depth[k] < split) merge(k);
    }
}

}  // namespace

PartitionModel partition_from_moments(const BoostOptions& options, std::int32_t id,
                                      const std::vector<std::size_t>& members, const std::vector<LeafColumns>& columns,
                                      const PartitionMoments& moments, bool constant,
                                      const Eigen::VectorXd* two_value_scales) {
    const Eigen::Index p = moments.x_mean.size();
    Eigen::VectorXd sums = Eigen::VectorXd::Zero(p);
    Eigen::VectorXd lower = Eigen::VectorXd::Constant(p, std::numeric_limits<double>::infinity());
    Eigen::VectorXd upper = -lower;
    for (const std::size_t leaf : members) {
        const LeafColumns& c = columns[leaf];
        sums += c.sums;
        lower = lower.cwiseMin(c.lower);
        upper = upper.cwiseMax(c.upper);
    }
    PartitionModel partition{id, static_cast<std::int32_t>(moments.rows), {}, {}, {}, {}};
    const double size = moments.size;
    if (options.missing_values) {
        const Eigen::VectorXd means = sums / size;
        partition.fill.assign(means.data(), means.data() + p);
    }
    if (options.bounded_extrapolation) {
        partition.lower.assign(lower.data(), lower.data() + p);
        partition.upper.assign(upper.data(), upper.data() + p);
    }
    if (size < static_cast<double>(options.min_samples_partition)) {
        partition.fit = LocalFit::fallback_for(p);
    } else if (constant) {
        partition.fit = LocalFit::constant_for(p, moments.y_mean);
    } else {
        partition.fit = fit_ridge(moments, learner_alpha(options), 1, options.standardize, two_value_scales);
    }
    return partition;
}

PrunedTree prune_tree(const orma::PartitionTree& tree, std::vector<PartitionMoments> leaves,
                      const PruningSettings& settings, const orma::Threads& threads) {
    const auto& nodes = tree.nodes;
    const std::size_t count = nodes.size();
    // Children come after their parent: a reverse sweep sees both children
    // of a node before the node. The moments of every node first, then the
    // cost of every node as one partition (each on its own, on all
    // threads), then the decisions.
    std::vector<PartitionMoments> moments(count);
    node_moments(nodes, leaves, moments, threads);
    std::vector<Cost> whole(count);
    threads.for_each(count, [&](std::size_t k) { whole[k] = partition_cost(moments[k], settings); });
    std::vector<Cost> kept(count);
    std::vector<std::uint8_t> cut(count, 0);
    for (std::size_t k = count; k-- > 0;) {
        const auto& node = nodes[k];
        if (node.is_leaf) {
            kept[k] = whole[k];
            continue;
        }
        const auto l = static_cast<std::size_t>(node.left);
        const auto r = static_cast<std::size_t>(node.right);
        const Cost below{kept[l].squared_error + kept[r].squared_error,
                         kept[l].parameters + kept[r].parameters + kSplitParameters};
        const double size = moments[k].size;
        const bool light = moments[l].weight < settings.min_weight || moments[r].weight < settings.min_weight;
        if (light || gcv(whole[k], size) <= gcv(below, size)) {
            cut[k] = 1;
            kept[k] = whole[k];
        } else {
            kept[k] = below;
        }
    }

    PrunedTree out;
    out.leaf_map.assign(static_cast<std::size_t>(tree.n_leaves), -1);
    std::vector<orma::PartitionTree::Node> rebuilt(1);
    // Level by level, left before right, as the growth numbers its leaves.
    std::deque<std::pair<std::size_t, std::size_t>> queue{{0, 0}};  // (old node, new node)
    while (!queue.empty()) {
        const auto [old_index, new_index] = queue.front();
        queue.pop_front();
        const auto& node = nodes[old_index];
        if (node.is_leaf || cut[old_index] != 0) {
            const auto id = static_cast<std::int32_t>(out.moments.size());
            rebuilt[new_index].is_leaf = true;
            rebuilt[new_index].leaf_id = id;
            out.moments.push_back(std::move(moments[old_index]));
            out.constant.push_back(kept[old_index].constant ? 1 : 0);
            // Every old leaf below maps to the new one.
            std::vector<std::size_t> stack{old_index};
            while (!stack.empty()) {
                const std::size_t at = stack.back();
                stack.pop_back();
                if (nodes[at].is_leaf) {
                    out.leaf_map[static_cast<std::size_t>(nodes[at].leaf_id)] = id;
                } else {
                    stack.push_back(static_cast<std::size_t>(nodes[at].left));
                    stack.push_back(static_cast<std::size_t>(nodes[at].right));
                }
            }
            continue;
        }
        auto copy = node;
        copy.left = static_cast<std::int32_t>(rebuilt.size());
        copy.right = copy.left + 1;
        rebuilt[new_index] = copy;
        rebuilt.resize(rebuilt.size() + 2);
        queue.emplace_back(static_cast<std::size_t>(node.left), static_cast<std::size_t>(copy.left));
        queue.emplace_back(static_cast<std::size_t>(node.right), static_cast<std::size_t>(copy.right));
    }
    const auto n_leaves = static_cast<std::int32_t>(out.moments.size());
    out.changed = n_leaves != tree.n_leaves;
    out.tree = out.changed ? orma::PartitionTree::restore(std::move(rebuilt), n_leaves, tree.n_features()) : tree;
    return out;
}

}  // namespace tessaform
