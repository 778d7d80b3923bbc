/*
 * Copies one stage's partition models, or one of its trees, out of a fitted model into newly sized
 * dense arrays. Both functions only read the model and share no state, so they can be called in
 * either order. Row k of a partition table is the stage's partition k, and entry i of the tree
 * arrays is node i, so child indices carry over unchanged.
 */
#include "tessaform/inspection.hpp"

#include <limits>

namespace tessaform {

PartitionTable partition_table(const FittedModel& model, std::size_t stage_index) {
    const FittedStage& stage = model.stages.at(stage_index);
    const auto rows = static_cast<Eigen::Index>(stage.partitions.size());
    const Eigen::Index width = stage.design.width(model.n_features);
    PartitionTable t;
    t.partition_id.resize(rows);
    t.coef.resize(rows, width);
    // Bounds and fills get their defaults up front because the loop skips partitions without them;
    // the resized arrays hold nothing usable until the loop writes them.
    t.lower.setConstant(rows, width, -std::numeric_limits<double>::infinity());
    t.upper.setConstant(rows, width, std::numeric_limits<double>::infinity());
    t.fill.setConstant(rows, width, std::numeric_limits<double>::quiet_NaN());
    t.intercept.resize(rows);
    t.fallback.resize(rows);
    t.n_samples.resize(rows);
    for (Eigen::Index k = 0; k < rows; ++k) {
        const PartitionModel& p = stage.partitions[static_cast<std::size_t>(k)];
        t.partition_id[k] = p.id;
        for (Eigen::Index j = 0; j < width; ++j) {
            const auto jj = static_cast<std::size_t>(j);
            t.coef(k, j) = p.fit.coef[jj];
            // Only `lower` is tested, so `upper` must have the same length whenever `lower` is
            // filled.
            if (!p.lower.empty()) {
                t.lower(k, j) = p.lower[jj];
                t.upper(k, j) = p.upper[jj];
            }
            if (!p.fill.empty()) t.fill(k, j) = p.fill[jj];
        }
        t.intercept[k] = p.fit.intercept;
        t.fallback[k] = p.fit.fallback;
        t.n_samples[k] = p.n_samples;
    }
    return t;
}

TreeArrays tree_arrays(const FittedModel& model, std::size_t stage, std::size_t tree_index) {
    const orma::PartitionTree& tree = model.stages.at(stage).trees.at(tree_index);
    const auto n = static_cast<Eigen::Index>(tree.nodes.size());
    TreeArrays a;
    a.feature.resize(n);
    a.threshold.resize(n);
    a.raw_threshold.resize(n);
    a.left.resize(n);
    a.right.resize(n);
    a.leaf_id.resize(n);
    a.missing_left.resize(n);
    a.categorical.resize(n);
    a.left_categories.resize(static_cast<std::size_t>(n));
    for (Eigen::Index i = 0; i < n; ++i) {
        const orma::PartitionTree::Node& node = tree.nodes[static_cast<std::size_t>(i)];
        if (node.is_leaf) {
            // A leaf's entries are all written, since resize sets none; its 0.0 thresholds are
            // placeholders, and feature -1 marks it.
            a.feature[i] = -1, a.left[i] = -1, a.right[i] = -1, a.leaf_id[i] = node.leaf_id;
            a.threshold[i] = 0.0, a.raw_threshold[i] = 0.0;
            a.missing_left[i] = false;
            a.categorical[i] = false;
            continue;
        }
        const auto f = static_cast<std::size_t>(node.feature);
        a.feature[i] = node.feature;
        a.threshold[i] = node.threshold;
        // Undoes the whitening: threshold 1.5 with scale 2 and centre 10 reads as 13.
        a.raw_threshold[i] = node.threshold * model.whitening.scale[f] + model.whitening.center[f];
        a.left[i] = node.left;
        // Siblings are adjacent, so a node stores only its left child: left 5 means right 6.
        a.right[i] = node.left + 1;
        a.leaf_id[i] = -1;
        a.missing_left[i] = node.missing_left;
        a.categorical[i] = node.categorical;
        if (node.categorical) {
            // Testing the codes in rising order leaves the list sorted.
            for (std::int32_t c = 0; c < 256; ++c) {
                if (node.left_categories.has(c)) a.left_categories[static_cast<std::size_t>(i)].push_back(c);
            }
        }
    }
    return a;
}

}  // namespace tessaform
