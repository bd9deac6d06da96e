// The main window built offscreen on a settings store in a temporary folder.

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHeaderView>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QSignalSpy>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocumentFragment>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "shared/theme.h"
#include "support/wait.h"
#include "updates/public_setup.h"
#include "widgets/widgets.h"
#include "window/deck_view.h"
#include "window/deck_view_import_rules.h"
#include "window_fixture.h"

namespace {

using window_test::WindowTest;

TEST_F(WindowTest, EmptyStoreWritesExactlyTheFirstRunKeys)
{
    auto view = make_window();
    view->settings->sync();
    auto s = window_test::store();
    QStringList keys = s->allKeys();
    keys.sort();
    EXPECT_EQ(keys, (QStringList{"auto_fix_after_analysis", "auto_fix_initialized_205", "energy_tag_target",
                                 "energy_target_initialized_205", "ui/energy_display_format_v1"}));
    EXPECT_EQ(s->value("energy_tag_target").toString(), "energy");
    EXPECT_TRUE(deck_view::setting_enabled(s->value("energy_target_initialized_205"), false));
    EXPECT_EQ(s->value("ui/energy_display_format_v1").toString(), "letter");
    EXPECT_FALSE(deck_view::setting_enabled(s->value("auto_fix_after_analysis"), true));
    EXPECT_EQ(view->_energy_target(), "energy");
}

}  // namespace

namespace {

using deck_view::DeckView;
using window_test::WindowTest;

// A file that exists, so rows show no missing-file mark.
QString make_file(const QString& name)
{
    const QString path = window_test::sandbox().path() + QStringLiteral("/") + name;
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write("x");
    return path;
}

models::TrackResult record(const QString& path, double added_at, std::string key = {}, std::string code = {})
{
    models::TrackResult r{.path = path.toStdString(), .original_path = path.toStdString()};
    r.added_at = added_at;
    r.musical_key = std::move(key);
    r.camelot = std::move(code);
    return r;
}

void add_records(DeckView& view, const std::vector<models::TrackResult>& records)
{
    for (const auto& r : records) {
        view.results.insert(QString::fromStdString(r.path), r);
        view._append_row(r);
    }
}

QStringList visible_names(DeckView& view)
{
    QStringList names;
    for (int row = 0; row < view.table->rowCount(); ++row)
        if (!view.table->isRowHidden(row)) names << view.table->item(row, 1)->text();
    return names;
}

QStringList row_names(DeckView& view)
{
    QStringList names;
    for (int row = 0; row < view.table->rowCount(); ++row) names << view.table->item(row, 1)->text();
    return names;
}

TEST_F(WindowTest, FirstRunEnergyTargetKeepsAValidStoredChoice)
{
    struct Case {
        const char* label;
        QVariant stored_target;
        QVariant flag;
        QString shown;
    };
    const Case cases[] = {
        {"fresh store: the dedicated tag", QVariant(), QVariant(), "energy"},
        {"stored comment before the one-time step stays", QVariant("comment"), QVariant(), "comment"},
        {"stored artist is an explicit choice and stays", QVariant("artist"), QVariant(), "artist"},
        {"stored nonsense becomes the dedicated tag", QVariant("title"), QVariant(), "energy"},
        {"after the step, label stays", QVariant("label"), QVariant(true), "label"},
        {"after the step, nonsense shows the first item", QVariant("x"), QVariant("true"), "energy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        {
            auto s = window_test::store();
            s->clear();
            if (c.stored_target.isValid()) s->setValue("energy_tag_target", c.stored_target);
            if (c.flag.isValid()) s->setValue("energy_target_initialized_205", c.flag);
            s->sync();
        }
        auto view = make_window();
        EXPECT_EQ(view->_energy_target(), c.shown);
        EXPECT_TRUE(deck_view::setting_enabled(view->settings->value("energy_target_initialized_205"), false));
    }
}

TEST_F(WindowTest, ContentColumnAndInitialState)
{
    auto view = make_window();
    // The designed forms, as a window with their height has them.
    view->_apply_frame_forms({.compact = false, .narrow = false});
    ASSERT_EQ(view->frame_ui.content->count(), 6);
    EXPECT_EQ(view->frame_ui.content->itemAt(0)->widget(), view->actions_ui.primary_actions);
    EXPECT_EQ(view->frame_ui.content->itemAt(1)->widget(), view->detail_ui.detail_card);
    EXPECT_EQ(view->frame_ui.content->itemAt(2)->widget(), view->search_ui.search_bar);
    EXPECT_EQ(view->frame_ui.content->itemAt(3)->widget(), view->table);
    EXPECT_EQ(view->frame_ui.content->itemAt(4)->widget(), view->lower_ui.lower_actions);
    EXPECT_EQ(view->frame_ui.content->itemAt(5)->widget(), view->progress);
    EXPECT_TRUE(view->player_ui.player_bar->isAncestorOf(view->player_ui.selected_count_label));
    EXPECT_TRUE(view->sidebar_ui.sidebar->isAncestorOf(view->player_ui.player_bar));
    EXPECT_EQ(view->player_ui.selected_count_label->text(), "Đã chọn: 0 bài");
    EXPECT_FALSE(view->lower_ui.batch_tag_button->isEnabled());
    EXPECT_FALSE(view->player_ui.seek_slider->isEnabled());
    EXPECT_EQ(view->player_ui.volume_slider->value(), 75);
    EXPECT_EQ(view->player_ui.volume_label->text(), "75%");
    EXPECT_EQ(view->lower_ui.auto_fix_check->text(), "Tự động sửa: Tắt");
    EXPECT_TRUE(view->actions_ui.auto_analyze_check->isChecked());
    EXPECT_EQ(view->table->horizontalHeaderItem(1)->text(), "TRACK ▼");
    EXPECT_EQ(view->table->columnWidth(1), 320);
    EXPECT_TRUE(view->table->isColumnHidden(0));
    EXPECT_EQ(view->windowTitle(), QStringLiteral("ZELVAR v") +
                                       QString::fromStdString(public_setup::APP_DISPLAY_VERSION()) +
                                       QStringLiteral(" — Key & BPM Analysis"));
    EXPECT_EQ(view->header_ui.promotion_banner->maximumHeight(), 0);
    EXPECT_FALSE(view->header_ui.font_zoom_decrease->isEnabled());
    EXPECT_EQ(view->header_ui.font_zoom_increase->toolTip(), "Tăng cỡ chữ giao diện (mức 0/5)");

    // The compact forms put the progress bar under the status line in the top bar, shown or
    // hidden as it was, and the designed ones give it back its place below the lower bar.
    for (const bool shown : {false, true}) {
        SCOPED_TRACE(shown ? "bar shown" : "bar hidden");
        view->progress->setVisible(shown);
        view->_apply_frame_forms({.compact = true, .narrow = false});
        EXPECT_EQ(view->frame_ui.content->count(), 5);
        EXPECT_TRUE(view->actions_ui.primary_actions->isAncestorOf(view->progress));
        EXPECT_TRUE(view->actions_ui.primary_actions->isAncestorOf(view->status_label));
        EXPECT_EQ(view->progress->isHidden(), !shown);
        view->_apply_frame_forms({.compact = false, .narrow = false});
        ASSERT_EQ(view->frame_ui.content->count(), 6);
        EXPECT_EQ(view->frame_ui.content->itemAt(5)->widget(), view->progress);
        EXPECT_EQ(view->progress->isHidden(), !shown);
    }
}

TEST_F(WindowTest, RestoresEveryStoredValueAndDropsRefusedOnes)
{
    {
        auto s = window_test::store();
        s->setValue("ui/font_zoom_steps_v1", "9");
        s->setValue("ui/track_table_sort_column_v1", "4");
        s->setValue("track_column_width", "250");
        s->setValue("track_column_width_customized", " YES ");
        s->setValue("track_table_column_order_v1",
                    " status,track,bpm,progress,key,camelot,,confidence,energy,duration,quality");
        s->setValue("track_table_column_widths_v1", "0,400,88,72,88,78,66,106,104,76");
        s->setValue("ui/track_table_header_state_v1", QByteArray("not a header state"));
        s->setValue("ui/window_geometry_v1", QByteArray("junk"));
        s->setValue("ui/window_state_v1", QStringLiteral("   "));
        s->setValue("ui/rename_pattern_v1", "Key - Tên file");
        s->setValue("rename_key_format", "Musical");
        s->setValue("ui/energy_display_format_v1", "code");
        s->setValue("preview_volume", "150");
        s->setValue("ui/window_maximized_v1", "true");
        s->sync();
    }
    auto view = make_window();
    EXPECT_EQ(view->_font_zoom_steps, 5);
    EXPECT_FALSE(view->header_ui.font_zoom_increase->isEnabled());
    EXPECT_EQ(view->_table_columns->_table_sort_column, 4);
    EXPECT_FALSE(view->_table_columns->_table_sort_descending);
    EXPECT_TRUE(view->_table_columns->_sort_interaction_started);
    EXPECT_EQ(view->table->horizontalHeaderItem(4)->text(), "KEY ▲");
    EXPECT_TRUE(view->_table_columns->_track_width_user_set);
    // The refused header state is removed; the widths list (0 for the hidden status column,
    // as the window writes it) is applied instead of being discarded.
    EXPECT_FALSE(view->settings->contains("ui/track_table_header_state_v1"));
    EXPECT_EQ(view->table->columnWidth(1), 400);
    EXPECT_TRUE(view->settings->contains("track_table_column_widths_v1"));
    EXPECT_EQ(view->table->horizontalHeader()->visualIndex(3), 2);  // BPM left of progress
    EXPECT_EQ(view->table->horizontalHeader()->visualIndex(2), 3);
    EXPECT_FALSE(view->settings->contains("ui/window_geometry_v1"));
    EXPECT_TRUE(view->settings->contains("ui/window_state_v1"));  // blank text counts as none and stays
    EXPECT_EQ(view->sidebar_ui.pattern_combo->currentText(), "Key - Tên file");
    EXPECT_EQ(view->_rename_key_format(), "camelot");
    EXPECT_EQ(view->sidebar_ui.energy_format_combo->currentData().toString(), "numeric");
    EXPECT_EQ(view->player_ui.volume_label->text(), "100%");
    EXPECT_TRUE(view->windowState() & Qt::WindowMaximized);
    EXPECT_GE(view->width(), view->minimumWidth());
    EXPECT_EQ(view->settings->value("ui/font_zoom_steps_v1").toString(), "9");  // start-up never rewrites it
    for (const auto& fixed : deck_view::TABLE_FIXED_COLUMN_WIDTHS)
        EXPECT_EQ(view->table->columnWidth(fixed.column), fixed.width) << fixed.column;
}

TEST_F(WindowTest, BadColumnOrderAndWidthsAreRemoved)
{
    {
        auto s = window_test::store();
        s->setValue("track_table_column_order_v1", "status,track,bpm");
        s->setValue("track_table_column_widths_v1", "0,320,43,72,88,78,66,106,104,76");
        s->sync();
    }
    auto view = make_window();
    EXPECT_FALSE(view->settings->contains("track_table_column_order_v1"));
    EXPECT_FALSE(view->settings->contains("track_table_column_widths_v1"));
    EXPECT_EQ(view->table->horizontalHeader()->visualIndex(3), 3);
}

TEST_F(WindowTest, ValidHeaderStateWinsAndCloseWritesTheLayout)
{
    QByteArray header_state;
    {
        auto view = make_window();
        view->table->setColumnWidth(1, 500);
        view->_save_window_state();
        header_state = view->settings->value("ui/track_table_header_state_v1").toByteArray();
        EXPECT_EQ(view->settings->value("track_table_column_widths_v1").toString(), "0,500,88,72,88,78,66,106,104,76");
    }
    {
        auto s = window_test::store();
        s->setValue("ui/track_table_header_state_v1", QString::fromLatin1(header_state.toBase64()));
        s->setValue("track_table_column_widths_v1", "0,700,88,72,88,78,66,106,104,76");
        s->sync();
    }
    auto view = make_window();
    EXPECT_EQ(view->table->columnWidth(1), 500);  // from the header state, not the widths list
}

TEST_F(WindowTest, SeveralResizesGiveOneReflow)
{
    auto view = make_window();
    QTest::qWait(10);
    int passes = 0;
    QObject::connect(view->_sidebar_finalize_timer, &QTimer::timeout, [&] { ++passes; });
    for (int w : {1000, 1200, 1500, 1700}) {
        view->resize(w, 900);
        QResizeEvent event(QSize(w, 900), QSize());
        QCoreApplication::sendEvent(view.get(), &event);
    }
    // Wait for the pass and everything it leaves posted, however slow the machine: a fixed
    // wait that covers the 40 ms coalescing and the pass on an idle machine does not under load.
    ASSERT_TRUE(test_support::wait_until(
        [&] {
            return passes >= 1 && !view->_layout_reflow_timer->isActive() && !view->_sidebar_finalize_timer->isActive() &&
                   !view->_table_fit_posted && !view->_minimum_size_update_posted;
        },
        10000));
    QCoreApplication::processEvents();
    EXPECT_EQ(passes, 1);
}

TEST_F(WindowTest, HeaderClicksSortAndKeepTheSelection)
{
    auto view = make_window();
    add_records(*view,
                {record(make_file("b.mp3"), 2e9 + 1, "C Major", "8B"),
                 record(make_file("a.mp3"), 2e9 + 2, "A Minor", "8A"), record(make_file("c.mp3"), 2e9 + 3, "", "")});
    view->table->selectRow(0);            // b.mp3
    view->_handle_table_header_click(1);  // first click on TRACK keeps the descending order
    EXPECT_EQ(row_names(*view), (QStringList{"c.mp3", "a.mp3", "b.mp3"}));
    EXPECT_EQ(view->status_label->text(), "Đã sắp xếp TRACK · giảm dần");
    EXPECT_EQ(view->settings->value("ui/track_table_sort_column_v1").toInt(), 1);
    view->_handle_table_header_click(1);
    EXPECT_EQ(view->table->horizontalHeaderItem(1)->text(), "TRACK ▲");
    view->_handle_table_header_click(4);
    EXPECT_EQ(row_names(*view), (QStringList{"a.mp3", "b.mp3", "c.mp3"}));
    EXPECT_EQ(view->status_label->text(), "Đã sắp xếp KEY · tăng dần");
    const auto selected = view->_selected_results();
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(QFileInfo(QString::fromStdString(selected[0].path)).fileName(), "b.mp3");
    for (const auto& [key, r] : view->results.entries()) EXPECT_EQ(view->_row_key(view->row_by_path.value(key)), key);
    view->status_label->clear();
    view->_handle_table_header_click(3);  // BPM does not sort
    EXPECT_TRUE(view->status_label->text().isEmpty());
}

// Rows at the end of a large table that belong elsewhere (new tracks, records that changed)
// reach their places in a sort whether they land in one block, a few or everywhere: every row
// keeps all its cells, the index of rows follows, the search and the selected row stay.
TEST_F(WindowTest, RowsFromTheEndOfALargeTableReachTheirPlaces)
{
    constexpr int LISTED = 2400;
    constexpr int TRAILING = 300;
    static const char* keys[] = {"A Minor", "C Major", "D Major", "F# Minor"};
    static const char* codes[] = {"8A", "9B", "11A", "4B", "1A", "12B", "3A", "6B", "10A", "2B"};
    struct Case {
        const char* label;
        int column;
        bool descending;
        int trailing_keys;   // how many of the keys the trailing records take
        int trailing_codes;  // how many of the codes
    };
    const Case cases[] = {
        {"newest first: one block at the top", deck_view::TRACK_COLUMN_INDEX, true, 4, 10},
        {"by key: a block per key", 4, false, 3, 10},
        {"by code: scattered over the table", 5, false, 4, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto view = make_window();
        view->actions_ui.auto_analyze_check->setChecked(false);
        std::vector<models::TrackResult> listed;
        for (int i = 0; i < LISTED; ++i) {
            const QString path = QStringLiteral("/nowhere/Bài %1.mp3").arg(i, 4, 10, QChar('0'));
            listed.push_back(record(path, 1e9 + i, keys[i % 4], codes[i % 10]));
        }
        add_records(*view, listed);
        view->_table_columns->_table_sort_column = c.column;
        view->_table_columns->_table_sort_descending = c.descending;
        view->_sort_tracks(false);
        std::vector<models::TrackResult> trailing;
        for (int i = 0; i < TRAILING; ++i) {
            const QString path = QStringLiteral("/nowhere/Mới %1.mp3").arg(i, 4, 10, QChar('0'));
            trailing.push_back(record(path, 2e9 + i, keys[i % c.trailing_keys], codes[(i * 7) % c.trailing_codes]));
        }
        add_records(*view, trailing);
        // A selection scattered over old and new rows, some of them hidden by the search
        // that follows, the current row among them.
        const QString chosen = QString::fromStdString(trailing[TRAILING / 3].path);
        QStringList selected{chosen, QString::fromStdString(trailing[TRAILING - 1].path)};
        for (const int i : {0, 5, 777, 1402, LISTED - 1}) selected << QString::fromStdString(listed[i].path);
        for (const QString& key : selected)
            view->table->selectionModel()->select(view->table->model()->index(view->row_by_path.value(key), 0),
                                                  QItemSelectionModel::Select | QItemSelectionModel::Rows);
        view->table->selectionModel()->setCurrentIndex(view->table->model()->index(view->row_by_path.value(chosen), 0),
                                                       QItemSelectionModel::NoUpdate);
        view->search_ui.search_input->setText("7");
        view->_sort_tracks(false);

        const int rows = view->table->rowCount();
        ASSERT_EQ(rows, LISTED + TRAILING);
        int row = 0;
        for (const auto& [key, r] : view->results.entries()) {
            ASSERT_EQ(view->_row_key(row), key) << row;
            for (int column = 0; column < view->table->columnCount(); ++column)
                ASSERT_EQ(view->table->item(row, column)->data(Qt::UserRole).toString(), key) << row << " " << column;
            EXPECT_EQ(view->row_by_path.value(key, -1), row);
            EXPECT_EQ(view->table->isRowHidden(row), !QFileInfo(key).fileName().contains(u'7')) << row;
            ++row;
        }
        EXPECT_EQ(view->row_by_path.size(), rows);
        QStringList still_selected = view->_selected_keys();
        still_selected.sort();
        selected.sort();
        EXPECT_EQ(still_selected, selected);
        EXPECT_EQ(view->_row_key(view->table->currentRow()), chosen);
        // The order itself: the sort's own, whatever way the rows took.
        std::vector<const models::TrackResult*> records;
        for (const auto& [key, r] : view->results.entries()) records.push_back(&r);
        const std::vector<std::size_t> order = deck_view::sorted_record_order(records, c.column, c.descending);
        for (std::size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], i) << i;
    }
}

// A start of an analysis over hundreds of missing tracks draws their rows over several turns:
// every row ends up telling its file is missing, and a start after a file was back for a while
// draws that row as missing again.
TEST_F(WindowTest, AStartOverManyMissingTracksDrawsEveryRowAsMissing)
{
    constexpr int TRACKS = 700;
    QTemporaryDir dir;
    auto view = make_window();
    view->actions_ui.auto_analyze_check->setChecked(false);
    std::vector<models::TrackResult> listed;
    for (int i = 0; i < TRACKS; ++i)
        listed.push_back(record(dir.filePath(QStringLiteral("Bài %1.mp3").arg(i, 3, 10, QChar('0'))), 1e9 + i));
    add_records(*view, listed);
    const auto rows_shown_missing = [&] {
        int shown = 0;
        for (int row = 0; row < view->table->rowCount(); ++row) {
            const QString key = view->_row_key(row);
            if (view->table->item(row, 0)->text() == QStringLiteral("Không tìm thấy file") &&
                view->table->item(row, 1)->text() == deck_view::shown_file_name(QFileInfo(key).fileName(), false))
                ++shown;
        }
        return shown;
    };
    view->analyze_pending();
    EXPECT_TRUE(test_support::wait_until([&] { return rows_shown_missing() == TRACKS; }, 20000)) << rows_shown_missing();
    // One file comes back and its row is drawn so; then it goes again.
    const QString back = QString::fromStdString(listed[TRACKS - 1].path);
    ASSERT_TRUE(QFile(back).open(QIODevice::WriteOnly));
    view->_render_row_of(back, *std::as_const(view->results).find(back));
    ASSERT_EQ(rows_shown_missing(), TRACKS - 1);
    ASSERT_TRUE(QFile::remove(back));
    view->analyze_pending();
    EXPECT_TRUE(test_support::wait_until([&] { return rows_shown_missing() == TRACKS; }, 20000)) << rows_shown_missing();
}

// An addition builds its rows in one insert (an insert per row lays the whole table out again
// each time), filled as a single render fills a row; rows keep their items and keys through a
// sort, and the search stays on.
TEST_F(WindowTest, BatchesOfRowsArriveInOneInsertAndMatchASingleRender)
{
    auto view = make_window();
    view->actions_ui.auto_analyze_check->setChecked(false);
    add_records(*view, {record(make_file("Hà Nội.mp3"), 2e9 + 1, "C Major", "8B"),
                        record(make_file("Sài Gòn.mp3"), 2e9 + 2, "A Minor", "8A")});
    view->search_ui.search_input->setText("ha");
    QSignalSpy inserted(view->table->model(), &QAbstractItemModel::rowsInserted);
    struct Step {
        const char* label;
        std::function<void()> run;
        int rows;
        int inserted_from;  // -1: no insert
    };
    const Step steps[] = {
        {"header click", [&] { view->_handle_table_header_click(4); }, 2, -1},
        {"adding files",
         [&] {
             view->add_paths({make_file("Hạ Long.mp3"), make_file("Huế.mp3")});
         },
         4, 2},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        inserted.clear();
        step.run();
        if (step.inserted_from < 0) {
            EXPECT_EQ(inserted.size(), 0);
        } else {
            ASSERT_EQ(inserted.size(), 1);
            EXPECT_EQ(inserted.front().at(1).toInt(), step.inserted_from);
            EXPECT_EQ(inserted.front().at(2).toInt(), step.rows - 1);
        }
        ASSERT_EQ(view->table->rowCount(), step.rows);
        QStringList expected_visible;
        for (const QString& name : row_names(*view))
            if (deck_view::searchable_text(name).contains("ha")) expected_visible << name;
        EXPECT_EQ(visible_names(*view), expected_visible);
        QSignalSpy changed(view->table->model(), &QAbstractItemModel::dataChanged);
        for (const auto& [key, r] : view->results.entries()) {
            const int row = view->row_by_path.value(key, -1);
            ASSERT_GE(row, 0);
            for (int column = 0; column < view->table->columnCount(); ++column)
                EXPECT_EQ(view->table->item(row, column)->data(Qt::UserRole).toString(), key);
            view->_render_row(row, r);
        }
        EXPECT_EQ(changed.size(), 0);
    }
}

// Adding a folder clears only what an earlier run left: a copy this run made (a write that is
// still going on, say) is newer than the start and stays, and is never listed.
TEST_F(WindowTest, AddingAFolderKeepsTheTemporaryCopiesOfThisRun)
{
    auto view = make_window();
    view->actions_ui.auto_analyze_check->setChecked(false);
    QDir(window_test::sandbox().path()).mkpath("fresh");
    const QString track = make_file("fresh/Short 9.wav");
    const QString copy = make_file("fresh/.Short 9.tarnov-4otznm8d.wav");
    view->add_paths({QFileInfo(track).path()});
    EXPECT_EQ(row_names(*view), QStringList{"Short 9.wav"});
    EXPECT_TRUE(QFileInfo::exists(copy));
}

TEST_F(WindowTest, FilterFoldsCaseAndAccentsAndHonoursTheQualityChoice)
{
    auto view = make_window();
    auto low = record(make_file("Hà Nội mùa thu.mp3"), 2e9, "A Minor", "8A");
    low.quality.spectral_cutoff_hz = 16000.0;
    low.quality.state = "valid";
    add_records(*view,
                {low, record(make_file("đang yêu.flac"), 2e9, "C Major", "8B"), record(make_file("Other.wav"), 2e9)});
    struct Case {
        const char* label;
        QString query;
        int quality_index;
        QStringList visible;
    };
    const Case cases[] = {
        {"no query", "", 0, {"Hà Nội mùa thu.mp3", "đang yêu.flac", "Other.wav"}},
        {"blanks only", "   ", 0, {"Hà Nội mùa thu.mp3", "đang yêu.flac", "Other.wav"}},
        {"without accents", "ha noi", 0, {"Hà Nội mùa thu.mp3"}},
        {"upper case", "OTHER", 0, {"Other.wav"}},
        {"d is not đ", "dang", 0, {}},
        {"key then code", "minor 8a", 0, {"Hà Nội mùa thu.mp3"}},
        {"code then key does not match", "8a minor", 0, {}},
        {"extension", "flac", 0, {"đang yêu.flac"}},
        {"low quality only", "", 1, {"Hà Nội mùa thu.mp3"}},
        {"low quality and a query that misses it", "other", 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        view->search_ui.quality_filter_combo->setCurrentIndex(c.quality_index);
        view->search_ui.search_input->setText(c.query);
        view->filter_tracks(view->search_ui.search_input->text());  // an unchanged box emits nothing
        EXPECT_EQ(visible_names(*view), c.visible);
        EXPECT_EQ(view->search_ui.search_count_label->text(), QString::number(c.visible.size()) + " / 3 bài");
    }
}

TEST_F(WindowTest, LowQualityFilterFollowsAFinishedScanWithoutAQuery)
{
    auto view = make_window();
    const QString path = make_file("scan.mp3");
    add_records(*view, {record(path, 2e9), record(make_file("other.mp3"), 2e9)});
    view->search_ui.quality_filter_combo->setCurrentIndex(1);
    EXPECT_EQ(visible_names(*view), QStringList{});
    // The quality scan ends: the record is replaced and its row rendered again.
    models::TrackResult* r = view->results.find(path);
    r->quality.spectral_cutoff_hz = 15000.0;
    r->quality.state = "valid";
    view->_render_row(view->row_by_path.value(path), *r);
    EXPECT_EQ(visible_names(*view), QStringList{"scan.mp3"});
    EXPECT_EQ(view->search_ui.search_count_label->text(), "1 / 2 bài");
}

TEST_F(WindowTest, SelectionFillsTheDetailsInTableOrder)
{
    auto view = make_window();
    std::vector<models::TrackResult> records;
    for (int i = 0; i < 8; ++i) records.push_back(record(make_file(QString("t%1.mp3").arg(i)), 2e9 + i));
    records[2].camelot = "8A";
    records[2].musical_key = "A Minor";
    records[2].confidence = 0.125;
    records[2].energy = 7;
    records[2].bpm = 127.5;
    add_records(*view, records);
    for (int row : {7, 2, 4})
        view->table->selectionModel()->select(view->table->model()->index(row, 1),
                                              QItemSelectionModel::Select | QItemSelectionModel::Rows);
    const auto selected = view->_selected_results();
    ASSERT_EQ(selected.size(), 3u);
    EXPECT_EQ(selected[0].path, records[2].path);
    EXPECT_EQ(selected[2].path, records[7].path);
    EXPECT_EQ(view->player_ui.selected_count_label->text(), "Đã chọn: 3 bài");
    EXPECT_TRUE(view->lower_ui.batch_rename_button->isEnabled());
    EXPECT_EQ(view->detail_ui.track_title->text(), "t2.mp3");
    EXPECT_EQ(view->detail_ui.key_chip->text(), "8A");
    EXPECT_EQ(view->detail_ui.confidence_value->text(), "12%");
    EXPECT_EQ(view->detail_ui.energy_value->text(), "AA · HIGH");
    EXPECT_EQ(view->detail_ui.bpm_value->text(), "128");
    EXPECT_EQ(view->sidebar_ui.camelot_wheel->current(), "8A");
    ASSERT_EQ(view->_selected_results(true).size(), 1u);  // only t2 carries an analysis
    EXPECT_EQ(view->_selected_results(true)[0].path, records[2].path);

    view->_analysis_queue->active_workers.insert("busy", nullptr);
    view->_selection_changed();
    EXPECT_FALSE(view->lower_ui.batch_rename_button->isEnabled());
    view->_analysis_queue->active_workers.clear();
    view->lower_ui.clear_selection_button->setEnabled(true);
    view->lower_ui.clear_selection_button->click();
    EXPECT_EQ(view->player_ui.selected_count_label->text(), "Đã chọn: 0 bài");
    EXPECT_EQ(view->detail_ui.track_title->text(), "t2.mp3");  // the card keeps the last track
}

// 20 analysed tracks, "ha" shows 4 of them; t7 (hidden by the filter) was selected before.
// Ctrl+A selects the shown rows and keeps t7: the counter, the records every action gets and the
// question of "LƯU THAY ĐỔI" all count those 5, never the 15 rows the user cannot see.
TEST_F(WindowTest, SelectAllWhileFilteredTakesTheShownRowsAndKeepsTheEarlierSelection)
{
    auto view = make_window();
    view->actions_ui.auto_analyze_check->setChecked(false);
    std::vector<models::TrackResult> records;
    for (int i = 0; i < 20; ++i) {
        auto r = record(make_file(QString(i % 5 == 0 ? "Hà Nội %1.mp3" : "t%1.mp3").arg(i)), 2e9 + i, "A Minor", "8A");
        r.bpm = 124.0;
        r.energy = 6;
        records.push_back(r);
    }
    add_records(*view, records);
    const int earlier = view->row_by_path.value(QString::fromStdString(records[7].path));
    view->table->selectRow(earlier);
    view->search_ui.search_input->setText("ha");
    ASSERT_EQ(visible_names(*view).size(), 4);
    ASSERT_TRUE(view->table->isRowHidden(earlier));
    EXPECT_EQ(view->player_ui.selected_count_label->text(), "Đã chọn: 1 bài");  // the filter keeps it selected

    view->table->setFocus();
    QTest::keyClick(view->table, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(view->player_ui.selected_count_label->text(), "Đã chọn: 5 bài");
    QStringList expected;
    for (const int i : {0, 5, 7, 10, 15}) expected << QString::fromStdString(records[i].path);
    QStringList selected;
    for (const auto& r : view->_selected_results(true)) selected << QString::fromStdString(r.path);
    selected.sort();
    expected.sort();
    EXPECT_EQ(selected, expected);

    QString asked;
    DeckView::ImportDialogs dialogs = DeckView::default_import_dialogs();
    dialogs.question = [&](QWidget*, const QString&, const QString& text, QMessageBox::StandardButtons,
                           QMessageBox::StandardButton) {
        asked = text;
        return QMessageBox::No;
    };
    view->set_import_dialogs(dialogs);
    view->save_all_changes();
    EXPECT_TRUE(asked.startsWith("Áp dụng cho 5 bài đang chọn?")) << asked.toStdString();

    // With the search cleared every row shows, and Ctrl+A selects all 20.
    view->search_ui.search_input->clear();
    QTest::keyClick(view->table, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(view->player_ui.selected_count_label->text(), "Đã chọn: 20 bài");
}

// "Xóa khỏi danh sách app" on the rows a search shows, picked with Ctrl+A: one block, a few
// runs, or every other row (each its own run between hidden ones). The other rows stay in their
// order and numbered, hidden or shown as the search has them, the card lets the removed track
// go, and a row drawn afterwards changes in its own place.
TEST_F(WindowTest, RemovingTheShownRowsKeepsTheRestAsTheSearchHasThem)
{
    struct Case {
        const char* label;
        std::vector<int> matching;  // rows whose name the search finds
    };
    std::vector<int> every_other;
    for (int i = 0; i < 40; i += 2) every_other.push_back(i);
    const Case cases[] = {
        {"one block", {10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
        {"three runs", {3, 4, 12, 30, 31, 32}},
        {"every other row", every_other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case on an empty list, not the list the case before saved.
        for (const char* suffix : {"", ".bak", ".journal"})
            QFile::remove(window_test::sandbox().path() + QStringLiteral("/history.json") + suffix);
        auto view = make_window();
        view->actions_ui.auto_analyze_check->setChecked(false);
        view->resize(1400, 1000);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        std::vector<models::TrackResult> records;
        for (int i = 0; i < 40; ++i) {
            const bool found = std::find(c.matching.begin(), c.matching.end(), i) != c.matching.end();
            records.push_back(record(make_file(QString(found ? "Hà Nội %1.mp3" : "t%1.mp3").arg(i)), 2e9 + i));
        }
        add_records(*view, records);
        view->search_ui.search_input->setFocus();
        QTest::keyClicks(QApplication::focusWidget(), "ha");
        view->table->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
        // The first shown row is let go with a Ctrl+click: it stays, shown.
        const int kept_shown = c.matching.front();
        ASSERT_EQ(view->search_ui.search_input->text(), "ha");
        QCoreApplication::processEvents();  // the view lays the shown rows out
        const QRect cell = view->table->visualRect(view->table->model()->index(kept_shown, 1));
        ASSERT_FALSE(cell.isEmpty());
        // Each case clicks elsewhere in the cell: the same spot soon after reads as a double click.
        const int spot = static_cast<int>(&c - cases);
        QTest::mouseClick(view->table->viewport(), Qt::LeftButton, Qt::ControlModifier,
                          QPoint(cell.left() + 10 + 30 * spot, cell.center().y()));
        ASSERT_EQ(view->_selected_keys().size(), static_cast<qsizetype>(c.matching.size()) - 1);

        view->set_menu_runner([](QMenu& menu) {
            for (QAction* action : menu.actions())
                if (action->text() == "Xóa khỏi danh sách app") action->trigger();
        });
        // The menu opened on a selected row acts on the selection.
        view->show_track_context_menu(
            view->table->visualRect(view->table->model()->index(c.matching[1], 1)).center());
        EXPECT_EQ(view->status_label->text(), "Đã xóa khỏi danh sách app");

        QStringList expected_rows;
        for (int i = 0; i < 40; ++i)
            if (i == kept_shown || std::find(c.matching.begin(), c.matching.end(), i) == c.matching.end())
                expected_rows << QFileInfo(QString::fromStdString(records[i].path)).fileName();
        EXPECT_EQ(row_names(*view).join(", ").toStdString(), expected_rows.join(", ").toStdString());
        EXPECT_EQ(visible_names(*view).join(", ").toStdString(), QString("Hà Nội %1.mp3").arg(kept_shown).toStdString());
        EXPECT_EQ(view->search_ui.search_count_label->text().toStdString(),
                  QString("1 / %1 bài").arg(expected_rows.size()).toStdString());
        EXPECT_EQ(view->results.size(), static_cast<std::size_t>(expected_rows.size()));
        EXPECT_EQ(view->row_by_path.size(), expected_rows.size());
        for (int row = 0; row < view->table->rowCount(); ++row)
            EXPECT_EQ(view->row_by_path.value(view->_row_key(row), -1), row);
        EXPECT_TRUE(view->_selected_keys().isEmpty());
        EXPECT_EQ(view->detail_ui.track_title->text().toStdString(), "Chọn một bài nhạc để xem chi tiết");

        // A row moved up by the removal is drawn in its own cells.
        const QString last = QString::fromStdString(records[39].path);
        if (view->results.contains(last)) {
            models::TrackResult changed = *view->results.find(last);
            changed.status = "Đã đổi";
            view->results.insert(last, changed);
            view->_render_row_of(last, changed);
            EXPECT_EQ(view->table->item(view->row_by_path.value(last), 0)->text().toStdString(), "Đã đổi");
        }
        // The taken rows' items go over the next turns; the search widened shows every row left.
        view->search_ui.search_input->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace);
        QCoreApplication::processEvents();
        EXPECT_EQ(visible_names(*view).join(", ").toStdString(), expected_rows.join(", ").toStdString());
    }
}

TEST_F(WindowTest, RowRenderingOfAMissingFileAndItsChip)
{
    auto view = make_window();
    auto r = record(window_test::sandbox().path() + "/gone/lost.mp3", 999999999, "A Minor", "12A");
    r.confidence = 0.625;
    r.key_ambiguous = true;
    r.error = "hỏng";
    add_records(*view, {r});
    EXPECT_EQ(view->table->item(0, 1)->text(), "⚠  lost.mp3");
    const QStringList tooltip = view->table->item(0, 1)->toolTip().split('\n');
    ASSERT_EQ(tooltip.size(), 8);
    // The error is read where the user looks: under the status line of the TRACK tooltip.
    EXPECT_EQ(tooltip[3], "Lỗi: hỏng");
    EXPECT_EQ(tooltip[4], "Ngày thêm: —");
    EXPECT_TRUE(tooltip[5].startsWith("⚠ Cảnh báo"));
    EXPECT_EQ(tooltip[6], "Confidence: 62% · Ambiguous");
    EXPECT_EQ(view->table->item(0, 2)->text(), "Lỗi");
    EXPECT_EQ(view->table->item(0, 0)->toolTip(), "hỏng");
    EXPECT_EQ(view->table->item(0, 6)->foreground().color(), QColor("#e0c690"));
    // The chip is painted by the row delegate from the cell's own colours: no widget in the cell.
    const auto chip = [&] { return view->table->item(0, 5)->data(widgets::TrackTableItemDelegate::CHIP_ROLE); };
    EXPECT_EQ(chip(), QVariant(true));
    EXPECT_EQ(view->table->item(0, 5)->background().color(), QColor("#2faaa8").lighter(112));
    EXPECT_EQ(view->table->cellWidget(0, 5), nullptr);
    r.camelot.clear();
    view->_render_row(0, r);
    EXPECT_EQ(chip(), QVariant(false));
    EXPECT_EQ(view->table->item(0, 5)->text(), "—");
}

// Every cell's colours and tooltips of a failed row and of a plain row, both with a missing file.
TEST_F(WindowTest, RowRenderingPinsEachCellsColoursAndTooltips)
{
    auto view = make_window();
    auto failed = record(window_test::sandbox().path() + "/gone/failed.mp3", 2e9, "A Minor", "12A");
    failed.confidence = 0.625;
    failed.key_ambiguous = true;
    failed.error = "hỏng";
    const auto plain = record(window_test::sandbox().path() + "/gone/plain.mp3", 2e9);
    add_records(*view, {failed, plain});
    const QString text = "#f2f5f7";
    struct Cell {
        int column;
        QString failed_foreground, failed_tooltip, plain_foreground, plain_tooltip;
    };
    const std::vector<Cell> cells{
        {0, "#ff8b8b", "hỏng", text, "Trạng thái: Chờ phân tích"},
        {2, "#ff8b8b", "Phân tích không thành công.\nLỗi: hỏng", text, "Track đang chờ phân tích."},
        {3, text, "Chưa có thông tin beatgrid; hãy phân tích track.", text,
         "Chưa có thông tin beatgrid; hãy phân tích track."},
        {4, text, "Musical Key: A Minor", text, "Musical Key: chưa có"},
        {5, QColor(0x09, 0x12, 0x17).name(), "Deckmark: 12A", text, "Deckmark: chưa có"},
        {6, "#e0c690", "Độ tin cậy Key: 62%", "#b8c7d9", "Chưa có độ tin cậy Key."},
        {7, "#ffe0a3", "Chưa có Kivo Energy; hãy phân tích track.", "#ffe0a3",
         "Chưa có Kivo Energy; hãy phân tích track."},
        {8, text, "Thời lượng: —", text, "Thời lượng: —"},
        {9, "#aeb8c6", QString::fromStdString(failed.quality.tooltip()), "#aeb8c6",
         QString::fromStdString(plain.quality.tooltip())},
    };
    for (const Cell& cell : cells) {
        SCOPED_TRACE(cell.column);
        EXPECT_EQ(view->table->item(0, cell.column)->foreground().color().name(), cell.failed_foreground);
        EXPECT_EQ(view->table->item(0, cell.column)->toolTip(), cell.failed_tooltip);
        EXPECT_EQ(view->table->item(1, cell.column)->foreground().color().name(), cell.plain_foreground);
        EXPECT_EQ(view->table->item(1, cell.column)->toolTip(), cell.plain_tooltip);
    }
    for (int row : {0, 1}) {
        SCOPED_TRACE(row);
        EXPECT_EQ(view->table->item(row, 1)->foreground().color().name(), text);
        EXPECT_TRUE(view->table->item(row, 1)->toolTip().contains("⚠ Cảnh báo"));
        for (int column = 0; column < view->table->columnCount(); ++column) {
            if (column == 5) continue;
            EXPECT_FALSE(view->table->item(row, column)->data(Qt::BackgroundRole).isValid());
        }
    }
    EXPECT_EQ(view->table->item(0, 5)->background().color(), QColor("#2faaa8").lighter(112));
    EXPECT_EQ(view->table->item(1, 5)->background().color(), QColor::fromRgba(0));
    EXPECT_TRUE(view->table->item(0, 5)->data(widgets::TrackTableItemDelegate::CHIP_ROLE).toBool());
    EXPECT_FALSE(view->table->item(1, 5)->data(widgets::TrackTableItemDelegate::CHIP_ROLE).toBool());
}

// Rendering a row again with the same record leaves every cell as it was, so the model
// reports no change (a cell set to one value and then another would report two).
TEST_F(WindowTest, RenderingAnUnchangedRowAgainReportsNoChange)
{
    auto view = make_window();
    auto analysed = record(make_file("analysed.mp3"), 2e9, "A Minor", "8A");
    analysed.bpm = 127.5;
    analysed.energy = 7;
    analysed.confidence = 0.5;
    analysed.bpm_note = "Beatgrid <ổn định>";
    analysed.quality.state = "valid";
    analysed.quality.spectral_cutoff_hz = 20000.0;
    auto failed = record(window_test::sandbox().path() + "/gone/failed.mp3", 999999999, "A Minor", "12A");
    failed.error = "hỏng <b>đọc</b>";
    failed.key_ambiguous = true;
    failed.confidence = 0.625;
    failed.quality.state = "error";
    auto low = record(make_file("low.mp3"), 2e9);
    low.quality.state = "valid";
    low.quality.spectral_cutoff_hz = 15000.0;
    auto pending = record(window_test::sandbox().path() + "/gone/pending.mp3", 2e9);
    pending.quality.state = "pending";
    const std::vector<models::TrackResult> records{analysed, failed, low, pending};
    add_records(*view, records);
    view->_analysis_queue->active_workers.insert(QString::fromStdString(pending.path), nullptr);
    view->_render_row(3, pending);
    for (int row = 0; row < static_cast<int>(records.size()); ++row) {
        SCOPED_TRACE(row);
        QSignalSpy changed(view->table->model(), &QAbstractItemModel::dataChanged);
        view->_render_row(row, records[static_cast<std::size_t>(row)]);
        EXPECT_EQ(changed.count(), 0);
    }
    view->_analysis_queue->active_workers.clear();
}

TEST_F(WindowTest, ContextMenuEnablingAndRevealThroughTheLauncher)
{
    auto view = make_window();
    const QString present = make_file("Nhạc 'hay' [1].mp3");
    add_records(*view, {record(present, 2e9), record(window_test::sandbox().path() + "/gone.mp3", 2e9)});
    QStringList revealed;
    view->set_reveal_launcher([&](const QString& path) {
        revealed << path;
        return deck_view::RevealOutcome{true, {}};
    });
    QMap<QString, bool> enabled;
    QMenu* shown = nullptr;
    view->set_menu_runner([&](QMenu& menu) {
        shown = &menu;
        enabled.clear();
        for (QAction* action : menu.actions())
            if (!action->isSeparator()) enabled[action->text()] = action->isEnabled();
        if (!menu.actions().isEmpty()) menu.actions().first()->trigger();  // "Mở thư mục chứa bài"
    });
    const QPoint row0 = view->table->visualRect(view->table->model()->index(0, 1)).center();
    view->show_track_context_menu(row0);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(enabled.size(), 17);
    EXPECT_FALSE(enabled["Tìm lại file…"]);
    EXPECT_FALSE(enabled["Mở thư mục cũ"]);
    EXPECT_TRUE(enabled["Xóa hẳn file khỏi máy…"]);
    EXPECT_EQ(revealed, QStringList{present});

    // Both rows selected, an analysis running: only the folder actions stay.
    view->table->selectAll();
    view->_analysis_queue->active_workers.insert("busy", nullptr);
    view->show_track_context_menu(row0);
    int enabled_count = 0;
    for (bool on : enabled) enabled_count += on ? 1 : 0;
    EXPECT_EQ(enabled_count, 2);
    EXPECT_TRUE(enabled["Mở thư mục cũ"]);
    view->_analysis_queue->active_workers.clear();

    // The topmost selected file is gone: a warning, no launch.
    view->table->clearSelection();
    view->table->selectRow(1);
    view->open_selected_folder();
    EXPECT_EQ(revealed.size(), 2);  // the first trigger of the busy menu revealed row 0 again
    ASSERT_FALSE(warnings.isEmpty());
    EXPECT_EQ(warnings.last().first, "Không tìm thấy file");

    view->set_reveal_launcher([](const QString&) { return deck_view::RevealOutcome{false, "no file manager"}; });
    view->table->selectRow(0);
    view->open_selected_folder();
    EXPECT_EQ(warnings.last(), std::make_pair(QString("Không mở được thư mục"), QString("no file manager")));

    // Right-click below the last row: no menu.
    shown = nullptr;
    view->show_track_context_menu(QPoint(5, view->table->viewport()->height() - 1));
    EXPECT_EQ(shown, nullptr);
}

TEST_F(WindowTest, ColumnWidthMemoryAndReset)
{
    auto view = make_window();
    view->table->setColumnWidth(1, 179);
    EXPECT_FALSE(view->settings->contains("track_column_width"));
    EXPECT_TRUE(view->settings->contains("track_table_column_widths_v1"));
    view->table->setColumnWidth(1, 1200);
    EXPECT_EQ(view->settings->value("track_column_width").toInt(), 1200);
    EXPECT_TRUE(deck_view::setting_enabled(view->settings->value("track_column_width_customized"), false));
    view->table->horizontalHeader()->moveSection(3, 2);
    EXPECT_EQ(view->settings->value("track_table_column_order_v1").toString(),
              "status,track,bpm,progress,key,camelot,confidence,energy,duration,quality");
    view->reset_track_column_layout();
    EXPECT_FALSE(view->settings->contains("track_table_column_order_v1"));
    EXPECT_FALSE(view->settings->contains("track_column_width"));
    EXPECT_FALSE(deck_view::setting_enabled(view->settings->value("track_column_width_customized"), true));
    EXPECT_EQ(view->table->horizontalHeader()->visualIndex(3), 3);
    EXPECT_EQ(view->status_label->text(), "Đã khôi phục thứ tự cột mặc định");
}

TEST_F(WindowTest, LongPromotionMessageDoesNotWidenTheWindow)
{
    auto view = make_window();
    const int before = view->frame_ui._frame->minimumSizeHint().width();
    view->_promotion->_apply_promotion(QVariantMap{{"title", "<b>Ưu đãi</b>"},
                                       {"message", QString(4000, QChar('x')) + "<img src=x>"},
                                       {"button_text", "Mở"},
                                       {"url", "https://example.com"}});
    EXPECT_TRUE(view->header_ui.promotion_banner->isVisibleTo(view.get()));
    EXPECT_LE(view->frame_ui._frame->minimumSizeHint().width(), before + 400);
    EXPECT_EQ(view->header_ui.promotion_title->textFormat(), Qt::PlainText);
    EXPECT_EQ(view->header_ui.promotion_message->textFormat(), Qt::PlainText);
}

TEST_F(WindowTest, FontZoomStoresOnClickOnly)
{
    auto view = make_window();
    view->header_ui.font_zoom_increase->click();
    EXPECT_EQ(view->settings->value("ui/font_zoom_steps_v1").toInt(), 1);
    EXPECT_EQ(view->header_ui.font_zoom_decrease->toolTip(), "Giảm cỡ chữ giao diện (mức 1/5)");
    view->_apply_font_zoom(7);
    EXPECT_EQ(view->_font_zoom_steps, 5);
    view->_apply_font_zoom(-1);
    EXPECT_EQ(view->_font_zoom_steps, 0);
    EXPECT_DOUBLE_EQ(QApplication::font().pointSizeF(), 11.5);
}

// A zoom step swaps the application's sheet for the zoomed one; the window must look exactly as
// when Qt lays that sheet over the one before, selected rows and the sidebar included, in both
// directions and at the bounds.
TEST_F(WindowTest, FontZoomStepPaintsAsTheZoomedSheetLaidOverThePreviousOne)
{
    auto view = make_window();
    std::vector<models::TrackResult> records;
    for (int i = 0; i < 12; ++i)
        records.push_back(record(QStringLiteral("/music/Bài %1.mp3").arg(i), 1000.0 + i, "Am", "8A"));
    add_records(*view, records);
    view->resize(1380, 800);
    view->show();
    view->table->selectRow(2);
    view->table->selectionModel()->select(view->table->model()->index(5, 0),
                                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // The layout passes a zoom step starts, run to their end.
    const auto layout_shot = [&] {
        view->_perform_layout_reflow();
        EXPECT_TRUE(test_support::wait_until(
            [&] {
                return !view->_layout_reflow_timer->isActive() && !view->_sidebar_finalize_timer->isActive() &&
                       !view->_table_fit_posted && !view->_minimum_size_update_posted;
            },
            10000));
        QCoreApplication::processEvents();
        return view->grab().toImage();
    };
    // The window once a further layout pass changes nothing: on a loaded machine the passes'
    // timers can fire in another order, and the window then needs one more pass to settle.
    const auto settled_shot = [&] {
        QImage shot = layout_shot();
        for (int pass = 0; pass < 4; ++pass) {
            QImage again = layout_shot();
            if (again == shot) break;
            shot = std::move(again);
        }
        return shot;
    };
    // Each step from the same settled step before it: once with the zoomed sheet laid over the
    // previous one (Qt's repolish) ahead of the step, once by the step alone.
    int before = 0;
    for (const int zoom : {1, 5, 3, 0}) {
        SCOPED_TRACE("zoom " + std::to_string(zoom));
        view->_apply_font_zoom(before, false);
        settled_shot();
        qApp->setStyleSheet(theme::style_for_font_zoom(zoom));
        view->_apply_font_zoom(zoom, false);
        const QImage reapplied = settled_shot();
        view->_apply_font_zoom(before, false);
        settled_shot();
        view->_apply_font_zoom(zoom, false);
        const QImage stepped = settled_shot();
        EXPECT_EQ(qApp->styleSheet(), theme::style_for_font_zoom(zoom));
        EXPECT_DOUBLE_EQ(QApplication::font().pointSizeF(), theme::font_point_size_for_zoom(zoom));
        EXPECT_EQ(stepped.size(), reapplied.size());
        EXPECT_TRUE(stepped == reapplied);
        before = zoom;
    }
}

TEST_F(WindowTest, StatusLineElidesALongMessageAndShowsItWholeInItsTooltip)
{
    auto view = make_window();
    deck_view::StatusLabel* line = view->status_label;
    line->resize(270, line->sizeHint().height());
    const QString own_tooltip = QStringLiteral("Trạng thái hiện tại của thao tác đang chạy trong app.");
    const auto shown_tip = [&] {
        QHelpEvent help(QEvent::ToolTip, QPoint(5, 5), line->mapToGlobal(QPoint(5, 5)));
        QCoreApplication::sendEvent(line, &help);
        const QString text = QToolTip::text();
        QToolTip::hideText();
        return text;
    };
    const auto plain = [](const QString& tip) { return QTextDocumentFragment::fromHtml(tip).toPlainText(); };

    struct Case {
        const char* label;
        QString text;
        bool elided;
    } cases[] = {
        {"a short message", QStringLiteral("Sẵn sàng"), false},
        // The count at the end is what the elided line never shows.
        {"the restore with files gone", deck_view::restore_status_text(90, 12, 0, 28), true},
        {"a reason quoting a name that looks like markup",
         QStringLiteral(
             "Không phát được bài đang chọn: Could not open resource for reading: /nhạc/Bài hát rất dài <b>.mp3"),
         true},
        {"the end of an analysis with scans still running",
         deck_view::with_quality_scans(deck_view::analysis_end_text(1500, 2), 1090), true},
        {"an empty line", QString(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        line->setText(c.text);
        EXPECT_EQ(line->text(), c.text);  // what every caller reads back stays whole
        EXPECT_EQ(line->shown_text() != c.text, c.elided);
        EXPECT_LE(line->fontMetrics().horizontalAdvance(line->shown_text()), line->contentsRect().width());
        // The tooltip itself carries the whole message, for a hover and for whatever reads it.
        EXPECT_EQ(plain(line->toolTip()), c.elided ? c.text : own_tooltip);
        EXPECT_EQ(plain(shown_tip()), c.elided ? c.text : own_tooltip);
    }
    EXPECT_TRUE(deck_view::restore_status_text(90, 12, 0, 28).endsWith(QStringLiteral("28 file không còn ở vị trí cũ")));

    // The tooltip follows the width of a shown line: room for the whole text gives the line's
    // own back, and a narrower line the whole text again.
    deck_view::StatusLabel shown_line;
    shown_line.setToolTip(own_tooltip);
    shown_line.setText(deck_view::restore_status_text(90, 12, 0, 28));
    shown_line.resize(2000, shown_line.sizeHint().height());
    shown_line.show();
    EXPECT_EQ(shown_line.shown_text(), shown_line.text());
    EXPECT_EQ(shown_line.toolTip(), own_tooltip);
    shown_line.resize(270, shown_line.height());
    EXPECT_NE(shown_line.shown_text(), shown_line.text());
    EXPECT_EQ(shown_line.toolTip(), shown_line.text());
    shown_line.clear();
    EXPECT_EQ(shown_line.toolTip(), own_tooltip);
    // A long message never sets the width the window needs.
    line->setText(deck_view::restore_status_text(90, 12, 0, 28));
    EXPECT_LT(line->minimumSizeHint().width(), 40);
}

TEST_F(WindowTest, SortMarkGetsItsRoomOnAHeaderClick)
{
    auto view = make_window();
    QHeaderView* header = view->table->horizontalHeader();
    for (const int column : {deck_view::CAMELOT_COLUMN_INDEX, 4, deck_view::CAMELOT_COLUMN_INDEX}) {
        SCOPED_TRACE(column);
        emit header->sectionClicked(column);  // as a click on the caption does
        EXPECT_TRUE(view->table->horizontalHeaderItem(column)->text().endsWith(QStringLiteral("▲")) ||
                    view->table->horizontalHeaderItem(column)->text().endsWith(QStringLiteral("▼")));
        EXPECT_GE(view->table->columnWidth(column), header->sectionSizeHint(column));
    }
}

TEST_F(WindowTest, FixedWidthControlsAndThePlayerHoldTheirTextsAtEveryZoom)
{
    auto view = make_window();
    const struct {
        QAbstractButton* button;
        int designed;
        QStringList captions;
    } controls[] = {
        {view->player_ui.play_button, 96, {"Nghe thử", "Tạm dừng", "Phát tiếp"}},
        {view->player_ui.next_button, 82, {"Bài tiếp"}},
        {view->lower_ui.save_all_button, 118, {"LƯU THAY ĐỔI"}},
        {view->lower_ui.clear_button, 110, {"Xóa danh sách"}},
        {view->lower_ui.auto_fix_check, 172, {"Tự động sửa: Bật", "Tự động sửa: Tắt"}},
    };
    for (const int zoom : {0, 5}) {
        view->_apply_font_zoom(zoom, false);
        for (const int sidebar_height : {600, 700, 900}) {
            const std::string where = "zoom " + std::to_string(zoom) + ", sidebar " + std::to_string(sidebar_height);
            SCOPED_TRACE(where);
            view->sidebar_ui.sidebar->setFixedHeight(sidebar_height);
            view->_update_player_layout();
            const int designed = sidebar_height < 620 ? 110 : sidebar_height < 820 ? 120 : 196;
            EXPECT_GE(view->player_ui.player_bar->height(), designed);
            EXPECT_GE(view->player_ui.player_bar->height(), view->player_ui.player_bar->minimumSizeHint().height());
            for (const auto& control : controls) {
                EXPECT_GE(control.button->width(), control.designed);
                const QString kept = control.button->text();
                for (const QString& caption : control.captions) {
                    SCOPED_TRACE(caption.toStdString());
                    control.button->setText(caption);
                    EXPECT_GE(control.button->width(), control.button->sizeHint().width());
                }
                control.button->setText(kept);
            }
        }
    }
    // At the designed font the designed widths stand where the captions fit in them.
    view->_apply_font_zoom(0, false);
    view->_update_player_layout();
    for (const auto& control : controls) {
        int widest = 0;
        const QString kept = control.button->text();
        for (const QString& caption : control.captions) {
            control.button->setText(caption);
            widest = std::max(widest, control.button->sizeHint().width());
        }
        control.button->setText(kept);
        if (widest <= control.designed) {
            EXPECT_EQ(control.button->width(), control.designed) << kept.toStdString();
        }
    }
}

}  // namespace

namespace {

// The toolkit's own file dialog lists the selected files, quoted, in its name field and takes
// the selection from that field again once the user is back in it; by default the field holds
// 32 767 characters, some thousand names. Every selected file must come out, however many.
// "THÊM NHẠC" with 1 500 files chosen: the window lists them over several turns of its event
// loop (an event posted before the click runs while they are still coming), and ends with all
// 1 500, the report and the rows in the order an addition of them all at once gives.
TEST_F(WindowTest, ChosenFilesJoinTheListOverTurnsInTheirOrder)
{
    QTemporaryDir dir;
    constexpr int FILES = 1500;
    QStringList chosen;
    for (int i = 0; i < FILES; ++i) {
        const QString path = dir.filePath(QString("Bài chọn %1.wav").arg(i, 4, 10, QChar('0')));
        ASSERT_TRUE(QFile(path).open(QIODevice::WriteOnly));
        chosen << QFileInfo(path).canonicalFilePath();
    }
    const auto rows_of = [&](bool sliced) {
        for (const char* suffix : {"", ".bak", ".journal"})
            QFile::remove(window_test::sandbox().path() + QStringLiteral("/history.json") + suffix);
        auto view = make_window();
        view->wait_for_restore();
        view->actions_ui.auto_analyze_check->setChecked(false);
        if (!sliced) {
            view->add_paths(chosen);
            return row_names(*view);
        }
        DeckView::ImportDialogs dialogs = DeckView::default_import_dialogs();
        dialogs.open_files = [&](QWidget*, const QString&, const QString&, const QString&) { return chosen; };
        view->set_import_dialogs(dialogs);
        // The scans stay running, so the count the status line gives of them is seen to follow
        // the slices.
        std::atomic<bool> scans_may_end{false};
        view->set_job_functions({}, [&](const std::string&) {
            while (!scans_may_end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return models::AudioQuality{};
        });
        const QString analysis_text = QStringLiteral("Hoàn tất · 0 bài đã phân tích");
        view->_quality_scans->_show_analysis_status(analysis_text);
        std::size_t listed_meanwhile = 0;
        QString status_meanwhile;
        QString status_expected;
        QTest::mouseClick(view->actions_ui.top_add_button, Qt::LeftButton);
        // Posted once the dialog has closed: it runs while the files still come.
        QTimer::singleShot(0, view.get(), [&] {
            listed_meanwhile = view->results.size();
            status_meanwhile = view->status_label->text();
            status_expected =
                deck_view::with_quality_scans(analysis_text, static_cast<int>(view->_quality_scans->quality_workers.size()));
        });
        EXPECT_TRUE(test_support::wait_until(
            [&] { return view->status_label->text().startsWith(QStringLiteral("Đã thêm")); }, 60000));
        EXPECT_GT(listed_meanwhile, 0u);
        EXPECT_LT(listed_meanwhile, static_cast<std::size_t>(FILES)) << "the window turned while they came";
        EXPECT_EQ(status_meanwhile.toStdString(), status_expected.toStdString());
        EXPECT_TRUE(status_expected.endsWith(QString::number(listed_meanwhile) + QStringLiteral(" bài")))
            << status_expected.toStdString();
        scans_may_end = true;
        view->quality_thread_pool->waitForDone();
        EXPECT_EQ(view->status_label->text().toStdString(), "Đã thêm 1500 bài · Tổng 1500");
        EXPECT_EQ(view->table->rowCount(), FILES);
        for (const QString& path : chosen) EXPECT_TRUE(view->row_by_path.contains(path)) << path.toStdString();
        return row_names(*view);
    };
    const QStringList at_once = rows_of(false);
    ASSERT_EQ(at_once.size(), FILES);
    EXPECT_EQ(rows_of(true), at_once);
}

TEST_F(WindowTest, FileDialogHandsOverEverySelectedFile)
{
    QTemporaryDir dir;
    constexpr int FILES = 1500;
    for (int i = 0; i < FILES; ++i)
        ASSERT_TRUE(QFile(dir.filePath(QString("Bài hát số %1 - Nghệ sĩ.wav").arg(i, 4, 10, QChar('0'))))
                        .open(QIODevice::WriteOnly));
    QFileDialog dialog(nullptr, "Chọn bài nhạc", dir.path(), "Audio (*.wav)");
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    deck_view::prepare_open_files_dialog(dialog);
    dialog.show();
    auto* list = dialog.findChild<QListView*>("listView");
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(test_support::wait_until([&] { return list->model()->rowCount(list->rootIndex()) == FILES; }, 60000));
    // Picked in the list, as a user picks them: the name field shows them, quoted.
    auto* names = dialog.findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(names, nullptr);
    names->clearFocus();
    list->selectAll();
    EXPECT_EQ(names->text().count(u'"'), 2 * FILES);
    EXPECT_EQ(dialog.selectedFiles().size(), FILES);
    auto* buttons = dialog.findChild<QDialogButtonBox*>("buttonBox");
    ASSERT_NE(buttons, nullptr);
    QPushButton* open = buttons->button(QDialogButtonBox::Open);
    ASSERT_NE(open, nullptr);
    EXPECT_TRUE(open->isEnabled());
    open->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.selectedFiles().size(), FILES);
}

}  // namespace
