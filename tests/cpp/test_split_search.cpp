#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "orma/binner.hpp"
#include "orma/split_search.hpp"
#include "test_support.hpp"

using orma::CodeMatrix;
using orma::SplitCandidate;
using orma::SplitInputs;
using test_support::all_rows;
using test_support::vec;

namespace {

// Ten rows. Column 0 is the row index 0..9 and column 1 a scrambled copy
// (3 i mod 10); with 4 bins both have edges and candidate thresholds
// (0, 2, 5, 7, 9), so values 0-1 get code 0, 2-4 code 1, 5-6 code 2 and
// 7-9 code 3. Columns 2 to 6 are two-valued:
//   2: -1 for rows 0..3, +1 for rows 4..9
//   3: -1 for rows 0..4, +1 for rows 5..9
//   4: +1 everywhere (nothing is <= 0)
//   5: a copy of column 2
//   6: 0 for rows 0..4, 1 for rows 5..9 (0 lies on the threshold)
struct TenRows {
    Eigen::MatrixXd Z{10, 7};
    TenRows() {
        for (int i = 0; i < 10; ++i) {
            Z(i, 0) = i;
            Z(i, 1) = (3 * i) % 10;
            Z(i, 2) = i <= 3 ? -1 : 1;
            Z(i, 3) = i <= 4 ? -1 : 1;
            Z(i, 4) = 1;
            Z(i, 5) = Z(i, 2);
            Z(i, 6) = i <= 4 ? 0 : 1;
        }
    }

    // Codes and candidate thresholds of the given binned columns, B = 4.
    SplitCandidate binned(const std::vector<std::int32_t>& binned_features, const std::vector<double>& target,
                          std::int64_t leaf, bool l1, const std::vector<std::int32_t>& rows, bool portable,
                          bool squares = true) const {
        const CodeMatrix codes = test_support::codes_of_columns(Z, binned_features, 4);
        const auto th = test_support::distinct_thresholds(Z, binned_features, 4);
        const std::vector<std::int32_t> no_binary;
        const Eigen::VectorXd t = vec(target);
        SplitInputs in{codes, binned_features, no_binary, th, t, leaf, 4, l1};
        in.portable_histograms = portable;
        in.bin_squares = squares;
        return test_support::binned_split_of_rows(Z, in, rows);
    }

    SplitCandidate binary(const std::vector<std::int32_t>& binary_features, const std::vector<double>& target,
                          bool l1) const {
        const CodeMatrix codes(10, 0);
        const std::vector<std::int32_t> no_binned;
        const std::vector<std::vector<double>> th;
        const Eigen::VectorXd t = vec(target);
        const SplitInputs in{codes, no_binned, binary_features, th, t, 1, 4, l1};
        return test_support::binary_split_of_rows(Z, in, all_rows(10));
    }
};

const std::vector<double> kRamp{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
const std::vector<double> kStepAt5{0, 0, 0, 0, 0, 1, 1, 1, 1, 1};
const std::vector<double> kStepAt7{0, 0, 0, 0, 0, 0, 0, 1, 1, 1};
const std::vector<double> kZeros(10, 0.0);

void expect_candidate(const SplitCandidate& got, bool found, std::int32_t feature, double threshold, double gain) {
    EXPECT_EQ(got.found, found);
    if (!found) {
        EXPECT_EQ(got.feature, -1);
        EXPECT_EQ(got.gain, -1.0);
        return;
    }
    EXPECT_EQ(got.feature, feature);
    EXPECT_EQ(got.threshold, threshold);
    EXPECT_NEAR(got.gain, gain, 1e-9);
}

}  // namespace

// Thresholds of a column as a feature space computes them: sorted values,
// distinct values, quantiles of those.
TEST(CandidateThresholds, QuantilesOfDistinctValues) {
    std::vector<double> ten(10);
    for (int i = 0; i < 10; ++i) ten[static_cast<std::size_t>(i)] = 9 - i;
    const struct {
        const char* name;
        std::vector<double> column;
        std::int32_t n_bins;
        std::vector<double> want;
    } cases[] = {
        // R = 10, Q = 4: ranks round(9k/4) = 0, 2, 5 (4.5 rounds up), 7, 9.
        {"ten values, 4 bins", ten, 4, {0, 2, 5, 7, 9}},
        // R = 10, Q = 10: ranks round(9k/10) = 1, 2, 3, 4, 5 (4.5), 5 (5.4),
        // 6, 7, 8, 9 after u[0].
        {"ten values, 32 bins", ten, 32, {0, 1, 2, 3, 4, 5, 5, 6, 7, 8, 9}},
        // Distinct values 1, 3, 5, 9 (R = 4, Q = 4): ranks round(3k/4) =
        // 0, 1, 2, 2, 3. Quantiles of all ten values would favour 1 and 9.
        {"duplicates ignored", {5, 5, 1, 1, 1, 3, 3, 9, 9, 9}, 32, {1, 3, 5, 5, 9}},
        // Distinct -4, 2, 7: ranks 0, round(2/3) = 1, round(4/3) = 1, 2.
        {"three distinct values", {2, 7, 7, 7, 2, 2, -4, 7, 7, 7}, 32, {-4, 2, 2, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> sorted = orma::sorted_values(c.column.data(), c.column.size());
        EXPECT_EQ(orma::thresholds_of_distinct(orma::distinct_values(sorted), c.n_bins), c.want);
    }
    EXPECT_TRUE(orma::thresholds_of_distinct({}, 32).empty());
}

TEST(L1HistogramCost, DeviationFromMedianBin) {
    const struct {
        const char* name;
        std::map<int, std::int64_t> bins;
        std::int64_t total;
        std::int64_t want;
    } cases[] = {
        {"empty", {}, 0, 0},
        {"one bin", {{5, 3}}, 3, 0},
        // (2 + 1) / 2 = 1: bin 0 already reaches it.
        {"two ends", {{0, 1}, {31, 1}}, 2, 31},
        // (3 + 1) / 2 = 2 is reached at bin 10, not at bin 0.
        {"odd total", {{0, 1}, {10, 2}}, 3, 10},
        // (4 + 1) / 2 = 2 is reached at bin 4: 2 + 0 + 5 + 16.
        {"four bins", {{2, 1}, {4, 1}, {9, 1}, {20, 1}}, 4, 23},
        // Counts never reach (5 + 1) / 2 = 3: the median bin is 31.
        {"total above counts", {{0, 1}}, 5, 31},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::int64_t h[32] = {};
        for (const auto& [bin, count] : c.bins) h[bin] = count;
        EXPECT_EQ(orma::l1_histogram_cost(h, c.total), c.want);
    }
}

TEST(L1MedianCost, DeviationFromValueOfMiddleRank) {
    const struct {
        const char* name;
        std::vector<double> v;
        double want;
    } cases[] = {
        {"empty", {}, 0},
        {"single", {4}, 0},
        {"odd, median not mean", {0, 0, 9}, 9},
        {"odd unsorted", {3, 1, 2}, 2},
        {"even", {0, 1, 5, 6}, 10},
        {"two values", {1, 4}, 3},
        {"even unsorted", {100, 7, -2, 7}, 102},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(orma::l1_median_cost(c.v), c.want);
    }
}

// The binned search runs on both histogram kernels, the portable one and
// the one the CPU selects (AVX2 where available), and on both histogram
// layouts: with sums of squares (gains as differences of squared errors)
// and without (gains from the sums alone). Each must give the same results
// on every case.
class FindBinnedSplit : public ::testing::TestWithParam<std::tuple<bool, bool>> {
protected:
    bool portable() const { return std::get<0>(GetParam()); }
    bool squares() const { return std::get<1>(GetParam()); }
};

// Gains are worked out by hand from the codes in the fixture comment; a
// candidate groups codes <= k on the left and carries threshold th[k + 1].
TEST_P(FindBinnedSplit, BestCandidateOverFeaturesAndBins) {
    const TenRows f;
    const struct {
        const char* name;
        std::vector<std::int32_t> binned;
        const std::vector<double>* target;
        std::int64_t leaf;
        bool l1;
        bool found;
        std::int32_t feature;
        double threshold;
        double gain;
    } cases[] = {
        // SSE 2.5; k = 0, 1, 2 gain 0.625, 2.5, 1.0714: k = 1, threshold 5.
        {"squared, step at 5", {0}, &kStepAt5, 1, false, true, 0, 5, 2.5},
        // SSE 2.1; k = 2 separates the ones: threshold 7.
        {"squared, step at 7", {0}, &kStepAt7, 1, false, true, 0, 7, 2.1},
        // SSE 82.5; k = 1 leaves 10 + 10.
        {"squared, ramp", {0}, &kRamp, 1, false, true, 0, 5, 62.5},
        // k = 0 (2 | 8) fails the size test; k = 1 (5 | 5) still wins.
        {"squared, leaf 3", {0}, &kStepAt5, 3, false, true, 0, 5, 2.5},
        {"squared, leaf 6: no side large enough", {0}, &kStepAt5, 6, false, false, -1, 0, 0},
        // Zero target: every gain is 0; the first k passing the size test wins.
        {"zero target, leaf 1", {0}, &kZeros, 1, false, true, 0, 2, 0},
        {"zero target, leaf 3", {0}, &kZeros, 3, false, true, 0, 5, 0},
        // The scrambled column 1 (gain 2.5 at best) loses to column 0, which
        // is reported by its column index, whatever its list position.
        {"second feature better", {1, 0}, &kRamp, 1, false, true, 0, 5, 62.5},
        {"first feature better", {0, 1}, &kRamp, 1, false, true, 0, 5, 62.5},
        // Equal (zero) gains: the first feature in the list wins; its k = 0
        // holds rows 0 and 7 (values 0 and 1).
        {"tie goes to first feature", {1, 0}, &kZeros, 1, false, true, 1, 2, 0},
        // Target bins 0, 31: node cost 5 * 31; k = 1 separates them fully.
        {"l1, step at 5", {0}, &kStepAt5, 1, true, true, 0, 5, 155},
        // Node cost 3 * 31; k = 0, 1, 2 gain 0, 31, 93.
        {"l1, step at 7", {0}, &kStepAt7, 1, true, true, 0, 7, 93},
        // Target bins trunc(32 r / 9), 31 for r = 9: 0 3 7 10 14 17 21 24 28 31.
        // Node cost 87 (median bin 14); k = 0, 1, 2 gain 28, 45, 38.
        {"l1, ramp", {0}, &kRamp, 1, true, true, 0, 5, 45},
        {"l1, leaf 6", {0}, &kStepAt5, 6, true, false, -1, 0, 0},
        // A zero (constant) target has no spread: nothing is found at all.
        {"l1, zero target", {0}, &kZeros, 1, true, false, -1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_candidate(f.binned(c.binned, *c.target, c.leaf, c.l1, all_rows(10), portable(), squares()),
                         c.found,
                         c.feature,
                         c.threshold,
                         c.gain);
    }
}

TEST_P(FindBinnedSplit, UsesOnlyTheNodesRows) {
    const TenRows f;
    // Rows 5..9 have codes 2, 2, 3, 3, 3: bins 0 and 1 are empty, so k = 0
    // and k = 1 leave nothing on the left; k = 2 splits {5, 6} | {7, 8, 9}:
    // SSE 10 - 0.5 - 2 = 7.5 at threshold th[3] = 7.
    const std::vector<std::int32_t> rows{5, 6, 7, 8, 9};
    expect_candidate(f.binned({0}, kRamp, 1, false, rows, portable(), squares()), true, 0, 7, 7.5);

    // Rows 5..8 of the scrambled column 1 hold 5, 8, 1, 4 (codes 2, 3, 0, 1):
    // the node's last row lies in a low bin. Targets 5..8, SSE 5; k = 0, 1, 2
    // gain 1/3, 4, 1/3: k = 1 at threshold th[2] = 5.
    expect_candidate(f.binned({1}, kRamp, 1, false, {5, 6, 7, 8}, portable(), squares()), true, 1, 5, 4.0);

    // A spread below 1e-10 counts as constant for the absolute-deviation search.
    std::vector<double> tiny(10, 0.0);
    tiny[9] = 5e-11;
    expect_candidate(f.binned({0}, tiny, 1, true, all_rows(10), portable(), squares()), false, -1, 0, 0);
}

TEST_P(FindBinnedSplit, NoBinnedFeaturesFindsNothing) {
    const TenRows f;
    const CodeMatrix codes(10, 0);
    const std::vector<std::int32_t> none;
    const std::vector<std::int32_t> binary{2};
    const std::vector<std::vector<double>> th;
    const Eigen::VectorXd t = vec(kRamp);
    for (const bool l1 : {false, true}) {
        SplitInputs in{codes, none, binary, th, t, 1, 4, l1};
        in.portable_histograms = portable();
        in.bin_squares = squares();
        expect_candidate(test_support::binned_split_of_rows(f.Z, in, all_rows(10)), false, -1, 0, 0);
    }
}

// Random columns and nodes against the plain reference search: one, a few
// and more than 32 binned features (the last take the loop without a
// compile-time feature count), nodes of every size down to a few rows, both
// criteria. Besides the whole search, each feature is searched alone (the
// others keep their codes but offer no candidate), so that every feature's
// histogram counts. The other kernel gives the very same candidates, gains
// bit for bit; the other layout the same candidates, gains up to rounding.
TEST_P(FindBinnedSplit, MatchesThePlainSearchOnRandomNodes) {
    const Eigen::Index n = 240;
    const Eigen::MatrixXd Z = test_support::normal_matrix(n, 40, 61);
    test_support::Lcg g(62);
    Eigen::VectorXd target(n);
    for (Eigen::Index i = 0; i < n; ++i) target[i] = std::sin(2.0 * Z(i, 3)) + Z(i, 0) * Z(i, 1) + 0.3 * g.normal();
    const std::vector<std::int32_t> no_binary;
    for (const std::int32_t m : {1, 3, 33, 40}) {
        std::vector<std::int32_t> binned(static_cast<std::size_t>(m));
        for (std::int32_t k = 0; k < m; ++k) binned[static_cast<std::size_t>(k)] = (k * 7 + 3) % 40;
        for (const std::int32_t n_bins : {6, 32}) {
            const CodeMatrix codes = test_support::codes_of_columns(Z, binned, n_bins);
            const auto th = test_support::distinct_thresholds(Z, binned, n_bins);
            for (const bool l1 : {false, true}) {
                for (const double keep : {1.0, 0.5, 0.1}) {
                    std::vector<std::int32_t> rows;
                    for (Eigen::Index i = 0; i < n; ++i) {
                        if (g.uniform() < keep) rows.push_back(static_cast<std::int32_t>(i));
                    }
                    const std::int64_t leaf = std::max<std::int64_t>(1, static_cast<std::int64_t>(rows.size()) / 8);
                    for (std::int32_t alone = -1; alone < m; ++alone) {
                        SCOPED_TRACE("m " + std::to_string(m) + ", " + std::to_string(n_bins) + " bins, l1 " +
                                     std::to_string(l1) + ", share " + std::to_string(keep) + ", alone " +
                                     std::to_string(alone));
                        std::vector<std::vector<double>> candidates = th;
                        for (std::int32_t j = 0; j < m && alone >= 0; ++j) {
                            if (j != alone) candidates[static_cast<std::size_t>(j)].clear();
                        }
                        SplitInputs in{codes, binned, no_binary, candidates, target, leaf, n_bins, l1};
                        in.portable_histograms = portable();
                        in.bin_squares = squares();
                        const SplitCandidate got = test_support::binned_split_of_rows(Z, in, rows);
                        const test_support::ReferenceSplit want =
                            test_support::reference_binned_split(target, codes, binned, candidates, rows, leaf, l1);
                        if (alone < 0) {
                            ASSERT_TRUE(want.found);
                        }
                        ASSERT_EQ(got.found, want.found);
                        EXPECT_EQ(got.feature, want.feature);
                        EXPECT_EQ(got.threshold, want.threshold);
                        if (want.found) {
                            EXPECT_NEAR(got.gain, want.gain, 1e-9 * (1.0 + std::abs(want.gain)));
                        }

                        in.portable_histograms = !portable();
                        const SplitCandidate other = test_support::binned_split_of_rows(Z, in, rows);
                        EXPECT_EQ(other.feature, got.feature);
                        EXPECT_EQ(other.threshold, got.threshold);
                        EXPECT_EQ(other.gain, got.gain);

                        in.portable_histograms = portable();
                        in.bin_squares = !squares();
                        const SplitCandidate layout = test_support::binned_split_of_rows(Z, in, rows);
                        EXPECT_EQ(layout.feature, got.feature);
                        EXPECT_EQ(layout.threshold, got.threshold);
                        if (want.found) {
                            EXPECT_NEAR(layout.gain, got.gain, 1e-9 * (1.0 + std::abs(want.gain)));
                        }
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, FindBinnedSplit, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<bool, bool>>& info) {
                             return std::string(std::get<0>(info.param) ? "Portable" : "Selected") +
                                    (std::get<1>(info.param) ? "Squares" : "Sums");
                         });

TEST(FindBinarySplit, BestFeatureAtThresholdZero) {
    const TenRows f;
    const struct {
        const char* name;
        std::vector<std::int32_t> binary;
        bool l1;
        bool found;
        std::int32_t feature;
        double gain;
    } cases[] = {
        {"none", {}, false, false, -1, 0},
        // Ramp target, SSE 82.5: column 2 leaves 5 + 17.5, column 3 10 + 10.
        {"squared, later feature better", {2, 3}, false, true, 3, 62.5},
        {"squared, earlier feature better", {3, 2}, false, true, 3, 62.5},
        {"squared, tie keeps first", {5, 2}, false, true, 5, 60},
        // Value 0 is <= 0 and goes left, like -1 in column 3.
        {"squared, zero goes left", {6}, false, true, 6, 62.5},
        // Nothing on the left: found, with gain 0.
        {"squared, empty side", {4}, false, true, 4, 0},
        {"squared, empty side loses to real split", {4, 2}, false, true, 2, 60},
        // Node cost 25 (median 5); column 2: 4 + 9, column 3: 6 + 6.
        {"l1, later feature better", {2, 3}, true, true, 3, 13},
        {"l1, single feature", {2}, true, true, 2, 12},
        // An empty side is skipped under absolute deviation.
        {"l1, empty side skipped", {4}, true, false, -1, 0},
        {"l1, empty side then real split", {4, 2}, true, true, 2, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_candidate(f.binary(c.binary, kRamp, c.l1), c.found, c.feature, 0.0, c.gain);
    }
}

// Statistics of the parts of a node, added together, choose the node's
// splits: what a search over rows held in several processes relies on. With
// and without sums of squares in the bins.
TEST(SquaredErrorStats, PartsAddUpToTheNodesSearch) {
    const Eigen::Index n = 300;
    Eigen::MatrixXd Z = test_support::normal_matrix(n, 8, 71);
    test_support::Lcg g(72);
    for (Eigen::Index i = 0; i < n; ++i) {
        Z(i, 6) = Z(i, 6) > 0.3 ? 1.0 : -1.0;  // two binary columns
        Z(i, 7) = Z(i, 7) > -0.5 ? 1.0 : -1.0;
    }
    Eigen::VectorXd target(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        target[i] = std::sin(2.0 * Z(i, 0)) + 0.8 * Z(i, 6) * Z(i, 1) + 0.3 * g.normal();
    }
    const std::vector<std::int32_t> binned{0, 1, 2, 3, 4, 5};
    const std::vector<std::int32_t> binary{6, 7};
    const CodeMatrix codes = test_support::codes_of_columns(Z, binned, 16);
    const auto th = test_support::distinct_thresholds(Z, binned, 16);
    std::vector<std::int32_t> rows;
    for (Eigen::Index i = 0; i < n; ++i) {
        if (g.uniform() < 0.8) rows.push_back(static_cast<std::int32_t>(i));
    }
    for (const bool squares : {true, false}) {
        SCOPED_TRACE(squares);
        SplitInputs in{codes, binned, binary, th, target, 20, 16, false};
        in.bin_squares = squares;
        const orma::NodeBuffer whole = test_support::gathered_node(Z, in, rows);
        const orma::SquaredErrorStats all = orma::squared_error_stats(in, whole.slice(0, rows.size()));
        // The node's own statistics give exactly the searches of its rows.
        const SplitCandidate binned_split = orma::find_binned_split(in, whole.slice(0, rows.size()));
        const SplitCandidate binary_split = orma::find_binary_split(in, whole.slice(0, rows.size()));
        ASSERT_TRUE(binned_split.found && binary_split.found);
        for (const auto& [got, want] : {std::pair{orma::best_binned_split(in, all), binned_split},
                                        std::pair{orma::best_binary_split(in, all), binary_split}}) {
            EXPECT_EQ(got.feature, want.feature);
            EXPECT_EQ(got.bin, want.bin);
            EXPECT_EQ(got.threshold, want.threshold);
            EXPECT_EQ(got.gain, want.gain);
        }
        // Three uneven parts (one of them empty), added in another order.
        const std::size_t cuts[] = {0, 17, 17, rows.size()};
        orma::SquaredErrorStats sum;
        for (int part = 2; part >= 0; --part) {
            const std::vector<std::int32_t> some(rows.begin() + static_cast<std::ptrdiff_t>(cuts[part]),
                                                 rows.begin() + static_cast<std::ptrdiff_t>(cuts[part + 1]));
            const orma::NodeBuffer node = test_support::gathered_node(Z, in, some);
            const orma::SquaredErrorStats stats = orma::squared_error_stats(in, node.slice(0, some.size()));
            if (part == 2) {
                sum = stats;
            } else {
                sum += stats;
            }
        }
        EXPECT_NEAR(sum.n, all.n, 0.0);
        EXPECT_NEAR(sum.s1, all.s1, 1e-12 * std::abs(all.s2));
        for (std::size_t k = 0; k < all.binned.size(); ++k) {
            EXPECT_NEAR(sum.binned[k], all.binned[k], 1e-12 * all.s2);
        }
        for (const auto& [got, want] : {std::pair{orma::best_binned_split(in, sum), binned_split},
                                        std::pair{orma::best_binary_split(in, sum), binary_split}}) {
            EXPECT_EQ(got.feature, want.feature);
            EXPECT_EQ(got.bin, want.bin);
            EXPECT_EQ(got.missing_left, want.missing_left);
            EXPECT_NEAR(got.gain, want.gain, 1e-9 * want.gain);
        }
        // Statistics of other features do not add.
        orma::SquaredErrorStats other = all;
        other.binned.pop_back();
        EXPECT_THROW(sum += other, std::invalid_argument);
        // Nor do statistics of the other histogram layout.
        orma::SquaredErrorStats wider = all;
        wider.width = squares ? orma::kSumsWidth : orma::kSquaresWidth;
        EXPECT_THROW(sum += wider, std::invalid_argument);
    }
}

// A node of many rows sums its histograms in blocks of rows: the same
// statistics as plain sums (counts and range exactly), and the same bits on
// any number of threads, with and without weights and sums of squares.
TEST(SquaredErrorStats, LargeNodesAreSummedAlikeOnAnyThreads) {
    const std::size_t n = 150001;  // more than two blocks, and a remainder
    const std::size_t m = 3;
    test_support::Lcg g(91);
    CodeMatrix codes(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(m));
    Eigen::VectorXd target(static_cast<Eigen::Index>(n));
    std::vector<double> weight(n);
    std::vector<std::int32_t> rows(n);
    for (std::size_t i = 0; i < n; ++i) {
        rows[i] = static_cast<std::int32_t>(i);
        for (std::size_t j = 0; j < m; ++j)
            codes(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) =
                static_cast<std::uint8_t>(g.uniform() * 8.0);
        target[static_cast<Eigen::Index>(i)] = 100.0 + g.normal();
        weight[i] = 0.5 + g.uniform();
    }
    const std::vector<std::int32_t> binned{0, 1, 2};
    const std::vector<std::int32_t> no_binary;
    const std::vector<std::vector<double>> th(m, std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7, 8});
    SplitInputs in{codes, binned, no_binary, th, target, 20, 8, false};
    for (const auto& [weighted, squares] :
         {std::pair{false, true}, std::pair{true, true}, std::pair{false, false}, std::pair{true, false}}) {
        SCOPED_TRACE(std::to_string(weighted) + " " + std::to_string(squares));
        in.bin_squares = squares;
        const std::size_t width = squares ? 4 : 2;
        const orma::NodeSlice node{rows,
                                   {target.data(), n},
                                   codes.data(),
                                   nullptr,
                                   nullptr,
                                   weighted ? std::span<const double>(weight) : std::span<const double>()};
        const orma::SquaredErrorStats one = orma::squared_error_stats(in, node, orma::Threads(1));
        const orma::SquaredErrorStats three = orma::squared_error_stats(in, node, orma::Threads(3));
        EXPECT_EQ(one.binned, three.binned);
        EXPECT_EQ(one.n, three.n);
        EXPECT_EQ(one.s1, three.s1);
        EXPECT_EQ(one.s2, three.s2);
        // Plain sums in long double.
        std::vector<long double> want(width * m * 9, 0.0L);
        long double total = 0, s1 = 0, s2 = 0;
        double lo = target[0], hi = target[0];
        for (std::size_t i = 0; i < n; ++i) {
            const long double w = weighted ? weight[i] : 1.0;
            const long double v = target[static_cast<Eigen::Index>(i)];
            total += w;
            s1 += w * v;
            s2 += w * v * v;
            lo = std::min(lo, target[static_cast<Eigen::Index>(i)]);
            hi = std::max(hi, target[static_cast<Eigen::Index>(i)]);
            for (std::size_t j = 0; j < m; ++j) {
                const std::size_t slot = j * 9 + codes(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
                want[width * slot] += w;
                want[width * slot + 1] += w * v;
                if (squares) want[width * slot + 2] += w * v * v;
            }
        }
        ASSERT_EQ(one.binned.size(), want.size());
        for (std::size_t k = 0; k < want.size(); ++k) {
            EXPECT_NEAR(one.binned[k], static_cast<double>(want[k]), 1e-12 * static_cast<double>(s2)) << k;
            if (k % width == 0 && !weighted) {
                EXPECT_EQ(one.binned[k], static_cast<double>(want[k])) << k;
            }
        }
        EXPECT_NEAR(one.n, static_cast<double>(total), 1e-12 * static_cast<double>(total));
        EXPECT_NEAR(one.s1, static_cast<double>(s1), 1e-12 * static_cast<double>(s2));
        EXPECT_NEAR(one.s2, static_cast<double>(s2), 1e-12 * static_cast<double>(s2));
        EXPECT_EQ(one.lo, lo);
        EXPECT_EQ(one.hi, hi);
    }
}

// A child's statistics from its parent's less its sibling's: the same
// statistics as from its own rows, up to rounding; its range exactly, empty
// bins exactly empty (weighted rows too), and the same splits.
TEST(SquaredErrorStats, ParentLessSiblingIsTheChildsOwn) {
    const Eigen::Index n = 400;
    Eigen::MatrixXd Z = test_support::normal_matrix(n, 6, 81);
    test_support::Lcg g(82);
    for (Eigen::Index i = 0; i < n; ++i) Z(i, 5) = Z(i, 5) > 0.2 ? 1.0 : -1.0;  // a binary column
    Eigen::VectorXd target(n);
    Eigen::VectorXd weight(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        target[i] = 3.0 * (Z(i, 0) > 0.0) + Z(i, 1) * Z(i, 5) + 0.3 * g.normal();
        weight[i] = 0.1 + 3.0 * g.uniform();
    }
    const std::vector<std::int32_t> binned{0, 1, 2, 3, 4};
    const std::vector<std::int32_t> binary{5};
    const CodeMatrix codes = test_support::codes_of_columns(Z, binned, 16);
    const auto th = test_support::distinct_thresholds(Z, binned, 16);
    SplitInputs in{codes, binned, binary, th, target, 15, 16, false};
    // Children split on column 0: the left one holds every row of the low
    // bins of that column, so the right one's are empty.
    std::vector<std::int32_t> all_rows, left, right;
    for (Eigen::Index i = 0; i < n; ++i) {
        const auto row = static_cast<std::int32_t>(i);
        all_rows.push_back(row);
        (Z(i, 0) <= 0.0 ? left : right).push_back(row);
    }
    for (const auto& [weighted, squares] :
         {std::pair{false, true}, std::pair{true, true}, std::pair{false, false}, std::pair{true, false}}) {
        SCOPED_TRACE(std::to_string(weighted) + " " + std::to_string(squares));
        in.bin_squares = squares;
        const std::size_t width = squares ? 4 : 2;
        const auto stats_of = [&](const std::vector<std::int32_t>& rows, orma::NodeBuffer& node) {
            const orma::SplitTables tables = orma::SplitTables::build(Z, binned, binary, th, nullptr);
            node.gather(0, rows, target, codes, tables, weighted ? &weight : nullptr);
            return orma::squared_error_stats(in, node.slice(0, rows.size()));
        };
        orma::NodeBuffer parent_rows(all_rows.size(), 5, 1, true, weighted);
        orma::NodeBuffer left_rows(left.size(), 5, 1, true, weighted);
        orma::NodeBuffer right_rows(right.size(), 5, 1, true, weighted);
        const orma::SquaredErrorStats parent = stats_of(all_rows, parent_rows);
        const orma::SquaredErrorStats own = stats_of(right, right_rows);
        const orma::SquaredErrorStats derived = orma::stats_less_sibling(
            right_rows.slice(0, right.size()), orma::SquaredErrorStats(parent), stats_of(left, left_rows));
        EXPECT_NEAR(derived.n, own.n, weighted ? 1e-12 * parent.n : 0.0);
        EXPECT_NEAR(derived.s1, own.s1, 1e-12 * parent.s2);
        EXPECT_NEAR(derived.s2, own.s2, 1e-12 * parent.s2);
        EXPECT_EQ(derived.lo, own.lo);
        EXPECT_EQ(derived.hi, own.hi);
        ASSERT_EQ(derived.width, width);
        ASSERT_EQ(derived.binned.size(), own.binned.size());
        for (std::size_t k = 0; k < own.binned.size(); ++k) {
            if (own.binned[k - k % width] == 0.0) {
                EXPECT_EQ(derived.binned[k], 0.0) << k;  // empty, not rounding noise
            } else {
                EXPECT_NEAR(derived.binned[k], own.binned[k], 1e-12 * parent.s2) << k;
            }
        }
        for (std::size_t k = 0; k < own.binary.size(); ++k) {
            EXPECT_NEAR(derived.binary[k], own.binary[k], 1e-12 * parent.s2) << k;
        }
        const std::pair<SplitCandidate, SplitCandidate> searches[] = {
            {orma::best_binned_split(in, derived), orma::best_binned_split(in, own)},
            {orma::best_binary_split(in, derived), orma::best_binary_split(in, own)}};
        for (const auto& [got, want] : searches) {
            ASSERT_TRUE(want.found);
            EXPECT_EQ(got.feature, want.feature);
            EXPECT_EQ(got.bin, want.bin);
            EXPECT_NEAR(got.gain, want.gain, 1e-9 * want.gain);
        }
    }
}

TEST(SquaredErrorStats, LargeSiblingReadsItsRangeInBlocksOnAnyThreads) {
    // The extremes lie in blocks other than the first, the smallest in the
    // last, shorter block.
    const std::size_t n = 5 * orma::kRowsPerTask + 123;
    std::vector<double> target(n);
    for (std::size_t i = 0; i < n; ++i) target[i] = std::sin(0.001 * static_cast<double>(i));
    target[n - 7] = -3.5;
    target[orma::kRowsPerTask + 5] = 4.25;
    const std::vector<double> constant(n, 0.75);
    const std::vector<std::int32_t> rows = all_rows(static_cast<Eigen::Index>(n));
    using Case = std::tuple<const std::vector<double>*, double, double>;
    for (const int threads : {1, 2, 3}) {
        for (const auto& [values, lo, hi] : {Case{&target, -3.5, 4.25}, Case{&constant, 0.75, 0.75}}) {
            orma::NodeSlice node{};
            node.rows = rows;
            node.target = *values;
            const orma::SquaredErrorStats stats = orma::stats_less_sibling(
                node, orma::SquaredErrorStats{}, orma::SquaredErrorStats{}, orma::Threads(threads));
            EXPECT_EQ(stats.lo, lo) << threads << " threads";
            EXPECT_EQ(stats.hi, hi) << threads << " threads";
        }
    }
}

// A node whose split target is one value on every row gains exactly 0 from
// every split, whatever rounding noise its sums carry: the first candidate
// in the search order that passes the size test is taken.
TEST(ExactTies, AConstantTargetTakesTheFirstCandidateThatFits) {
    const Eigen::Index n = 200;
    const Eigen::MatrixXd Z = test_support::normal_matrix(n, 4, 121);
    // 0.1 has no exact binary form: its sums round differently in every order.
    const Eigen::VectorXd target = Eigen::VectorXd::Constant(n, 0.1);
    const std::vector<std::int32_t> binned{2, 0};
    const std::vector<std::int32_t> binary;
    const CodeMatrix codes = test_support::codes_of_columns(Z, binned, 16);
    const auto th = test_support::distinct_thresholds(Z, binned, 16);
    const std::int64_t leaf = 30;
    const SplitInputs in{codes, binned, binary, th, target, leaf, 16, false};
    std::vector<std::int32_t> rows(static_cast<std::size_t>(n));
    for (Eigen::Index i = 0; i < n; ++i) rows[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(i);
    const SplitCandidate got = test_support::binned_split_of_rows(Z, in, rows);
    // The first feature in the search order (column 2), the first bin whose
    // left side holds at least a leaf's rows (the right side has plenty).
    std::int32_t bin = 0;
    std::int64_t left = 0;
    for (; bin < 16; ++bin) {
        for (Eigen::Index i = 0; i < n; ++i) left += codes(i, 0) == bin ? 1 : 0;
        if (left >= leaf) break;
    }
    ASSERT_TRUE(got.found);
    EXPECT_EQ(got.feature, 2);
    EXPECT_EQ(got.bin, bin);
    EXPECT_EQ(got.gain, 0.0);
    EXPECT_FALSE(got.missing_left);
}

// Two candidates that send the same multiset of target values left have
// the same gain in exact arithmetic, but their sums run in other orders and
// round apart. With a tie margin the first in the search order wins, for
// the rows in either order; the computed gains alone let rounding decide.
TEST(ExactTies, EqualGainsGoToTheFirstCandidateWhateverTheRowOrder) {
    const Eigen::Index n = 200;
    Eigen::MatrixXd Z(n, 2);
    Eigen::VectorXd target(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        Z(i, 0) = static_cast<double>(i);
        Z(i, 1) = static_cast<double>(n - 1 - i);  // the rows in reverse order
        // Rows 150 ... 199 mirror rows 0 ... 49: values chosen so that
        // without a tie margin the two orders pick different columns.
        const Eigen::Index k = i < 50 ? i : 199 - i;
        target[i] = i < 50 || i >= 150 ? std::fmod(static_cast<double>(k) * 0.6180339887498949 * 11.0, 1.0)
                                       : 3.0 + 0.05 * std::fmod(static_cast<double>(i - 50) * 1.4142135623730951, 1.0);
    }
    const std::vector<std::int32_t> binned{0, 1};
    const std::vector<std::int32_t> binary;
    for (const bool reversed : {false, true}) {
        SCOPED_TRACE(reversed);
        const Eigen::MatrixXd rows_Z = reversed ? Eigen::MatrixXd(Z.colwise().reverse()) : Z;
        const Eigen::VectorXd rows_target = reversed ? Eigen::VectorXd(target.reverse()) : target;
        const CodeMatrix codes = test_support::codes_of_columns(rows_Z, binned, 32);
        const auto th = test_support::distinct_thresholds(rows_Z, binned, 32);
        std::vector<std::int32_t> rows(static_cast<std::size_t>(n));
        for (Eigen::Index i = 0; i < n; ++i) rows[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(i);
        SplitInputs in{codes, binned, binary, th, rows_target, 10, 32, false};
        in.relative_tie = 1e-10;
        const SplitCandidate got = test_support::binned_split_of_rows(rows_Z, in, rows);
        ASSERT_TRUE(got.found);
        EXPECT_EQ(got.feature, 0);
        // It sends the 50 smallest values of column 0 left.
        std::int64_t left = 0;
        for (Eigen::Index i = 0; i < n; ++i) {
            const bool goes_left = codes(i, 0) <= got.bin;
            left += goes_left ? 1 : 0;
            if (goes_left) {
                EXPECT_LT(rows_Z(i, 0), 50.0);
            }
        }
        EXPECT_EQ(left, 50);
    }
}
