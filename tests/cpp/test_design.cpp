// Cooperation weights and the interaction feature of the design matrix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "orma/orma.hpp"
#include "tessaform/design.hpp"
#include "test_support.hpp"

using tessaform::apply_design;
using tessaform::BoostOptions;
using tessaform::DesignTransform;
using tessaform::fit_design;

namespace {

BoostOptions with_design(bool coop, bool t) {
    BoostOptions options;
    options.use_coop_weights = coop;
    options.use_t_feature = t;
    return options;
}

orma::ORMA fitted_partitioner(const Eigen::MatrixXd& X) {
    orma::ORMA p(orma::OrmaParams{});
    p.fit(X);
    return p;
}

// The transform learnt from the training rows' whitening and the design rows
// it gives for them.
struct Design {
    DesignTransform transform;
    Eigen::MatrixXd D;
};

Design training_design(bool coop, bool t, const Eigen::MatrixXd& X, const orma::ORMA& primary) {
    Design d;
    d.transform = fit_design(with_design(coop, t), primary.whitened_training());
    d.D = apply_design(d.transform, X, primary.whitened_training());
    return d;
}

// Columns already standardised (mean 0, population sd 1), so whitening leaves
// them as they are: column 2 is exactly uncorrelated with the sum of the
// others, columns 0 and 1 cooperate.
Eigen::MatrixXd cooperating_columns() {
    Eigen::MatrixXd X(8, 3);
    X.col(0) << 1, 1, -1, -1, 1, 1, -1, -1;
    X.col(1) << 1, 1, -1, -1, 1, -1, -1, 1;
    X.col(2) << 1, -1, 1, -1, 1, -1, 1, -1;
    return X;
}

// Squared correlation of each column of Z with the sum of the other columns,
// population moments, standard deviations plus 1e-8.
std::vector<double> squared_correlations(const Eigen::MatrixXd& Z) {
    const double n = static_cast<double>(Z.rows());
    std::vector<double> c(static_cast<std::size_t>(Z.cols()));
    for (Eigen::Index j = 0; j < Z.cols(); ++j) {
        Eigen::VectorXd others = Z.rowwise().sum() - Z.col(j);
        others.array() -= others.mean();
        const Eigen::VectorXd a = Z.col(j).array() - Z.col(j).mean();
        const double r = (a.dot(others) / n) /
                         ((std::sqrt(a.squaredNorm() / n) + 1e-8) * (std::sqrt(others.squaredNorm() / n) + 1e-8));
        c[static_cast<std::size_t>(j)] = r * r;
    }
    return c;
}

}  // namespace

// Weights c_j / max c + 0.1 from the whitened columns, or all 1 when no
// column cooperates; each design column is its column of X times its weight.
TEST(Design, CooperationWeightsNormaliseToTheStrongestFeature) {
    // Columns of unequal cooperation: every weight is its squared
    // correlation over the largest, plus 0.1.
    Eigen::MatrixXd correlated = test_support::normal_matrix(70, 4, 13);
    correlated.col(1) = 0.8 * correlated.col(0) + 0.3 * correlated.col(1);
    correlated.col(3) = (-0.5 * correlated.col(2) + correlated.col(3)).array() + 4.0;
    const std::vector<double> c = squared_correlations(fitted_partitioner(correlated).whitened_training());
    const double top = *std::max_element(c.begin(), c.end());
    std::vector<double> correlated_weights;
    for (const double cj : c) correlated_weights.push_back(cj / top + 0.1);

    Eigen::MatrixXd orthogonal(4, 2);
    orthogonal << 1, 1, 1, -1, -1, 1, -1, -1;

    const struct {
        const char* name;
        Eigen::MatrixXd X;
        std::vector<double> weights;
    } cases[] = {
        // Columns 0 and 1 each have covariance 0.5 with the sum of the other
        // two (standard deviation sqrt 2): c = 1/8 for both; column 2 is
        // uncorrelated with the sum of the others, c = 0.
        {"cooperating columns", cooperating_columns(), {1.1, 1.1, 0.1}},
        {"correlated columns", correlated, correlated_weights},
        // Each column uncorrelated with the other: max c is 0.
        {"no cooperation", orthogonal, {1.0, 1.0}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const auto [design, D] = training_design(true, false, k.X, fitted_partitioner(k.X));
        ASSERT_EQ(design.coop_weights.size(), k.weights.size());
        ASSERT_EQ(D.cols(), k.X.cols());  // interaction feature off
        for (std::size_t j = 0; j < k.weights.size(); ++j) {
            const auto col = static_cast<Eigen::Index>(j);
            EXPECT_NEAR(design.coop_weights[j], k.weights[j], 1e-12) << j;
            EXPECT_EQ(D.col(col), k.X.col(col) * design.coop_weights[j]) << j;
        }
        EXPECT_FALSE(design.interaction);
        EXPECT_EQ(design.t_mean, 0.0);
        EXPECT_EQ(design.t_std, 1.0);
    }
}

TEST(Design, SingleFeature) {
    const Eigen::MatrixXd X = test_support::normal_matrix(50, 1, 11);
    const auto [design, D] = training_design(true, true, X, fitted_partitioner(X));
    EXPECT_EQ(design.coop_weights, std::vector<double>(1, 1.0));
    EXPECT_TRUE(design.interaction);
    EXPECT_EQ(design.t_mean, 0.0);
    EXPECT_EQ(design.t_std, 1e-8);
    ASSERT_EQ(D.cols(), 2);
    EXPECT_EQ(D.col(0), X.col(0));
    EXPECT_TRUE(D.col(1).isZero(0.0));
}

TEST(Design, InteractionColumnIsTheStandardisedPairwiseSum) {
    const Eigen::MatrixXd X = test_support::normal_matrix(40, 3, 12) * 3.0;
    const orma::ORMA primary = fitted_partitioner(X);
    const Eigen::MatrixXd& Z = primary.whitened_training();
    Eigen::VectorXd t(40);
    for (Eigen::Index i = 0; i < 40; ++i) {
        t[i] = 2.0 * (Z(i, 0) * Z(i, 1) + Z(i, 0) * Z(i, 2) + Z(i, 1) * Z(i, 2));
    }
    const double mean = t.mean();
    const double sd = std::sqrt((t.array() - mean).square().mean()) + 1e-8;

    for (const bool coop : {false, true}) {
        SCOPED_TRACE(coop);
        const auto [design, D] = training_design(coop, true, X, primary);
        ASSERT_EQ(D.cols(), 4);
        EXPECT_TRUE(design.interaction);
        EXPECT_NEAR(design.t_mean, mean, 1e-12);
        EXPECT_NEAR(design.t_std, sd, 1e-12);
        for (Eigen::Index i = 0; i < 40; ++i) EXPECT_NEAR(D(i, 3), (t[i] - mean) / sd, 1e-9);  // unscaled
        EXPECT_EQ(design.coop_weights.empty(), !coop);
        // Replaying the transform on the training rows gives the same design, bit for bit.
        EXPECT_EQ(apply_design(design, X, primary.transform(X)), D);
    }
}
