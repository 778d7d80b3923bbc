// Pruning a stage's partition tree back to the partitions whose linear
// models earn their parameters.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#include "orma/parallel.hpp"
#include "orma/partition_tree.hpp"
#include "tessaform/partition_groups.hpp"

namespace tessaform {

// The weighted least-squares statistics of a set of rows, centred on their
// own weighted means. Two sets merge exactly (up to rounding).
struct NodeMoments {
    // The rows' count, or the sum of their sample weights (a row of integer
    // weight k counts as k rows).
    double size = 0.0;
    double weight = 0.0;  // sum of the weights w of the fit
    Eigen::VectorXd x_mean;
    double y_mean = 0.0;
    Eigen::MatrixXd xx;  // sum of w (x - x_mean)(x - x_mean)^T
    Eigen::VectorXd xy;  // sum of w (x - x_mean)(y - y_mean)
    double yy = 0.0;     // sum of w (y - y_mean)^2

    // A missing value (NaN) counts as the weighted mean of its column's
    // other values in these rows.
    static NodeMoments of_rows(const Eigen::Ref<const Eigen::MatrixXd>& X, const Eigen::Ref<const Eigen::VectorXd>& y,
                               const Eigen::Ref<const Eigen::VectorXd>& w, double size);
    static NodeMoments merged(const NodeMoments& a, const NodeMoments& b);
};

// The moments of every leaf 0 ... n_leaves - 1 of the rows grouped by leaf
// (design rows, targets, weights and, null for none, sample weights in
// group order; a leaf without rows gets zero moments).
std::vector<NodeMoments> leaf_moments(const PartitionGroups& groups, std::int32_t n_leaves,
                                      const Eigen::MatrixXd& design, const Eigen::VectorXd& y,
                                      const Eigen::VectorXd& w, const Eigen::VectorXd* sample_weight,
                                      const orma::Threads& threads);

struct PruningSettings {
    double alpha = 0.0;
    bool standardize = false;
    const Eigen::VectorXd* two_value_scales = nullptr;
    double min_size = 1.0;  // a smaller partition gets no model
};

struct PrunedTree {
    orma::PartitionTree tree;
    std::vector<std::int32_t> leaf_map;  // old leaf id -> new leaf id
    bool changed = false;
};

// Prunes `tree` bottom-up: a node's subtree becomes one partition where one
// ridge model on all its rows has a generalised cross-validation score
// (weighted squared error / (size - effective parameters)^2) no worse than
// the subtree's partitions together, every split counting one parameter. `leaves` holds the moments of the
// design rows and targets of every leaf id.
PrunedTree prune_tree(const orma::PartitionTree& tree, const std::vector<NodeMoments>& leaves,
                      const PruningSettings& settings);

}  // namespace tessaform
