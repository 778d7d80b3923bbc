/*
 * Computes every leaf's centred moments, column ranges and weighted sums from rows already grouped
 * by leaf, one parallel task per group, then fills in the leaves that no group named.
 */
#include "tessaform/leaf_summaries.hpp"

#include <limits>
#include <utility>

namespace tessaform {

namespace {

// The counts, weight and target terms keep their defaults of 0; the sized zeros let merged_moments
// return such a leaf with full dimensions.
PartitionMoments zero_moments(Eigen::Index p) {
    PartitionMoments m;
    m.x_mean = Eigen::VectorXd::Zero(p);
    m.xx = Eigen::MatrixXd::Zero(p, p);
    m.xy = Eigen::VectorXd::Zero(p);
    return m;
}

}  // namespace

LeafSummaries summarize_grouped_leaves(const PartitionGroups& groups, std::int32_t n_leaves, const TrainingRows& rows,
                                       const orma::Threads& threads) {
    LeafSummaries leaves;
    leaves.moments.resize(static_cast<std::size_t>(n_leaves));
    leaves.columns.resize(static_cast<std::size_t>(n_leaves));
    threads.for_each(groups.ids.size(), [&](std::size_t k) {
        const auto first = static_cast<Eigen::Index>(groups.offsets[k]);
        const auto count = static_cast<Eigen::Index>(groups.size(k));
        const auto leaf = static_cast<std::size_t>(groups.ids[k]);
        // The leaf's rows: a block of the grouped rows.
        RowBlock block = rows.design;
        // With offset 5 and count 3 the block covers grouped rows 5 to 7.
        block.data += first * block.row_stride;
        block.rows = count;
        const auto from_first = [first](Strided v) {
            // Null must stay null, since it stands for a weight of 1 each.
            if (v.data != nullptr) v.data += first * v.stride;
            return v;
        };
        FirstPass sums;
        leaves.moments[leaf] =
            moments_of_block(block, from_first(rows.y), from_first(rows.w), from_first(rows.sw), &sums);
        leaves.columns[leaf] = {std::move(sums.lower), std::move(sums.upper), std::move(sums.sample_weighted)};
    });
    // A leaf without rows: no moments, no range, no sums.
    const Eigen::Index p = rows.design.cols;
    for (std::size_t leaf = 0; leaf < leaves.moments.size(); ++leaf) {
        // moments_of_block sizes x_mean to the column count even when the weights sum to 0, so an
        // empty one marks an unfilled leaf.
        if (leaves.moments[leaf].x_mean.size() != 0) continue;
        leaves.moments[leaf] = zero_moments(p);
        const double inf = std::numeric_limits<double>::infinity();
        // The inverted range is neutral: a minimum or maximum taken with it yields the other
        // operand.
        leaves.columns[leaf] = {
            Eigen::VectorXd::Constant(p, inf), Eigen::VectorXd::Constant(p, -inf), Eigen::VectorXd::Zero(p)};
    }
    return leaves;
}

}  // namespace tessaform
