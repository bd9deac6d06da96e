/*
 * Runs background jobs on a thread pool and checks what their signals bring back to the thread
 * that started them. A test builds a worker around a fake function or the real engine, connects to
 * its signal holder, starts it on the pool and then pumps the event loop until the expected end
 * signal has arrived. The lambdas write into plain structs on the test's stack, which needs no
 * lock because queued delivery runs them on the test thread. Connecting has to come before
 * starting, and the job pointer must not be used after starting. Other cases call a job's run
 * directly, destroy an unstarted job, or check environment defaults without a pool.
 */
#include "jobs/worker.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#ifdef __linux__
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QThread>
#include <QTemporaryDir>
#include <QThreadPool>

#include "audio_fixtures.h"
#include "base/errors.h"
#include "scan/quality.h"

namespace {

// Creates the application on first use and returns the existing one afterwards, so tests can call
// it repeatedly. The arguments are static because QCoreApplication keeps referring to argc and
// argv for its whole life.
QCoreApplication& core_app()
{
    static int argc = 1;
    static char name[] = "jobs-tests";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr) static QCoreApplication app(argc, argv);
    return *QCoreApplication::instance();
}

// What the GUI-thread side of a job saw, in arrival order.
struct Received {
    QStringList events;  // "progress:<v>", "finished", "failed"
    QStringList keys;
    QVariant result;
    QString detail;
    // Each slot ANDs its own check into this flag, so a single delivery on another thread leaves
    // it false for good.
    bool on_gui_thread = true;
    // Set by either end signal, finished or failed, and used as the condition for pump_until.
    bool done = false;
};

// Records a job's three signals into r. The slots hold r by reference, so it has to outlive the
// last delivery. Since context lives on the test thread, an emission from a pool thread is queued
// and the slot runs when that thread processes events.
void connect_file_job(worker::WorkerSignals* holder, QObject* context, Received& r)
{
    // Taken when connecting, so this must be called on the thread that is expected to receive the
    // signals.
    QThread* gui = QThread::currentThread();
    QObject::connect(holder, &worker::WorkerSignals::progress, context, [&r, gui](const QString& key, int value) {
        r.events << QStringLiteral("progress:%1").arg(value);
        r.keys << key;
        r.on_gui_thread = r.on_gui_thread && QThread::currentThread() == gui;
    });
    QObject::connect(holder, &worker::WorkerSignals::finished, context,
                     [&r, gui](const QString& key, const QVariant& result) {
                         r.events << "finished";
                         r.keys << key;
                         r.result = result;
                         r.on_gui_thread = r.on_gui_thread && QThread::currentThread() == gui;
                         r.done = true;
                     });
    QObject::connect(holder, &worker::WorkerSignals::failed, context, [&r, gui](const QString& key, const QString& d) {
        r.events << "failed";
        r.keys << key;
        r.detail = d;
        r.on_gui_thread = r.on_gui_thread && QThread::currentThread() == gui;
        r.done = true;
    });
}

// Runs the GUI side's event loop until every flag is set (or 60 s pass: a hang guard,
// generous because sanitizer builds analyse several times slower), then lets the
// holders' deferred deletions run.
template <typename Done>
bool pump_until(Done done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 60000) {
        // Handles pending events for up to 20 ms but returns early when there are none; the short
        // sleep below keeps the wait from spinning on a core.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    QCoreApplication::processEvents();
    // processEvents leaves deferred deletions pending when called outside a running event loop, so
    // they are sent explicitly. Without this, a holder released with deleteLater would still exist
    // when a test checks its QPointer.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Asks again instead of assuming success, so a timeout gives false and the caller's
    // ASSERT_TRUE stops the test.
    return done();
}

// Gives each test its own pool and receiver. TearDown waits for running jobs before the members
// are destroyed, so no job is still emitting towards a window that is going away.
class WorkerJobs : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The application must exist before events can be pumped.
        core_app();
        // Two threads let the tests that start a pair of jobs run both at once.
        pool.setMaxThreadCount(2);
    }
    void TearDown() override { pool.waitForDone(); }
    QThreadPool pool;
    QObject window;  // stands in for the receiving window
};

TEST_F(WorkerJobs, AnalysisReportsProgressInOrderThenTheResultKeyedByTheGivenPath)
{
    // The path is deliberately not in its simplest form, and the fake analysis returns a different
    // one. A key rebuilt from the result, or normalised on the way, would therefore not match.
    const std::string given = "music/../music/track.wav";
    auto analyze = [](const std::string& path, const std::function<void(int)>& progress) {
        for (int step : {5, 20, 45, 75, 95, 100}) progress(step);
        return models::TrackResult{.path = "/resolved/" + path, .status = "Đã phân tích"};
    };
    auto* job = new worker::AnalysisWorker(given, analyze);
    Received r;
    connect_file_job(job->signal_holder(), &window, r);
    // Taken before the start, because the job may be gone as soon as the pool has run it. QPointer
    // turns null when the holder is destroyed, which makes the release visible.
    QPointer<worker::WorkerSignals> holder = job->signal_holder();
    pool.start(job);  // the pool owns and deletes the job; nothing here touches it again

    ASSERT_TRUE(pump_until([&] { return r.done; }));
    EXPECT_EQ(r.events, (QStringList{"progress:5", "progress:20", "progress:45", "progress:75", "progress:95",
                                     "progress:100", "finished"}));
    for (const QString& key : r.keys) EXPECT_EQ(key, QString::fromStdString(given));
    ASSERT_TRUE(r.result.canConvert<models::TrackResult>());
    EXPECT_EQ(r.result.value<models::TrackResult>().path, "/resolved/" + given);
    EXPECT_TRUE(r.on_gui_thread);
    EXPECT_TRUE(holder.isNull()) << "the holder is released after its last signal";
}

TEST_F(WorkerJobs, EveryKindOfErrorBecomesFailedWithATrimmedDetail)
{
    // A local type with no message to read, so the only thing left to report about it is its type
    // name at the end of the trace.
    struct Odd {};  // not derived from std::exception
    struct Case {
        const char* label;
        std::function<void()> raise;
        QString detail;        // exact, when not empty
        QString detail_ends;   // trace ending, for errors without a message
    } cases[] = {
        {"value error", [] { throw errors::ValueError("File chi co im lang, khong the phan tich."); },
         "File chi co im lang, khong the phan tich.", ""},
        {"blanks around", [] { throw std::runtime_error("  \n\tKhong tim thay file: /x.wav \r\n"); },
         "Khong tim thay file: /x.wav", ""},
        {"empty message", [] { throw std::runtime_error(""); }, "", "std::runtime_error"},
        {"blank message", [] { throw errors::RuntimeError(" \n "); }, "", "errors::RuntimeError"},
        {"not a standard exception", [] { throw Odd(); }, "", "Odd"},
        {"a plain int", [] { throw 42; }, "", "int"},
    };
    // Each case runs a fresh job to its end before the next one starts, with a new Received, so
    // events of different cases cannot mix.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The job captures this copy, so it holds its own function and does not refer back to the
        // table.
        auto raise = c.raise;
        auto* job = new worker::AnalysisWorker("a.wav", [raise](const std::string&, const std::function<void(int)>& p) {
            // One progress step before the throw shows that signals already emitted still arrive,
            // and arrive ahead of the failure.
            p(5);
            raise();
            // Not reached, but it gives the lambda its TrackResult return type.
            return models::TrackResult{};
        });
        Received r;
        connect_file_job(job->signal_holder(), &window, r);
        pool.start(job);
        ASSERT_TRUE(pump_until([&] { return r.done; }));
        EXPECT_EQ(r.events, (QStringList{"progress:5", "failed"}));
        EXPECT_EQ(r.keys.last(), "a.wav");
        // Cases with a message must match it exactly after trimming. The others must fall back to
        // a trace: a message of only blanks, such as " \n ", trims to nothing, so its detail ends
        // with errors::RuntimeError instead.
        if (!c.detail.isEmpty()) {
            EXPECT_EQ(r.detail, c.detail);
        } else {
            EXPECT_TRUE(r.detail.startsWith("Traceback")) << r.detail.toStdString();
            EXPECT_TRUE(r.detail.contains("worker::AnalysisWorker::run"));
            EXPECT_TRUE(r.detail.endsWith(c.detail_ends)) << r.detail.toStdString();
        }
    }
}

TEST_F(WorkerJobs, AnalysisJobRunsTheEngineByDefault)
{
    QTemporaryDir dir;
    std::string missing = dir.filePath("gone.wav").toStdString();
    std::string short_file = dir.filePath("short.wav").toStdString();
    ASSERT_TRUE(fixtures::write_wav(short_file, fixtures::white_noise(11025, 1), 1, 22050));  // half a second

    // Both jobs may run at the same time and finish in either order, so each has its own record
    // and the wait covers both.
    Received absent, brief;
    auto* gone = new worker::AnalysisWorker(missing);
    auto* too_short = new worker::AnalysisWorker(short_file);
    connect_file_job(gone->signal_holder(), &window, absent);
    connect_file_job(too_short->signal_holder(), &window, brief);
    pool.start(gone);
    pool.start(too_short);
    ASSERT_TRUE(pump_until([&] { return absent.done && brief.done; }));

    EXPECT_EQ(absent.events, QStringList{"failed"});  // no progress before the file is found
    EXPECT_TRUE(absent.detail.startsWith("Khong tim thay file: ")) << absent.detail.toStdString();
    EXPECT_EQ(absent.keys, QStringList{QString::fromStdString(missing)});
    // An assertion rather than an expectation, because first() and last() below need a list that
    // is not empty.
    ASSERT_FALSE(brief.events.isEmpty());
    EXPECT_EQ(brief.events.first(), "progress:5");
    EXPECT_EQ(brief.events.last(), "failed");
    EXPECT_EQ(brief.detail, "File qua ngan de phan tich (can it nhat 1 giay).");
}

TEST_F(WorkerJobs, AnalysisJobRelaysTheEnginesProgressForARealFile)
{
    QTemporaryDir dir;
    std::string path = dir.filePath("clicks.wav").toStdString();
    // Three seconds at 22050 Hz, which is 66150 samples and well above the one second minimum.
    std::vector<float> clicks(22050 * 3, 0.0f);
    // A click starts every 11025 samples, or 0.5 s, giving six clicks from 0 to 55125. Each lasts
    // 200 samples, about 9 ms, and flips between 0.8 and -0.8 on every sample. The n + k test
    // keeps a burst inside the buffer.
    for (std::size_t n = 0; n < clicks.size(); n += 11025)  // 120 BPM
        for (std::size_t k = 0; k < 200 && n + k < clicks.size(); ++k) clicks[n + k] = (k % 2 ? 0.8f : -0.8f);
    ASSERT_TRUE(fixtures::write_wav(path, clicks, 1, 22050));

    Received r;
    auto* job = new worker::AnalysisWorker(path);
    connect_file_job(job->signal_holder(), &window, r);
    pool.start(job);
    ASSERT_TRUE(pump_until([&] { return r.done; }));
    // On a mismatch the failure detail is printed too, since an engine error would otherwise show
    // only as a shorter event list.
    ASSERT_EQ(r.events, (QStringList{"progress:5", "progress:20", "progress:45", "progress:75", "progress:95",
                                     "progress:100", "finished"}))
        << r.detail.toStdString();
    EXPECT_EQ(r.result.value<models::TrackResult>().status, "Đã phân tích");
}

TEST_F(WorkerJobs, QualityJobsNeverReportProgress)
{
    models::AudioQuality facts;
    facts.state = "valid";
    facts.spectral_cutoff_hz = 16000.0;
    auto* ok = new worker::QualityWorker("q.mp3", [facts](const std::string&) { return facts; });
    // The return type is spelled out because a body that only throws would be deduced as void.
    auto* bad = new worker::QualityWorker("bad.mp3", [](const std::string&) -> models::AudioQuality {
        throw std::runtime_error(" hỏng ");
    });
    Received good_side, bad_side;
    connect_file_job(ok->signal_holder(), &window, good_side);
    connect_file_job(bad->signal_holder(), &window, bad_side);
    pool.start(ok);
    pool.start(bad);
    ASSERT_TRUE(pump_until([&] { return good_side.done && bad_side.done; }));
    EXPECT_EQ(good_side.events, QStringList{"finished"});
    EXPECT_EQ(good_side.keys, QStringList{"q.mp3"});
    // Compares the whole record, so a field lost on its way through QVariant would show up here.
    EXPECT_EQ(good_side.result.value<models::AudioQuality>(), facts);
    EXPECT_EQ(bad_side.events, QStringList{"failed"});
    // The blanks around the text are trimmed, and the non-ASCII letter must survive the conversion
    // to QString.
    EXPECT_EQ(bad_side.detail, "hỏng");
}

#ifdef __linux__
// The window's thread must win a core from the jobs at once: each kind of file job runs at the
// background nice value, and the thread that started it keeps its own.
TEST_F(WorkerJobs, FileJobsRunBelowTheWindowsThread)
{
    // On Linux the nice value belongs to each thread, and getpriority accepts a thread id here.
    // Called inside a job it reads the pool thread; called in the test body it reads the test's
    // own thread.
    const auto nice_of_this_thread = [] {
        errno = 0;
        return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
    };
    const int window_nice = nice_of_this_thread();
    // If the process already starts at the background value or above it, a drop could not be
    // observed, so the test is skipped.
    if (window_nice >= worker::BACKGROUND_NICE) GTEST_SKIP() << "the tests already run at nice " << window_nice;
    // Nice values on Linux run from -20 to 19, so -100 cannot be mistaken for a reading if a job
    // never stores one.
    std::atomic<int> analysis_nice{-100};
    std::atomic<int> scan_nice{-100};
    auto* analysis = new worker::AnalysisWorker("a.wav", [&](const std::string& path, const std::function<void(int)>&) {
        analysis_nice = nice_of_this_thread();
        return models::TrackResult{.path = path};
    });
    auto* scan = new worker::QualityWorker("q.wav", [&](const std::string&) {
        scan_nice = nice_of_this_thread();
        return models::AudioQuality{};
    });
    Received analysis_side, scan_side;
    connect_file_job(analysis->signal_holder(), &window, analysis_side);
    connect_file_job(scan->signal_holder(), &window, scan_side);
    pool.start(analysis);
    pool.start(scan);
    ASSERT_TRUE(pump_until([&] { return analysis_side.done && scan_side.done; }));
    EXPECT_EQ(analysis_nice.load(), worker::BACKGROUND_NICE);
    EXPECT_EQ(scan_nice.load(), worker::BACKGROUND_NICE);
    // The jobs must lower only their own threads, so the starting thread still has the value read
    // at the beginning.
    EXPECT_EQ(nice_of_this_thread(), window_nice);
}
#endif

TEST_F(WorkerJobs, QualityJobReadsTheFileThroughTheTagLayer)
{
    QTemporaryDir dir;
    std::string path = dir.filePath("noise.wav").toStdString();
    ASSERT_TRUE(fixtures::write_wav(path, fixtures::white_noise(44100, 2), 2, 44100));
    std::string missing = dir.filePath("gone.wav").toStdString();

    Received present, absent;
    auto* job = new worker::QualityWorker(path);
    auto* gone = new worker::QualityWorker(missing);
    connect_file_job(job->signal_holder(), &window, present);
    connect_file_job(gone->signal_holder(), &window, absent);
    pool.start(job);
    pool.start(gone);
    ASSERT_TRUE(pump_until([&] { return present.done && absent.done; }));

    ASSERT_EQ(present.events, QStringList{"finished"}) << present.detail.toStdString();
    auto facts = present.result.value<models::AudioQuality>();
    EXPECT_EQ(facts.state, "valid");
    EXPECT_EQ(facts.sample_rate, 44100);
    EXPECT_EQ(facts.quality_analysis_version, quality::QUALITY_ANALYSIS_VERSION);
    // White noise has energy up to half the sample rate, 22050 Hz here, so the detected cutoff
    // should lie near the top. An absent cutoff counts as 0 and fails the check.
    EXPECT_GT(facts.spectral_cutoff_hz.value_or(0.0), 20000.0);
    // A missing file is a record of the problem, not a failure of the job.
    EXPECT_EQ(absent.events, QStringList{"finished"});
    EXPECT_EQ(absent.keys, QStringList{QString::fromStdString(missing)});
}

TEST_F(WorkerJobs, PromotionNoneIsASuccessAndErrorsAreFailures)
{
    struct Outcome {
        bool finished = false, failed = false;
        // Starts as a valid value, so finding it invalid later proves that the finished signal
        // delivered an empty promotion, not that nothing was written.
        QVariant promotion = QVariant(42);
        QString detail;
    };
    // Builds, connects and starts one promotion job. These signals carry no key, so each job is
    // told apart by the Outcome its slots capture, which must outlive the delivery.
    auto start = [&](worker::PromotionFetch fetch, Outcome& out) {
        auto* job = new worker::PromotionWorker(std::move(fetch));
        QObject::connect(job->signal_holder(), &worker::PromotionSignals::finished, &window, [&out](const QVariant& p) {
            out.finished = true;
            out.promotion = p;
        });
        QObject::connect(job->signal_holder(), &worker::PromotionSignals::failed, &window, [&out](const QString& d) {
            out.failed = true;
            out.detail = d;
        });
        pool.start(job);
    };
    // A stand-in for the promotion service: fetch() gives an optional promotion.
    struct StandInService {
        std::optional<QString> answer;
        int calls = 0;
        std::optional<QString> fetch()
        {
            ++calls;
            return answer;
        }
    };
    // Shared ownership lets the test read the call counts after the jobs are done.
    auto empty_service = std::make_shared<StandInService>();
    auto banner_service = std::make_shared<StandInService>(StandInService{QStringLiteral("banner")});
    Outcome none, banner, broken;
    // No promotion to show must arrive as finished with an invalid QVariant, while a thrown error
    // must arrive as failed.
    start(worker::promotion_fetch(empty_service), none);
    start(worker::promotion_fetch(banner_service), banner);
    start([]() -> QVariant { throw errors::RuntimeError("may chu loi"); }, broken);
    ASSERT_TRUE(pump_until([&] { return none.finished && banner.finished && broken.failed; }));
    EXPECT_FALSE(none.promotion.isValid());
    EXPECT_FALSE(none.failed);
    EXPECT_EQ(banner.promotion.toString(), "banner");
    EXPECT_FALSE(broken.finished);
    EXPECT_EQ(broken.detail, "may chu loi");
    // Each service is asked exactly once; a repeated fetch would raise the count.
    EXPECT_EQ(empty_service->calls, 1);
    EXPECT_EQ(banner_service->calls, 1);

    // A fetch that holds no function is refused in the constructor, on the caller's thread, before
    // a job could reach the pool.
    EXPECT_THROW(worker::PromotionWorker(worker::PromotionFetch{}), errors::ValueError);
}

TEST_F(WorkerJobs, AFailingEmissionDoesNotEscapeRun)
{
    // Slots connected directly run inside the emission on the job's thread; when they
    // throw, the emission itself fails.
    int finished_calls = 0, failed_calls = 0;
    auto job = std::make_unique<worker::QualityWorker>("x.wav", [](const std::string&) { return models::AudioQuality{}; });
    // The throw in this slot comes back out of the finished emission inside run, which then
    // reports it through failed. That slot throws as well, and run must swallow the second error:
    // one call of each slot and nothing thrown to the caller.
    QObject::connect(job->signal_holder(), &worker::WorkerSignals::finished, job->signal_holder(),
                     [&](const QString&, const QVariant&) {
                         ++finished_calls;
                         throw std::runtime_error("slot failed");
                     }, Qt::DirectConnection);
    QObject::connect(job->signal_holder(), &worker::WorkerSignals::failed, job->signal_holder(),
                     [&](const QString&, const QString& detail) {
                         ++failed_calls;
                         EXPECT_EQ(detail, "slot failed");
                         throw std::runtime_error("and again");
                     }, Qt::DirectConnection);
    // The unique_ptr owns this job, so automatic deletion is turned off.
    job->setAutoDelete(false);
    // Called directly instead of through the pool, so an escaping exception would be seen here by
    // the test.
    EXPECT_NO_THROW(job->run());
    EXPECT_EQ(finished_calls, 1);
    EXPECT_EQ(failed_calls, 1);
    job.reset();
    // The condition is true at once, so this makes a single pass that runs any deferred deletion
    // left by the job.
    pump_until([] { return true; });
}

TEST_F(WorkerJobs, UnstartedJobsReleaseTheirHolders)
{
    QPointer<worker::WorkerSignals> holder;
    {
        // Lives on the stack and never reaches the pool, so its destructor alone has to release
        // the holder.
        worker::AnalysisWorker job("never.wav", [](const std::string&, const std::function<void(int)>&) {
            return models::TrackResult{};
        });
        holder = job.signal_holder();
    }
    // The release may be deferred, so the pointer is checked only after pending deletions have
    // run.
    pump_until([] { return true; });
    EXPECT_TRUE(holder.isNull());
}

TEST(WorkerEnvironment, NumericThreadDefaultsFillOnlyAbsentVariables)
{
    // The program's own start already applied them before any thread existed.
    EXPECT_NE(std::getenv("OMP_NUM_THREADS"), nullptr);

    // Sets up one variable that is absent and two that are present. Only the absent one may
    // receive the default of 1; a present one keeps its value, as MKL_NUM_THREADS stays at 4.
    unsetenv("OMP_NUM_THREADS");
    setenv("OPENBLAS_NUM_THREADS", "", 1);
    setenv("MKL_NUM_THREADS", "4", 1);
    worker::apply_numeric_thread_defaults();
    EXPECT_STREQ(std::getenv("OMP_NUM_THREADS"), "1");
    EXPECT_STREQ(std::getenv("OPENBLAS_NUM_THREADS"), "");
    EXPECT_STREQ(std::getenv("MKL_NUM_THREADS"), "4");
}

}  // namespace
