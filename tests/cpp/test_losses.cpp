// Initial scores, pseudo-residuals and sample weights of both losses.
#include <gtest/gtest.h>

#include <cmath>

#include "tessaform/losses.hpp"
#include "test_support.hpp"

using tessaform::init_score;
using tessaform::Objective;
using tessaform::pseudo_residuals;
using tessaform::sample_weights;
using test_support::vec;

// Checks the loss functions on vectors small enough to work out by hand. init_score turns labels
// into one starting score, pseudo_residuals compares labels with raw scores, and sample_weights
// needs the raw scores alone.
TEST(Losses, RegressorInitScoreIsTheMean) {
    EXPECT_DOUBLE_EQ(init_score(Objective::SquaredError, vec({1, 2, 3, 4})), 2.5);
    // The mean of no labels is 0/0.
    EXPECT_TRUE(std::isnan(init_score(Objective::SquaredError, Eigen::VectorXd())));
}

TEST(Losses, ClassifierInitScoreIsTheClampedLogit) {
    const struct {
        Eigen::VectorXd y;
        double expected;
    } cases[] = {
        {vec({0, 1, 1, 0}), 0.0},
        {vec({1, 0, 0, 0}), std::log(1.0 / 3.0)},
        {vec({0, 0, 0, 0}), -4.0},  // logit(1e-6) is about -13.8, clamped
        {vec({1, 1, 1}), 4.0},
        {vec({0.9, 0.9}), std::log(0.9 / 0.1)},  // soft labels are taken as they are
        {Eigen::VectorXd(), 4.0},                // 0/0 is not a number: p becomes 0.999999
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // Labels 1, 0, 0, 0 have mean 0.25, whose logit is log(0.25 / 0.75) = log(1/3), well
        // inside the clamp at 4 either way.
        EXPECT_NEAR(init_score(Objective::Logistic, c.y), c.expected, 1e-12);
    }
}

TEST(Losses, ClassifierResidualsAndWeightsAreLogLossDerivatives) {
    // Label minus sigmoid of the score: 1 - 0.5, 0 - 0.5, and 1 - 0.881 for a score of 2.
    const Eigen::VectorXd r = pseudo_residuals(Objective::Logistic, vec({1, 0, 1}), vec({0, 0, 2}));
    EXPECT_DOUBLE_EQ(r[0], 0.5);
    EXPECT_DOUBLE_EQ(r[1], -0.5);
    EXPECT_NEAR(r[2], 1.0 - 1.0 / (1.0 + std::exp(-2.0)), 1e-15);

    // The weight is p(1 - p), 0.25 at score 0. At -40 it is about 4e-18, tiny but not zero, hence
    // a bound instead of equality.
    const Eigen::VectorXd w = sample_weights(Objective::Logistic, vec({0, 40, -40, -800, 800}));
    EXPECT_DOUBLE_EQ(w[0], 0.25);
    for (Eigen::Index i = 1; i < w.size(); ++i) {
        EXPECT_GE(w[i], 0.0) << i;
        EXPECT_LT(w[i], 1e-17) << i;
    }
    EXPECT_EQ(w[3], 0.0);  // the exponential overflows: probability exactly 0
    EXPECT_EQ(w[4], 0.0);  // probability rounds to 1
}

TEST(Losses, RegressorResidualsAndUnitWeights) {
    const Eigen::VectorXd r = pseudo_residuals(Objective::SquaredError, vec({3, -1}), vec({1, 1}));
    EXPECT_EQ(r, vec({2, -2}));
    // Squared error has constant curvature, so even a score of 1e300 gets weight 1.
    const Eigen::VectorXd w = sample_weights(Objective::SquaredError, vec({5, -7, 1e300}));
    EXPECT_EQ(w, Eigen::VectorXd::Ones(3));
}
