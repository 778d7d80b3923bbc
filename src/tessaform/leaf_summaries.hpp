// What the partition models and the pruning need of every leaf's rows:
// their moments, and per design column the training range and the sum
// from which a missing value's fill is made.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#include "orma/parallel.hpp"
#include "tessaform/learners.hpp"
#include "tessaform/partition_groups.hpp"
#include "tessaform/row_moments.hpp"

namespace tessaform {

// Per design column: the smallest and largest value (the training range)
// and the sum of the values times the rows' sample weights (1 each without),
// from which the fill value of a missing value is made. Missing values
// (NaN) take no part.
struct LeafColumns {
    Eigen::VectorXd lower;
    Eigen::VectorXd upper;
    Eigen::VectorXd sums;
};

struct LeafSummaries {
    std::vector<PartitionMoments> moments;
    std::vector<LeafColumns> columns;
};

// The training rows' design values (`design`, all n rows), fit targets y,
// weights w and sample weights sw (null data: 1 each).
struct TrainingRows {
    RowBlock design;
    Strided y;
    Strided w;
    Strided sw;
};

// The summaries of every leaf 0 ... n_leaves - 1 (a leaf without rows gets
// zero moments) of rows grouped by leaf: `rows` holds them in group order, as
// `groups` says (reading rows scattered across the training set instead
// would cost a cache miss each). Each leaf on its own: the same on any
// number of threads.
LeafSummaries summarize_grouped_leaves(const PartitionGroups& groups, std::int32_t n_leaves, const TrainingRows& rows,
                                       const orma::Threads& threads);

}  // namespace tessaform
