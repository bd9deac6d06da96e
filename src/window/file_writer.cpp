#include "window/file_writer.h"

#include <QEventLoop>
#include <QMetaObject>
#include <QPointer>

#include "shared/cross_thread.h"

namespace file_writer {

FileWriter::FileWriter(QObject* parent) : QObject(parent), thread_([this] { run(); })
{
    cross_thread::mark_deliveries();
}

FileWriter::~FileWriter()
{
    {
        std::lock_guard hold(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void FileWriter::submit(Work work)
{
    ++in_flight_;
    {
        std::lock_guard hold(mutex_);
        queue_.push_back(std::move(work));
    }
    changed_.notify_all();
}

void FileWriter::wait_idle()
{
    if (in_flight_ == 0) return;
    QEventLoop loop;
    connect(this, &FileWriter::idle, &loop, &QEventLoop::quit);
    // User input waits: a click now would start another action in the middle of this one.
    while (in_flight_ > 0) loop.exec(QEventLoop::ExcludeUserInputEvents);
}

void FileWriter::set_write_hooks(std::function<void()> before, std::function<void()> after)
{
    std::lock_guard hold(mutex_);
    before_write_ = std::move(before);
    after_write_ = std::move(after);
}

void FileWriter::run()
{
    for (;;) {
        Work work;
        std::function<void()> before;
        std::function<void()> after;
        {
            std::unique_lock hold(mutex_);
            changed_.wait(hold, [this] { return stop_ || !queue_.empty(); });
            // Writes already asked for are made even when the window closes: the GUI thread
            // has promised them to the user (and to the saved list's journal).
            if (queue_.empty()) return;
            work = std::move(queue_.front());
            queue_.pop_front();
            before = before_write_;
            after = after_write_;
        }
        if (before) before();
        Done done;
        try {
            done = work();
        } catch (...) {
            // A write reports its failures through its outcome; nothing may end the thread.
        }
        if (after) after();
        cross_thread::post(this, [this, done = std::move(done)] {
            if (done) done();
            if (--in_flight_ == 0) emit idle();
        });
    }
}

}  // namespace file_writer
