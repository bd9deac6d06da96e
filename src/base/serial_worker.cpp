#include "base/serial_worker.h"

#include <utility>

namespace serial_worker {

SerialWorker::~SerialWorker()
{
    {
        std::lock_guard hold(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SerialWorker::post(Task task, bool urgent)
{
    {
        std::lock_guard hold(mutex_);
        const std::uint64_t number = next_number_++;
        unfinished_.insert(number);
        if (urgent)
            queue_.push_front(Entry{number, std::move(task)});
        else
            queue_.push_back(Entry{number, std::move(task)});
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    changed_.notify_all();
}

void SerialWorker::wait_for_posted()
{
    std::unique_lock hold(mutex_);
    const std::uint64_t before = next_number_;
    changed_.wait(hold, [&] { return unfinished_.empty() || *unfinished_.begin() >= before; });
}

void SerialWorker::run()
{
    std::unique_lock hold(mutex_);
    for (;;) {
        changed_.wait(hold, [this] { return stop_ || !queue_.empty(); });
        // Stopping: whatever was handed over still runs, then the thread ends.
        if (queue_.empty()) return;
        Entry entry = std::move(queue_.front());
        queue_.pop_front();
        hold.unlock();
        entry.task();
        // The task and what it holds end on this thread, before it counts as run.
        entry.task = nullptr;
        hold.lock();
        unfinished_.erase(entry.number);
        changed_.notify_all();
    }
}

}  // namespace serial_worker
