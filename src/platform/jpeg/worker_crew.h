#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel::jpeg {

// Threads kept alive between jobs, so a job spread over the cores does not
// pay for starting threads each time. The calling thread takes part in each
// job as member 0.
class WorkerCrew {
public:
    // Starts up to `helpers` threads; fewer when the system refuses more.
    explicit WorkerCrew(unsigned helpers);
    ~WorkerCrew();
    WorkerCrew(const WorkerCrew&) = delete;
    WorkerCrew& operator=(const WorkerCrew&) = delete;

    // The caller plus the helpers that started.
    unsigned size() const { return static_cast<unsigned>(threads_.size()) + 1; }

    // Calls work(member) once for every member in [0, size()): member 0 on
    // the calling thread, the others on the helpers. Returns when all have
    // returned. `work` must not throw. Calls from several threads take turns.
    void run(const std::function<void(unsigned member)>& work);

private:
    void serve(unsigned member);

    std::mutex run_mutex_;  // one job at a time
    std::mutex mutex_;
    std::condition_variable start_;
    std::condition_variable finished_;
    const std::function<void(unsigned)>* job_ = nullptr;
    std::uint64_t generation_ = 0;
    unsigned busy_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace quorvel::jpeg
