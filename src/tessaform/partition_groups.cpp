#include "tessaform/partition_groups.hpp"

#include <algorithm>

namespace tessaform {

PartitionGroups group_rows(const PartitionIds& ids, std::int64_t id_bound) {
    const std::size_t n = ids.size();
    PartitionGroups g;
    g.order.resize(n);
    g.group_of.resize(n);
    if (id_bound <= std::max<std::int64_t>(2 * static_cast<std::int64_t>(n), 1 << 16)) {
        // Counting sort over the id range.
        std::vector<std::size_t> start(static_cast<std::size_t>(id_bound) + 1, 0);
        for (const std::int32_t id : ids) ++start[static_cast<std::size_t>(id) + 1];
        std::vector<std::int32_t> group_index(static_cast<std::size_t>(id_bound), -1);
        for (std::size_t id = 0; id < static_cast<std::size_t>(id_bound); ++id) {
            if (start[id + 1] > 0) {
                group_index[id] = static_cast<std::int32_t>(g.ids.size());
                g.ids.push_back(static_cast<std::int32_t>(id));
            }
            start[id + 1] += start[id];
        }
        for (std::size_t i = 0; i < n; ++i) {
            const auto id = static_cast<std::size_t>(ids[i]);
            g.order[start[id]++] = static_cast<std::int32_t>(i);
            g.group_of[i] = group_index[id];
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) g.order[i] = static_cast<std::int32_t>(i);
        std::stable_sort(g.order.begin(), g.order.end(), [&ids](std::int32_t a, std::int32_t b) {
            return ids[static_cast<std::size_t>(a)] < ids[static_cast<std::size_t>(b)];
        });
        for (const std::int32_t r : g.order) {
            const std::int32_t id = ids[static_cast<std::size_t>(r)];
            if (g.ids.empty() || g.ids.back() != id) g.ids.push_back(id);
            g.group_of[static_cast<std::size_t>(r)] = static_cast<std::int32_t>(g.ids.size() - 1);
        }
    }
    g.offsets.assign(g.ids.size() + 1, 0);
    for (const std::int32_t k : g.group_of) ++g.offsets[static_cast<std::size_t>(k) + 1];
    for (std::size_t k = 0; k < g.ids.size(); ++k) g.offsets[k + 1] += g.offsets[k];
    g.position.resize(n);
    for (std::size_t p = 0; p < n; ++p) g.position[static_cast<std::size_t>(g.order[p])] = static_cast<std::int32_t>(p);
    return g;
}

}  // namespace tessaform
