// The main window on a real X display, driven from a second X connection as a user and a
// window manager would: a close asked for while a batch writes its files reaches the window
// during the batch, and the keys typed meanwhile do not.

#include <xcb/xcb.h>

#include <QCheckBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <thread>

#include "dialogs/bulk_desk.h"
#include "support/x_display.h"
#include "widgets/widgets.h"
#include "window/import_fixture.h"

namespace {

using deck_view::DeckView;
using import_test::wait_until;
using import_test::write_track;

constexpr xcb_keysym_t KEY_A = 0x61;
constexpr xcb_keysym_t KEY_BACKSPACE = 0xff08;

class CloseOnDisplay : public import_test::ImportTest {};

TEST_F(CloseOnDisplay, ACloseDuringABatchIsToldAndTakenOnceItsFilesAreWritten)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(write_track(music() + QString::asprintf("/t%d.wav", i), 0.5, i));
    auto view = open_window();
    view->auto_analyze_check->setChecked(false);
    view->add_paths({music()});
    ASSERT_TRUE(settle(*view));
    ASSERT_EQ(view->results.size(), 3u);
    // "Sửa thẻ": a new artist for every selected track, confirmed.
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
    const auto window = static_cast<quint32>(view->winId());
    // Keys sent this way reach the focused search field when no batch runs.
    view->search_input->setFocus();
    ASSERT_TRUE(x_display::send_key(window, KEY_A));
    ASSERT_TRUE(wait_until([&] { return view->search_input->text() == "a"; }, 10000));
    ASSERT_TRUE(x_display::send_key(window, KEY_BACKSPACE));
    ASSERT_TRUE(wait_until([&] { return view->search_input->text().isEmpty(); }, 10000));

    // The first file's write holds until the close was told (a bound guards against a hang only).
    std::atomic<bool> writing{false};
    std::atomic<bool> release{false};
    view->_writes->writer().set_write_hooks(
        [&] {
            if (writing.exchange(true)) return;
            const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!release && std::chrono::steady_clock::now() < guard)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        {});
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
            typed_meanwhile = view->search_input->text();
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

}  // namespace
