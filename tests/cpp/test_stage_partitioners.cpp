// Partitioner parameters, per-round and persistent partitioners, further
// partitioners and combined partition ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "orma/feature_space.hpp"
#include "tessaform/stage_partitioners.hpp"
#include "test_support.hpp"

using tessaform::BoostOptions;
using tessaform::combine_partition_ids;
using tessaform::partition_means;
using tessaform::partitioner_params;
using tessaform::PartitionIds;
using tessaform::TessaformConfig;
using tessaform::TessaformRegressor;
using test_support::regression_options;

// Checks how boosting options become partitioner parameters, and how one round's partitioners
// become row ids. Most cases build an orma::FeatureSpace from the features and the options'
// parameters, then call build_stage_partitioners with a round number, a residual vector and a
// shared_ptr for the persistent partitioner. That pointer carries state from one call to the next:
// it stays null under the default options and is filled in round 0 once a refit interval is set,
// so such calls run in round order. Results are compared with ids read from the partitioners
// themselves or with values recomputed here.
TEST(StagePartitioners, ParametersFromTheConfiguration) {
    // The last three rows pin exact matching of the model name: a different case, a trailing space
    // or an empty string raises no error and yields the same settings as "orma".
    const struct {
        const char* model;
        int target_mode, robust, l1_split;
    } models[] = {
        {"orma", 0, 0, 0},
        {"tira", 0, 1, 1},
        {"fast_orma", 2, 0, 0},
        {"fast_tira", 2, 1, 1},
        {"pyramid_tira", 1, 1, 1},
        {"FAST_ORMA", 0, 0, 0},
        {"fast_orma ", 0, 0, 0},
        {"", 0, 0, 0},
    };
    for (const auto& c : models) {
        SCOPED_TRACE(c.model);
        TessaformConfig cfg;
        cfg.orma_model = c.model;
        const orma::OrmaParams p = partitioner_params(regression_options(cfg));
        EXPECT_EQ(p.target_mode, c.target_mode);
        EXPECT_EQ(p.robust, c.robust);
        EXPECT_EQ(p.l1_split, c.l1_split);
    }

    TessaformConfig cfg;
    orma::OrmaParams p = partitioner_params(regression_options(cfg));
    EXPECT_EQ(p.n_partitions, 50);
    EXPECT_EQ(p.min_samples_leaf, 20);
    EXPECT_EQ(p.max_depth, 10);
    EXPECT_EQ(p.n_bins, 32);
    EXPECT_TRUE(p.auto_size);
    EXPECT_EQ(p.y_weight, 0.5f);
    // A configuration's partitioners score splits as differences of squared
    // errors, from histograms with sums of squares, the largest gain winning;
    // the engine's own defaults from counts and sums, near-equal gains tying.
    EXPECT_TRUE(p.bin_squares);
    EXPECT_EQ(p.relative_tie, 0.0);
    // Default-constructed options bypass options_from_config, which is why they show the engine's
    // defaults and not a configuration's.
    const orma::OrmaParams engine = partitioner_params(BoostOptions{});
    EXPECT_FALSE(engine.bin_squares);
    EXPECT_GT(engine.relative_tie, 0.0);

    cfg.orma_min_samples_leaf = 7;  // alone it leaves automatic sizing on
    cfg.y_weight = 0.3;
    p = partitioner_params(regression_options(cfg));
    EXPECT_TRUE(p.auto_size);
    EXPECT_EQ(p.min_samples_leaf, 7);
    // The parameter is held in single precision. 0.3 has no exact float, so its nearest one widens
    // to this double and a comparison with 0.3 itself would fail; the 0.5 above is exact in both
    // types.
    EXPECT_EQ(static_cast<double>(p.y_weight), 0.30000001192092896);

    // cfg still carries the leaf size of 7 set above, so it is the explicit partition count that
    // turns automatic sizing off.
    cfg.orma_n_partitions = 12;
    p = partitioner_params(regression_options(cfg));
    EXPECT_FALSE(p.auto_size);
    EXPECT_EQ(p.n_partitions, 12);
}

TEST(StagePartitioners, CombinedIdsAreMixedRadix) {
    const std::vector<PartitionIds> digits = {{3, 0, 4, 0}, {2, 3, 0, 0}};
    // The first list is the least significant digit, and each later digit is weighted by the
    // product of the radices before it: row 0 gives 3 + 2 * 5 = 13 and row 1 gives 0 + 3 * 5 = 15.
    // The last radix scales nothing.
    EXPECT_EQ(combine_partition_ids(digits, {5, 4}), (PartitionIds{13, 15, 4, 0}));
    EXPECT_EQ(combine_partition_ids({{1, 2}}, {3}), (PartitionIds{1, 2}));
    const std::vector<PartitionIds> three = {{1}, {2}, {3}};
    // The weights are 1, 2 and 2 * 3 = 6, so the id is 1 + 4 + 18 = 23.
    EXPECT_EQ(combine_partition_ids(three, {2, 3, 4}), (PartitionIds{1 + 2 * 2 + 3 * 6}));
}

TEST(StagePartitioners, PartitionMeans) {
    Eigen::VectorXd v(5);
    v << 1, 2, 3, 10, 4;
    Eigen::VectorXd expected(5);
    // Ids need be neither dense nor ordered. Rows 0, 2 and 4 share id 7 with mean 8 / 3, rows 1
    // and 3 share id 2 with mean 6, and each row receives the mean of its own partition.
    const PartitionIds ids = {7, 2, 7, 2, 7};
    expected << (1 + 3 + 4) / 3.0, (2 + 10) / 2.0, (1 + 3 + 4) / 3.0, (2 + 10) / 2.0, (1 + 3 + 4) / 3.0;
    EXPECT_EQ(partition_means(ids, v), expected);
}

namespace {

// Members are initialised in declaration order, so X has to come before r0, which is computed from
// it. r1 is drawn from another seed without reference to X, which makes trees grown on the two
// residuals differ.
struct Round {
    Eigen::MatrixXd X = test_support::normal_matrix(600, 3, 21);
    Eigen::VectorXd r0 = test_support::smooth_target(X, 1);
    Eigen::VectorXd r1 = test_support::normal_matrix(600, 1, 22).col(0);
};

}  // namespace

TEST(StagePartitioners, PerRoundPartitionersAreFreshAndUnshared) {
    const Round d;
    const BoostOptions options = test_support::regression_options();
    const auto features = orma::FeatureSpace::build(d.X, partitioner_params(options));
    std::shared_ptr<orma::ORMA> persistent;
    const auto a = build_stage_partitioners(options, 0, features, d.r0, persistent);
    const auto b = build_stage_partitioners(options, 1, features, d.r1, persistent);
    EXPECT_EQ(persistent, nullptr);
    ASSERT_EQ(a.ormas.size(), 1u);
    EXPECT_NE(a.ormas[0], b.ormas[0]);
    EXPECT_EQ(a.ids, a.ormas[0]->partition_ids());
    EXPECT_NE(a.ids, b.ids);  // the residuals reach the split target
    // With a single partitioner the only radix is its leaf count.
    EXPECT_EQ(a.radices, std::vector<std::int32_t>{a.ormas[0]->tree().n_leaves});
    // Both rounds work on the one feature space built for the fit.
    EXPECT_EQ(a.ormas[0]->features(), features);
    EXPECT_EQ(b.ormas[0]->features(), features);
}

TEST(StagePartitioners, PersistentPartitionerIsRefitEveryInterval) {
    const Round d;
    BoostOptions options = test_support::regression_options();
    options.refit_interval = 2;
    const auto features = orma::FeatureSpace::build(d.X, partitioner_params(options));
    std::shared_ptr<orma::ORMA> persistent;

    const auto round0 = build_stage_partitioners(options, 0, features, d.r0, persistent);
    ASSERT_NE(persistent, nullptr);
    EXPECT_EQ(round0.ormas[0], persistent);  // the round reads the persistent partitioner itself
    const auto round1 = build_stage_partitioners(options, 1, features, d.r1, persistent);
    EXPECT_EQ(round1.ormas[0], persistent);
    EXPECT_EQ(round1.ids, round0.ids);  // not a refit round: unchanged despite new residuals
    // Round 2 gets the same residuals as round 1, so a change in the ids can come only from the
    // round number reaching the interval.
    const auto round2 = build_stage_partitioners(options, 2, features, d.r1, persistent);
    EXPECT_NE(round2.ids, round0.ids);  // refitted on the new residuals
    EXPECT_EQ(persistent->partition_ids(), round2.ids);
    // Each round's ids are its own, not a view of the refitted partitioner.
    EXPECT_NE(round0.ids, persistent->partition_ids());
}

TEST(StagePartitioners, RefitsLeaveTheTreesOfEarlierStagesAlone) {
    // Refitted in rounds 0, 2 and 4: every stage must still route the
    // training rows as its own round partitioned them.
    const Round d;
    TessaformConfig cfg = test_support::small_config(5);
    cfg.refit_interval = 2;
    TessaformRegressor m(cfg);
    m.fit(d.X, d.r0);
    const auto& stages = m.model()->stages;
    ASSERT_EQ(stages.size(), 5u);
    // The stored trees split whitened features, so apply needs Z, while apply_stage takes the raw
    // rows.
    const Eigen::MatrixXd Z = m.model()->whitening.transform(d.X);
    for (std::int32_t k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        const PartitionIds trained = m.get_stage_partition_ids(k);
        // The persistent partitioner is refitted in place. If stage 0 shared its tree instead of
        // holding its own, it would route rows by the splits of round 4.
        EXPECT_EQ(stages[static_cast<std::size_t>(k)].trees[0].apply(Z), trained);
        EXPECT_EQ(m.apply_stage(k, d.X), trained);
    }
    // Rounds between refits reuse the partitions; refits change them.
    EXPECT_EQ(m.get_stage_partition_ids(1), m.get_stage_partition_ids(0));
    EXPECT_EQ(m.get_stage_partition_ids(3), m.get_stage_partition_ids(2));
    EXPECT_NE(m.get_stage_partition_ids(2), m.get_stage_partition_ids(0));
}

TEST(StagePartitioners, FurtherPartitionersSplitTheRemainderOfTheSplitTarget) {
    const Round d;
    BoostOptions options = test_support::regression_options();
    // The count includes the primary: 3 means the primary and two further partitioners.
    options.orma_inner_rounds = 3;
    const auto features = orma::FeatureSpace::build(d.X, partitioner_params(options));
    std::shared_ptr<orma::ORMA> persistent;
    const auto parts = build_stage_partitioners(options, 0, features, d.r0, persistent);
    ASSERT_EQ(parts.ormas.size(), 3u);
    ASSERT_EQ(parts.radices.size(), 3u);

    // Replay the remainders independently: each further partitioner is the
    // primary's tree regrown on what the ones before it leave unexplained.
    const orma::ORMA& primary = *parts.ormas[0];
    Eigen::VectorXd g = primary.split_target();
    // Removing each partition's mean leaves only what the primary's partitions do not explain, and
    // this is the target of the next partitioner.
    g -= partition_means(primary.partition_ids(), g);
    for (std::size_t k = 1; k < 3; ++k) {
        // Each pass copies the primary, not the previous copy, and refits the copy so that the
        // primary keeps its own ids.
        orma::ORMA copy(primary);
        copy.refit_with_target(g);
        EXPECT_EQ(parts.ormas[k]->partition_ids(), copy.partition_ids()) << k;
        g -= partition_means(copy.partition_ids(), g);
    }

    // Kept in 64 bits because a product of several radices grows quickly.
    std::int64_t product = 1;
    for (std::size_t k = 0; k < 3; ++k) {
        const PartitionIds& ids = parts.ormas[k]->partition_ids();
        EXPECT_EQ(parts.radices[k], *std::max_element(ids.begin(), ids.end()) + 1);
        product *= parts.radices[k];
    }
    std::set<std::int32_t> distinct(parts.ids.begin(), parts.ids.end());
    // More distinct ids than the primary has partitions shows that the further partitioners really
    // subdivide them. The combined ids need not be dense, since some digit combinations may hold
    // no row.
    EXPECT_GT(distinct.size(), static_cast<std::size_t>(parts.radices[0]));
    for (std::size_t i = 0; i < parts.ids.size(); ++i) {
        // With radices 4, 3, 2 and digits 1, 2, 1, for example, the id is 1 + 2 * 4 + 1 * 12 = 21,
        // below the product 24.
        const std::int32_t expect = parts.ormas[0]->partition_ids()[i] +
                                    parts.ormas[1]->partition_ids()[i] * parts.radices[0] +
                                    parts.ormas[2]->partition_ids()[i] * parts.radices[0] * parts.radices[1];
        ASSERT_EQ(parts.ids[i], expect);
        ASSERT_LT(parts.ids[i], product);
    }
}

TEST(StagePartitioners, ZeroAndOneInnerRoundsUseOnePartitioner) {
    const Round d;
    // 0 does not mean no partitioner: the primary is built either way, and with one digit the
    // combined id is that digit.
    for (const int rounds : {0, 1}) {
        BoostOptions options = test_support::regression_options();
        options.orma_inner_rounds = rounds;
        std::shared_ptr<orma::ORMA> persistent;
        const auto parts = build_stage_partitioners(
            options, 0, orma::FeatureSpace::build(d.X, partitioner_params(options)), d.r0, persistent);
        EXPECT_EQ(parts.ormas.size(), 1u);
        EXPECT_EQ(parts.ids, parts.ormas[0]->partition_ids());
    }
}

TEST(StagePartitioners, RadixCountsTheIdsOfEveryRow) {
    // The rows of the partition with the largest id moved to the end, past
    // the first block of rows that the largest id is looked for in.
    const Eigen::Index n = 3 * static_cast<Eigen::Index>(orma::kRowsPerTask);
    const Eigen::MatrixXd X = test_support::normal_matrix(n, 2, 31);
    const Eigen::VectorXd r = test_support::smooth_target(X, 2);
    const BoostOptions options = regression_options();
    std::shared_ptr<orma::ORMA> persistent;
    const auto first =
        build_stage_partitioners(options, 0, orma::FeatureSpace::build(X, partitioner_params(options)), r, persistent);
    const PartitionIds& ids = first.ormas[0]->partition_ids();
    const std::int32_t largest = *std::max_element(ids.begin(), ids.end());
    std::vector<Eigen::Index> order;
    // The first pass appends the rows outside the largest partition and the second those inside
    // it, each in ascending order, so order is a permutation of all n rows.
    for (const bool last : {false, true}) {
        for (Eigen::Index i = 0; i < n; ++i) {
            if ((ids[static_cast<std::size_t>(i)] == largest) == last) order.push_back(i);
        }
    }
    const Eigen::MatrixXd moved_X = X(order, Eigen::all);
    // The residuals take the same permutation as the features, so each row keeps its own target.
    const Eigen::VectorXd moved_r = r(order);
    for (const int n_jobs : {1, 2}) {
        BoostOptions threaded = options;
        threaded.n_jobs = n_jobs;
        const auto parts = build_stage_partitioners(
            threaded, 0, orma::FeatureSpace::build(moved_X, partitioner_params(threaded)), moved_r, persistent);
        const PartitionIds& moved = parts.ormas[0]->partition_ids();
        // The tree is grown anew on the moved rows, so the largest id is looked up again and not
        // assumed to equal the earlier one.
        const std::int32_t top = *std::max_element(moved.begin(), moved.end());
        const auto block_end = moved.begin() + static_cast<std::ptrdiff_t>(orma::kRowsPerTask);
        // Guards the premise: were the top id present in the first block, a radix taken from that
        // block alone would also pass the check below.
        ASSERT_EQ(std::find(moved.begin(), block_end, top), block_end) << n_jobs << " threads";
        EXPECT_EQ(parts.radices, std::vector<std::int32_t>{top + 1}) << n_jobs << " threads";
    }
}
