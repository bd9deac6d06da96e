#pragma once
// Pooled background jobs of the main window: the analysis of one file, the quality scan
// of one file and the promotion fetch. Each job is a QRunnable that holds its inputs by
// value and reports through a signal holder living on the thread that made the job (the
// GUI thread), so every signal reaches the window queued, in emission order.
//
// Lifetime: the pool deletes a job right after run() (auto-delete stays on). The holder
// is not owned by the job: it is released with deleteLater() after the job's last
// signal, on its own thread, so signals already queued are delivered first. Callers
// connect to signal_holder() before QThreadPool::start() and keep neither the job nor the
// holder pointer afterwards; connect with the receiver as context object, and key the
// track by the path text the signals carry.
//
// run() never lets an exception out: every error, standard or not, becomes `failed`.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <QObject>
#include <QRunnable>
#include <QString>
#include <QVariant>

#include "records/models.h"

Q_DECLARE_METATYPE(models::TrackResult)
Q_DECLARE_METATYPE(models::AudioQuality)

namespace worker {

// Sets OMP_NUM_THREADS, OPENBLAS_NUM_THREADS and MKL_NUM_THREADS to "1" where the
// environment does not hold them (a present variable keeps its value, even empty), so
// numeric libraries use one thread each and parallel work comes from the pools.
// Runs when the program is loaded, before any thread exists; calling it again is
// harmless but must also happen before threads are started (setenv is not thread-safe).
void apply_numeric_thread_defaults();

// Failure text of a caught error: its message with white space trimmed at both ends,
// or, when nothing remains, a one-entry trace naming `step` and the error's kind.
// Call only inside a catch handler.
QString failure_detail(const char* step);

// Signal holder of the two file jobs. `key` is the path text the job was made with.
class WorkerSignals : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
signals:
    void progress(const QString& key, int value);
    // result: a models::TrackResult (analysis) or a models::AudioQuality (quality scan).
    void finished(const QString& key, const QVariant& result);
    void failed(const QString& key, const QString& detail);
};

// Signal holder of the promotion job.
class PromotionSignals : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
signals:
    // promotion: whatever the fetch returned; a null QVariant when there is none.
    void finished(const QVariant& promotion);
    void failed(const QString& detail);
};

// The analysis entry: path, progress callback (whole numbers 0..100) -> record.
using AnalyzeFunction =
    std::function<models::TrackResult(const std::string& path, const std::function<void(int)>& progress)>;
// The quality reader: path -> quality facts.
using QualityFunction = std::function<models::AudioQuality(const std::string& path)>;
// The promotion fetch: blocks for its requests; returns the promotion or a null QVariant.
using PromotionFetch = std::function<QVariant()>;

// Adapts a promotion service whose fetch() returns an optional promotion (the service
// is shared with the job, which is its only user while it runs): none becomes a null
// QVariant, a promotion a QVariant holding it.
template <typename Service>
PromotionFetch promotion_fetch(std::shared_ptr<Service> service)
{
    return [service = std::move(service)]() -> QVariant {
        auto promotion = service->fetch();
        return promotion ? QVariant::fromValue(*promotion) : QVariant();
    };
}

// The hand-over of a job's inputs from the thread that made it to the pool thread that
// runs it. QThreadPool passes the job on under its own lock, inside Qt, where
// ThreadSanitizer cannot see it (Qt is not instrumented): a job queued behind a running
// one is then reported as read on the pool thread without ordering against the
// constructor that wrote it. This release/acquire pair is that same ordering in our
// own code: handed_over() ends the constructor and signal_holder() (which the making
// thread calls to connect before QThreadPool::start()), taken_over() begins run().
class JobHandover {
public:
    void handed_over() const noexcept { ready_.store(true, std::memory_order_release); }
    void taken_over() const noexcept { (void)ready_.load(std::memory_order_acquire); }

private:
    mutable std::atomic<bool> ready_{false};
};

// Analyses and quality scans keep every core busy for minutes; the window's thread must still
// get its turn at once when the user acts. Their pool threads run at this nice value (a share
// of about a tenth of the window's when both want a core); with nothing else to run they run
// at full speed as before.
inline constexpr int BACKGROUND_NICE = 10;
// Lowers the calling thread to BACKGROUND_NICE (once per thread; a thread already at it or a higher
// one stays). Where threads have no priority of their own, nothing. Never fails.
void yield_to_the_window() noexcept;

// The engine's entry and the tag layer's quality reader, as the jobs call them by default.
AnalyzeFunction default_analyze();
QualityFunction default_read_quality();

// Analyses one file. Emits progress (key, value) for each report of the analysis, then
// finished (key, TrackResult) or failed (key, detail).
class AnalysisWorker : public QRunnable {
public:
    // Call on the GUI thread. path: the track's file, whose text is the track's key.
    explicit AnalysisWorker(std::string path, AnalyzeFunction analyze = default_analyze());
    ~AnalysisWorker() override;

    WorkerSignals* signal_holder() const
    {
        WorkerSignals* const holder = signals_;
        handover_.handed_over();
        return holder;
    }
    const std::string& path() const { return path_; }
    void run() override;

private:
    // Written before start, read-only while running.
    const std::string path_;
    const QString key_;
    const AnalyzeFunction analyze_;
    WorkerSignals* const signals_;  // released with deleteLater(), never deleted here
    bool released_ = false;         // pool thread only, once running
    JobHandover handover_;
};

// Scans one file's quality facts. Emits finished (key, AudioQuality) or failed (key,
// detail); never progress.
class QualityWorker : public QRunnable {
public:
    explicit QualityWorker(std::string path, QualityFunction read_quality = default_read_quality());
    ~QualityWorker() override;

    WorkerSignals* signal_holder() const
    {
        WorkerSignals* const holder = signals_;
        handover_.handed_over();
        return holder;
    }
    const std::string& path() const { return path_; }
    void run() override;

private:
    const std::string path_;
    const QString key_;
    const QualityFunction read_quality_;
    WorkerSignals* const signals_;
    bool released_ = false;
    JobHandover handover_;
};

// Fetches the promotion banner data once. Emits finished (promotion or null QVariant)
// or failed (detail). `fetch` holds the promotion service by value (e.g. a shared
// pointer); nothing else may use that service while the job runs.
class PromotionWorker : public QRunnable {
public:
    explicit PromotionWorker(PromotionFetch fetch);
    ~PromotionWorker() override;

    PromotionSignals* signal_holder() const
    {
        PromotionSignals* const holder = signals_;
        handover_.handed_over();
        return holder;
    }
    void run() override;

private:
    const PromotionFetch fetch_;
    PromotionSignals* const signals_;
    bool released_ = false;
    JobHandover handover_;
};

}  // namespace worker
