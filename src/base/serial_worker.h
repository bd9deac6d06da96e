#pragma once
// One thread that runs the tasks handed to it one after another, in the order they came (a
// task handed over as urgent goes before those still waiting). The writers of the user's
// files and of the saved track list each own one: two writes never meet, and a caller never
// waits for a disk. Callable from any thread; tasks run on the worker's own.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace serial_worker {

class SerialWorker {
   public:
    using Task = std::function<void()>;

    // The thread starts with the first task.
    SerialWorker() = default;
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;
    // Runs every task already handed over (what they write was promised), then ends the
    // thread. Tasks handed over meanwhile, by the tasks themselves included, run too.
    ~SerialWorker();

    // Queues `task` after those handed over before it; `urgent`: before every task that has
    // not started. A task must not throw (what escapes one ends the program).
    void post(Task task, bool urgent = false);
    // Blocks until every task handed over before this call has run. Not from a task.
    void wait_for_posted();

   private:
    void run();

    // Guarded by mutex_.
    std::mutex mutex_;
    std::condition_variable changed_;
    struct Entry {
        std::uint64_t number;
        Task task;
    };
    std::deque<Entry> queue_;
    std::set<std::uint64_t> unfinished_;  // numbers of the tasks queued or running
    std::uint64_t next_number_ = 0;
    bool stop_ = false;
    std::thread thread_;  // started by the first post
};

}  // namespace serial_worker
