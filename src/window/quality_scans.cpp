// The quality scans: jobs, gates, reports and the count on the status line.

#include "window/quality_scans.h"

#include <QCoreApplication>
#include <QObject>
#include <QThreadPool>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "window/deck_view_import_rules.h"
#include "window/deck_view_rules.h"

namespace quality_scans {

using deck_view::qs;
using deck_view::ss;

// Start and end of one queued quality scan, and its result once done. The job thread sets
// `started`, `done` and the result under the lock; `consumed` is the GUI thread's alone.
struct QualityScans::ScanGate {
    std::mutex lock;
    std::condition_variable changed;
    bool started = false;
    bool done = false;
    std::optional<models::AudioQuality> quality;
    QString failure;
    bool consumed = false;  // GUI thread: the result was taken directly; drop the queued report
};

QualityScans::QualityScans(deck_view::TrackList& results, QThreadPool& pool, QObject& context, Window window)
    : results_(results), pool_(pool), context_(context), window_(std::move(window))
{
}

QualityScans::~QualityScans() = default;

void QualityScans::_schedule_quality_scan(const models::TrackResult& result)
{
    const QString key = qs(result.path);
    if (!deck_view::is_existing_regular_file(result.path) || quality_workers.contains(key)) return;
    auto gate = std::make_shared<ScanGate>();
    const worker::QualityFunction read = _quality_function ? _quality_function : worker::default_read_quality();
    worker::QualityFunction gated = [gate, read](const std::string& path) {
        {
            std::lock_guard hold(gate->lock);
            gate->started = true;
        }
        try {
            models::AudioQuality quality = read(path);
            {
                std::lock_guard hold(gate->lock);
                gate->quality = quality;
                gate->done = true;
            }
            gate->changed.notify_all();
            return quality;
        } catch (...) {
            {
                std::lock_guard hold(gate->lock);
                gate->failure = worker::failure_detail("read_audio_quality");
                gate->done = true;
            }
            gate->changed.notify_all();
            throw;
        }
    };
    auto* job = new worker::QualityWorker(result.path, std::move(gated));
    worker::WorkerSignals* holder = job->signal_holder();
    QObject::connect(holder, &worker::WorkerSignals::finished, &context_,
                     [this, gate](const QString& k, const QVariant& q) {
                         if (!gate->consumed) _quality_finished(k, q);
                     });
    QObject::connect(holder, &worker::WorkerSignals::failed, &context_,
                     [this, gate](const QString& k, const QString& m) {
                         if (!gate->consumed) _quality_failed(k, m);
                     });
    quality_workers.insert(key, holder);
    _quality_jobs.insert(key, QualityJob{gate, job});
    if (models::TrackResult* record = results_.find(key)) {
        record->quality = models::AudioQuality{.state = "pending"};
        window_.render_row_of(key, *record);
    }
    pool_.start(job);
    _follow_quality_scan_count();
}

QString QualityScans::_quality_report_key(const QString& original_key) const
{
    if (results_.contains(original_key)) return original_key;
    for (const auto& [listed_key, record] : results_.entries())
        if (record.original_path && qs(*record.original_path) == original_key) return listed_key;
    return {};
}

void QualityScans::_forget_scan(const QString& key)
{
    quality_workers.remove(key);
    _quality_jobs.remove(key);
    _follow_quality_scan_count();
}

void QualityScans::_quality_finished(const QString& original_key, const QVariant& payload)
{
    _forget_scan(original_key);
    const models::AudioQuality quality = payload.value<models::AudioQuality>();
    const QString key = _quality_report_key(original_key);
    if (key.isEmpty()) return;
    models::TrackResult* record = results_.find(key);
    record->quality = quality;
    if (!record->duration && quality.duration) record->duration = std::round(*quality.duration * 10.0) / 10.0;
    window_.render_row_of(key, *record);
    window_.save_history_after_job();
}

void QualityScans::_quality_failed(const QString& original_key, const QString& message)
{
    _forget_scan(original_key);
    // A track re-keyed while its scan ran gets the error record too, not a lasting "pending".
    const QString key = _quality_report_key(original_key);
    if (key.isEmpty()) return;
    models::TrackResult* record = results_.find(key);
    record->quality = models::AudioQuality{.state = "error", .error = ss(message)};
    window_.render_row_of(key, *record);
    window_.save_history_after_job();
}

void QualityScans::_show_analysis_status(const QString& analysis_text)
{
    _analysis_status_text = analysis_text;
    _analysis_status_shown = deck_view::with_quality_scans(analysis_text, static_cast<int>(quality_workers.size()));
    window_.show_status(_analysis_status_shown);
}

void QualityScans::_follow_quality_scan_count()
{
    if (_scan_count_held) return;
    // Another message took the line since: it stays.
    if (_analysis_status_shown.isEmpty() || window_.status_text() != _analysis_status_shown) return;
    _show_analysis_status(_analysis_status_text);
}

void QualityScans::_wait_for_quality_scans()
{
    if (quality_workers.isEmpty()) return;
    pool_.waitForDone(QUALITY_WAIT_MS);
    QCoreApplication::processEvents();
}

void QualityScans::_wait_for_quality_scans(const QStringList& keys)
{
    if (quality_workers.isEmpty()) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(QUALITY_WAIT_MS);
    for (const QString& key : keys) {
        const auto it = _quality_jobs.constFind(key);
        if (it == _quality_jobs.constEnd()) continue;
        {
            // A scan not begun reads the file once the writes before it are done or as the
            // replace left it: whole either way.
            std::lock_guard hold(it->gate->lock);
            if (!it->gate->started) continue;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        _wait_for_quality_scan_of(key, static_cast<int>(std::max<long long>(0, left.count())));
    }
}

void QualityScans::_wait_for_quality_scan_of(const QString& key, int wait_ms)
{
    const auto it = _quality_jobs.constFind(key);
    if (it == _quality_jobs.constEnd()) return;
    const QualityJob entry = *it;
    bool started = false;
    {
        std::lock_guard hold(entry.gate->lock);
        started = entry.gate->started;
    }
    if (!started && pool_.tryTake(entry.job)) {
        // Not begun: the caller changes the file and scans it again afterwards.
        delete entry.job;
        _forget_scan(key);
        return;
    }
    std::unique_lock hold(entry.gate->lock);
    if (!entry.gate->changed.wait_for(hold, std::chrono::milliseconds(wait_ms), [&] { return entry.gate->done; }))
        return;  // still running: it reports later as usual
    const std::optional<models::AudioQuality> quality = entry.gate->quality;
    const QString failure = entry.gate->failure;
    hold.unlock();
    // Taken in here, without running other events; its queued report is dropped.
    entry.gate->consumed = true;
    if (quality)
        _quality_finished(key, QVariant::fromValue(*quality));
    else
        _quality_failed(key, failure);
}

}  // namespace quality_scans
