// Work spread over threads of one process-wide pool.
//
// A loop handed to Threads::for_each is cut into tasks whose boundaries the
// caller chooses, never the thread count; every task writes only its own
// results. Whatever the number of threads, every value is then computed by
// the same operations in the same order, so a fit gives the same model bit
// for bit on one thread or on many.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace orma {

// Rows per task where a loop over rows is shared out: enough work per task to
// outweigh handing it out, and tasks enough to keep every thread busy.
inline constexpr std::size_t kRowsPerTask = std::size_t{1} << 15;

// Threads the machine offers (at least 1).
int hardware_threads();

// A thread count from a user's n_jobs, as the Python libraries read it:
// 0 (None) all hardware threads, a positive count that many, a negative one
// counts back from all of them (-1 all, -2 all but one), never below 1.
int threads_for_jobs(std::int64_t n_jobs);

// How many threads a piece of work may use; the calling thread is one of
// them. The pool's workers start on first use and serve every later call.
class Threads {
public:
    explicit Threads(int count = 1) : count_(count < 1 ? 1 : count) {}

    int count() const { return count_; }

    // Calls body(k) for k = 0 ... n - 1, each exactly once, on up to count()
    // threads; returns when all calls have returned. The first exception a
    // call throws is rethrown here, after the others have finished.
    void for_each(std::size_t n, const std::function<void(std::size_t)>& body) const;

    // Tasks of `grain` consecutive items covering 0 ... n - 1: calls
    // body(begin, end) for each. The grain, not the thread count, fixes the
    // task boundaries.
    void for_ranges(std::size_t n, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& body) const;

private:
    int count_;
};

// How to run tasks of known sizes, each of which can itself share its work
// among threads: the largest, each more than a fair share of what is left
// (and at least `min_shared` in size), and all of them once fewer tasks than
// threads are left, one after another on every thread; the others one per
// thread, the largest first, so that the threads finish close together.
struct TaskSchedule {
    std::vector<std::size_t> shared;  // in the order to run them
    std::vector<std::size_t> spread;  // largest first
};

TaskSchedule schedule_tasks(std::size_t n, const std::function<std::size_t(std::size_t)>& size, int threads,
                            std::size_t min_shared);

}  // namespace orma
