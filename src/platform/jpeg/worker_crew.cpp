/*
 * Hands one job at a time to long-lived helper threads and waits until they have finished it.
 * run() publishes a pointer to the job and raises generation_ under mutex_; serve() wakes on the
 * new number, and the last helper to finish wakes run() again.
 */
#include "platform/jpeg/worker_crew.h"

#include <system_error>

namespace quorvel::jpeg {

WorkerCrew::WorkerCrew(unsigned helpers) {
    threads_.reserve(helpers);
    for (unsigned i = 0; i < helpers; ++i) {
        try {
            threads_.emplace_back([this, member = i + 1] { serve(member); });
        } catch (const std::system_error&) {
            // Fewer helpers only make the jobs slower.
            break;
        }
    }
}

WorkerCrew::~WorkerCrew() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    start_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void WorkerCrew::run(const std::function<void(unsigned member)>& work) {
    std::lock_guard turn(run_mutex_);
    if (!threads_.empty()) {
        {
            std::lock_guard lock(mutex_);
            job_ = &work;
            busy_ = static_cast<unsigned>(threads_.size());
            ++generation_;
        }
        start_.notify_all();
    }
    work(0);
    if (threads_.empty()) return;
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [this] { return busy_ == 0; });
    job_ = nullptr;
}

void WorkerCrew::serve(unsigned member) {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        // Keeps a helper that finishes early from taking the same job twice.
        seen = generation_;
        const std::function<void(unsigned)>* job = job_;
        // Unlocked, so the helpers work side by side. busy_ stays above zero meanwhile, which
        // keeps run() waiting and the job pointer valid.
        lock.unlock();
        (*job)(member);
        lock.lock();
        if (--busy_ == 0) finished_.notify_one();
    }
}

}  // namespace quorvel::jpeg
