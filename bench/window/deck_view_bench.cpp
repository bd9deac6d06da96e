// The main window at library scale: 20 000 records in the track table. Runs offscreen with
// its settings store in a temporary folder.
//   BM_BuildRows       all rows built from the records (restore and every sort rebuild them)
//   BM_FilterKeystroke one filter pass for a two-letter query
//   BM_SortByKey       one header click on KEY (order the records, rebuild every row)
//   BM_ScrollStall     the longest single scroll step (scroll + repaint) over the whole table,
//                      reported as the counter max_stall_ms

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QScrollBar>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>

#include "widgets/widgets.h"
#include "window/deck_view.h"

namespace {

constexpr int RECORDS = 20000;

std::vector<models::TrackResult> library()
{
    static const char* artists[] = {"Sơn Tùng", "Hà Anh Tuấn", "Mỹ Tâm",     "Daft Punk",
                                    "Đen Vâu",  "Avicii",      "Bích Phương"};
    static const char* keys[] = {"A Minor", "C Major", "F# Minor", "D Major", "G# Minor", ""};
    static const char* codes[] = {"8A", "8B", "11A", "10B", "1A", ""};
    std::vector<models::TrackResult> records;
    records.reserve(RECORDS);
    for (int i = 0; i < RECORDS; ++i) {
        const std::string name = std::string(artists[i % 7]) + " - Bài hát số " + std::to_string(i) + ".mp3";
        models::TrackResult r{.path = "/srv/music/" + std::to_string(i % 50) + "/" + name};
        r.added_at = 1.7e9 + i;
        r.musical_key = keys[i % 6];
        r.camelot = codes[i % 6];
        // Where the time goes: without codes there are no chip widgets.
        if (qEnvironmentVariableIsSet("ZELVAR_BENCH_NO_CHIPS")) r.camelot.clear();
        if (!r.camelot.empty()) {
            r.bpm = 120.0 + (i % 20);
            r.energy = 1 + i % 10;
            r.confidence = 0.5 + (i % 50) / 100.0;
        }
        r.duration = 180.0 + i % 200;
        records.push_back(std::move(r));
    }
    return records;
}

struct Fixture {
    QTemporaryDir sandbox;
    std::unique_ptr<deck_view::DeckView> view;
    Fixture()
    {
        qputenv("XDG_CONFIG_HOME", sandbox.path().toUtf8() + "/config");
        qputenv("XDG_DATA_HOME", sandbox.path().toUtf8() + "/data");
        view = std::make_unique<deck_view::DeckView>(sandbox.path() + "/history.json");
        view->resize(1600, 1000);
        for (auto& r : library()) {
            const QString key = QString::fromStdString(r.path);
            view->results.insert(key, std::move(r));
        }
    }
    void rebuild() { view->_sort_tracks(false); }
};

Fixture& fixture()
{
    static Fixture* made = new Fixture();
    return *made;
}

void BM_BuildRows(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) f.rebuild();
    state.counters["rows"] = f.view->table->rowCount();
}
BENCHMARK(BM_BuildRows)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FilterKeystroke(benchmark::State& state)
{
    auto& f = fixture();
    if (f.view->table->rowCount() != RECORDS) f.rebuild();
    bool flip = false;
    for (auto _ : state) {
        f.view->filter_tracks(flip ? QStringLiteral("ha") : QStringLiteral("son"));
        flip = !flip;
    }
    f.view->filter_tracks(QString());
}
BENCHMARK(BM_FilterKeystroke)->Unit(benchmark::kMillisecond)->Iterations(10);

// The text half of a filter pass alone: every row's haystack folded and searched.
void BM_FilterTextOnly(benchmark::State& state)
{
    const auto records = library();
    const QString needle = deck_view::searchable_text(QStringLiteral("son"));
    for (auto _ : state) {
        int hits = 0;
        for (const auto& r : records) hits += deck_view::searchable_text(deck_view::track_haystack(r)).contains(needle);
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_FilterTextOnly)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_SortByKey(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) f.view->_handle_table_header_click(4);
}
BENCHMARK(BM_SortByKey)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ScrollStall(benchmark::State& state)
{
    auto& f = fixture();
    if (f.view->table->rowCount() != RECORDS) f.rebuild();
    f.view->show();
    QCoreApplication::processEvents();
    double worst = 0.0;
    for (auto _ : state) {
        QScrollBar* bar = f.view->table->verticalScrollBar();
        const int step = std::max(1, bar->maximum() / 200);
        for (int value = 0; value <= bar->maximum(); value += step) {
            const auto start = std::chrono::steady_clock::now();
            bar->setValue(value);
            f.view->table->viewport()->repaint();
            QCoreApplication::processEvents();
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            worst = std::max(worst, ms);
        }
    }
    state.counters["max_stall_ms"] = worst;
}
BENCHMARK(BM_ScrollStall)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
