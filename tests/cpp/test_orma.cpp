/*
 * Checks the ORMA partitioner from raw rows to partition ids. A fit builds a FeatureSpace
 * (whitened columns, bin codes, thresholds) or takes a shared one, derives a synthetic split
 * target from it, blends in residuals when given, and grows a tree whose leaves are the
 * partitions. The refit calls grow a new tree on the same feature space, and apply() sends rows
 * through the current tree. Many tests bring two partitioners to the same state by different
 * routes and compare them exactly. The matrices come from seeded generators, and another seed or
 * shape can upset the guards that ask for more than one leaf.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "orma/feature_space.hpp"
#include "orma/orma.hpp"
#include "orma/split_targets.hpp"
#include "orma/whitener.hpp"
#include "test_support.hpp"

using orma::FeatureSpace;
using orma::ORMA;
using orma::OrmaParams;
using orma::PartitionIds;
using orma::PartitionTree;
using test_support::contains;
using test_support::expect_dense_ids;
using test_support::expect_same_tree;
using test_support::expect_throw_exact;
using test_support::same_bits;
using test_support::thrown_message;

namespace {

// Fixed sizes keep the trees small and predictable: auto_size is off so that the 10 rows per leaf
// and 12 partitions apply as given. The three arguments pick the split target, the whitening and
// the split criterion, the choices in which the variants further down differ.
OrmaParams small_leaves(std::int32_t target_mode = 0, std::int32_t robust = 0, std::int32_t l1 = 0) {
    OrmaParams p;
    p.auto_size = false;
    p.min_samples_leaf = 10;
    p.n_partitions = 12;
    p.target_mode = target_mode;
    p.robust = robust;
    p.l1_split = l1;
    return p;
}

// Mixed columns: two normal, one two-valued, one three-valued with ties,
// one skewed but bounded.
Eigen::MatrixXd mixed_matrix(Eigen::Index n, std::uint64_t seed) {
    Eigen::MatrixXd X = test_support::normal_matrix(n, 5, seed);
    // A second generator with its own seed fills columns 2 to 4, overwriting the normal draws
    // there and leaving columns 0 and 1 as normal_matrix() made them.
    test_support::Lcg rng(seed + 77);
    for (Eigen::Index i = 0; i < n; ++i) {
        // Two distinct values make this column a binary feature, which gets no bin codes. Tests
        // below rely on it being column 2.
        X(i, 2) = rng.uniform() < 0.3 ? 4.0 : -2.0;
        X(i, 3) = std::floor(rng.uniform() * 3.0);
        X(i, 4) = 10.0 * rng.uniform() * rng.uniform();
    }
    return X;
}

// Residual-like values that depend on the rows in a way the synthetic
// targets do not.
Eigen::VectorXd residuals(const Eigen::MatrixXd& X, double phase) {
    Eigen::VectorXd y(X.rows());
    // The phase moves only the sine term, so two phases give different residuals for the same
    // rows, which the refit tests use to tell one y from another.
    for (Eigen::Index i = 0; i < X.rows(); ++i) y[i] = std::sin(3.0 * X(i, 0) + phase) + 0.5 * X(i, 1);
    return y;
}

}  // namespace

TEST(ORMA, FitRejectsTooFewRowsOrColumns) {
    const struct {
        const char* name;
        Eigen::Index n;
        Eigen::Index d;
        const char* message;
    } cases[] = {
        {"one row", 1, 3, "Need at least 2 samples"},
        {"no rows, no columns", 0, 0, "Need at least 2 samples"},
        {"one row, no columns", 1, 0, "Need at least 2 samples"},
        {"two rows, no columns", 2, 0, "Need at least 1 feature"},
    };
    // The shapes 0 x 0 and 1 x 0 break both rules and must report the rows, so the row count has
    // to be checked before the column count.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Eigen::MatrixXd X = Eigen::MatrixXd::Ones(c.n, c.d);
        ORMA model(OrmaParams{});
        expect_throw_exact<std::invalid_argument>([&] { model.fit(X); }, c.message);
        expect_throw_exact<std::invalid_argument>([&] { model.fit(X, Eigen::VectorXd::Zero(c.n)); }, c.message);
        // Building the feature space directly must fail with the same message, so a caller who
        // shares one between partitioners sees the same error as one who calls fit(X).
        expect_throw_exact<std::invalid_argument>([&] { FeatureSpace::build(X, OrmaParams{}); }, c.message);
        // A first fit that fails leaves the partitioner unfitted.
        EXPECT_FALSE(model.fitted());
        expect_throw_exact<std::runtime_error>([&] { model.apply(Eigen::MatrixXd::Ones(2, 3)); }, "ORMA not fitted");
    }
}

// Calls that need a tree or a feature space throw before the first fit, while the plain accessors
// at the end return empty values or a null pointer.
TEST(ORMA, UseBeforeFitThrows) {
    ORMA model(OrmaParams{});
    const Eigen::VectorXd v = Eigen::VectorXd::Zero(4);
    const Eigen::MatrixXd X = Eigen::MatrixXd::Zero(4, 2);
    expect_throw_exact<std::runtime_error>([&] { model.refit(); }, "ORMA::refit() called before fit()");
    expect_throw_exact<std::runtime_error>([&] { model.refit(v); }, "ORMA::refit() called before fit()");
    expect_throw_exact<std::runtime_error>([&] { model.refit_with_target(v); },
                                           "ORMA::refit_with_target() called before fit()");
    expect_throw_exact<std::runtime_error>([&] { model.apply(X); }, "ORMA not fitted");
    expect_throw_exact<std::runtime_error>([&] { model.apply_whitened(X); }, "ORMA not fitted");
    expect_throw_exact<std::runtime_error>([&] { model.transform(X); }, "ORMA not fitted");
    EXPECT_TRUE(model.partition_ids().empty());
    EXPECT_EQ(model.split_target().size(), 0);
    EXPECT_EQ(model.whitened_training().size(), 0);
    EXPECT_EQ(model.features(), nullptr);
}

TEST(ORMA, RejectsMismatchedLengthsAndColumnsWithoutChangingState) {
    const Eigen::MatrixXd X = mixed_matrix(50, 1);
    ORMA model(small_leaves());
    model.fit(X, residuals(X, 0.0));
    // The ids and the tree are copied by value, so a later change inside the model cannot change
    // what it is compared with.
    const PartitionIds ids = model.partition_ids();
    const PartitionTree tree = model.tree();
    const auto features = model.features();

    const struct {
        const char* name;
        std::function<void()> call;
        std::vector<std::string> counts;  // both counts appear in the message
    } cases[] = {
        {"fit with short y", [&] { model.fit(X, Eigen::VectorXd::Zero(49)); }, {"49", "50"}},
        {"fit on features with long y", [&] { model.fit(features, Eigen::VectorXd::Zero(57)); }, {"57", "50"}},
        {"refit with long y", [&] { model.refit(Eigen::VectorXd::Zero(51)); }, {"51", "50"}},
        {"refit_with_target with short t", [&] { model.refit_with_target(Eigen::VectorXd::Zero(10)); }, {"10", "50"}},
        {"apply with 7 columns", [&] { model.apply(Eigen::MatrixXd::Zero(3, 7)); }, {"7", "5"}},
        {"apply_whitened with 8 columns", [&] { model.apply_whitened(Eigen::MatrixXd::Zero(3, 8)); }, {"8", "5"}},
        {"transform with 2 columns", [&] { model.transform(Eigen::MatrixXd::Zero(3, 2)); }, {"2", "5"}},
    };
    // All cases run on one model in turn, so a call that left damage behind would also show up in
    // the cases after it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string msg = thrown_message<std::invalid_argument>(c.call);
        for (const std::string& count : c.counts) EXPECT_TRUE(contains(msg, count)) << msg;
        EXPECT_TRUE(model.fitted());
        EXPECT_EQ(model.partition_ids(), ids);
        // This compares pointers, not contents: a feature space rebuilt with equal values would
        // fail here too.
        EXPECT_EQ(model.features(), features);
        expect_same_tree(model.tree(), tree);
    }
}

TEST(ORMA, FailedRefitOrFitKeepsThePreviousPartition) {
    const Eigen::MatrixXd X = mixed_matrix(200, 2);
    ORMA model(small_leaves());
    model.fit(X);
    // With a single leaf every partition would be all zeros, and the comparisons below would hold
    // even if the old state had been lost.
    ASSERT_GT(model.tree().n_leaves, 1);
    const PartitionIds ids = model.partition_ids();
    const PartitionTree tree = model.tree();
    const auto features = model.features();

    // Both matrices are refused for their shape. The fitted state must not be cleared before that
    // check, or the model would be left empty.
    expect_throw_exact<std::invalid_argument>([&] { model.fit(Eigen::MatrixXd::Ones(1, 5)); },
                                              "Need at least 2 samples");
    expect_throw_exact<std::invalid_argument>([&] { model.fit(Eigen::MatrixXd::Ones(9, 0)); },
                                              "Need at least 1 feature");
    EXPECT_TRUE(model.fitted());
    EXPECT_EQ(model.features(), features);
    EXPECT_EQ(model.partition_ids(), ids);
    expect_same_tree(model.tree(), tree);
    // Routing the training rows again shows that the whitening and the tree still belong together
    // after the failed calls, not just that the stored ids survived.
    EXPECT_EQ(model.apply(X), ids);
}

TEST(ORMA, ComponentErrorsPassThrough) {
    const Eigen::MatrixXd X = mixed_matrix(40, 3);
    OrmaParams too_few = small_leaves();
    too_few.n_bins = 1;
    OrmaParams too_many = small_leaves();
    too_many.n_bins = 257;
    // The constructor accepts both bin counts; only fit() reports them. The values 1 and 257 lie
    // just outside the allowed range of 2 to 256.
    ORMA a(too_few);
    ORMA b(too_many);
    expect_throw_exact<std::invalid_argument>([&] { a.fit(X); }, "n_bins must be >= 2");
    expect_throw_exact<std::invalid_argument>([&] { b.fit(X); }, "n_bins must be <= 256");
    EXPECT_FALSE(a.fitted());
    EXPECT_FALSE(b.fitted());
}

TEST(ORMA, AllConstantColumnsGiveOnePartition) {
    Eigen::MatrixXd X(30, 3);
    X.col(0).setConstant(1.5);
    X.col(1).setConstant(-2.0);
    X.col(2).setConstant(0.0);
    for (const std::int32_t robust : {0, 1}) {
        SCOPED_TRACE(robust);
        ORMA model(small_leaves(0, robust));
        // The residuals come from another matrix because residuals(X) would be constant here. The
        // target therefore varies, and the single partition is due to columns that offer no split.
        model.fit(X, residuals(test_support::normal_matrix(30, 2, 5), 0.0));
        const auto& fs = *model.features();
        // A constant column is listed with the binary features, so no column is left to bin and
        // the code matrix keeps its 30 rows with zero columns.
        EXPECT_EQ(fs.binary_features, (std::vector<std::int32_t>{0, 1, 2}));
        EXPECT_TRUE(fs.binned_features.empty());
        EXPECT_EQ(fs.bin_codes.rows(), 30);
        EXPECT_EQ(fs.bin_codes.cols(), 0);
        EXPECT_EQ(model.tree().n_leaves, 1);
        EXPECT_EQ(model.partition_ids(), PartitionIds(30, 0));
        // These rows do vary, but a tree that is one leaf has nothing to test them on and gives
        // each of them id 0.
        EXPECT_EQ(model.apply(test_support::normal_matrix(6, 3, 9)), PartitionIds(6, 0));
    }
}

TEST(ORMA, FeatureSpaceHoldsTheWhitenedAndBinnedTrainingRows) {
    const Eigen::MatrixXd X = mixed_matrix(120, 4);
    for (const std::int32_t robust : {0, 1}) {
        SCOPED_TRACE(robust);
        ORMA model(small_leaves(0, robust));
        model.fit(X);
        const FeatureSpace& fs = *model.features();

        // A whitener fitted on its own gives the expected matrix. It must get the same robust
        // flag, or its transform would not match to the bit.
        orma::Whitener w;
        w.fit(X, robust);
        const Eigen::MatrixXd Z = w.transform(X);
        EXPECT_TRUE(same_bits(model.whitened_training(), Z));
        EXPECT_TRUE(same_bits(model.transform(X), Z));
        const Eigen::MatrixXd fresh = mixed_matrix(7, 40);
        // New rows are whitened with what was learnt from the training rows; refitting on these
        // seven rows would give other numbers.
        EXPECT_TRUE(same_bits(model.transform(fresh), w.transform(fresh)));

        // Column 2 is two-valued; the others have more values.
        EXPECT_EQ(fs.binary_features, std::vector<std::int32_t>{2});
        EXPECT_EQ(fs.binned_features, (std::vector<std::int32_t>{0, 1, 3, 4}));

        // Edges and codes of the binned columns binned on their own, and
        // thresholds at quantiles of their distinct values.
        Eigen::MatrixXd M(120, 4);
        // The columns are placed in the order of binned_features, since column j of the bin codes
        // belongs to feature binned_features[j]: code column 2 is feature 3.
        M << Z.col(0), Z.col(1), Z.col(3), Z.col(4);
        const test_support::ColumnBins bins = test_support::fit_bins(M, 32);
        EXPECT_EQ(fs.bin_edges, bins.edges);
        EXPECT_TRUE(same_bits(fs.bin_codes, test_support::bin_codes(bins, M)));
        EXPECT_EQ(fs.thresholds, test_support::distinct_thresholds(Z, fs.binned_features, 32));
    }
}

TEST(ORMA, ResidualsAreBlendedIntoTheSplitTarget) {
    const Eigen::MatrixXd X = mixed_matrix(300, 3);
    const Eigen::VectorXd y = residuals(X, 0.0);
    // 0.5f is exact in binary, but 0.3f widens to about 0.300000012, so a blend with the double
    // 0.3 would give another target. The second weight is the one that catches this.
    for (const float w : {0.5f, 0.3f}) {
        SCOPED_TRACE(w);
        OrmaParams p = small_leaves();
        p.y_weight = w;
        ORMA with_y(p);
        with_y.fit(X, y);

        // The stored target is the synthetic one; the tree was grown on its
        // blend with y at the 32-bit weight widened to double.
        ORMA plain(p);
        plain.fit(X);
        ASSERT_GT(plain.tree().n_leaves, 1);
        ASSERT_GT(with_y.tree().n_leaves, 1);
        // fit() must store the target before y is blended in. Storing the blend instead would mix
        // the old residuals into every later refit.
        EXPECT_TRUE(same_bits(with_y.split_target(), plain.split_target()));
        ORMA reference(p);
        reference.fit(X);
        // refit_with_target() does no blending of its own, so the blend computed here is exactly
        // what the reference tree is grown on.
        reference.refit_with_target(orma::blend_target(plain.split_target(), y, static_cast<double>(w)));
        EXPECT_EQ(with_y.partition_ids(), reference.partition_ids());
        expect_same_tree(with_y.tree(), reference.tree());
        // Shows that y really moves the partition on this data; without it the equalities above
        // would also hold if the residuals were dropped.
        EXPECT_NE(with_y.partition_ids(), plain.partition_ids());
    }
}

TEST(ORMA, RefitBlendsTheStoredSyntheticTargetAfresh) {
    const Eigen::MatrixXd X = mixed_matrix(300, 7);
    const Eigen::VectorXd y1 = residuals(X, 0.0);
    const Eigen::VectorXd y2 = residuals(X, 1.7);

    ORMA refitted(small_leaves());
    refitted.fit(X, y1);
    // If refit() blended y2 into the previous blend, some of y1 would remain and the tree could
    // differ from the direct fit on y2.
    refitted.refit(y2);
    ORMA direct(small_leaves());
    direct.fit(X, y2);
    ASSERT_GT(direct.tree().n_leaves, 1);
    EXPECT_EQ(refitted.partition_ids(), direct.partition_ids());
    expect_same_tree(refitted.tree(), direct.tree());

    // refit() without y goes back to the synthetic target alone.
    ORMA plain(small_leaves());
    plain.fit(X);
    // The call without y comes after two fits with residuals, so it also shows that no earlier y
    // is remembered.
    refitted.refit();
    EXPECT_EQ(refitted.partition_ids(), plain.partition_ids());
}

TEST(ORMA, NoResidualsOrNonPositiveWeightMeansSyntheticTargetAlone) {
    const Eigen::MatrixXd X = mixed_matrix(300, 8);
    ORMA synthetic_only(small_leaves());
    synthetic_only.fit(X);
    // Growing on the stored target through refit_with_target() bypasses y_weight, which makes this
    // partition a reference that no weight can affect.
    synthetic_only.refit_with_target(synthetic_only.split_target());
    const PartitionIds want = synthetic_only.partition_ids();
    ASSERT_GT(synthetic_only.tree().n_leaves, 1);

    for (const float w : {0.5f, 0.0f, -0.5f}) {
        SCOPED_TRACE(w);
        OrmaParams p = small_leaves();
        p.y_weight = w;
        ORMA no_y(p);
        no_y.fit(X);
        EXPECT_EQ(no_y.partition_ids(), want);
        no_y.refit();
        EXPECT_EQ(no_y.partition_ids(), want);
        // For a positive weight only the calls without y are checked, because residuals would then
        // rightly change the partition.
        if (w > 0.0f) continue;
        // With a weight of zero or below, residuals are ignored.
        ORMA ignored(p);
        ignored.fit(X, residuals(X, 0.3));
        EXPECT_EQ(ignored.partition_ids(), want);
        // Several phases are tried because a single y might by chance lead to the same partition
        // even if it were used.
        for (const double phase : {0.0, 2.0, 4.0}) {
            ignored.refit(residuals(X, phase));
            EXPECT_EQ(ignored.partition_ids(), want);
        }
    }
}

TEST(ORMA, RefitWithTargetUsesTheTargetAsItStands) {
    const Eigen::MatrixXd X = mixed_matrix(300, 9);
    OrmaParams p = small_leaves();
    p.y_weight = 0.5f;
    ORMA model(p);
    model.fit(X);
    ASSERT_GT(model.tree().n_leaves, 1);
    const PartitionIds fitted_ids = model.partition_ids();
    // The target is copied so that the check after the next refits compares with the values from
    // fit().
    const Eigen::VectorXd t = model.split_target();

    // No blending, whatever y_weight is: the synthetic target reproduces fit.
    model.refit_with_target(t);
    EXPECT_EQ(model.partition_ids(), fitted_ids);

    // Another target changes the partition and the routing, not split_target().
    const Eigen::VectorXd own = orma::standardize(X.col(4));
    model.refit_with_target(own);
    EXPECT_NE(model.partition_ids(), fitted_ids);
    // Only the tree and the ids change. The stored synthetic target stays, so a later refit()
    // still starts from it and not from the caller's target.
    EXPECT_TRUE(same_bits(model.split_target(), t));
    // apply() must follow the newly grown tree; routing by the tree from fit() would give the old
    // ids.
    EXPECT_EQ(model.apply(X), model.partition_ids());
    expect_dense_ids(model.partition_ids(), model.tree().n_leaves, 10);
}

TEST(ORMA, ApplyAssignsPartitionsConsistentlyWithTraining) {
    const struct {
        const char* name;
        OrmaParams params;
    } cases[] = {
        {"fixed sizes", small_leaves()},
        {"automatic sizes", OrmaParams{}},
        {"robust, l1", small_leaves(0, 1, 1)},
    };
    const Eigen::MatrixXd X = mixed_matrix(400, 10);
    // Tripling the values puts many rows outside the training range. They must still reach a leaf,
    // so their ids stay in [0, L).
    const Eigen::MatrixXd fresh = 3.0 * mixed_matrix(200, 11);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ORMA model(c.params);
        model.fit(X, residuals(X, 0.0));
        const std::int32_t L = model.tree().n_leaves;
        EXPECT_GT(L, 1);
        // tree_sizes() gives the limits for 400 rows and 5 columns, so the same two checks serve
        // both fixed and automatic sizes.
        const orma::TreeSizes sizes = orma::tree_sizes(c.params, 400, 5);
        EXPECT_LE(L, sizes.max_leaves);
        expect_dense_ids(model.partition_ids(), L, sizes.min_samples_leaf);

        EXPECT_EQ(model.apply(X), model.partition_ids());
        // apply_whitened() takes rows that are already whitened, so the stored training matrix
        // goes in as it is, whereas apply() is given the raw X.
        EXPECT_EQ(model.apply_whitened(model.whitened_training()), model.partition_ids());
        const PartitionIds new_ids = model.apply(fresh);
        ASSERT_EQ(new_ids.size(), 200u);
        for (const std::int32_t id : new_ids) {
            EXPECT_GE(id, 0);
            EXPECT_LT(id, L);
        }
    }
}

TEST(ORMA, RefittingACopyLeavesTheOriginalUnchanged) {
    const Eigen::MatrixXd X = mixed_matrix(300, 18);
    ORMA original(small_leaves());
    original.fit(X, residuals(X, 0.0));
    ASSERT_GT(original.tree().n_leaves, 1);
    const PartitionIds ids = original.partition_ids();
    const PartitionTree tree = original.tree();
    const Eigen::VectorXd target = original.split_target();

    // The copy needs its own tree, ids and targets. Were any of them shared, the two refits below
    // would show through in the original.
    ORMA copy = original;
    EXPECT_EQ(copy.partition_ids(), ids);
    copy.refit_with_target(orma::standardize(X.col(0)));
    EXPECT_NE(copy.partition_ids(), ids);
    copy.refit(residuals(X, 2.5));
    EXPECT_NE(copy.partition_ids(), ids);

    EXPECT_EQ(original.partition_ids(), ids);
    expect_same_tree(original.tree(), tree);
    EXPECT_TRUE(same_bits(original.split_target(), target));
    // Routing with the original's tree is checked as well as its stored ids, since either could
    // have been changed through the copy.
    EXPECT_EQ(original.apply(X), ids);
}

TEST(ORMA, FitsOnASharedFeatureSpace) {
    const Eigen::MatrixXd X = mixed_matrix(250, 13);
    const Eigen::VectorXd y = residuals(X, 0.0);
    const OrmaParams p = small_leaves(2, 1, 1);
    // The space is built with the same parameters as the partitioners, because fit() refuses one
    // whose target mode, whitening or bin count differs.
    const auto fs = FeatureSpace::build(X, p);

    ORMA shared(p);
    shared.fit(fs, y);
    // Equal pointers mean that the partitioner holds the given space itself and not a copy, so
    // several partitioners can use one set of codes.
    EXPECT_EQ(shared.features(), fs);
    ORMA own(p);
    own.fit(X, y);
    EXPECT_EQ(shared.partition_ids(), own.partition_ids());
    expect_same_tree(shared.tree(), own.tree());

    ORMA shared_no_y(p);
    shared_no_y.fit(fs);
    ORMA own_no_y(p);
    own_no_y.fit(X);
    EXPECT_EQ(shared_no_y.partition_ids(), own_no_y.partition_ids());
}

// A feature space that released its whitened matrix (thresholds at the bins'
// boundaries) grows the same trees on both criteria, and one with the
// distinct-quantile thresholds keeps the matrix it may need.
TEST(ORMA, ReleasedWhitenedMatrixChangesNoPartition) {
    const Eigen::MatrixXd X = mixed_matrix(400, 13);
    const Eigen::VectorXd y = residuals(X, 0.0);
    for (const std::int32_t l1 : {0, 1}) {
        OrmaParams p = small_leaves(0, 0, l1);
        // This setting is what lets the matrix go: thresholds lie at bin boundaries, so the bin
        // codes are enough to grow the tree.
        p.consistent_thresholds = true;
        const auto kept = FeatureSpace::build(X, p);
        const auto released = FeatureSpace::build(X, p, /*keep_whitened=*/false);
        EXPECT_EQ(released->whitened.size(), 0);
        // The counts must not be read from the whitened matrix, which is now empty; they still
        // give 400 rows and 5 columns.
        EXPECT_EQ(released->n_rows(), 400);
        EXPECT_EQ(released->n_features(), X.cols());
        ORMA a(p);
        ORMA b(p);
        a.fit(kept, y);
        b.fit(released, y);
        EXPECT_GT(a.tree().n_leaves, 1);
        EXPECT_EQ(a.partition_ids(), b.partition_ids());
        expect_same_tree(a.tree(), b.tree());
        // The rows passed here are raw, so the released space must still be able to whiten them:
        // only the training matrix was dropped.
        EXPECT_EQ(b.apply(X), a.apply(X));
    }
    // consistent_thresholds is not set here, so the request to release the matrix has no effect
    // and both builds hold the same one.
    OrmaParams quantiles = small_leaves();
    EXPECT_TRUE(
        same_bits(FeatureSpace::build(X, quantiles, false)->whitened, FeatureSpace::build(X, quantiles)->whitened));
}

TEST(ORMA, RejectsFeatureSpaceBuiltForOtherParameters) {
    const Eigen::MatrixXd X = mixed_matrix(60, 14);
    const OrmaParams p = small_leaves(0, 0, 0);
    OrmaParams other_mode = p;
    other_mode.target_mode = 2;
    OrmaParams other_whitening = p;
    other_whitening.robust = 1;
    OrmaParams other_bins = p;
    other_bins.n_bins = 16;
    // Each of the three sets differs from p in a single parameter that shapes the feature space,
    // so each one has to be compared on its own.
    for (const OrmaParams& built_with : {other_mode, other_whitening, other_bins}) {
        const auto fs = FeatureSpace::build(X, built_with);
        ORMA model(p);
        expect_throw_exact<std::invalid_argument>([&] { model.fit(fs); },
                                                  "ORMA::fit: feature space built with other parameters");
        EXPECT_FALSE(model.fitted());
    }
    ORMA model(p);
    expect_throw_exact<std::invalid_argument>([&] { model.fit(std::shared_ptr<const FeatureSpace>{}); },
                                              "ORMA::fit: no feature space");

    // The parameters that do not shape the feature space may differ.
    OrmaParams tree_only = p;
    // Leaf size, criterion and residual weight matter only when the tree is grown, so one feature
    // space can serve partitioners that differ in them.
    tree_only.min_samples_leaf = 3;
    tree_only.l1_split = 1;
    tree_only.y_weight = 0.9f;
    ORMA ok(tree_only);
    ok.fit(FeatureSpace::build(X, p));
    EXPECT_TRUE(ok.fitted());
}

// The five partitioner variants: (target_mode, robust, l1_split).
struct Variant {
    const char* name;
    std::int32_t target_mode;
    std::int32_t robust;
    std::int32_t l1_split;
};

// The fixture adds no state. It exists so that the TEST_P bodies can read a Variant through
// GetParam() and run once for each listed value.
class ORMAVariant : public ::testing::TestWithParam<Variant> {};

TEST_P(ORMAVariant, EqualInputsGiveBitIdenticalPartitioners) {
    const Variant v = GetParam();
    const Eigen::MatrixXd X = mixed_matrix(500, 15);
    const Eigen::VectorXd y = residuals(X, 0.4);
    for (const bool auto_size : {false, true}) {
        SCOPED_TRACE(auto_size);
        OrmaParams p = small_leaves(v.target_mode, v.robust, v.l1_split);
        p.auto_size = auto_size;
        // Two separate partitioners, each building its own feature space, show that nothing
        // depends on leftover state. Comparing bits rather than using a tolerance also catches
        // sums taken in another order.
        ORMA a(p);
        ORMA b(p);
        a.fit(X, y);
        b.fit(X, y);
        EXPECT_GT(a.tree().n_leaves, 1);
        EXPECT_EQ(a.partition_ids(), b.partition_ids());
        expect_same_tree(a.tree(), b.tree());
        EXPECT_TRUE(same_bits(a.split_target(), b.split_target()));
        EXPECT_TRUE(same_bits(a.whitened_training(), b.whitened_training()));
        EXPECT_EQ(a.features()->thresholds, b.features()->thresholds);
        EXPECT_TRUE(same_bits(a.features()->bin_codes, b.features()->bin_codes));
        EXPECT_EQ(a.apply(X), a.partition_ids());

        // The refits are compared too, since they start from the stored target and the existing
        // feature space instead of building them again.
        a.refit(residuals(X, 1.1));
        b.refit(residuals(X, 1.1));
        EXPECT_EQ(a.partition_ids(), b.partition_ids());
        expect_same_tree(a.tree(), b.tree());
    }
}

TEST_P(ORMAVariant, ParametersSelectTargetAndCriterion) {
    const Variant v = GetParam();
    const Eigen::MatrixXd X = mixed_matrix(300, 16);
    const OrmaParams p = small_leaves(v.target_mode, v.robust, v.l1_split);
    ORMA model(p);
    model.fit(X);
    // No y was given, so the target the tree was grown on is the synthetic one alone, and the
    // direct growth below can use it unchanged.
    EXPECT_TRUE(same_bits(model.split_target(), orma::synthetic_target(model.whitened_training(), v.target_mode)));

    // The tree is grown with the variant's criterion.
    const FeatureSpace& fs = *model.features();
    // Grows a tree from the parts of the feature space without going through fit(). A new tree is
    // made on each call, so the two calls cannot affect each other.
    const auto grow = [&](const OrmaParams& params) {
        PartitionTree tree;
        return tree.grow(fs.whitened,
                         fs.bin_codes,
                         fs.binned_features,
                         fs.binary_features,
                         fs.thresholds,
                         fs.split_tables,
                         model.split_target(),
                         params,
                         nullptr,
                         &fs.binary_thresholds);
    };
    const PartitionIds ids = grow(p);
    EXPECT_EQ(model.partition_ids(), ids);
    OrmaParams other_criterion = p;
    // Turns 0 into 1 and 1 into 0, leaving all other parameters alone. The partitions must then
    // differ, or the equality above would say nothing about which criterion was used.
    other_criterion.l1_split = 1 - p.l1_split;
    EXPECT_NE(grow(other_criterion), ids);
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. In this list robust and l1_split are switched on together.
INSTANTIATE_TEST_SUITE_P(Models, ORMAVariant,
                         ::testing::Values(Variant{"orma", 0, 0, 0}, Variant{"tira", 0, 1, 1},
                                           Variant{"fast_orma", 2, 0, 0}, Variant{"fast_tira", 2, 1, 1},
                                           Variant{"pyramid_tira", 1, 1, 1}),
                         [](const ::testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

// A row of integer weight k grows the tree that k copies of the row grow:
// the same splits (thresholds to rounding: the whitening sums run in another
// order), and every row in the partition of its copies.
TEST(ORMA, IntegerWeightsGrowTheTreeOfRepeatedRows) {
    const Eigen::Index n = 240;
    const Eigen::MatrixXd X = mixed_matrix(n, 5);
    const Eigen::VectorXd y = residuals(X, 0.3);
    test_support::Lcg rng(9);
    Eigen::VectorXd w(n);
    // With draws in [0, 1) this gives weights 1, 2 or 3. No weight is zero, so every row has at
    // least one copy to be compared with.
    for (Eigen::Index i = 0; i < n; ++i) w[i] = 1.0 + std::floor(rng.uniform() * 3.0);
    // Maps each repeated row to its source row: weights 2, 1 and 3 give copies 0, 0, 1, 2, 2, 2,
    // and m is then 6.
    std::vector<Eigen::Index> copies;
    for (Eigen::Index i = 0; i < n; ++i) {
        for (int k = 0; k < static_cast<int>(w[i]); ++k) copies.push_back(i);
    }
    const auto m = static_cast<Eigen::Index>(copies.size());
    Eigen::MatrixXd X_rep(m, X.cols());
    Eigen::VectorXd y_rep(m);
    for (Eigen::Index r = 0; r < m; ++r) {
        X_rep.row(r) = X.row(copies[static_cast<std::size_t>(r)]);
        y_rep[r] = y[copies[static_cast<std::size_t>(r)]];
    }
    // This local struct hides the Variant above inside this test, since it carries whole parameter
    // sets and not three flags.
    struct Variant {
        const char* name;
        OrmaParams params;
    };
    std::vector<Variant> variants = {{"pairwise, squared error", small_leaves()},
                                     {"robust, absolute deviation", small_leaves(0, 1, 1)},
                                     {"row sum", small_leaves(2)},
                                     {"sign agreement", small_leaves(1)}};
    // For the trees to agree, leaf sizes and automatic limits must follow the weights and not the
    // row count: four rows of weight 3 stand for 12 rows, enough for a leaf of 10.
    OrmaParams gain = small_leaves();
    gain.auto_size = true;
    gain.small_leaves = true;
    gain.min_split_gain = 2.0;
    gain.consistent_thresholds = true;
    gain.signed_residuals = true;
    variants.push_back({"automatic sizes, split gain, bins", gain});
    for (Variant& v : variants) {
        SCOPED_TRACE(v.name);
        v.params.y_weight = 0.7f;
        ORMA weighted(v.params);
        // The weights belong to the feature space and reach the fit through it; fit() itself takes
        // only the space and y.
        weighted.fit(FeatureSpace::build(X, v.params, true, &w), y);
        ORMA repeated(v.params);
        repeated.fit(FeatureSpace::build(X_rep, v.params), y_rep);
        const auto& a = weighted.tree().nodes;
        const auto& b = repeated.tree().nodes;
        // The size check must stop the test on failure, because the loop below uses one index for
        // both node lists.
        ASSERT_EQ(a.size(), b.size());
        ASSERT_GT(weighted.tree().n_leaves, 2);
        for (std::size_t k = 0; k < a.size(); ++k) {
            EXPECT_EQ(a[k].is_leaf, b[k].is_leaf);
            EXPECT_EQ(a[k].feature, b[k].feature);
            // The tolerance is nearly absolute around zero and grows with the threshold: 1e-9 at
            // 0, but 5e-9 at 4.
            EXPECT_NEAR(a[k].threshold, b[k].threshold, 1e-9 * (1.0 + std::abs(b[k].threshold)));
        }
        for (Eigen::Index r = 0; r < m; ++r) {
            EXPECT_EQ(weighted.partition_ids()[static_cast<std::size_t>(copies[static_cast<std::size_t>(r)])],
                      repeated.partition_ids()[static_cast<std::size_t>(r)]);
        }
    }
}

namespace {

// One split on the residuals alone, with missing values routed.
OrmaParams one_split_on_residuals() {
    OrmaParams p;
    p.auto_size = false;
    p.min_samples_leaf = 10;
    // Two partitions allow one split at most, so the root is the only node to inspect. The weight
    // of 1 leaves the residuals as the sole target.
    p.n_partitions = 2;
    p.y_weight = 1.0f;
    p.signed_residuals = true;
    p.consistent_thresholds = true;
    p.missing_values = true;
    return p;
}

}  // namespace

// Missing values have a bin of their own and every split learns their side:
// the rows of a missing x0 whose residual is low join the low side, and new
// rows with a missing x0 follow them; a missing value in x1, which had none
// in training, sends a row to the larger side of a split on x1.
TEST(ORMA, MissingValuesGoToTheSideTheyScoreBetterOn) {
    const Eigen::Index n = 200;
    test_support::Lcg rng(4);
    Eigen::MatrixXd X(n, 2);
    Eigen::VectorXd y(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        X(i, 0) = rng.uniform();
        X(i, 1) = rng.uniform();
        y[i] = X(i, 0) > 0.5 ? 1.0 : 0.0;
        // Every fifth row loses its x0, 40 of 200, with row 0 among them; ids[0] below therefore
        // stands for the partition of the missing rows.
        if (i % 5 == 0) {
            X(i, 0) = std::numeric_limits<double>::quiet_NaN();
            y[i] = 0.0;  // missing x0 goes with the low residuals
        }
    }
    for (bool low_missing : {true, false}) {
        SCOPED_TRACE(low_missing ? "missing rows low" : "missing rows high");
        Eigen::VectorXd target = y;
        // The same 40 rows are given low and then high residuals while X stays as it is, so only
        // the target can change the side they go to.
        for (Eigen::Index i = 0; i < n; i += 5) target[i] = low_missing ? 0.0 : 1.0;
        ORMA orma(one_split_on_residuals());
        orma.fit(FeatureSpace::build(X, orma.params()), target);
        const auto& root = orma.tree().nodes[0];
        ASSERT_FALSE(root.is_leaf);
        EXPECT_EQ(root.feature, 0);
        // Small x0 has the low residuals and lies on the left, so missing rows with low residuals
        // belong left and those with high residuals right.
        EXPECT_EQ(root.missing_left, low_missing);
        // Every training row with a missing x0 (row 0 is one) lies with the
        // rows of its residual (those well away from the split, whose
        // threshold is a bin boundary near 0.5).
        const PartitionIds& ids = orma.partition_ids();
        for (Eigen::Index i = 0; i < n; ++i) {
            // The isnan test is needed: a comparison with NaN is false, so such a row would pass
            // the distance test and be treated as a high x0.
            if (std::isnan(X(i, 0)) || std::abs(X(i, 0) - 0.5) < 0.1) continue;
            const bool low = X(i, 0) < 0.5;
            // With low_missing true, a row at x0 = 0.2 must share the id of row 0 and one at 0.8
            // must not; with low_missing false it is the other way round.
            EXPECT_EQ(ids[static_cast<std::size_t>(i)] == ids[0], low == low_missing) << i;
        }
        Eigen::MatrixXd probe(1, 2);
        // The tree has one split, on x0, so the value 0.3 for x1 has no influence on where this
        // row goes.
        probe << std::numeric_limits<double>::quiet_NaN(), 0.3;
        EXPECT_EQ(orma.apply(probe)[0], ids[0]);
    }

    // A split on x1, which has no missing values: a new row missing x1 goes
    // to the side with more training rows.
    Eigen::MatrixXd X1 = X;
    // A constant x0 removes its missing values and leaves it nothing to split on, so the root has
    // to use x1.
    X1.col(0).setConstant(1.0);
    Eigen::VectorXd t1(n);
    // Uniform draws put about 70 percent of the rows at or below 0.7, which makes the left side
    // clearly the larger one.
    for (Eigen::Index i = 0; i < n; ++i) t1[i] = X1(i, 1) > 0.7 ? 1.0 : 0.0;
    ORMA on_x1(one_split_on_residuals());
    on_x1.fit(FeatureSpace::build(X1, on_x1.params()), t1);
    const auto& root = on_x1.tree().nodes[0];
    ASSERT_FALSE(root.is_leaf);
    ASSERT_EQ(root.feature, 1);
    std::int64_t left = 0;
    for (Eigen::Index i = 0; i < n; ++i) left += X1(i, 1) <= root.threshold ? 1 : 0;
    EXPECT_EQ(root.missing_left, left > n - left);
    Eigen::MatrixXd probe(2, 2);
    // The values fill the matrix row by row: the first row misses x1, and the second has x1 = 0.2,
    // well inside the left side.
    probe << 1.0, std::numeric_limits<double>::quiet_NaN(), 1.0, 0.2;
    const PartitionIds routed = on_x1.apply(probe);
    EXPECT_TRUE(root.missing_left);
    EXPECT_EQ(routed[0], routed[1]);  // the larger side is the left one here (x1 <= 0.7)
}

TEST(ORMA, AColumnWithoutValuesIsRefused) {
    Eigen::MatrixXd X = test_support::normal_matrix(30, 3, 2);
    // Missing values are switched on for this build, so single NaNs are accepted; a column of
    // nothing else is refused. The message counts features from zero, so this one is feature 1.
    X.col(1).setConstant(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { FeatureSpace::build(X, one_split_on_residuals()); }),
              "feature 1 has no values: it is missing (NaN) in every row");
}
