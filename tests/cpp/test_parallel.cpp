// Work on several threads: the pool runs every item once, passes on
// failures, and a fit or a prediction is the same bit for bit on any number
// of threads.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orma/parallel.hpp"
#include "tessaform/booster.hpp"
#include "tessaform/model_format.hpp"
#include "test_support.hpp"

using orma::Threads;
using orma::threads_for_jobs;
using namespace test_support;

TEST(Parallel, ThreadCountsFromJobs) {
    const int all = orma::hardware_threads();
    ASSERT_GE(all, 1);
    struct Case {
        std::int64_t n_jobs;
        int threads;
    };
    for (const Case c : {Case{1, 1},
                         Case{3, 3},
                         Case{0, all},
                         Case{-1, all},
                         Case{-2, std::max(1, all - 1)},
                         Case{-all, 1},
                         Case{-all - 5, 1},
                         Case{1'000'000, 1024}}) {
        EXPECT_EQ(threads_for_jobs(c.n_jobs), c.threads) << "n_jobs " << c.n_jobs;
    }
}

TEST(Parallel, EveryItemRunsExactlyOnce) {
    for (const int count : {1, 2, 5}) {
        for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
            std::vector<std::atomic<int>> runs(n);
            Threads(count).for_each(n, [&](std::size_t k) { runs[k].fetch_add(1); });
            for (std::size_t k = 0; k < n; ++k) EXPECT_EQ(runs[k].load(), 1) << count << " threads, item " << k;
        }
        // Ranges cover 0 ... n - 1 once, in pieces of the grain.
        std::vector<std::atomic<int>> covered(1001);
        Threads(count).for_ranges(1001, 100, [&](std::size_t begin, std::size_t end) {
            EXPECT_EQ(begin % 100, 0u);
            EXPECT_EQ(end, std::min<std::size_t>(begin + 100, 1001));
            for (std::size_t k = begin; k < end; ++k) covered[k].fetch_add(1);
        });
        for (std::size_t k = 0; k < covered.size(); ++k) EXPECT_EQ(covered[k].load(), 1) << k;
    }
}

TEST(Parallel, WorkIsSharedAmongThreads) {
    // Items that wait for each other can only finish if two threads run them.
    std::atomic<int> arrived{0};
    Threads(2).for_each(2, [&](std::size_t) {
        arrived.fetch_add(1);
        while (arrived.load() < 2) std::this_thread::yield();
    });
    EXPECT_EQ(arrived.load(), 2);
}

TEST(Parallel, AFailingItemIsRethrownAfterTheOthersFinish) {
    std::atomic<int> finished{0};
    EXPECT_THROW(Threads(3).for_each(50,
                                     [&](std::size_t k) {
                                         if (k == 17) throw std::runtime_error("item 17");
                                         finished.fetch_add(1);
                                     }),
                 std::runtime_error);
    EXPECT_EQ(finished.load(), 49);
    // The pool still works afterwards, and calls from several threads at once
    // each get their own items.
    std::vector<std::thread> callers;
    std::atomic<long> total{0};
    for (int c = 0; c < 4; ++c) {
        callers.emplace_back(
            [&] { Threads(3).for_each(100, [&](std::size_t k) { total.fetch_add(static_cast<long>(k)); }); });
    }
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(total.load(), 4 * 4950);
}

TEST(Parallel, LargeTasksAreSharedTheRestSpreadLargestFirst) {
    struct Case {
        std::vector<std::size_t> sizes;
        int threads;
        std::size_t min_shared;
        std::vector<std::size_t> shared;
        std::vector<std::size_t> spread;
    };
    const std::vector<Case> cases = {
        // One thread: nothing to share; the order does not matter then.
        {{5, 3}, 1, 0, {}, {0, 1}},
        // Fewer tasks than threads: each shared in turn, largest first.
        {{10}, 2, 100, {0}, {}},
        {{1, 2, 3}, 4, 100, {2, 1, 0}, {}},
        // 500 of 800 rows is more than one of two threads' share; the 300
        // left are then a single task, shared too.
        {{300, 500}, 2, 100, {1, 0}, {}},
        // No task above a fair share: all spread, largest first, ties in
        // their own order.
        {{100, 300, 250, 150}, 2, 100, {}, {1, 2, 3, 0}},
        {{5, 5, 5}, 2, 1, {}, {0, 1, 2}},
        // 600 of 800 is shared; of the 200 left, 100 is exactly a fair share.
        {{600, 100, 60, 40}, 2, 100, {0}, {1, 2, 3}},
        // Too small to be worth sharing, however uneven.
        {{90, 10}, 2, 100, {}, {0, 1}},
    };
    for (const Case& c : cases) {
        const orma::TaskSchedule schedule =
            orma::schedule_tasks(c.sizes.size(), [&](std::size_t k) { return c.sizes[k]; }, c.threads, c.min_shared);
        EXPECT_EQ(schedule.shared, c.shared) << c.sizes.size() << " tasks, " << c.threads << " threads";
        EXPECT_EQ(schedule.spread, c.spread) << c.sizes.size() << " tasks, " << c.threads << " threads";
    }
}

// Large enough for every threaded path: nodes whose histograms are shared
// out by feature and nodes divided in blocks of rows.
class ThreadedFit : public ::testing::TestWithParam<std::string> {};

TEST_P(ThreadedFit, SameModelAndPredictionsOnAnyNumberOfThreads) {
    const Eigen::MatrixXd X = normal_matrix(70'000, 6, 5);
    // The target rests on the last columns: the first splits use the
    // histograms of the last thread's share of the features.
    const Eigen::MatrixXd reversed = X.rowwise().reverse();
    Eigen::VectorXd y = smooth_target(reversed, 6);
    tessaform::BoostOptions options;
    options.n_rounds = 3;
    const std::string variant = GetParam();
    if (variant == "classifier") {
        options.objective = tessaform::Objective::Logistic;
        y = labels_of(y);
    } else if (variant == "fixed_module_rules") {
        options = regression_options(small_config(3));
    } else if (variant == "lasso_tira_two_partitioners") {
        options.base_learner = tessaform::Learner::Lasso;
        options.orma_model = tessaform::PartitionerModel::Tira;
        options.orma_inner_rounds = 2;
    } else if (variant == "interaction_and_persistent_partitioner") {
        options.use_t_feature = true;
        options.use_coop_weights = true;
        options.refit_interval = 2;
    }
    options.n_jobs = 1;
    const auto one = tessaform::fit_model(options, X, y).model;
    const std::string one_bytes = tessaform::write_model_file(options, *one, "");
    const Eigen::VectorXd one_raw = one->predict_raw(X);
    // 8 threads: more than the few nodes of the first levels, which then
    // share the threads out among them.
    for (const int n_jobs : {2, 3, 8, -1}) {
        options.n_jobs = n_jobs;
        const auto many = tessaform::fit_model(options, X, y).model;
        options.n_jobs = 1;  // the file records no thread count; compare the models alone
        EXPECT_EQ(tessaform::write_model_file(options, *many, ""), one_bytes) << "n_jobs " << n_jobs;
        EXPECT_TRUE(same_bits(many->predict_raw(X, Threads(threads_for_jobs(n_jobs))), one_raw)) << n_jobs;
        EXPECT_TRUE(same_bits(one->apply(X, Threads(3)), one->apply(X))) << n_jobs;
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, ThreadedFit,
                         ::testing::Values("defaults", "classifier", "fixed_module_rules",
                                           "lasso_tira_two_partitioners", "interaction_and_persistent_partitioner"));
