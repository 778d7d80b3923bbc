#include "tessaform/leaf_summaries.hpp"

#include <utility>

namespace tessaform {

namespace {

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
        block.data += first * block.row_stride;
        block.rows = count;
        const auto from_first = [first](Strided v) {
            if (v.data != nullptr) v.data += first * v.stride;
            return v;
        };
        FirstPass sums;
        leaves.moments[leaf] = moments_of_block(block, from_first(rows.y), from_first(rows.w), from_first(rows.sw), &sums);
        leaves.columns[leaf] = {std::move(sums.lower), std::move(sums.upper), std::move(sums.sample_weighted)};
    });
    for (PartitionMoments& m : leaves.moments) {
        if (m.x_mean.size() == 0) m = zero_moments(rows.design.cols);
    }
    return leaves;
}

}  // namespace tessaform
