// The manual update check and the update status window against the loopback service.

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "startup_fixtures.h"

namespace {

namespace fs = std::filesystem;
using launch_gate::BootstrapGuard;
using launch_gate::SecurityContext;
using launch_gate::SecurityDialog;
using launch_gate::UpdateDecision;
using launch_gate::UpdateDialog;
using startup_fixtures::answer;
using startup_fixtures::Json;
using startup_fixtures::policy;
using startup_fixtures::Script;
using startup_fixtures::serve_policy;
using startup_fixtures::service;

// Records the application's quit requests and keeps them from ending anything.
class QuitCatcher : public QObject {
   public:
    // A filter on the application object sees the events of other objects too, which is why
    // eventFilter compares the target before it counts.
    QuitCatcher() { qApp->installEventFilter(this); }
    ~QuitCatcher() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject* target, QEvent* event) override
    {
        if (target == qApp && event->type() == QEvent::Quit) {
            ++quits;
            // Returning true stops the event here, so the application does not handle the quit and
            // the test process goes on to its next case.
            return true;
        }
        return false;
    }
    int quits = 0;
};

// The application's quit acts only while its event loop runs, as it does in the program.
void click_in_event_loop(QPushButton& button)
{
    // The click is queued before exec() and runs once the loop has started. Capturing by reference
    // is sound because exec() keeps this function's frame alive until the click is done.
    QTimer::singleShot(0, &button, [&] {
        button.click();
        // Reached only when click() returns. It ends the loop in the cases where no quit was
        // requested, and also where QuitCatcher swallowed the request.
        QCoreApplication::exit(0);
    });
    qApp->exec();
}

class ManualCheckTest : public startup_fixtures::IsolatedTest {
   protected:
    // A context as the start-up guard hands it over, after a start without network.
    std::shared_ptr<SecurityContext> context()
    {
        // The guard has to run while the service is closed, so that the context starts with an
        // offline decision and nothing fetched. The service is opened again before returning, and
        // each test then sets up what its own check will meet.
        service().use("closed");
        Script none;
        BootstrapGuard guard(settings(none.runner()));
        auto made = guard.run();
        service().use("good");
        return made;
    }
};

TEST(StatusSummary, Texts)
{
    // This test does not use the fixture, so it asks for the Qt application itself.
    test_support::qt_app();
    const upgrade_agent::UpgradeAgent agent(web_link::WebLink("https://" + startup_fixtures::host()),
                                            seal_box::SignatureVerifier(std::string(43, 'A') + "="),
                                            seal_box::SecureStateStore("/nonexistent", "m"), "2.5.3", "zelvar",
                                            "windows", "x64", "stable", "/nonexistent");
    // Takes the decision by value and returns the changed copy. Cases built without this helper
    // have no manifest, and their expected text then says that nothing is known about a new
    // version.
    const auto with_manifest = [](UpdateDecision d, const std::string& latest) {
        d.manifest = launch_gate::UpdateManifest{};
        d.manifest->latest_version = latest;
        return d;
    };
    const QString head = QStringLiteral("ZEL•VAR\n\nPhiên bản hiện tại: 2.5.3\nPhiên bản mới: ");
    struct Case {
        const char* label;
        UpdateDecision decision;
        QString text;
    };
    // The flags are allowed, update available and forced, then come message, manifest and offline.
    // The cases also fix which rule wins: the offline first start is blocked and forced too, yet
    // reads as offline. The failed check and the version below the minimum have the same flags,
    // and only the manifest tells them apart: without one the check failed, with one the version
    // is unsupported.
    const Case cases[] = {
        {"available", with_manifest({true, true, false, "Có bản cập nhật mới.", {}, false}, "2.6.0"),
         head + QStringLiteral("2.6.0\nTrạng thái: Có bản cập nhật mới sẵn sàng.\n\nChi tiết: Có bản cập nhật mới.")},
        {"offline first start",
         {false, false, true, "Cần Internet để kiểm tra phiên bản ứng dụng lần đầu.", {}, true},
         head + QStringLiteral("Chưa có thông tin phiên bản mới\nTrạng thái: Chưa thể kiểm tra trực tuyến; đang dùng "
                               "trạng thái cập nhật đã xác minh gần nhất.\n\nChi tiết: Cần Internet để kiểm tra phiên "
                               "bản ứng dụng lần đầu.")},
        // A failure is never reported as the newest version.
        {"failed online",
         {false, false, true, "  Không thể xác minh chính sách cập nhật: X\n", {}, false},
         head + QStringLiteral("Chưa có thông tin phiên bản mới\nTrạng thái: Kiểm tra cập nhật không thành công."
                               "\n\nChi tiết: Không thể xác minh chính sách cập nhật: X")},
        {"below the minimum, nothing newer",
         with_manifest({false, false, true, "Phiên bản 2.5.3 không còn được hỗ trợ.", {}, false}, "2.5.3"),
         head + QStringLiteral("2.5.3\nTrạng thái: Phiên bản này không còn được hỗ trợ và chưa có bản mới hơn để cài."
                               "\n\nChi tiết: Phiên bản 2.5.3 không còn được hỗ trợ.")},
        {"message framed by non-breaking and ideographic blanks",
         with_manifest({true, false, false, "\u00a0\u3000Ứng dụng đã mới nhất.\u00a0", {}, false}, "2.5.3"),
         head + QStringLiteral("2.5.3\nTrạng thái: Bạn đang sử dụng phiên bản mới nhất.\n\nChi tiết: Ứng dụng đã mới "
                               "nhất.")},
        {"blank message", with_manifest({true, false, false, " \t\n", {}, false}, "2.5.3"),
         head + QStringLiteral("2.5.3\nTrạng thái: Bạn đang sử dụng phiên bản mới nhất.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The whole text is compared, so blank lines count as well. A message of blanks only must
        // drop the detail part together with its heading, and other messages lose the blanks
        // around them, including the non-breaking and ideographic ones.
        EXPECT_EQ(launch_gate::_update_status_summary(agent, c.decision), c.text);
    }
}

// Each case runs one complete check: a fresh context, a prepared service, scripted answers to the
// windows, then a look at which windows opened, what they showed and whether the program is to
// quit.
TEST_F(ManualCheckTest, OutcomesAgainstTheService)
{
    struct Case {
        const char* label;
        Json served;  // null: unreachable
        double clock;
        std::vector<std::string> windows;
        std::vector<Script::Answer> answers;
        // Expected return value of the check. Answer 0 to an optional update gives false, the same
        // answer to a mandatory one gives true, and UPDATED gives true even for an optional
        // update.
        bool quit;
        bool warning;       // for a message box
        QString text_part;  // in the box text
        // Stays null in the cases that leave it out, which sends them to the signed policy. The
        // server error case still needs a non-null served value, because a null one is taken as
        // unreachable before this field is looked at.
        Json answer_route = nullptr;  // served instead of a signed policy
    };
    // In the policy calls the second argument is the minimum version. With policy("2.5.3",
    // "2.5.4") the running 2.5.3 is below the minimum while the latest version is no newer, so
    // there is nothing to install and a warning box is expected in place of the update window.
    const Case cases[] = {
        {"optional update, later", policy("2.6.0"), 10000, {"update"}, {answer(0)}, false, false, {}},
        {"optional update, installed",
         policy("2.6.0"),
         10000,
         {"update"},
         {answer(UpdateDialog::UPDATED)},
         true,
         false,
         {}},
        {"mandatory update declined", policy("2.6.0", "2.0", true), 10000, {"update"}, {answer(0)}, true, false, {}},
        {"no network, nothing cached",
         nullptr,
         10000,
         {"box"},
         {answer(QMessageBox::Ok)},
         false,
         true,
         QStringLiteral("Phiên bản mới: Chưa có thông tin phiên bản mới\nTrạng thái: Chưa thể kiểm tra trực tuyến")},
        {"below the minimum, nothing newer",
         policy("2.5.3", "2.5.4"),
         10000,
         {"box"},
         {answer(QMessageBox::Ok)},
         false,
         true,
         QStringLiteral("Phiên bản mới: 2.5.3\nTrạng thái: Phiên bản này không còn được hỗ trợ và chưa có bản mới hơn "
                        "để cài.\n\nChi tiết: Phiên bản 2.5.3 không còn được hỗ trợ và chưa có bản mới hơn để cài.")},
        // The service fails: the box says the check failed, never that this is the newest version.
        {"server error",
         policy("2.5.3"),
         10000,
         {"box"},
         {answer(QMessageBox::Ok)},
         false,
         true,
         QStringLiteral("Phiên bản mới: Chưa có thông tin phiên bản mới\nTrạng thái: Kiểm tra cập nhật không thành "
                        "công.\n\nChi tiết: "),
         {{"status", 503}, {"json", {{"error", "maintenance"}}}}},
        {"up to date",
         policy("2.5.3"),
         10000,
         {"box"},
         {answer(QMessageBox::Ok)},
         false,
         false,
         QStringLiteral("Trạng thái: Bạn đang sử dụng phiên bản mới nhất.\n\nChi tiết: Ứng dụng đã mới nhất.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        QTemporaryDir data;
        // A new data directory for each case, set before the context is made. Otherwise the 2.6.0
        // policy accepted in an earlier case could be found in the cache by the case without
        // network, which expects that nothing is known.
        setenv("XDG_DATA_HOME", data.path().toUtf8().constData(), 1);
        auto made = context();
        ASSERT_TRUE(made);
        // Set after context(), so the start-up run still uses the fixture's own clock value and
        // only the check under test sees the one from the case.
        now = c.clock;
        // The order matters: null is tested first, then the raw answer, and only then is the
        // policy served.
        if (c.served.is_null())
            service().use("closed");
        else if (!c.answer_route.is_null())
            service().routes({{"/api/app/version", c.answer_route}});
        else
            serve_policy(c.served);
        Script script;
        script.answers = c.answers;
        UpdateDecision shown;
        if (!c.answers.empty()) {
            // Copied into the lambda because this variable ends with the if block, while the
            // lambda runs later, inside the check. It wraps the scripted answer: look at the
            // window first, then reply as the case says.
            const auto given = c.answers[0];
            script.answers[0] = [&, given](QDialog& window) {
                shown = made->update;  // stored before any window opens
                // The cast gives null for the update window, so the box checks are skipped there
                // and the warning and text_part fields of those cases are not used.
                if (auto* box = qobject_cast<QMessageBox*>(&window)) {
                    EXPECT_EQ(box->icon(), c.warning ? QMessageBox::Warning : QMessageBox::Information);
                    EXPECT_EQ(box->windowTitle(), QStringLiteral("ZEL•VAR — Cập nhật"));
                    EXPECT_EQ(box->textFormat(), Qt::PlainText);
                    EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
                    // A partial match, since the server error case leaves the detail after its
                    // heading open.
                    EXPECT_TRUE(box->text().contains(c.text_part)) << box->text().toStdString();
                }
                return given(window);
            };
        }
        const bool quit = launch_gate::check_for_updates_interactively(*made, nullptr, script.runner());
        EXPECT_EQ(script.seen, c.windows);
        EXPECT_EQ(quit, c.quit);
        // The decision seen while the window was open must equal the one left at the end, so
        // answering the window does not alter it.
        EXPECT_EQ(shown, made->update);
        if (c.served.is_null()) service().use("good");
    }
}

// The first check, online, receives the 2.6.0 policy and is put off. The second, a minute later
// with the service closed, must still open the update window, now from the stored policy and with
// the decision marked offline.
TEST_F(ManualCheckTest, CachedUpdateIsOfferedOffline)
{
    auto made = context();
    serve_policy(policy("2.6.0"));
    Script first;
    first.answers = {answer(0)};
    // Fatal, because the offline half means nothing unless the first check ended as a declined
    // optional update.
    ASSERT_FALSE(launch_gate::check_for_updates_interactively(*made, nullptr, first.runner()));
    service().use("closed");
    now += 60;
    Script offline;
    offline.answers = {answer(0)};
    EXPECT_FALSE(launch_gate::check_for_updates_interactively(*made, nullptr, offline.runner()));
    EXPECT_EQ(offline.seen, std::vector<std::string>{"update"});
    EXPECT_TRUE(made->update.offline);
    EXPECT_TRUE(made->update.update_available);
}

TEST_F(ManualCheckTest, SecondEntryWhileACheckIsOpenDoesNothing)
{
    auto made = context();
    serve_policy(policy("2.5.3"));
    // Starts as true, so the later expectation of false can only be met by the value the nested
    // call returned.
    bool inner = true;
    std::size_t requests_inside = 0;
    Script script;
    // The answer runs while the first check waits on its box, which makes the call inside it a
    // true second entry. Counting requests before and after that call leaves out those of the
    // outer check.
    script.answers = {[&](QDialog&) {
        const std::size_t before = service().requests().size();
        Script nested;
        inner = launch_gate::check_for_updates_interactively(*made, nullptr, nested.runner());
        requests_inside = service().requests().size() - before;
        EXPECT_TRUE(nested.seen.empty());
        return static_cast<int>(QMessageBox::Ok);
    }};
    EXPECT_FALSE(launch_gate::check_for_updates_interactively(*made, nullptr, script.runner()));
    EXPECT_FALSE(inner);
    EXPECT_EQ(requests_inside, 0u);
    // Once closed, the next check runs normally.
    Script after;
    // A mark left set by the refused entry or by the first check would show here as an empty list
    // of windows.
    after.answers = {answer(QMessageBox::Ok)};
    launch_gate::check_for_updates_interactively(*made, nullptr, after.runner());
    EXPECT_EQ(after.seen, std::vector<std::string>{"box"});
}

TEST_F(ManualCheckTest, StatusWindow)
{
    auto made = context();
    Script none;
    SecurityDialog dialog(*made, nullptr, none.runner());
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("ZELVAR — Phiên bản và cập nhật"));
    EXPECT_EQ(dialog.minimumWidth(), 520);
    // Plain text keeps markup in a message from outside from being rendered.
    EXPECT_EQ(dialog.summary->textFormat(), Qt::PlainText);
    EXPECT_EQ(dialog.summary->textInteractionFlags(), Qt::TextSelectableByMouse);
    EXPECT_TRUE(dialog.summary->wordWrap());
    EXPECT_EQ(dialog.summary->text(),
              QStringLiteral("ZELVAR v2.5.3 DEV\n\nPhiên bản ứng dụng:  2.5.3\nCập nhật:  Chưa thể kiểm tra cập nhật: "
                             "Cần Internet để kiểm tra phiên bản ứng dụng lần đầu."));
    EXPECT_EQ(dialog.check_update_button->text(), QStringLiteral("KIỂM TRA CẬP NHẬT"));
    EXPECT_EQ(dialog.check_update_button->toolTip(), QStringLiteral("Kiểm tra bản cập nhật mới cho ZELVAR."));
    EXPECT_EQ(dialog.close_button->text(), QStringLiteral("Đóng"));
    EXPECT_FALSE(dialog.close_button->toolTip().isEmpty());
    // Queued beforehand because exec() blocks until the dialog closes. The click then has to end
    // it as accepted.
    QTimer::singleShot(0, &dialog, [&] { dialog.close_button->click(); });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
}

TEST_F(ManualCheckTest, StatusWindowCheckRedrawsAndQuitsWhenTold)
{
    auto made = context();
    struct Case {
        const char* label;
        Json served;
        Script::Answer answer;
        int quits;
        QString update_line;
    };
    // All cases share one context, so each starts from the decision of the case before it and the
    // first from the offline start. Neighbouring cases need different messages, or the comparison
    // of the summary before and after would fail although the redraw works.
    const Case cases[] = {
        {"optional, later", policy("2.6.0"), answer(0), 0, QStringLiteral("Cập nhật:  Có bản cập nhật mới.")},
        {"mandatory, exit", policy("2.6.0", "2.0", true), answer(0), 1,
         QStringLiteral("Cập nhật:  Phiên bản 2.5.3 không còn được hỗ trợ. Cần cập nhật lên 2.6.0.")},
        {"no update", policy("2.5.3"), answer(QMessageBox::Ok), 0, QStringLiteral("Cập nhật:  Ứng dụng đã mới nhất.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        serve_policy(c.served);
        Script script;
        // The script must exist before the dialog that takes its runner, so the pointer is filled
        // in afterwards. The lambda holds it by reference and reads it only when a window opens.
        SecurityDialog* self = nullptr;
        QString summary_when_dialog_opened;
        script.answers = {[&](QDialog& window) {
            EXPECT_EQ(window.parentWidget(), self);  // the windows of the check belong to the status window
            // At this moment the status window still shows the previous decision; the redraw comes
            // after the check's own window has closed.
            summary_when_dialog_opened = self->summary->text();
            return c.answer(window);
        }};
        SecurityDialog dialog(*made, nullptr, script.runner());
        self = &dialog;
        // Made anew for each case, so its count starts at zero.
        QuitCatcher catcher;
        click_in_event_loop(*dialog.check_update_button);
        EXPECT_EQ(catcher.quits, c.quits);
        EXPECT_TRUE(dialog.summary->text().endsWith(c.update_line)) << dialog.summary->text().toStdString();
        EXPECT_NE(summary_when_dialog_opened, dialog.summary->text());
        // The dialog itself is not shown in this test, so isVisible() would be false.
        // isVisibleTo() asks whether the button would appear if its parent did.
        EXPECT_TRUE(dialog.check_update_button->isVisibleTo(&dialog));
    }
}

// The size a window takes when shown, as the user would see it.
QSize shown_size(QWidget& window)
{
    window.show();
    // Lets the layout settle, since the size right after show() may not be the final one.
    QCoreApplication::processEvents();
    const QSize size = window.size();
    window.hide();
    return size;
}

// A server error whose message is a megabyte of words, within the answer's bound: the
// message is cut where it leaves the answer, and the box and the status window showing it
// fit on the screen.
TEST_F(ManualCheckTest, MegabyteErrorMessageIsCutAndItsBoxFitsTheScreen)
{
    auto made = context();
    // Its size counts UTF-8 bytes, not characters. Stopping at about 990000 leaves room for the
    // 5000 byte code in the same answer.
    std::string words;
    while (words.size() < 990000) words += "máy chủ lỗi ";
    service().routes(
        {{"/api/app/version", {{"status", 500}, {"json", {{"message", words}, {"code", std::string(5000, 'c')}}}}}});
    Script script;
    QSize box_size;
    QString box_text;
    script.answers = {[&](QDialog& window) {
        // The box is at hand only while the check waits for its answer, so text and size are taken
        // here and compared later. The cast to a reference throws if another kind of window was
        // opened.
        box_text = dynamic_cast<QMessageBox&>(window).text();
        box_size = shown_size(window);
        return static_cast<int>(QMessageBox::Ok);
    }};
    SecurityDialog dialog(*made, nullptr, script.runner());
    click_in_event_loop(*dialog.check_update_button);
    // Fatal, because without the box the text and size below would be empty.
    ASSERT_EQ(script.seen, std::vector<std::string>{"box"});

    // The first MAX_SHOWN_TEXT code points of the words, then the mark of the cut.
    const QString shown = QString::fromStdString(words).left(static_cast<qsizetype>(web_link::MAX_SHOWN_TEXT));
    // The preceding left() counts UTF-16 units, which equals code points here because every letter
    // of the words takes one unit.
    const QString detail = QStringLiteral("Không thể xác minh chính sách cập nhật: ") + shown + QStringLiteral("…");
    // The stored message is already cut, so the box and the status window both start from the
    // short text.
    EXPECT_EQ(QString::fromStdString(made->update.message), detail);
    EXPECT_TRUE(box_text.endsWith(QStringLiteral("Chi tiết: ") + detail)) << box_text.size();
    EXPECT_TRUE(dialog.summary->text().endsWith(QStringLiteral("Cập nhật:  ") + detail));

    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_LE(box_size.height(), screen.height()) << box_size.width() << " x " << box_size.height();
    EXPECT_LE(box_size.width(), screen.width());
    const QSize status_size = shown_size(dialog);
    EXPECT_LE(status_size.height(), screen.height()) << status_size.width() << " x " << status_size.height();
}

// Outside text reaches a box by other ways too (a failure's text, a cached policy's): each box
// and label of it shows at most MAX_BOX_TEXT_CHARS characters and MAX_BOX_TEXT_LINES lines.
TEST(ElidedBoxText, LongTextsAreCutWithAMark)
{
    test_support::qt_app();
    const QString many_lines = QStringLiteral("dòng\n").repeated(100);
    const QString long_line = QStringLiteral("chữ ").repeated(5000);
    // The emoji takes two units, and the limit falls between them: one unit would fit, the other
    // would not. The expected text therefore drops the whole character and puts the mark after the
    // last a, which leaves no half of a pair behind.
    const QString pair = QString(launch_gate::MAX_BOX_TEXT_CHARS - 1, u'a') + QStringLiteral("\U0001F600b");
    struct Case {
        const char* label;
        QString text;
        QString shown;
    };
    // For lines, the last one kept loses its break and carries the mark. Exactly
    // MAX_BOX_TEXT_LINES lines with a closing break pass unchanged, so that break does not open
    // another line. For characters, blanks left at the cut are removed before the mark is added.
    const Case cases[] = {
        {"short", QStringLiteral("Ứng dụng đã mới nhất."), QStringLiteral("Ứng dụng đã mới nhất.")},
        {"empty", QString(), QString()},
        {"lines past the bound",
         many_lines, QStringLiteral("dòng\n").repeated(launch_gate::MAX_BOX_TEXT_LINES - 1) + QStringLiteral("dòng…")},
        {"as many lines as the bound and a line break", QStringLiteral("dòng\n").repeated(launch_gate::MAX_BOX_TEXT_LINES),
         QStringLiteral("dòng\n").repeated(launch_gate::MAX_BOX_TEXT_LINES)},
        {"characters past the bound", long_line,
         long_line.left(launch_gate::MAX_BOX_TEXT_CHARS).trimmed() + QStringLiteral("…")},
        {"a character of two units at the cut", pair,
         QString(launch_gate::MAX_BOX_TEXT_CHARS - 1, u'a') + QStringLiteral("…")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(launch_gate::_elided_box_text(c.text), c.shown);
    }
    const auto box = launch_gate::make_message_box(nullptr, true, QStringLiteral("t"), long_line + many_lines);
    // The box cuts the text itself, so its callers can pass it on at full length.
    EXPECT_EQ(box->text(), launch_gate::_elided_box_text(long_line + many_lines));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_LE(shown_size(*box).height(), screen.height());
}

// Outside text as a box lays it out: what shows nothing is left out (the noncharacters would
// be laid out as line breaks), a run with no place to break wider than the box is elided, a
// hundred emoji are cut to a dozen flags, and what is left takes at most the height given.
TEST(FittedBoxText, OutsideTextIsBoundByWhatItLaysOutTo)
{
    test_support::qt_app();
    QFont font = QApplication::font();
    // A size in pixels does not depend on the screen's resolution, unlike one in points.
    font.setPixelSize(17);
    const QFontMetrics metrics(font);
    const auto repeated = [](const QString& piece, int count) { return piece.repeated(count); };
    // A flag is a pair of regional indicators, each of two UTF-16 units, so 120 flags make 480
    // units. The expected cut at MAX_BOX_PICTOGRAPHS * 2 units shows that the limit counts
    // indicators, which gives half as many flags.
    const QString flags = repeated(QStringLiteral("\U0001F1FB\U0001F1F3"), 120);
    struct Case {
        const char* label;
        QString text;
        QString shown;  // empty: only the bounds are checked
        int height;
    };
    // Removed characters leave their surroundings alone: the blanks on both sides of the
    // noncharacters stay, hence the double blank. A tab becomes one blank, while other controls
    // vanish. The last two cases lower the height to 100 and 60, so that the height is what forces
    // the cut.
    const Case cases[] = {
        {"short", QStringLiteral("Ứng dụng đã mới nhất."), QStringLiteral("Ứng dụng đã mới nhất."),
         launch_gate::MAX_BOX_TEXT_HEIGHT},
        {"noncharacters", QStringLiteral("Lỗi ") + QString(120, QChar(0xFDD0)) + QStringLiteral(" máy\uFFFF chủ"),
         QStringLiteral("Lỗi  máy chủ"), launch_gate::MAX_BOX_TEXT_HEIGHT},
        {"controls, line feeds kept", QStringLiteral("a\u0001b\u007f\u009fc\td\ne"), QStringLiteral("abc d\ne"),
         launch_gate::MAX_BOX_TEXT_HEIGHT},
        {"a hundred and twenty flags", flags,
         flags.left(launch_gate::MAX_BOX_PICTOGRAPHS * 2) + QStringLiteral("…"), launch_gate::MAX_BOX_TEXT_HEIGHT},
        {"one long word", QStringLiteral("Lỗi: ") + QString(400, u'x'), QString(), launch_gate::MAX_BOX_TEXT_HEIGHT},
        {"many words", repeated(QStringLiteral("máy chủ lỗi "), 80), QString(), launch_gate::MAX_BOX_TEXT_HEIGHT},
        {"many lines in a small room", repeated(QStringLiteral("dòng\n"), 20), QString(), 100},
        {"long words in a small room", repeated(QString(200, u'w') + u' ', 4), QString(), 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const QString shown = launch_gate::_fitted_box_text(c.text, metrics, c.height);
        if (!c.shown.isEmpty()) {
            EXPECT_EQ(shown, c.shown);
        }
        // As a word-wrapped label of that width lays it out: no line wider, no more height.
        const QRect needed = metrics.boundingRect(QRect(0, 0, launch_gate::BOX_TEXT_WIDTH, 100000), Qt::TextWordWrap,
                                                  shown);
        // The rectangle is as wide as the box and far higher than needed. Word wrap cannot split a
        // long run, so one that was not elided would stick out and fail here.
        EXPECT_LE(needed.width(), launch_gate::BOX_TEXT_WIDTH) << shown.toStdString();
        EXPECT_LE(needed.height(), c.height) << shown.toStdString();
        // The mark is asked for only where something was cut; a text that fits may come back as it
        // was.
        if (shown != c.text && c.shown.isEmpty()) {
            EXPECT_TRUE(shown.endsWith(QStringLiteral("…"))) << shown.toStdString();
        }
    }
}

TEST_F(ManualCheckTest, AnErrorInsideTheCheckIsReportedNotThrown)
{
    auto made = context();
    serve_policy(policy("2.5.3"));
    // A copy of the offline start decision, taken before the check replaces it.
    const UpdateDecision before = made->update;
    Script script;
    QString failure_text;
    // The return type is spelled out because a body that only throws would be deduced as void. The
    // first answer fails while the result box is open, the second serves the box that reports the
    // failure.
    script.answers = {[](QDialog&) -> int { throw std::runtime_error("hỏng <b>giữa chừng</b>"); },
                      [&](QDialog& window) {
                          auto& box = dynamic_cast<QMessageBox&>(window);
                          failure_text = box.text();
                          EXPECT_EQ(box.icon(), QMessageBox::Warning);
                          EXPECT_EQ(box.textFormat(), Qt::PlainText);
                          return static_cast<int>(QMessageBox::Ok);
                      }};
    SecurityDialog dialog(*made, nullptr, script.runner());
    QuitCatcher catcher;
    // Qt does not support exceptions passing through its event loop, so the button's handler has
    // to catch them. An escaping one would also skip the exit() that ends the loop.
    EXPECT_NO_THROW(click_in_event_loop(*dialog.check_update_button));
    EXPECT_EQ(script.seen, (std::vector<std::string>{"box", "box"}));
    // The tags must appear literally, which goes with the plain text format checked above.
    EXPECT_EQ(failure_text, QStringLiteral("Không thể kiểm tra cập nhật: hỏng <b>giữa chừng</b>"));
    EXPECT_EQ(catcher.quits, 0);
    EXPECT_NE(made->update, before);  // the check itself had finished: its decision stays
    // The summary is redrawn even though the check ended in an error.
    EXPECT_TRUE(dialog.summary->text().endsWith(QStringLiteral("Cập nhật:  Ứng dụng đã mới nhất.")));
}

}  // namespace
