// The training rows grouped by combined partition id, so that each
// partition's rows form one contiguous block of the design, residuals and
// weights.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tessaform/fitted_model.hpp"

namespace tessaform {

// Groups in ascending id order, rows ascending within each group.
struct PartitionGroups {
    std::vector<std::int32_t> ids;       // distinct ids, ascending
    std::vector<std::size_t> offsets;    // group k is order[offsets[k] .. offsets[k + 1])
    std::vector<std::int32_t> order;     // row indices
    std::vector<std::int32_t> group_of;  // group index of every row
    std::vector<std::int32_t> position;  // where every row stands in `order` (rows fit in 32 bits)

    std::size_t size(std::size_t k) const { return offsets[k + 1] - offsets[k]; }

    // Writes the n values src[0], src[stride], ..., reordered group by group,
    // to dst (group k occupies dst[offsets[k] ... offsets[k + 1] - 1]).
    // Values are scattered to their places while src is read in order:
    // within a group they arrive in ascending row order, so every group's
    // region is written sequentially.
    void scatter(const double* src, Eigen::Index stride, double* dst) const {
        for (std::size_t i = 0; i < position.size(); ++i) {
            dst[static_cast<std::size_t>(position[i])] = src[static_cast<Eigen::Index>(i) * stride];
        }
    }
};

// `id_bound` exceeds every id (the product of the stage's radices). Dense
// ids are grouped by a counting sort over the id range, sparse ones (several
// partitioners with large radices) by sorting the rows.
PartitionGroups group_rows(const PartitionIds& ids, std::int64_t id_bound);

}  // namespace tessaform
