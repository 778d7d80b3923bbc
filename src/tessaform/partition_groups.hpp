// The training rows grouped by combined partition id, so that each
// partition's rows form one contiguous block of the design, residuals and
// weights.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orma/parallel.hpp"
#include "tessaform/fitted_model.hpp"

namespace tessaform {

// Groups in ascending id order, rows ascending within each group: the
// grouped layout holds group k at positions offsets[k] ... offsets[k + 1] - 1.
struct PartitionGroups {
    std::vector<std::int32_t> ids;       // distinct ids, ascending
    std::vector<std::size_t> offsets;    // where each group starts, and the row count at the end
    std::vector<std::int32_t> group_of;  // group index of every row
    std::vector<std::int32_t> position;  // where every row stands in the grouped layout (rows fit in 32 bits)

    std::size_t size(std::size_t k) const { return offsets[k + 1] - offsets[k]; }

    // Writes the n values of src, reordered group by group, to dst (group k
    // occupies dst[offsets[k] ... offsets[k + 1] - 1]). Values are scattered
    // to their places while src is read in order: within a group they arrive
    // in ascending row order, so every group's region is written
    // sequentially.
    void scatter(const double* src, double* dst) const { scatter_rows(0, position.size(), src, dst); }

    // The same for the rows begin ... end - 1 alone, src[k] being the value
    // of row begin + k.
    void scatter_rows(std::size_t begin, std::size_t end, const double* src, double* dst) const {
        for (std::size_t i = begin; i < end; ++i) dst[static_cast<std::size_t>(position[i])] = src[i - begin];
    }
};

// `id_bound` exceeds every id (the product of the stage's radices). Dense
// ids are grouped by a counting sort over the id range (on `threads`, by
// fixed blocks of rows: the same groups whatever their count), sparse ones
// (several partitioners with large radices) by sorting the rows.
PartitionGroups group_rows(const PartitionIds& ids, std::int64_t id_bound,
                           const orma::Threads& threads = orma::Threads(1));
// The same into `g`, whose vectors keep their memory from one call to the
// next (a fit groups its rows every round).
void group_rows(const PartitionIds& ids, std::int64_t id_bound, const orma::Threads& threads, PartitionGroups& g);

}  // namespace tessaform
