// The shell's dialogs, guide opener, tray menu and entry guard, offscreen.
#include <gtest/gtest.h>

#include <QAction>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QUrl>
#include <fstream>

#include "app/app.h"
#include "app/jit_store.h"
#include "app/rebrand_step.h"
#include "shared/package_constants.h"
#include "shared/theme.h"
#include "support/qt_app.h"
#include "support/url_catcher.h"
#include "updates/public_setup.h"

namespace fs = std::filesystem;

namespace {

// What a modal dialog looked like while it ran, read from inside its own event loop.
struct SeenDialog {
    QString object_name;
    QString title;
    int minimum_width = 0;
    // The three label lists are filled in the same pass, so one index describes the same label in
    // each of them.
    QStringList label_texts;
    QList<Qt::TextFormat> label_formats;
    QList<bool> label_wraps;
    QStringList button_texts;
    // Read after the Zalo button was pressed and before the dialog is closed, so it tells whether
    // that button leaves the dialog open.
    bool open_after_zalo = false;
    QList<QUrl> opened;
};

using test_support::UrlCatcher;

// Runs `show` (which blocks in the dialog's exec) and inspects the dialog from a timer:
// presses "MỞ NHÓM ZALO", checks the dialog is still open, then presses "Đóng".
SeenDialog inspect_modal(const std::function<void()>& show)
{
    SeenDialog seen;
    // Receives the https links in place of the desktop, so no browser starts. It lives on this
    // stack frame, which is why the handler is removed before the function returns.
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
    // Queued before the blocking call, the zero timer fires once the dialog's own event loop
    // spins. The lambda refers to locals of this function, so `show` must run an event loop before
    // it returns.
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog) {
            ADD_FAILURE() << "no modal dialog";
            return;
        }
        seen.object_name = dialog->objectName();
        seen.title = dialog->windowTitle();
        seen.minimum_width = dialog->minimumWidth();
        // Texts and settings are copied out now, since the dialog need not exist any more once
        // `show` has returned.
        for (QLabel* label : dialog->findChildren<QLabel*>()) {
            seen.label_texts << label->text();
            seen.label_formats << label->textFormat();
            seen.label_wraps << label->wordWrap();
        }
        QPushButton* close_button = nullptr;
        QPushButton* zalo_button = nullptr;
        for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
            seen.button_texts << button->text();
            // The close button is found by its visible text and the Zalo button by its object
            // name, so a change to either one in the dialog must be followed here.
            if (button->text() == QStringLiteral("Đóng")) close_button = button;
            if (button->objectName() == QStringLiteral("primary")) zalo_button = button;
        }
        // Pressed first, because the link and the dialog's visibility afterwards can only be
        // observed while the dialog is still running.
        if (zalo_button) zalo_button->click();
        seen.open_after_zalo = dialog->isVisible();
        // One of the two branches has to end the dialog. Otherwise its exec would never return and
        // `show` would hang the test.
        if (close_button)
            close_button->click();
        else
            dialog->reject();
    });
    show();
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    seen.opened = catcher.urls;
    return seen;
}

// Widgets need a QApplication, so each test of this fixture makes sure of it first. The Entry
// tests below use no widgets and do without the fixture.
class Shell : public ::testing::Test {
   protected:
    void SetUp() override { test_support::qt_app(); }
};

// The label checks go by position, so adding or reordering labels in the dialog shifts the
// expected texts, formats and wrap flags together.
TEST_F(Shell, AboutDialogShowsNameVersionAndZaloLinkAsPlainText)
{
    const SeenDialog seen = inspect_modal([] { app::_show_about_dialog(nullptr); });
    EXPECT_EQ(seen.object_name, QStringLiteral("zelvarAboutDialog"));
    EXPECT_EQ(seen.title, QStringLiteral("Giới Thiệu Về ZEL•VAR"));
    EXPECT_GE(seen.minimum_width, 480);
    // Stops the test on a wrong count, because the lines below index up to label 4.
    ASSERT_EQ(seen.label_texts.size(), 5);
    EXPECT_EQ(seen.label_texts[0], QStringLiteral("ZEL•VAR"));
    EXPECT_EQ(seen.label_texts[1], QStringLiteral("Key & BPM Analysis for DJs & Producers · v2.5.3"));
    EXPECT_TRUE(seen.label_texts[2].startsWith(QStringLiteral("ZEL•VAR hỗ trợ DJ")));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(seen.label_formats[i], Qt::PlainText) << i;
    EXPECT_EQ(seen.label_wraps, (QList<bool>{false, false, true, true, false}));
    EXPECT_EQ(seen.label_formats[4], Qt::RichText);
    // One anchor to the configured group, in the sheet's link colour (the toolkit's default
    // blue is unreadable on the dark background).
    QTextDocument link;
    // Parsing the markup lets the test check the visible text, target and colour separately,
    // without depending on how the HTML is spelled.
    link.setHtml(seen.label_texts[4]);
    EXPECT_EQ(link.toPlainText(), QStringLiteral("Mở nhóm Zalo ZEL•VAR"));
    QTextCursor cursor(&link);
    // A cursor reports the format of the character before it, so after one step it describes the
    // first letter of the link.
    cursor.movePosition(QTextCursor::NextCharacter);
    EXPECT_TRUE(cursor.charFormat().isAnchor());
    EXPECT_EQ(cursor.charFormat().anchorHref(), app::support_zalo_url());
    // The colour is passed with its explicit length, so the conversion does not rely on a
    // terminating zero.
    EXPECT_EQ(cursor.charFormat().foreground().color(), QColor(QLatin1String(theme::LINK_COLOR.data(), theme::LINK_COLOR.size())));
    EXPECT_EQ(seen.button_texts, (QStringList{QStringLiteral("Đóng"), QStringLiteral("MỞ NHÓM ZALO")}));
    EXPECT_TRUE(seen.open_after_zalo);
    // Comparing the whole list also proves that one press opens the link just once.
    EXPECT_EQ(seen.opened, (QList<QUrl>{QUrl(app::support_zalo_url())}));
    // The configured group, the one the window's support button opens too.
    EXPECT_EQ(app::support_zalo_url(), QString::fromStdString(public_setup::SUPPORT_ZALO_URL()));
}

// The rows are a heading, the steps and a third label. The four steps share one label, separated
// by line breaks, so they are split before the first and last are compared.
TEST_F(Shell, QuickGuideShowsItsThreeRows)
{
    const SeenDialog seen = inspect_modal([] { app::_show_basic_guide_dialog(nullptr); });
    EXPECT_EQ(seen.object_name, QStringLiteral("zelvarGuideDialog"));
    EXPECT_EQ(seen.title, QStringLiteral("Hướng dẫn Dùng ZEL•VAR"));
    EXPECT_GE(seen.minimum_width, 520);
    ASSERT_EQ(seen.label_texts.size(), 3);
    EXPECT_EQ(seen.label_texts[0], QStringLiteral("HƯỚNG DẪN DÙNG ZEL•VAR"));
    const QStringList steps = seen.label_texts[1].split(QLatin1Char('\n'));
    // Guards the access to steps[3] below.
    ASSERT_EQ(steps.size(), 4);
    EXPECT_EQ(steps[0], QStringLiteral("1. Chọn THÊM NHẠC để thêm track hoặc playlist."));
    EXPECT_EQ(steps[3], QStringLiteral("4. Mở nhóm Zalo nếu bạn cần hỗ trợ hoặc muốn trao đổi cùng cộng đồng."));
    EXPECT_EQ(seen.label_wraps, (QList<bool>{false, true, true}));
    EXPECT_TRUE(seen.open_after_zalo);
    EXPECT_EQ(seen.opened.size(), 1);
}

// Places are tried in the given order until the desktop accepts one. The quick guide appears only
// when no place was usable or every attempt was refused.
TEST_F(Shell, GuideOpensTheFirstUsablePlaceElseTheQuickGuide)
{
    QTemporaryDir dir;
    const fs::path root(dir.path().toStdString());
    // The name holds Vietnamese letters, so the path is built from UTF-8 explicitly instead of
    // from the narrow encoding of the platform.
    const fs::path guide = fs::path(std::u8string(u8"HƯỚNG DẪN SỬ DỤNG.txt"));
    fs::create_directories(root / "exe");
    fs::create_directories(root / "src");
    const fs::path beside = root / "exe" / guide;
    const fs::path source = root / "src" / guide;

    struct Case {
        const char* label;
        bool file_beside;
        bool folder_beside;  // a folder of the guide's name beside the executable
        bool file_at_root;
        // Entry n answers the nth attempt to open a file, whichever path it is for.
        std::vector<bool> desktop_answers;  // what the desktop says per opened file
        std::vector<fs::path> expected_opened;
        bool quick_guide;
    };
    // In "desktop refuses the first" the answers are false, then true: the file beside the
    // executable is tried, then the source copy, and no quick guide follows. With two refusals
    // both paths are still recorded, but the quick guide is shown.
    const Case cases[] = {
        {"beside the executable", true, false, true, {true}, {beside}, false},
        {"only at the source root", false, false, true, {true}, {source}, false},
        {"folder of that name is skipped", false, true, true, {true}, {source}, false},
        {"desktop refuses the first", true, false, true, {false, true}, {beside, source}, false},
        {"desktop refuses both", true, false, true, {false, false}, {beside, source}, true},
        {"nowhere", false, false, false, {}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The previous case may have left a file or a folder under this name. remove_all handles
        // both and accepts a path that does not exist.
        fs::remove_all(beside);
        fs::remove_all(source);
        if (c.file_beside) std::ofstream(beside) << "guide";
        if (c.folder_beside) fs::create_directories(beside);
        if (c.file_at_root) std::ofstream(source) << "guide";

        std::vector<fs::path> opened;
        // Records the attempt before answering, so refused files appear in `opened` as well.
        auto open_file = [&](const QString& file) {
            const QByteArray utf8 = file.toUtf8();
            opened.emplace_back(std::u8string(utf8.begin(), utf8.end()));
            // The list has already grown, so the first call has size 1 and reads answer 0. An
            // attempt beyond the table counts as refused instead of reading past its end.
            return opened.size() <= c.desktop_answers.size() && c.desktop_answers[opened.size() - 1];
        };
        QString shown;
        // Dismisses the quick guide if it comes up, since its exec would otherwise block the call
        // below. With no dialog `shown` stays empty, which is what the cases without a quick guide
        // expect.
        QTimer::singleShot(0, [&] {
            if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
                shown = dialog->objectName();
                dialog->reject();
            }
        });
        app::_open_user_guide(nullptr, {beside, source}, open_file);
        QCoreApplication::processEvents();  // let the unused inspection timer run
        EXPECT_EQ(opened, c.expected_opened);
        EXPECT_EQ(shown, c.quick_guide ? QStringLiteral("zelvarGuideDialog") : QString());
    }
}

// The order matters, as the opener takes the first usable place: a guide beside the executable
// wins over the one in the source tree.
TEST_F(Shell, GuidePlacesAreBesideTheRealExecutableThenTheSourceRoot)
{
    const std::vector<fs::path> candidates = app::_guide_candidates();
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0].parent_path(), jit_store::running_executable().parent_path());
    // The source root holds the assets folder of development runs.
    EXPECT_TRUE(fs::is_directory(candidates[1].parent_path() / "assets"));
    EXPECT_EQ(candidates[1].filename(), fs::path(std::u8string(u8"HƯỚNG DẪN SỬ DỤNG.txt")));
}

// A main window whose close can be refused, as the real one refuses with unsaved changes.
class ClosableWindow : public QMainWindow {
   public:
    // Can be switched per case. The default lets the window close.
    bool refuse = false;

   protected:
    void closeEvent(QCloseEvent* event) override
    {
        // An ignored close event leaves the window visible, which the exit test uses to tell the
        // two answers apart.
        if (refuse)
            event->ignore();
        else
            event->accept();
    }
};

// Reads the actions back from the application property, where they are stored as a list of QObject
// pointers. An unset property gives an empty list, and an entry that is not a QAction becomes
// null.
QList<QAction*> tray_actions(QApplication& application)
{
    QList<QAction*> actions;
    for (const QVariant& v : application.property(app::TRAY_ACTIONS_PROPERTY).toList())
        actions << qobject_cast<QAction*>(v.value<QObject*>());
    return actions;
}

// Checks the menu's order, then the effect of its first two entries and of clicks on the icon. The
// window, tray and counter are locals captured by reference, so the menu must be released before
// they go.
TEST_F(Shell, TrayMenuReadsShowUpdateAboutGuideExit)
{
    QApplication& application = test_support::qt_app();
    ClosableWindow window;
    QSystemTrayIcon tray;
    // Starts with a different spelling, so the later tooltip check shows that configuring the menu
    // replaced it.
    tray.setToolTip(QStringLiteral("ZELVAR v2.5.3"));
    int update_checks = 0;
    // The tray handed in must come back as the result, not a newly created icon.
    EXPECT_EQ(app::_configure_tray_menu(
                  application, window, [&] { ++update_checks; }, &tray),
              &tray);

    auto* menu = qobject_cast<QMenu*>(application.property(app::TRAY_MENU_PROPERTY).value<QObject*>());
    ASSERT_TRUE(menu);
    EXPECT_EQ(tray.contextMenu(), menu);
    EXPECT_EQ(menu->objectName(), QStringLiteral("zelvarTrayMenu"));
    // Separators become "-", so one comparison covers texts, order and grouping.
    QStringList entries;
    for (QAction* action : menu->actions()) entries << (action->isSeparator() ? QStringLiteral("-") : action->text());
    EXPECT_EQ(entries,
              (QStringList{QStringLiteral("Hiển thị cửa sổ chính"), "-", QStringLiteral("Kiểm tra cập nhật mới"), "-",
                           QStringLiteral("Giới Thiệu Về ZEL•VAR"), QStringLiteral("Hướng dẫn Dùng ZEL•VAR"), "-",
                           QStringLiteral("Thoát")}));
    const QList<QAction*> actions = tray_actions(application);
    // The menu has eight entries, three of them separators, and the stored list holds just the
    // other five. Index 0 is therefore show, 1 the update check and 4 exit.
    ASSERT_EQ(actions.size(), 5);
    EXPECT_EQ(tray.toolTip(), QStringLiteral("ZEL•VAR v2.5.3"));

    actions[1]->trigger();
    EXPECT_EQ(update_checks, 1);

    // Show entry and plain or double clicks bring a minimised window back; other reasons don't.
    struct Click {
        const char* label;
        std::function<void()> act;
        bool shows;
    };
    // The activation signals are emitted by hand, because an offscreen run has no real tray to
    // click.
    const Click clicks[] = {
        {"show entry", [&] { actions[0]->trigger(); }, true},
        {"plain click", [&] { emit tray.activated(QSystemTrayIcon::Trigger); }, true},
        {"double click", [&] { emit tray.activated(QSystemTrayIcon::DoubleClick); }, true},
        {"context menu", [&] { emit tray.activated(QSystemTrayIcon::Context); }, false},
        {"middle click", [&] { emit tray.activated(QSystemTrayIcon::MiddleClick); }, false},
    };
    for (const Click& c : clicks) {
        SCOPED_TRACE(c.label);
        // Every case starts minimised again, so a window restored by the previous case cannot make
        // this one pass.
        window.showMinimized();
        // Lets pending window events be handled before the click, and again after it, so that the
        // state is read once it has settled.
        QCoreApplication::processEvents();
        c.act();
        QCoreApplication::processEvents();
        EXPECT_EQ(!window.isMinimized(), c.shows);
    }
    window.hide();
    // The application outlives this test, so its stored menu must not stay behind with connections
    // to the local window and tray.
    app::_release_tray_menu(application);
    EXPECT_FALSE(application.property(app::TRAY_MENU_PROPERTY).isValid());
}

// A refused close must leave everything as it was: the loop keeps running, and window and tray
// stay visible. An accepted close ends the loop with 0 and hides both.
TEST_F(Shell, ExitFromTrayRespectsTheWindowsAnswer)
{
    QApplication& application = test_support::qt_app();
    for (bool refuse : {true, false}) {
        SCOPED_TRACE(refuse ? "close refused" : "close accepted");
        ClosableWindow window;
        window.refuse = refuse;
        window.show();
        QSystemTrayIcon tray;
        tray.show();
        app::_configure_tray_menu(application, window, {}, &tray);
        // Index 4 is the exit entry. value() gives null for a list that is too short, so the
        // assertion below catches it without reading out of range.
        QAction* exit_action = tray_actions(application).value(4);
        ASSERT_TRUE(exit_action);
        // Only a quit ends the loop with 0; the fallback ends a loop nobody quit with 7.
        QTimer::singleShot(0, exit_action, &QAction::trigger);
        QTimer fallback;  // stopped with the test, so it cannot end a later test's loop
        fallback.setSingleShot(true);
        // Reached after 500 ms only if nothing has quit the loop, which is the expected outcome
        // when the window refuses.
        QObject::connect(&fallback, &QTimer::timeout, &application, [&] { application.exit(7); });
        fallback.start(500);
        const int code = application.exec();
        fallback.stop();
        // Closing the last window also posts a quit; it must not end a later test's loop.
        QCoreApplication::removePostedEvents(&application, QEvent::Quit);
        EXPECT_EQ(code, refuse ? 7 : 0);
        EXPECT_EQ(window.isVisible(), refuse);
        EXPECT_EQ(tray.isVisible(), refuse);
        // The window and tray of this round are destroyed at the end of the loop body, so the menu
        // is released while they still exist.
        app::_release_tray_menu(application);
        QCoreApplication::processEvents();
    }
}

TEST_F(Shell, NoTrayMeansNoMenuAndNothingStored)
{
    QApplication& application = test_support::qt_app();
    // The application is shared between tests. An invalid QVariant removes the dynamic property,
    // so an icon stored earlier cannot serve as the tray here.
    application.setProperty(app::TRAY_ICON_PROPERTY, QVariant());
    ClosableWindow window;
    // Without a tray the result is null, and the two checks below confirm that no half-made menu
    // or action list stays on the application.
    EXPECT_EQ(app::_configure_tray_menu(application, window, {}), nullptr);
    EXPECT_FALSE(application.property(app::TRAY_MENU_PROPERTY).isValid());
    EXPECT_FALSE(application.property(app::TRAY_ACTIONS_PROPERTY).isValid());
}

TEST_F(Shell, MainWindowAnswersTheTraysUpdateEntry)
{
    app::MainWindow made = app::make_main_window(app::StartupContext{});
    ASSERT_TRUE(made.window);
    // Checked before the call below, since calling an empty std::function would throw.
    ASSERT_TRUE(made.check_for_updates_from_tray);
    QString seen;
    // The update entry answers with a message box that blocks, so the timer has to be queued
    // first. It reads the box and accepts it from inside, which lets the call return.
    QTimer::singleShot(0, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) {
                // Title and text are joined so that one comparison checks both. The string stays
                // empty if no box was visible.
                seen = box->windowTitle() + QLatin1Char('|') + box->text();
                box->accept();
            }
        }
    });
    made.check_for_updates_from_tray();
    EXPECT_EQ(seen, QStringLiteral("ZEL•VAR — Cập nhật|Chưa có thông tin cập nhật trong phiên chạy phát triển này."));
}

// A normal result passes through without a report. A standard exception is reported with its own
// message, and a thrown value of another type, such as 42, as "unknown error".
TEST(Entry, ErrorsBecomeOneReportAndAFailingCode)
{
    std::vector<std::string> reports;
    auto report = [&](const std::string& message) { reports.push_back(message); };
    EXPECT_EQ(app::run_guarded([] { return 4; }, report), 4);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(app::run_guarded([]() -> int { throw std::runtime_error("Không đọc được cấu hình"); }, report),
              app::FATAL_EXIT_CODE);
    EXPECT_EQ(app::run_guarded([]() -> int { throw 42; }, report), app::FATAL_EXIT_CODE);
    // Comparing the complete list proves one report per failure, in order, with the Vietnamese
    // text unchanged.
    EXPECT_EQ(reports, (std::vector<std::string>{"Không đọc được cấu hình", "unknown error"}));
}

// Only the last path component counts, compared without regard to case and with its .exe ending.
// So ZELVAR.EXE matches, while zelvar.exe.bak and a file named run inside a folder zelvar.exe do
// not.
TEST(Entry, PackagedRunsAreRecognisedByNameAndMarkTheEnvironment)
{
    struct Case {
        const char* path;
        bool packaged;
    };
    for (const Case c :
         {Case{"C:/Program Files/ZELVAR/ZELVAR.EXE", true}, Case{"/opt/x/Tarnov.exe", true}, Case{"pellarin.exe", true},
          Case{"/usr/bin/zelvar", false}, Case{"zelvar.exe.bak", false}, Case{"/tmp/zelvar.exe/run", false}}) {
        EXPECT_EQ(app::is_packaged_executable_name(c.path), c.packaged) << c.path;
    }

    // A packaged run gives the locator variable its default, but keeps an entry that exists.
    package_constants::set_frozen();
    // Starts from an absent variable, so the value read below must come from the call and not from
    // the surrounding environment.
    qunsetenv(jit_store::CACHE_LOCATOR_VARIABLE);
    app::prepare_packaged_run("/usr/bin/zelvar");
    EXPECT_EQ(qgetenv(jit_store::CACHE_LOCATOR_VARIABLE), QByteArray("pellarin.jit_store.PackagedKernelCacheLocator"));
    // An empty value still counts as an existing entry, so the second call must leave it alone.
    qputenv(jit_store::CACHE_LOCATOR_VARIABLE, QByteArray());
    app::prepare_packaged_run("/usr/bin/zelvar");
    // Both checks are needed: qgetenv gives an empty result for an unset variable too, so
    // emptiness alone would not show that the entry was kept.
    EXPECT_TRUE(qEnvironmentVariableIsSet(jit_store::CACHE_LOCATOR_VARIABLE));
    EXPECT_TRUE(qgetenv(jit_store::CACHE_LOCATOR_VARIABLE).isEmpty());
    // Environment variables belong to the whole process, so the entry is removed again for the
    // tests that follow.
    qunsetenv(jit_store::CACHE_LOCATOR_VARIABLE);
}

// Off Windows the step reports false. The log path lies inside the checked folder, so the folder
// being empty also proves that no log was started.
TEST(Entry, ShortcutMigrationDoesNothingOffWindows)
{
    QTemporaryDir dir;
    const fs::path folder(dir.path().toStdString());
    EXPECT_FALSE(rebrand_step::migrate_windows_shortcuts(folder, folder / "migration.log"));
    EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace

