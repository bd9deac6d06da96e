#include "window/track_writes.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QFileInfo>
#include <QThread>
#include <QTimer>
#include <exception>
#include <filesystem>
#include <utility>

#include "base/errors.h"
#include "records/history.h"
#include "tags/metadata.h"

namespace track_writes {

namespace {

// Why a rename or move was refused when its journal line could not be written.
constexpr const char* UNJOURNALLED_MOVE_TEXT =
    "Không ghi được danh sách bài, nên file chưa được đổi tên hay di chuyển.";

// Longest stretch the GUI thread plans the writes of a batch before the window turns.
constexpr qint64 PLAN_SLICE_MS = 20;

// A wait this long shows the window busy; a single file's write, over in a few milliseconds,
// would only make the window flicker.
constexpr int INPUT_HELD_LOOK_MS = 200;

QString stem_of_path(const QString& path)
{
    return QFileInfo(path).completeBaseName();
}

// The entries of a write that threw as a whole.
AutoFixOutcome failed_write(models::TrackResult& record, const QString& error)
{
    AutoFixOutcome outcome;
    outcome.entries << QStringLiteral("Ghi file: ") + error;
    set_auto_fix_outcome(record, outcome.entries);
    return outcome;
}

// What a person does to command the program: keys (and the shortcuts and input-method text
// they make), the pointer's buttons and moves, the wheel, touch and pen. A close request, a
// paint, a drop, the pointer entering a window and a timer are none of these.
bool is_user_input(QEvent::Type type)
{
    switch (type) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::InputMethod:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::NonClientAreaMouseButtonPress:
        case QEvent::NonClientAreaMouseButtonRelease:
        case QEvent::NonClientAreaMouseButtonDblClick:
        case QEvent::NonClientAreaMouseMove:
        case QEvent::Wheel:
        case QEvent::ContextMenu:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TouchCancel:
        case QEvent::TabletPress:
        case QEvent::TabletMove:
        case QEvent::TabletRelease:
        case QEvent::NativeGesture:
            return true;
        default:
            return false;
    }
}

// Drops the user's input while the event loop at `level` is the innermost one turning: a
// dialog's loop started from inside the wait runs one level up, and its input passes.
class InputHold : public QObject {
   public:
    explicit InputHold(int level) : level_(level)
    {
        if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
    }
    ~InputHold() override
    {
        if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(this);
    }
    InputHold(const InputHold&) = delete;
    InputHold& operator=(const InputHold&) = delete;

   protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        return is_user_input(event->type()) && QThread::currentThread()->loopLevel() == level_;
    }

   private:
    const int level_;
};

}  // namespace

void exec_holding_input(QEventLoop& loop)
{
    // exec() enters one level above the caller's.
    const InputHold hold(QThread::currentThread()->loopLevel() + 1);
    loop.exec();
}

bool tags_not_held(const models::TrackResult& record)
{
    return record.status == RENAMED_WITHOUT_TAGS_STATUS || record.status == ANALYSED_WITHOUT_TAGS_STATUS;
}

void set_auto_fix_outcome(models::TrackResult& record, const QStringList& entries, bool tags_not_held, bool renamed)
{
    if (entries.isEmpty() && tags_not_held) {
        record.status = renamed ? RENAMED_WITHOUT_TAGS_STATUS : ANALYSED_WITHOUT_TAGS_STATUS;
        record.error.clear();
    } else if (entries.isEmpty()) {
        record.status = "Đã tự sửa tag + tên file";
        record.error.clear();
    } else {
        record.status = "Đã phân tích · Tự động sửa chưa đủ";
        record.error = entries.join(QStringLiteral("; ")).toStdString();
    }
}

AutoFixOutcome carry_out_auto_fix(const AutoFixPlan& plan, models::TrackResult& analyzed)
{
    AutoFixOutcome outcome;
    QStringList& entries = outcome.entries;
    try {
        plan.write_tags(analyzed);
    } catch (const metadata::NoTagsHeldError&) {
        // Nothing to write there, now or at any later save: the name alone carries the facts.
        outcome.tags_not_held = true;
    } catch (const std::exception& error) {
        entries << QStringLiteral("Tag: ") + QString::fromStdString(error.what());
    }
    bool moved = false;
    if (!plan.rename_error.isEmpty()) {
        entries << QStringLiteral("Tên file: ") + plan.rename_error;
    } else if (plan.destination) {
        const QString stem = stem_of_path(*plan.destination);
        const models::AutoRename note{stem.toStdString(), plan.base.toStdString()};
        try {
            // The journal names the file's new name with its record before the file has it: a
            // kill between the rename and the line after it leaves a record of the file.
            models::TrackResult renamed = analyzed;
            renamed.path = plan.destination->toStdString();
            renamed.auto_rename = note;
            set_auto_fix_outcome(renamed, entries, outcome.tags_not_held, true);
            try {
                plan.journal_intent(analyzed.path, renamed);
            } catch (const std::filesystem::filesystem_error&) {
                outcome.journal_failed = true;
                throw errors::RuntimeError(RENAMES_PAUSED_TEXT);
            }
            metadata::rename_track_to(analyzed, stem.toStdString());
            analyzed.auto_rename =
                models::AutoRename{stem_of_path(QString::fromStdString(analyzed.path)).toStdString(),
                                   plan.base.toStdString()};
            moved = true;
        } catch (const std::exception& error) {
            entries << QStringLiteral("Tên file: ") + QString::fromStdString(error.what());
        }
    }
    set_auto_fix_outcome(analyzed, entries, outcome.tags_not_held, moved);
    return outcome;
}

TrackWrites::TrackWrites(QObject* parent)
    : QObject(parent),
      writer_(new file_writer::FileWriter(this)),
      pause_timer_(new QTimer(this)),
      held_look_timer_(new QTimer(this))
{
    pause_timer_->setSingleShot(true);
    connect(pause_timer_, &QTimer::timeout, this, [this] { try_lifting_rename_pause(); });
    held_look_timer_->setSingleShot(true);
    held_look_timer_->setInterval(INPUT_HELD_LOOK_MS);
    connect(held_look_timer_, &QTimer::timeout, this, [this] {
        if (waits_ == 0 || input_held_) return;
        input_held_ = true;
        emit input_held_changed(true);
    });
}

void TrackWrites::begin_wait()
{
    if (waits_++ == 0 && !input_held_ && !held_look_timer_->isActive()) held_look_timer_->start();
}

void TrackWrites::set_rename_pause_steps(std::function<int(std::size_t step)> delay_ms,
                                         std::function<bool()> journal_takes_a_line)
{
    pause_delay_ms_ = std::move(delay_ms);
    journal_takes_a_line_ = std::move(journal_takes_a_line);
}

void TrackWrites::list_save_ended(bool ok)
{
    list_save_failed_ = !ok;
    if (!ok) pause_renames();
}

void TrackWrites::pause_renames()
{
    if (!renames_paused_) pause_steps_ = 0;
    renames_paused_ = true;
    if (!pause_timer_->isActive()) pause_timer_->start(pause_delay_ms_ ? pause_delay_ms_(pause_steps_) : 0);
}

bool TrackWrites::try_lifting_rename_pause(bool resume)
{
    if (!renames_paused_) return true;
    ++pause_steps_;
    // While the list itself cannot be saved, its writer tries again on the same series.
    const bool journal_takes_lines = !list_save_failed_ && (!journal_takes_a_line_ || journal_takes_a_line_());
    if (!journal_takes_lines) {
        pause_timer_->start(pause_delay_ms_ ? pause_delay_ms_(pause_steps_) : 0);
        return false;
    }
    pause_timer_->stop();
    renames_paused_ = false;
    // From the event loop: the step may run inside an operation that holds its records.
    if (resume)
        QTimer::singleShot(0, this, [this] {
            if (!renames_paused_) emit held_renames_due();
        });
    return true;
}

void TrackWrites::settle_auto_fix(const AutoFixPlan& plan, const AutoFixOutcome& outcome)
{
    if (plan.destination) release_name(*plan.destination);
    if (outcome.journal_failed) pause_renames();
    const bool held = outcome.journal_failed || plan.rename_error == QString::fromUtf8(RENAMES_PAUSED_TEXT);
    if (held && !renames_held_told_) {
        renames_held_told_ = true;
        // From the event loop: outcomes are taken in inside other operations.
        QTimer::singleShot(0, this, &TrackWrites::renames_held);
    }
}

bool TrackWrites::holds_rename(const models::TrackResult& record)
{
    return QString::fromStdString(record.error).contains(QString::fromUtf8(RENAMES_PAUSED_TEXT));
}

QStringList TrackWrites::take_back_held_renames(const std::deque<std::pair<QString, models::TrackResult>>& entries)
{
    QStringList held;
    for (const auto& [key, record] : entries)
        if (holds_rename(record) && QFileInfo(key).isFile()) held << key;
    if (!held.isEmpty()) pause_renames();
    return held;
}

void TrackWrites::run(std::function<void()> work)
{
    // What the writer hands back lives on the heap, where both threads reach it through the
    // writer's queue; this frame only waits.
    struct Wait {
        std::exception_ptr failure;
        bool done = false;
    };
    const auto wait = std::make_shared<Wait>();
    // Nested, as a modal dialog's loop: the window paints and answers, and takes a close.
    QEventLoop loop;
    QEventLoop* const waiting = &loop;
    begin_wait();
    writer_->submit(
        [work = std::move(work), wait, waiting]() -> file_writer::FileWriter::Done {
            std::exception_ptr failure;
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
            // The failure travels with the GUI step and ends on the GUI thread.
            return [wait, waiting, failure = std::move(failure)] {
                wait->failure = failure;
                wait->done = true;
                waiting->quit();
            };
        },
        [wait, waiting](const QString& error) {
            wait->failure = std::make_exception_ptr(errors::RuntimeError(error.toStdString()));
            wait->done = true;
            waiting->quit();
        });
    while (!wait->done) exec_holding_input(loop);
    end_wait();
    // Taken out: the writer may still hold `wait` for a moment.
    if (const std::exception_ptr failure = std::exchange(wait->failure, nullptr)) std::rethrow_exception(failure);
}

void TrackWrites::wait_idle()
{
    // Counted as a wait: a second close the window system asks for meanwhile is turned away
    // instead of running inside this one.
    begin_wait();
    writer_->wait_idle();
    end_wait();
}

void TrackWrites::end_wait()
{
    if (--waits_ > 0) return;
    batch_writes_left_ = 0;
    // From the event loop: the next file's wait of a batch starts before it turns.
    QTimer::singleShot(0, this, [this] {
        if (waits_ > 0) return;
        held_look_timer_->stop();
        if (!input_held_) return;
        input_held_ = false;
        emit input_held_changed(false);
    });
    if (close_after_writes_) {
        // After the reports let go below, which run first.
        QTimer::singleShot(0, this, [this] {
            if (!close_after_writes_ || waits_ > 0) return;
            close_after_writes_ = false;
            emit close_due();
        });
    }
    if (held_reports_.empty()) return;
    auto reports = std::exchange(held_reports_, {});
    // A batch waits for the writer once per file: a report let go between two files waits
    // again if the next file's write has begun by the time it runs.
    for (auto& report : reports)
        QTimer::singleShot(0, this, [this, report = std::move(report)]() mutable {
            if (waits_ > 0)
                held_reports_.push_back(std::move(report));
            else
                report();
        });
}

bool TrackWrites::hold_while_waiting(std::function<void()> report)
{
    if (waits_ == 0) return false;
    held_reports_.push_back(std::move(report));
    return true;
}

void TrackWrites::set_batch_progress(int done, int total)
{
    batch_writes_left_ = std::max(0, total - done);
}

int TrackWrites::writes_left() const
{
    return std::max(batch_writes_left_, writer_->in_flight());
}

void TrackWrites::write_auto_fix(const AutoFixPlan& plan, const models::TrackResult& record, AutoFixSettle settle)
{
    // The GUI step of the fix, whatever the write did; while an operation waits for its own
    // write, after it, as it keeps its records as it knows them. The planned name is freed
    // only then, with the re-key: until then the file may be on disk under it while the list
    // still names the old one, and an add must not take it.
    const auto settle_after_waits = [this, plan, settle = std::move(settle)](const models::TrackResult& written,
                                                                             const AutoFixOutcome& outcome) {
        const auto step = [this, plan, settle, written, outcome] {
            settle_auto_fix(plan, outcome);
            settle(written, outcome);
        };
        if (!hold_while_waiting(step)) step();
    };
    writer_->submit(
        [plan, settle_after_waits, record = record]() mutable -> file_writer::FileWriter::Done {
            const AutoFixOutcome outcome = carry_out_auto_fix(plan, record);
            return [settle_after_waits, record, outcome] { settle_after_waits(record, outcome); };
        },
        [settle_after_waits, record = record](const QString& error) mutable {
            const AutoFixOutcome outcome = failed_write(record, error);
            settle_after_waits(record, outcome);
        });
}

int TrackWrites::write_auto_fix_batch(int count, const BatchPlanner& plan, const BatchSettle& settle)
{
    // What the GUI steps share; the writer's side of each write holds only its own inputs.
    struct Batch {
        BatchSettle settle;
        int handed = 0;
        int done = 0;
        QEventLoop loop;
    };
    const auto batch = std::make_shared<Batch>();
    batch->settle = settle;
    const auto taken = [this, batch](int index, const AutoFixPlan& plan, const models::TrackResult& written,
                                     const AutoFixOutcome& outcome) {
        settle_auto_fix(plan, outcome);
        batch->settle(index, written, outcome);
        if (++batch->done == batch->handed) batch->loop.quit();
    };
    begin_wait();
    QElapsedTimer slice;
    slice.start();
    for (int index = 0; index < count; ++index) {
        // Planning hundreds of tracks takes longer than one turn of the event loop may.
        if (slice.elapsed() >= PLAN_SLICE_MS) {
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
            slice.restart();
        }
        std::optional<BatchItem> item = plan(index);
        if (!item) continue;
        ++batch->handed;
        // The record as handed over, for a write that throws as a whole.
        file_writer::FileWriter::Failed failed = [index, taken, plan = item->plan,
                                                  record = item->record](const QString& error) mutable {
            const AutoFixOutcome outcome = failed_write(record, error);
            taken(index, plan, record, outcome);
        };
        writer_->submit(
            [index, taken, item = std::move(*item)]() mutable -> file_writer::FileWriter::Done {
                const AutoFixOutcome outcome = carry_out_auto_fix(item.plan, item.record);
                return [index, taken, plan = std::move(item.plan), written = std::move(item.record), outcome] {
                    taken(index, plan, written, outcome);
                };
            },
            std::move(failed));
    }
    while (batch->done < batch->handed) exec_holding_input(batch->loop);
    end_wait();
    return batch->handed;
}

void TrackWrites::journalled_move(const std::string& list, const QString& old_key,
                                  const std::function<void(const JournalMove& journal)>& move,
                                  const std::function<void()>& settle_failed)
{
    // Held apart from this frame: the step may run on the writer thread.
    const auto intended = std::make_shared<bool>(false);
    const JournalMove journal = [intended, old = old_key.toStdString(), list](const models::TrackResult& moved) {
        try {
            history::append_intended_rename(list, old, moved);
        } catch (const std::filesystem::filesystem_error&) {
            throw errors::RuntimeError(UNJOURNALLED_MOVE_TEXT);
        }
        *intended = true;
    };
    try {
        move(journal);
    } catch (...) {
        if (*intended) settle_failed();
        throw;
    }
}

}  // namespace track_writes
