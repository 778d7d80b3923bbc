// Split thresholds consistent with the bins: every node is divided exactly as
// its split was scored, on columns with repeated values too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "orma/feature_space.hpp"
#include "orma/orma.hpp"
#include "orma/split_search.hpp"
#include "test_support.hpp"

namespace {

using test_support::Lcg;

// Columns as real tables have them: heavily repeated values (a few levels,
// one of them most of the rows), integer-coded categories, a skewed
// (log-normal) column rounded to two digits, and a continuous one.
Eigen::MatrixXd awkward_columns(Eigen::Index n, std::uint64_t seed) {
    Lcg g(seed);
    Eigen::MatrixXd X(n, 4);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double u = g.uniform();
        X(i, 0) = u < 0.6 ? 0.0 : (u < 0.8 ? 1.0 : (u < 0.95 ? 2.0 : 7.0));
        X(i, 1) = std::floor(g.uniform() * 12.0);
        X(i, 2) = std::round(std::exp(1.5 * g.normal()) * 100.0) / 100.0;
        X(i, 3) = g.normal();
    }
    return X;
}

Eigen::VectorXd target_of(const Eigen::MatrixXd& X) {
    Eigen::VectorXd y(X.rows());
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
        y[i] = (X(i, 0) > 0.5 ? 3.0 : -1.0) + std::sin(X(i, 1)) + std::log1p(X(i, 2)) + 0.3 * X(i, 3);
    }
    return y;
}

orma::OrmaParams params_with(bool consistent) {
    orma::OrmaParams p;
    p.auto_size = false;
    p.n_partitions = 40;
    p.min_samples_leaf = 15;
    p.consistent_thresholds = consistent;
    return p;
}

// The rows of a node (ascending) that the tree's routing sends left.
std::vector<std::int32_t> rows_of_node(const orma::PartitionTree& tree, const Eigen::MatrixXd& Z, std::int32_t node) {
    std::vector<std::int32_t> rows;
    for (Eigen::Index i = 0; i < Z.rows(); ++i) {
        std::int32_t v = 0;
        while (v != node && !tree.nodes[static_cast<std::size_t>(v)].is_leaf) {
            const auto& n = tree.nodes[static_cast<std::size_t>(v)];
            v = Z(i, n.feature) <= n.threshold ? n.left : n.right;
        }
        if (v == node) rows.push_back(static_cast<std::int32_t>(i));
    }
    return rows;
}

// Whether a split of a node divides its rows as some cut between bin codes
// would: every row sent left has a smaller code than every row sent right.
bool divides_as_scored(const orma::FeatureSpace& fs, const orma::PartitionTree& tree, std::int32_t node) {
    const auto& split = tree.nodes[static_cast<std::size_t>(node)];
    const auto binned = std::find(fs.binned_features.begin(), fs.binned_features.end(), split.feature);
    if (binned == fs.binned_features.end()) return true;  // binary features are scored as they divide
    const auto j = static_cast<Eigen::Index>(binned - fs.binned_features.begin());
    int max_left = -1;
    int min_right = 1 << 20;
    for (const std::int32_t r : rows_of_node(tree, fs.whitened, node)) {
        const int code = fs.bin_codes(r, j);
        if (fs.whitened(r, split.feature) <= split.threshold) {
            max_left = std::max(max_left, code);
        } else {
            min_right = std::min(min_right, code);
        }
    }
    return max_left < min_right;
}

}  // namespace

TEST(SplitThresholds, EveryCandidateSendsLeftExactlyTheCodesItCounted) {
    const Eigen::MatrixXd X = awkward_columns(3000, 1);
    const auto fs = orma::FeatureSpace::build(X, params_with(true));
    ASSERT_EQ(fs->binned_features.size(), 4u);  // the 4-level column has more than two values
    for (std::size_t j = 0; j < fs->binned_features.size(); ++j) {
        SCOPED_TRACE(j);
        const std::vector<double>& th = fs->thresholds[j];
        const auto column = fs->whitened.col(fs->binned_features[j]);
        // Candidates k = 0 ... T - 3: codes <= k go left at threshold th[k + 1].
        ASSERT_GE(th.size(), 3u);
        for (std::size_t k = 0; k + 2 < th.size(); ++k) {
            for (Eigen::Index i = 0; i < column.size(); ++i) {
                const bool by_code = fs->bin_codes(i, static_cast<Eigen::Index>(j)) <= k;
                ASSERT_EQ(column[i] <= th[k + 1], by_code) << "row " << i << ", candidate " << k;
            }
        }
        // The thresholds lie strictly between the largest value of the left
        // bins and the smallest of the right ones, not on either.
        for (std::size_t k = 1; k + 1 < th.size(); ++k) {
            EXPECT_LT(th[k - 1], th[k]);
        }
    }
}

TEST(SplitThresholds, TreesDivideEveryNodeAsItsSplitWasScored) {
    const Eigen::MatrixXd X = awkward_columns(3000, 2);
    const Eigen::VectorXd y = target_of(X);
    for (const std::int32_t l1 : {0, 1}) {
        SCOPED_TRACE(l1);
        orma::OrmaParams p = params_with(true);
        p.l1_split = l1;
        p.robust = l1;
        const auto fs = orma::FeatureSpace::build(X, p);
        orma::ORMA partitioner(p);
        partitioner.fit(fs, y);
        const orma::PartitionTree& tree = partitioner.tree();
        ASSERT_GE(tree.n_leaves, 10);  // the repeated-value columns do get split
        int split_on_binned = 0;
        for (std::size_t v = 0; v < tree.nodes.size(); ++v) {
            if (tree.nodes[v].is_leaf) continue;
            EXPECT_TRUE(divides_as_scored(*fs, tree, static_cast<std::int32_t>(v))) << "node " << v;
            split_on_binned +=
                std::count(fs->binned_features.begin(), fs->binned_features.end(), tree.nodes[v].feature) > 0;
        }
        EXPECT_GT(split_on_binned, 5);
        // Routing the training rows reproduces the growth's partition.
        EXPECT_EQ(partitioner.apply(X), partitioner.partition_ids());
    }
}

TEST(SplitThresholds, DistinctQuantilesDivideRepeatedValuesOtherwiseThanScored) {
    // The rule the fixed module keeps: on the same columns some split divides
    // its node otherwise than the bins it was scored on, and the tree ends
    // with fewer partitions.
    const Eigen::MatrixXd X = awkward_columns(3000, 2);
    const Eigen::VectorXd y = target_of(X);
    std::int32_t leaves[2] = {0, 0};
    for (const bool consistent : {false, true}) {
        const orma::OrmaParams p = params_with(consistent);
        const auto fs = orma::FeatureSpace::build(X, p);
        orma::ORMA partitioner(p);
        partitioner.fit(fs, y);
        leaves[consistent] = partitioner.tree().n_leaves;
        if (consistent) continue;
        bool some_differ = false;
        for (std::size_t j = 0; j < fs->binned_features.size() && !some_differ; ++j) {
            const std::vector<double>& th = fs->thresholds[j];
            const auto column = fs->whitened.col(fs->binned_features[j]);
            for (std::size_t k = 0; k + 2 < th.size() && !some_differ; ++k) {
                for (Eigen::Index i = 0; i < column.size(); ++i) {
                    if ((column[i] <= th[k + 1]) != (fs->bin_codes(i, static_cast<Eigen::Index>(j)) <= k)) {
                        some_differ = true;
                        break;
                    }
                }
            }
        }
        EXPECT_TRUE(some_differ);
    }
    EXPECT_GT(leaves[1], leaves[0]);
}

TEST(SplitThresholds, ColumnsOfFewValuesGetABinPerValue) {
    // Column 0 takes 0, 1, 2 and 7 (the last on 5 % of the rows), column 1
    // the integers 0 ... 11: with bin-boundary thresholds every value has a
    // code of its own, its rank among the column's values, so a split
    // between any two neighbouring values can be scored. Quantile bins (the
    // fixed module's rule) merge the rare values with their neighbours.
    const Eigen::MatrixXd X = awkward_columns(3000, 3);
    for (const bool consistent : {true, false}) {
        SCOPED_TRACE(consistent);
        const auto fs = orma::FeatureSpace::build(X, params_with(consistent));
        bool merged = false;
        for (const Eigen::Index column : {0, 1}) {
            const auto j =
                static_cast<Eigen::Index>(std::find(fs->binned_features.begin(), fs->binned_features.end(), column) -
                                          fs->binned_features.begin());
            ASSERT_LT(j, static_cast<Eigen::Index>(fs->binned_features.size()));
            std::vector<double> values(X.col(column).data(), X.col(column).data() + X.rows());
            std::sort(values.begin(), values.end());
            values.erase(std::unique(values.begin(), values.end()), values.end());
            for (Eigen::Index i = 0; i < X.rows(); ++i) {
                const auto rank = std::lower_bound(values.begin(), values.end(), X(i, column)) - values.begin();
                if (consistent) {
                    ASSERT_EQ(fs->bin_codes(i, j), rank) << "column " << column << ", row " << i;
                } else {
                    merged = merged || fs->bin_codes(i, j) != rank;
                }
            }
            // A candidate between every two neighbouring values.
            if (consistent) {
                EXPECT_EQ(fs->thresholds[static_cast<std::size_t>(j)].size(), values.size() + 1);
            }
        }
        if (!consistent) {
            EXPECT_TRUE(merged);
        }
    }
}

TEST(SplitThresholds, BinaryColumnsSplitBetweenTheirTwoValues) {
    // Robust whitening of a two-valued column whose larger value is the more
    // frequent maps both values to <= 0: the threshold 0 never separates
    // them, the midpoint does.
    Lcg g(5);
    Eigen::MatrixXd X(400, 2);
    Eigen::VectorXd y(400);
    for (Eigen::Index i = 0; i < 400; ++i) {
        X(i, 0) = g.uniform() < 0.7 ? 5.0 : 2.0;
        X(i, 1) = g.normal();
        y[i] = X(i, 0) > 3.0 ? 1.0 : -4.0;
    }
    for (const bool consistent : {false, true}) {
        SCOPED_TRACE(consistent);
        orma::OrmaParams p = params_with(consistent);
        p.robust = 1;
        p.l1_split = 1;
        p.y_weight = 1.0f;
        const auto fs = orma::FeatureSpace::build(X, p);
        ASSERT_EQ(fs->binary_features, std::vector<std::int32_t>{0});
        const double low = fs->whitened.col(0).minCoeff();
        const double high = fs->whitened.col(0).maxCoeff();
        ASSERT_LE(high, 0.0);
        if (consistent) {
            EXPECT_GT(fs->binary_thresholds[0], low);
            EXPECT_LT(fs->binary_thresholds[0], high);
        } else {
            EXPECT_EQ(fs->binary_thresholds[0], 0.0);
        }
        orma::ORMA partitioner(p);
        partitioner.fit(fs, y);
        const auto& root = partitioner.tree().nodes[0];
        const bool splits_binary = !root.is_leaf && root.feature == 0;
        EXPECT_EQ(splits_binary, consistent);
    }
}

TEST(SplitThresholds, SplitPointLiesStrictlyBelowTheUpperValue) {
    EXPECT_EQ(orma::split_point(1.0, 3.0), 2.0);
    const double a = 1.0;
    const double b = std::nextafter(a, 2.0);  // adjacent doubles: no value between
    EXPECT_EQ(orma::split_point(a, b), a);
    EXPECT_EQ(orma::split_point(-3.0, -1.0), -2.0);
}

// Unweighted rows are binned without sorting the columns, and a column at a
// time without the whole whitened matrix where nothing keeps it: the same
// features, edges, thresholds, codes and tables, bit for bit, as sorting
// gives (the path of weighted rows, here all of weight 1).
TEST(SplitThresholds, BinsWithoutSortingAreThoseOfSorting) {
    Eigen::MatrixXd X(6000, 6);
    X.leftCols(4) = awkward_columns(6000, 3);
    Lcg g(4);
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
        X(i, 4) = i % 9 == 0 ? std::numeric_limits<double>::quiet_NaN() : g.normal();
        X(i, 5) = i % 3 == 0 ? 1.0 : 0.0;  // binary
    }
    orma::OrmaParams p = params_with(true);
    p.missing_values = true;
    const Eigen::VectorXd ones = Eigen::VectorXd::Ones(X.rows());
    const auto sorted = orma::FeatureSpace::build(X, p, true, &ones);
    const auto selected = orma::FeatureSpace::build(X, p);
    const auto lean = orma::FeatureSpace::build(X, p, false, nullptr, nullptr, false);
    EXPECT_EQ(lean->whitened.size(), 0);
    EXPECT_EQ(lean->split_target.size(), 0);
    for (const auto* fs : {selected.get(), lean.get()}) {
        EXPECT_EQ(fs->binned_features, sorted->binned_features);
        EXPECT_EQ(fs->binary_features, sorted->binary_features);
        EXPECT_EQ(fs->missing_features, sorted->missing_features);
        ASSERT_EQ(fs->bin_edges.size(), sorted->bin_edges.size());
        for (std::size_t k = 0; k < fs->bin_edges.size(); ++k) {
            EXPECT_TRUE(test_support::same_bits(
                Eigen::Map<const Eigen::VectorXd>(fs->bin_edges[k].data(),
                                                  static_cast<Eigen::Index>(fs->bin_edges[k].size())),
                Eigen::Map<const Eigen::VectorXd>(sorted->bin_edges[k].data(),
                                                  static_cast<Eigen::Index>(sorted->bin_edges[k].size()))));
            EXPECT_TRUE(test_support::same_bits(
                Eigen::Map<const Eigen::VectorXd>(fs->thresholds[k].data(),
                                                  static_cast<Eigen::Index>(fs->thresholds[k].size())),
                Eigen::Map<const Eigen::VectorXd>(sorted->thresholds[k].data(),
                                                  static_cast<Eigen::Index>(sorted->thresholds[k].size()))));
        }
        EXPECT_EQ(fs->binary_thresholds, sorted->binary_thresholds);
        EXPECT_TRUE(fs->bin_codes == sorted->bin_codes);
        EXPECT_TRUE(fs->split_tables.binary_left == sorted->split_tables.binary_left);
        EXPECT_EQ(fs->split_tables.threshold_positions.cols(), 0);
    }
}
