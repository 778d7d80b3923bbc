// Bins of a column from a summary of its values (distinct values with their
// counts or weights), as rows held in several places are binned: the same
// bins as the column's own rows give.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "orma/feature_space.hpp"
#include "test_support.hpp"

namespace {

// Columns of many kinds: continuous, heavily repeated values, a skewed
// column, two values, one value, and missing values in two of them.
Eigen::MatrixXd mixed_columns(Eigen::Index n) {
    Eigen::MatrixXd X = test_support::normal_matrix(n, 6, 91);
    for (Eigen::Index i = 0; i < n; ++i) {
        X(i, 1) = std::round(3.0 * X(i, 1));  // repeated values
        X(i, 2) = std::exp(2.0 * X(i, 2));    // skewed
        X(i, 3) = X(i, 3) > 0.4 ? 7.0 : 2.0;  // two values
        X(i, 4) = 5.0;                        // one value
        if (i % 7 == 3) X(i, 0) = std::numeric_limits<double>::quiet_NaN();
        if (i % 5 == 1) X(i, 1) = std::numeric_limits<double>::quiet_NaN();
    }
    return X;
}

// The column's distinct non-missing whitened values, ascending, with the
// rows' counts or weights, summed part by part as merged summaries are.
void summary_of(const Eigen::VectorXd& z, const Eigen::VectorXd* w, std::vector<double>& distinct,
                std::vector<double>& counts) {
    std::map<double, double> parts[2];
    for (Eigen::Index i = 0; i < z.size(); ++i) {
        if (std::isnan(z[i])) continue;
        parts[i % 2][z[i]] += w != nullptr ? (*w)[i] : 1.0;
    }
    std::map<double, double> merged = parts[0];
    for (const auto& [value, count] : parts[1]) merged[value] += count;
    distinct.clear();
    counts.clear();
    for (const auto& [value, count] : merged) {
        distinct.push_back(value);
        counts.push_back(count);
    }
}

}  // namespace

TEST(ColumnSummary, GivesTheBinsOfTheColumnsRows) {
    const Eigen::MatrixXd X = mixed_columns(700);
    test_support::Lcg g(92);
    Eigen::VectorXd weights(X.rows());
    // Weights exact in binary, so that sums in any order agree.
    for (Eigen::Index i = 0; i < X.rows(); ++i)
        weights[i] = 0.25 * static_cast<double>(1 + (g.uniform() < 0.5 ? 1 : 6));
    for (const bool weighted : {false, true}) {
        for (const bool consistent : {true, false}) {
            for (const std::int32_t n_bins : {8, 32}) {
                SCOPED_TRACE(std::to_string(weighted) + " " + std::to_string(consistent) + " " +
                             std::to_string(n_bins));
                orma::OrmaParams params;
                params.consistent_thresholds = consistent;
                params.n_bins = n_bins;
                params.missing_values = true;
                const Eigen::VectorXd* w = weighted ? &weights : nullptr;
                const auto fs = orma::FeatureSpace::build(X, params, true, w);
                std::size_t binned = 0;
                std::size_t binary = 0;
                for (Eigen::Index j = 0; j < X.cols(); ++j) {
                    std::vector<double> distinct;
                    std::vector<double> counts;
                    summary_of(fs->whitened.col(j), w, distinct, counts);
                    const orma::ColumnBins bins = orma::column_bins_of_summary(distinct, counts, params);
                    if (bins.binary) {
                        ASSERT_LT(binary, fs->binary_features.size());
                        EXPECT_EQ(fs->binary_features[binary], j);
                        EXPECT_EQ(bins.binary_threshold, fs->binary_thresholds[binary]);
                        ++binary;
                    } else {
                        ASSERT_LT(binned, fs->binned_features.size());
                        EXPECT_EQ(fs->binned_features[binned], j);
                        EXPECT_EQ(bins.edges, fs->bin_edges[binned]);
                        EXPECT_EQ(bins.thresholds, fs->thresholds[binned]);
                        ++binned;
                    }
                }
                EXPECT_EQ(binned, fs->binned_features.size());
                EXPECT_EQ(binary, fs->binary_features.size());
                EXPECT_GE(binned, 3U);
                EXPECT_EQ(binary, 2U);
            }
        }
    }
}

TEST(ColumnSummary, RefusesSummariesWithoutValuesOrCounts) {
    const orma::OrmaParams params;
    EXPECT_THROW(orma::column_bins_of_summary({}, {}, params), std::invalid_argument);
    EXPECT_THROW(orma::column_bins_of_summary({1.0, 2.0, 3.0}, {1.0, 1.0}, params), std::invalid_argument);
}

// The magnitudes a fit can square: values up to +-2^400 and spreads from
// 2^-400 (a constant column of any value within them passes); beyond, the
// first such column is named with its problem. Missing values take no part.
TEST(ColumnMagnitudes, RefuseTheFirstColumnBeyondTheSquaresOfADouble) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double top = std::ldexp(1.0, 400);
    const double bottom = std::ldexp(1.0, -400);
    const std::string too_large =
        ": values beyond +-2^400 (about 2.6e+120) overflow the sums of squares a fit takes; "
        "rescale the feature";
    const std::string too_narrow =
        ": a spread below 2^-400 (about 3.9e-121) underflows the sums of squares a fit "
        "takes; rescale the feature";
    const struct {
        const char* name;
        std::vector<double> first;
        std::vector<double> second;
        std::string message;  // empty: accepted
    } cases[] = {
        {"at the bounds", {-top, 1.0, top}, {0.0, bottom, nan}, ""},
        {"constant, tiny or large", {1e-300, 1e-300, 1e-300}, {-top, -top, nan}, ""},
        {"missing everywhere", {nan, nan, nan}, {1.0, 2.0, 3.0}, ""},
        {"just above the largest",
         {1.0, 2.0, 3.0},
         {0.5, std::nextafter(top, 1e300), 1.0},
         "feature 1 holds 2.582249878086909e+120" + too_large},
        {"the largest double, negative",
         {1.0, -std::numeric_limits<double>::max(), 0.0},
         {0.5, 1e300, 1.0},
         "feature 0 holds -1.7976931348623157e+308" + too_large},
        {"just below the narrowest spread",
         {nan, 0.0, std::ldexp(1.0, -401)},
         {1.0, 1e200, 1.0},
         "feature 0 spans only 1.9362959574246591e-121 (0 to 1.9362959574246591e-121)" + too_narrow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Eigen::MatrixXd X(3, 2);
        for (Eigen::Index i = 0; i < 3; ++i) {
            X(i, 0) = c.first[static_cast<std::size_t>(i)];
            X(i, 1) = c.second[static_cast<std::size_t>(i)];
        }
        for (const int threads : {1, 2}) {
            if (c.message.empty()) {
                EXPECT_NO_THROW(orma::check_column_magnitudes(X, orma::Threads(threads)));
            } else {
                test_support::expect_throw_exact<std::invalid_argument>(
                    [&] { orma::check_column_magnitudes(X, orma::Threads(threads)); }, c.message);
            }
        }
    }
}

// The feature space checks the columns with relative floors only.
TEST(ColumnMagnitudes, AreCheckedByTheFeatureSpaceWithRelativeFloors) {
    Eigen::MatrixXd X = test_support::normal_matrix(30, 2, 4);
    X(7, 1) = 1e300;
    orma::OrmaParams params;
    EXPECT_NO_THROW(orma::FeatureSpace::build(X, params));
    params.relative_floors = true;
    test_support::expect_throw_exact<std::invalid_argument>(
        [&] { orma::FeatureSpace::build(X, params); },
        "feature 1 holds 1e+300: values beyond +-2^400 (about 2.6e+120) overflow the sums of squares a fit takes; "
        "rescale the feature");
}
