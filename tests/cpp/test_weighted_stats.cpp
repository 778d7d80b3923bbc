// Weighted statistics: a row of integer weight w counts as w copies of it.
// Every expectation is computed on the repeated values with the unweighted
// helpers (or plain loops).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "orma/order_stats.hpp"
#include "orma/weighted_stats.hpp"
#include "test_support.hpp"

namespace {

// Checks the weighted order, median and moments against a reference built by writing each value
// out as often as its weight says. The shared case list feeds the first three tests, which expand
// each case and compare the weighted result with the plain one. Ranks and medians must match
// exactly, while moments get a small tolerance. The last test uses hand-worked numbers to cover
// strided input.
struct Case {
    std::vector<double> values;
    std::vector<double> weights;  // integers
};

// Copies come out in input order, not sorted, so the rank test sorts them itself. The cast
// truncates, so a fractional weight would lose its fraction here and the reference would no longer
// match.
std::vector<double> repeated(const Case& c) {
    std::vector<double> out;
    for (std::size_t i = 0; i < c.values.size(); ++i) {
        for (int k = 0; k < static_cast<int>(c.weights[i]); ++k) out.push_back(c.values[i]);
    }
    return out;
}

std::vector<Case> cases() {
    std::vector<Case> out = {
        {{5.0}, {1.0}},
        {{5.0}, {4.0}},
        {{1.0, 2.0}, {1.0, 1.0}},  // even count: the mean of the middle two
        {{1.0, 2.0}, {2.0, 1.0}},  // odd total weight
        {{3.0, 1.0, 2.0}, {1.0, 3.0, 2.0}},
        {{2.0, 2.0, 2.0, 7.0}, {1.0, 2.0, 1.0, 4.0}},  // ties, even total
    };
    // The fixed seed makes the random cases the same on every call, so a failure can be
    // reproduced.
    test_support::Lcg g(11);
    for (int n : {7, 50, 301}) {
        Case c;
        for (int i = 0; i < n; ++i) {
            c.values.push_back(std::round(g.normal() * 4.0) / 2.0);  // many ties
            c.weights.push_back(1.0 + std::floor(g.uniform() * 5.0));
        }
        out.push_back(c);
    }
    return out;
}

}  // namespace

TEST(WeightedStats, RanksAreThoseOfTheRepeatedValues) {
    for (const Case& c : cases()) {
        std::vector<double> copies = repeated(c);
        std::sort(copies.begin(), copies.end());
        const orma::WeightedOrder order = orma::weighted_order(c.values.data(), c.weights.data(), c.values.size());
        // Stops the test on a mismatch, since the rank loop below takes its range from the copies.
        // Sums of small integers are exact in a double, so equality is fair.
        ASSERT_EQ(order.total(), static_cast<double>(copies.size()));
        for (std::size_t r = 0; r < copies.size(); ++r) {
            // For values 3, 1, 2 with weights 1, 3, 2 the copies are 1, 1, 1, 2, 2, 3, so rank 3
            // gives 2.
            EXPECT_EQ(order.at(static_cast<double>(r)), copies[r]) << "rank " << r;
        }
        // Positions beyond the ends clamp to the extremes.
        EXPECT_EQ(order.at(-3.0), copies.front());
        EXPECT_EQ(order.at(static_cast<double>(copies.size()) + 2.0), copies.back());
    }
}

TEST(WeightedStats, MedianIsTheMedianOfTheRepeatedValues) {
    for (const Case& c : cases()) {
        const orma::WeightedOrder order = orma::weighted_order(c.values.data(), c.weights.data(), c.values.size());
        // Values 2, 2, 2, 7 with weights 1, 2, 1, 4 give four 2s and four 7s, hence 4.5.
        EXPECT_EQ(orma::weighted_median(order), orma::median(repeated(c)));
    }
    // Empty input yields NaN, which compares unequal even to itself, hence isnan.
    EXPECT_TRUE(std::isnan(orma::weighted_median(orma::weighted_order(nullptr, nullptr, 0))));
}

TEST(WeightedStats, MomentsAreThoseOfTheRepeatedValues) {
    for (const Case& c : cases()) {
        const std::vector<double> copies = repeated(c);
        double mean = 0.0;
        for (double v : copies) mean += v;
        mean /= static_cast<double>(copies.size());
        double variance = 0.0;
        for (double v : copies) variance += (v - mean) * (v - mean);
        // Divides by the total weight, not by one less.
        variance /= static_cast<double>(copies.size());
        const orma::WeightedMoments m = orma::weighted_moments(c.values.data(), 1, c.weights.data(), c.values.size());
        // The tolerance is relative for large means and absolute near zero, because the two sums
        // may round differently.
        EXPECT_NEAR(m.mean, mean, 1e-12 * (1.0 + std::abs(mean)));
        EXPECT_NEAR(m.variance, variance, 1e-12 * (1.0 + variance));
    }
}

TEST(WeightedStats, MomentsReadStridedValues) {
    // Every other entry of a row-major pair of columns.
    const std::vector<double> interleaved = {1.0, 100.0, 3.0, 100.0, 8.0, 100.0};
    const std::vector<double> w = {1.0, 2.0, 1.0};
    // A stride of 1 would read 1, 100, 3 and give a mean of 51 instead of 3.75.
    const orma::WeightedMoments m = orma::weighted_moments(interleaved.data(), 2, w.data(), 3);
    EXPECT_DOUBLE_EQ(m.mean, (1.0 + 6.0 + 8.0) / 4.0);
    const double mean = 15.0 / 4.0;
    EXPECT_DOUBLE_EQ(m.variance,
                     ((1 - mean) * (1 - mean) + 2 * (3 - mean) * (3 - mean) + (8 - mean) * (8 - mean)) / 4.0);
}
