// The main window at library scale: 20 000 records in the track table, as a user has it: the
// window shown, the application's font and style sheet applied, and every action timed up to
// the end of the event-loop turn that follows it (the delayed layout, the paint), which is
// where a shown table spends what a hidden one never pays. Runs offscreen unless
// QT_QPA_PLATFORM says otherwise, with its settings store in a temporary folder.
//   BM_BuildRows       all rows built from the records into an empty table (as the restore does)
//   BM_FilterKeystroke one keystroke in the search field; the keystrokes alternate between a
//                      query and the empty field (the Backspace that brings every row back);
//                      counter max_ms is the slowest keystroke, filter_pass_ms the mean time of
//                      the pass alone (the rest is the layout and paint that follow)
//   BM_SortByKey       one header click on KEY (order the records, rebuild every row)
//   BM_ScrollStall     the longest single scroll step (scroll + paint) over the whole table,
//                      reported as the counter max_stall_ms
//   BM_FontZoomStep    one font-zoom step (new style sheet, its layout pass, the paint)
//   BM_InputHeldLook   the window's content greyed, or back, for a long wait for its writes
//   BM_DropOntoLibrary 500 files dropped onto the listed ones, until the analysis run has
//                      started (the jobs are held, so no result lands while it is timed); the
//                      library's tracks without a key code are not on disk and are marked
//                      missing by that start, as a moved library's would be
//   BM_RemoveHalfFromTheList every other track taken off the list in one action
//   BM_RemoveRowsOf20500 the rows a search shows, selected with Ctrl+A among 20 500, taken off
//                      the list or deleted: 500 or 4 000 of them, one block or every other row;
//                      gui_block_ms the longest GUI-thread turn, the table's paint after the
//                      removal included (action_ms up to the report, paint_ms the paint's
//                      turn), felt_ms from the action to the end of the paint that shows its
//                      outcome, which follows it at once; goal under 100 ms for both. Under
//                      QT_QPA_PLATFORM=xcb this is the real window on a display, its flush
//                      to the screen in the paint.
//   BM_SelectAll       Ctrl+A on the table, up to the selection counter and the paint: with
//                      every row shown, and with a search that shows every 7th row (each shown
//                      row its own run between hidden ones); counter selected is the count
// The same actions with each of three selections a DJ has (argument `selection`: 0 one row,
// 1 every row, 2 every other row), the way the selection carries over being the cost:
//   BM_SortSelected    one header click on TRACK, KEY or DECKMARK; goal under 300 ms
//   BM_AddSelected     500 files added to the list (scans held; no analysis); goal under 500 ms
//   BM_SelectAllSelected Ctrl+A over the selection; goal under 50 ms
//   BM_FilterSelected  typing "s", "so", "son" and widening back to the empty field, one
//                      keystroke a time; max_ms the slowest; goal under 30 ms
//   BM_ZoomSelected    one font-zoom step; goal under 100 ms
//   BM_AutoAnalyseRun  500 short generated tracks dropped and analysed by the real engine (fix
//                      off); gui_block_ms is the longest turn of the GUI thread after the drop
//                      and the start of the run (add_ms, start_ms), seen by a 5 ms timer (its
//                      interval taken off); goal under 100 ms
//   BM_SortDuringAutoFixRun header clicks while an auto-fix run of 500 files reports into the
//                      rows, and after it: sort_ms, sort_after_ms (goal: the same, under 300 ms;
//                      the first sort after the add, before the run, is sort_after_add_ms)
//                      and the run's longest GUI-thread turn without a click, run_turn_ms
//                      (goal under 100 ms)
//   BM_AddChosenFiles  "THÊM NHẠC" with 1 500 files handed over by the dialog, onto an empty
//                      list and onto the 20 000: gui_block_ms the longest GUI-thread turn until
//                      all are listed and their analysis started; goal under 100 ms
// ZELVAR_BENCH_RECORDS changes the library size (a quick look, or code that cannot take 20 000);
// ZELVAR_BENCH_NO_CHIPS=1 leaves the key codes out.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QItemSelection>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QScrollBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <thread>

#include "app/app.h"
#include "event_loop_turn.h"
#include "widgets/widgets.h"
#include "window/deck_view.h"

namespace {

using window_bench::finish_event_loop_turn;

constexpr int DROPPED_FILES = 500;

int records_wanted()
{
    const char* text = std::getenv("ZELVAR_BENCH_RECORDS");
    return text && *text ? std::max(1, std::atoi(text)) : 20000;
}

std::vector<models::TrackResult> library(int count)
{
    static const char* artists[] = {"Sơn Tùng", "Hà Anh Tuấn", "Mỹ Tâm",     "Daft Punk",
                                    "Đen Vâu",  "Avicii",      "Bích Phương"};
    static const char* keys[] = {"A Minor", "C Major", "F# Minor", "D Major", "G# Minor", ""};
    static const char* codes[] = {"8A", "8B", "11A", "10B", "1A", ""};
    std::vector<models::TrackResult> records;
    records.reserve(count);
    for (int i = 0; i < count; ++i) {
        const std::string name = std::string(artists[i % 7]) + " - Bài hát số " + std::to_string(i) + ".mp3";
        models::TrackResult r{.path = "/srv/music/" + std::to_string(i % 50) + "/" + name};
        r.added_at = 1.7e9 + i;
        r.musical_key = keys[i % 6];
        r.camelot = codes[i % 6];
        // Where the time goes: without codes there are no chips.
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

double elapsed_ms(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct Fixture {
    QTemporaryDir sandbox;
    std::unique_ptr<deck_view::DeckView> view;
    int records = records_wanted();
    Fixture()
    {
        view = std::make_unique<deck_view::DeckView>(sandbox.path() + "/history.json");
        view->wait_for_restore();
        view->resize(1600, 1000);
        view->show();
        finish_event_loop_turn();
        for (auto& r : library(records)) {
            const QString key = QString::fromStdString(r.path);
            view->results.insert(key, std::move(r));
        }
        // A restored list is saved once here: the saved-list writer then holds its copy of
        // every record, as it does after a restore, and a later save copies what changed.
        view->_save_history();
    }
    void rebuild()
    {
        view->_sort_tracks(false);
        finish_event_loop_turn();
    }
    void ensure_rows()
    {
        if (view->table->rowCount() != static_cast<int>(view->results.size())) rebuild();
    }
};

Fixture& fixture()
{
    static Fixture* made = new Fixture();
    return *made;
}

void BM_BuildRows(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        // A sort moves the rows it has; this times drawing every row, as a restore does.
        state.PauseTiming();
        f.view->table->setRowCount(0);
        f.view->row_by_path.clear();
        finish_event_loop_turn();
        state.ResumeTiming();
        f.rebuild();
    }
    state.counters["rows"] = f.view->table->rowCount();
}
BENCHMARK(BM_BuildRows)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FilterKeystroke(benchmark::State& state)
{
    auto& f = fixture();
    f.ensure_rows();
    const QStringList keystrokes{QStringLiteral("son"), QString(), QStringLiteral("ha"), QString()};
    int next = 0;
    double worst = 0.0;
    double in_filter = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        f.view->search_ui.search_input->setText(keystrokes[next++ % keystrokes.size()]);
        in_filter += elapsed_ms(start);
        finish_event_loop_turn();
        worst = std::max(worst, elapsed_ms(start));
    }
    f.view->search_ui.search_input->clear();
    finish_event_loop_turn();
    state.counters["max_ms"] = worst;
    // The pass itself, apart from the layout and paint of the turn after it.
    state.counters["filter_pass_ms"] = in_filter / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FilterKeystroke)->Unit(benchmark::kMillisecond)->Iterations(8);

// The text half of a filter pass alone: every row's haystack folded and searched.
void BM_FilterTextOnly(benchmark::State& state)
{
    const auto records = library(records_wanted());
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
    f.ensure_rows();
    for (auto _ : state) {
        f.view->_handle_table_header_click(4);
        finish_event_loop_turn();
    }
}
BENCHMARK(BM_SortByKey)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ScrollStall(benchmark::State& state)
{
    auto& f = fixture();
    f.ensure_rows();
    double worst = 0.0;
    for (auto _ : state) {
        QScrollBar* bar = f.view->table->verticalScrollBar();
        const int step = std::max(1, bar->maximum() / 200);
        for (int value = 0; value <= bar->maximum(); value += step) {
            const auto start = std::chrono::steady_clock::now();
            bar->setValue(value);
            f.view->table->viewport()->repaint();
            finish_event_loop_turn();
            worst = std::max(worst, elapsed_ms(start));
        }
    }
    state.counters["max_stall_ms"] = worst;
}
BENCHMARK(BM_ScrollStall)->Unit(benchmark::kMillisecond)->Iterations(1);

// Up one step, down one step, and so on; the coalesced reflow that follows a step runs at
// once instead of after its idle delay.
void BM_FontZoomStep(benchmark::State& state)
{
    auto& f = fixture();
    f.ensure_rows();
    const int base = f.view->_font_zoom_steps;
    bool up = true;
    for (auto _ : state) {
        f.view->_apply_font_zoom(up ? base + 1 : base, false);
        f.view->_perform_layout_reflow();
        finish_event_loop_turn();
        up = !up;
    }
    f.view->_apply_font_zoom(base, false);
    f.view->_perform_layout_reflow();
    finish_event_loop_turn();
}
BENCHMARK(BM_FontZoomStep)->Unit(benchmark::kMillisecond)->Iterations(4);

// The busy look of a long wait for the writer, on (even iterations) or off, as the window takes
// it between two files of a batch: the window's content greyed or back, up to the paint.
void BM_InputHeldLook(benchmark::State& state)
{
    auto& f = fixture();
    f.ensure_rows();
    bool held = true;
    for (auto _ : state) {
        f.view->_change_writing->_show_input_held(held);
        finish_event_loop_turn();
        held = !held;
    }
    f.view->_change_writing->_show_input_held(false);
    finish_event_loop_turn();
}
BENCHMARK(BM_InputHeldLook)->Unit(benchmark::kMillisecond)->Iterations(4);

// A new folder of small files per iteration, dropped with automatic analysis on. The jobs
// wait at a gate until the timing ends, then run out and their reports are taken in.
void BM_DropOntoLibrary(benchmark::State& state)
{
    auto& f = fixture();
    f.ensure_rows();
    std::atomic<bool> gate{false};
    const auto wait_gate = [&gate] {
        while (!gate.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    f.view->set_job_functions(
        [wait_gate](const std::string& path, const std::function<void(int)>&) {
            wait_gate();
            // Analysed, so the next round queues only its own files.
            return models::TrackResult{.path = path,
                                       .original_path = path,
                                       .bpm = 128.0,
                                       .musical_key = "A Minor",
                                       .camelot = "8A",
                                       .energy = 6};
        },
        [wait_gate](const std::string&) {
            wait_gate();
            return models::AudioQuality{};
        });
    f.view->actions_ui.auto_analyze_check->setChecked(true);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString folder = f.sandbox.path() + QStringLiteral("/drop%1").arg(round++);
        QDir().mkpath(folder);
        for (int i = 0; i < DROPPED_FILES; ++i) {
            QFile file(folder + QStringLiteral("/Bài mới %1.mp3").arg(i, 3, 10, QChar('0')));
            if (file.open(QIODevice::WriteOnly)) file.write("x");
        }
        gate = false;
        state.ResumeTiming();
        f.view->add_paths({folder});
        while (f.view->_analysis_queue->active_workers.isEmpty()) QCoreApplication::processEvents(QEventLoop::AllEvents);
        finish_event_loop_turn();
        state.PauseTiming();
        gate = true;
        for (QThreadPool* pool : {f.view->thread_pool, f.view->quality_thread_pool}) pool->waitForDone();
        while (!f.view->_analysis_queue->active_workers.isEmpty()) QCoreApplication::processEvents(QEventLoop::AllEvents);
        finish_event_loop_turn();
        state.ResumeTiming();
    }
    gate = true;
    state.counters["rows"] = f.view->table->rowCount();
}
BENCHMARK(BM_DropOntoLibrary)->Unit(benchmark::kMillisecond)->Iterations(2);

// Every other track taken off the list at once (the selection's "remove from the list"); the
// records go back between iterations.
void BM_RemoveHalfFromTheList(benchmark::State& state)
{
    auto& f = fixture();
    f.ensure_rows();
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<models::TrackResult> kept;
        QStringList keys;
        int index = 0;
        for (const auto& [key, record] : f.view->results.entries()) {
            kept.push_back(record);
            if (index++ % 2 == 0) keys << key;
        }
        state.ResumeTiming();
        f.view->_remove_results_from_table(keys);
        finish_event_loop_turn();
        state.PauseTiming();
        state.counters["removed"] = static_cast<double>(keys.size());
        for (auto& record : kept) {
            const QString key = QString::fromStdString(record.path);
            if (!f.view->results.contains(key)) f.view->results.insert(key, std::move(record));
        }
        f.rebuild();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RemoveHalfFromTheList)->Unit(benchmark::kMillisecond)->Iterations(1);

// A list of 20 000 library records and 500 more, `chosen` of the 20 500 named so that the
// search "bài chọn" shows exactly them: every other row from the top (scattered), or one block
// in the middle (adjacent). The chosen rows are selected with Ctrl+A over that search, as a
// user picks them. `on_disk` makes the chosen files (empty) in `folder`, for a deletion.
// Returns the chosen keys. The fixture's own records are put back by restore_library.
QStringList list_with_chosen_rows(Fixture& f, int chosen, bool scattered, const QString& folder, bool on_disk)
{
    constexpr int EXTRA_RECORDS = 500;
    std::vector<models::TrackResult> others = library(f.records + EXTRA_RECORDS);
    const int total = static_cast<int>(others.size());
    const int first = scattered ? 0 : (total - chosen) / 2;
    const int stride = scattered ? 2 : 1;
    QDir().mkpath(folder);
    f.view->search_ui.search_input->clear();
    f.view->table->clearSelection();
    f.view->table->setRowCount(0);
    f.view->row_by_path.clear();
    f.view->results.clear();
    QStringList keys;
    for (int i = 0; i < total; ++i) {
        models::TrackResult r = std::move(others[static_cast<std::size_t>(i)]);
        const int from_first = i - first;
        if (from_first >= 0 && from_first % stride == 0 && from_first / stride < chosen) {
            const QString path = folder + QStringLiteral("/Bài chọn %1.mp3").arg(i, 5, 10, QChar('0'));
            if (on_disk) {
                QFile file(path);
                if (file.open(QIODevice::WriteOnly)) file.write("x");
            }
            r.path = path.toStdString();
            keys << path;
        }
        const QString key = QString::fromStdString(r.path);
        f.view->results.insert(key, std::move(r));
    }
    f.view->_append_missing_rows();
    // Saved once, as a list the window has shown for a while is: a save then copies only
    // the records that changed.
    f.view->_save_history();
    finish_event_loop_turn();
    f.view->search_ui.search_input->setText(QStringLiteral("bài chọn"));
    f.view->table->setFocus();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier);
    QCoreApplication::sendEvent(f.view->table, &press);
    finish_event_loop_turn();
    return keys;
}

// The fixture's 20 000 library records back in the table, as the other benchmarks expect them.
void restore_library(Fixture& f)
{
    f.view->search_ui.search_input->clear();
    f.view->table->clearSelection();
    f.view->table->setRowCount(0);
    f.view->row_by_path.clear();
    f.view->results.clear();
    for (auto& r : library(f.records)) {
        const QString key = QString::fromStdString(r.path);
        f.view->results.insert(key, std::move(r));
    }
    f.rebuild();
}

// What an action costs the GUI thread (ms): the longest turn from the action up to its report
// (action_ms), the table's paint that follows (paint_ms, and how many paints), the longest
// turn of all (longest_ms), and as the user feels it, from the action's start to the end of
// the first paint that shows its outcome (felt_ms): the action and its paint run back to back.
struct TurnFigures {
    double action_ms = 0.0;
    double paint_ms = 0.0;
    int paints = 0;
    double longest_ms = 0.0;
    double felt_ms = 0.0;
    double call_ms = 0.0;  // the action's call alone
};

// Runs `action` from the event loop, as a menu entry starts it, until the status line starts
// with `report`, the turn after it has ended and the table has painted what changed.
TurnFigures longest_turn_of(Fixture& f, const std::function<void()>& action, const QString& report)
{
    f.view->status_label->setText(QString());
    window_bench::PaintWatch paints(*f.view->table->viewport());
    window_bench::LongestTurn turns;
    turns.start();
    qint64 started_ns = 0;
    qint64 called_ns = 0;
    QTimer::singleShot(0, f.view.get(), [&] {
        // Counted from the action on: a paint still due from before it (the selection's) is not its paint.
        paints.start();
        started_ns = paints.now_ns();
        action();
        called_ns = paints.now_ns() - started_ns;
    });
    while (!f.view->status_label->text().startsWith(report))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    finish_event_loop_turn();
    TurnFigures figures;
    turns.count_the_turn_under_way();
    figures.action_ms = turns.longest_ms();
    paints.wait_for_paint();
    turns.count_the_turn_under_way();
    turns.stop();
    figures.paint_ms = paints.longest_ms();
    figures.paints = paints.paints();
    figures.longest_ms = turns.longest_ms();
    figures.felt_ms = static_cast<double>(paints.first_painted_ns() - started_ns) / 1e6;
    figures.call_ms = static_cast<double>(called_ns) / 1e6;
    return figures;
}

// "Xóa khỏi danh sách app" (argument action 0) and "Xóa hẳn file khỏi máy…" (1) of the rows a
// search shows and Ctrl+A selects among 20 500: `removed` of them, every other row from the top
// (layout 1, scattered) or one block (0, adjacent). gui_block_ms is the longest turn of the GUI
// thread from the action to the turn after its report; goal under 100 ms whatever the layout.
// The deletion removes real (empty) files, 500 of them.
void BM_RemoveRowsOf20500(benchmark::State& state)
{
    auto& f = fixture();
    const int removed = static_cast<int>(state.range(0));
    const bool scattered = state.range(1) == 1;
    const bool delete_files = state.range(2) == 1;
    const QString folder = f.sandbox.path() + QStringLiteral("/chosen");
    deck_view::DeckView::ActionDialogs dialogs = deck_view::DeckView::default_action_dialogs();
    dialogs.ask = [](QWidget*, QMessageBox::Icon, const QString&, const QString&, QMessageBox::StandardButton) {
        return QMessageBox::Yes;
    };
    f.view->set_action_dialogs(dialogs);
    TurnFigures worst;
    for (auto _ : state) {
        state.PauseTiming();
        const QStringList chosen = list_with_chosen_rows(f, removed, scattered, folder, delete_files);
        const int rows_before = f.view->table->rowCount();
        state.counters["selected"] = static_cast<double>(f.view->_selected_keys().size());
        state.ResumeTiming();
        const TurnFigures figures =
            delete_files
                ? longest_turn_of(
                      f, [&f] { f.view->delete_selected_files(); }, QStringLiteral("Đã xóa vĩnh viễn"))
                : longest_turn_of(
                      f, [&f] { f.view->remove_selected_from_app(); }, QStringLiteral("Đã xóa khỏi danh sách app"));
        worst.action_ms = std::max(worst.action_ms, figures.action_ms);
        worst.paint_ms = std::max(worst.paint_ms, figures.paint_ms);
        worst.paints = std::max(worst.paints, figures.paints);
        worst.longest_ms = std::max(worst.longest_ms, figures.longest_ms);
        worst.felt_ms = std::max(worst.felt_ms, figures.felt_ms);
        worst.call_ms = std::max(worst.call_ms, figures.call_ms);
        state.PauseTiming();
        int left = 0;
        for (const QString& key : chosen) left += f.view->results.contains(key) || f.view->row_by_path.contains(key);
        state.counters["rows_removed"] = rows_before - f.view->table->rowCount();
        state.counters["chosen_left"] = left;
        QDir(folder).removeRecursively();
        restore_library(f);
        state.ResumeTiming();
    }
    f.view->set_action_dialogs(deck_view::DeckView::default_action_dialogs());
    state.counters["gui_block_ms"] = worst.longest_ms;
    state.counters["felt_ms"] = worst.felt_ms;
    state.counters["call_ms"] = worst.call_ms;
    state.counters["action_ms"] = worst.action_ms;
    state.counters["paint_ms"] = worst.paint_ms;
    state.counters["paints"] = worst.paints;
}
BENCHMARK(BM_RemoveRowsOf20500)
    ->Args({500, 0, 0})
    ->Args({500, 1, 0})
    ->Args({4000, 0, 0})
    ->Args({4000, 1, 0})
    ->Args({500, 0, 1})
    ->Args({500, 1, 1})
    ->ArgNames({"removed", "scattered", "delete"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// Arguments: 0 no search (one run of 20 000 rows), 1 "son" (every 7th row shown).
void BM_SelectAll(benchmark::State& state)
{
    auto& f = fixture();
    f.ensure_rows();
    const QString query = state.range(0) == 0 ? QString() : QStringLiteral("son");
    f.view->search_ui.search_input->setText(query);
    finish_event_loop_turn();
    f.view->table->setFocus();
    for (auto _ : state) {
        state.PauseTiming();
        f.view->table->clearSelection();
        finish_event_loop_turn();
        state.ResumeTiming();
        QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier);
        QCoreApplication::sendEvent(f.view->table, &press);
        finish_event_loop_turn();
    }
    state.counters["selected"] = static_cast<double>(f.view->_selected_results().size());
    f.view->table->clearSelection();
    f.view->search_ui.search_input->clear();
    finish_event_loop_turn();
}
BENCHMARK(BM_SelectAll)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(4);

// ---- The same actions under each of three selections ----

enum class Selection { one_row = 0, every_row = 1, every_other_row = 2 };

const char* selection_label(Selection kind)
{
    switch (kind) {
        case Selection::one_row:
            return "one row";
        case Selection::every_row:
            return "every row";
        case Selection::every_other_row:
            return "every other row";
    }
    return "";
}

// The selection as a user makes it: a click, Ctrl+A, or Ctrl+click on every other row (one
// range per row, as the toolkit records such clicks).
void make_selection(Fixture& f, Selection kind)
{
    QTableWidget* table = f.view->table;
    table->clearSelection();
    switch (kind) {
        case Selection::one_row:
            table->selectRow(table->rowCount() / 2);
            break;
        case Selection::every_row:
            table->selectAll();
            break;
        case Selection::every_other_row: {
            QItemSelection selection;
            const int last_column = table->columnCount() - 1;
            for (int row = 0; row < table->rowCount(); row += 2)
                selection.select(table->model()->index(row, 0), table->model()->index(row, last_column));
            table->selectionModel()->select(selection, QItemSelectionModel::Select | QItemSelectionModel::Rows);
            break;
        }
    }
    finish_event_loop_turn();
}

void label_selection(benchmark::State& state, Fixture& f, Selection kind)
{
    state.SetLabel(selection_label(kind));
    state.counters["selected"] = static_cast<double>(f.view->_selected_keys().size());
}

// Arguments: sortable column, selection.
void BM_SortSelected(benchmark::State& state)
{
    auto& f = fixture();
    f.ensure_rows();
    const int column = static_cast<int>(state.range(0));
    const auto kind = static_cast<Selection>(state.range(1));
    make_selection(f, kind);
    double worst = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        f.view->_handle_table_header_click(column);
        finish_event_loop_turn();
        worst = std::max(worst, elapsed_ms(start));
    }
    label_selection(state, f, kind);
    state.counters["max_ms"] = worst;
}
BENCHMARK(BM_SortSelected)
    ->ArgsProduct({{1, 4, 5}, {0, 1, 2}})
    ->ArgNames({"column", "selection"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// 500 new files per iteration, taken off the list again (untimed) before the next one.
void BM_AddSelected(benchmark::State& state)
{
    auto& f = fixture();
    f.ensure_rows();
    const auto kind = static_cast<Selection>(state.range(0));
    f.view->set_job_functions(
        [](const std::string& path, const std::function<void(int)>&) { return models::TrackResult{.path = path}; },
        [](const std::string&) { return models::AudioQuality{}; });
    f.view->actions_ui.auto_analyze_check->setChecked(false);
    int round = 0;
    double worst = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        make_selection(f, kind);
        const QString folder = f.sandbox.path() + QStringLiteral("/add%1").arg(round++);
        QDir().mkpath(folder);
        QStringList added;
        for (int i = 0; i < DROPPED_FILES; ++i) {
            QFile file(folder + QStringLiteral("/Bài mới %1.mp3").arg(i, 3, 10, QChar('0')));
            if (file.open(QIODevice::WriteOnly)) file.write("x");
            added << QFileInfo(file).canonicalFilePath();
        }
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        f.view->add_paths({folder});
        finish_event_loop_turn();
        worst = std::max(worst, elapsed_ms(start));
        state.PauseTiming();
        f.view->quality_thread_pool->waitForDone();
        finish_event_loop_turn();
        state.counters["rows_after_add"] = f.view->table->rowCount();
        f.view->_remove_results_from_table(added);
        finish_event_loop_turn();
        state.ResumeTiming();
    }
    f.view->actions_ui.auto_analyze_check->setChecked(true);
    label_selection(state, f, kind);
    state.counters["max_ms"] = worst;
}
BENCHMARK(BM_AddSelected)->DenseRange(0, 2)->ArgName("selection")->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_SelectAllSelected(benchmark::State& state)
{
    auto& f = fixture();
    f.ensure_rows();
    const auto kind = static_cast<Selection>(state.range(0));
    f.view->table->setFocus();
    double worst = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        make_selection(f, kind);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier);
        QCoreApplication::sendEvent(f.view->table, &press);
        finish_event_loop_turn();
        worst = std::max(worst, elapsed_ms(start));
    }
    label_selection(state, f, kind);
    state.counters["max_ms"] = worst;
}
BENCHMARK(BM_SelectAllSelected)->DenseRange(0, 2)->ArgName("selection")->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_FilterSelected(benchmark::State& state)
{
    auto& f = fixture();
    f.ensure_rows();
    const auto kind = static_cast<Selection>(state.range(0));
    make_selection(f, kind);
    const QStringList keystrokes{QStringLiteral("s"),  QStringLiteral("so"), QStringLiteral("son"),
                                 QStringLiteral("so"), QStringLiteral("s"),  QString()};
    int next = 0;
    double worst = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        f.view->search_ui.search_input->setText(keystrokes[next++ % keystrokes.size()]);
        finish_event_loop_turn();
        worst = std::max(worst, elapsed_ms(start));
    }
    f.view->search_ui.search_input->clear();
    finish_event_loop_turn();
    label_selection(state, f, kind);
    state.counters["max_ms"] = worst;
}
BENCHMARK(BM_FilterSelected)->DenseRange(0, 2)->ArgName("selection")->Unit(benchmark::kMillisecond)->Iterations(12);

void BM_ZoomSelected(benchmark::State& state)
{
    auto& f = fixture();
    f.ensure_rows();
    const auto kind = static_cast<Selection>(state.range(0));
    make_selection(f, kind);
    const int base = f.view->_font_zoom_steps;
    bool up = true;
    double worst = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        f.view->_apply_font_zoom(up ? base + 1 : base, false);
        f.view->_perform_layout_reflow();
        finish_event_loop_turn();
        worst = std::max(worst, elapsed_ms(start));
        up = !up;
    }
    f.view->_apply_font_zoom(base, false);
    f.view->_perform_layout_reflow();
    finish_event_loop_turn();
    label_selection(state, f, kind);
    state.counters["max_ms"] = worst;
}
BENCHMARK(BM_ZoomSelected)->DenseRange(0, 2)->ArgName("selection")->Unit(benchmark::kMillisecond)->Iterations(4);

// A mono 16-bit WAVE of `seconds`: a chord over clicks at 120 BPM, so the engine finds a
// tempo, a key and an energy; `seed` detunes it so the files differ.
bool write_short_track(const QString& path, double seconds, int seed)
{
    constexpr int rate = 22050;
    const auto frames = static_cast<qint32>(seconds * rate);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    QDataStream out(&file);
    out.setByteOrder(QDataStream::LittleEndian);
    const qint32 data_bytes = frames * 2;
    out.writeRawData("RIFF", 4);
    out << qint32(36 + data_bytes);
    out.writeRawData("WAVEfmt ", 8);
    out << qint32(16) << qint16(1) << qint16(1) << qint32(rate) << qint32(rate * 2) << qint16(2) << qint16(16);
    out.writeRawData("data", 4);
    out << data_bytes;
    const double detune = 1.0 + 0.001 * seed;
    for (qint32 n = 0; n < frames; ++n) {
        const double t = static_cast<double>(n) / rate;
        double v = 0.0;
        for (double note : {220.0, 261.63, 329.63}) v += 0.12 * std::sin(2.0 * M_PI * note * detune * t);
        const qint32 into_beat = n % (rate / 2);
        if (into_beat < 400) v += 0.5 * std::exp(-into_beat / 60.0) * ((n / 3) % 2 ? 1 : -1);
        out << static_cast<qint16>(std::clamp(v, -1.0, 1.0) * 32000.0);
    }
    return out.status() == QDataStream::Ok;
}

void BM_AutoAnalyseRun(benchmark::State& state)
{
    auto& f = fixture();
    f.ensure_rows();
    const auto kind = static_cast<Selection>(state.range(0));
    f.view->set_job_functions({}, {});  // the real engine and quality reader
    f.view->actions_ui.auto_analyze_check->setChecked(true);
    f.view->lower_ui.auto_fix_check->setChecked(false);
    static int round = 0;
    double block_ms = 0.0;
    double add_ms = 0.0;
    double start_ms = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        make_selection(f, kind);
        const QString folder = f.sandbox.path() + QStringLiteral("/run%1").arg(round++);
        QDir().mkpath(folder);
        QStringList added;
        for (int i = 0; i < DROPPED_FILES; ++i) {
            const QString path = folder + QStringLiteral("/Bài ngắn %1.wav").arg(i, 3, 10, QChar('0'));
            if (!write_short_track(path, 2.0, i)) {
                state.SkipWithError("could not write the tracks");
                return;
            }
            added << QFileInfo(path).canonicalFilePath();
        }
        state.ResumeTiming();
        // The drop and the start of the run (what the automatic analysis starts from a zero
        // timer right after it) are one turn each, timed on their own; the block is the
        // longest turn after them.
        f.view->actions_ui.auto_analyze_check->setChecked(false);
        QElapsedTimer clock;
        clock.start();
        f.view->add_paths({folder});
        add_ms = std::max(add_ms, static_cast<double>(clock.nsecsElapsed()) / 1e6);
        clock.start();
        f.view->analyze_pending();
        start_ms = std::max(start_ms, static_cast<double>(clock.nsecsElapsed()) / 1e6);
        f.view->actions_ui.auto_analyze_check->setChecked(true);
        window_bench::LongestTurn turns;
        turns.start();
        while (!(f.view->_analysis_queue->active_workers.isEmpty() && f.view->_quality_scans->quality_workers.isEmpty() &&
                 f.view->status_label->text().startsWith(QStringLiteral("Hoàn tất"))))
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        finish_event_loop_turn();
        turns.stop();
        block_ms = std::max(block_ms, turns.longest_ms());
        state.PauseTiming();
        f.view->_remove_results_from_table(added);
        finish_event_loop_turn();
        state.ResumeTiming();
    }
    label_selection(state, f, kind);
    state.counters["gui_block_ms"] = block_ms;
    state.counters["add_ms"] = add_ms;
    state.counters["start_ms"] = start_ms;
}
BENCHMARK(BM_AutoAnalyseRun)
    ->DenseRange(0, 2)
    ->ArgName("selection")
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

// Header clicks (KEY, TRACK, DECKMARK in turn) every SORT_CLICK_MS while an auto-fix run of
// 500 files reports into the 20 000 listed rows, then the same clicks after the run. The
// analysis is a stand-in that takes ANALYSIS_MS per file and reports its steps, so the reports
// come at a real run's pace while the fix writes the tags and renames the real files. Counters:
// sort_ms the slowest click during the run (its own turn), sort_after_ms after it,
// sort_after_add_ms the click between the add of the files and the run, gui_block_ms
// the longest GUI-thread turn during the run (the clicks' turns included), run_turn_ms the
// longest without a click. Goals: a click during the run as fast as after it and under 300 ms;
// run_turn_ms under 100 ms. ZELVAR_BENCH_REAL_ENGINE=1 analyses 2 s tracks with the real engine
// instead, which competes with the window for the processor as a real run does.
void BM_SortDuringAutoFixRun(benchmark::State& state)
{
    constexpr int SORT_CLICK_MS = 400;
    constexpr int ANALYSIS_MS = 40;
    auto& f = fixture();
    f.ensure_rows();
    make_selection(f, static_cast<Selection>(state.range(0)));
    f.view->set_job_functions(
        [](const std::string& path, const std::function<void(int)>& progress) {
            for (int step : {5, 20, 45, 75, 95, 100}) {
                std::this_thread::sleep_for(std::chrono::milliseconds(ANALYSIS_MS / 6));
                progress(step);
            }
            const auto n = std::hash<std::string>{}(path);
            static const char* codes[] = {"8A", "9B", "11A", "4B"};
            static const char* keys[] = {"A Minor", "D Major", "F# Minor", "G# Major"};
            return models::TrackResult{.path = path,
                                       .original_path = path,
                                       .status = "Đã phân tích",
                                       .bpm = 120.0 + static_cast<double>(n % 20),
                                       .musical_key = keys[n % 4],
                                       .camelot = codes[n % 4],
                                       .energy = 1 + static_cast<int>(n % 10),
                                       .duration = 2.0,
                                       .confidence = 0.8};
        },
        [](const std::string&) { return models::AudioQuality{}; });
    const bool real_engine = qEnvironmentVariableIsSet("ZELVAR_BENCH_REAL_ENGINE");
    if (real_engine) f.view->set_job_functions({}, {});
    f.view->actions_ui.auto_analyze_check->setChecked(false);
    f.view->lower_ui.auto_fix_check->setChecked(true);
    static int round = 0;
    double sort_ms = 0.0;
    double sort_after_ms = 0.0;
    double sort_after_add_ms = 0.0;
    double block_ms = 0.0;
    int clicks = 0;
    const int columns[] = {4, 1, 5};
    // The run's own turns apart from those with a click: a 5 ms ticker whose gaps that saw a
    // click count as the click's.
    double run_turn_ms = 0.0;
    bool clicked = false;
    QElapsedTimer since_tick;
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (!clicked) run_turn_ms = std::max(run_turn_ms, static_cast<double>(since_tick.nsecsElapsed()) / 1e6 - 5.0);
        clicked = false;
        since_tick.start();
    });
    const auto click = [&f, &clicks, &columns, &clicked] {
        QElapsedTimer clock;
        clock.start();
        f.view->_handle_table_header_click(columns[clicks++ % 3]);
        clicked = true;
        return static_cast<double>(clock.nsecsElapsed()) / 1e6;
    };
    for (auto _ : state) {
        state.PauseTiming();
        const QString folder = f.sandbox.path() + QStringLiteral("/fixrun%1").arg(round++);
        QDir().mkpath(folder);
        for (int i = 0; i < DROPPED_FILES; ++i)
            if (!write_short_track(folder + QStringLiteral("/Bài sửa %1.wav").arg(i, 3, 10, QChar('0')),
                                   real_engine ? 2.0 : 0.5, i)) {
                state.SkipWithError("could not write the tracks");
                return;
            }
        f.view->add_paths({folder});
        f.view->quality_thread_pool->waitForDone();
        finish_event_loop_turn();
        // The first sort of the rows an add placed is slower whether a run goes or not (it
        // touches memory the table has not used yet): timed apart, before the run.
        sort_after_add_ms = std::max(sort_after_add_ms, click());
        finish_event_loop_turn();
        state.ResumeTiming();
        window_bench::LongestTurn turns;
        QTimer clicker;
        clicker.setInterval(SORT_CLICK_MS);
        QObject::connect(&clicker, &QTimer::timeout, [&] { sort_ms = std::max(sort_ms, click()); });
        turns.start();
        since_tick.start();
        ticker.start();
        f.view->analyze_pending();
        clicker.start();
        // The clicks take the status line: the run's end is its last job's slot freed.
        while (!f.view->_analysis_queue->active_workers.isEmpty()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        clicker.stop();
        finish_event_loop_turn();
        turns.stop();
        ticker.stop();
        block_ms = std::max(block_ms, turns.longest_ms());
        f.view->quality_thread_pool->waitForDone();
        finish_event_loop_turn();
        for (int i = 0; i < 3; ++i) {
            sort_after_ms = std::max(sort_after_ms, click());
            finish_event_loop_turn();
        }
        state.PauseTiming();
        QStringList added;
        for (const auto& [key, record] : f.view->results.entries())
            if (key.startsWith(folder + u'/')) added << key;
        state.counters["fixed"] = static_cast<double>(added.size());
        f.view->_remove_results_from_table(added);
        finish_event_loop_turn();
        state.ResumeTiming();
    }
    f.view->lower_ui.auto_fix_check->setChecked(false);
    f.view->actions_ui.auto_analyze_check->setChecked(true);
    f.view->set_job_functions({}, {});
    label_selection(state, f, static_cast<Selection>(state.range(0)));
    state.counters["clicks"] = clicks;
    state.counters["sort_ms"] = sort_ms;
    state.counters["sort_after_ms"] = sort_after_ms;
    state.counters["sort_after_add_ms"] = sort_after_add_ms;
    state.counters["gui_block_ms"] = block_ms;
    state.counters["run_turn_ms"] = run_turn_ms;
}
BENCHMARK(BM_SortDuringAutoFixRun)
    ->DenseRange(0, 2)
    ->ArgName("selection")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// "THÊM NHẠC" with 1 500 files chosen in the dialog: the dialog hands the files over and the
// window lists them and starts their analysis (the jobs are held; the quality scans report at
// once). Argument 0: onto an empty list (a window of its own), 1: onto the 20 000 listed.
// gui_block_ms is the longest GUI-thread turn from the hand-over until every file is listed,
// its analysis started and the event loop idle; goal under 100 ms. added counts the new rows.
void BM_AddChosenFiles(benchmark::State& state)
{
    constexpr int CHOSEN_FILES = 1500;
    auto& f = fixture();
    const bool onto_library = state.range(0) == 1;
    std::unique_ptr<deck_view::DeckView> own;
    if (onto_library) {
        f.ensure_rows();
    } else {
        own = std::make_unique<deck_view::DeckView>(f.sandbox.path() + "/chosen-history/history.json");
        own->wait_for_restore();
        own->resize(1600, 1000);
        own->show();
        finish_event_loop_turn();
    }
    deck_view::DeckView& view = onto_library ? *f.view : *own;
    std::atomic<bool> gate{false};
    view.set_job_functions(
        [&gate](const std::string& path, const std::function<void(int)>&) {
            while (!gate.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return models::TrackResult{.path = path};
        },
        [](const std::string&) { return models::AudioQuality{}; });
    view.actions_ui.auto_analyze_check->setChecked(true);
    static int round = 0;
    double block_ms = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        gate = false;
        const QString folder = f.sandbox.path() + QStringLiteral("/chosen%1").arg(round++);
        QDir().mkpath(folder);
        QStringList chosen;
        for (int i = 0; i < CHOSEN_FILES; ++i) {
            QFile file(folder + QStringLiteral("/Bài chọn thêm %1.mp3").arg(i, 4, 10, QChar('0')));
            if (file.open(QIODevice::WriteOnly)) file.write("x");
            chosen << QFileInfo(file).canonicalFilePath();
        }
        deck_view::DeckView::ImportDialogs dialogs = deck_view::DeckView::default_import_dialogs();
        dialogs.open_files = [chosen](QWidget*, const QString&, const QString&, const QString&) { return chosen; };
        view.set_import_dialogs(dialogs);
        const int rows_before = view.table->rowCount();
        state.ResumeTiming();
        window_bench::LongestTurn turns;
        turns.start();
        QTimer::singleShot(0, &view, [&view] { view.choose_files(); });
        while (view.table->rowCount() < rows_before + CHOSEN_FILES || view._analysis_queue->active_workers.size() < CHOSEN_FILES)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        finish_event_loop_turn();
        turns.stop();
        block_ms = std::max(block_ms, turns.longest_ms());
        state.PauseTiming();
        state.counters["added"] = view.table->rowCount() - rows_before;
        gate = true;
        for (QThreadPool* pool : {view.thread_pool, view.quality_thread_pool}) pool->waitForDone();
        while (!view._analysis_queue->active_workers.isEmpty()) QCoreApplication::processEvents(QEventLoop::AllEvents);
        finish_event_loop_turn();
        view._remove_results_from_table(chosen);
        finish_event_loop_turn();
        state.ResumeTiming();
    }
    gate = true;
    view.set_job_functions({}, {});
    view.set_import_dialogs(deck_view::DeckView::default_import_dialogs());
    state.counters["gui_block_ms"] = block_ms;
}
BENCHMARK(BM_AddChosenFiles)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    // Settings and data of the benchmark stay in its own temporary folder.
    const QTemporaryDir settings;
    qputenv("XDG_CONFIG_HOME", settings.path().toUtf8() + "/config");
    qputenv("XDG_DATA_HOME", settings.path().toUtf8() + "/data");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // The font and style sheet the application starts with: a table under the style sheet
    // polishes and lays out differently from one without it.
    app::_configure_application_appearance(application);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
