// The partition-local learners: ridge ("ols" too), lasso, inner rounds and
// the fallback guards.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "tessaform/cholesky.hpp"
#include "tessaform/learners.hpp"
#include "test_support.hpp"

using tessaform::BoostOptions;
using tessaform::fit_lasso;
using tessaform::fit_partition;
using tessaform::fit_ridge;
using tessaform::LocalFit;
using tessaform::TessaformConfig;
using test_support::regression_options;

namespace {

// Minimiser of sum_i w_i (y_i - c - x_i b)^2 + alpha |b|^2 (intercept c not
// penalised), solved as one stacked least-squares problem by QR: an
// independent route to the learners' centred normal equations.
LocalFit reference_ridge(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const Eigen::VectorXd& w, double alpha) {
    const Eigen::Index n = X.rows();
    const Eigen::Index p = X.cols();
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(n + p, p + 1);
    Eigen::VectorXd b = Eigen::VectorXd::Zero(n + p);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double s = std::sqrt(w[i]);
        A(i, 0) = s;
        A.row(i).tail(p) = s * X.row(i);
        b[i] = s * y[i];
    }
    for (Eigen::Index j = 0; j < p; ++j) A(n + j, 1 + j) = std::sqrt(alpha);
    const Eigen::VectorXd sol = A.colPivHouseholderQr().solve(b);
    LocalFit fit;
    fit.intercept = sol[0];
    fit.coef.assign(sol.data() + 1, sol.data() + 1 + p);
    return fit;
}

struct Problem {
    Eigen::MatrixXd X;
    Eigen::VectorXd y;
    Eigen::VectorXd w;
};

Problem weighted_problem(Eigen::Index n, Eigen::Index p, std::uint64_t seed) {
    Problem pr{test_support::normal_matrix(n, p, seed), Eigen::VectorXd(n), Eigen::VectorXd(n)};
    test_support::Lcg g(seed + 100);
    for (Eigen::Index i = 0; i < n; ++i) {
        pr.y[i] = 1.5 + pr.X.row(i).dot(Eigen::VectorXd::LinSpaced(p, -1.0, 2.0)) + 0.3 * g.normal();
        pr.w[i] = 0.05 + g.uniform();  // unequal weights, as the classifier gives
    }
    return pr;
}

// Options with the learner named as a configuration names it (unknown names
// are read as ridge).
BoostOptions with_learner(const char* learner, double alpha) {
    TessaformConfig cfg;
    cfg.base_learner = learner;
    cfg.alpha = alpha;
    return regression_options(cfg);
}

void expect_fit_near(const LocalFit& got, const LocalFit& want, double tol) {
    ASSERT_EQ(got.coef.size(), want.coef.size());
    EXPECT_FALSE(got.fallback);
    for (std::size_t j = 0; j < got.coef.size(); ++j) EXPECT_NEAR(got.coef[j], want.coef[j], tol) << j;
    EXPECT_NEAR(got.intercept, want.intercept, tol);
}

}  // namespace

TEST(Learners, RidgeAndOlsMatchTheStackedLeastSquaresSolution) {
    const Problem pr = weighted_problem(60, 4, 1);
    const struct {
        const char* learner;
        double alpha;      // configured penalty
        double effective;  // penalty the learner must use
    } cases[] = {
        {"ridge", 3.0, 3.0},
        {"ridge", 0.0, 0.0},
        {"ols", 50.0, 1e-8},  // "ols" ignores the configured alpha
        {"LASSO", 2.0, 2.0},  // not exactly "lasso": ridge
        {"unknown", 0.5, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.learner);
        const BoostOptions options = with_learner(c.learner, c.alpha);
        expect_fit_near(fit_partition(options, pr.X, pr.y, pr.w), reference_ridge(pr.X, pr.y, pr.w, c.effective), 1e-9);
    }
}

TEST(Learners, RidgeGivesAConstantColumnNoSlope) {
    Problem pr = weighted_problem(40, 3, 2);
    pr.X.col(1).setConstant(7.0);
    EXPECT_EQ(fit_partition(with_learner("ridge", 1.0), pr.X, pr.y, pr.w).coef[1], 0.0);
    EXPECT_EQ(fit_partition(with_learner("lasso", 0.01), pr.X, pr.y, pr.w).coef[1], 0.0);  // column skipped
}

TEST(Learners, LassoWithHugePenaltyKeepsOnlyTheWeightedMean) {
    const Problem pr = weighted_problem(50, 3, 3);
    const LocalFit fit = fit_partition(with_learner("lasso", 1e9), pr.X, pr.y, pr.w);
    EXPECT_FALSE(fit.fallback);
    for (double c : fit.coef) EXPECT_EQ(c, 0.0);
    EXPECT_NEAR(fit.intercept, pr.w.dot(pr.y) / pr.w.sum(), 1e-12);
}

TEST(Learners, LassoOnOneColumnIsTheSoftThresholdedSlope) {
    const Problem pr = weighted_problem(30, 1, 4);
    const double alpha = 2.0;
    // A positive and a negative correlation: the slope shrinks towards 0 from either side.
    for (const double sign : {1.0, -1.0}) {
        SCOPED_TRACE(sign);
        const Eigen::VectorXd y = sign * pr.y;
        // Independent computation of the centred, weighted single-column problem.
        const double W = pr.w.sum();
        const double xm = pr.w.dot(pr.X.col(0)) / W;
        const double ym = pr.w.dot(y) / W;
        double z = 0.0;
        double rho = 0.0;
        for (Eigen::Index i = 0; i < y.size(); ++i) {
            z += pr.w[i] * (pr.X(i, 0) - xm) * (pr.X(i, 0) - xm);
            rho += pr.w[i] * (pr.X(i, 0) - xm) * (y[i] - ym);
        }
        ASSERT_GT(sign * rho, alpha);
        const double slope = (rho > 0 ? rho - alpha : rho + alpha) / z;
        const LocalFit fit = fit_partition(with_learner("lasso", alpha), pr.X, y, pr.w);
        EXPECT_NEAR(fit.coef[0], slope, 1e-12);
        EXPECT_NEAR(fit.intercept, ym - xm * slope, 1e-12);
    }
}

TEST(Learners, LassoWithoutPenaltyConvergesToLeastSquares) {
    const Problem pr = weighted_problem(80, 3, 5);
    expect_fit_near(
        fit_partition(with_learner("lasso", 0.0), pr.X, pr.y, pr.w), reference_ridge(pr.X, pr.y, pr.w, 0.0), 1e-5);
}

TEST(Learners, GuardsGiveTheFallbackRecord) {
    const Problem pr = weighted_problem(10, 3, 6);
    const std::int32_t defaults = BoostOptions{}.min_samples_partition;
    ASSERT_LE(defaults, 10);

    const struct {
        const char* name;
        std::int32_t min_rows;
        Eigen::VectorXd w;
        bool fallback;
    } cases[] = {
        {"fewer rows than min_samples_partition", 11, pr.w, true},
        {"exactly min_samples_partition rows", 10, pr.w, false},
        {"weights sum below 1e-10", defaults, Eigen::VectorXd::Constant(10, 1e-12), true},
        {"all weights zero", defaults, Eigen::VectorXd::Zero(10), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* learner : {"ridge", "lasso"}) {
            const LocalFit fit = std::string(learner) == "lasso" ? fit_lasso(pr.X, pr.y, c.w, 1.0, c.min_rows)
                                                                 : fit_ridge(pr.X, pr.y, c.w, 1.0, c.min_rows);
            EXPECT_EQ(fit.fallback, c.fallback) << learner;
            ASSERT_EQ(fit.coef.size(), 3u);
            if (c.fallback) {
                EXPECT_EQ(fit.intercept, 0.0);
                for (double v : fit.coef) EXPECT_EQ(v, 0.0);
            }
        }
        // fit_partition applies the same guards with the configured row minimum.
        BoostOptions options = test_support::regression_options();
        options.min_samples_partition = c.min_rows;
        EXPECT_EQ(fit_partition(options, pr.X, pr.y, c.w).fallback, c.fallback);
    }
    EXPECT_TRUE(fit_ridge(pr.X, pr.y, Eigen::VectorXd(), 1.0, defaults).fallback);  // no weights at all
}

TEST(Learners, InnerRoundsSumFitsOfWhatIsLeft) {
    const Problem pr = weighted_problem(40, 2, 7);
    BoostOptions twice = test_support::regression_options();
    twice.alpha = 25.0;  // strong shrinkage leaves something for the second fit
    twice.partition_inner_rounds = 2;

    const LocalFit first = fit_ridge(pr.X, pr.y, pr.w, twice.alpha, twice.min_samples_partition);
    Eigen::VectorXd rest = pr.y;
    for (Eigen::Index i = 0; i < rest.size(); ++i) {
        rest[i] -= pr.X(i, 0) * first.coef[0] + pr.X(i, 1) * first.coef[1] + first.intercept;
    }
    const LocalFit second = fit_ridge(pr.X, rest, pr.w, twice.alpha, twice.min_samples_partition);
    const LocalFit sum = fit_partition(twice, pr.X, pr.y, pr.w);
    EXPECT_FALSE(sum.fallback);
    EXPECT_NEAR(sum.coef[0], first.coef[0] + second.coef[0], 1e-12);
    EXPECT_NEAR(sum.coef[1], first.coef[1] + second.coef[1], 1e-12);
    EXPECT_NEAR(sum.intercept, first.intercept + second.intercept, 1e-12);
    EXPECT_GT(std::abs(second.coef[0]), 1e-6);  // the second round did change something

    BoostOptions none_options = twice;
    none_options.partition_inner_rounds = 0;
    const LocalFit none = fit_partition(none_options, pr.X, pr.y, pr.w);
    EXPECT_FALSE(none.fallback);
    EXPECT_EQ(none.intercept, 0.0);
    EXPECT_EQ(none.coef, std::vector<double>(2, 0.0));
}

TEST(Learners, InnerRoundFallbackMarksTheWholeRecord) {
    const Problem pr = weighted_problem(12, 2, 8);
    BoostOptions options = test_support::regression_options();
    options.partition_inner_rounds = 3;
    const LocalFit fit = fit_partition(options, pr.X, pr.y, Eigen::VectorXd::Zero(12));
    EXPECT_TRUE(fit.fallback);
}

// The ridge of a partition whose rows lie in several parts: each part's
// moments, centred on the partition's means, added up, give the ridge of
// all its rows.
TEST(Learners, RidgeFromTheSumOfPartsMomentsIsTheRidgeOfTheRows) {
    const Eigen::Index n = 90;
    Eigen::MatrixXd X = test_support::normal_matrix(n, 4, 101);
    X.col(1) = X.col(1) * 1000.0 + Eigen::VectorXd::Constant(n, 5e4);  // far from 0, in other units
    X.col(3).setConstant(2.5);                                         // a constant column
    test_support::Lcg g(102);
    Eigen::VectorXd y(n);
    Eigen::VectorXd w(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        y[i] = 1.0 + 2.0 * X(i, 0) - 0.003 * X(i, 1) + 0.5 * g.normal();
        w[i] = 0.5 + g.uniform();
    }
    const double weight = w.sum();
    const Eigen::VectorXd x_mean = (X.transpose() * w) / weight;
    const double y_mean = w.dot(y) / weight;
    const Eigen::Index cut = 31;
    for (const bool standardize : {false, true}) {
        for (const double alpha : {1e-8, 3.0}) {
            SCOPED_TRACE(std::to_string(standardize) + " " + std::to_string(alpha));
            tessaform::PartitionMoments sum =
                tessaform::partition_moments(X.topRows(cut), y.head(cut), w.head(cut), x_mean, y_mean);
            const tessaform::PartitionMoments rest =
                tessaform::partition_moments(X.bottomRows(n - cut), y.tail(n - cut), w.tail(n - cut), x_mean, y_mean);
            sum.rows += rest.rows;
            sum.weight += rest.weight;
            sum.xx += rest.xx;
            sum.xy += rest.xy;
            const LocalFit want = fit_ridge(X, y, w, alpha, 5, standardize);
            const LocalFit got = fit_ridge(sum, alpha, 5, standardize);
            ASSERT_FALSE(want.fallback);
            ASSERT_FALSE(got.fallback);
            for (std::size_t j = 0; j < want.coef.size(); ++j) {
                EXPECT_NEAR(got.coef[j], want.coef[j], 1e-9 * (1.0 + std::abs(want.coef[j]))) << j;
            }
            EXPECT_NEAR(got.intercept, want.intercept, 1e-9 * (1.0 + std::abs(want.intercept)));
            // Too few rows, or no weight: the fallback, as from the rows.
            EXPECT_TRUE(fit_ridge(sum, alpha, static_cast<std::int32_t>(n) + 1, standardize).fallback);
        }
    }
    tessaform::PartitionMoments empty =
        tessaform::partition_moments(X.topRows(0), y.head(0), w.head(0), x_mean, y_mean);
    EXPECT_TRUE(fit_ridge(empty, 1.0, 1, true).fallback);
}

TEST(TwoValueScales, AreTheDistanceBetweenTheTwoValuesOfAColumn) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Eigen::MatrixXd X(5, 5);
    X << 0.0, 3.0, 1.0, 2.0, nan,  //
        1.0, 3.0, 2.0, 2.0, -4.0,  //
        0.0, 3.0, 3.0, nan, nan,   //
        1.0, 3.0, 1.0, 7.5, 6.0,   //
        0.0, 3.0, 2.0, 2.0, -4.0;
    const Eigen::VectorXd s = tessaform::two_value_scales(X);
    // An indicator; a constant; three values; two values and a missing one;
    // two values of another coding.
    EXPECT_EQ(s[0], 1.0);
    EXPECT_EQ(s[1], 0.0);
    EXPECT_EQ(s[2], 0.0);
    EXPECT_EQ(s[3], 5.5);
    EXPECT_EQ(s[4], 10.0);
}

TEST(TwoValueScales, StandardiseTheirColumnsInsteadOfTheDeviation) {
    // A continuous column, a rare indicator and a common one: standardised,
    // the continuous column is divided by its deviation and the indicators
    // by the distance between their values; the fit equals a plain ridge
    // fit on the columns so divided, its slopes divided once more.
    Problem pr = weighted_problem(300, 3, 41);
    test_support::Lcg g(42);
    for (Eigen::Index i = 0; i < pr.X.rows(); ++i) {
        pr.X(i, 1) = g.uniform() < 0.03 ? 1.0 : 0.0;
        pr.X(i, 2) = g.uniform() < 0.5 ? 5.0 : 2.0;
        pr.y[i] += 0.8 * pr.X(i, 1) - 0.4 * pr.X(i, 2);
    }
    const Eigen::VectorXd scales = tessaform::two_value_scales(pr.X);
    ASSERT_EQ(scales[0], 0.0);
    ASSERT_EQ(scales[1], 1.0);
    ASSERT_EQ(scales[2], 3.0);
    const double weight = pr.w.sum();
    const Eigen::VectorXd mean = pr.X.transpose() * pr.w / weight;
    const double sd0 = std::sqrt((pr.X.col(0).array() - mean[0]).square().matrix().dot(pr.w) / weight);
    const Eigen::Vector3d divisor(sd0, 1.0, 3.0);
    const Eigen::MatrixXd scaled = pr.X * divisor.cwiseInverse().asDiagonal();
    const double alpha = 5.0;
    const LocalFit want = reference_ridge(scaled, pr.y, pr.w, alpha);
    const LocalFit got = fit_ridge(pr.X, pr.y, pr.w, alpha, 1, true, &scales);
    for (Eigen::Index j = 0; j < 3; ++j) EXPECT_NEAR(got.coef[j], want.coef[j] / divisor[j], 1e-10) << j;
    EXPECT_NEAR(got.intercept, want.intercept, 1e-10);
    // Without the scales the rare indicator would be divided by its
    // deviation (about 0.17) and fitted with far less penalty.
    const LocalFit by_deviation = fit_ridge(pr.X, pr.y, pr.w, alpha, 1, true);
    EXPECT_GT(std::abs(by_deviation.coef[1] - got.coef[1]), 1e-3);
}

// A ridge fit from moments: its slopes are the stacked least-squares
// solution's (columns scaled when standardised); measure_ridge gives its
// squared error, the weighted residuals' of that fit on the rows, and its
// parameter count, the intercept plus the trace of the hat matrix,
// (A + alpha I)^-1 A, computed here by a plain inverse. Column counts
// alternate, odd and even, so that each call finds the thread's scratch
// sized for another problem.
TEST(Learners, RidgeFromMomentsMeasuresItsErrorAndEffectiveParameters) {
    for (const bool standardize : {false, true}) {
        for (const double alpha : {0.5, 20.0}) {
            for (const Eigen::Index p : {5, 2, 8, 1}) {
                SCOPED_TRACE(std::to_string(standardize) + " " + std::to_string(alpha) + " p=" + std::to_string(p));
                const Problem pr = weighted_problem(80, p, 61 + static_cast<std::uint64_t>(p));
                const tessaform::PartitionMoments m = tessaform::moments_of_rows(pr.X, pr.y, pr.w, 80.0);
                const LocalFit fit = tessaform::fit_ridge(m, alpha, 1, standardize);
                const tessaform::RidgeCost cost = tessaform::measure_ridge(m, alpha, standardize, nullptr);
                // Independently: scale the columns, fit by stacked QR, map back.
                Eigen::VectorXd scale = Eigen::VectorXd::Ones(p);
                if (standardize) {
                    for (Eigen::Index j = 0; j < p; ++j) {
                        const double mean = pr.w.dot(pr.X.col(j)) / pr.w.sum();
                        scale[j] = std::sqrt(pr.w.dot((pr.X.col(j).array() - mean).square().matrix()) / pr.w.sum());
                    }
                }
                const Eigen::MatrixXd scaled = pr.X * scale.cwiseInverse().asDiagonal();
                const LocalFit want = reference_ridge(scaled, pr.y, pr.w, alpha);
                for (Eigen::Index j = 0; j < p; ++j) {
                    const auto k = static_cast<std::size_t>(j);
                    EXPECT_NEAR(fit.coef[k], want.coef[k] / scale[j], 1e-9);
                }
                EXPECT_NEAR(fit.intercept, want.intercept, 1e-9);
                double squared_error = 0.0;
                for (Eigen::Index i = 0; i < 80; ++i) {
                    double fitted = want.intercept;
                    for (Eigen::Index j = 0; j < p; ++j) {
                        fitted += pr.X(i, j) * want.coef[static_cast<std::size_t>(j)] / scale[j];
                    }
                    squared_error += pr.w[i] * (pr.y[i] - fitted) * (pr.y[i] - fitted);
                }
                // The centred, weighted, scaled columns' A = Xc' W Xc.
                Eigen::MatrixXd Xc = scaled;
                for (Eigen::Index j = 0; j < p; ++j) Xc.col(j).array() -= pr.w.dot(scaled.col(j)) / pr.w.sum();
                const Eigen::MatrixXd A = Xc.transpose() * pr.w.asDiagonal() * Xc;
                const Eigen::MatrixXd P = A + alpha * Eigen::MatrixXd::Identity(p, p);
                const double trace = (P.inverse() * A).trace();
                EXPECT_NEAR(cost.squared_error, squared_error, 1e-9 * (1.0 + squared_error));
                EXPECT_NEAR(cost.parameters, 1.0 + trace, 1e-9);
                EXPECT_LT(cost.parameters, 1.0 + static_cast<double>(p));
            }
        }
    }
}

// The pruning's Cholesky factor must be Eigen's LLT to the last bit (the
// pruning decisions, hence the models, follow from it): compared entry by
// entry over sizes on both sides of Eigen's switch to blocks at 32 columns,
// well and badly conditioned, and on a matrix that is not positive definite
// (both stop at the same pivot and leave the same entries).
TEST(Cholesky, FactorIsEigensLltBitForBit) {
    std::mt19937 rng(7);
    std::normal_distribution<double> normal(0.0, 1.0);
    const auto same_bits = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    for (const Eigen::Index p : {1, 2, 3, 5, 8, 9, 10, 17, 31, 32, 40}) {
        for (const double ridge : {1e-8, 1.0, 100.0}) {
            SCOPED_TRACE("p " + std::to_string(p) + " ridge " + std::to_string(ridge));
            Eigen::MatrixXd B(p + 3, p);
            for (Eigen::Index i = 0; i < B.rows(); ++i) {
                for (Eigen::Index j = 0; j < p; ++j) B(i, j) = normal(rng) * std::pow(10.0, (j % 7) - 3);
            }
            Eigen::MatrixXd A = B.transpose() * B;
            A.diagonal().array() += ridge;
            const Eigen::LLT<Eigen::MatrixXd> eigen(A);
            Eigen::MatrixXd ours = A;
            EXPECT_TRUE(tessaform::cholesky_lower_in_place(ours));
            for (Eigen::Index j = 0; j < p; ++j) {
                for (Eigen::Index i = j; i < p; ++i) {
                    EXPECT_TRUE(same_bits(ours(i, j), eigen.matrixLLT()(i, j))) << i << " " << j;
                }
            }
        }
    }
    Eigen::MatrixXd indefinite = Eigen::MatrixXd::Identity(6, 6);
    indefinite(3, 3) = -1.0;
    indefinite(4, 1) = indefinite(1, 4) = 0.5;
    Eigen::MatrixXd eigen_factor = indefinite;
    const Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> eigen(eigen_factor);
    EXPECT_EQ(eigen.info(), Eigen::NumericalIssue);
    Eigen::MatrixXd ours = indefinite;
    EXPECT_FALSE(tessaform::cholesky_lower_in_place(ours));
    for (Eigen::Index j = 0; j < 6; ++j) {
        for (Eigen::Index i = j; i < 6; ++i) EXPECT_TRUE(same_bits(ours(i, j), eigen_factor(i, j))) << i << " " << j;
    }
}

// Standardised ridge in any power-of-2 units of a column (an exact
// rescaling): the same fit, the column's slope in its own units (times
// 2^-k), from the rows and from the moments alike. A column constant in the
// partition gets no slope however small its value.
TEST(Learners, StandardisedRidgeIsTheSameFitInAnyPowerOfTwoUnits) {
    Problem pr = weighted_problem(60, 3, 21);
    pr.X.col(2).setConstant(0.3);
    const auto moments_of = [&](const Eigen::MatrixXd& X) {
        return tessaform::moments_of_rows(X, pr.y, pr.w, static_cast<double>(X.rows()));
    };
    const LocalFit rows = fit_ridge(pr.X, pr.y, pr.w, 2.0, 5, true);
    const LocalFit moments = fit_ridge(moments_of(pr.X), 2.0, 5, true);
    for (const int k : {-300, -70, -45, 50, 300}) {
        SCOPED_TRACE(k);
        const double s = std::ldexp(1.0, k);
        Eigen::MatrixXd X = pr.X;
        X.col(0) *= s;
        // Still constant, in smaller units. (In larger ones its mean's
        // rounding exceeds the fixed floor, which columns of a magnitude
        // above 1 keep.)
        if (k < 0) X.col(2) *= s;
        for (const auto& [got, want] : {std::pair{fit_ridge(X, pr.y, pr.w, 2.0, 5, true), rows},
                                        std::pair{fit_ridge(moments_of(X), 2.0, 5, true), moments}}) {
            ASSERT_FALSE(got.fallback);
            EXPECT_EQ(got.coef[0], want.coef[0] / s);
            EXPECT_EQ(got.coef[1], want.coef[1]);
            // The constant column's centred values are the rounding of its
            // mean: its slope adds nothing to the fit.
            EXPECT_LT(std::abs(got.coef[2] * 0.3 * s), 1e-12);
            EXPECT_EQ(got.intercept, want.intercept);
        }
    }
}
