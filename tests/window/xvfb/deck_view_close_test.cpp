// The main window on a real X display, driven from a second X connection as a user and a
// window manager would: a close asked for while a batch writes its files reaches the window
// during the batch, and the keys typed meanwhile do not; a file that holds no tags lets the
// window close without a question or a box about it.

#include <xcb/xcb.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "dialogs/bulk_desk.h"
#include "support/x_display.h"
#include "widgets/widgets.h"
#include "window/deck_view_constants.h"
#include "window/import_fixture.h"

namespace {

using deck_view::DeckView;
using import_test::wait_until;
using import_test::write_track;

constexpr xcb_keysym_t KEY_A = 0x61;
constexpr xcb_keysym_t KEY_BACKSPACE = 0xff08;

class CloseOnDisplay : public import_test::ImportTest {
   protected:
    // Three listed tracks, not analysed, with "Sửa thẻ" confirmed at once (a new artist for
    // every selected track); the window shown and active.
    void open_with_three_tracks_to_tag()
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(write_track(music() + QString::asprintf("/t%d.wav", i), 0.5, i));
        view = open_window();
        view->actions_ui.auto_analyze_check->setChecked(false);
        view->add_paths({music()});
        ASSERT_TRUE(settle(*view));
        ASSERT_EQ(view->results.size(), 3u);
        DeckView::ActionDialogs dialogs = DeckView::default_action_dialogs();
        dialogs.ask = [](QWidget*, QMessageBox::Icon, const QString&, const QString&, QMessageBox::StandardButton) {
            return QMessageBox::Yes;
        };
        dialogs.run_dialog = [](QDialog& dialog) {
            auto& tags = dynamic_cast<bulk_desk::BatchTagDialog&>(dialog);
            for (auto& [key, box] : tags.checks)
                if (key == "artist") box->setChecked(true);
            for (auto& [key, input] : tags.inputs)
                if (key == "artist") static_cast<QLineEdit*>(input)->setText("DJ Khoa");
            return int(QDialog::Accepted);
        };
        view->set_action_dialogs(dialogs);
        view->show();
        view->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get(), 10000));
        window = static_cast<quint32>(view->winId());
        view->search_ui.search_input->setFocus();
    }

    // The first file's write holds until `release` is set (a bound guards against a hang only).
    void hold_first_write()
    {
        view->_writes->writer().set_write_hooks(
            [this] {
                if (writing.exchange(true)) return;
                const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (!release && std::chrono::steady_clock::now() < guard)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            },
            {});
    }

    std::unique_ptr<DeckView> view;
    quint32 window = 0;
    std::atomic<bool> writing{false};
    std::atomic<bool> release{false};
};

TEST_F(CloseOnDisplay, ACloseDuringABatchIsToldAndTakenOnceItsFilesAreWritten)
{
    open_with_three_tracks_to_tag();
    if (HasFatalFailure()) return;
    // Keys sent this way reach the focused search field when no batch runs.
    view->search_ui.search_input->setFocus();
    ASSERT_TRUE(x_display::send_key(window, KEY_A));
    ASSERT_TRUE(wait_until([&] { return view->search_ui.search_input->text() == "a"; }, 10000));
    ASSERT_TRUE(x_display::send_key(window, KEY_BACKSPACE));
    ASSERT_TRUE(wait_until([&] { return view->search_ui.search_input->text().isEmpty(); }, 10000));

    // The first file's write holds until the close was told.
    hold_first_write();
    bool sent = false;
    QString said;
    QString typed_meanwhile;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, view.get(), [&] {
        if (!sent && writing) {
            sent = true;
            // The key goes first: the server hands both over in order, so once the close is in,
            // the key has been handled too.
            EXPECT_TRUE(x_display::send_key(window, KEY_A));
            EXPECT_TRUE(x_display::send_delete_window(window));
        }
        if (sent && !release && view->status_label->text().startsWith("Sẽ đóng")) {
            said = view->status_label->text();
            typed_meanwhile = view->search_ui.search_input->text();
            release = true;
        }
    });
    poll.start(10);
    view->table->selectAll();
    view->batch_edit_tags();
    release = true;
    EXPECT_TRUE(sent);
    EXPECT_EQ(said, "Sẽ đóng khi ghi xong 3 file");
    EXPECT_EQ(typed_meanwhile, "");
    // Then the window closes by itself, the three files written.
    EXPECT_TRUE(wait_until([&] { return !view->isVisible(); }, 30000));
    poll.stop();
    for (const auto& [key, record] : view->results.entries()) EXPECT_EQ(record.status, "Đã sửa TAG hàng loạt");
}

// While a batch writes, the keys and clicks given to the window are dropped: its content shows
// greyed meanwhile, and afterwards takes keys again where the focus was.
TEST_F(CloseOnDisplay, TheWindowLooksBusyWhileABatchWritesAndTakesKeysAgainAfterIt)
{
    open_with_three_tracks_to_tag();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(view->search_ui.search_input->isEnabled());
    hold_first_write();
    bool greyed = false;
    bool table_greyed = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, view.get(), [&] {
        if (greyed || !writing || view->search_ui.search_input->isEnabled()) return;
        greyed = true;
        table_greyed = !view->table->isEnabled();
        // Typed into the greyed window: dropped, as the look says.
        EXPECT_TRUE(x_display::send_key(window, KEY_A));
        release = true;
    });
    poll.start(10);
    view->table->selectAll();
    view->batch_edit_tags();
    poll.stop();
    release = true;
    EXPECT_TRUE(greyed);
    EXPECT_TRUE(table_greyed);
    EXPECT_EQ(view->search_ui.search_input->text(), "");
    for (const auto& [key, record] : view->results.entries()) EXPECT_EQ(record.status, "Đã sửa TAG hàng loạt");
    // Once the batch is over the window is as it was: the field has the focus and takes keys.
    ASSERT_TRUE(wait_until([&] { return view->search_ui.search_input->isEnabled(); }, 10000));
    EXPECT_EQ(QApplication::focusWidget(), view->search_ui.search_input);
    ASSERT_TRUE(x_display::send_key(window, KEY_A));
    EXPECT_TRUE(wait_until([&] { return view->search_ui.search_input->text() == "a"; }, 10000));
}

// The brightest pixel of the left half of a widget as it paints now (0..255): its text where it
// shows any.
int brightest(QWidget& widget)
{
    // The left half: where the field's text is, apart from its clear button, which fades in.
    const QImage image = widget.grab(QRect(0, 0, widget.width() / 2, widget.height())).toImage();
    int most = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) most = std::max(most, qGray(image.pixel(x, y)));
    return most;
}

// Where the user types looks as busy as the buttons while a batch writes: the search field and
// the table's rows are dimmed with the rest, so a key typed into the field then is seen not to
// land; afterwards both look and take keys as before.
TEST_F(CloseOnDisplay, TheSearchFieldAndTheRowsLookBusyWhileABatchWrites)
{
    open_with_three_tracks_to_tag();
    if (HasFatalFailure()) return;
    constexpr xcb_keysym_t KEY_T = 0x74;
    constexpr xcb_keysym_t KEY_B = 0x62;
    // "t" matches every track ("t0.wav"...): the rows stay.
    ASSERT_TRUE(x_display::send_key(window, KEY_T));
    ASSERT_TRUE(wait_until([&] { return view->search_ui.search_input->text() == "t"; }, 10000));
    view->table->selectAll();
    const int field_before = brightest(*view->search_ui.search_input);
    const int rows_before = brightest(*view->table->viewport());
    hold_first_write();
    int field_held = -1;
    int rows_held = -1;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, view.get(), [&] {
        if (field_held >= 0 || !writing || view->search_ui.search_input->isEnabled()) return;
        field_held = brightest(*view->search_ui.search_input);
        rows_held = brightest(*view->table->viewport());
        // The window as the user sees it then, to look at.
        QDir().mkpath(QStringLiteral(ZELVAR_SCREENSHOT_DIR));
        view->grab().save(QStringLiteral(ZELVAR_SCREENSHOT_DIR "/busy-while-a-batch-writes.png"));
        EXPECT_TRUE(x_display::send_key(window, KEY_B));
        release = true;
    });
    poll.start(10);
    view->batch_edit_tags();
    poll.stop();
    release = true;
    ASSERT_GE(field_held, 0) << "the window was never held";
    // Bright text (#f2f5f7, the selection's white) comes out as dim as a disabled button's.
    EXPECT_LT(field_held, field_before - 80) << field_before << " -> " << field_held;
    EXPECT_LT(rows_held, rows_before - 80) << rows_before << " -> " << rows_held;
    EXPECT_EQ(view->search_ui.search_input->text(), "t");
    ASSERT_TRUE(wait_until([&] { return view->search_ui.search_input->isEnabled(); }, 10000));
    EXPECT_EQ(brightest(*view->search_ui.search_input), field_before);
    EXPECT_NEAR(brightest(*view->table->viewport()), rows_before, 10);
    ASSERT_TRUE(x_display::send_key(window, KEY_B));
    EXPECT_TRUE(wait_until([&] { return view->search_ui.search_input->text() == "tb"; }, 10000));
}

// A bare AAC stream (ADTS) holds no tags. Through the automatic fix, or through the save that
// the close offers, it gets its new name and is told once as a file without tags: no failure,
// no red row, nothing left to save, and the close that follows asks nothing and says nothing.
TEST_F(CloseOnDisplay, ABareAacFileIsRenamedToldOnceAsWithoutTagsAndNeverAskedAbout)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    for (const bool auto_fix : {true, false}) {
        SCOPED_TRACE(auto_fix ? "automatic fix" : "saved at the close");
        const QString folder = music() + (auto_fix ? "/fixed" : "/closed");
        ASSERT_TRUE(write_track(folder + "/Biển Nhớ.wav", 4.0, 3));
        QProcess ffmpeg;
        ffmpeg.start("ffmpeg", {"-v", "error", "-y", "-i", folder + "/Biển Nhớ.wav", "-c:a", "aac", "-f", "adts",
                                folder + "/06 Biển Nhớ.aac"});
        ASSERT_TRUE(ffmpeg.waitForFinished(60000));
        ASSERT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().toStdString();
        QFile source(folder + "/06 Biển Nhớ.aac");
        ASSERT_TRUE(source.open(QIODevice::ReadOnly));
        const QByteArray bytes = source.readAll();
        source.close();
        QFile::remove(history_file());
        questions.clear();
        warnings.clear();
        answer = QMessageBox::Yes;

        view = open_window();
        view->lower_ui.auto_fix_check->setChecked(auto_fix);
        view->add_paths({folder});
        ASSERT_TRUE(wait_until([&] { return view->status_label->text().startsWith("Hoàn tất"); }));
        ASSERT_TRUE(settle(*view));
        EXPECT_EQ(view->status_label->text(),
                  auto_fix ? "Hoàn tất · 2 bài đã phân tích · 1 bài không ghi tag (file AAC trần không chứa tag)"
                           : "Hoàn tất · 2 bài đã phân tích");
        EXPECT_EQ(view->_pending_file_changes._pending_results(view->results).size(), auto_fix ? 0u : 2u);

        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get(), 10000));
        ASSERT_TRUE(x_display::send_delete_window(static_cast<quint32>(view->winId())));
        ASSERT_TRUE(wait_until([&] { return !view->isVisible(); }, 30000));
        // Only the unsaved analysis is asked about, and only once.
        if (auto_fix) {
            EXPECT_TRUE(questions.isEmpty());
        } else {
            ASSERT_EQ(questions.size(), 1);
            EXPECT_TRUE(questions.front().second.startsWith("Có 2 file chưa được ghi tag/đổi tên vào file thật:"));
        }
        EXPECT_TRUE(warnings.isEmpty()) << warnings.value(0).second.toStdString();

        const QString wav_key = [&] {
            for (const auto& entry : view->results.entries())
                if (entry.first.endsWith(".wav")) return entry.first;
            return QString();
        }();
        for (const auto& [key, record] : view->results.entries()) {
            if (!key.endsWith(".aac")) continue;
            EXPECT_EQ(record.status, "Đã tự sửa tên file · không ghi tag: file AAC trần không chứa tag");
            EXPECT_EQ(record.error, "");
            EXPECT_TRUE(QFileInfo(key).fileName().startsWith("06 Biển Nhớ - ")) << key.toStdString();
            // The row is marked as analysed, like the file beside it.
            const int row = view->row_by_path.value(key);
            const QTableWidgetItem* cell = view->table->item(row, deck_view::PROGRESS_COLUMN_INDEX);
            const QTableWidgetItem* beside =
                view->table->item(view->row_by_path.value(wav_key), deck_view::PROGRESS_COLUMN_INDEX);
            EXPECT_EQ(cell->text(), "100%");
            EXPECT_EQ(cell->foreground(), beside->foreground());
            // Renamed, not rewritten.
            QFile renamed(key);
            ASSERT_TRUE(renamed.open(QIODevice::ReadOnly));
            EXPECT_TRUE(renamed.readAll() == bytes);
        }
        EXPECT_FALSE(QFileInfo(folder + "/06 Biển Nhớ.aac").exists());
    }
}

}  // namespace
