#include "tessaform/partition_groups.hpp"

#include <algorithm>
#include <utility>

namespace tessaform {

namespace {

// The counting sort on blocks of rows: each block counts its ids, then
// places its rows from where the blocks before it end, so that every group
// holds its rows in ascending order, as one pass over all rows would. The
// blocks depend on n and the id range alone: kRowsPerTask rows each, or all
// rows in one where a count per block and id would take more memory than
// a few per row.
void count_and_place(const PartitionIds& ids, std::size_t id_bound, const orma::Threads& threads, PartitionGroups& g) {
    const std::size_t n = ids.size();
    const std::size_t per_task = (n + orma::kRowsPerTask - 1) / orma::kRowsPerTask;
    const bool small = per_task * id_bound <= 2 * n + (std::size_t{1} << 16);
    const std::size_t rows_per_block = small ? orma::kRowsPerTask : std::max<std::size_t>(n, 1);
    const std::size_t blocks = (n + rows_per_block - 1) / rows_per_block;
    const auto block_rows = [&](std::size_t b) {
        return std::pair{b * rows_per_block, std::min(n, (b + 1) * rows_per_block)};
    };
    // next[b * id_bound + id]: the counts of block b, then where its rows of id go.
    std::vector<std::size_t> next(blocks * id_bound, 0);
    threads.for_each(blocks, [&](std::size_t b) {
        std::size_t* count = next.data() + b * id_bound;
        const auto [begin, end] = block_rows(b);
        for (std::size_t i = begin; i < end; ++i) ++count[static_cast<std::size_t>(ids[i])];
    });
    std::vector<std::int32_t> group_index(id_bound, -1);
    g.ids.clear();
    g.offsets.assign(1, 0);
    std::size_t at = 0;
    for (std::size_t id = 0; id < id_bound; ++id) {
        const std::size_t first = at;
        for (std::size_t b = 0; b < blocks; ++b) {
            const std::size_t rows = next[b * id_bound + id];
            next[b * id_bound + id] = at;
            at += rows;
        }
        if (at > first) {
            group_index[id] = static_cast<std::int32_t>(g.ids.size());
            g.ids.push_back(static_cast<std::int32_t>(id));
            g.offsets.push_back(at);
        }
    }
    threads.for_each(blocks, [&](std::size_t b) {
        std::size_t* place = next.data() + b * id_bound;
        const auto [begin, end] = block_rows(b);
        for (std::size_t i = begin; i < end; ++i) {
            const auto id = static_cast<std::size_t>(ids[i]);
            g.position[i] = static_cast<std::int32_t>(place[id]++);
            g.group_of[i] = group_index[id];
        }
    });
}

}  // namespace

PartitionGroups group_rows(const PartitionIds& ids, std::int64_t id_bound, const orma::Threads& threads) {
    PartitionGroups g;
    group_rows(ids, id_bound, threads, g);
    return g;
}

void group_rows(const PartitionIds& ids, std::int64_t id_bound, const orma::Threads& threads, PartitionGroups& g) {
    const std::size_t n = ids.size();
    g.group_of.resize(n);
    g.position.resize(n);
    if (id_bound <= std::max<std::int64_t>(2 * static_cast<std::int64_t>(n), 1 << 16)) {
        // Counting sort over the id range.
        count_and_place(ids, static_cast<std::size_t>(id_bound), threads, g);
        return;
    }
    std::vector<std::int32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::int32_t>(i);
    std::stable_sort(order.begin(), order.end(), [&ids](std::int32_t a, std::int32_t b) {
        return ids[static_cast<std::size_t>(a)] < ids[static_cast<std::size_t>(b)];
    });
    g.ids.clear();
    for (const std::int32_t r : order) {
        const std::int32_t id = ids[static_cast<std::size_t>(r)];
        if (g.ids.empty() || g.ids.back() != id) g.ids.push_back(id);
        g.group_of[static_cast<std::size_t>(r)] = static_cast<std::int32_t>(g.ids.size() - 1);
    }
    g.offsets.assign(g.ids.size() + 1, 0);
    for (const std::int32_t k : g.group_of) ++g.offsets[static_cast<std::size_t>(k) + 1];
    for (std::size_t k = 0; k < g.ids.size(); ++k) g.offsets[k + 1] += g.offsets[k];
    for (std::size_t p = 0; p < n; ++p) g.position[static_cast<std::size_t>(order[p])] = static_cast<std::int32_t>(p);
}

}  // namespace tessaform
