#pragma once
// The window's writer of the user's audio files: tag writes, renames, tag removal and cover
// changes run on one thread, one after another in the order they were asked for, so that two
// writes never meet on one file and a batch of large files never holds up the GUI thread.
// The GUI thread keeps the records: each write hands back the step that takes its outcome in,
// which runs on the GUI thread in the same order.

#include <QObject>
#include <QString>
#include <functional>
#include <mutex>

#include "base/serial_worker.h"

namespace file_writer {

class FileWriter : public QObject {
    Q_OBJECT

   public:
    // What the GUI thread does with a write's outcome; may be empty.
    using Done = std::function<void()>;
    // A write: runs on the writer thread. It reports its failures through its outcome; should
    // it throw all the same, its `Failed` step runs instead of the one it would have handed back.
    using Work = std::function<Done()>;
    // What the GUI thread does with a write that threw: `error` is its message as the user reads
    // it. Never empty: every write's outcome must be taken in.
    using Failed = std::function<void(const QString& error)>;

    explicit FileWriter(QObject* parent);
    // Lets the writes already handed over finish (a file half written is no option), then ends
    // the thread; their GUI steps no longer run.
    ~FileWriter() override;

    // Queues `work` after every write handed over before it. GUI thread only.
    void submit(Work work, Failed failed);
    // Writes handed over whose GUI step has not run yet.
    int in_flight() const { return in_flight_; }
    // Runs events, user input excepted, until every write handed over so far and its GUI step
    // have run. GUI thread only.
    void wait_idle();

    // Run on the writer thread before and after each write (tests slow the writer down, or
    // end the process between a write and its GUI step). A `before` that throws counts as the
    // write throwing.
    void set_write_hooks(std::function<void()> before, std::function<void()> after);

   signals:
    // The last write handed over has had its GUI step.
    void idle();

   private:
    // Writer thread: one write, then its GUI step posted.
    void write(Work work, Failed failed);

    // GUI thread only.
    int in_flight_ = 0;

    // Guarded by hooks_lock_.
    std::mutex hooks_lock_;
    std::function<void()> before_write_;
    std::function<void()> after_write_;

    serial_worker::SerialWorker worker_;  // last: ends (its writes made) before the rest goes
};

}  // namespace file_writer
