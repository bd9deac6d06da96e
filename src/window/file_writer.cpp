#include "window/file_writer.h"

#include <QEventLoop>
#include <QMetaObject>
#include <QPointer>
#include <optional>

#include "shared/cross_thread.h"

namespace file_writer {

FileWriter::FileWriter(QObject* parent) : QObject(parent)
{
    cross_thread::mark_deliveries();
}

// The worker, destroyed first, makes the writes already asked for even when the window closes:
// the GUI thread has promised them to the user (and to the saved list's journal).
FileWriter::~FileWriter() = default;

void FileWriter::submit(Work work, Failed failed)
{
    ++in_flight_;
    worker_.post([this, work = std::move(work), failed = std::move(failed)]() mutable {
        write(std::move(work), std::move(failed));
    });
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
    std::lock_guard hold(hooks_lock_);
    before_write_ = std::move(before);
    after_write_ = std::move(after);
}

void FileWriter::write(Work work, Failed failed)
{
    std::function<void()> before;
    std::function<void()> after;
    {
        std::lock_guard hold(hooks_lock_);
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
        const Work held = std::move(work);
        done = held();
    } catch (const std::exception& failure) {
        error = QString::fromUtf8(failure.what()).trimmed();
    } catch (...) {
        error = QString();
    }
    if (error && error->isEmpty()) error = QStringLiteral("Lỗi không xác định.");
    if (after) after();
    cross_thread::post(this, [this, done = std::move(done), failed = std::move(failed), error] {
        if (error)
            failed(*error);
        else if (done)
            done();
        if (--in_flight_ == 0) emit idle();
    });
}

}  // namespace file_writer
