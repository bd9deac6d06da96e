#pragma once
// The writer of the window's saved track list: the coalescing timer, the journal, the full
// saves handed to the saved-list worker and the count of saves that failed. The window owns one
// and keeps the slots that call it; everything here runs on the GUI thread except the write
// itself, which the saved-list worker does on a copy of the records.

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "records/history.h"
#include "records/models.h"
#include "window/deck_view_track_list.h"

class QTimer;

namespace deck_view {

class SavedListWriter : public QObject {
    Q_OBJECT

   public:
    explicit SavedListWriter(QObject* parent);
    // Waits for the saves this writer handed over: the list must be on disk before the
    // program goes on to end.
    ~SavedListWriter() override;

    // The single-shot coalescing timer; the window connects its timeout to its own save.
    QTimer* timer() const { return timer_; }
    // Starts the timer, or restarts it within the span that unsaved results may wait: a
    // steady stream of requests delays the save at most until that span is over.
    // `delay_ms` below 0 counts as 0.
    void schedule(int delay_ms);

    // Hands the records of `list`, in its order, to the saved-list worker and returns at once. A
    // request made while an earlier one still waits replaces it. Records not handed out for
    // change since the last requests (TrackList's rounds) are shared with the previous request
    // without a look, the others are compared and copied when they changed: copying 20 000
    // records costs the GUI thread tens of milliseconds, and comparing them all some more.
    // Starts the list's next round.
    void save_async(const QString& path, TrackList& list);
    // Copies the records of `list` that the next save would copy, a slice per turn of the event
    // loop, so that the first save after the start shares them instead of copying 20 000 at
    // once. Records changed meanwhile are found by the save's comparison.
    void prepare(const TrackList& list);

    // Blocks until every save handed over so far has ended and its outcome was counted.
    void wait();

    // After a failed save, retry_due follows once the next of these waits (ms) has passed
    // without a save that succeeded; the last one repeats until one does. Any save that
    // succeeds starts the series again. Tests shorten them.
    void set_retry_delays(std::vector<int> delays_ms);
    // The wait before retry number `attempt` (0 first) of that series.
    int retry_delay_ms(std::size_t attempt) const
    {
        return retry_delays_ms_[std::min(attempt, retry_delays_ms_.size() - 1)];
    }

    // Appends the record, listed before under `previous_key`, to the journal of `path`;
    // false when the journal cannot be written (the caller saves in full instead).
    bool journal(const QString& path, const QString& previous_key, const models::TrackResult& record);

   signals:
    // The save that served one request ended: `ok` with the request's records on disk. Once
    // per request, also for requests folded into one save.
    void save_ended(bool ok);
    // Saves have failed FAILURES_BEFORE_NOTICE times in a row; emitted once per writer.
    void keeps_failing();
    // The last save failed and no save has succeeded since: time to try again.
    void retry_due();

   private:
    void take_outcome(bool ok);

    QTimer* timer_ = nullptr;
    // Runs from the first request of the timer that has not been served yet.
    QElapsedTimer unsaved_since_;
    QSet<QString> paths_;  // every path a save was handed over for
    // Copies of the listed records by key, as the last request (or the preparation) took them;
    // shared with the worker while it writes them.
    QHash<QString, std::shared_ptr<const models::TrackResult>> kept_;
    // The same copies in the order of the last request.
    std::vector<std::pair<QString, std::shared_ptr<const models::TrackResult>>> kept_order_;
    const TrackList* preparing_ = nullptr;  // the list prepare() copies from, slice by slice
    std::size_t prepared_ = 0;
    void prepare_slice();
    int failures_ = 0;
    bool failure_told_ = false;
    std::uint64_t requests_ = 0;  // save_async calls so far
    QTimer* retry_timer_ = nullptr;
    std::vector<int> retry_delays_ms_;
    std::size_t retries_ = 0;  // retries started since the last save that succeeded
    // Shared with the worker's callbacks, which may still run while this object is destroyed:
    // they only post to it while it lives.
    struct Link;
    std::shared_ptr<Link> link_;
};

}  // namespace deck_view
