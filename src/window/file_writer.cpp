#include "window/file_writer.h"

#include <QEventLoop>
#include <QMetaObject>
#include <QPointer>
#include <optional>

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

void FileWriter::submit(Work work, Failed failed)
{
    ++in_flight_;
    {
        std::lock_guard hold(mutex_);
        queue_.push_back(Entry{std::move(work), std::move(failed)});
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
        Entry entry;
        std::function<void()> before;
        std::function<void()> after;
        {
            std::unique_lock hold(mutex_);
            changed_.wait(hold, [this] { return stop_ || !queue_.empty(); });
            // Writes already asked for are made even when the window closes: the GUI thread
            // has promised them to the user (and to the saved list's journal).
            if (queue_.empty()) return;
            entry = std::move(queue_.front());
            queue_.pop_front();
            before = before_write_;
            after = after_write_;
        }
        Done done;
        std::optional<QString> error;
        // Nothing may end the thread, and no write may go without its outcome: the GUI thread
        // counts on one step per write (a run ends, a batch's wait returns, on the last one).
        try {
            if (before) before();
            // The write and what it holds end here, before its GUI step is posted: nothing of
            // it is released on this thread once the GUI thread has moved on.
            const Work work = std::move(entry.work);
            done = work();
        } catch (const std::exception& failure) {
            error = QString::fromUtf8(failure.what()).trimmed();
        } catch (...) {
            error = QString();
        }
        if (error && error->isEmpty()) error = QStringLiteral("Lỗi không xác định.");
        if (after) after();
        cross_thread::post(this, [this, done = std::move(done), failed = std::move(entry.failed), error] {
            if (error)
                failed(*error);
            else if (done)
                done();
            if (--in_flight_ == 0) emit idle();
        });
    }
}

}  // namespace file_writer
