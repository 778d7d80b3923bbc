// Sorting and searching helpers that the binning and the split tables rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "orma/binner.hpp"
#include "orma/order_stats.hpp"
#include "test_support.hpp"

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST(OrderStats, SortedValuesMatchComparisonSortWithNaNLast) {
    test_support::Lcg g(7);
    std::vector<std::vector<double>> columns = {
        {},
        {3.0},
        {-0.0, 0.0, -1e-300, 1e-300, -kInf, kInf, 5.0, -5.0, 5.0},
        {kNaN, 2.0, kNaN, -2.0, 1.0},
        {1e300, -1e300, 4.9e-324, -4.9e-324, 0.0},
    };
    std::vector<double> big(5000);
    // Rounding before the division by 7 sends nearby draws to the same double: 0.62 and 0.625
    // times 50 both round to 31 and give 31 / 7.
    for (double& v : big) v = std::round(g.normal() * 50.0) / 7.0;  // many duplicates, both signs
    columns.push_back(big);
    for (const auto& column : columns) {
        const std::vector<double> got = orma::sorted_values(column.data(), column.size());
        std::vector<double> numbers;
        std::size_t nans = 0;
        for (double v : column) {
            // NaN is kept out of the reference sort because std::sort needs a strict weak
            // ordering, which < does not give once a NaN is in the range.
            if (std::isnan(v)) {
                ++nans;
            } else {
                numbers.push_back(v);
            }
        }
        std::sort(numbers.begin(), numbers.end());
        ASSERT_EQ(got.size(), column.size());
        // The comparison treats -0.0 and 0.0 as equal, so the order of the two zeros is left open.
        // NaN never equals itself, hence the separate isnan loop below.
        for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(got[i], numbers[i]) << i;
        for (std::size_t i = numbers.size(); i < got.size(); ++i) EXPECT_TRUE(std::isnan(got[i])) << i;
        EXPECT_EQ(nans, got.size() - numbers.size());
    }
}

TEST(OrderStats, BoundIndicesMatchTheStandardSearches) {
    test_support::Lcg g(8);
    for (int trial = 0; trial < 2000; ++trial) {
        std::vector<double> a(static_cast<std::size_t>(g.uniform() * 40));
        for (double& v : a) v = std::floor(g.uniform() * 10.0);
        std::sort(a.begin(), a.end());
        // With draws in [0, 1), x runs from -1 to 10.5 in half steps while the values are 0 to 9,
        // so it also falls below and above all of them.
        const double x = std::floor(g.uniform() * 24.0) / 2.0 - 1.0;  // on and between values
        EXPECT_EQ(orma::upper_bound_index(a, x),
                  static_cast<std::size_t>(std::upper_bound(a.begin(), a.end(), x) - a.begin()));
        EXPECT_EQ(orma::lower_bound_index(a, x),
                  static_cast<std::size_t>(std::lower_bound(a.begin(), a.end(), x) - a.begin()));
    }
    const std::vector<double> a = {1.0, 2.0, 2.0, 3.0};
    // std::lower_bound would return 0 for a NaN, since no element compares less than it, so the
    // NaN answers are checked against fixed numbers instead.
    EXPECT_EQ(orma::upper_bound_index(a, kNaN), 4u);  // NaN counts as above everything
    EXPECT_EQ(orma::lower_bound_index(a, kNaN), 4u);
    EXPECT_EQ(orma::upper_bound_index({}, 1.0), 0u);
}
