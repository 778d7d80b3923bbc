// Signed residuals in the split target, and the smallest split gain a node
// needs to split.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "orma/feature_space.hpp"
#include "orma/orma.hpp"
#include "orma/split_targets.hpp"
#include "test_support.hpp"

namespace {

using test_support::Lcg;

orma::OrmaParams gain_params(double min_split_gain) {
    orma::OrmaParams p;
    p.auto_size = false;
    p.n_partitions = 2;  // the root's split only
    p.min_samples_leaf = 10;
    p.y_weight = 1.0f;
    p.signed_residuals = true;
    p.consistent_thresholds = true;
    p.min_split_gain = min_split_gain;
    return p;
}

}  // namespace

TEST(SignedResiduals, BlendKeepsTheSignOfTheResiduals) {
    Lcg g(3);
    Eigen::VectorXd t(50), y(50);
    for (Eigen::Index i = 0; i < 50; ++i) {
        t[i] = g.normal();
        y[i] = 3.0 * g.normal() + 1.0;
    }
    const Eigen::VectorXd st = orma::standardize(t);
    for (const double w : {0.0, 0.3, 1.0}) {
        SCOPED_TRACE(w);
        // Independent: standardise by hand, blend, standardise again.
        const std::vector<double> sy = test_support::ref_standardize(test_support::to_std(y));
        std::vector<double> b(50);
        for (int i = 0; i < 50; ++i)
            b[static_cast<std::size_t>(i)] = w * sy[static_cast<std::size_t>(i)] + (1 - w) * st[i];
        test_support::expect_near_all(orma::blend_signed_residuals(st, y, w), test_support::ref_standardize(b), 1e-12);
    }
    // Negated residuals give the negated target at full weight; the
    // absolute-deviation blend cannot tell them apart.
    EXPECT_TRUE(orma::blend_signed_residuals(st, -y, 1.0).isApprox(-orma::blend_signed_residuals(st, y, 1.0), 1e-12));
    const Eigen::VectorXd mirrored = -y.array() + 2.0 * y.mean();
    EXPECT_FALSE(
        orma::blend_signed_residuals(st, mirrored, 1.0).isApprox(orma::blend_signed_residuals(st, y, 1.0), 1e-3));
}

TEST(MinSplitGain, ANodeSplitsExactlyWhenTheGainReachesTheThreshold) {
    // Residuals with a mean shift of 0.5 between the halves of column 0,
    // plus noise: the root's best split separates the halves. Its gain,
    // computed independently from the standardised residuals, decides at
    // which thresholds the root splits.
    const Eigen::Index n = 400;
    Lcg g(7);
    Eigen::MatrixXd X(n, 2);
    Eigen::VectorXd r(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        X(i, 0) = static_cast<double>(i % 2);  // a binary column: one candidate split
        X(i, 1) = g.normal();
        r[i] = (i % 2 == 0 ? -0.25 : 0.25) + g.normal();
    }
    const std::vector<double> s = test_support::ref_standardize(test_support::to_std(r));
    double left_sum = 0.0, right_sum = 0.0, total = 0.0, squares = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const double v = s[static_cast<std::size_t>(i)];
        (i % 2 == 0 ? left_sum : right_sum) += v;
        total += v;
        squares += v * v;
    }
    const double half = static_cast<double>(n) / 2.0;
    const double gain =
        left_sum * left_sum / half + right_sum * right_sum / half - total * total / static_cast<double>(n);
    const double variance =
        squares / static_cast<double>(n) - (total / static_cast<double>(n)) * (total / static_cast<double>(n));
    const double ratio = gain / variance;
    ASSERT_GT(ratio, 5.0);

    // Only the binary column can split (column 1 is removed from the
    // candidates by giving it a single value).
    X.col(1).setConstant(1.0);
    for (const auto& [threshold, splits] :
         {std::pair{0.0, true}, std::pair{ratio * 0.99, true}, std::pair{ratio * 1.01, false}, std::pair{1e6, false}}) {
        SCOPED_TRACE(threshold);
        const orma::OrmaParams p = gain_params(threshold);
        orma::ORMA partitioner(p);
        partitioner.fit(orma::FeatureSpace::build(X, p), r);
        EXPECT_EQ(partitioner.tree().n_leaves, splits ? 2 : 1);
    }
}

TEST(MinSplitGain, PureNoiseStaysOnePartitionAndStructureSplits) {
    const Eigen::Index n = 2000;
    Lcg g(11);
    Eigen::MatrixXd X(n, 3);
    Eigen::VectorXd noise(n), step(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        for (Eigen::Index j = 0; j < 3; ++j) X(i, j) = g.normal();
        noise[i] = g.normal();
        step[i] = (X(i, 1) > 0.3 ? 1.0 : -1.0) + 0.5 * g.normal();
    }
    orma::OrmaParams p = gain_params(10.0);
    p.n_partitions = 64;
    const auto fs = orma::FeatureSpace::build(X, p);
    orma::ORMA on_noise(p), on_step(p), without(gain_params(0.0));
    on_noise.fit(fs, noise);
    on_step.fit(fs, step);
    EXPECT_EQ(on_noise.tree().n_leaves, 1);
    EXPECT_GE(on_step.tree().n_leaves, 2);
    EXPECT_EQ(on_step.tree().nodes[0].feature, 1);  // the step's column
    // Without a threshold, noise is split as far as the sizes allow.
    orma::OrmaParams any = gain_params(0.0);
    any.n_partitions = 64;
    orma::ORMA any_split(any);
    any_split.fit(orma::FeatureSpace::build(X, any), noise);
    EXPECT_GT(any_split.tree().n_leaves, 10);
}
