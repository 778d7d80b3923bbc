// The softmax booster: initial scores, class residuals, the running scores
// against prediction, one model for any thread count, class indices, and
// model files of softmax models.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessaform/booster.hpp"
#include "tessaform/logistic.hpp"
#include "tessaform/losses.hpp"
#include "tessaform/model_format.hpp"
#include "test_support.hpp"

using tessaform::Booster;
using tessaform::BoostOptions;
using tessaform::FittedModel;
using tessaform::Objective;
using test_support::same_bits;

namespace {

// Three classes cut from a smooth score of the first two columns, unequal in size.
struct ClassData {
    Eigen::MatrixXd X;
    Eigen::VectorXd y;
};

ClassData three_classes(Eigen::Index n, std::uint64_t seed) {
    ClassData d{test_support::normal_matrix(n, 4, seed), Eigen::VectorXd(n)};
    const Eigen::VectorXd s = test_support::smooth_target(d.X, seed + 1);
    for (Eigen::Index i = 0; i < n; ++i) d.y[i] = s[i] < -1.0 ? 0.0 : (s[i] < 1.5 ? 1.0 : 2.0);
    return d;
}

BoostOptions softmax_options(std::int32_t classes, std::int32_t rounds) {
    BoostOptions o;
    o.objective = Objective::Softmax;
    o.n_classes = classes;
    o.n_rounds = rounds;
    o.n_jobs = 1;
    return o;
}

}  // namespace

TEST(Softmax, RowsAreProbabilitiesEvenForHugeScores) {
    Eigen::MatrixXd F(3, 3);
    F << 0.0, std::log(2.0), std::log(5.0),  // e^F = 1, 2, 5
        800.0, 800.0, -800.0,                // e^800 overflows: the shift keeps it finite
        -1000.0, -1000.0, -1000.0;
    const Eigen::MatrixXd P = tessaform::softmax(F);
    EXPECT_NEAR(P(0, 0), 1.0 / 8.0, 1e-15);
    EXPECT_NEAR(P(0, 1), 2.0 / 8.0, 1e-15);
    EXPECT_NEAR(P(0, 2), 5.0 / 8.0, 1e-15);
    EXPECT_EQ(P(1, 0), 0.5);
    EXPECT_EQ(P(1, 1), 0.5);
    EXPECT_EQ(P(1, 2), 0.0);
    for (Eigen::Index k = 0; k < 3; ++k) EXPECT_EQ(P(2, k), 1.0 / 3.0);
}

TEST(Softmax, InitialScoresAreTheLogClassPriors) {
    // Classes of 2, 1 and 0 rows among 3 (weights 1, 3 and 0 -> none in class 2).
    const Eigen::VectorXd y = test_support::vec({0.0, 1.0, 0.0, 1.0});
    const Eigen::VectorXd w = test_support::vec({1.0, 2.0, 3.0, 4.0});
    const std::vector<double> plain = tessaform::class_log_priors(y, 3);
    EXPECT_DOUBLE_EQ(plain[0], std::log(0.5));
    EXPECT_DOUBLE_EQ(plain[1], std::log(0.5));
    // A class without rows starts at log(1e-6), not at minus infinity.
    EXPECT_DOUBLE_EQ(plain[2], std::log(1e-6));
    const std::vector<double> weighted = tessaform::class_log_priors(y, 3, &w);
    EXPECT_DOUBLE_EQ(weighted[0], std::log(4.0 / 10.0));
    EXPECT_DOUBLE_EQ(weighted[1], std::log(6.0 / 10.0));

    const ClassData d = three_classes(300, 3);
    Booster booster(softmax_options(3, 0), d.X, d.y);
    const FittedModel model = booster.finish();
    ASSERT_EQ(model.n_outputs(), 3U);
    for (std::size_t k = 0; k < 3; ++k) {
        const double share = (d.y.array() == static_cast<double>(k)).cast<double>().mean();
        EXPECT_DOUBLE_EQ(model.base_scores[k], std::log(share));
    }
}

TEST(Softmax, ClassResidualsAndHessians) {
    Eigen::MatrixXd P(2, 3);
    P << 0.2, 0.3, 0.5, 0.6, 0.1, 0.3;
    const Eigen::VectorXd y = test_support::vec({2.0, 0.0});
    test_support::expect_near_all(tessaform::class_residuals(y, P, 0), {-0.2, 0.4}, 1e-15);
    test_support::expect_near_all(tessaform::class_residuals(y, P, 2), {0.5, -0.3}, 1e-15);
    test_support::expect_near_all(tessaform::class_hessians(P, 1), {0.3 * 0.7, 0.1 * 0.9}, 1e-15);
}

TEST(Softmax, EveryRoundAddsOneStagePerClassAndTheScoresArePredictions) {
    const ClassData d = three_classes(400, 5);
    Booster booster(softmax_options(3, 4), d.X, d.y);
    for (std::int32_t round = 1; round <= 4; ++round) {
        booster.run_round();
        EXPECT_EQ(booster.rounds_done(), round);
        EXPECT_EQ(booster.model().stages.size(), static_cast<std::size_t>(3 * round));
        EXPECT_EQ(booster.last_training_ids().size(), 3U);
    }
    const Eigen::MatrixXd running = booster.scores();
    const FittedModel model = booster.finish();
    const Eigen::MatrixXd predicted = model.predict_scores(d.X);
    ASSERT_EQ(predicted.cols(), 3);
    EXPECT_TRUE(same_bits(running, predicted));
    // Stage s adds to column s % 3: adding the stages one class at a time
    // rebuilds the same scores.
    Eigen::MatrixXd scores(d.X.rows(), 3);
    for (Eigen::Index k = 0; k < 3; ++k) scores.col(k).setConstant(model.base_scores[static_cast<std::size_t>(k)]);
    for (std::size_t s = 0; s < model.stages.size(); ++s) model.add_stages(s, s + 1, d.X, scores);
    EXPECT_TRUE(same_bits(scores, predicted));
    // The log-loss falls: the model has learnt something.
    const Eigen::MatrixXd P = model.predict_class_proba(d.X);
    double loss = 0.0;
    double prior_loss = 0.0;
    for (Eigen::Index i = 0; i < d.X.rows(); ++i) {
        const auto c = static_cast<Eigen::Index>(d.y[i]);
        loss -= std::log(P(i, c));
        prior_loss -= model.base_scores[static_cast<std::size_t>(c)];
    }
    EXPECT_LT(loss, 0.9 * prior_loss);
    EXPECT_THROW(model.predict_raw(d.X), std::logic_error);
}

TEST(Softmax, TheModelIsTheSameForAnyThreadCount) {
    // One thread fits the classes one after another; more fit them side by side.
    const ClassData d = three_classes(600, 7);
    BoostOptions o = softmax_options(3, 3);
    o.refit_interval = 2;  // a persistent partitioner per class
    const auto bytes = [&](std::int32_t jobs) {
        o.n_jobs = jobs;
        return tessaform::write_model_file(o, *tessaform::fit_model(o, d.X, d.y).model, "");
    };
    const std::string one = bytes(1);
    // The files differ only where they record n_jobs: nowhere.
    EXPECT_EQ(bytes(2), one);
    EXPECT_EQ(bytes(3), one);
}

TEST(Softmax, TargetsMustBeClassIndices) {
    const ClassData d = three_classes(60, 9);
    for (const double bad : {3.0, -1.0, 0.5}) {
        Eigen::VectorXd y = d.y;
        y[7] = bad;
        const std::string message =
            test_support::thrown_message<std::invalid_argument>([&] { Booster(softmax_options(3, 1), d.X, y); });
        EXPECT_EQ(message, "y[7] = " + tessaform::show_double(bad) + " is not a class index in [0, 3)");
    }
    test_support::expect_throw_exact<std::invalid_argument>([&] { Booster(softmax_options(1, 1), d.X, d.y); },
                                                            "n_classes must be >= 2, got 1");
    BoostOptions regression;
    regression.n_classes = 3;
    test_support::expect_throw_exact<std::invalid_argument>(
        [&] { Booster(regression, d.X, d.y); },
        "n_classes is for the softmax objective only; the squared_error objective takes 0, got 3");
}

TEST(Softmax, ModelFilesKeepEveryClass) {
    const ClassData d = three_classes(300, 11);
    const BoostOptions o = softmax_options(3, 2);
    const auto model = tessaform::fit_model(o, d.X, d.y).model;
    const tessaform::ModelFile file = tessaform::read_model_file(tessaform::write_model_file(o, *model, "m"));
    EXPECT_EQ(file.options.n_classes, 3);
    EXPECT_EQ(file.model->base_scores, model->base_scores);
    EXPECT_EQ(file.model->stages.size(), 6U);
    EXPECT_TRUE(same_bits(file.model->predict_scores(d.X), model->predict_scores(d.X)));
    // Options that name another class count than the model has are refused.
    BoostOptions four = o;
    four.n_classes = 4;
    const std::string message = test_support::thrown_message<std::invalid_argument>(
        [&] { tessaform::read_model_file(tessaform::write_model_file(four, *model, "")); });
    EXPECT_EQ(message, "model file: the model has 3 outputs, its options 4");
}
