// The boosting fit loop: stages, scores, validation and all-or-nothing fits.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string>

#include "tessaform/booster.hpp"
#include "tessaform/design.hpp"
#include "test_support.hpp"

using tessaform::Booster;
using tessaform::FittedModel;
using tessaform::PartitionModel;
using tessaform::TessaformClassifier;
using tessaform::TessaformConfig;
using tessaform::TessaformRegressor;
using test_support::expect_throw_exact;
using test_support::same_bits;

namespace {

// Members are initialised in declaration order and y is computed from X, so X has to stay declared
// first. The 500 rows and 3 columns reappear as literals in the tests below.
struct Data {
    Eigen::MatrixXd X = test_support::normal_matrix(500, 3, 31);
    Eigen::VectorXd y = test_support::smooth_target(X, 32);
};

}  // namespace

TEST(Boosting, NoRoundsGivesTheInitialScoreEverywhere) {
    const Data d;
    TessaformRegressor m(test_support::small_config(0));
    m.fit(d.X, d.y);
    EXPECT_TRUE(m.is_fitted());
    EXPECT_EQ(m.n_stages(), 0u);
    // Compared exactly, without a tolerance: the base score has to be the sum divided by the row
    // count, and a running mean or another summation order could differ in the last bits.
    EXPECT_EQ(m.base_score(), d.y.sum() / 500.0);
    EXPECT_EQ(m.predict(d.X), Eigen::VectorXd::Constant(500, m.base_score()));
}

TEST(Boosting, ZeroLearningRateStoresStagesButKeepsTheScores) {
    const Data d;
    TessaformConfig cfg = test_support::small_config(3);
    cfg.learning_rate = 0.0;
    TessaformRegressor m(cfg);
    m.fit(d.X, d.y);
    EXPECT_EQ(m.n_stages(), 3u);
    // With rate 0 each stage adds zero times its output, so every score stays exactly at the base
    // score although three stages are stored.
    EXPECT_EQ(m.predict(d.X), Eigen::VectorXd::Constant(500, m.base_score()));
    // Every round saw the same residuals, so every round partitioned alike.
    EXPECT_EQ(m.get_stage_partition_ids(0), m.get_stage_partition_ids(2));
}

// One round at learning rate 1: the scores are the base score plus each
// row's partition output on the round's design rows, with or without the
// design options.
TEST(Boosting, OneFullRoundLeavesEachPartitionsOwnResiduals) {
    const Data d;
    const struct {
        bool coop;
        bool t;
    } designs[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const auto& c : designs) {
        SCOPED_TRACE("coop " + std::to_string(c.coop) + ", t " + std::to_string(c.t));
        TessaformConfig cfg = test_support::small_config(1);
        // At rate 1 the whole partition output enters the score. At 0.1, nine tenths of each
        // partition's mean residual would remain and the zero-sum check below would fail.
        cfg.learning_rate = 1.0;
        cfg.use_coop_weights = c.coop;
        cfg.use_t_feature = c.t;
        TessaformRegressor m(cfg);
        m.fit(d.X, d.y);
        const Eigen::VectorXd predicted = m.predict(d.X);
        const Eigen::VectorXd residual = d.y - predicted;
        const auto ids = m.get_stage_partition_ids(0);
        // Ridge with an unpenalised intercept leaves residuals of mean zero in
        // every partition it fitted.
        for (const auto& pc : m.get_stage_coeffs(0)) {
            // A fallback partition stores zero coefficients instead of a ridge fit, so its
            // residuals need not sum to zero.
            ASSERT_FALSE(pc.fallback);
            // The t feature adds one design column to the three inputs, while the coop weights
            // leave the number of columns unchanged.
            EXPECT_EQ(pc.coef.size(), c.t ? 4u : 3u);
            double sum = 0.0;
            for (std::size_t i = 0; i < ids.size(); ++i) {
                // ids has one entry per training row in row order, so ids[i] belongs to
                // residual[i].
                if (ids[i] == pc.partition_id) sum += residual[static_cast<Eigen::Index>(i)];
            }
            // The tolerance is on a sum over all rows of the partition, where rounding errors add
            // up, hence looser than the per-row 1e-12 below.
            EXPECT_NEAR(sum, 0.0, 1e-8) << pc.partition_id;
        }
        // And the partition models are fits to y - mean(y) on the design rows.
        const auto& stage = m.model()->stages[0];
        // The design is built from the raw rows together with their whitened form, using the
        // whitening stored in the model, so the coefficients meet the same columns they were
        // fitted on.
        const Eigen::MatrixXd D = tessaform::apply_design(stage.design, d.X, m.model()->whitening.transform(d.X));
        for (Eigen::Index i = 0; i < 500; ++i) {
            const PartitionModel* partition = stage.find(ids[static_cast<std::size_t>(i)]);
            // Has to be an ASSERT, since the pointer is dereferenced on the next line.
            ASSERT_NE(partition, nullptr);
            // No learning rate appears in the sum because it is 1 here; at another rate the
            // partition output would have to be scaled.
            EXPECT_NEAR(predicted[i], m.base_score() + partition->fit.output(D, i), 1e-12);
        }
    }
}

TEST(Boosting, StateAfterFit) {
    const Data d;
    TessaformConfig cfg = test_support::small_config(4);
    // Leaves may hold as few as 10 rows but a fit needs 40, so a partition of 25 rows falls back
    // and one of exactly 40 is fitted. Spread over 30 partitions, 500 rows average about 17 each.
    cfg.min_samples_partition = 40;  // some partitions fall back
    cfg.orma_n_partitions = 30;
    cfg.orma_min_samples_leaf = 10;
    TessaformRegressor m(cfg);
    m.fit(d.X, d.y);
    ASSERT_NE(m.model(), nullptr);
    const FittedModel& model = *m.model();
    EXPECT_EQ(model.n_features, 3);
    EXPECT_EQ(model.learning_rate, cfg.learning_rate);
    EXPECT_EQ(model.base_score(), m.base_score());
    ASSERT_EQ(model.stages.size(), 4u);
    bool saw_fallback = false;
    for (std::size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        const auto& stage = model.stages[k];
        const auto ids = m.get_stage_partition_ids(static_cast<std::int32_t>(k));
        // One partition model per distinct training id, ascending, each
        // with the number of training rows that carry its id.
        const std::set<std::int32_t> distinct(ids.begin(), ids.end());
        // Stops the test on a mismatch, because want_id below advances once per partition and
        // would otherwise run past the end of the set.
        ASSERT_EQ(stage.partitions.size(), distinct.size());
        std::int64_t total = 0;
        auto want_id = distinct.begin();
        for (const PartitionModel& p : stage.partitions) {
            EXPECT_EQ(p.id, *want_id++);
            EXPECT_EQ(p.n_samples, std::count(ids.begin(), ids.end(), p.id));
            total += p.n_samples;
            // Holds for fallbacks too: they keep a full-length vector of zeros, not an empty one.
            EXPECT_EQ(p.fit.coef.size(), 3u);
            EXPECT_EQ(p.fit.fallback, p.n_samples < 40);
            if (p.fit.fallback) {
                saw_fallback = true;
                EXPECT_EQ(p.fit.intercept, 0.0);
                EXPECT_EQ(p.fit.coef, std::vector<double>(3, 0.0));
            }
        }
        // Every training row is counted in exactly one partition, so the sizes add up to the row
        // count.
        EXPECT_EQ(total, 500);
        EXPECT_EQ(stage.trees.size(), stage.radices.size());
        EXPECT_EQ(stage.radices[0], stage.trees[0].n_leaves);
        EXPECT_TRUE(stage.design.coop_weights.empty());
        EXPECT_FALSE(stage.design.interaction);
    }
    // Without this check the fallback expectations above could pass without having run.
    EXPECT_TRUE(saw_fallback);
}

TEST(Boosting, FitIsDeterministicAndRefitStartsFromScratch) {
    const Data d;
    TessaformConfig cfg = test_support::small_config(5);
    cfg.refit_interval = 2;
    cfg.orma_inner_rounds = 2;
    TessaformRegressor a(cfg);
    TessaformRegressor b(cfg);
    a.fit(d.X, d.y);
    b.fit(d.X, d.y);
    // Comparing a, fitted once, with b, fitted twice, covers both separate instances and
    // refitting. Stages or scores left over from b's first fit would change its predictions.
    b.fit(d.X, d.y);  // a second fit on a fitted model: the same model again
    EXPECT_TRUE(same_bits(a.predict(d.X), b.predict(d.X)));
    for (std::int32_t k = 0; k < 5; ++k) {
        EXPECT_EQ(a.get_stage_partition_ids(k), b.get_stage_partition_ids(k));
        const auto ca = a.get_stage_coeffs(k);
        const auto cb = b.get_stage_coeffs(k);
        // The sizes must agree before the loop indexes cb with ca's positions.
        ASSERT_EQ(ca.size(), cb.size());
        for (std::size_t j = 0; j < ca.size(); ++j) {
            EXPECT_EQ(ca[j].coef, cb[j].coef);
            EXPECT_EQ(ca[j].intercept, cb[j].intercept);
        }
    }
}

TEST(Boosting, RoundByRoundBoosterMatchesTheWholeFit) {
    // Running the rounds one at a time gives the estimator's model, and the
    // running training scores are what the finished model predicts for the
    // training rows, bit for bit.
    const Data d;
    TessaformConfig cfg = test_support::small_config(3);
    cfg.orma_inner_rounds = 2;
    cfg.use_t_feature = true;
    TessaformRegressor whole(cfg);
    whole.fit(d.X, d.y);

    // Taking the options from the estimator gives both paths the same settings, so a difference
    // can only come from how the rounds are driven.
    Booster booster(whole.options(), d.X, d.y);
    EXPECT_EQ(booster.scores(), Eigen::VectorXd::Constant(500, whole.base_score()));
    for (std::int32_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_FALSE(booster.done());
        EXPECT_EQ(booster.rounds_done(), k);
        booster.run_round();
        // Read straight after its round, since the next call to run_round moves on to the ids of
        // the following stage.
        EXPECT_EQ(booster.last_training_ids().at(0), whole.get_stage_partition_ids(k));
    }
    EXPECT_TRUE(booster.done());
    // A finished booster refuses a further round with an exception instead of quietly adding a
    // fourth stage.
    EXPECT_THROW(booster.run_round(), std::logic_error);
    // Copied before finish(), so the comparison does not depend on what the booster holds after
    // handing over its model.
    const Eigen::VectorXd scores = booster.scores();
    const FittedModel model = booster.finish();
    EXPECT_TRUE(same_bits(scores, model.predict_raw(d.X)));
    EXPECT_TRUE(same_bits(model.predict_raw(d.X), whole.predict(d.X)));
}

TEST(Boosting, ClassifierScoresStartFromTheClampedLogit) {
    const Data d;
    TessaformClassifier all_zero(test_support::small_config(2));
    all_zero.fit(d.X, Eigen::VectorXd::Zero(500));
    // With no positive label the mean is 0 and its logit is minus infinity. The clamp turns that
    // into -4, a starting probability of about 0.018.
    EXPECT_EQ(all_zero.base_score(), -4.0);
    TessaformClassifier c(test_support::small_config(10));
    const Eigen::VectorXd labels = test_support::labels_of(d.y);
    c.fit(d.X, labels);
    const Eigen::VectorXd p = c.predict_proba(d.X);
    double hits = 0;
    // Each comparison yields a bool that counts as 1 when the prediction cut at 0.5 agrees with
    // the label. The check below needs at least 426 of the 500 rows.
    for (Eigen::Index i = 0; i < 500; ++i) hits += (p[i] >= 0.5) == (labels[i] == 1.0);
    EXPECT_GT(hits / 500.0, 0.85);  // a learnable target is learnt
}

TEST(Boosting, RejectsBadInputsWithClearMessages) {
    const Data d;
    Eigen::MatrixXd nan_x = d.X;
    nan_x(3, 1) = std::numeric_limits<double>::quiet_NaN();
    Eigen::VectorXd inf_y = d.y;
    inf_y[7] = -std::numeric_limits<double>::infinity();
    TessaformConfig negative_rounds;
    negative_rounds.n_rounds = -3;
    TessaformConfig negative_inner;
    negative_inner.orma_inner_rounds = -1;

    const TessaformConfig defaults;
    // The sample minimum depends on the rounds: the same empty X is told to bring 2 samples under
    // the defaults but 1 when there are no rounds. Each case owns its matrices, so the head and
    // topRows expressions are copied here.
    const struct {
        const char* message;
        TessaformConfig cfg;
        Eigen::MatrixXd X;
        Eigen::VectorXd y;
    } cases[] = {
        {"X has 500 rows but y has 499 values", defaults, d.X, d.y.head(499)},
        {"X contains NaN or infinity", defaults, nan_x, d.y},
        {"y contains NaN or infinity", defaults, d.X, inf_y},
        {"n_rounds must be >= 0, got -3", negative_rounds, d.X, d.y},
        {"orma_inner_rounds must be >= 0, got -1", negative_inner, d.X, d.y},
        {"Need at least 2 samples", defaults, d.X.topRows(1), d.y.head(1)},
        {"Need at least 2 samples", defaults, Eigen::MatrixXd(0, 3), Eigen::VectorXd(0)},
        {"Need at least 1 sample", test_support::small_config(0), Eigen::MatrixXd(0, 3), Eigen::VectorXd(0)},
        {"Need at least 1 feature", defaults, Eigen::MatrixXd(500, 0), d.y},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        TessaformRegressor m(c.cfg);
        expect_throw_exact<std::invalid_argument>([&] { m.fit(c.X, c.y); }, c.message);
        // The estimator is new in every case, so a rejected fit must leave it as unfitted as it
        // began.
        EXPECT_FALSE(m.is_fitted());
        EXPECT_EQ(m.n_stages(), 0u);
    }
    // One row and no rounds is a model of the one target.
    TessaformRegressor one(test_support::small_config(0));
    one.fit(d.X.topRows(1), d.y.head(1));
    // The mean of a single target is that target, and without stages it is the prediction for any
    // row, including the second one, which was not in the fit.
    EXPECT_EQ(one.predict(d.X.topRows(2)), Eigen::VectorXd::Constant(2, d.y[0]));
}

TEST(Boosting, FailedFitLeavesAFittedModelUntouched) {
    const Data d;
    TessaformConfig cfg = test_support::small_config(3);
    cfg.refit_interval = 1;
    TessaformRegressor m(cfg);
    m.fit(d.X, d.y);
    const Eigen::VectorXd before = m.predict(d.X);
    const auto model_before = m.model();
    const double base_before = m.base_score();
    std::vector<tessaform::PartitionIds> ids_before;
    for (std::int32_t k = 0; k < 3; ++k) ids_before.push_back(m.get_stage_partition_ids(k));

    Eigen::MatrixXd one_row = d.X.topRows(1);
    EXPECT_THROW(m.fit(one_row, d.y.head(1)), std::invalid_argument);  // fails inside round 0
    // Fails on the row count, 500 against 10, so the two calls cover an error during the rounds
    // and one in the input shapes.
    EXPECT_THROW(m.fit(d.X, d.y.head(10)), std::invalid_argument);

    EXPECT_TRUE(m.is_fitted());
    EXPECT_EQ(m.base_score(), base_before);
    // Compares pointers, so even a rebuilt model with equal contents would fail.
    EXPECT_EQ(m.model(), model_before);  // the very same fitted model
    ASSERT_EQ(m.n_stages(), 3u);
    for (std::int32_t k = 0; k < 3; ++k) {
        EXPECT_EQ(m.get_stage_partition_ids(k), ids_before[static_cast<std::size_t>(k)]);
    }
    EXPECT_TRUE(same_bits(m.predict(d.X), before));
}

TEST(Boosting, TooManyCombinedPartitionsIsRefusedAndChangesNothing) {
    // Seven partitioners of 20 to 40 partitions each combine to more than
    // 2^31 - 1 ids.
    const Eigen::MatrixXd X = test_support::normal_matrix(2000, 2, 41);
    const Eigen::VectorXd y = test_support::smooth_target(X, 42);
    TessaformConfig cfg = test_support::small_config(2);
    // The id count is the product of the leaf counts. Seven trees of 40 leaves give
    // 163,840,000,000 ids against a limit of 2,147,483,647. At equal sizes 22 leaves each are
    // enough to exceed it (2,494,357,888), while 21 still fit (1,801,088,541), so lowering the
    // settings below can make this fit succeed.
    cfg.orma_inner_rounds = 7;
    cfg.orma_n_partitions = 40;
    cfg.orma_min_samples_leaf = 20;
    TessaformRegressor m(cfg);
    const std::string message = test_support::thrown_message<std::invalid_argument>([&] { m.fit(X, y); });
    // Matches only the limit within the text, and prints the whole message on failure.
    EXPECT_NE(message.find("2^31 - 1"), std::string::npos) << message;
    EXPECT_FALSE(m.is_fitted());
    EXPECT_EQ(m.n_stages(), 0u);
}

TEST(Boosting, CopiesShareTheModelAndPredictAlike) {
    const Data d;
    TessaformRegressor m(test_support::small_config(3));
    m.fit(d.X, d.y);
    const TessaformRegressor copy(m);
    EXPECT_TRUE(same_bits(copy.predict(d.X), m.predict(d.X)));
    // Both estimators point at one model, so a fitted model must not be changed in place: a change
    // through one would show in the other.
    EXPECT_EQ(copy.model(), m.model());
    EXPECT_EQ(copy.get_stage_partition_ids(1), m.get_stage_partition_ids(1));
}

// With the engine's own defaults (pruned partition trees whose models come
// from the leaves' moments, bounded extrapolation), the running training
// scores are what the finished model predicts for the training rows, bit
// for bit: with sample weights, with missing values (whose partitions are
// fitted on their rows) and with X stored row by row.
TEST(Boosting, RunningScoresArePredictionsWithTheEnginesDefaults) {
    using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    const Eigen::MatrixXd X = test_support::normal_matrix(3000, 4, 41);
    const Eigen::VectorXd y = test_support::smooth_target(X, 42);
    Eigen::MatrixXd with_missing = X;
    // Rows 0, 7, 14 and so on up to 2996 lose their value in column 1, 429 rows in all.
    for (Eigen::Index i = 0; i < X.rows(); i += 7) with_missing(i, 1) = std::numeric_limits<double>::quiet_NaN();
    Eigen::VectorXd weights(X.rows());
    // Weights cycle through 1, 2 and 3. As 7 and 3 share no factor, the rows with missing values
    // occur with each of the weights.
    for (Eigen::Index i = 0; i < X.rows(); ++i) weights[i] = 1.0 + static_cast<double>(i % 3);
    tessaform::BoostOptions options;
    options.n_rounds = 4;
    options.min_split_gain = 2.0;
    for (const bool missing : {false, true}) {
        for (const bool weighted : {false, true}) {
            for (const bool by_rows : {false, true}) {
                SCOPED_TRACE(std::to_string(missing) + " " + std::to_string(weighted) + " " + std::to_string(by_rows));
                const Eigen::MatrixXd& columns = missing ? with_missing : X;
                // The assignment copies the same values into row order, so only the storage layout
                // differs between the two inputs.
                const RowMajor rows = columns;
                const tessaform::InputMatrix input =
                    by_rows ? tessaform::InputMatrix(rows) : tessaform::InputMatrix(columns);
                // The booster takes the weights by pointer, so they need a named object declared
                // ahead of it; a null pointer selects the unweighted fit.
                const Eigen::Ref<const Eigen::VectorXd> w(weights);
                Booster booster(options, input, y, weighted ? &w : nullptr);
                while (!booster.done()) booster.run_round();
                const Eigen::VectorXd scores = booster.scores();
                const FittedModel model = booster.finish();
                std::size_t partitions = 0;
                for (const auto& stage : model.stages) partitions += stage.partitions.size();
                // Requires at least 13 partitions over the four stages. With unsplit trees the
                // bitwise comparison below would say little about routing rows to partitions.
                EXPECT_GT(partitions, 4u * 3u);  // the trees split
                // Predicts from the same input object the booster was given, so the prediction
                // path is exercised in both storage orders and with the missing values.
                EXPECT_TRUE(same_bits(scores, model.predict_raw(input)));
            }
        }
    }
}
