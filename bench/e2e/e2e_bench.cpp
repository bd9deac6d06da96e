// The main road at scale: a folder of 200 generated tracks dropped on the main window, until
// every track is analysed, its quality scanned and the list saved with all results in it.
// Counters:
//   drop_to_saved_s  wall time from the drop to the saved, complete list
//   drop_ms          the drop handler itself (walk, rows, sort, first save), a GUI-thread block
//   max_stall_ms     the longest the window's event loop went without running a 5 ms timer,
//                    drop included: what a user feels as a frozen window
//   max_stall_cpu_ms the most CPU time the GUI thread spent between two ticks: the window's own
//                    work in a stall, apart from time spent waiting for a core on a busy machine
//   peak_rss_mb      the process's peak resident memory (getrusage), window and jobs included
// Tracks are short (BENCH_TRACK_SECONDS each, eight distinct sources copied under 200 names)
// so a run takes about a minute; analysis time grows with length, the stall should not.
// Runs where QT_QPA_PLATFORM says (offscreen by default; xcb under xvfb-run for a real
// display), with the application's font and style sheet, settings and data in a temporary
// folder.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <memory>

#include "app/app.h"
#include "e2e_support.h"
#include "records/history.h"
#include "widgets/widgets.h"
#include "window/deck_view.h"

namespace {

constexpr int TRACKS = 200;
constexpr double BENCH_TRACK_SECONDS = 20.0;
constexpr int SOURCES = 8;

template <class View>
constexpr bool has_import_work = requires(View& v) { v._analysis_queue->_analysis_finished(QString(), QVariant()); };

QApplication& application()
{
    static int argc = 1;
    static char name[] = "zelvar-e2e-bench";
    static char* argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* made = [] {
        auto* application = new QApplication(argc, argv);
        // The font and style sheet the application starts with.
        app::_configure_application_appearance(*application);
        return application;
    }();
    return *made;
}

double peak_rss_mb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

// CPU time of the calling thread, ns.
qint64 gui_thread_cpu_ns()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<qint64>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

bool settled(const deck_view::DeckView& view)
{
    if (!view._analysis_queue->active_workers.isEmpty() || view.results.size() != static_cast<std::size_t>(TRACKS)) return false;
    for (const auto& [key, record] : view.results.entries())
        if (!record.analyzed() || record.quality.state == "pending") return false;
    return true;
}

bool saved_complete(const QString& history_path)
{
    const auto saved = history::load_history(history_path.toStdString());
    if (saved.size() != static_cast<std::size_t>(TRACKS)) return false;
    for (const auto& record : saved)
        if (!record.analyzed() || record.quality.state == "pending") return false;
    return true;
}

void BM_DropToAllAnalysedAndSaved(benchmark::State& state)
{
    if constexpr (!has_import_work<deck_view::DeckView>) {
        state.SkipWithError("the window's analysis queue (import work) is not in this build");
        for (auto _ : state) {
        }
        return;
    } else {
        QTemporaryDir sandbox;
        const QByteArray root = sandbox.path().toUtf8();
        qputenv("XDG_CONFIG_HOME", root + "/config");
        qputenv("XDG_DATA_HOME", root + "/data");
        qputenv("HOME", root + "/home");
        QDir().mkpath(sandbox.path() + QStringLiteral("/run"));
        QFile::setPermissions(sandbox.path() + QStringLiteral("/run"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", root + "/run");
        application();

        // Eight sources of distinct key and tempo, each copied under 25 names in 10 folders.
        const QString folder = sandbox.path() + QStringLiteral("/home/Music/Crate");
        auto specs = e2e::default_tracks();
        QStringList sources;
        for (int i = 0; i < SOURCES; ++i) {
            e2e::TrackSpec spec = specs[static_cast<std::size_t>(i) % specs.size()];
            spec.bpm += i;  // eight tempos
            const QString path = sandbox.path() + QStringLiteral("/src/source_%1.mp3").arg(i);
            const QString failure = e2e::generate_track(path, spec, BENCH_TRACK_SECONDS);
            if (!failure.isEmpty()) {
                state.SkipWithError(failure.toStdString().c_str());
                for (auto _ : state) {
                }
                return;
            }
            sources << path;
        }
        for (int i = 0; i < TRACKS; ++i) {
            const QString target = folder + QStringLiteral("/Box %1/Track %2.mp3").arg(i % 10).arg(i, 3, 10, QChar('0'));
            QDir().mkpath(QFileInfo(target).absolutePath());
            QFile::copy(sources[i % SOURCES], target);
        }

        for (auto _ : state) {
            auto view = std::make_unique<deck_view::DeckView>(std::nullopt);
            view->resize(1600, 1000);
            view->show();
            QTest::qWait(200);
            view->wait_for_restore();

            // The heartbeat: the gap between two ticks, less the interval, is how long the
            // event loop was held.
            QElapsedTimer beat;
            qint64 last = 0;
            qint64 max_gap = 0;
            qint64 last_cpu = gui_thread_cpu_ns();
            qint64 max_cpu = 0;
            QTimer heartbeat;
            heartbeat.setTimerType(Qt::PreciseTimer);
            heartbeat.setInterval(5);
            QObject::connect(&heartbeat, &QTimer::timeout, [&] {
                const qint64 now = beat.nsecsElapsed();
                max_gap = std::max(max_gap, now - last);
                last = now;
                const qint64 cpu = gui_thread_cpu_ns();
                max_cpu = std::max(max_cpu, cpu - last_cpu);
                last_cpu = cpu;
            });

            QElapsedTimer clock;
            clock.start();
            beat.start();
            heartbeat.start();
            // The drop itself is a GUI-thread block; it counts as a stall as well.
            QTimer::singleShot(0, view.get(), [&] {
                QElapsedTimer drop;
                drop.start();
                view->add_paths({folder});
                state.counters["drop_ms"] = static_cast<double>(drop.nsecsElapsed()) / 1e6;
            });
            e2e::wait_until([&] { return settled(*view); }, 30 * 60 * 1000);
            // The end of the run saves at once; later quality reports save through the timer.
            e2e::wait_until([&] { return saved_complete(view->history_path); }, 60 * 1000);
            const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
            heartbeat.stop();
            state.SetIterationTime(seconds);
            state.counters["drop_to_saved_s"] = seconds;
            state.counters["max_stall_ms"] = std::max<double>(0.0, static_cast<double>(max_gap) / 1e6 - 5.0);
            state.counters["max_stall_cpu_ms"] = static_cast<double>(max_cpu) / 1e6;
            state.counters["tracks"] = TRACKS;
            view->hide();
            view.reset();
        }
        state.counters["peak_rss_mb"] = peak_rss_mb();
    }
}
BENCHMARK(BM_DropToAllAnalysedAndSaved)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
