#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "orma/split_targets.hpp"
#include "test_support.hpp"

using test_support::expect_near_all;
using test_support::normal_matrix;
using test_support::ref_standardize;
using test_support::to_std;
using test_support::vec;

namespace {

std::vector<double> add(const std::vector<double>& a, double wa, const std::vector<double>& b, double wb) {
    std::vector<double> out;
    for (std::size_t i = 0; i < a.size(); ++i) out.push_back(wa * a[i] + wb * b[i]);
    return out;
}

// The products stay raw, neither centred nor scaled, so that each test decides how often to
// standardise them.
std::vector<double> column_product(const Eigen::MatrixXd& Z, Eigen::Index i, Eigen::Index j) {
    std::vector<double> out;
    for (Eigen::Index r = 0; r < Z.rows(); ++r) out.push_back(Z(r, i) * Z(r, j));
    return out;
}

std::vector<double> column_values(const Eigen::MatrixXd& Z, Eigen::Index j) {
    std::vector<double> out;
    for (Eigen::Index r = 0; r < Z.rows(); ++r) out.push_back(Z(r, j));
    return out;
}

}  // namespace

TEST(Standardize, CentresAndScalesByPopulationDeviation) {
    // Population variance of 1, 2, 3, 4: around the mean 2.5 the squared deviations 2.25, 0.25,
    // 0.25 and 2.25 sum to 5, and 5 / 4 = 1.25. Dividing by n - 1 would give 5 / 3 and fail the
    // first two cases.
    const double s = std::sqrt(1.25);
    const struct {
        const char* name;
        std::vector<double> v;
        std::vector<double> want;
    } cases[] = {
        {"1..4", {1, 2, 3, 4}, {-1.5 / s, -0.5 / s, 0.5 / s, 1.5 / s}},
        {"divides by n", {1, 3}, {-1, 1}},
        {"constant", {5, 5, 5}, {0, 0, 0}},
        {"zeros", {0, 0, 0, 0}, {0, 0, 0, 0}},
        // sd 5e-10 < 1e-8 is replaced by 1: values are only centred.
        {"tiny spread", {0, 1e-9}, {-5e-10, 5e-10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_near_all(orma::standardize(vec(c.v)), c.want, 1e-12);
    }
    // Repeats the first case against plain decimals that do not depend on s: 1.5 / 1.118 = 1.342
    // and 0.5 / 1.118 = 0.447. The wider tolerance covers their rounding to three digits.
    expect_near_all(orma::standardize(vec({1, 2, 3, 4})), {-1.342, -0.447, 0.447, 1.342}, 1e-3);
}

TEST(SignAgreementTarget, PenalisesRowsWhoseSignsDisagree) {
    // Before standardising: (1, 2) -> 0; (1, -1) -> -2; (3, -1) -> -2;
    // (-2, -3) -> 0. Mean -1 and sd 1, so the result is (1, -1, -1, 1).
    Eigen::MatrixXd Z(4, 2);
    // clang-format off
    Z << 1, 2,
         1, -1,
         3, -1,
         -2, -3;
    // clang-format on
    expect_near_all(orma::sign_agreement_target(Z), {1, -1, -1, 1}, 1e-12);

    // Three columns: -2 * min(positive mass, negative mass) per row:
    // (2, -1, -3) -> -4, (1, 1, 1) -> 0, (-1, 0.5, 0.5) -> -2, (0, 0, 0) -> 0.
    Eigen::MatrixXd W(4, 3);
    // clang-format off
    W << 2, -1, -3,
         1, 1, 1,
         -1, 0.5, 0.5,
         0, 0, 0;
    // clang-format on
    expect_near_all(orma::sign_agreement_target(W), ref_standardize({-4, 0, -2, 0}), 1e-12);
}

TEST(RowSumTarget, StandardisesRowSums) {
    // With a single column the row sum is the column itself, so the target must reduce to that
    // column standardised.
    const Eigen::MatrixXd one = normal_matrix(9, 1, 11);
    expect_near_all(orma::row_sum_target(one), ref_standardize(column_values(one, 0)), 1e-12);

    Eigen::MatrixXd Z(4, 3);
    // clang-format off
    Z << 1, 1, 0,
         2, 2, 0,
         0, -1, 0,
         -3, 0, 1;
    // clang-format on
    expect_near_all(orma::row_sum_target(Z), ref_standardize({2, 4, -1, -2}), 1e-12);
}

TEST(PairwiseProductTarget, SumsStandardisedProductsOfEveryColumnPair) {
    const Eigen::MatrixXd one = normal_matrix(12, 1, 3);
    const Eigen::VectorXd zero_pairs = orma::pairwise_product_target(one);
    ASSERT_EQ(zero_pairs.size(), 12);
    EXPECT_TRUE(zero_pairs.isZero(0.0));

    const Eigen::MatrixXd two = normal_matrix(12, 2, 4);
    expect_near_all(
        orma::pairwise_product_target(two), ref_standardize(ref_standardize(column_product(two, 0, 1))), 1e-12);

    // Three columns: each of the three products is standardised on its own
    // before the sum; a raw sum would weight the pairs by their spread.
    Eigen::MatrixXd three = normal_matrix(12, 3, 5);
    three.col(2) *= 40.0;
    std::vector<double> acc(12, 0.0);
    for (const auto& [i, j] : {std::pair{0, 1}, std::pair{0, 2}, std::pair{1, 2}}) {
        acc = add(acc, 1.0, ref_standardize(column_product(three, i, j)), 1.0);
    }
    expect_near_all(orma::pairwise_product_target(three), ref_standardize(acc), 1e-12);
}

// Mode 0 takes the pairwise target up to 50 columns and the row sum from 51 on; the cases sit on
// both sides of that limit. Modes 1 and 2 ignore the column count, and the other modes tried, 7
// and -1, behave like 0.
TEST(SyntheticTarget, ModeAndColumnCountSelectTheTarget) {
    using TargetFn = std::function<Eigen::VectorXd(const Eigen::MatrixXd&)>;
    // These need names because the cases store their addresses: std::function objects cannot be
    // compared with each other, so the loop below tells the expected target from the others by
    // pointer.
    const TargetFn sign = [](const Eigen::MatrixXd& Z) { return orma::sign_agreement_target(Z); };
    const TargetFn row_sum = [](const Eigen::MatrixXd& Z) { return orma::row_sum_target(Z); };
    const TargetFn pairwise = [](const Eigen::MatrixXd& Z) { return orma::pairwise_product_target(Z); };
    const struct {
        const char* name;
        int mode;
        Eigen::Index d;
        const TargetFn* want;
    } cases[] = {
        {"auto, 3 columns", 0, 3, &pairwise},
        {"auto, 50 columns", 0, 50, &pairwise},
        {"auto, 51 columns", 0, 51, &row_sum},
        {"sign agreement", 1, 3, &sign},
        {"sign agreement, 51 columns", 1, 51, &sign},
        {"row sum, 3 columns", 2, 3, &row_sum},
        {"row sum, 50 columns", 2, 50, &row_sum},
        {"unknown mode is automatic", 7, 3, &pairwise},
        {"unknown mode is automatic, 51 columns", -1, 51, &row_sum},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Eigen::MatrixXd Z = normal_matrix(80, c.d, static_cast<std::uint64_t>(c.d));
        const Eigen::VectorXd got = orma::synthetic_target(Z, c.mode);
        EXPECT_EQ(got, (*c.want)(Z));
        // The three targets differ on this data, so equality identifies the target.
        for (const TargetFn* other : {&sign, &row_sum, &pairwise}) {
            if (other != c.want) {
                EXPECT_GT((got - (*other)(Z)).norm(), 1e-3);
            }
        }
    }
}

TEST(BlendTarget, MixesDistanceFromMedianResidualWithTarget) {
    // y = (0, 1, 2, 3, 10): u = (0, .1, .2, .3, 1), median .2,
    // a = (.2, .1, 0, .1, .8).
    const std::vector<double> a{0.2, 0.1, 0.0, 0.1, 0.8};
    const std::vector<double> t{3, -1, 4, 1, -5};
    const Eigen::VectorXd y = vec({0, 1, 2, 3, 10});

    const struct {
        const char* name;
        double w;
    } weights[] = {{"half", 0.5}, {"quarter", 0.25}, {"zero", 0.0}, {"above one", 2.0}};
    for (const auto& c : weights) {
        SCOPED_TRACE(c.name);
        const std::vector<double> want = ref_standardize(add(ref_standardize(a), c.w, ref_standardize(t), 1.0 - c.w));
        expect_near_all(orma::blend_target(vec(t), y, c.w), want, 1e-12);
    }
}

TEST(BlendTarget, ResidualDistancesUseScaledResidualsAndTheirMedian) {
    // With a constant t the synthetic part standardises to zeros and the
    // result is standardize(a), which exposes a.
    const struct {
        const char* name;
        std::vector<double> y;
        std::vector<double> want;
    } cases[] = {
        // Unsorted odd count: u = (1, 0, .3, .1, .2), median .2.
        {"odd count", {10, 0, 3, 1, 2}, ref_standardize({0.8, 0.2, 0.1, 0.1, 0.0})},
        // Even count: u = (0, 1/3, 2/3, 1), median = mean of the middle two
        // = 0.5, a = (.5, 1/6, 1/6, .5): two values, so (1, -1, -1, 1).
        {"even count", {0, 1, 2, 3}, {1, -1, -1, 1}},
        // Scaling to 0 ... 1 removes the offset and scale of y.
        {"affine residuals", {-7, -4, -1, 2}, {1, -1, -1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The value 2.0 is arbitrary, as a constant has deviation 0 and standardises to zeros. The
        // weight 0.5 then only halves the standardised distances, and the final standardisation
        // undoes that factor.
        const Eigen::VectorXd t = Eigen::VectorXd::Constant(static_cast<Eigen::Index>(c.y.size()), 2.0);
        expect_near_all(orma::blend_target(t, vec(c.y), 0.5), c.want, 1e-12);
    }
}

TEST(BlendTarget, ConstantResidualsLeaveOnlyTheSyntheticPart) {
    const std::vector<double> t{3, -1, 4, 1, -5};
    const struct {
        const char* name;
        std::vector<double> y;
    } residuals[] = {
        {"constant", {4, 4, 4, 4, 4}},
        {"spread below 1e-8", {1, 1 + 5e-9, 1, 1, 1 + 5e-9}},
    };
    for (const auto& r : residuals) {
        SCOPED_TRACE(r.name);
        // The distances contribute zeros, so the mix is 0.75 times the standardised t; the last
        // standardisation removes the 0.75.
        expect_near_all(orma::blend_target(vec(t), vec(r.y), 0.25), ref_standardize(t), 1e-12);
        // Full weight on residuals without spread leaves nothing to split on: the target has
        // weight 0, and the result must be zeros rather than NaN.
        expect_near_all(orma::blend_target(vec(t), vec(r.y), 1.0), {0, 0, 0, 0, 0}, 1e-12);
    }
}

// Signed residuals alone: y standardised twice (with weights, the weighted
// mean and deviation each time), the same bits on any number of threads;
// a constant y gives zeros.
TEST(SignedResidualTarget, IsTheResidualsStandardisedTwiceOnAnyThreads) {
    // Four whole blocks of rows (summed side by side) and a short one.
    const auto n = static_cast<Eigen::Index>(4 * orma::kRowsPerTask + 1234);
    test_support::Lcg g(5);
    Eigen::VectorXd y(n);
    Eigen::VectorXd w(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        // The offset is large against the deviation of about 3, so a variance formed as the
        // difference of two large sums would lose digits that the comparison below needs.
        y[i] = 1e4 + 3.0 * g.normal();
        w[i] = 0.5 + g.uniform();
    }
    for (const bool weighted : {false, true}) {
        SCOPED_TRACE(weighted);
        const Eigen::VectorXd* weights = weighted ? &w : nullptr;
        // Independently: twice the plain (weighted) standardisation in long double.
        std::vector<long double> v(y.data(), y.data() + n);
        // The first pass does the real work. The second finds a mean near 0 and a deviation near 1
        // and only removes what rounding left, which is why both passes must use the same weights.
        for (int pass = 0; pass < 2; ++pass) {
            long double total = 0, sum = 0, squares = 0;
            for (Eigen::Index i = 0; i < n; ++i) {
                const long double wi = weighted ? w[i] : 1.0;
                total += wi;
                sum += wi * v[static_cast<std::size_t>(i)];
            }
            const long double mean = sum / total;
            for (Eigen::Index i = 0; i < n; ++i) {
                const long double d = v[static_cast<std::size_t>(i)] - mean;
                squares += (weighted ? w[i] : 1.0) * d * d;
            }
            const long double sd = std::sqrt(squares / total);
            for (long double& x : v) x = (x - mean) / sd;
        }
        Eigen::VectorXd one;
        Eigen::VectorXd three;
        orma::signed_residual_target(y, weights, orma::Threads(1), one);
        orma::signed_residual_target(y, weights, orma::Threads(3), three);
        ASSERT_EQ(one.size(), n);
        // Floating-point addition is not associative, so equal bits require that the way rows are
        // grouped and the partial sums are combined does not depend on the number of threads.
        EXPECT_TRUE(test_support::same_bits(one, three));
        double largest = 0.0;
        for (Eigen::Index i = 0; i < n; ++i) {
            largest = std::max(largest, std::abs(one[i] - static_cast<double>(v[static_cast<std::size_t>(i)])));
        }
        EXPECT_LT(largest, 1e-9);
    }
    Eigen::VectorXd out;
    // The output vector starts empty, so the call also has to size it. A null weight pointer means
    // unweighted rows.
    orma::signed_residual_target(Eigen::VectorXd::Constant(100, 2.5), nullptr, orma::Threads(1), out);
    EXPECT_EQ(out, Eigen::VectorXd::Zero(100));
}

// With relative floors, residuals in any power-of-2 units (an exact
// rescaling) give the same split target bit for bit, alone or blended,
// while a constant vector still gives zeros however small its values.
// Without them, residuals of deviation below 1e-8 are not standardised.
TEST(SignedResidualTarget, RelativeFloorsStandardiseResidualsInAnyUnits) {
    const Eigen::Index n = 3000;
    test_support::Lcg g(11);
    Eigen::VectorXd y(n);
    Eigen::VectorXd t(n);
    Eigen::VectorXd w(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        y[i] = 0.4 + g.normal();
        t[i] = g.normal();
        w[i] = 0.5 + g.uniform();
    }
    const Eigen::VectorXd standardized_t = orma::standardize(t);
    for (const bool weighted : {false, true}) {
        SCOPED_TRACE(weighted);
        const Eigen::VectorXd* weights = weighted ? &w : nullptr;
        Eigen::VectorXd reference;
        orma::signed_residual_target(y, weights, orma::Threads(1), reference, true);
        const Eigen::VectorXd signed_blend = orma::blend_signed_residuals(standardized_t, y, 0.5, weights, true);
        const Eigen::VectorXd distance_blend = orma::blend_standardized_target(standardized_t, y, 0.5, weights, true);
        for (const int k : {-390, -80, -30, 40, 390}) {
            SCOPED_TRACE(k);
            const Eigen::VectorXd scaled = y * std::ldexp(1.0, k);
            Eigen::VectorXd got;
            orma::signed_residual_target(scaled, weights, orma::Threads(3), got, true);
            EXPECT_TRUE(test_support::same_bits(got, reference));
            EXPECT_TRUE(test_support::same_bits(
                orma::blend_signed_residuals(standardized_t, scaled, 0.5, weights, true), signed_blend));
            EXPECT_TRUE(test_support::same_bits(
                orma::blend_standardized_target(standardized_t, scaled, 0.5, weights, true), distance_blend));
        }
        // The fixed floor: residuals of deviation 2^-30 (about 1e-9) keep
        // their scale; their standard deviation stays near 1e-9.
        Eigen::VectorXd fixed;
        orma::signed_residual_target(y * std::ldexp(1.0, -30), weights, orma::Threads(1), fixed);
        EXPECT_LT(fixed.cwiseAbs().maxCoeff(), 1e-8);
        // A constant vector: one value in every row, no larger than the
        // rounding of its mean (exactly 0 where the mean is exact), however
        // small the constant.
        for (const double value : {2.5, 3e-30, 0.0}) {
            SCOPED_TRACE(value);
            Eigen::VectorXd constant;
            orma::signed_residual_target(
                Eigen::VectorXd::Constant(n, value), weights, orma::Threads(1), constant, true);
            const Eigen::VectorXd blended =
                orma::blend_signed_residuals(standardized_t, Eigen::VectorXd::Constant(n, value), 1.0, weights, true);
            for (const Eigen::VectorXd* v : std::vector<const Eigen::VectorXd*>{&constant, &blended}) {
                EXPECT_TRUE((v->array() == (*v)[0]).all());
                EXPECT_LE(std::abs((*v)[0]), 1e-12 * value);
            }
        }
    }
}
