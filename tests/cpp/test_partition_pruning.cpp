// Pruning a round's partition tree: merged moments, which subtrees fold, and
// how the remaining leaves are numbered.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "tessaform/partition_pruning.hpp"
#include "test_support.hpp"

namespace {

using orma::PartitionTree;
using tessaform::PartitionMoments;
using tessaform::PruningSettings;

// A tree of three leaves: the root divides on feature 0 at 0; its left child
// (node 1) divides again at -1, its right child (node 2) is a leaf. Leaves
// are numbered as a growth finishes them, level by level: node 2 is leaf 0,
// nodes 3 and 4 leaves 1 and 2.
PartitionTree three_leaves() {
    std::vector<PartitionTree::Node> nodes(5);
    nodes[0].feature = 0;
    nodes[0].threshold = 0.0;
    nodes[0].left = 1;
    nodes[0].right = 2;
    nodes[1].feature = 0;
    nodes[1].threshold = -1.0;
    nodes[1].left = 3;
    nodes[1].right = 4;
    for (const auto& [node, leaf] : {std::pair{2, 0}, std::pair{3, 1}, std::pair{4, 2}}) {
        nodes[static_cast<std::size_t>(node)].is_leaf = true;
        nodes[static_cast<std::size_t>(node)].leaf_id = leaf;
    }
    return PartitionTree::restore(std::move(nodes), 3, 2);
}

struct Rows {
    Eigen::MatrixXd X;
    Eigen::VectorXd y;
    Eigen::VectorXd w;
};

// n rows of p columns (p >= 2) whose target is intercept + slope * column 1
// plus noise of the given size, with unequal weights.
Rows line(Eigen::Index n, double intercept, double slope, double noise, std::uint64_t seed, Eigen::Index p = 2) {
    test_support::Lcg g(seed);
    Rows r{Eigen::MatrixXd(n, p), Eigen::VectorXd(n), Eigen::VectorXd(n)};
    for (Eigen::Index i = 0; i < n; ++i) {
        for (Eigen::Index j = 0; j < p; ++j) r.X(i, j) = g.normal();
        r.y[i] = intercept + slope * r.X(i, 1) + noise * g.normal();
        r.w[i] = 0.5 + g.uniform();
    }
    return r;
}

PartitionMoments moments_of(const Rows& r) {
    return tessaform::moments_of_rows(r.X, r.y, r.w, static_cast<double>(r.X.rows()));
}

const orma::Threads one_thread(1);

PruningSettings ridge(double alpha) {
    PruningSettings s;
    s.alpha = alpha;
    s.standardize = true;
    return s;
}

}  // namespace

TEST(PartitionPruning, MergedMomentsAreTheMomentsOfAllTheRows) {
    const Rows a = line(40, 1.0, 2.0, 0.5, 1);
    const Rows b = line(70, -3.0, 0.5, 0.5, 2);
    Rows both{Eigen::MatrixXd(110, 2), Eigen::VectorXd(110), Eigen::VectorXd(110)};
    both.X << a.X, b.X;
    both.y << a.y, b.y;
    both.w << a.w, b.w;
    const PartitionMoments merged = tessaform::merged_moments(moments_of(a), moments_of(b));
    const PartitionMoments direct = moments_of(both);
    EXPECT_EQ(merged.size, 110.0);
    EXPECT_EQ(merged.rows, 110);
    EXPECT_NEAR(merged.weight, direct.weight, 1e-12);
    EXPECT_NEAR(merged.y_mean, direct.y_mean, 1e-12);
    EXPECT_NEAR(merged.yy, direct.yy, 1e-9);
    EXPECT_LT((merged.x_mean - direct.x_mean).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((merged.xx - direct.xx).cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_LT((merged.xy - direct.xy).cwiseAbs().maxCoeff(), 1e-9);

    // Rows of weight 0 (a classifier's hessians where it is sure) add
    // nothing to the sums, but their count and size still add up.
    Rows weightless = b;
    weightless.w.setZero();
    for (const bool first : {true, false}) {
        const PartitionMoments m = first ? tessaform::merged_moments(moments_of(weightless), moments_of(a))
                                         : tessaform::merged_moments(moments_of(a), moments_of(weightless));
        EXPECT_EQ(m.rows, 110);
        EXPECT_EQ(m.size, 110.0);
        EXPECT_EQ(m.weight, moments_of(a).weight);
        EXPECT_TRUE(test_support::same_bits(m.xx, moments_of(a).xx));
    }
}

TEST(PartitionPruning, MissingValuesCountAsTheirColumnsMean) {
    Rows r = line(30, 1.0, 2.0, 0.5, 3);
    Rows filled = r;
    r.X(4, 1) = std::numeric_limits<double>::quiet_NaN();
    r.X(9, 1) = std::numeric_limits<double>::quiet_NaN();
    double sum = 0.0;
    double weight = 0.0;
    for (Eigen::Index i = 0; i < r.X.rows(); ++i) {
        if (i == 4 || i == 9) continue;
        sum += r.w[i] * r.X(i, 1);
        weight += r.w[i];
    }
    filled.X(4, 1) = filled.X(9, 1) = sum / weight;
    const PartitionMoments got = moments_of(r);
    const PartitionMoments want = moments_of(filled);
    EXPECT_LT((got.xx - want.xx).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((got.xy - want.xy).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(PartitionPruning, SubtreesFoldWhereOneModelDoesAsWell) {
    // Leaves on one line fold into one partition (exact lines: one model on
    // their rows is shrunk less than several on parts of them); leaves on
    // lines of their own stay apart. Cases: (line of leaf 0, 1, 2) as
    // (intercept, slope).
    struct Case {
        const char* name;
        double lines[3][2];
        std::int32_t leaves;                 // after pruning
        std::vector<std::int32_t> leaf_map;  // old leaf -> new leaf
    };
    const std::vector<Case> cases = {
        {"one line everywhere", {{1, 2}, {1, 2}, {1, 2}}, 1, {0, 0, 0}},
        {"three lines", {{1, 2}, {-4, -1}, {6, 0.5}}, 3, {0, 1, 2}},
        // Node 1 folds: it becomes the root's left leaf, numbered first.
        {"leaves 1 and 2 on one line", {{-5, -3}, {1, 2}, {1, 2}}, 2, {1, 0, 0}},
    };
    const PartitionTree tree = three_leaves();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PartitionMoments> leaves;
        for (int k = 0; k < 3; ++k) {
            leaves.push_back(moments_of(line(200, c.lines[k][0], c.lines[k][1], 0.0, 10 + k)));
        }
        const tessaform::PrunedTree pruned = tessaform::prune_tree(tree, leaves, ridge(1.0), one_thread);
        EXPECT_EQ(pruned.tree.n_leaves, c.leaves);
        EXPECT_EQ(pruned.changed, c.leaves != 3);
        EXPECT_EQ(pruned.leaf_map, c.leaf_map);
        // Every remaining partition carries the moments of the leaves it
        // gathers.
        ASSERT_EQ(pruned.moments.size(), static_cast<std::size_t>(c.leaves));
        for (std::int32_t id = 0; id < c.leaves; ++id) {
            PartitionMoments want;
            for (std::size_t old = 0; old < 3; ++old) {
                if (c.leaf_map[old] == id) want = tessaform::merged_moments(want, leaves[old]);
            }
            const PartitionMoments& got = pruned.moments[static_cast<std::size_t>(id)];
            EXPECT_EQ(got.rows, want.rows);
            EXPECT_LT((got.xx - want.xx).cwiseAbs().maxCoeff(), 1e-9);
            EXPECT_NEAR(got.yy, want.yy, 1e-9);
        }
        // The pruned tree is a tree of its own: children after their
        // parent, one id per leaf, and the splits it keeps as they were.
        std::vector<std::int32_t> ids;
        for (std::size_t v = 0; v < pruned.tree.nodes.size(); ++v) {
            const auto& node = pruned.tree.nodes[v];
            if (node.is_leaf) {
                ids.push_back(node.leaf_id);
                continue;
            }
            EXPECT_GT(node.left, static_cast<std::int32_t>(v));
            EXPECT_EQ(node.right, node.left + 1);
            EXPECT_EQ(node.feature, 0);
        }
        std::sort(ids.begin(), ids.end());
        std::vector<std::int32_t> expected(static_cast<std::size_t>(c.leaves));
        for (std::int32_t k = 0; k < c.leaves; ++k) expected[static_cast<std::size_t>(k)] = k;
        EXPECT_EQ(ids, expected);
        // Rows route to the leaf their old leaf maps to.
        Eigen::MatrixXd Z(3, 2);
        Z << 0.5, 0.0,  //
            -2.0, 0.0,  //
            -0.5, 0.0;
        const orma::PartitionIds before = tree.apply(Z);
        const orma::PartitionIds after = pruned.tree.apply(Z);
        for (Eigen::Index i = 0; i < Z.rows(); ++i) {
            EXPECT_EQ(after[static_cast<std::size_t>(i)],
                      c.leaf_map[static_cast<std::size_t>(before[static_cast<std::size_t>(i)])]);
        }
    }
}

TEST(PartitionPruning, NoiseSplitsFoldAndSmallPartitionsCountAsNoModel) {
    // Leaves of 60 rows of one noisy line, their models of 20 columns: the
    // splits do not pay for the leaves' parameters (some 20 each). Leaves of
    // lines of their own do. But with a minimum partition size above every
    // node's size no partition gets a model: splits gain nothing, and the
    // tree folds.
    const PartitionTree tree = three_leaves();
    for (const std::uint64_t seed : {20, 30, 40}) {
        std::vector<PartitionMoments> leaves;
        for (std::uint64_t k = 0; k < 3; ++k) leaves.push_back(moments_of(line(60, 0.5, 1.0, 2.0, seed + k, 20)));
        EXPECT_EQ(tessaform::prune_tree(tree, leaves, ridge(1.0), one_thread).tree.n_leaves, 1) << seed;
    }
    std::vector<PartitionMoments> distinct;
    for (int k = 0; k < 3; ++k) distinct.push_back(moments_of(line(60, 4.0 * k, 1.0 - k, 0.3, 50 + k, 20)));
    EXPECT_EQ(tessaform::prune_tree(tree, distinct, ridge(1.0), one_thread).tree.n_leaves, 3);
    PruningSettings strict = ridge(1.0);
    strict.min_size = 1000.0;
    EXPECT_EQ(tessaform::prune_tree(tree, distinct, strict, one_thread).tree.n_leaves, 1);
}

TEST(PartitionPruning, ConstantPartitionsKeepSplitsThatLinearModelsCannotPay) {
    // Leaves of 60 rows whose targets are constants of their own (-0.5, 0,
    // 0.5) plus noise of sd 1, with 40 columns of noise for the models: a
    // ridge model per leaf costs some 40 parameters and the splits do not
    // pay for them, one mean per leaf costs one and they do. Leaves on lines
    // of their own keep their linear models.
    const PartitionTree tree = three_leaves();
    std::vector<PartitionMoments> steps;
    for (int k = 0; k < 3; ++k) steps.push_back(moments_of(line(60, 0.5 * (k - 1), 0.0, 1.0, 60 + k, 40)));
    PruningSettings linear_only = ridge(1.0);
    EXPECT_EQ(tessaform::prune_tree(tree, steps, linear_only, one_thread).tree.n_leaves, 1);
    PruningSettings with_constants = ridge(1.0);
    with_constants.constant_partitions = true;
    const tessaform::PrunedTree pruned = tessaform::prune_tree(tree, steps, with_constants, one_thread);
    EXPECT_EQ(pruned.tree.n_leaves, 3);
    EXPECT_EQ(pruned.constant, (std::vector<std::uint8_t>{1, 1, 1}));

    std::vector<PartitionMoments> lines;
    for (int k = 0; k < 3; ++k) lines.push_back(moments_of(line(60, 4.0 * k, 1.0 + k, 0.3, 50 + k, 20)));
    const tessaform::PrunedTree sloped = tessaform::prune_tree(tree, lines, with_constants, one_thread);
    EXPECT_EQ(sloped.tree.n_leaves, 3);
    EXPECT_EQ(sloped.constant, (std::vector<std::uint8_t>{0, 0, 0}));
}

TEST(PartitionPruning, ASplitWithALightChildIsUndone) {
    // Three leaves on lines of their own stay apart; a leaf whose rows'
    // weights sum to less than the minimum folds into its sibling (leaf 1:
    // node 1 folds, numbered first) or, for leaf 0, the root folds.
    const PartitionTree tree = three_leaves();
    struct Case {
        const char* name;
        int light_leaf;  // -1: none
        std::int32_t leaves;
        std::vector<std::int32_t> leaf_map;
    };
    const std::vector<Case> cases = {
        {"no light leaf", -1, 3, {0, 1, 2}},
        {"leaf 1 light", 1, 2, {1, 0, 0}},
        {"leaf 0 light", 0, 1, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PartitionMoments> leaves;
        for (int k = 0; k < 3; ++k) {
            Rows r = line(60, 4.0 * k, 1.0 - k, 0.3, 50 + k, 3);
            // 60 rows of weights 0.5 ... 1.5: at least 30 in all, under 2
            // once divided by 40.
            if (k == c.light_leaf) r.w /= 40.0;
            leaves.push_back(moments_of(r));
        }
        PruningSettings s = ridge(1.0);
        s.min_weight = 2.0;
        const tessaform::PrunedTree pruned = tessaform::prune_tree(tree, leaves, s, one_thread);
        EXPECT_EQ(pruned.tree.n_leaves, c.leaves);
        EXPECT_EQ(pruned.leaf_map, c.leaf_map);
    }
}
