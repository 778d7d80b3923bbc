// Cooperation weights and the interaction feature of the design matrix.
#include <gtest/gtest.h>

#include <cmath>

#include "model_test_support.hpp"

using tessaform::Stage;
using tessaform::TessaformConfig;
using tessaform::TessaformRegressor;

namespace {

TessaformRegressor with_design(bool coop, bool t) {
    TessaformConfig cfg;
    cfg.use_coop_weights = coop;
    cfg.use_t_feature = t;
    return TessaformRegressor(cfg);
}

orma::ORMA fitted_partitioner(const Eigen::MatrixXd& X) {
    orma::ORMA p(orma::OrmaParams{});
    p.fit(X);
    return p;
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

}  // namespace

TEST(Design, CooperationWeightsNormaliseToTheStrongestFeature) {
    const Eigen::MatrixXd X = cooperating_columns();
    const orma::ORMA primary = fitted_partitioner(X);
    ASSERT_EQ(primary.whitened_training(), X);  // +-1 columns of mean 0: whitening keeps them

    Stage stage;
    const Eigen::MatrixXd D = with_design(true, false).build_design(X, primary, stage);
    ASSERT_EQ(stage.coop_weights.size(), 3u);
    // Independent computation of the squared correlations with the sum of
    // the other columns.
    std::vector<double> c(3);
    for (int j = 0; j < 3; ++j) {
        Eigen::VectorXd others = X.rowwise().sum() - X.col(j);
        others.array() -= others.mean();
        const Eigen::VectorXd a = X.col(j).array() - X.col(j).mean();
        const double r = (a.dot(others) / 8.0) /
                         ((std::sqrt(a.squaredNorm() / 8.0) + 1e-8) * (std::sqrt(others.squaredNorm() / 8.0) + 1e-8));
        c[static_cast<std::size_t>(j)] = r * r;
    }
    const double top = std::max({c[0], c[1], c[2]});
    EXPECT_EQ(c[2], 0.0);
    EXPECT_EQ(stage.coop_weights[2], 0.1);  // no cooperation at all
    for (int j = 0; j < 3; ++j) {
        EXPECT_NEAR(stage.coop_weights[static_cast<std::size_t>(j)], c[static_cast<std::size_t>(j)] / top + 0.1, 1e-12);
        EXPECT_EQ(D.col(j), X.col(j) * stage.coop_weights[static_cast<std::size_t>(j)]);
    }
    EXPECT_DOUBLE_EQ(*std::max_element(stage.coop_weights.begin(), stage.coop_weights.end()), 1.1);
    EXPECT_EQ(stage.t_mean, 0.0);  // interaction feature off
    EXPECT_EQ(stage.t_std, 1.0);
}

TEST(Design, NoCooperationGivesUnitWeights) {
    // Two orthogonal standardised columns: each is uncorrelated with the other.
    Eigen::MatrixXd X(4, 2);
    X << 1, 1, 1, -1, -1, 1, -1, -1;
    Stage stage;
    const Eigen::MatrixXd D = with_design(true, false).build_design(X, fitted_partitioner(X), stage);
    EXPECT_EQ(stage.coop_weights, std::vector<double>(2, 1.0));
    EXPECT_EQ(D, X);
}

TEST(Design, SingleFeature) {
    const Eigen::MatrixXd X = model_test::normal_matrix(50, 1, 11);
    Stage stage;
    const Eigen::MatrixXd D = with_design(true, true).build_design(X, fitted_partitioner(X), stage);
    EXPECT_EQ(stage.coop_weights, std::vector<double>(1, 1.0));
    EXPECT_EQ(stage.t_mean, 0.0);
    EXPECT_EQ(stage.t_std, 1e-8);
    ASSERT_EQ(D.cols(), 2);
    EXPECT_EQ(D.col(0), X.col(0));
    EXPECT_TRUE(D.col(1).isZero(0.0));
}

TEST(Design, InteractionColumnIsTheStandardisedPairwiseSum) {
    const Eigen::MatrixXd X = model_test::normal_matrix(40, 3, 12) * 3.0;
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
        Stage stage;
        const TessaformRegressor m = with_design(coop, true);
        const Eigen::MatrixXd D = m.build_design(X, primary, stage);
        ASSERT_EQ(D.cols(), 4);
        EXPECT_NEAR(stage.t_mean, mean, 1e-12);
        EXPECT_NEAR(stage.t_std, sd, 1e-12);
        for (Eigen::Index i = 0; i < 40; ++i) EXPECT_NEAR(D(i, 3), (t[i] - mean) / sd, 1e-9);  // unscaled
        EXPECT_EQ(stage.coop_weights.empty(), !coop);
        // Replaying the stage on the training rows gives the same design, bit for bit.
        EXPECT_EQ(m.apply_design(X, primary.transform(X), stage), D);
    }
}
