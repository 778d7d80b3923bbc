#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "orma/binner.hpp"
#include "test_support.hpp"

using orma::CodeMatrix;
using test_support::bin_codes;
using test_support::column;
using test_support::expect_throw_exact;
using test_support::fit_bins;

namespace {

std::vector<double> iota(int n) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(i);
    return v;
}

}  // namespace

// One column per case, through the column functions. Edges follow from the
// rank positions round(k / K * (n - 1)), K = min(distinct count, n_bins),
// and thinning.
TEST(ColumnBins, EdgesAndCodesOfSingleColumns) {
    const double one_up = std::nextafter(1.0, 2.0);
    const double two_up = std::nextafter(one_up, 2.0);
    std::vector<double> mostly_zero(90, 0.0);
    for (int v = 1; v <= 10; ++v) mostly_zero.push_back(v);
    std::vector<int> mostly_zero_codes(90, 0);
    mostly_zero_codes.insert(mostly_zero_codes.end(), 10, 1);

    const struct {
        const char* name;
        std::vector<double> values;
        int n_bins;
        std::vector<double> edges;
        bool binary;
        std::vector<int> codes;
    } cases[] = {
        // K = 3, positions 0, round(2/3) = 1, round(4/3) = 1, 2: candidates
        // a, b, b, c thin to (a, b, c); c is at the last edge and gets E - 2.
        {"three distinct values", {0.5, -1.0, 2.0}, 32, {-1.0, 0.5, 2.0}, false, {1, 0, 1}},
        {"two values", {0, 1, 1, 0, 1}, 32, {0, 1}, true, {0, 1, 1, 0, 1}},
        {"constant column", {3.25, 3.25, 3.25}, 32, {3.25, 3.25}, true, {0, 0, 0}},
        // n = 10, K = 4: positions 0, 2.25 -> 2, 4.5 -> 5 (half away from
        // zero), 6.75 -> 7, 9.
        {"four bins of 0..9", iota(10), 4, {0, 2, 5, 7, 9}, false, {0, 0, 1, 1, 1, 2, 2, 3, 3, 3}},
        // K = 2: positions 0, 4.5 -> 5, 9.
        {"two bins of 0..9", iota(10), 2, {0, 5, 9}, false, {0, 0, 0, 0, 0, 1, 1, 1, 1, 1}},
        // 90 zeros then 1..10: K = 11, positions 9k; ranks 0..89 are 0, rank
        // 90 is 1 and rank 99 is 10, so the candidates are ten zeros, 1, 10.
        {"ninety percent repeated", mostly_zero, 32, {0, 1, 10}, false, mostly_zero_codes},
        // K = 4, n = 4: positions 0, 0.75 -> 1, 1.5 -> 2, 2.25 -> 2, 3. The
        // candidate one ulp above 1 is within 1e-15 of the kept 1 and is dropped.
        {"thinning tolerance", {0, 1, one_up, 2}, 32, {0, 1, 2}, false, {0, 1, 1, 1}},
        // Three distinct values all within 1e-15: only the first candidate
        // survives thinning, so the edges fall back to (smallest, largest).
        {"edges fall back to range", {1.0, one_up, two_up}, 32, {1.0, two_up}, false, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> sorted = orma::sorted_values(c.values.data(), c.values.size());
        const std::vector<double> distinct = orma::distinct_values(sorted);
        const bool binary = distinct.size() <= 2;
        EXPECT_EQ(binary, c.binary);
        const std::vector<double> edges = orma::column_bin_edges(sorted, distinct, c.n_bins);
        EXPECT_EQ(edges, c.edges);
        std::vector<std::uint8_t> codes(c.values.size());
        test_support::codes_of_column(edges, binary, c.values.data(), c.values.size(), codes.data(), 1);
        EXPECT_EQ(std::vector<int>(codes.begin(), codes.end()), c.codes);
    }
}

TEST(ColumnBins, ThousandDistinctValuesGiveThirtyThreeQuantileEdges) {
    // Value of rank r is r / 2 - 100; rows hold the ranks in a scrambled
    // order (7919 is coprime to 1000, so i -> 7919 i mod 1000 is a permutation).
    const int n = 1000;
    std::vector<int> rank(n);
    std::vector<double> values(n);
    for (int i = 0; i < n; ++i) {
        rank[i] = (i * 7919) % n;
        values[i] = rank[i] * 0.5 - 100.0;
    }
    const test_support::ColumnBins b = fit_bins(column(values), 32);
    ASSERT_EQ(b.edges[0].size(), 33u);

    // Positions round(k * 999 / 32) with halves away from zero, in integers:
    // floor((2 * 999 k + 32) / 64).
    std::vector<int> pos;
    for (int k = 0; k <= 32; ++k) pos.push_back((2 * 999 * k + 32) / 64);
    EXPECT_EQ(pos[1], 31);    // 31.22
    EXPECT_EQ(pos[16], 500);  // 499.5 rounds up
    EXPECT_EQ(pos[32], 999);
    for (int k = 0; k <= 32; ++k) {
        EXPECT_EQ(b.edges[0][static_cast<std::size_t>(k)], pos[k] * 0.5 - 100.0) << "edge " << k;
    }

    const CodeMatrix codes = bin_codes(b, column(values));
    std::set<int> used;
    for (int i = 0; i < n; ++i) {
        // Code = last k with pos[k] <= rank, at most 31.
        int want = 0;
        for (int k = 0; k <= 32; ++k)
            if (pos[k] <= rank[i]) want = k;
        want = std::min(want, 31);
        ASSERT_EQ(codes(i, 0), want) << "row " << i << " rank " << rank[i];
        used.insert(codes(i, 0));
    }
    EXPECT_EQ(used.size(), 32u);
    EXPECT_EQ(*used.rbegin(), 31);
}

TEST(ColumnBins, CodesOfNewValues) {
    Eigen::MatrixXd X(10, 2);
    for (int i = 0; i < 10; ++i) {
        X(i, 0) = i;          // binned, edges (0, 2, 5, 7, 9)
        X(i, 1) = i % 2 * 4;  // binary, edges (0, 4), midpoint 2
    }
    const test_support::ColumnBins b = fit_bins(X, 4);
    EXPECT_EQ(b.binary, (std::vector<bool>{false, true}));
    ASSERT_EQ(b.edges[1], (std::vector<double>{0, 4}));

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double binned_value;
        int binned_code;
        double binary_value;
        int binary_code;
    } cases[] = {
        {-50.0, 0, -50.0, 0},  // below the first edge
        {2.0, 1, 2.0, 0},      // on an interior edge / on the midpoint
        {4.999, 1, 2.001, 1},  // just below an edge / just above the midpoint
        {5.0, 2, 4.0, 1},
        {9.0, 3, 100.0, 1},  // last edge: E - 2
        {1e9, 3, 0.0, 0},
        {nan, 3, nan, 0},  // NaN: E - 2 in a binned column, 0 in a binary one
    };
    Eigen::MatrixXd Y(static_cast<Eigen::Index>(std::size(cases)), 2);
    for (std::size_t r = 0; r < std::size(cases); ++r) {
        Y(static_cast<Eigen::Index>(r), 0) = cases[r].binned_value;
        Y(static_cast<Eigen::Index>(r), 1) = cases[r].binary_value;
    }
    const CodeMatrix codes = bin_codes(b, Y);
    for (std::size_t r = 0; r < std::size(cases); ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(codes(static_cast<Eigen::Index>(r), 0), cases[r].binned_code);
        EXPECT_EQ(codes(static_cast<Eigen::Index>(r), 1), cases[r].binary_code);
    }
}

TEST(ColumnBins, CodesAreStoredRowMajor) {
    static_assert(CodeMatrix::IsRowMajor);
    Eigen::MatrixXd X(4, 3);
    // clang-format off
    X << 0, 1, 10,
         1, 0, 20,
         2, 1, 30,
         3, 0, 40;
    // clang-format on
    const CodeMatrix codes = bin_codes(fit_bins(X, 32), X);
    ASSERT_EQ(codes.rows(), 4);
    ASSERT_EQ(codes.cols(), 3);
    // Row i's codes sit at data()[3 i ... 3 i + 2].
    const std::uint8_t expected[4][3] = {{0, 1, 0}, {1, 0, 1}, {2, 1, 2}, {2, 0, 2}};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(codes.data()[3 * i + j], expected[i][j]) << i << "," << j;
}

TEST(ColumnBins, MaximumBinCountFitsInOneByte) {
    // 300 distinct values, 256 bins: the positions round(k * 299 / 256) step
    // by more than one, so all 257 candidates are distinct edges.
    const Eigen::MatrixXd X = column(iota(300));
    const test_support::ColumnBins b = fit_bins(X, 256);
    EXPECT_EQ(b.edges[0].size(), 257u);
    const CodeMatrix codes = bin_codes(b, X);
    EXPECT_EQ(codes(0, 0), 0);
    EXPECT_EQ(codes(299, 0), 255);
}

TEST(ColumnBins, BinCountMustFitInOneByteCode) {
    const struct {
        std::int32_t n_bins;
        const char* message;  // null: accepted
    } cases[] = {
        {-3, "n_bins must be >= 2"},
        {0, "n_bins must be >= 2"},
        {1, "n_bins must be >= 2"},
        {2, nullptr},
        {256, nullptr},
        {257, "n_bins must be <= 256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n_bins);
        if (c.message == nullptr) {
            EXPECT_NO_THROW(orma::check_n_bins(c.n_bins));
        } else {
            expect_throw_exact<std::invalid_argument>([&] { orma::check_n_bins(c.n_bins); }, c.message);
        }
    }
}

namespace {

bool same_doubles(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

bool same_double(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Columns whose bins are easy to get wrong without sorting: ties at the
// quantile ranks, -0 beside 0, heavy repetition, a range too wide for
// equal slices, skewed values, missing values, and counts of distinct
// values at and around the bin count.
std::vector<std::pair<std::string, std::vector<double>>> scan_columns() {
    test_support::Lcg g(17);
    std::vector<std::pair<std::string, std::vector<double>>> out;
    const auto make = [&](const std::string& name, std::size_t n, auto value) {
        std::vector<double> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = value(i);
        out.emplace_back(name, std::move(v));
    };
    make("uniform", 20000, [&](std::size_t) { return g.uniform() * 3.0 - 1.5; });
    make("mostly one value", 20000, [&](std::size_t i) { return i % 10 == 0 ? g.uniform() : 0.5; });
    make("signed zeros and steps", 20000, [&](std::size_t i) {
        const double steps[] = {-2.0, -0.0, 0.0, 0.0, 1.0, 3.0};
        return i % 2 == 0 ? steps[i % 6] : std::round(g.normal() * 40.0) / 4.0;
    });
    make("zeros at the top", 9000, [&](std::size_t i) {
        return i % 3 == 0 ? (i % 2 == 0 ? -0.0 : 0.0) : -g.uniform();
    });
    make("32 values", 20000, [&](std::size_t i) { return static_cast<double>(i % 32) * 0.25; });
    make("33 values", 20000, [&](std::size_t i) { return static_cast<double>(i % 33) * 0.25; });
    make("two values", 5000, [&](std::size_t i) { return i % 7 == 0 ? 1.0 : -1.0; });
    make("one value", 5000, [&](std::size_t) { return 2.5; });
    make("huge range", 20000, [&](std::size_t i) { return i % 5 == 0 ? (i % 2 == 0 ? 1e308 : -1e308) : g.normal(); });
    make("skewed", 30000, [&](std::size_t) { return std::exp(12.0 * g.normal()); });
    make("missing", 20000, [&](std::size_t i) {
        return i % 4 == 0 ? std::numeric_limits<double>::quiet_NaN() : g.normal();
    });
    make("few rows", 300, [&](std::size_t) { return g.normal(); });
    return out;
}

}  // namespace

// scan_column gives, bit for bit, what sorting the column gives: its
// distinct values where there are at most n_bins, else the quantile edges
// and the first and last distinct values; bin_codes_and_largest the codes of
// bin_codes_of_column's rule and, per code, the largest value below the next
// edge as the sorted distinct values hold it.
TEST(ColumnScan, GivesTheBinsOfTheSortedColumnBitForBit) {
    for (const auto& [name, values] : scan_columns()) {
        SCOPED_TRACE(name);
        std::vector<double> sorted = orma::sorted_values(values.data(), values.size());
        while (!sorted.empty() && std::isnan(sorted.back())) sorted.pop_back();
        const std::vector<double> distinct = orma::distinct_values(sorted);
        const orma::ColumnScan scan = orma::scan_column(values.data(), values.size(), 32);
        EXPECT_EQ(scan.present, sorted.size());
        if (distinct.size() <= 32) {
            EXPECT_TRUE(scan.few);
            EXPECT_TRUE(same_doubles(scan.distinct, distinct));
            continue;
        }
        ASSERT_FALSE(scan.few);
        const std::vector<double> edges = orma::column_bin_edges(sorted, distinct, 32);
        EXPECT_TRUE(same_doubles(scan.edges, edges));
        EXPECT_TRUE(same_double(scan.lowest, distinct.front()));
        EXPECT_TRUE(same_double(scan.highest, distinct.back()));

        std::vector<std::uint8_t> codes(values.size());
        std::vector<double> largest;
        orma::bin_codes_and_largest(edges, values.data(), values.size(), codes.data(), 1, 33, largest);
        for (std::size_t i = 0; i < values.size(); ++i) {
            // (number of edges <= x) - 1, clamped; NaN its own code.
            std::ptrdiff_t want = 33;
            if (!std::isnan(values[i])) {
                want = std::count_if(edges.begin(), edges.end(), [&](double e) { return e <= values[i]; }) - 1;
                want = std::clamp<std::ptrdiff_t>(want, 0, static_cast<std::ptrdiff_t>(edges.size()) - 2);
            }
            ASSERT_EQ(codes[i], want) << i << " " << values[i];
        }
        for (std::size_t k = 0; k + 3 <= edges.size(); ++k) {
            const auto below = std::lower_bound(distinct.begin(), distinct.end(), edges[k + 1]);
            EXPECT_TRUE(same_double(largest[k], *(below - 1))) << k;
        }
    }
}

// The codes of values anywhere: below, between, on and above the edges, and
// edges in a narrow range inside a wide one (most values beyond them).
TEST(ColumnScan, CodesOfAnyValueFollowTheEdges) {
    test_support::Lcg g(23);
    const std::vector<std::vector<double>> edge_sets = {
        {0.0, 0.1, 0.2, 0.25, 0.26, 0.9, 1.0},
        {-1e-300, 0.0, 1e-300},
        {1.0, 1.0 + 1e-15, 1.0 + 2e-15, 5.0},
        {-3.0, 7.0},
        {-1e308, 1.0, 1e308},  // a range beyond the largest double
    };
    for (const auto& edges : edge_sets) {
        std::vector<double> values;
        for (const double e : edges) {
            values.push_back(e);
            values.push_back(std::nextafter(e, -1e300));
            values.push_back(std::nextafter(e, 1e300));
        }
        for (int i = 0; i < 2000; ++i) values.push_back((g.uniform() - 0.5) * 20.0);
        for (const double far : {-1.7e308, 1.7e308, -1e300, 1e300}) values.push_back(far);
        values.push_back(std::numeric_limits<double>::quiet_NaN());
        std::vector<std::uint8_t> codes(values.size());
        orma::bin_codes_of_column(edges, values.data(), values.size(), codes.data(), 1);
        for (std::size_t i = 0; i < values.size(); ++i) {
            // NaN counts as above every edge.
            std::ptrdiff_t want = static_cast<std::ptrdiff_t>(edges.size()) - 1;
            if (!std::isnan(values[i])) {
                want = std::count_if(edges.begin(), edges.end(), [&](double e) { return e <= values[i]; }) - 1;
            }
            want = std::clamp<std::ptrdiff_t>(want, 0, static_cast<std::ptrdiff_t>(edges.size()) - 2);
            ASSERT_EQ(codes[i], want) << i << " " << values[i];
        }
    }
}
