#pragma once
// The quality scans of the listed tracks: the jobs on their pool, the gate of each through
// which the GUI thread waits for one file's scan (or takes one not begun out of the pool), the
// reports taken into the records, and the count of running scans that the status line adds to
// the analysis text. It works on the window's records and asks the window only to draw a row,
// to save after a report and for the status line. GUI thread only, except where the jobs run.

#include <QHash>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <memory>

#include "jobs/worker.h"
#include "records/models.h"
#include "window/deck_view_track_list.h"
#include "window/outermost_hold.h"

class QObject;
class QRunnable;
class QThreadPool;

namespace quality_scans {

// Bounded wait of the GUI thread for the scans (ms).
inline constexpr int QUALITY_WAIT_MS = 2500;

// What the scans ask of the window. The window fills every one.
struct Window {
    std::function<void(const QString& key, const models::TrackResult& record)> render_row_of;
    // After a report changed a record.
    std::function<void()> save_history_after_job;
    // The status line: its text now, and a new text for it.
    std::function<QString()> status_text;
    std::function<void(const QString& text)> show_status;
};

class QualityScans {
   public:
    // The jobs run on `pool` and report to `context` (a QObject on the GUI thread that outlives
    // every report it is given).
    QualityScans(deck_view::TrackList& results, QThreadPool& pool, QObject& context, Window window);
    ~QualityScans();

    // The quality reader the jobs call (tests, benchmarks); none: the default reader.
    void set_quality_function(worker::QualityFunction read) { _quality_function = std::move(read); }

    // Starts a scan of the track's file unless it is gone or already scanned; its record shows
    // "pending" meanwhile.
    void _schedule_quality_scan(const models::TrackResult& result);
    void _quality_finished(const QString& original_key, const QVariant& quality);
    void _quality_failed(const QString& original_key, const QString& message);
    // The key a scan report of `original_key` belongs to: that key while it is listed, else
    // the track re-keyed from it (a rename while the scan ran); empty when there is none.
    QString _quality_report_key(const QString& original_key) const;
    // Waits (bounded) for the pool, then lets the reports in.
    void _wait_for_quality_scans();
    // The same for the scans of `keys` only, which have begun: one bound for them all.
    void _wait_for_quality_scans(const QStringList& keys);
    // Waits (bounded) only for the scan of one track, and takes a scan of it that has not
    // started out of the pool: the caller is about to change that file and scans it again.
    void _wait_for_quality_scan_of(const QString& key, int wait_ms = QUALITY_WAIT_MS);

    // The status line shows `analysis_text` and, while quality scans remain, how many; the
    // count follows the scans for as long as nothing else has taken the line.
    void _show_analysis_status(const QString& analysis_text);
    void _follow_quality_scan_count();

    // Running and queued scans by the key they were started for.
    QHash<QString, QPointer<worker::WorkerSignals>> quality_workers;

   private:
    struct ScanGate;
    struct QualityJob {
        std::shared_ptr<ScanGate> gate;
        QRunnable* job = nullptr;  // owned by the pool; compared only, never dereferenced
    };
    void _forget_scan(const QString& key);

    deck_view::TrackList& results_;
    QThreadPool& pool_;
    QObject& context_;
    Window window_;
    worker::QualityFunction _quality_function;
    QHash<QString, QualityJob> _quality_jobs;
    QString _analysis_status_text;
    QString _analysis_status_shown;
    bool _scan_count_held = false;

   public:
    // Held over a loop that starts many scans: the count on the status line is written once
    // when the outermost hold ends, not at each start (each write lays the line's text out
    // again, a tenth of a slice of 250 new files).
    using ScanCountHold = deck_view::OutermostHold<QualityScans, &QualityScans::_scan_count_held,
                                                   &QualityScans::_follow_quality_scan_count>;
};

using ScanCountHold = QualityScans::ScanCountHold;

}  // namespace quality_scans
