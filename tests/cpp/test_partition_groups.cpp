// Grouping the training rows by combined partition id: the dense counting
// sort and the sorting path for sparse ids must give the same layout.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

#include "tessaform/partition_groups.hpp"
#include "test_support.hpp"

using tessaform::group_rows;
using tessaform::PartitionGroups;
using tessaform::PartitionIds;

namespace {

// Rows of each id, ids ascending and rows ascending within each id.
std::map<std::int32_t, std::vector<std::int32_t>> rows_by_id(const PartitionIds& ids) {
    std::map<std::int32_t, std::vector<std::int32_t>> rows;
    for (std::size_t i = 0; i < ids.size(); ++i) rows[ids[i]].push_back(static_cast<std::int32_t>(i));
    return rows;
}

void expect_grouped(const PartitionIds& ids, const PartitionGroups& g) {
    const auto rows = rows_by_id(ids);
    const std::size_t n = ids.size();
    ASSERT_EQ(g.ids.size(), rows.size());
    ASSERT_EQ(g.offsets.size(), rows.size() + 1);
    ASSERT_EQ(g.group_of.size(), n);
    ASSERT_EQ(g.position.size(), n);
    EXPECT_EQ(g.offsets.front(), 0u);
    EXPECT_EQ(g.offsets.back(), n);
    std::size_t k = 0;
    for (const auto& [id, members] : rows) {
        SCOPED_TRACE(id);
        EXPECT_EQ(g.ids[k], id);
        ASSERT_EQ(g.size(k), members.size());
        for (std::size_t j = 0; j < members.size(); ++j) {
            const std::size_t at = g.offsets[k] + j;
            EXPECT_EQ(static_cast<std::size_t>(g.position[static_cast<std::size_t>(members[j])]), at);
            EXPECT_EQ(g.group_of[static_cast<std::size_t>(members[j])], static_cast<std::int32_t>(k));
        }
        ++k;
    }

    // scatter lays the values out group by group, rows ascending in each.
    std::vector<double> src(n);
    for (std::size_t i = 0; i < n; ++i) src[i] = 0.5 + 10.0 * static_cast<double>(i);
    std::vector<double> expected;
    for (const auto& [id, members] : rows) {
        for (const std::int32_t r : members) expected.push_back(src[static_cast<std::size_t>(r)]);
    }
    std::vector<double> dst(n, -1.0);
    g.scatter(src.data(), dst.data());
    EXPECT_EQ(dst, expected);
    // Row ranges scattered one after another give the same layout.
    std::vector<double> in_pieces(n, -1.0);
    for (std::size_t begin = 0; begin < n; begin += 3) {
        const std::size_t end = std::min(n, begin + 3);
        g.scatter_rows(begin, end, src.data() + begin, in_pieces.data());
    }
    EXPECT_EQ(in_pieces, expected);
}

// Many rows over a few ids, in an irregular order: enough rows per group that
// an unstable sort would reorder some of them.
PartitionIds scrambled(std::size_t n, const std::vector<std::int32_t>& values) {
    PartitionIds ids(n);
    test_support::Lcg g(12345);
    for (auto& id : ids) id = values[static_cast<std::size_t>(g.uniform() * static_cast<double>(values.size()))];
    return ids;
}

}  // namespace

TEST(PartitionGroups, GroupsAscendByIdWithRowsInOrder) {
    const struct {
        const char* name;
        PartitionIds ids;
        std::int64_t id_bound;
    } cases[] = {
        // Dense: the bound is at most max(2n, 65536), a counting sort.
        {"dense, unused ids in between", {4, 0, 4, 2, 0, 4}, 6},
        {"dense, one group", {3, 3, 3}, 4},
        {"dense, every row its own group", {2, 0, 1}, 3},
        {"dense, no rows", {}, 1},
        {"dense, many rows", scrambled(300, {0, 9, 4, 7}), 10},
        // Sparse: a bound beyond max(2n, 65536), sorted rows.
        {"sparse", {3'000'000, 5, 3'000'000, 7, 5}, 3'000'001},
        {"sparse, ids near the bound", {2'147'483'646, 0, 2'147'483'646}, 2'147'483'647},
        {"sparse, many rows", scrambled(300, {3'000'000, 5, 1'000'000, 7, 65'536}), 3'000'001},
        {"sparse, no rows", {}, 1'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_grouped(c.ids, group_rows(c.ids, c.id_bound));
    }
}

TEST(PartitionGroups, DenseAndSparsePathsAgree) {
    const PartitionIds ids = scrambled(200, {17, 3, 40'000, 8, 3'999});
    const PartitionGroups dense = group_rows(ids, 40'001);
    const PartitionGroups sparse = group_rows(ids, 5'000'000);
    EXPECT_EQ(dense.ids, sparse.ids);
    EXPECT_EQ(dense.offsets, sparse.offsets);
    EXPECT_EQ(dense.group_of, sparse.group_of);
    EXPECT_EQ(dense.position, sparse.position);
}

TEST(PartitionGroups, BlocksOfRowsOnAnyThreadCountGiveTheSameGroups) {
    // Rows in several blocks of the parallel counting sort, the last one
    // short: on one thread or three, the rows of a group keep their order
    // across the blocks.
    // A wide id range (a count per block and id would be too many) takes
    // one block.
    const std::size_t n = 3 * orma::kRowsPerTask + 17;
    const struct {
        PartitionIds ids;
        std::int64_t id_bound;
    } cases[] = {{scrambled(n, {6, 0, 3, 5, 11}), 12}, {scrambled(n, {149'999, 7, 70'001, 3}), 150'000}};
    for (const auto& c : cases) {
        for (const int count : {1, 3}) {
            SCOPED_TRACE(std::to_string(c.id_bound) + " on " + std::to_string(count));
            expect_grouped(c.ids, group_rows(c.ids, c.id_bound, orma::Threads(count)));
        }
    }
}

TEST(PartitionGroups, GroupsKeptFromCallToCallAreThoseOfAFreshGrouping) {
    // One PartitionGroups regrouped as a fit regroups every round: other
    // ids, fewer and more rows, dense and sparse; each time as if fresh.
    const struct {
        PartitionIds ids;
        std::int64_t id_bound;
    } rounds[] = {{scrambled(300, {0, 9, 4, 7}), 10},
                  {scrambled(300, {2, 5}), 6},
                  {scrambled(120, {1, 3, 8, 0, 6}), 9},
                  {scrambled(200, {17, 3, 40'000}), 5'000'000},
                  {scrambled(500, {0, 1}), 2}};
    PartitionGroups kept;
    for (const auto& r : rounds) {
        SCOPED_TRACE(std::to_string(r.ids.size()) + " rows, bound " + std::to_string(r.id_bound));
        group_rows(r.ids, r.id_bound, orma::Threads(2), kept);
        expect_grouped(r.ids, kept);
    }
}
