// The window's saved track list and analysis queue at library scale. Goals: restoring 20 000
// records into the shown table (application style sheet applied, up to the end of the
// event-loop turn that paints it) under 2.5 s; a save costs the GUI thread under 20 ms (the
// history worker writes the list); "LƯU THAY ĐỔI" of 500 renamed files among 20 000 under 5 s,
// writing the list once, not once per file; and a drop of 200 three-minute tracks analysed
// and saved with no GUI-thread stall above 100 ms.
//
// The drop run is long (the real engine on every track). ZELVAR_BENCH_DROP_TRACKS and
// ZELVAR_BENCH_DROP_SECONDS shrink it for a quick look (defaults 200 and 180); the pools are
// the window's own unless ZELVAR_BENCH_ANALYSIS_THREADS caps the analysis pool.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QSet>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "app/app.h"
#include "event_loop_turn.h"
#include "records/history.h"
#include "widgets/widgets.h"
#include "window/deck_view.h"

namespace {

using window_bench::finish_event_loop_turn;

constexpr int RECORDS = 20000;

QTemporaryDir& sandbox()
{
    static QTemporaryDir dir;
    return dir;
}

// Threads that make the mixed library: the machine is shared, so not all of it.
constexpr int MIXED_MAKER_THREADS = 4;

int env_int(const char* name, int fallback)
{
    const char* text = std::getenv(name);
    return text && *text ? std::max(1, std::atoi(text)) : fallback;
}

std::vector<models::TrackResult> library()
{
    std::vector<models::TrackResult> out;
    out.reserve(RECORDS);
    for (int i = 0; i < RECORDS; ++i) {
        const std::string path = "/Users/dj/Music/Thư viện/Nghệ sĩ " + std::to_string(i % 700) + "/Bài hát số " +
                                 std::to_string(i) + " - 8A - 128.mp3";
        models::TrackResult r{.path = path,
                              .original_path = path,
                              .status = "Đã phân tích",
                              .bpm = 120.0 + (i % 5000) / 100.0,
                              .bpm_type = "Straight",
                              .musical_key = "A Minor",
                              .camelot = "8A",
                              .energy = 1 + i % 10,
                              .duration = 180.0 + i % 240,
                              .confidence = 0.781,
                              .analysis_engine_version = "2.0.5",
                              .added_at = 1765843200.0 + i * 0.37};
        for (int f = 0; f < 31; ++f) r.features.emplace_back("feature_" + std::to_string(f), f * 0.01);
        r.quality = models::AudioQuality{.codec = "MP3",
                                         .bitrate = 320000,
                                         .sample_rate = 44100,
                                         .channels = 2,
                                         .duration = r.duration,
                                         .state = "valid",
                                         .spectral_cutoff_hz = 19800.0,
                                         .quality_analysis_version = 3,
                                         .source_size = 7'340'032 + i,
                                         .source_mtime_ns = 1'765'843'200'123'456'789LL + i};
        out.push_back(std::move(r));
    }
    return out;
}

// Saves are the history worker's since the list writer moved off the GUI thread; before,
// each save had ended when its call returned.
void wait_for_saves(const QString& path)
{
#if __has_include("window/deck_view_saved_list.h")
    history::wait_for_history_saves(path.toStdString());
#else
    (void)path;
#endif
}

// Calls `painted` on every paint of a widget of `window` (the window itself or a child).
class PaintWatch : public QObject {
   public:
    PaintWatch(QWidget* window, std::function<void()> painted) : window_(window), painted_(std::move(painted))
    {
        qApp->installEventFilter(this);
    }
    ~PaintWatch() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && watched->isWidgetType() &&
            static_cast<QWidget*>(watched)->window() == window_)
            painted_();
        return false;
    }

   private:
    QWidget* window_;
    std::function<void()> painted_;
};

QString library_file()
{
    static const QString path = [] {
        const QString file = sandbox().path() + "/library/history.json";
        history::save_history(file.toStdString(), library());
        return file;
    }();
    return path;
}

// The same library with every file on disk (empty files) and its stored quality facts out of
// date, as after a change of the quality scan's version: the restore starts 20 000 scans.
QString stale_library_file()
{
    static const QString path = [] {
        const QString folder = sandbox().path() + "/stale-music";
        QDir().mkpath(folder);
        std::vector<models::TrackResult> records = library();
        for (std::size_t i = 0; i < records.size(); ++i) {
            const QString file = folder + QString("/Bài hát số %1.mp3").arg(i);
            QFile(file).open(QIODevice::WriteOnly);
            records[i].path = file.toStdString();
            records[i].original_path = records[i].path;
        }
        const QString list = sandbox().path() + "/stale/history.json";
        history::save_history(list.toStdString(), records);
        return list;
    }();
    return path;
}

// Window construction with an empty list: subtract from the restore figure.
void BM_WindowWithoutHistory(benchmark::State& state)
{
    const QString empty = sandbox().path() + "/empty/history.json";
    for (auto _ : state) {
        auto view = std::make_unique<deck_view::DeckView>(empty);
        view->resize(1600, 1000);
        view->show();
        finish_event_loop_turn();
        benchmark::DoNotOptimize(view.get());
    }
}
BENCHMARK(BM_WindowWithoutHistory)->Unit(benchmark::kMillisecond)->Iterations(3);

// Construction with the restore, the window shown, up to the end of the event-loop turn after
// its last row came in (the time). Counters: `constructor_ms`, the constructor alone;
// `first_paint_ms`, from the start of construction to the window's first paint;
// `rows_shown_ms`, to the last restored row in the table; `restored_ms`, to the end of the
// restore, once the scans of stale quality facts are started too (these four of the last run);
// `longest_slice_ms`, the longest the GUI thread was held after the constructor in any run
// (the gap between two ticks of a 5 ms timer, less the interval). Before the list was read in
// the background, the constructor held the GUI thread for all of it and the window painted
// only once every row was in.
void BM_WindowRestore20000(benchmark::State& state)
{
    // Arg 1: every file present with stale facts; the scans report at once (a stand-in reader),
    // so their reports are part of what the GUI thread does meanwhile.
    const bool stale = state.range(0) == 1;
    const QString file = stale ? stale_library_file() : library_file();
    double constructor_ms = 0.0;
    double first_paint_ms = 0.0;
    double rows_shown_ms = 0.0;
    double restored_ms = 0.0;
    double longest_slice_ms = 0.0;
    for (auto _ : state) {
        QElapsedTimer clock;
        qint64 painted = -1;
        qint64 rows_shown = -1;
        qint64 restored = -1;
        qint64 last_tick = 0;
        qint64 worst_gap = 0;
        clock.start();
        auto view = std::make_unique<deck_view::DeckView>(file);
        const qint64 constructed = clock.nsecsElapsed();
        if (stale)
            view->set_job_functions(worker::default_analyze(), [](const std::string&) {
                return models::AudioQuality{.state = "error", .error = "stand-in"};
            });
        PaintWatch watch(view.get(), [&] {
            if (painted < 0) painted = clock.nsecsElapsed();
        });
        QObject::connect(view->table->model(), &QAbstractItemModel::rowsInserted, view.get(), [&] {
            if (view->table->rowCount() == RECORDS) rows_shown = clock.nsecsElapsed();
        });
        QObject::connect(view.get(), &deck_view::DeckView::history_restored, view.get(),
                         [&] { restored = clock.nsecsElapsed(); });
        QTimer ticker;
        ticker.setInterval(5);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            worst_gap = std::max(worst_gap, now - last_tick);
            last_tick = now;
        });
        view->resize(1600, 1000);
        view->show();
        last_tick = clock.nsecsElapsed();
        ticker.start();
        view->wait_for_restore();
        finish_event_loop_turn();
        ticker.stop();
        if (view->results.size() != RECORDS || view->table->rowCount() != RECORDS)
            state.SkipWithError("restore lost records");
        benchmark::DoNotOptimize(view.get());
        constructor_ms = static_cast<double>(constructed) / 1e6;
        first_paint_ms = static_cast<double>(painted) / 1e6;
        rows_shown_ms = static_cast<double>(rows_shown) / 1e6;
        restored_ms = static_cast<double>(restored) / 1e6;
        longest_slice_ms = std::max(longest_slice_ms, static_cast<double>(worst_gap) / 1e6 - 5.0);
        state.PauseTiming();  // tearing the table down is not part of the restore
        view.reset();
        state.ResumeTiming();
    }
    state.counters["constructor_ms"] = constructor_ms;
    state.counters["first_paint_ms"] = first_paint_ms;
    state.counters["rows_shown_ms"] = rows_shown_ms;
    state.counters["restored_ms"] = restored_ms;
    state.counters["longest_slice_ms"] = longest_slice_ms;
}
BENCHMARK(BM_WindowRestore20000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// GUI-thread time of one save of the list, as the timer and the commands call it during a
// run: one record changed since the save before (a result came in). The first save after the
// start is timed on its own (`first_save_ms`): it hands over every record, later ones share
// the unchanged ones with it. The write itself is the history worker's and is waited for
// outside the timing.
void BM_WindowSave20000(benchmark::State& state)
{
    deck_view::DeckView view(library_file());
    view.wait_for_restore();
    view.history_path = sandbox().path() + "/save/history.json";
    // The window's first turns after its start, where it prepares its copies of the records.
    for (int turn = 0; turn < 100; ++turn) finish_event_loop_turn();
    QElapsedTimer first;
    first.start();
    view._save_history();
    const double first_ms = static_cast<double>(first.nsecsElapsed()) / 1e6;
    wait_for_saves(view.history_path);
    int changed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto& entries = view.results.entries();
        models::TrackResult* record = view.results.find(entries[(changed++ * 997) % entries.size()].first);
        record->status = changed % 2 ? "Đã tự sửa tag + tên file" : "Đã phân tích";
        state.ResumeTiming();
        view._save_history();
        state.PauseTiming();
        wait_for_saves(view.history_path);
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    if (view._list_saving->history_saves == 0) state.SkipWithError("nothing saved");
    state.counters["first_save_ms"] = first_ms;
}
BENCHMARK(BM_WindowSave20000)->Unit(benchmark::kMillisecond)->Iterations(10);

// Sample `n` at `rate` of a minor chord on `root` Hz with a click every `beat` samples.
float chord_and_click(std::size_t n, int rate, double root, std::size_t beat)
{
    const double t = static_cast<double>(n) / rate;
    double v = 0.12 * (std::sin(2 * M_PI * root * t) + std::sin(2 * M_PI * root * 1.1892 * t) +
                       std::sin(2 * M_PI * root * 1.4983 * t));
    const std::size_t into = n % beat;
    if (into < 400) v += 0.5 * std::exp(-static_cast<double>(into) / 60.0) * ((n / 3) % 2 ? 1 : -1);
    return static_cast<float>(v);
}

// A chord over clicks at 124 BPM as FLAC (small on disk), distinct per index.
bool write_track(const QString& path, double seconds, int index)
{
    constexpr int rate = 22050;
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.toUtf8().constData(), SFM_WRITE, &info);
    if (!file) return false;
    const double root = 110.0 * std::pow(2.0, (index % 12) / 12.0);
    const std::size_t beat = static_cast<std::size_t>(rate * 60.0 / 124.0);
    std::vector<float> block(rate);
    const auto frames = static_cast<std::size_t>(seconds * rate);
    bool ok = true;
    for (std::size_t start = 0; start < frames && ok; start += block.size()) {
        const std::size_t count = std::min(block.size(), frames - start);
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t n = start + k;
            block[k] = chord_and_click(n, rate, root, beat);
        }
        ok = sf_writef_float(file, block.data(), static_cast<sf_count_t>(count)) == static_cast<sf_count_t>(count);
    }
    return sf_close(file) == 0 && ok;
}

// "LƯU THAY ĐỔI" for 500 selected tracks of a 20 000-track list whose names change by the
// rename pattern: tags written, files renamed, every move kept; wall time of the command up
// to the end of its event-loop turn. `list_writes` counts the whole-list writes it caused.
void BM_SaveChanges500Of20000(benchmark::State& state)
{
    constexpr int RENAMED = 500;
    int list_writes = 0;
    const std::vector<models::TrackResult> all = library();
    for (auto _ : state) {
        state.PauseTiming();
        const QString root = sandbox().path() + "/rename";
        QDir(root).removeRecursively();
        QDir().mkpath(root + "/music");
        std::vector<models::TrackResult> records(all.begin(), all.end() - RENAMED);
        QSet<QString> keys;
        for (int i = 0; i < RENAMED; ++i) {
            const QString file = root + QString("/music/Bài %1.flac").arg(i, 3, 10, QChar('0'));
            if (!write_track(file, 0.3, i)) {
                state.SkipWithError("could not write the tracks");
                return;
            }
            models::TrackResult r = all[static_cast<std::size_t>(i)];
            r.path = file.toStdString();
            r.original_path = r.path;
            r.quality = {};
            records.push_back(std::move(r));
            keys.insert(file);
        }
        const QString file = root + "/state/history.json";
        history::save_history(file.toStdString(), records);
        auto view = std::make_unique<deck_view::DeckView>(file);
        const auto quiet = [](QWidget*, const QString&, const QString&) {};
        view->set_prompts({quiet, quiet});
        deck_view::DeckView::ImportDialogs dialogs = deck_view::DeckView::default_import_dialogs();
        dialogs.question = [](QWidget*, const QString&, const QString&, QMessageBox::StandardButtons,
                              QMessageBox::StandardButton) { return QMessageBox::Yes; };
        view->set_import_dialogs(dialogs);
        view->resize(1600, 1000);
        view->show();
        view->wait_for_restore();
        while (!view->_quality_scans->quality_workers.isEmpty()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        // The window's first turns after the restore, where it prepares its copies of the
        // records (a user takes longer than that to select and click).
        for (int turn = 0; turn < 100; ++turn) finish_event_loop_turn();
        view->table->clearSelection();
        QItemSelection selection;
        for (const QString& key : keys) {
            const int row = view->row_by_path.value(key, -1);
            if (row >= 0) selection.select(view->table->model()->index(row, 0), view->table->model()->index(row, 0));
        }
        view->table->selectionModel()->select(selection, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        int writes = 0;
#if __has_include("window/deck_view_saved_list.h")
        QObject::connect(view->_list_saving->saved_list, &deck_view::SavedListWriter::save_ended, [&] { ++writes; });
#endif
        state.ResumeTiming();
        view->save_all_changes();
        finish_event_loop_turn();
        state.PauseTiming();
        int renamed = 0;
        for (const auto& [key, record] : view->results.entries())
            if (record.original_path && *record.original_path != record.path) ++renamed;
        if (renamed != RENAMED) state.SkipWithError("not every file was renamed");
        wait_for_saves(file);
        QCoreApplication::processEvents();
        list_writes = writes;
        view.reset();
        state.ResumeTiming();
    }
    state.counters["list_writes"] = list_writes;
}
BENCHMARK(BM_SaveChanges500Of20000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Drop of a folder: wall time until every track is analysed, every scan reported and the
// list saved; the largest gap between two ticks of a 5 ms GUI-thread timer is the stall.
// The unsaved span is the longest time the save timer held changes that were in no file
// (files moved by the fix are journalled at once and are not counted here): sampled by the
// same ticks, so it is exact to a tick plus the save that ended it.
void BM_DropFolderAnalyseAndSave(benchmark::State& state)
{
    const int tracks = env_int("ZELVAR_BENCH_DROP_TRACKS", 200);
    const double seconds = env_int("ZELVAR_BENCH_DROP_SECONDS", 180);
    const QString folder = sandbox().path() + "/drop";
    QDir().mkpath(folder);
    for (int i = 0; i < tracks; ++i)
        if (!write_track(folder + QString("/track %1.flac").arg(i, 3, 10, QChar('0')), seconds, i)) {
            state.SkipWithError("could not write the tracks");
            return;
        }
    double stall_ms = 0.0;
    double add_ms = 0.0;
    double start_ms = 0.0;
    double unsaved_ms = 0.0;
    int run_saves = 0;
    for (auto _ : state) {
        QDir(sandbox().path() + "/drop-history").removeRecursively();
        deck_view::DeckView view(sandbox().path() + "/drop-history/history.json");
        // ZELVAR_BENCH_AUTO_FIX=1 writes tags and names after each analysis.
        view.lower_ui.auto_fix_check->setChecked(env_int("ZELVAR_BENCH_AUTO_FIX", 0) == 1);
        if (const char* cap = std::getenv("ZELVAR_BENCH_ANALYSIS_THREADS"))
            view.thread_pool->setMaxThreadCount(std::max(1, std::atoi(cap)));
        QElapsedTimer clock;
        qint64 last = 0;
        qint64 worst = 0;
        bool unsaved = false;
        qint64 unsaved_since = 0;
        qint64 worst_unsaved = 0;
        int saves_seen = view._list_saving->history_saves;
        QTimer ticker;
        ticker.setInterval(5);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            worst = std::max(worst, now - last);
            last = now;
            // A save since the last tick ended the span, even when a new request followed it.
            if (unsaved && (view._list_saving->history_saves != saves_seen || !view._list_saving->history_save_timer->isActive())) {
                worst_unsaved = std::max(worst_unsaved, now - unsaved_since);
                unsaved = false;
            }
            saves_seen = view._list_saving->history_saves;
            if (!unsaved && view._list_saving->history_save_timer->isActive()) {
                unsaved = true;
                unsaved_since = now;
            }
        });
        // The drop and the start of the run are timed on their own (each one turn of the
        // event loop that draws every new row); the stall is the worst gap after them.
        view.actions_ui.auto_analyze_check->setChecked(false);
        clock.start();
        view.add_paths({folder});
        add_ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
        view.analyze_pending();
        start_ms = static_cast<double>(clock.nsecsElapsed()) / 1e6 - add_ms;
        last = clock.nsecsElapsed();
        const int saves_before_run = view._list_saving->history_saves;
        ticker.start();
        while (!(view._analysis_queue->active_workers.isEmpty() && view._quality_scans->quality_workers.isEmpty() &&
                 view.status_label->text().startsWith(QStringLiteral("Hoàn tất"))))
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        run_saves = view._list_saving->history_saves - saves_before_run;
        // The scans of renamed or re-analysed files may leave one coalesced save pending.
        if (view._list_saving->history_save_timer->isActive()) view._save_history();
        ticker.stop();
        if (unsaved) worst_unsaved = std::max(worst_unsaved, clock.nsecsElapsed() - unsaved_since);
        unsaved_ms = static_cast<double>(worst_unsaved) / 1e6;
        stall_ms = std::max(0.0, static_cast<double>(worst) / 1e6 - 5.0);
        state.counters["tracks"] = tracks;
        state.counters["analysed"] =
            static_cast<double>(std::count_if(view.results.entries().begin(), view.results.entries().end(),
                                              [](const auto& entry) { return entry.second.analyzed(); }));
        state.counters["auto_fix"] = view.lower_ui.auto_fix_check->isChecked() ? 1 : 0;
        state.counters["analysis_threads"] = view.thread_pool->maxThreadCount();
    }
    state.counters["add_paths_ms"] = add_ms;
    state.counters["analyze_pending_ms"] = start_ms;
    state.counters["gui_stall_ms"] = stall_ms;
    state.counters["largest_unsaved_ms"] = unsaved_ms;
    state.counters["saves_during_run"] = run_saves;
}
BENCHMARK(BM_DropFolderAnalyseAndSave)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// One track of the mixed library: 30-60 s of 44.1 kHz stereo (a WAV of 60 s is about
// 10.5 MB) as WAV, FLAC, MP3 or M4A by its number; the last two encoded with ffmpeg from a
// WAV. The file written, or empty on failure.
QString write_mixed_track(const QString& folder, int i)
{
    const double seconds = 30.0 + (i * 7) % 31;
    const QString stem = folder + QString("/Bài %1").arg(i, 3, 10, QChar('0'));
    const QString wav = stem + ".wav";
    constexpr int rate = 44100;
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = (i % 4 == 1 ? SF_FORMAT_FLAC : SF_FORMAT_WAV) | SF_FORMAT_PCM_16;
    const QString target = i % 4 == 1 ? stem + ".flac" : wav;
    SNDFILE* file = sf_open(target.toUtf8().constData(), SFM_WRITE, &info);
    if (!file) return {};
    const double root = 110.0 * std::pow(2.0, (i % 12) / 12.0);
    const std::size_t beat = static_cast<std::size_t>(rate * 60.0 / (118.0 + i % 12));
    std::vector<float> block(2 * rate);
    const auto frames = static_cast<std::size_t>(seconds * rate);
    bool ok = true;
    for (std::size_t start = 0; start < frames && ok; start += rate) {
        const std::size_t count = std::min<std::size_t>(rate, frames - start);
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t n = start + k;
            block[2 * k] = block[2 * k + 1] = chord_and_click(n, rate, root, beat);
        }
        ok = sf_writef_float(file, block.data(), static_cast<sf_count_t>(count)) == static_cast<sf_count_t>(count);
    }
    if (sf_close(file) != 0 || !ok) return {};
    if (i % 4 < 2) return target;
    const QString encoded = stem + (i % 4 == 2 ? ".mp3" : ".m4a");
    const QStringList codec = i % 4 == 2 ? QStringList{"-c:a", "libmp3lame", "-b:a", "256k"}
                                         : QStringList{"-c:a", "aac", "-b:a", "256k"};
    QProcess encoder;
    encoder.start("ffmpeg", QStringList{"-hide_banner", "-loglevel", "error", "-threads", "1", "-y", "-i", wav} +
                                codec + QStringList{encoded});
    if (!encoder.waitForFinished(-1) || encoder.exitStatus() != QProcess::NormalExit || encoder.exitCode() != 0)
        return {};
    QFile::remove(wav);
    return encoded;
}

// The mixed library of `tracks` real-size tracks in `folder`, made by a few threads (the
// encoder runs dominate); empty on failure.
QStringList write_mixed_library(const QString& folder, int tracks)
{
    QDir().mkpath(folder);
    std::vector<QString> files(static_cast<std::size_t>(tracks));
    std::atomic<int> next{0};
    std::vector<std::thread> makers;
    for (int t = 0; t < MIXED_MAKER_THREADS; ++t)
        makers.emplace_back([&] {
            for (int i = next++; i < tracks; i = next++) files[static_cast<std::size_t>(i)] = write_mixed_track(folder, i);
        });
    for (auto& maker : makers) maker.join();
    QStringList made;
    for (const QString& file : files) {
        if (file.isEmpty()) return {};
        made << file;
    }
    return made;
}

// The longest gap between two ticks of a 5 ms GUI-thread timer while it runs: the longest
// time the window took no input.
class BlockWatch {
   public:
    BlockWatch()
    {
        ticker_.setInterval(5);
        QObject::connect(&ticker_, &QTimer::timeout, [this] {
            const qint64 now = clock_.nsecsElapsed();
            worst_ = std::max(worst_, now - last_);
            last_ = now;
        });
        clock_.start();
        last_ = clock_.nsecsElapsed();
        ticker_.start();
    }
    double longest_ms() const
    {
        return std::max(0.0, static_cast<double>(std::max(worst_, clock_.nsecsElapsed() - last_)) / 1e6 - 5.0);
    }

   private:
    QTimer ticker_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 worst_ = 0;
};

// An empty folder `name` in the sandbox, made anew for each run.
QString fresh_folder(const QString& name)
{
    const QString folder = sandbox().path() + "/" + name;
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    return folder;
}

// Where the mixed library is made: a folder of the run's own, or ZELVAR_BENCH_MIXED_DIR, which
// keeps it for the next run (runs of two builds then work on the very same files).
QString mixed_source()
{
    const QString kept = qEnvironmentVariable("ZELVAR_BENCH_MIXED_DIR");
    return kept.isEmpty() ? sandbox().path() + "/mixed-source" : kept;
}

// The mixed library of real-size tracks both benchmarks below work on, written once per run
// (or taken as a kept folder holds it).
const QStringList& mixed_library(int tracks)
{
    static const QStringList made = [tracks] {
        QStringList kept;
        for (const QString& name : QDir(mixed_source()).entryList(QDir::Files, QDir::Name))
            kept << mixed_source() + "/" + name;
        return kept.size() == tracks ? kept : write_mixed_library(mixed_source(), tracks);
    }();
    return made;
}

// Analysis of a mixed library of real-size tracks, with the automatic fix (argument 1) or
// without it (0): files analysed per second of wall time and the longest GUI-thread block.
// Goals: block under 100 ms; with the fix at least 85 % of the rate without it.
// ZELVAR_BENCH_MIXED_TRACKS sets the count (default 500).
void BM_AutoFixRunMixed(benchmark::State& state)
{
    const int tracks = env_int("ZELVAR_BENCH_MIXED_TRACKS", 500);
    const QStringList made = mixed_library(tracks);
    if (made.isEmpty()) {
        state.SkipWithError("could not make the tracks (ffmpeg?)");
        return;
    }
    double rate = 0.0;
    double block_ms = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh copy of the library each run: the fix renames the files.
        const QString folder = fresh_folder("mixed-run");
        for (const QString& file : made) QFile::copy(file, folder + "/" + QFileInfo(file).fileName());
        QDir(sandbox().path() + "/mixed-history").removeRecursively();
        deck_view::DeckView view(sandbox().path() + "/mixed-history/history.json");
        view.lower_ui.auto_fix_check->setChecked(state.range(0) == 1);
        view.actions_ui.auto_analyze_check->setChecked(false);
        view.add_paths({folder});
        ::sync();  // the fresh copies on disk first, as a library is
        state.ResumeTiming();
        QElapsedTimer clock;
        clock.start();
        BlockWatch watch;
        view.analyze_pending();
        while (!(view._analysis_queue->active_workers.isEmpty() && view.status_label->text().startsWith(QStringLiteral("Hoàn tất"))))
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        rate = tracks / (static_cast<double>(clock.nsecsElapsed()) / 1e9);
        block_ms = watch.longest_ms();
        state.PauseTiming();
        while (!view._quality_scans->quality_workers.isEmpty()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        state.ResumeTiming();
    }
    state.counters["tracks"] = tracks;
    state.counters["files_per_s"] = rate;
    state.counters["longest_block_ms"] = block_ms;
}
BENCHMARK(BM_AutoFixRunMixed)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// A window listing a fresh copy of the mixed library of real-size tracks, analysed, after the
// records of `others`, with `search` in the search field and the copies' rows selected; made
// with the clock paused. Null when the tracks could not be made.
struct RealSizeWindow {
    QString folder;
    QString history_file;
    std::unique_ptr<deck_view::DeckView> view;
};
RealSizeWindow real_size_window(const std::vector<models::TrackResult>& others, const QString& search)
{
    const QString source = mixed_source();
    RealSizeWindow made;
    made.folder = fresh_folder("save-run");
    std::vector<models::TrackResult> records = others;
    int i = 0;
    for (const QString& name : QDir(source).entryList(QDir::Files)) {
        const QString file = made.folder + "/" + name;
        QFile::copy(source + "/" + name, file);
        models::TrackResult r{.path = file.toStdString(),
                              .original_path = file.toStdString(),
                              .status = "Đã phân tích",
                              .bpm = 118.0 + i % 12,
                              .bpm_type = "Straight",
                              .musical_key = "A Minor",
                              .camelot = "8A",
                              .energy = 1 + i % 10,
                              .duration = 30.0 + (i * 7) % 31,
                              .analysis_engine_version = "2.0.5"};
        records.push_back(std::move(r));
        ++i;
    }
    made.history_file = sandbox().path() + "/save-history/history.json";
    QDir(sandbox().path() + "/save-history").removeRecursively();
    history::save_history(made.history_file.toStdString(), records);
    made.view = std::make_unique<deck_view::DeckView>(made.history_file);
    deck_view::DeckView& view = *made.view;
    const auto quiet = [](QWidget*, const QString&, const QString&) {};
    view.set_prompts({quiet, quiet});
    deck_view::DeckView::ImportDialogs dialogs = deck_view::DeckView::default_import_dialogs();
    dialogs.question = [](QWidget*, const QString&, const QString&, QMessageBox::StandardButtons,
                          QMessageBox::StandardButton) { return QMessageBox::Yes; };
    view.set_import_dialogs(dialogs);
    view.show();
    view.wait_for_restore();
    while (!view._quality_scans->quality_workers.isEmpty()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    view.search_ui.search_input->setText(search);
    // Only the real-size tracks: the others have no files.
    view.table->clearSelection();
    QItemSelection selection;
    for (const auto& [key, record] : view.results.entries())
        if (key.startsWith(made.folder + "/")) {
            const int row = view.row_by_path.value(key, -1);
            if (row >= 0) selection.select(view.table->model()->index(row, 0), view.table->model()->index(row, 0));
        }
    view.table->selectionModel()->select(selection, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // The copies just made are on disk before the clock runs, as a library is: their write
    // back would otherwise share the disk with the action.
    ::sync();
    return made;
}

// Runs `action` from the event loop, as a click starts it, until the status line starts with
// `report`: wall time (ms) and the longest GUI-thread block (ms).
std::pair<double, double> time_action(deck_view::DeckView& view, const std::function<void()>& action,
                                      const QString& report)
{
    QElapsedTimer clock;
    clock.start();
    BlockWatch watch;
    QTimer::singleShot(0, &view, action);
    while (!view.status_label->text().startsWith(report))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    return {static_cast<double>(clock.nsecsElapsed()) / 1e6, watch.longest_ms()};
}

// "LƯU THAY ĐỔI" over the analysed mixed library of real-size tracks, every file tagged and
// renamed, listed after the records of `others` and with `search` in the search field: wall
// time up to the report and the longest GUI-thread block.
void time_real_size_save(benchmark::State& state, const std::vector<models::TrackResult>& others,
                         const QString& search)
{
    const int tracks = env_int("ZELVAR_BENCH_MIXED_TRACKS", 500);
    if (mixed_library(tracks).isEmpty()) {
        state.SkipWithError("could not make the tracks (ffmpeg?)");
        return;
    }
    double wall_ms = 0.0;
    double block_ms = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        RealSizeWindow made = real_size_window(others, search);
        deck_view::DeckView& view = *made.view;
        state.ResumeTiming();
        std::tie(wall_ms, block_ms) =
            time_action(view, [&] { view.save_all_changes(); }, QStringLiteral("Đã lưu thay đổi cho"));
        state.PauseTiming();
        int renamed = 0;
        for (const auto& [key, record] : view.results.entries())
            if (record.original_path && *record.original_path != record.path) ++renamed;
        state.counters["renamed"] = renamed;
        wait_for_saves(made.history_file);
        made.view.reset();
        state.ResumeTiming();
    }
    state.counters["tracks"] = tracks;
    state.counters["wall_ms"] = wall_ms;
    state.counters["longest_block_ms"] = block_ms;
}

// Goal: 500 files under 5 s on 8 cores, no block above 100 ms.
void BM_SaveChangesRealSize(benchmark::State& state)
{
    time_real_size_save(state, {}, QString());
}
BENCHMARK(BM_SaveChangesRealSize)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The same 500 files among 20 000 more records, without (argument 0) and with (1) a search
// text in the field that most rows do not match: each renamed file draws its row again, and a
// draw must not filter the whole table. Goals: with the search text within 1.5 times the wall
// time without it, no block above 100 ms.
void BM_SaveChangesRealSizeOf20500(benchmark::State& state)
{
    static const std::vector<models::TrackResult> others = library();
    time_real_size_save(state, others, state.range(0) == 1 ? QStringLiteral("bài 0") : QString());
}
BENCHMARK(BM_SaveChangesRealSizeOf20500)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
// "Sao chép" (argument 0) and "Di chuyển" (1) of the 500 real-size files among 20 000 more
// records, with a search text set, into a folder of the same disk: wall time up to the report
// and the longest GUI-thread block. Goal: no block above 100 ms, whatever the batch.
void BM_CopyOrMoveRealSizeOf20500(benchmark::State& state)
{
    static const std::vector<models::TrackResult> others = library();
    const int tracks = env_int("ZELVAR_BENCH_MIXED_TRACKS", 500);
    if (mixed_library(tracks).isEmpty()) {
        state.SkipWithError("could not make the tracks (ffmpeg?)");
        return;
    }
    const bool move = state.range(0) == 1;
    double wall_ms = 0.0;
    double block_ms = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        RealSizeWindow made = real_size_window(others, QStringLiteral("bài 0"));
        deck_view::DeckView& view = *made.view;
        const QString target = fresh_folder("copy-target");
        deck_view::DeckView::ActionDialogs dialogs = deck_view::DeckView::default_action_dialogs();
        dialogs.choose_folder = [target](QWidget*, const QString&, const QString&) { return target; };
        view.set_action_dialogs(dialogs);
        state.ResumeTiming();
        if (move)
            std::tie(wall_ms, block_ms) =
                time_action(view, [&] { view.move_selected_to_folder(); }, QStringLiteral("Đã di chuyển"));
        else
            std::tie(wall_ms, block_ms) =
                time_action(view, [&] { view.copy_selected_to_folder(); }, QStringLiteral("Đã sao chép"));
        state.PauseTiming();
        state.counters["files_there"] = static_cast<double>(QDir(target).entryList(QDir::Files).size());
        wait_for_saves(made.history_file);
        made.view.reset();
        state.ResumeTiming();
    }
    state.counters["tracks"] = tracks;
    state.counters["wall_ms"] = wall_ms;
    state.counters["longest_block_ms"] = block_ms;
}
BENCHMARK(BM_CopyOrMoveRealSizeOf20500)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

int main(int argc, char** argv)
{
    // Settings and data of the benchmark stay in its own temporary folder.
    const QByteArray root = sandbox().path().toUtf8();
    qputenv("XDG_CONFIG_HOME", root + "/config");
    qputenv("XDG_DATA_HOME", root + "/data");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // The font and style sheet the application starts with.
    app::_configure_application_appearance(application);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

