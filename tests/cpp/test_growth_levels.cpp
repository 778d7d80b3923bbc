// Level-by-level growth from statistics: rows held in separate parts (as
// by separate processes) that report only sums per node grow the tree the
// growth over all rows grows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "orma/feature_space.hpp"
#include "orma/growth_levels.hpp"
#include "orma/partition_tree.hpp"
#include "test_support.hpp"

using orma::GrowthLevels;
using orma::PartitionTree;

namespace {

// Result of the growth over parts. ids is indexed by the row's number in the whole table, not by
// its place in a part, so it compares directly with the ids that PartitionTree::grow returns.
struct Grown {
    std::vector<PartitionTree::Node> nodes;
    orma::PartitionIds ids;
};

// The growth over parts of the rows: each part keeps, for each of its rows,
// the position of the row's node in the current level, and reports the
// statistics of its rows in each node; the sums of the parts' statistics
// decide the level, and each part then moves its rows to their children.
Grown grow_from_parts(const orma::FeatureSpace& fs, const Eigen::VectorXd& target, const orma::OrmaParams& params,
                      const std::vector<std::vector<std::int32_t>>& parts) {
    const Eigen::Index n = fs.n_rows();
    const orma::SplitInputs in{fs.bin_codes,
                               fs.binned_features,
                               fs.binary_features,
                               fs.thresholds,
                               target,
                               orma::tree_sizes(params, n, fs.n_features()).min_samples_leaf,
                               params.n_bins,
                               false,
                               &fs.binary_thresholds};
    // The sizes and the row count are those of all parts together. Limits taken from a single
    // part's rows would stop the growth earlier than in the tree over all rows.
    GrowthLevels growth(params,
                        orma::tree_sizes(params, n, fs.n_features()),
                        static_cast<double>(n),
                        static_cast<std::size_t>(n),
                        &fs.missing_features);
    // position[p][i] belongs to row parts[p][i] and indexes growth.level(). Every row starts at 0,
    // the root; -1 marks a row that has reached its leaf and takes no further part.
    std::vector<std::vector<std::int32_t>> position(parts.size());
    for (std::size_t p = 0; p < parts.size(); ++p) position[p].assign(parts[p].size(), 0);
    Grown out;
    out.ids.assign(static_cast<std::size_t>(n), -1);
    while (!growth.done()) {
        // Taken before settle, which moves the growth on to the next level. Everything sized by
        // width below refers to the level being decided.
        const std::size_t width = growth.level().size();
        std::vector<orma::SquaredErrorStats> stats(width);
        for (std::size_t p = 0; p < parts.size(); ++p) {
            for (std::size_t k = 0; k < width; ++k) {
                // Holds row numbers of the whole table, since target and the bin codes are indexed
                // that way. It can be empty when a part has no rows in node k; that part still
                // reports its statistics.
                std::vector<std::int32_t> rows;
                for (std::size_t i = 0; i < parts[p].size(); ++i) {
                    if (position[p][i] == static_cast<std::int32_t>(k)) rows.push_back(parts[p][i]);
                }
                orma::NodeBuffer node(rows.size(), fs.binned_features.size(), fs.binary_features.size(), false);
                node.gather(0, rows, target, fs.bin_codes, fs.split_tables);
                const orma::SquaredErrorStats part = orma::squared_error_stats(in, node.slice(0, rows.size()));
                // The first part's statistics replace the default-constructed entry and the later
                // ones are added, so the sum never starts from an entry without contents.
                if (p == 0) {
                    stats[k] = part;
                } else {
                    stats[k] += part;
                }
            }
        }
        std::vector<orma::SplitCandidate> chosen(width);
        std::vector<GrowthLevels::Proposal> proposals(width);
        for (std::size_t k = 0; k < width; ++k) {
            // A node that may not try a split keeps its default proposal, which settles as a leaf.
            // chosen[k] is then left unfilled, so it may be read only for nodes that settle has
            // split.
            if (growth.may_try(growth.level()[k]))
                proposals[k] = orma::proposal_from_stats(growth, in, stats[k], chosen[k]);
        }
        // One entry per node of the level: the leaf's id if the node ends here, a negative number
        // if it is split.
        const std::vector<std::int32_t> leaf_ids = growth.settle(proposals);
        // Children take the next level's positions in order, left before right.
        std::vector<std::int32_t> first_child(width, -1);
        std::int32_t next = 0;
        for (std::size_t k = 0; k < width; ++k) {
            // The expression yields next as it was before the increase, reserving two positions
            // per split node. With leaf_ids {-1, 0, -1}, first_child becomes {0, -1, 2} and next
            // ends at 4.
            if (leaf_ids[k] < 0) first_child[k] = (next += 2) - 2;
        }
        for (std::size_t p = 0; p < parts.size(); ++p) {
            for (std::size_t i = 0; i < parts[p].size(); ++i) {
                if (position[p][i] < 0) continue;  // in a leaf already
                const auto k = static_cast<std::size_t>(position[p][i]);
                const auto row = static_cast<Eigen::Index>(parts[p][i]);
                if (leaf_ids[k] >= 0) {
                    out.ids[static_cast<std::size_t>(row)] = leaf_ids[k];
                    position[p][i] = -1;
                    continue;
                }
                const orma::SplitCandidate& split = chosen[k];
                bool left = false;
                // A bin of 0 or more marks a split on a binned feature, a negative one a split on
                // a binary feature. split.feature is a column of X, while the codes have one
                // column per binned feature, so the search translates one into the other; it
                // relies on the feature being in the list.
                if (split.bin >= 0) {
                    std::size_t j = 0;
                    while (fs.binned_features[j] != split.feature) ++j;
                    const std::int32_t code = fs.bin_codes(row, static_cast<Eigen::Index>(j));
                    // The missing code is tested first, because it would otherwise be compared
                    // like an ordinary bin. With split.bin 3, codes 0 to 3 go left and 4 goes
                    // right, while missing values follow missing_left.
                    left = code == orma::missing_code(params.n_bins) ? split.missing_left : code <= split.bin;
                } else {
                    std::size_t b = 0;
                    while (fs.binary_features[b] != split.feature) ++b;
                    const std::uint8_t flag = fs.split_tables.binary_left(row, static_cast<Eigen::Index>(b));
                    // The flag has three states: missing, 1 for left, and anything else for right.
                    left = flag == orma::kBinaryMissing ? split.missing_left : flag == 1;
                }
                position[p][i] = first_child[k] + (left ? 0 : 1);
            }
        }
        // The sides' sizes the statistics gave are the rows that went there.
        std::vector<double> moved(static_cast<std::size_t>(next), 0.0);
        for (const auto& positions : position) {
            for (const std::int32_t at : positions) {
                // Rows already in a leaf hold -1 and are not counted.
                if (at >= 0) moved[static_cast<std::size_t>(at)] += 1.0;
            }
        }
        for (std::size_t k = 0; k < width; ++k) {
            if (leaf_ids[k] >= 0) continue;
            // Exact equality is right here, since both sides are whole row counts held in doubles.
            EXPECT_EQ(proposals[k].left_size, moved[static_cast<std::size_t>(first_child[k])]);
            EXPECT_EQ(proposals[k].right_size, moved[static_cast<std::size_t>(first_child[k]) + 1]);
        }
    }
    out.nodes = growth.take_nodes();
    return out;
}

}  // namespace

TEST(GrowthLevels, PartsReportingSumsGrowTheTreeOfAllRows) {
    const Eigen::Index n = 900;
    Eigen::MatrixXd X = test_support::normal_matrix(n, 5, 81);
    test_support::Lcg g(82);
    for (Eigen::Index i = 0; i < n; ++i) {
        X(i, 4) = X(i, 4) > 0.2 ? 1.0 : 0.0;                                  // a binary column
        X(i, 3) = std::round(2.0 * X(i, 3));                                  // repeated values
        if (i % 13 == 0) X(i, 1) = std::numeric_limits<double>::quiet_NaN();  // missing values
    }
    Eigen::VectorXd target(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        // A missing value counts as 1.5, which keeps the target finite and gives the missing rows
        // an effect of their own for splits to find.
        const double x1 = std::isnan(X(i, 1)) ? 1.5 : X(i, 1);
        target[i] = std::sin(2.0 * X(i, 0)) + x1 * X(i, 4) + 0.5 * X(i, 3) + 0.2 * g.normal();
    }
    orma::OrmaParams params;
    params.consistent_thresholds = true;
    params.small_leaves = true;
    params.missing_values = true;
    for (const double min_split_gain : {0.0, 10.0}) {
        SCOPED_TRACE(min_split_gain);
        params.min_split_gain = min_split_gain;
        const auto fs = orma::FeatureSpace::build(X, params, /*keep_whitened=*/true);
        PartitionTree tree;
        // The reference tree, grown from all rows at once with the same params and feature space.
        const orma::PartitionIds ids = tree.grow(fs->whitened,
                                                 fs->bin_codes,
                                                 fs->binned_features,
                                                 fs->binary_features,
                                                 fs->thresholds,
                                                 fs->split_tables,
                                                 target,
                                                 params,
                                                 nullptr,
                                                 &fs->binary_thresholds,
                                                 nullptr,
                                                 &fs->missing_features);
        // At least six leaves, so that the comparison covers several levels and not a bare root.
        ASSERT_GT(tree.n_leaves, 5);
        // Three parts of uneven size, one of them interleaved with another.
        std::vector<std::vector<std::int32_t>> parts(3);
        for (Eigen::Index i = 0; i < n; ++i) {
            const auto row = static_cast<std::int32_t>(i);
            // Each row falls in exactly one part: rows 0 to 99 in the first, then even rows in the
            // second and odd ones in the third, giving 100, 400 and 400 rows.
            parts[i < 100 ? 0 : (i % 2 == 0 ? 1 : 2)].push_back(row);
        }
        const Grown grown = grow_from_parts(*fs, target, params, parts);
        EXPECT_EQ(grown.ids, ids);
        // Stops the test on a mismatch, since the loop below indexes both node lists with the same
        // k.
        ASSERT_EQ(grown.nodes.size(), tree.nodes.size());
        for (std::size_t k = 0; k < tree.nodes.size(); ++k) {
            const PartitionTree::Node& a = grown.nodes[k];
            const PartitionTree::Node& b = tree.nodes[k];
            EXPECT_EQ(a.feature, b.feature) << k;
            EXPECT_EQ(a.threshold, b.threshold) << k;
            EXPECT_EQ(a.left, b.left) << k;
            EXPECT_EQ(a.leaf_id, b.leaf_id) << k;
            EXPECT_EQ(a.missing_left, b.missing_left) << k;
        }
    }
}

TEST(GrowthLevels, SettleNeedsOneProposalPerNode) {
    orma::OrmaParams params;
    GrowthLevels growth(params, {20, 10}, 100.0, 100, nullptr);
    // The first level holds the root alone, so an empty list is one proposal short. The refusal
    // must leave the growth as it was, because the next call settles that same root.
    EXPECT_THROW(growth.settle({}), std::invalid_argument);
    // A default proposal offers no split, so the root becomes leaf 0 and the growth ends.
    const std::vector<std::int32_t> leaves = growth.settle({GrowthLevels::Proposal{}});
    EXPECT_EQ(leaves, std::vector<std::int32_t>{0});
    EXPECT_TRUE(growth.done());
    EXPECT_EQ(growth.n_leaves(), 1);
}
