#include "orma/parallel.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orma {

namespace {

// Most threads a call may use: far beyond any machine's cores, it only keeps
// an absurd n_jobs from starting thousands of threads.
constexpr int kMaxThreads = 1024;

// One for_each call. The caller and the workers that join it claim items
// from `next` until none are left.
struct Job {
    const std::function<void(std::size_t)>* body = nullptr;
    std::size_t n = 0;
    std::atomic<std::size_t> next{0};
    int helpers_wanted = 0;  // guarded by the pool's mutex

    std::mutex mutex;  // guards what follows
    std::condition_variable all_done;
    std::size_t finished = 0;
    std::exception_ptr error;
};

// Claims and runs items of the job until none are left.
void run_items(Job& job) {
    std::size_t ran = 0;
    std::exception_ptr error;
    for (;;) {
        const std::size_t k = job.next.fetch_add(1, std::memory_order_relaxed);
        if (k >= job.n) break;
        try {
            (*job.body)(k);
        } catch (...) {
            if (!error) error = std::current_exception();
        }
        ++ran;
    }
    if (ran == 0) return;
    const std::lock_guard<std::mutex> lock(job.mutex);
    if (error && !job.error) job.error = error;
    job.finished += ran;
    if (job.finished == job.n) job.all_done.notify_all();
}

class Pool {
public:
    static Pool& instance() {
        static Pool pool;
        return pool;
    }

    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    ~Pool() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& worker : workers_) worker.join();
    }

    // False in a child process forked from the one that started the pool:
    // the workers did not survive the fork and the pool's locks may be held
    // by threads that no longer exist, so the caller works alone.
    bool usable() const { return getpid() == owner_; }

    void run(const std::shared_ptr<Job>& shared, int helpers) {
        Job& job = *shared;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            while (static_cast<int>(workers_.size()) < helpers) workers_.emplace_back([this] { work(); });
            job.helpers_wanted = helpers;
            jobs_.push_back(shared);
        }
        wake_.notify_all();
        run_items(job);
        {
            std::unique_lock<std::mutex> lock(job.mutex);
            job.all_done.wait(lock, [&] { return job.finished == job.n; });
        }
        // Workers that never came need not: withdraw the job.
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = std::find(jobs_.begin(), jobs_.end(), shared);
        if (it != jobs_.end()) jobs_.erase(it);
    }

private:
    Pool() : owner_(getpid()) {}

    void work() {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
                if (stopping_) return;
                job = jobs_.front();
                if (--job->helpers_wanted <= 0) jobs_.pop_front();
            }
            run_items(*job);
        }
    }

    const pid_t owner_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Job>> jobs_;
    std::vector<std::thread> workers_;
    bool stopping_ = false;
};

}  // namespace

int hardware_threads() {
    // Read once: asking the system costs a file read, and a fit asks every round.
    static const int threads = [] {
        const unsigned count = std::thread::hardware_concurrency();
        return count == 0 ? 1 : static_cast<int>(std::min<unsigned>(count, kMaxThreads));
    }();
    return threads;
}

int threads_for_jobs(std::int64_t n_jobs) {
    const std::int64_t all = hardware_threads();
    const std::int64_t count = n_jobs == 0 ? all : n_jobs > 0 ? n_jobs : all + 1 + n_jobs;
    return static_cast<int>(std::clamp<std::int64_t>(count, 1, kMaxThreads));
}

void Threads::for_each(std::size_t n, const std::function<void(std::size_t)>& body) const {
    // Threads besides the caller: no more than there are items left for them.
    const int helpers =
        static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(count_ - 1), n > 0 ? n - 1 : 0));
    if (helpers <= 0 || !Pool::instance().usable()) {
        for (std::size_t k = 0; k < n; ++k) body(k);
        return;
    }
    auto job = std::make_shared<Job>();
    job->body = &body;
    job->n = n;
    Pool::instance().run(job, helpers);
    if (job->error) std::rethrow_exception(job->error);
}

TaskSchedule schedule_tasks(std::size_t n, const std::function<std::size_t(std::size_t)>& size, int threads,
                            std::size_t min_shared) {
    std::vector<std::size_t> sizes(n);
    std::size_t remaining = 0;
    for (std::size_t k = 0; k < n; ++k) {
        sizes[k] = size(k);
        remaining += sizes[k];
    }
    std::vector<std::size_t> order(n);
    for (std::size_t k = 0; k < n; ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
    TaskSchedule schedule;
    const auto count = static_cast<std::size_t>(std::max(threads, 1));
    std::size_t k = 0;
    for (; count > 1 && k < n; ++k) {
        const std::size_t task = order[k];
        const std::size_t left = n - k;
        const bool large = sizes[task] >= min_shared && sizes[task] * count > remaining;
        if (left >= count && !large) break;
        schedule.shared.push_back(task);
        remaining -= sizes[task];
    }
    schedule.spread.assign(order.begin() + static_cast<std::ptrdiff_t>(k), order.end());
    return schedule;
}

void Threads::for_ranges(std::size_t n, std::size_t grain,
                         const std::function<void(std::size_t, std::size_t)>& body) const {
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t tasks = (n + grain - 1) / grain;
    for_each(tasks, [&](std::size_t k) { body(k * grain, std::min(n, (k + 1) * grain)); });
}

}  // namespace orma
