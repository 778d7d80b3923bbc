// A fitted model's stages as dense arrays, for inspection and model dumps.
#pragma once

#include <cstdint>

#include <vector>

#include <Eigen/Dense>

#include "tessaform/fitted_model.hpp"

namespace tessaform {

using IntArray = Eigen::Matrix<std::int32_t, Eigen::Dynamic, 1>;
using BoolArray = Eigen::Matrix<bool, Eigen::Dynamic, 1>;
using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The partition models of one stage, one row per partition, ascending id.
struct PartitionTable {
    IntArray partition_id;
    RowMajorMatrix coef;  // partitions x design width
    // The range each design value is clipped to before the coefficients
    // apply: the partition's training range, or -inf and inf without bounds.
    RowMajorMatrix lower;
    RowMajorMatrix upper;
    // The value a missing design value takes: the partition's training mean
    // of the column, or NaN for a model that leaves missing values missing.
    RowMajorMatrix fill;
    Eigen::VectorXd intercept;
    BoolArray fallback;
    IntArray n_samples;
};

// One partition tree, one entry per node (node 0 is the root). Internal
// nodes send a row left when its whitened value of `feature` is <=
// `threshold`; `raw_threshold` is that threshold in the feature's own units
// (threshold * scale + centre of the whitening), for reading. Leaves have
// feature, left and right -1 and a leaf id; internal nodes leaf id -1.
struct TreeArrays {
    IntArray feature;
    Eigen::VectorXd threshold;
    Eigen::VectorXd raw_threshold;
    IntArray left;
    IntArray right;
    IntArray leaf_id;
    BoolArray missing_left;  // where a split sends missing values (false for leaves)
    BoolArray categorical;   // a split on a categorical feature (false for leaves)
    // Per node, the category codes a categorical split sends left, ascending
    // (empty for other nodes).
    std::vector<std::vector<std::int32_t>> left_categories;
};

PartitionTable partition_table(const FittedModel& model, std::size_t stage);
TreeArrays tree_arrays(const FittedModel& model, std::size_t stage, std::size_t tree);

}  // namespace tessaform
