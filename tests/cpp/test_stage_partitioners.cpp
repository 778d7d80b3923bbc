// Partitioner parameters, per-round and persistent partitioners, further
// partitioners and combined partition ids.
#include <gtest/gtest.h>

#include <set>

#include "model_test_support.hpp"

using tessaform::PartitionIds;
using tessaform::TessaformBase;
using tessaform::TessaformConfig;
using tessaform::TessaformRegressor;

TEST(StagePartitioners, ParametersFromTheConfiguration) {
    const struct {
        const char* model;
        int target_mode, robust, l1_split;
    } models[] = {
        {"orma", 0, 0, 0},      {"tira", 0, 1, 1},         {"fast_orma", 2, 0, 0},
        {"fast_tira", 2, 1, 1}, {"pyramid_tira", 1, 1, 1}, {"FAST_ORMA", 0, 0, 0},
        {"fast_orma ", 0, 0, 0}, {"", 0, 0, 0},
    };
    for (const auto& c : models) {
        SCOPED_TRACE(c.model);
        TessaformConfig cfg;
        cfg.orma_model = c.model;
        const orma::OrmaParams p = TessaformRegressor(cfg).make_partitioner_params();
        EXPECT_EQ(p.target_mode, c.target_mode);
        EXPECT_EQ(p.robust, c.robust);
        EXPECT_EQ(p.l1_split, c.l1_split);
    }

    TessaformConfig cfg;
    orma::OrmaParams p = TessaformRegressor(cfg).make_partitioner_params();
    EXPECT_EQ(p.n_partitions, 50);
    EXPECT_EQ(p.min_samples_leaf, 20);
    EXPECT_EQ(p.max_depth, 10);
    EXPECT_EQ(p.n_bins, 32);
    EXPECT_TRUE(p.auto_size);
    EXPECT_EQ(p.y_weight, 0.5f);

    cfg.orma_min_samples_leaf = 7;  // alone it leaves automatic sizing on
    cfg.y_weight = 0.3;
    p = TessaformRegressor(cfg).make_partitioner_params();
    EXPECT_TRUE(p.auto_size);
    EXPECT_EQ(p.min_samples_leaf, 7);
    EXPECT_EQ(static_cast<double>(p.y_weight), 0.30000001192092896);

    cfg.orma_n_partitions = 12;
    p = TessaformRegressor(cfg).make_partitioner_params();
    EXPECT_FALSE(p.auto_size);
    EXPECT_EQ(p.n_partitions, 12);
}

TEST(StagePartitioners, CombinedIdsAreMixedRadix) {
    const std::vector<PartitionIds> digits = {{3, 0, 4, 0}, {2, 3, 0, 0}};
    EXPECT_EQ(TessaformBase::combine_partition_ids(digits, {5, 4}), (PartitionIds{13, 15, 4, 0}));
    EXPECT_EQ(TessaformBase::combine_partition_ids({{1, 2}}, {3}), (PartitionIds{1, 2}));
    const std::vector<PartitionIds> three = {{1}, {2}, {3}};
    EXPECT_EQ(TessaformBase::combine_partition_ids(three, {2, 3, 4}), (PartitionIds{1 + 2 * 2 + 3 * 6}));
}

TEST(StagePartitioners, PartitionMeans) {
    Eigen::VectorXd v(5);
    v << 1, 2, 3, 10, 4;
    Eigen::VectorXd expected(5);
    const PartitionIds ids = {7, 2, 7, 2, 7};
    expected << (1 + 3 + 4) / 3.0, (2 + 10) / 2.0, (1 + 3 + 4) / 3.0, (2 + 10) / 2.0, (1 + 3 + 4) / 3.0;
    EXPECT_EQ(TessaformBase::partition_means(ids, v), expected);
}

namespace {

struct Round {
    Eigen::MatrixXd X = model_test::normal_matrix(600, 3, 21);
    Eigen::VectorXd r0 = model_test::smooth_target(X, 1);
    Eigen::VectorXd r1 = model_test::normal_matrix(600, 1, 22).col(0);
};

}  // namespace

TEST(StagePartitioners, PerRoundPartitionersAreFreshAndUnshared) {
    const Round d;
    const TessaformRegressor m{TessaformConfig{}};
    const auto features = orma::FeatureSpace::build(d.X, m.make_partitioner_params());
    std::shared_ptr<orma::ORMA> persistent;
    const auto a = m.build_stage_partitioners(0, features, d.r0, persistent);
    const auto b = m.build_stage_partitioners(1, features, d.r1, persistent);
    EXPECT_EQ(persistent, nullptr);
    ASSERT_EQ(a.ormas.size(), 1u);
    EXPECT_NE(a.ormas[0], b.ormas[0]);
    EXPECT_EQ(a.ids, a.ormas[0]->partition_ids());
    EXPECT_NE(a.ids, b.ids);  // the residuals reach the split target
    EXPECT_EQ(a.radices, std::vector<std::int32_t>{a.ormas[0]->tree().n_leaves});
    // Both rounds work on the one feature space built for the fit.
    EXPECT_EQ(a.ormas[0]->features(), features);
    EXPECT_EQ(b.ormas[0]->features(), features);
}

TEST(StagePartitioners, PersistentPartitionerIsRefitEveryIntervalAndCopiedIntoStages) {
    const Round d;
    TessaformConfig cfg;
    cfg.refit_interval = 2;
    const TessaformRegressor m(cfg);
    const auto features = orma::FeatureSpace::build(d.X, m.make_partitioner_params());
    std::shared_ptr<orma::ORMA> persistent;

    const auto round0 = m.build_stage_partitioners(0, features, d.r0, persistent);
    ASSERT_NE(persistent, nullptr);
    EXPECT_NE(round0.ormas[0], persistent);  // the stage owns a copy
    const auto round1 = m.build_stage_partitioners(1, features, d.r1, persistent);
    EXPECT_EQ(round1.ids, round0.ids);  // not a refit round: unchanged despite new residuals
    const auto round2 = m.build_stage_partitioners(2, features, d.r1, persistent);
    EXPECT_NE(round2.ids, round0.ids);  // refitted on the new residuals
    // The earlier stages' copies are untouched by the refit.
    EXPECT_EQ(round0.ormas[0]->partition_ids(), round0.ids);
    EXPECT_EQ(round1.ormas[0]->partition_ids(), round0.ids);
    EXPECT_EQ(persistent->partition_ids(), round2.ids);
}

TEST(StagePartitioners, FurtherPartitionersSplitTheRemainderOfTheSplitTarget) {
    const Round d;
    TessaformConfig cfg;
    cfg.orma_inner_rounds = 3;
    const TessaformRegressor m(cfg);
    const auto features = orma::FeatureSpace::build(d.X, m.make_partitioner_params());
    std::shared_ptr<orma::ORMA> persistent;
    const auto parts = m.build_stage_partitioners(0, features, d.r0, persistent);
    ASSERT_EQ(parts.ormas.size(), 3u);
    ASSERT_EQ(parts.radices.size(), 3u);

    // Replay the remainders independently: each further partitioner is the
    // primary's tree regrown on what the ones before it leave unexplained.
    const orma::ORMA& primary = *parts.ormas[0];
    Eigen::VectorXd g = primary.split_target();
    g -= TessaformBase::partition_means(primary.partition_ids(), g);
    for (std::size_t k = 1; k < 3; ++k) {
        orma::ORMA copy(primary);
        copy.refit_with_target(g);
        EXPECT_EQ(parts.ormas[k]->partition_ids(), copy.partition_ids()) << k;
        g -= TessaformBase::partition_means(copy.partition_ids(), g);
    }

    std::int64_t product = 1;
    for (std::size_t k = 0; k < 3; ++k) {
        const PartitionIds& ids = parts.ormas[k]->partition_ids();
        EXPECT_EQ(parts.radices[k], *std::max_element(ids.begin(), ids.end()) + 1);
        product *= parts.radices[k];
    }
    std::set<std::int32_t> distinct(parts.ids.begin(), parts.ids.end());
    EXPECT_GT(distinct.size(), static_cast<std::size_t>(parts.radices[0]));
    for (std::size_t i = 0; i < parts.ids.size(); ++i) {
        const std::int32_t expect = parts.ormas[0]->partition_ids()[i] +
                                    parts.ormas[1]->partition_ids()[i] * parts.radices[0] +
                                    parts.ormas[2]->partition_ids()[i] * parts.radices[0] * parts.radices[1];
        ASSERT_EQ(parts.ids[i], expect);
        ASSERT_LT(parts.ids[i], product);
    }
}

TEST(StagePartitioners, ZeroAndOneInnerRoundsUseOnePartitioner) {
    const Round d;
    for (const int rounds : {0, 1}) {
        TessaformConfig cfg;
        cfg.orma_inner_rounds = rounds;
        const TessaformRegressor m(cfg);
        std::shared_ptr<orma::ORMA> persistent;
        const auto parts = m.build_stage_partitioners(
            0, orma::FeatureSpace::build(d.X, m.make_partitioner_params()), d.r0, persistent);
        EXPECT_EQ(parts.ormas.size(), 1u);
        EXPECT_EQ(parts.ids, parts.ormas[0]->partition_ids());
    }
}
