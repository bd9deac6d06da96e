#pragma once
// The window's writes of the user's files, in one place: the writer thread, the names the
// renames handed to it will give, the waits of the operations that need a write's outcome
// before they go on (and the reports held back meanwhile), the journalled moves and the
// automatic fix a write carries out. The window owns one and keeps the records; everything
// here runs on the GUI thread unless said otherwise.

#include <QEventLoop>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/models.h"
#include "window/file_writer.h"

namespace track_writes {

// What an automatic fix of one track does, decided on the GUI thread (settings, listed names)
// and carried out on the writer thread by carry_out_auto_fix.
struct AutoFixPlan {
    std::function<void(models::TrackResult&)> write_tags;
    std::optional<QString> destination;  // the new path, when the file is to be renamed
    QString base;                        // the stem the new name was made from
    QString rename_error;                // set: no rename, this entry instead
    // Writes the intended rename to the saved list's journal; throws when it cannot.
    std::function<void(const std::string& old_path, const models::TrackResult& renamed)> journal_intent;
};
struct AutoFixOutcome {
    QStringList entries;
    bool journal_failed = false;
    // The file has no place for tags (a bare AAC stream): no tag written, and none to write
    // later; no entry either, since nothing failed.
    bool tags_not_held = false;
};
// Writer thread: the tag step, then the intended rename in the journal, then the rename.
// `analyzed` ends as the file now is, its outcome entries on it.
AutoFixOutcome carry_out_auto_fix(const AutoFixPlan& plan, models::TrackResult& analyzed);

// The entry of a rename left out while the saved list cannot be written.
constexpr const char* RENAMES_PAUSED_TEXT = "chưa đổi tên vì danh sách bài chưa lưu được; sẽ đổi khi lưu lại được.";
// The statuses of a fix of a file that holds no tags, with its new name or without one.
constexpr const char* RENAMED_WITHOUT_TAGS_STATUS = "Đã tự sửa tên file · không ghi tag: file AAC trần không chứa tag";
constexpr const char* ANALYSED_WITHOUT_TAGS_STATUS = "Đã phân tích · không ghi tag: file AAC trần không chứa tag";
// Whether the record's status says its file holds no tags (counted apart from failures).
bool tags_not_held(const models::TrackResult& record);
// The status and error a fix's outcome entries give the record (none: fixed). With
// `tags_not_held`, the tag step wrote nothing because the file holds no tags; `renamed` then
// tells which of the two statuses above is true.
void set_auto_fix_outcome(models::TrackResult& record, const QStringList& entries, bool tags_not_held = false,
                          bool renamed = false);

// Turns `loop` until it quits, as a wait for the writer does: the window paints, timers and
// reports run, the window system's close reaches the window, and the user's keys, clicks and
// scrolls are dropped. Qt's own exclusion of input would hold the close with them (the X11
// back end counts a close request as input), so a close asked for during a batch would only
// come once the batch is over. A dialog opened from inside runs a loop of its own and takes
// input as usual.
void exec_holding_input(QEventLoop& loop);

// Journals the record as it will stand once moved; called right before the file moves.
using JournalMove = std::function<void(const models::TrackResult& moved)>;

class TrackWrites : public QObject {
    Q_OBJECT

   public:
    explicit TrackWrites(QObject* parent);

    // The thread that writes the tracks' files (tags, names, covers), in request order.
    file_writer::FileWriter& writer() { return *writer_; }
    const file_writer::FileWriter& writer() const { return *writer_; }

    // New names of renames handed to the writer and not yet done: taken like listed keys.
    void promise_name(const QString& path) { promised_.insert(path); }
    void release_name(const QString& path) { promised_.remove(path); }
    bool is_promised(const QString& path) const { return promised_.contains(path); }

    // Runs `work` on the writer after the writes queued before it and turns the event loop
    // (exec_holding_input) until it is done; rethrows what it threw. `work` owns copies of
    // its inputs: the writer reads nothing of the waiting frames (what a work took by
    // reference would be read while the GUI thread turns events above them).
    void run(std::function<void()> work);
    // run() for a work that changes `value` (a record a rename moves, a flag): the work
    // changes a copy, which `value` takes back afterwards, also when the work throws.
    template <typename Value, typename Work>
    void run_with(Value& value, Work work)
    {
        const auto held = std::make_shared<Value>(value);
        try {
            run([held, work = std::move(work)]() mutable { work(*held); });
        } catch (...) {
            value = std::move(*held);
            throw;
        }
        value = std::move(*held);
    }
    // Lets every write handed over end (the close), counted as a wait.
    void wait_idle();

    // Waits for the writer under way (run(), a save, the close). While there is one, analysis
    // reports and the outcomes of writes wait: the waiting operation holds its records as it
    // knows them. The last end lets them run, each from the event loop.
    void begin_wait();
    void end_wait();
    bool waiting() const { return waits_ > 0; }
    // Whether the window shows itself busy (input_held_changed) as it is now.
    bool input_held() const { return input_held_; }
    // Holds `report` until the last wait ends; false (nothing held) when none is under way.
    bool hold_while_waiting(std::function<void()> report);

    // The running batch's progress: files it has yet to write.
    void set_batch_progress(int done, int total);
    // Files the running batch and the writer have yet to write.
    int writes_left() const;
    // A close asked for during a batch: `close_due` follows once the batch is written.
    void close_after_writes() { close_after_writes_ = true; }
    bool closing_after_writes() const { return close_after_writes_; }

    // What the GUI thread does with a fix's written record and outcome.
    using AutoFixSettle = std::function<void(const models::TrackResult& written, const AutoFixOutcome& outcome)>;
    // Hands `plan` for `record` to the writer. Its outcome, or a write that threw taken in as a
    // failed one, is settled (settle_auto_fix) and reaches `settle`; while an operation waits
    // for its own write, after it.
    void write_auto_fix(const AutoFixPlan& plan, const models::TrackResult& record, AutoFixSettle settle);

    // One track of a batch, planned right before it goes to the writer.
    struct BatchItem {
        AutoFixPlan plan;
        models::TrackResult record;
    };
    // Plans track `index` of a batch; none leaves it out.
    using BatchPlanner = std::function<std::optional<BatchItem>(int index)>;
    using BatchSettle =
        std::function<void(int index, const models::TrackResult& written, const AutoFixOutcome& outcome)>;
    // The batch form of write_auto_fix, for tracks 0 .. count-1 in that order, as one wait:
    // each track is planned (by `plan`, so the names promised to the tracks before it count as
    // taken) and handed to the writer at once, so the writer starts on the first while the
    // others are planned, and the window turns (exec_holding_input) between slices of planning
    // and until the last outcome is in. Each write owns its plan and its copy of the record;
    // each outcome is settled (settle_auto_fix) and reaches `settle` on the GUI thread, in the
    // order of the tracks. Returns how many were planned.
    int write_auto_fix_batch(int count, const BatchPlanner& plan, const BatchSettle& settle);

    // Runs `move`, a rename or move of the track listed under `old_key`, handing it the step
    // that journals the move in the saved list at `list` before the file is touched: a kill
    // between the move and the re-key that follows it loses neither file nor record. The step
    // may run on the writer thread (a copy of it); it throws errors::RuntimeError, and the file
    // must then stay where it is, when the line cannot be written. When `move` throws after the
    // step, `settle_failed` settles the journalled intent, so the list keeps the old name.
    static void journalled_move(const std::string& list, const QString& old_key,
                                const std::function<void(const JournalMove& journal)>& move,
                                const std::function<void()>& settle_failed);

    // ---- The rename pause ----
    // While the saved list or its journal cannot be written, automatic renames wait (a file
    // renamed then would be in no saved record); tags are still written. The renames held
    // meanwhile go on once the journal takes a line again, looked at on the steps of the saved
    // list's retry series. A save that succeeds lifts nothing: with the journal refusing lines,
    // a rename would fail its line and save the whole list again, over and over.

    // Whether an automatic rename may be planned now.
    bool renames_may_go() const { return !renames_paused_; }
    // The wait (ms) before each step by its number (0 first), and the step's look at the
    // journal: one line of a held track's record written, true when taken (or nothing is held).
    void set_rename_pause_steps(std::function<int(std::size_t step)> delay_ms,
                                std::function<bool()> journal_takes_a_line);
    // A save of the list ended; a failed one pauses the renames.
    void list_save_ended(bool ok);
    void pause_renames();
    // One step: while the list saves and the journal takes the line, the pause ends and, with
    // `resume`, held_renames_due follows from the event loop (false: the caller writes the held
    // tracks itself). Else the next step is due. True when the pause has ended.
    bool try_lifting_rename_pause(bool resume = true);
    // Steps run since the pause began (tests count them).
    std::size_t rename_pause_steps() const { return pause_steps_; }
    // After a fix, on the GUI thread: frees its planned name; a journal that refused the
    // rename's line pauses the renames; the first rename held is told (renames_held).
    void settle_auto_fix(const AutoFixPlan& plan, const AutoFixOutcome& outcome);
    // Whether `record` carries the note of a rename held by the pause.
    static bool holds_rename(const models::TrackResult& record);
    // At the restore: the keys of `entries` whose rename was held when the list was saved and
    // whose file is still there. Their rows promise the rename, so with any the renames pause
    // again, and the first journal line taken makes them.
    QStringList take_back_held_renames(const std::deque<std::pair<QString, models::TrackResult>>& entries);

   signals:
    // A close waited for the writes, and the last wait has ended.
    void close_due();
    // The first rename of this window held by the pause (once: the user is told).
    void renames_held();
    // The pause has ended: the held renames may go.
    void held_renames_due();
    // The waits have gone on for INPUT_HELD_LOOK_MS (true): the user's keys and clicks are
    // dropped until they end, so the window should look busy; and the waits are over (false),
    // once the event loop turns with none under way (the waits of a batch's files follow each
    // other without a turn between them: the look stays on through the batch).
    void input_held_changed(bool held);

   private:
    file_writer::FileWriter* writer_;
    QSet<QString> promised_;
    int waits_ = 0;
    std::vector<std::function<void()>> held_reports_;
    bool close_after_writes_ = false;
    int batch_writes_left_ = 0;  // as the running batch's progress last said

    bool renames_paused_ = false;
    bool renames_held_told_ = false;
    bool list_save_failed_ = false;  // the last save of the list ended in a failure
    QTimer* pause_timer_;            // the next step of the pause
    QTimer* held_look_timer_;        // the busy look of a wait that goes on
    bool input_held_ = false;        // as input_held_changed last said
    std::size_t pause_steps_ = 0;
    std::function<int(std::size_t)> pause_delay_ms_;
    std::function<bool()> journal_takes_a_line_;
};

}  // namespace track_writes
