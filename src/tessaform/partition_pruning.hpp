// Pruning a round's partition tree back to the partitions whose linear
// models earn their parameters.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#include "orma/parallel.hpp"
#include "orma/partition_tree.hpp"
#include "tessaform/fitted_model.hpp"
#include "tessaform/leaf_summaries.hpp"
#include "tessaform/learners.hpp"
#include "tessaform/options.hpp"
#include "tessaform/partition_groups.hpp"

namespace tessaform {

struct PruningSettings {
    double alpha = 0.0;
    bool standardize = false;
    const Eigen::VectorXd* two_value_scales = nullptr;
    double min_size = 1.0;  // a smaller partition gets no model
    // A partition may be a constant (see BoostOptions::constant_partitions).
    bool constant_partitions = false;
    // A split with a child of less weight is undone.
    double min_weight = 0.0;
};

struct PrunedTree {
    orma::PartitionTree tree;
    std::vector<std::int32_t> leaf_map;     // old leaf id -> new leaf id
    std::vector<PartitionMoments> moments;  // per new leaf
    std::vector<std::uint8_t> constant;     // per new leaf: 1 where its model is its targets' mean
    bool changed = false;
};

// Prunes `tree` bottom-up: a node's subtree becomes one partition where one
// ridge model on all its rows has a generalised cross-validation score
// (weighted squared error / (size - effective parameters)^2) no worse than
// the subtree's partitions together, every split counting one parameter,
// or where one of its children has less weight than settings.min_weight.
// With settings.constant_partitions a partition's model is the mean of its
// targets (one parameter) where that scores no worse than the ridge model.
// `leaves` holds the moments of the design rows and targets of every leaf.
// The nodes' models are fitted on `threads`, each on its own: the result
// does not depend on their count.
PrunedTree prune_tree(const orma::PartitionTree& tree, std::vector<PartitionMoments> leaves,
                      const PruningSettings& settings, const orma::Threads& threads);

// The model of partition `id`, which gathers the leaves `members` (more
// than one where the pruning merged leaves) and has the moments `moments`:
// its ridge model from the moments, the training ranges of its design
// columns and their fill values (sample-weighted means; the rows hold no
// missing values) from its leaves' columns. A `constant` partition predicts
// its targets' weighted mean.
PartitionModel partition_from_moments(const BoostOptions& options, std::int32_t id,
                                      const std::vector<std::size_t>& members, const std::vector<LeafColumns>& columns,
                                      const PartitionMoments& moments, bool constant,
                                      const Eigen::VectorXd* two_value_scales);

}  // namespace tessaform
