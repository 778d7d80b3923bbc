// Splits of categorical features: a column of category codes divided into two
// sets of categories.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "orma/feature_space.hpp"
#include "orma/partition_tree.hpp"
#include "orma/split_search.hpp"
#include "test_support.hpp"

using orma::FeatureSpace;
using orma::OrmaParams;
using orma::PartitionTree;
using orma::SplitCandidate;
using orma::SplitInputs;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

OrmaParams categorical_params() {
    OrmaParams p;
    p.consistent_thresholds = true;
    p.missing_values = true;
    return p;
}

// n rows: column 0 a category code of `categories` (NaN in every
// `missing_every`-th row when positive), column 1 a normal number; the target
// is a per-category effect plus noise plus column 1.
struct CategoricalRows {
    Eigen::MatrixXd X;
    Eigen::VectorXd target;
    CategoricalRows(Eigen::Index n, int categories, std::uint64_t seed, int missing_every = 0) : X(n, 2), target(n) {
        std::mt19937_64 gen(seed);
        std::normal_distribution<double> normal;
        std::uniform_int_distribution<int> code(0, categories - 1);
        std::vector<double> effect(static_cast<std::size_t>(categories));
        for (double& e : effect) e = 2.0 * normal(gen);
        for (Eigen::Index i = 0; i < n; ++i) {
            const int c = code(gen);
            X(i, 0) = c;
            X(i, 1) = normal(gen);
            target[i] = effect[static_cast<std::size_t>(c)] + 0.3 * X(i, 1) + 0.5 * normal(gen);
            if (missing_every > 0 && i % missing_every == 0) {
                X(i, 0) = kNaN;
                target[i] += 1.5;
            }
        }
    }
};

std::shared_ptr<const FeatureSpace> space_of(const Eigen::MatrixXd& X, const OrmaParams& p,
                                             const std::vector<std::uint8_t>& categorical) {
    return FeatureSpace::build(X, p, /*keep_whitened=*/true, nullptr, &categorical);
}

// The best division of the rows by an exhaustive search over every set of
// categories (and both sides for the missing values), under the leaf size.
struct Exhaustive {
    double gain = -1.0;
    std::vector<std::int32_t> left_rows;
};

Exhaustive exhaustive_split(const Eigen::VectorXd& column, const Eigen::VectorXd& target, int categories,
                            std::int64_t leaf) {
    Exhaustive best;
    const std::vector<double> all = test_support::to_std(target);
    for (std::uint32_t set = 1; set + 1 < (1U << categories); ++set) {
        for (const bool missing_left : {false, true}) {
            std::vector<double> left;
            std::vector<std::int32_t> rows;
            for (Eigen::Index i = 0; i < column.size(); ++i) {
                const bool goes_left =
                    std::isnan(column[i]) ? missing_left : ((set >> static_cast<int>(column[i])) & 1U) != 0;
                if (goes_left) {
                    left.push_back(target[i]);
                    rows.push_back(static_cast<std::int32_t>(i));
                }
            }
            const auto nl = static_cast<std::int64_t>(left.size());
            if (nl < leaf || column.size() - nl < leaf) continue;
            const double gain = test_support::squared_gain(all, left);
            if (gain > best.gain) best = {gain, rows};
        }
    }
    return best;
}

// The rows a candidate sends left.
std::vector<std::int32_t> rows_sent_left(const SplitCandidate& s, const Eigen::VectorXd& column) {
    std::vector<std::int32_t> rows;
    for (Eigen::Index i = 0; i < column.size(); ++i) {
        const bool left = std::isnan(column[i]) ? s.missing_left : s.left_categories.has(static_cast<int>(column[i]));
        if (left) rows.push_back(static_cast<std::int32_t>(i));
    }
    return rows;
}

std::vector<std::int32_t> complement(const std::vector<std::int32_t>& rows, Eigen::Index n) {
    std::vector<std::int32_t> out;
    std::size_t k = 0;
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(n); ++i) {
        if (k < rows.size() && rows[k] == i) {
            ++k;
        } else {
            out.push_back(i);
        }
    }
    return out;
}

}  // namespace

// Ordering the categories by their mean target and cutting that order finds
// the best of all divisions into two sets (for squared error), missing values
// on either side.
TEST(CategoricalSplits, OrderedScanFindsTheBestOfAllCategorySets) {
    struct Case {
        int categories;
        std::int64_t leaf;
        int missing_every;
        std::uint64_t seed;
    };
    for (const Case c : {Case{7, 5, 0, 1}, Case{7, 40, 0, 2}, Case{5, 10, 9, 3}, Case{9, 20, 4, 4}, Case{2, 5, 0, 5}}) {
        SCOPED_TRACE(c.seed);
        const CategoricalRows data(300, c.categories, c.seed, c.missing_every);
        const auto fs = space_of(data.X.leftCols(1), categorical_params(), {1});
        ASSERT_EQ(fs->binned_features, std::vector<std::int32_t>{0});
        SplitInputs in{
            fs->bin_codes, fs->binned_features, fs->binary_features, fs->thresholds, data.target, c.leaf, 32, false};
        in.categorical = fs->categorical_flags();
        const std::vector<std::int32_t> rows = test_support::all_rows(data.X.rows());
        orma::NodeBuffer node(rows.size(), 1, 0, /*with_positions=*/false);
        node.gather(0, rows, data.target, fs->bin_codes, fs->split_tables);
        const SplitCandidate got = orma::find_binned_split(in, node.slice(0, rows.size()));

        const Exhaustive want = exhaustive_split(data.X.col(0), data.target, c.categories, c.leaf);
        ASSERT_TRUE(got.found);
        EXPECT_TRUE(got.categorical);
        EXPECT_NEAR(got.gain, want.gain, 1e-9 * want.gain);
        // The same division (a set and its complement divide alike).
        const std::vector<std::int32_t> left = rows_sent_left(got, data.X.col(0));
        EXPECT_TRUE(left == want.left_rows || left == complement(want.left_rows, data.X.rows()));
    }
}

// A grown tree sends every training row where the growth put it, and routes
// new rows by their categories: a value that is no category code (NaN,
// negative, fractional, beyond 255) goes where missing values go.
TEST(CategoricalSplits, TreesRouteRowsByTheirCategorySets) {
    // 200 categories: more codes than the 32 bins of the numbers.
    for (const int categories : {12, 200}) {
        SCOPED_TRACE(categories);
        const CategoricalRows data(categories * 100, categories, 7, 11);
        const OrmaParams p = categorical_params();
        const auto fs = space_of(data.X, p, {1, 0});
        // The numbers keep their 32 codes; the categories take one each
        // where they are more, and the code after them marks missing values.
        const std::vector<std::int32_t> codes{std::max(32, categories), 32};
        EXPECT_EQ(fs->value_codes, categories > 32 ? codes : std::vector<std::int32_t>{});
        EXPECT_EQ(fs->bin_codes.col(0).maxCoeff(), orma::missing_code(codes[0]));
        PartitionTree tree;
        const orma::PartitionIds ids = tree.grow(fs->whitened,
                                                 fs->bin_codes,
                                                 fs->binned_features,
                                                 fs->binary_features,
                                                 fs->thresholds,
                                                 fs->split_tables,
                                                 data.target,
                                                 p,
                                                 nullptr,
                                                 &fs->binary_thresholds,
                                                 nullptr,
                                                 &fs->missing_features,
                                                 fs->categorical_flags(),
                                                 fs->value_codes_or_null());
        ASSERT_GT(tree.n_leaves, 3);
        const auto categorical_node = std::find_if(tree.nodes.begin(), tree.nodes.end(), [](const auto& n) {
            return !n.is_leaf && n.categorical;
        });
        ASSERT_NE(categorical_node, tree.nodes.end());
        EXPECT_EQ(categorical_node->feature, 0);
        EXPECT_EQ(tree.apply(fs->whitened), ids);

        // Rows that differ only in column 0.
        Eigen::MatrixXd odd(5, 2);
        odd.col(1).setConstant(0.25);
        odd.col(0) << kNaN, -1.0, 2.5, 300.0, 1e300;
        const orma::PartitionIds routed = tree.apply(fs->whitener.transform(odd));
        for (Eigen::Index i = 1; i < odd.rows(); ++i) EXPECT_EQ(routed[i], routed[0]) << odd(i, 0);
    }
}

// A categorical column keeps its codes (no centring or scaling), takes no
// part in the synthetic split target, and must hold category codes.
TEST(CategoricalSplits, FeatureSpaceKeepsCodesAndRefusesOtherValues) {
    const CategoricalRows data(200, 6, 9, 7);
    OrmaParams p = categorical_params();
    p.n_bins = 8;
    const auto fs = space_of(data.X, p, {1, 0});
    EXPECT_TRUE(test_support::same_bits(fs->whitened.col(0), data.X.col(0)));
    EXPECT_EQ(fs->categorical_features, (std::vector<std::uint8_t>{1, 0}));
    EXPECT_EQ(fs->binned_categorical, (std::vector<std::uint8_t>{1, 0}));
    for (Eigen::Index i = 0; i < data.X.rows(); ++i) {
        const double x = data.X(i, 0);
        EXPECT_EQ(fs->bin_codes(i, 0), std::isnan(x) ? orma::missing_code(p.n_bins) : static_cast<int>(x));
    }
    // The synthetic target of the same rows with the column left out (all 0).
    Eigen::MatrixXd numeric = data.X;
    numeric.col(0).setZero();
    const auto without = FeatureSpace::build(numeric, p);
    EXPECT_TRUE(test_support::same_bits(fs->split_target, without->split_target));

    for (const double bad : {-1.0, 0.5, 255.0}) {
        Eigen::MatrixXd X = data.X;
        X(3, 0) = bad;
        const std::string message =
            test_support::thrown_message<std::invalid_argument>([&] { space_of(X, p, {1, 0}); });
        EXPECT_TRUE(test_support::contains(message, "feature 0 is categorical")) << message;
    }
}
