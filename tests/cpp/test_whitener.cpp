#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "orma/whitener.hpp"
#include "orma_test_support.hpp"

using orma::Whitener;
using orma_test::expect_throw_exact;
using orma_test::thrown_message;

namespace {

Eigen::MatrixXd column(const std::vector<double>& v) {
    Eigen::MatrixXd X(static_cast<Eigen::Index>(v.size()), 1);
    for (std::size_t i = 0; i < v.size(); ++i) X(static_cast<Eigen::Index>(i), 0) = v[i];
    return X;
}

}  // namespace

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
        w.fit(X, {false}, c.mode);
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
            EXPECT_DOUBLE_EQ(Z(i, 0), (c.values[static_cast<std::size_t>(i)] - c.center) / c.scale)
                << "row " << i;
        }
    }
}

TEST(Whitener, DegenerateColumnsDifferBetweenModes) {
    // Robust: 9 is 4 away from the median 5 and the scale is 1e-8.
    const Eigen::MatrixXd X = column({5, 5, 5, 9});
    Whitener robust;
    robust.fit(X, {false}, 1);
    const Eigen::MatrixXd Zr = robust.transform(X);
    EXPECT_EQ(Zr(0, 0), 0.0);
    EXPECT_EQ(Zr(1, 0), 0.0);
    EXPECT_EQ(Zr(2, 0), 0.0);
    EXPECT_NEAR(Zr(3, 0), 4e8, 1e-6 * 4e8);

    // Standard: a constant column becomes zeros.
    Whitener standard;
    const Eigen::MatrixXd C = column({-3.5, -3.5, -3.5});
    standard.fit(C, {false}, 0);
    EXPECT_TRUE(standard.transform(C).isZero(0.0));
}

TEST(Whitener, ColumnsAreIndependentAndNewRowsUseStoredStatistics) {
    Eigen::MatrixXd X(4, 2);
    X << 1, 10,
         2, 10,
         3, 10,
         4, 30;
    Whitener w;
    w.fit(X, {false, false}, 0);
    // Column 1: mean 15, deviations -5, -5, -5, 15 -> variance 75.
    EXPECT_DOUBLE_EQ(w.center[0], 2.5);
    EXPECT_DOUBLE_EQ(w.center[1], 15.0);
    EXPECT_DOUBLE_EQ(w.scale[1], std::sqrt(75.0));

    Eigen::MatrixXd Y(2, 2);
    Y << 0, 15,
         5, 0;
    const Eigen::MatrixXd Z = w.transform(Y);
    EXPECT_DOUBLE_EQ(Z(0, 0), -2.5 / std::sqrt(1.25));
    EXPECT_DOUBLE_EQ(Z(1, 0), 2.5 / std::sqrt(1.25));
    EXPECT_DOUBLE_EQ(Z(0, 1), 0.0);
    EXPECT_DOUBLE_EQ(Z(1, 1), -15.0 / std::sqrt(75.0));
}

TEST(Whitener, CategoricalMaskPassesColumnThroughOnlyInRobustMode) {
    Eigen::MatrixXd X(4, 2);
    X << 1, 3,
         2, 0,
         3, 1,
         4, 1;
    const std::vector<bool> mask{false, true};

    Whitener robust;
    robust.fit(X, mask, 1);
    EXPECT_EQ(robust.cat_mask, mask);
    EXPECT_EQ(robust.center[1], 0.0);
    EXPECT_EQ(robust.scale[1], 1.0);
    const Eigen::MatrixXd Zr = robust.transform(X);
    EXPECT_EQ(Zr.col(1), X.col(1));
    // The unflagged column is still whitened robustly.
    EXPECT_DOUBLE_EQ(robust.center[0], 2.5);
    EXPECT_DOUBLE_EQ(robust.scale[0], 1.4826);

    Whitener standard;
    standard.fit(X, mask, 0);
    EXPECT_EQ(standard.cat_mask, mask);
    // Column 1: mean 5/4; deviations 1.75, -1.25, -0.25, -0.25 -> variance 4.75/4.
    EXPECT_DOUBLE_EQ(standard.center[1], 1.25);
    EXPECT_DOUBLE_EQ(standard.scale[1], std::sqrt(4.75 / 4.0));
    const Eigen::MatrixXd Zs = standard.transform(X);
    EXPECT_DOUBLE_EQ(Zs(0, 1), 1.75 / std::sqrt(4.75 / 4.0));
}

TEST(Whitener, RejectsMaskOfWrongLengthAndKeepsPreviousFit) {
    const Eigen::MatrixXd X = column({1, 2, 3, 4});
    Whitener w;
    for (const std::size_t len : {std::size_t{0}, std::size_t{2}}) {
        SCOPED_TRACE(len);
        expect_throw_exact<std::invalid_argument>(
            [&] { w.fit(X, std::vector<bool>(len, false), 1); },
            "cat_mask size must match X columns");
        EXPECT_FALSE(w.fitted);
    }

    w.fit(X, {false}, 1);
    Eigen::MatrixXd wide(4, 2);
    wide << 0, 0, 1, 1, 2, 2, 3, 3;
    expect_throw_exact<std::invalid_argument>([&] { w.fit(wide, {false, false, false}, 0); },
                                              "cat_mask size must match X columns");
    EXPECT_TRUE(w.fitted);
    EXPECT_EQ(w.mode, 1);
    EXPECT_EQ(w.center, std::vector<double>{2.5});
    EXPECT_EQ(w.scale, std::vector<double>{1.4826});
    EXPECT_EQ(w.cat_mask, std::vector<bool>{false});
}

TEST(Whitener, TransformErrors) {
    Whitener w;
    expect_throw_exact<std::runtime_error>([&] { w.transform(column({1, 2})); },
                                           "Whitener not fitted");

    Eigen::MatrixXd X(3, 2);
    X << 1, 2, 3, 4, 5, 7;
    w.fit(X, {false, false}, 0);
    // A matrix with another column count is rejected, naming both counts.
    const std::string msg =
        thrown_message<std::invalid_argument>([&] { w.transform(Eigen::MatrixXd::Zero(3, 5)); });
    EXPECT_NE(msg.find('5'), std::string::npos) << msg;
    EXPECT_NE(msg.find('2'), std::string::npos) << msg;
}

TEST(Whitener, RefitReplacesEveryMember) {
    Whitener w;
    Eigen::MatrixXd A(4, 2);
    A << 1, 0, 2, 0, 3, 0, 4, 1;
    w.fit(A, {false, true}, 1);

    const Eigen::MatrixXd B = column({1, 3});
    w.fit(B, {false}, 0);
    EXPECT_EQ(w.mode, 0);
    EXPECT_EQ(w.center, std::vector<double>{2.0});
    EXPECT_EQ(w.scale, std::vector<double>{1.0});
    EXPECT_EQ(w.cat_mask, std::vector<bool>{false});
}
