// Prediction and stage inspection.
#include <gtest/gtest.h>

#include <limits>

#include "test_support.hpp"

using tessaform::TessaformClassifier;
using tessaform::TessaformConfig;
using tessaform::TessaformRegressor;
using test_support::expect_throw_exact;
using test_support::same_bits;

namespace {

// Members are initialised in declaration order, so X must stay above y, whose target is computed
// from it, and the constructor body fits only once all three exist. The config's 4 is the number
// of rounds, which the tests below rely on: valid stage indices are 0 to 3.
struct Fitted {
    Eigen::MatrixXd X = test_support::normal_matrix(400, 3, 51);
    Eigen::VectorXd y = test_support::smooth_target(X, 52);
    TessaformRegressor model{test_support::small_config(4)};
    Fitted() { model.fit(X, y); }
};

}  // namespace

// Rebuilds predict by hand from the public pieces: start at the base score, route the rows through
// a stage with apply_stage, look up the partition by its id and add its shrunken linear output.
TEST(Prediction, ReplaysTheStagesOnNewRows) {
    const Fitted f;
    const Eigen::MatrixXd Xn = test_support::normal_matrix(50, 3, 53);
    Eigen::VectorXd expected = Eigen::VectorXd::Constant(50, f.model.base_score());
    for (std::int32_t k = 0; k < 4; ++k) {
        const auto ids = f.model.apply_stage(k, Xn);
        const auto& stage = f.model.model()->stages[static_cast<std::size_t>(k)];
        for (Eigen::Index i = 0; i < 50; ++i) {
            const tessaform::PartitionModel* partition = stage.find(ids[static_cast<std::size_t>(i)]);
            // find returns null for an id the stage holds no partition for, so the assertion has
            // to end the test before the dereference below.
            ASSERT_NE(partition, nullptr);
            // The 0.1 is written out, so it has to equal the factor predict applies to a stage's
            // output; changing that factor in small_config means changing it here.
            expected[i] += 0.1 * partition->fit.output(Xn, i);
        }
    }
    const Eigen::VectorXd got = f.model.predict(Xn);
    for (Eigen::Index i = 0; i < 50; ++i) EXPECT_NEAR(got[i], expected[i], 1e-12);
}

TEST(Prediction, StageInspectionAgreesWithTraining) {
    const Fitted f;
    for (std::int32_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        const auto ids = f.model.get_stage_partition_ids(k);
        // Routing the training rows again must give the ids recorded during the fit, row for row.
        EXPECT_EQ(f.model.apply_stage(k, f.X), ids);
        const auto coeffs = f.model.get_stage_coeffs(k);
        std::int64_t total = 0;
        for (std::size_t j = 0; j < coeffs.size(); ++j) {
            if (j > 0) {
                // Strictly ascending ids also rule out duplicates, which the total below depends
                // on.
                EXPECT_LT(coeffs[j - 1].partition_id, coeffs[j].partition_id);
            }
            total += coeffs[j].n_samples;
            EXPECT_EQ(coeffs[j].n_samples, std::count(ids.begin(), ids.end(), coeffs[j].partition_id));
        }
        // With distinct ids and counts that match, a sum of 400 means no training row carries an
        // id without coefficients.
        EXPECT_EQ(total, 400);
    }
}

TEST(Prediction, ErrorsAreCheckedInOrder) {
    TessaformRegressor unfitted{TessaformConfig{}};
    const Eigen::MatrixXd X = test_support::normal_matrix(5, 3, 54);
    expect_throw_exact<std::runtime_error>([&] { unfitted.predict(X); }, "model not fitted");
    // Without a fit there are no stages, so even index 0 is out of range, and the stage calls
    // report that rather than the missing fit.
    expect_throw_exact<std::out_of_range>([&] { unfitted.apply_stage(0, X); }, "stage_idx out of range");
    expect_throw_exact<std::out_of_range>([&] { unfitted.get_stage_coeffs(0); }, "stage_idx out of range");

    const Fitted f;
    // One below the first stage, one past the last, and the largest index the type can hold.
    for (const std::int32_t bad : {-1, 4, std::numeric_limits<std::int32_t>::max()}) {
        expect_throw_exact<std::out_of_range>([&] { f.model.get_stage_coeffs(bad); }, "stage_idx out of range");
        expect_throw_exact<std::out_of_range>([&] { f.model.get_stage_partition_ids(bad); }, "stage_idx out of range");
        // Two errors at once, a bad index and one column instead of three: the index must be the
        // one reported.
        expect_throw_exact<std::out_of_range>([&] { f.model.apply_stage(bad, X.leftCols(1)); },
                                              "stage_idx out of range");
    }
    const Eigen::MatrixXd narrow = X.leftCols(1);
    const char* message = "X has 1 features, but the model was fitted on 3 features";
    expect_throw_exact<std::invalid_argument>([&] { f.model.predict(narrow); }, message);
    expect_throw_exact<std::invalid_argument>([&] { f.model.apply_stage(0, narrow); }, message);
}

TEST(Prediction, EmptyInputAndNotANumber) {
    const Fitted f;
    // No rows but the right three columns, so the feature check passes and the result is merely
    // empty.
    EXPECT_EQ(f.model.predict(Eigen::MatrixXd(0, 3)).size(), 0);
    EXPECT_TRUE(f.model.apply_stage(0, Eigen::MatrixXd(0, 3)).empty());
    Eigen::MatrixXd with_nan = f.X.topRows(2);
    with_nan(0, 0) = std::numeric_limits<double>::quiet_NaN();
    const Eigen::VectorXd p = f.model.predict(with_nan);
    // The missing value makes its own row's prediction NaN and must not spread to the other row.
    EXPECT_TRUE(std::isnan(p[0]));
    EXPECT_FALSE(std::isnan(p[1]));
}

TEST(Prediction, ClassifierThresholdsTheRawScoreAtZero) {
    const Eigen::MatrixXd X = test_support::normal_matrix(4, 2, 55);
    Eigen::VectorXd y(4);
    y << 0, 1, 1, 0;
    // Zero rounds leave only the base score. Two rows of each class give log(2/2) = 0, so the
    // probability is 0.5, and predicting 1 shows that a score of exactly 0 counts as the positive
    // class.
    TessaformClassifier c(test_support::small_config(0));
    c.fit(X, y);  // raw score exactly 0 everywhere
    EXPECT_EQ(c.predict_proba(X), Eigen::VectorXd::Constant(4, 0.5));
    EXPECT_EQ(c.predict(X), Eigen::VectorXd::Ones(4));

    Eigen::VectorXd ones = Eigen::VectorXd::Ones(4);
    TessaformClassifier sure(test_support::small_config(0));
    sure.fit(X, ones);
    // With one class only, the log-odds would be infinite; the expected value is the sigmoid of 4,
    // about 0.982, so the base score is held at 4.
    EXPECT_DOUBLE_EQ(sure.predict_proba(X)[0], 1.0 / (std::exp(-4.0) + 1.0));
}

TEST(Prediction, SmallAndLargeBatchesLookUpPartitionsAlike) {
    // Three partitioners of up to 30 partitions: combined ids range over
    // some ten thousand values. A large batch packs the partitions and looks
    // them up by id, a few rows find them in the stage; both must give the
    // same predictions.
    const Eigen::MatrixXd X = test_support::normal_matrix(8000, 3, 58);
    const Eigen::VectorXd y = test_support::smooth_target(X, 59);
    TessaformConfig cfg = test_support::small_config(3);
    cfg.orma_inner_rounds = 3;
    cfg.orma_n_partitions = 30;
    cfg.orma_min_samples_leaf = 20;
    TessaformRegressor m(cfg);
    m.fit(X, y);
    // The product of the radices bounds the combined ids: at most 30 * 30 * 30 = 27000 here, below
    // the 32000 allowed further down. The two assertions keep the batches on different lookups;
    // otherwise the comparison could pass without testing anything.
    std::int64_t bound = 1;
    for (const std::int32_t radix : m.model()->stages[0].radices) bound *= radix;
    ASSERT_GT(bound, 4096);      // too many ids for a table when looking up few rows
    ASSERT_LE(bound, 4 * 8000);  // but not for the whole training set
    const Eigen::VectorXd all = m.predict(X);
    const Eigen::VectorXd few = m.predict(X.topRows(10));
    EXPECT_TRUE(same_bits(few, all.head(10)));
}

TEST(Prediction, SparseCombinedIdsAreFoundAsInTheStage) {
    // Five partitioners of up to 12 partitions combine to some 10^5 ids, of
    // which a few hundred occur. Rows predicted in one batch (more rows than
    // partitions: the packed stages) and one at a time (each partition's own
    // output) agree bit for bit, rows of new combinations included.
    const Eigen::MatrixXd X = test_support::normal_matrix(3000, 3, 60);
    const Eigen::VectorXd y = test_support::smooth_target(X, 61);
    TessaformConfig cfg = test_support::small_config(3);
    cfg.orma_inner_rounds = 5;
    cfg.orma_n_partitions = 12;
    cfg.orma_min_samples_leaf = 20;
    TessaformRegressor m(cfg);
    m.fit(X, y);
    const tessaform::FittedStage& stage = m.model()->stages[0];
    // Checks that the ids really are sparse: with 300 partitions, say, the bound would have to
    // exceed 30000.
    ASSERT_GT(stage.id_bound(), 100 * static_cast<std::int64_t>(stage.partitions.size()));
    // The wider spread, with a new seed, sends rows into combinations of partitions that no
    // training row reached.
    const Eigen::MatrixXd Xn = 1.5 * test_support::normal_matrix(3000, 3, 62);
    std::int64_t unseen = 0;
    for (const std::int32_t id : m.apply_stage(0, Xn)) unseen += stage.find(id) == nullptr ? 1 : 0;
    // Without such rows the comparison below would not cover ids that find answers with null.
    ASSERT_GT(unseen, 0);
    const Eigen::VectorXd all = m.predict(Xn);
    for (Eigen::Index i = 0; i < Xn.rows(); ++i) {
        const Eigen::VectorXd one = m.predict(Xn.middleRows(i, 1));
        ASSERT_TRUE(same_bits(one, all.segment(i, 1))) << "row " << i;
    }
}
