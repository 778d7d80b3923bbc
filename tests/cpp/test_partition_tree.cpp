#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "orma/binner.hpp"
#include "orma/orma_params.hpp"
#include "orma/partition_tree.hpp"
#include "orma/whitener.hpp"
#include "test_support.hpp"

using orma::CodeMatrix;
using orma::OrmaParams;
using orma::PartitionIds;
using orma::PartitionTree;
using test_support::all_rows;
using test_support::expect_dense_ids;
using test_support::expect_throw_exact;
using test_support::vec;

namespace {

OrmaParams fixed_size(std::int32_t leaf, std::int32_t max_leaves, std::int32_t n_bins = 32, std::int32_t l1 = 0,
                      std::int32_t max_depth = 10) {
    OrmaParams p;
    p.auto_size = false;
    p.min_samples_leaf = leaf;
    p.n_partitions = max_leaves;
    p.n_bins = n_bins;
    p.l1_split = l1;
    p.max_depth = max_depth;
    return p;
}

// A growth's inputs: Z and its feature lists; the binned columns are coded
// with the growth's bin count, their candidate thresholds lie at quantiles
// of their distinct values and the binary features split at 0.
struct Growth {
    Eigen::MatrixXd Z;
    std::vector<std::int32_t> binned;
    std::vector<std::int32_t> binary;

    CodeMatrix codes(std::int32_t n_bins) const { return test_support::codes_of_columns(Z, binned, n_bins); }

    PartitionIds grow(PartitionTree& tree, const Eigen::VectorXd& s, const OrmaParams& p) const {
        return test_support::grow_tree(tree, Z, codes(p.n_bins), binned, binary, s, p);
    }
};

// Twenty rows:
//   0: the row index 0..19 (binned; with 4 bins edges and candidate
//      thresholds are (0, 5, 10, 14, 19): codes 0 for 0-4, 1 for 5-9,
//      2 for 10-13, 3 for 14-19)
//   1: -1 for rows 0..9, +1 for rows 10..19
//   2: +1 for rows 17..19 only
//   3: +1 for even rows, -1 for odd rows
//   4: noise (binned)
Growth twenty_rows() {
    Growth g;
    g.Z.resize(20, 5);
    test_support::Lcg rng(99);
    for (int i = 0; i < 20; ++i) {
        g.Z(i, 0) = i;
        g.Z(i, 1) = i < 10 ? -1 : 1;
        g.Z(i, 2) = i >= 17 ? 1 : -1;
        g.Z(i, 3) = i % 2 == 0 ? 1 : -1;
        g.Z(i, 4) = rng.normal();
    }
    return g;
}

// A richer growth: two continuous columns, a binary one and a three-valued one.
Growth rich(Eigen::Index n, std::uint64_t seed, Eigen::VectorXd& target) {
    Growth g;
    g.Z = test_support::normal_matrix(n, 4, seed);
    test_support::Lcg rng(seed + 1000);
    target.resize(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        g.Z(i, 2) = rng.uniform() < 0.4 ? -1.0 : 1.0;
        g.Z(i, 3) = std::floor(rng.uniform() * 3.0);
        target[i] = std::sin(2.0 * g.Z(i, 0)) + g.Z(i, 1) * g.Z(i, 2) + 0.3 * g.Z(i, 3) + 0.1 * rng.normal();
    }
    g.binned = {0, 1, 3};
    g.binary = {2};
    return g;
}

int max_leaf_depth(const PartitionTree& tree, std::int32_t node = 0, int depth = 0) {
    const auto& nd = tree.nodes[static_cast<std::size_t>(node)];
    if (nd.is_leaf) return depth;
    return std::max(max_leaf_depth(tree, nd.left, depth + 1), max_leaf_depth(tree, nd.right, depth + 1));
}

// One node's split choice restated from the growth rules: the better of
// the reference binned and binary searches, ties to the binned one.
test_support::ReferenceSplit reference_choice(const Growth& g, const CodeMatrix& codes,
                                              const std::vector<std::vector<double>>& th, const Eigen::VectorXd& s,
                                              const std::vector<std::int32_t>& rows, std::int64_t leaf, bool l1) {
    const auto binned = test_support::reference_binned_split(s, codes, g.binned, th, rows, leaf, l1);
    const auto binary = test_support::reference_binary_split(g.Z, s, g.binary, rows, l1);
    if (binned.found) return (binary.found && binary.gain > binned.gain) ? binary : binned;
    return binary;
}

// Walks the grown tree with the training rows and checks every node against
// the growth rules (with a leaf limit too large to matter).
void check_nodes(const PartitionTree& tree, const Growth& g, const CodeMatrix& codes,
                 const std::vector<std::vector<double>>& th, const Eigen::VectorXd& s, const OrmaParams& p,
                 std::int32_t node, const std::vector<std::int32_t>& rows, std::int32_t depth) {
    SCOPED_TRACE("node " + std::to_string(node));
    const auto& nd = tree.nodes[static_cast<std::size_t>(node)];
    const std::int64_t leaf = p.min_samples_leaf;
    const bool may_split = static_cast<std::int64_t>(rows.size()) >= 2 * leaf && depth < p.max_depth;
    const test_support::ReferenceSplit want =
        may_split ? reference_choice(g, codes, th, s, rows, leaf, p.l1_split == 1) : test_support::ReferenceSplit{};
    std::vector<std::int32_t> left, right;
    if (want.found) {
        for (auto r : rows) (g.Z(r, want.feature) <= want.threshold ? left : right).push_back(r);
    }
    const bool splits =
        want.found && static_cast<std::int64_t>(left.size()) >= leaf && static_cast<std::int64_t>(right.size()) >= leaf;
    ASSERT_EQ(!nd.is_leaf, splits);
    if (!splits) return;
    EXPECT_EQ(nd.feature, want.feature);
    EXPECT_EQ(nd.threshold, want.threshold);
    check_nodes(tree, g, codes, th, s, p, nd.left, left, depth + 1);
    check_nodes(tree, g, codes, th, s, p, nd.right, right, depth + 1);
}

PartitionIds split_ids(int n, bool (*goes_left)(int)) {
    PartitionIds ids;
    for (int i = 0; i < n; ++i) ids.push_back(goes_left(i) ? 0 : 1);
    return ids;
}

}  // namespace

TEST(TreeSizes, AutomaticAndFixedSizes) {
    OrmaParams automatic;
    automatic.auto_size = true;
    automatic.min_samples_leaf = 7;  // ignored when sizing automatically
    automatic.n_partitions = 9;
    const struct {
        const char* name;
        std::int64_t n;
        std::int64_t d;
        std::int64_t leaf;
        std::int64_t leaves;
    } cases[] = {
        // 320 / 3 = 106; 30000 / 212 = 141.
        {"d 4, n 10000", 10000, 4, 106, 141},
        // 80 / 3 = 26; 300 / 52 = 5, raised to 30.
        {"d 1, n 100", 100, 1, 26, 30},
        // 160 / 3 = 53; 3000000 / 106 = 28301, capped at 1500.
        {"d 2, n 1e6", 1000000, 2, 53, 1500},
        // (80 * 0) / 3 = 0, raised to the floor of 5.
        {"leaf size floor", 1000, 0, 5, 300},
        // 3 n overflows 32 bits here; the count is still capped at 1500.
        {"very many rows", 2000000000, 1, 26, 1500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const orma::TreeSizes s = orma::tree_sizes(automatic, c.n, c.d);
        EXPECT_EQ(s.min_samples_leaf, c.leaf);
        EXPECT_EQ(s.max_leaves, c.leaves);
    }
    const orma::TreeSizes s = orma::tree_sizes(fixed_size(7, 9), 10000, 4);
    EXPECT_EQ(s.min_samples_leaf, 7);
    EXPECT_EQ(s.max_leaves, 9);
}

TEST(PartitionTree, RootNeedsTwiceTheLeafSize) {
    // One binary column splitting the rows 5 | rest; the target follows it.
    for (const int n : {9, 10}) {
        SCOPED_TRACE(n);
        Growth g;
        g.Z.resize(n, 1);
        std::vector<double> s;
        for (int i = 0; i < n; ++i) {
            g.Z(i, 0) = i < 5 ? -1 : 1;
            s.push_back(i < 5 ? 0 : 1);
        }
        g.binary = {0};
        PartitionTree tree;
        const PartitionIds ids = g.grow(tree, vec(s), fixed_size(5, 50));
        EXPECT_TRUE(tree.fitted);
        if (n == 9) {
            ASSERT_EQ(tree.nodes.size(), 1u);
            EXPECT_TRUE(tree.nodes[0].is_leaf);
            EXPECT_EQ(tree.nodes[0].leaf_id, 0);
            EXPECT_EQ(tree.n_leaves, 1);
            EXPECT_EQ(ids, PartitionIds(9, 0));
        } else {
            EXPECT_EQ(tree.n_leaves, 2);
            EXPECT_EQ(ids, split_ids(10, [](int i) { return i < 5; }));
        }
    }
}

// Λ = 2 lets only the root split, which makes the root's choice visible in
// the ids: 0 for the rows that went left, 1 for the others.
TEST(PartitionTree, RootSplitChoice) {
    const std::vector<double> zeros(20, 0.0);
    std::vector<double> step10(20, 0.0), parity(20, 0.0), top3(20, 0.0);
    for (int i = 0; i < 20; ++i) {
        step10[static_cast<std::size_t>(i)] = i >= 10;
        parity[static_cast<std::size_t>(i)] = i % 2 == 0;
        top3[static_cast<std::size_t>(i)] = i >= 17 ? 100 : 0;
    }
    const struct {
        const char* name;
        std::vector<std::int32_t> binned;
        std::vector<std::int32_t> binary;
        const std::vector<double>* target;
        std::int32_t l1;
        std::int32_t feature;  // -1: the root stays a leaf
        double threshold;
        bool (*goes_left)(int);
    } cases[] = {
        // Zero target: all gains 0; first binned feature, lowest k with both
        // sides >= 5 (k = 0, threshold th[1] = 5), binary loses the tie.
        // Row 5 equals the threshold and goes left although its code is 1.
        {"zero target", {0, 4}, {3}, &zeros, 0, 0, 5.0, [](int i) { return i <= 5; }},
        // Absolute deviation finds no binned split on a constant target; the
        // binary feature (gain 0, both sides non-empty) is taken.
        {"zero target, l1", {0, 4}, {3}, &zeros, 1, 3, 0.0, [](int i) { return i % 2 == 1; }},
        {"zero target, l1, binned only", {0, 4}, {}, &zeros, 1, -1, 0.0, nullptr},
        // Binned k = 1 (codes <= 1, rows 0..9) and binary column 1 both
        // reach gain 5 exactly: the binned split wins, at threshold th[2] = 10.
        {"tie goes to binned", {0}, {1}, &step10, 0, 0, 10.0, [](int i) { return i <= 10; }},
        // Parity cannot be separated by column 0; column 3 separates it fully.
        {"binary strictly better", {0}, {3}, &parity, 0, 3, 0.0, [](int i) { return i % 2 == 1; }},
        // Binned k = 2 (14 | 6 rows by code) gains 10500; the threshold
        // th[3] = 14 forms groups of 15 and 5.
        {"binned only", {0}, {}, &top3, 0, 0, 14.0, [](int i) { return i <= 14; }},
        // Column 2 gains 25500, more than the binned 10500, but leaves 3 < 5
        // rows on its right: the root becomes a leaf.
        {"better binary with small side", {0}, {2}, &top3, 0, -1, 0.0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Growth g = twenty_rows();
        g.binned = c.binned;
        g.binary = c.binary;
        PartitionTree tree;
        const PartitionIds ids = g.grow(tree, vec(*c.target), fixed_size(5, 2, 4, c.l1));
        const auto& root = tree.nodes[0];
        if (c.feature < 0) {
            EXPECT_TRUE(root.is_leaf);
            EXPECT_EQ(tree.n_leaves, 1);
            EXPECT_EQ(ids, PartitionIds(20, 0));
            continue;
        }
        ASSERT_FALSE(root.is_leaf);
        EXPECT_EQ(root.feature, c.feature);
        EXPECT_EQ(root.threshold, c.threshold);
        EXPECT_EQ(tree.n_leaves, 2);
        EXPECT_EQ(ids, split_ids(20, c.goes_left));
    }
}

TEST(PartitionTree, ValueOnThresholdCanMakeTheOnlyValidSplitFail) {
    // Ten distinct values, 32 bins: codes 0..8 (9 shares code 8) and
    // thresholds (0, 1, 2, 3, 4, 5, 5, 6, 7, 8, 9). With leaf size 5 only
    // k = 4 (codes <= 4: 5 | 5) passes the histogram's size test; its
    // threshold th[5] = 5 puts row 5 left as well, 6 | 4, so the node is a leaf.
    Growth g;
    g.Z.resize(10, 1);
    std::vector<double> s;
    for (int i = 0; i < 10; ++i) {
        g.Z(i, 0) = i;
        s.push_back(i < 5 ? 0.0 : 1.0);
    }
    g.binned = {0};
    PartitionTree tree;
    EXPECT_EQ(g.grow(tree, vec(s), fixed_size(5, 50)), PartitionIds(10, 0));
    EXPECT_EQ(tree.n_leaves, 1);

    // Leaf size 4: k = 3 (4 | 6) and k = 4 pass; k = 4 separates the target
    // and its groups 6 | 4 pass the size test.
    const PartitionIds ids = g.grow(tree, vec(s), fixed_size(4, 2));
    EXPECT_EQ(tree.nodes[0].threshold, 5.0);
    EXPECT_EQ(ids, split_ids(10, [](int i) { return i <= 5; }));
}

TEST(PartitionTree, LeavesAreNumberedBreadthFirst) {
    // Eleven rows, binary columns only, leaf size 2:
    //   column 0: <= 0 for rows 0..7, > 0 for rows 8..10
    //   column 1: <= 0 for rows 0..3, > 0 for rows 4..10
    // Target 0 (rows 0..3), 10 (rows 4..7), 100 (rows 8..10). The root splits
    // on column 0 (gain 19690.9 against 6005 for column 1); its right child
    // (3 < 4 rows) is finished first, at depth 1, and gets id 0; the left
    // child splits on column 1 into leaves 1 (rows 0..3) and 2 (rows 4..7),
    // whose constant targets give only zero-gain splits with an empty side.
    Growth g;
    g.Z.resize(11, 2);
    std::vector<double> s;
    for (int i = 0; i < 11; ++i) {
        g.Z(i, 0) = i <= 7 ? -1 : 1;
        g.Z(i, 1) = i <= 3 ? -1 : 1;
        s.push_back(i <= 3 ? 0 : (i <= 7 ? 10 : 100));
    }
    g.binary = {0, 1};
    PartitionTree tree;
    const PartitionIds ids = g.grow(tree, vec(s), fixed_size(2, 50));
    EXPECT_EQ(ids, (PartitionIds{1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 0}));
    EXPECT_EQ(tree.n_leaves, 3);

    ASSERT_EQ(tree.nodes.size(), 5u);
    const struct {
        std::int32_t feature, left, right;
        bool is_leaf;
        std::int32_t leaf_id;
    } want[] = {
        {0, 1, 2, false, -1},  // root
        {1, 3, 4, false, -1},  // left child
        {-1, -1, -1, true, 0},
        {-1, -1, -1, true, 1},
        {-1, -1, -1, true, 2},
    };
    for (std::size_t k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        const auto& nd = tree.nodes[k];
        EXPECT_EQ(nd.feature, want[k].feature);
        EXPECT_EQ(nd.threshold, 0.0);
        EXPECT_EQ(nd.left, want[k].left);
        EXPECT_EQ(nd.right, want[k].right);
        EXPECT_EQ(nd.is_leaf, want[k].is_leaf);
        EXPECT_EQ(nd.leaf_id, want[k].leaf_id);
    }
}

TEST(PartitionTree, EveryNodeFollowsTheGrowthRules) {
    const struct {
        const char* name;
        std::int32_t l1;
        std::int32_t n_bins;
        std::int32_t leaf;
    } cases[] = {
        {"squared error, 32 bins", 0, 32, 8},
        {"squared error, 6 bins", 0, 6, 5},
        {"absolute deviation, 32 bins", 1, 32, 8},
        {"absolute deviation, 6 bins", 1, 6, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Eigen::VectorXd s;
        const Growth g = rich(300, 41 + static_cast<std::uint64_t>(c.n_bins + c.l1), s);
        const OrmaParams p = fixed_size(c.leaf, 1000, c.n_bins, c.l1, 4);
        PartitionTree tree;
        const PartitionIds ids = g.grow(tree, s, p);
        EXPECT_GT(tree.n_leaves, 4);
        expect_dense_ids(ids, tree.n_leaves, c.leaf);
        check_nodes(tree,
                    g,
                    g.codes(c.n_bins),
                    test_support::distinct_thresholds(g.Z, g.binned, c.n_bins),
                    s,
                    p,
                    0,
                    all_rows(300),
                    0);
    }
}

TEST(PartitionTree, LeafCountReachesButNeverExceedsTheLimit) {
    Eigen::VectorXd s;
    const Growth g = rich(400, 7, s);
    for (const std::int32_t limit : {2, 3, 5, 8}) {
        SCOPED_TRACE(limit);
        PartitionTree tree;
        const PartitionIds ids = g.grow(tree, s, fixed_size(5, limit));
        // Every node here can split, so growth stops exactly at the limit.
        EXPECT_EQ(tree.n_leaves, limit);
        expect_dense_ids(ids, tree.n_leaves, 5);
    }
}

TEST(PartitionTree, DepthLimit) {
    Eigen::VectorXd s;
    const Growth g = rich(400, 8, s);
    for (const std::int32_t depth : {0, 1, 2, 3}) {
        SCOPED_TRACE(depth);
        PartitionTree tree;
        const PartitionIds ids = g.grow(tree, s, fixed_size(5, 1000, 32, 0, depth));
        EXPECT_EQ(max_leaf_depth(tree), depth);
        EXPECT_LE(tree.n_leaves, 1 << depth);
        expect_dense_ids(ids, tree.n_leaves, 5);
    }
    PartitionTree one;
    g.grow(one, s, fixed_size(5, 1000, 32, 0, 1));
    EXPECT_EQ(one.n_leaves, 2);
}

TEST(PartitionTree, AutomaticSizingOverridesFixedSizes) {
    // d = 1, n = 200: leaf size 26, at most 30 leaves. The fixed sizes
    // (leaf 1, two leaves) must have no effect.
    Growth g;
    g.Z.resize(200, 1);
    Eigen::VectorXd s(200);
    for (int i = 0; i < 200; ++i) {
        g.Z(i, 0) = (i * 37) % 200;
        s[i] = std::sin(g.Z(i, 0) / 15.0);
    }
    g.binned = {0};
    OrmaParams p = fixed_size(1, 2);
    p.auto_size = true;
    PartitionTree tree;
    const PartitionIds ids = g.grow(tree, s, p);
    EXPECT_GT(tree.n_leaves, 2);
    expect_dense_ids(ids, tree.n_leaves, 26);
}

TEST(PartitionTree, RobustTwoValuedColumnSplitsOnlyWhenSmallerValueDominates) {
    // Robust whitening of a 0/1 column with median m and MAD 0 maps m to 0
    // and the other value to +-1e8. When 1 is the majority, 0 maps to -1e8
    // and every row is <= 0: the binary split never separates rows.
    const struct {
        const char* name;
        int ones;  // of ten rows
        std::int32_t mode;
        bool separates;
    } cases[] = {
        {"robust, larger value more frequent", 7, 1, false},
        {"robust, smaller value more frequent", 3, 1, true},
        {"standard, larger value more frequent", 7, 0, true},
    };
    for (const auto& c : cases) {
        for (const std::int32_t l1 : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + (l1 ? ", l1" : ", squared"));
            Eigen::MatrixXd X(10, 1);
            for (int i = 0; i < 10; ++i) X(i, 0) = i < 10 - c.ones ? 0.0 : 1.0;
            orma::Whitener w;
            w.fit(X, c.mode);
            Growth g;
            g.Z = w.transform(X);
            g.binary = {0};
            const Eigen::VectorXd s = X.col(0);
            PartitionTree tree;
            g.grow(tree, s, fixed_size(2, 50, 32, l1));
            EXPECT_EQ(tree.n_leaves, c.separates ? 2 : 1);
        }
    }
}

TEST(PartitionTree, ApplyRoutesRowsLikeGrowth) {
    for (const std::int32_t l1 : {0, 1}) {
        SCOPED_TRACE(l1);
        Eigen::VectorXd s;
        const Growth g = rich(300, 21 + static_cast<std::uint64_t>(l1), s);
        PartitionTree tree;
        const PartitionIds ids = g.grow(tree, s, fixed_size(8, 40, 32, l1));
        EXPECT_GT(tree.n_leaves, 5);
        expect_dense_ids(ids, tree.n_leaves, 8);
        EXPECT_EQ(tree.apply(g.Z), ids);
    }
}

TEST(PartitionTree, ApplyOnNewRows) {
    // Root split of the "binned only" case: column 0 <= 14 goes left.
    Growth g = twenty_rows();
    g.binned = {0};
    std::vector<double> s(20, 0.0);
    for (int i = 17; i < 20; ++i) s[static_cast<std::size_t>(i)] = 100;
    PartitionTree tree;
    g.grow(tree, vec(s), fixed_size(5, 2, 4));
    ASSERT_EQ(tree.nodes[0].threshold, 14.0);

    Eigen::MatrixXd W = Eigen::MatrixXd::Zero(5, 5);
    W(0, 0) = -1e9;
    W(1, 0) = 14.0;  // on the threshold: left
    W(2, 0) = std::nextafter(14.0, 15.0);
    W(3, 0) = 1e9;
    W(4, 0) = std::numeric_limits<double>::quiet_NaN();  // NaN goes right
    W(4, 1) = std::numeric_limits<double>::quiet_NaN();  // other columns are not read
    EXPECT_EQ(tree.apply(W), (PartitionIds{0, 0, 1, 1, 1}));

    // A tree whose root is a leaf gives every row id 0.
    PartitionTree single;
    g.grow(single, vec(s), fixed_size(50, 2, 4));
    ASSERT_TRUE(single.nodes[0].is_leaf);
    EXPECT_EQ(single.apply(W), PartitionIds(5, 0));
}

TEST(PartitionTree, NotANumberGoesRightInGrowthAndRouting) {
    // Column 0 is -1 for rows 0..4, +1 for rows 5..8 and NaN for row 9. With
    // NaN on the right the split is 5 | 5 and passes a leaf size of 5; on
    // the left it would be 6 | 4 and the root would stay a leaf.
    Growth g;
    g.Z.resize(10, 1);
    std::vector<double> s;
    for (int i = 0; i < 10; ++i) {
        g.Z(i, 0) = i < 5 ? -1.0 : 1.0;
        s.push_back(i < 5 ? 0.0 : 1.0);
    }
    g.Z(9, 0) = std::numeric_limits<double>::quiet_NaN();
    g.binary = {0};
    PartitionTree tree;
    const PartitionIds ids = g.grow(tree, vec(s), fixed_size(5, 50));
    EXPECT_EQ(ids, split_ids(10, [](int i) { return i < 5; }));
    EXPECT_EQ(tree.apply(g.Z), ids);
}

TEST(PartitionTree, ApplyErrors) {
    const PartitionTree fresh;
    expect_throw_exact<std::runtime_error>([&] { fresh.apply(Eigen::MatrixXd::Zero(3, 2)); },
                                           "PartitionTree not fitted");

    Growth g = twenty_rows();
    g.binned = {0};
    PartitionTree tree;
    g.grow(tree, vec(std::vector<double>(20, 1.0)), fixed_size(5, 2, 4));
    EXPECT_THROW(tree.apply(Eigen::MatrixXd::Zero(3, 4)), std::invalid_argument);
}

TEST(PartitionTree, GrowReplacesThePreviousTree) {
    Eigen::VectorXd s1, s2;
    const Growth g = rich(300, 31, s1);
    rich(300, 32, s2);  // another target on the same rows
    const OrmaParams p = fixed_size(6, 30);

    PartitionTree reused;
    g.grow(reused, s1, p);
    const std::size_t first_size = reused.nodes.size();
    const PartitionIds ids = g.grow(reused, s2, p);

    PartitionTree fresh;
    const PartitionIds fresh_ids = g.grow(fresh, s2, p);
    EXPECT_GT(first_size, 1u);
    EXPECT_EQ(ids, fresh_ids);
    test_support::expect_same_tree(reused, fresh);
}

// With 256 bins a split may fall at the last candidate threshold, position
// 255, which the one-byte position tables cannot tell from the positions
// above it; the division must still compare the values themselves.
TEST(PartitionTree, SplitAtTheLastOf256CandidatesDividesByValue) {
    Growth g;
    g.Z.resize(300, 1);
    for (Eigen::Index i = 0; i < 300; ++i) g.Z(i, 0) = static_cast<double>((i * 7) % 300);  // 0 ... 299, shuffled
    g.binned = {0};
    // The two largest values form the top bin (code 255); a target that is 1
    // there and 0 elsewhere makes the cut below that bin the best split, at
    // threshold th[255] = 298.
    Eigen::VectorXd s(300);
    for (Eigen::Index i = 0; i < 300; ++i) s[i] = g.Z(i, 0) >= 298.0 ? 1.0 : 0.0;
    PartitionTree tree;
    const PartitionIds ids = g.grow(tree, s, fixed_size(1, 2, 256));
    ASSERT_EQ(tree.n_leaves, 2);
    EXPECT_EQ(tree.nodes[0].threshold, 298.0);
    for (Eigen::Index i = 0; i < 300; ++i) {
        // A row on the threshold goes left, although its code is in the top bin.
        EXPECT_EQ(ids[static_cast<std::size_t>(i)], g.Z(i, 0) <= 298.0 ? 0 : 1) << g.Z(i, 0);
    }
    EXPECT_EQ(tree.apply(g.Z), ids);
}
