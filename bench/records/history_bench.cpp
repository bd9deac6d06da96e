// Saving and loading the track list with 20 000 analysed records. Goals: a record takes at
// most 1.2 KB of the file, a load under 1 s (restoring the window must show its rows within
// 2.5 s); the whole save runs on the history worker, so its time bounds how stale the file
// gets, not the window. A journal append (one per moved or analysed track, GUI thread) costs
// what one record does, whatever the list's size.
#include <benchmark/benchmark.h>

#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "records/history.h"

namespace {

constexpr int RECORDS = 20000;
constexpr int ENERGY_COMPONENTS = 31;  // what an energy rating carries per track

std::vector<models::TrackResult> library()
{
    std::vector<models::TrackResult> out;
    out.reserve(RECORDS);
    for (int i = 0; i < RECORDS; ++i) {
        const std::string path = "/Users/dj/Music/Thư viện/Nghệ sĩ " + std::to_string(i % 700) + "/Album " +
                                 std::to_string(i % 90) + "/Bài hát số " + std::to_string(i) + " - 8A - 128.mp3";
        models::TrackResult r{.path = path,
                              .original_path = path,
                              .status = "Đã phân tích",
                              .bpm = 120.0 + (i % 5000) / 100.0,
                              .bpm_type = "Straight",
                              .bpm_min = 119.87,
                              .bpm_max = 128.25,
                              .grid_confidence = 0.873,
                              .time_signature = "4/4",
                              .bpm_note = "Nhịp ổn định",
                              .musical_key = "A Minor",
                              .camelot = "8A",
                              .energy = 1 + i % 10,
                              .duration = 180.0 + i % 240,
                              .confidence = 0.781,
                              .analysis_engine_version = "2.0.5",
                              .added_at = 1765843200.0 + i * 0.37};
        for (int k = 0; k < ENERGY_COMPONENTS; ++k)
            r.features.emplace_back("component_" + std::to_string(k), 0.01 * k + i * 1e-6);
        r.quality = models::AudioQuality{.codec = "MP3",
                                         .bitrate = 320000,
                                         .sample_rate = 44100,
                                         .bit_depth = 16,
                                         .channels = 2,
                                         .duration = 180.02,
                                         .state = "valid",
                                         .spectral_cutoff_hz = 19875.3,
                                         .nyquist_hz = 22050.0,
                                         .high_band_energy_db = -58.4,
                                         .cutoff_confidence = 0.91,
                                         .analyzed_frames = 7938000,
                                         .valid_frames = 7800000,
                                         .quality_analysis_version = 3,
                                         .source_size = 7200000 + i,
                                         .source_mtime_ns = 1765843200123456789LL + i,
                                         .reason = "Dải tần đầy đủ"};
        out.push_back(std::move(r));
    }
    return out;
}

void BM_SaveHistory20000(benchmark::State& state)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("history.json").toStdString();
    const auto records = library();
    for (auto _ : state) history::save_history(path, records);
    const auto bytes = static_cast<double>(QFileInfo(QString::fromStdString(path)).size());
    state.counters["file_mb"] = bytes / 1e6;
    state.counters["bytes_per_record"] = bytes / RECORDS;
}
BENCHMARK(BM_SaveHistory20000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadHistory20000(benchmark::State& state)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("history.json").toStdString();
    history::save_history(path, library());
    for (auto _ : state) {
        auto loaded = history::load_history(path);
        if (loaded.size() != RECORDS) state.SkipWithError("records lost");
        benchmark::DoNotOptimize(loaded);
    }
}
BENCHMARK(BM_LoadHistory20000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One renamed record appended to the journal of a 20 000-record list (the worker syncs it). The
// journal is emptied by a save every 200 appends, as the window's periodic saves do.
void BM_AppendHistoryChange20000(benchmark::State& state)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("history.json").toStdString();
    const auto records = library();
    history::save_history(path, records);
    models::TrackResult moved = records[RECORDS / 2];
    int appended = 0;
    for (auto _ : state) {
        moved.path = records[RECORDS / 2].path + std::to_string(appended);
        if (!history::append_history_change(path, records[RECORDS / 2].path, moved))
            state.SkipWithError("no journal");
        if (++appended % 200 == 0) {
            state.PauseTiming();
            history::save_history(path, records);
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_AppendHistoryChange20000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The read at start of a 20 000-record list whose journal holds `range(0)` changes (a kill or a
// full disk after many results): applying them must cost about what reading them does, not
// the list's size once per line.
void BM_ReadHistoryWithJournal20000(benchmark::State& state)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("history.json").toStdString();
    const auto records = library();
    history::save_history(path, records);
    const auto lines = static_cast<int>(state.range(0));
    for (int i = 0; i < lines; ++i) {
        // Every 20th record moved once, spread over the list.
        const auto& listed = records[static_cast<std::size_t>(i) * (RECORDS / std::max(1, lines))];
        models::TrackResult moved = listed;
        moved.path = listed.path + ".moved";
        history::append_history_change(path, listed.path, moved);
    }
    for (auto _ : state) {
        const history::HistoryRead read = history::read_history(path);
        if (read.records.size() != RECORDS || !read.complete) state.SkipWithError("records lost");
        benchmark::DoNotOptimize(read);
    }
}
BENCHMARK(BM_ReadHistoryWithJournal20000)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A journal append (the GUI thread's part of a rename or a result) while the saved-list worker
// saves a 2 000-record list again and again, each save ending with a trim of the journal that
// rewrites and syncs the lines appended meanwhile. Counters: the appends' percentiles in ms.
void BM_AppendWhileTrimming(benchmark::State& state)
{
    constexpr int LISTED = 2000;
    QTemporaryDir dir;
    const std::string path = dir.filePath("history.json").toStdString();
    auto records = library();
    records.resize(LISTED);
    history::save_history(path, records);
    std::atomic<bool> stop{false};
    std::thread saver([&] {
        while (!stop) history::save_history(path, records);
    });
    std::vector<double> ms;
    models::TrackResult moved = records[LISTED / 2];
    for (auto _ : state) {
        moved.path = records[LISTED / 2].path + std::to_string(ms.size());
        const auto start = std::chrono::steady_clock::now();
        if (!history::append_history_change(path, records[LISTED / 2].path, moved)) state.SkipWithError("no journal");
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        // About the pace of results in a run: the append, not the loop, is measured.
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        state.ResumeTiming();
    }
    stop = true;
    saver.join();
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double share) {
        return ms.empty() ? 0.0 : ms[static_cast<std::size_t>(share * (ms.size() - 1))];
    };
    state.counters["p50_ms"] = at(0.5);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = at(1.0);
}
BENCHMARK(BM_AppendWhileTrimming)->Iterations(400)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
