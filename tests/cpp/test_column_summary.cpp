// Bins of a column from a summary of its values (distinct values with their
// counts or weights), as rows held in several places are binned: the same
// bins as the column's own rows give.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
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
