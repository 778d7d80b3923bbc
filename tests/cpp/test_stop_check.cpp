// Ending a fit from outside it: StopCheck's polling, and fits that poll one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

#include "tessaform/booster.hpp"
#include "tessaform/model_format.hpp"
#include "test_support.hpp"

using tessaform::BoostOptions;
using tessaform::StopCheck;

namespace {

// What a test's check throws to end a call.
struct Halt : std::runtime_error {
    Halt() : std::runtime_error("halt") {}
};

// Whether poll() on a thread of its own throws StopCheck::Stopped.
bool stops_elsewhere(StopCheck& stop) {
    bool stopped = false;
    std::thread other([&] {
        try {
            stop.poll();
        } catch (const StopCheck::Stopped&) {
            stopped = true;
        }
    });
    other.join();
    return stopped;
}

BoostOptions softmax_options(std::int32_t classes, std::int32_t rounds, std::int32_t jobs) {
    BoostOptions o;
    o.objective = tessaform::Objective::Softmax;
    o.n_classes = classes;
    o.n_rounds = rounds;
    o.n_jobs = jobs;
    return o;
}

BoostOptions regression_options(std::int32_t rounds, std::int32_t jobs) {
    BoostOptions o = test_support::regression_options(test_support::small_config(rounds));
    o.n_jobs = jobs;
    return o;
}

struct Rows {
    Eigen::MatrixXd X;
    Eigen::VectorXd y;        // a smooth target
    Eigen::VectorXd classes;  // its sextiles: class indices 0 ... 5
};

Rows rows(Eigen::Index n, std::uint64_t seed) {
    Rows r{test_support::normal_matrix(n, 4, seed), {}, {}};
    r.y = test_support::smooth_target(r.X, seed + 1);
    Eigen::VectorXd sorted = r.y;
    std::sort(sorted.begin(), sorted.end());
    r.classes.resize(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const auto below = std::lower_bound(sorted.begin(), sorted.end(), r.y[i]) - sorted.begin();
        r.classes[i] = static_cast<double>(below * 6 / n);
    }
    return r;
}

std::string fitted_bytes(const BoostOptions& o, const Rows& r, const Eigen::VectorXd& y,
                         const tessaform::FitMonitor& monitor = {}) {
    return tessaform::write_model_file(o, *tessaform::fit_model(o, r.X, y, monitor).model, "");
}

}  // namespace

TEST(StopCheck, CallsTheCheckOnItsOwnThreadAtMostOncePerInterval) {
    StopCheck never;
    EXPECT_FALSE(never.active());
    never.poll();
    EXPECT_FALSE(stops_elsewhere(never));

    int calls = 0;
    StopCheck hourly([&] { ++calls; }, std::chrono::hours(1));
    EXPECT_TRUE(hourly.active());
    for (int k = 0; k < 100; ++k) hourly.poll();
    EXPECT_EQ(calls, 1);  // the first poll checks, the others fall within the hour
    // Other threads never call the check, and go on while it has not thrown.
    EXPECT_FALSE(stops_elsewhere(hourly));
    EXPECT_EQ(calls, 1);
    EXPECT_THROW(hourly.rethrow(), StopCheck::Stopped);  // nothing was thrown
}

// A check that takes long is called less often: after a call of at least
// 1 ms, the next one comes 20 ms later at the earliest, whatever the load.
TEST(StopCheck, ASlowCheckIsCalledLessOften) {
    int calls = 0;
    StopCheck slow(
        [&] {
            ++calls;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        std::chrono::nanoseconds(0));
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(100)) slow.poll();
    EXPECT_GE(calls, 1);
    EXPECT_LE(calls, 1 + 100 / 20);
}

TEST(StopCheck, OnceTheCheckHasThrownEveryThreadStopsAndTheCallerGetsWhatItThrew) {
    bool halt = false;
    StopCheck stop(
        [&] {
            if (halt) throw Halt();
        },
        std::chrono::nanoseconds(0));
    stop.poll();
    EXPECT_FALSE(stops_elsewhere(stop));
    halt = true;
    // Polls until the check is called again (soon: its last call was short).
    const auto start = std::chrono::steady_clock::now();
    bool halted = false;
    while (!halted && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
        try {
            stop.poll();
        } catch (const Halt&) {
            halted = true;
        }
    }
    ASSERT_TRUE(halted);
    EXPECT_TRUE(stops_elsewhere(stop));
    EXPECT_THROW(stop.poll(), StopCheck::Stopped);  // its own thread too, without checking again
    EXPECT_THROW(stop.rethrow(), Halt);
}

// Polling changes nothing a fit computes: the same model bit for bit with a
// check that never stops, on one thread or several, one output or classes
// fitted side by side.
TEST(StopCheck, AFitThatIsNotStoppedIsTheFitWithoutACheck) {
    const Rows r = rows(3000, 41);
    for (const std::int32_t jobs : {1, 3}) {
        for (const bool softmax : {false, true}) {
            const BoostOptions o = softmax ? softmax_options(6, 4, jobs) : regression_options(4, jobs);
            const Eigen::VectorXd& y = softmax ? r.classes : r.y;
            int calls = 0;
            tessaform::FitMonitor monitor;
            monitor.stop_check = [&] { ++calls; };
            EXPECT_EQ(fitted_bytes(o, r, y, monitor), fitted_bytes(o, r, y)) << jobs << " " << softmax;
            EXPECT_GE(calls, 1);
        }
    }
}

// A check that throws on its third call, some 10 ms into the fit, ends it
// with what it threw, whichever thread of the fit saw the stop first; the
// booster's rounds then end there too.
TEST(StopCheck, AStoppedFitThrowsWhatTheCheckThrew) {
    const Rows r = rows(20'000, 43);
    for (const std::int32_t jobs : {1, 4}) {
        for (const bool softmax : {false, true}) {
            const BoostOptions o = softmax ? softmax_options(6, 200, jobs) : regression_options(400, jobs);
            for (int repeat = 0; repeat < (softmax && jobs > 1 ? 8 : 1); ++repeat) {
                int calls = 0;
                tessaform::FitMonitor monitor;
                std::int32_t rounds_seen = 0;
                monitor.after_round = [&](std::int32_t done, const Eigen::MatrixXd&, const Eigen::MatrixXd*) {
                    rounds_seen = done;
                    return false;
                };
                monitor.stop_check = [&] {
                    if (++calls == 3) throw Halt();
                };
                EXPECT_THROW(tessaform::fit_model(o, r.X, softmax ? r.classes : r.y, monitor), Halt)
                    << jobs << " " << softmax;
                EXPECT_EQ(calls, 3);
                EXPECT_LT(rounds_seen, o.n_rounds);
            }
        }
    }
}
