#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "orma/whitener.hpp"
#include "test_support.hpp"

using orma::Whitener;
using test_support::column;
using test_support::expect_throw_exact;
using test_support::thrown_message;

// One column per case; centre and scale worked out by hand.
TEST(Whitener, LearnsCentreAndScalePerMode) {
    const struct {
        const char* name;
        std::vector<double> values;
        int mode;
        double center;
        double scale;
    } cases[] = {
        // Mean 2.5, population variance (2.25 + 0.25 + 0.25 + 2.25) / 4.
        {"standard 1..4", {1, 2, 3, 4}, 0, 2.5, std::sqrt(1.25)},
        // Population, not sample, deviation: (1, 3) has sd 1, not sqrt(2).
        {"standard divides by n", {1, 3}, 0, 2.0, 1.0},
        {"standard constant column", {7, 7, 7}, 0, 7.0, 1.0},
        // sd about 4.3e-9 < 1e-8: replaced by 1.0 in standard mode.
        {"standard near-constant", {0, 0, 0, 1e-8}, 0, 2.5e-9, 1.0},
        // Any mode other than 1 is standard.
        {"mode 2 is standard", {1, 2, 3, 4}, 2, 2.5, std::sqrt(1.25)},
        {"mode -1 is standard", {1, 3}, -1, 2.0, 1.0},
        // Median 2.5; deviations 1.5, 0.5, 0.5, 1.5 -> MAD 1.
        {"robust 1..4", {1, 2, 3, 4}, 1, 2.5, 1.4826},
        // Median 5; deviations 0, 0, 0, 4 -> MAD 0 -> scale floor 1e-8.
        {"robust mostly constant", {5, 5, 5, 9}, 1, 5.0, 1e-8},
        // Odd count: median is the middle value 3 (mean would be 14/3);
        // deviations 0, 2, 7 -> MAD 2.
        {"robust odd count", {3, 1, 10}, 1, 3.0, 1.4826 * 2.0},
        // Even count, unsorted: 0, 4, 6, 10 -> median 5; deviations
        // 5, 5, 1, 1 -> MAD 3.
        {"robust even count unsorted", {10, 0, 4, 6}, 1, 5.0, 1.4826 * 3.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Eigen::MatrixXd X = column(c.values);
        Whitener w;
        w.fit(X, c.mode);
        ASSERT_TRUE(w.fitted);
        EXPECT_EQ(w.mode, c.mode);
        ASSERT_EQ(w.center.size(), 1u);
        ASSERT_EQ(w.scale.size(), 1u);
        EXPECT_DOUBLE_EQ(w.center[0], c.center);
        EXPECT_DOUBLE_EQ(w.scale[0], c.scale);

        const Eigen::MatrixXd Z = w.transform(X);
        ASSERT_EQ(Z.rows(), X.rows());
        ASSERT_EQ(Z.cols(), 1);
        for (Eigen::Index i = 0; i < X.rows(); ++i) {
            EXPECT_DOUBLE_EQ(Z(i, 0), (c.values[static_cast<std::size_t>(i)] - c.center) / c.scale) << "row " << i;
        }
    }
}

TEST(Whitener, ColumnsAreIndependentAndNewRowsUseStoredStatistics) {
    Eigen::MatrixXd X(4, 2);
    // clang-format off
    X << 1, 10,
         2, 10,
         3, 10,
         4, 30;
    // clang-format on
    Whitener w;
    w.fit(X, 0);
    // Column 1: mean 15, deviations -5, -5, -5, 15 -> variance 75.
    EXPECT_DOUBLE_EQ(w.center[0], 2.5);
    EXPECT_DOUBLE_EQ(w.center[1], 15.0);
    EXPECT_DOUBLE_EQ(w.scale[1], std::sqrt(75.0));

    Eigen::MatrixXd Y(2, 2);
    // clang-format off
    Y << 0, 15,
         5, 0;
    // clang-format on
    const Eigen::MatrixXd Z = w.transform(Y);
    EXPECT_DOUBLE_EQ(Z(0, 0), -2.5 / std::sqrt(1.25));
    EXPECT_DOUBLE_EQ(Z(1, 0), 2.5 / std::sqrt(1.25));
    EXPECT_DOUBLE_EQ(Z(0, 1), 0.0);
    EXPECT_DOUBLE_EQ(Z(1, 1), -15.0 / std::sqrt(75.0));
}

TEST(Whitener, TransformErrors) {
    Whitener w;
    expect_throw_exact<std::runtime_error>([&] { w.transform(column({1, 2})); }, "Whitener not fitted");

    Eigen::MatrixXd X(3, 2);
    X << 1, 2, 3, 4, 5, 7;
    w.fit(X, 0);
    // A matrix with another column count is rejected, naming both counts.
    const std::string msg = thrown_message<std::invalid_argument>([&] { w.transform(Eigen::MatrixXd::Zero(3, 5)); });
    EXPECT_NE(msg.find('5'), std::string::npos) << msg;
    EXPECT_NE(msg.find('2'), std::string::npos) << msg;
}

TEST(Whitener, RefitReplacesEveryMember) {
    Whitener w;
    Eigen::MatrixXd A(4, 2);
    A << 1, 0, 2, 0, 3, 0, 4, 1;
    w.fit(A, 1);

    const Eigen::MatrixXd B = column({1, 3});
    w.fit(B, 0);
    EXPECT_EQ(w.mode, 0);
    EXPECT_EQ(w.center, std::vector<double>{2.0});
    EXPECT_EQ(w.scale, std::vector<double>{1.0});
    EXPECT_EQ(w.transform(B), column({-1, 1}));
}

// With relative floors a column whitens alike in any power-of-2 units (an
// exact rescaling): the same whitened values, centre and scale in the
// column's units. A column constant up to the rounding of its mean stays
// constant however small its values; a column near 1e-3 of spread 1e-10
// keeps its spread (the fixed floor, 1e-8, would call it constant).
TEST(Whitener, RelativeFloorsWhitenAPowerOfTwoRescalingAlike) {
    const Eigen::Index n = 50;
    Eigen::MatrixXd X = test_support::normal_matrix(n, 3, 7);
    X.col(1).setConstant(0.1);  // its mean is 0.1 only up to rounding
    // In small units (below 2^-20): a spread of 1e-14 counts, as 1e-7 would
    // among values near 1.
    for (Eigen::Index i = 0; i < n; ++i) X(i, 2) = 1e-7 + (i % 2 == 0 ? 2e-14 : 0.0);
    for (const int mode : {0, 1}) {
        for (const bool missing : {false, true}) {
            SCOPED_TRACE(std::to_string(mode) + (missing ? " with a missing value" : ""));
            Eigen::MatrixXd unit = X;
            if (missing) unit(3, 0) = std::nan("");
            Whitener reference;
            reference.fit(unit, mode, orma::Threads{}, nullptr, true);
            const Eigen::MatrixXd Z = reference.transform(unit);
            // Deviations +-1e-14 from the centre; MAD 1e-14 in robust mode.
            EXPECT_NEAR(std::abs(Z(0, 2)), mode == 1 ? 1.0 / 1.4826 : 1.0, 1e-5);
            for (const int k : {-300, -70, 0, 60, 300}) {
                SCOPED_TRACE(k);
                const double s = std::ldexp(1.0, k);
                const Eigen::MatrixXd scaled = unit * s;
                Whitener w;
                w.fit(scaled, mode, orma::Threads{}, nullptr, true);
                for (const Eigen::Index j : {0, 2}) {
                    EXPECT_EQ(w.center[static_cast<std::size_t>(j)], reference.center[static_cast<std::size_t>(j)] * s);
                    EXPECT_EQ(w.scale[static_cast<std::size_t>(j)], reference.scale[static_cast<std::size_t>(j)] * s);
                }
                const Eigen::MatrixXd got = w.transform(scaled);
                EXPECT_TRUE(test_support::same_bits(got.col(0), Z.col(0)));
                EXPECT_TRUE(test_support::same_bits(got.col(2), Z.col(2)));
                // The constant column: scale 1, or in robust mode the floor
                // (1e-8 times its magnitude in small units), its values all 0.
                const double magnitude = 0.1 * s;
                EXPECT_EQ(w.scale[1], mode == 0 ? 1.0 : magnitude < 0x1p-20 ? 1e-8 * magnitude : 1e-8);
                if (mode == 1) {
                    EXPECT_EQ(got.col(1), Eigen::VectorXd::Zero(n));
                }
            }
        }
    }
}

// Without relative floors (the fixed rule), a column in small units keeps
// scale 1: its whitened values stay as small as the column.
TEST(Whitener, FixedFloorsLeaveAColumnInSmallUnitsUnscaled) {
    const Eigen::MatrixXd X = test_support::normal_matrix(40, 1, 3) * std::ldexp(1.0, -70);
    Whitener w;
    w.fit(X, 0);
    EXPECT_EQ(w.scale[0], 1.0);
    Whitener relative;
    relative.fit(X, 0, orma::Threads{}, nullptr, true);
    EXPECT_GT(relative.scale[0], 0.0);
    EXPECT_LT(relative.scale[0], 1e-20);
}
