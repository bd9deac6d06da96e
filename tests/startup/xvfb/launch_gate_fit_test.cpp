// The boxes of outside text on a real X display at the size of a small laptop's screen, under
// a window manager: the manual check's box, the status window and the update dialog showing a
// failure of the service whose text is made to stretch them (noncharacters a layout may take
// for line breaks, a hundred emoji, one long word, controls). Each fits the screen with its
// buttons on it, no line runs past its box, and the screenshots are kept to look at.

#include <QAbstractButton>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <iostream>

#include "base/errors.h"
#include "shared/theme.h"
#include "startup/startup_fixtures.h"
#include "updates/web_link.h"

namespace {

namespace fs = std::filesystem;
using launch_gate::SecurityDialog;
using launch_gate::UpdateDialog;
using startup_fixtures::Script;
using startup_fixtures::service;

std::string repeated(std::string_view piece, int count)
{
    std::string out;
    for (int i = 0; i < count; ++i) out += piece;
    return out;
}

class OutsideTextOnDisplay : public startup_fixtures::IsolatedTest {
   protected:
    void SetUp() override
    {
        IsolatedTest::SetUp();
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        qApp->setStyleSheet(QString::fromUtf8(theme::APP_STYLE.data(), static_cast<qsizetype>(theme::APP_STYLE.size())));
    }
    void TearDown() override { qApp->setStyleSheet(QString()); }

    // A context as the start-up guard hands it over, after a start without network.
    std::shared_ptr<launch_gate::SecurityContext> context()
    {
        service().use("closed");
        Script none;
        launch_gate::BootstrapGuard guard(settings(none.runner()));
        auto made = guard.run();
        service().use("good");
        return made;
    }

    // `window` shown and exposed as the user sees it: within the screen's work area, its
    // buttons on the screen, each label's lines within the label; a screenshot kept.
    void expect_fits(QWidget& window, const std::string& name)
    {
        SCOPED_TRACE(name);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 10000));
        // The window manager places and frames it; its frame is known once the manager has
        // reparented the window, which the client may learn only after the exposure.
        if (qEnvironmentVariableIsSet("ZELVAR_TEST_WINDOW_MANAGER"))
            QTest::qWaitFor([&] { return window.frameGeometry() != window.geometry(); }, 10000);
        const QRect screen = window.screen()->availableGeometry();
        const QRect frame = window.frameGeometry();
        std::cout << name << ": " << frame.width() << " x " << frame.height() << " at " << frame.x() << ","
                  << frame.y() << " on " << screen.width() << " x " << screen.height() << "\n";
        EXPECT_LE(frame.height(), screen.height());
        EXPECT_LE(frame.width(), screen.width());
        for (QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
            if (!button->isVisible()) continue;
            const QRect place(button->mapToGlobal(QPoint(0, 0)), button->size());
            EXPECT_TRUE(screen.contains(place)) << button->text().toStdString();
        }
        for (QLabel* label : window.findChildren<QLabel*>()) {
            if (!label->isVisible() || label->text().isEmpty() || !label->wordWrap()) continue;
            const QRect needed = label->fontMetrics().boundingRect(QRect(0, 0, label->contentsRect().width(), 100000),
                                                                   Qt::TextWordWrap, label->text());
            EXPECT_LE(needed.width(), label->contentsRect().width()) << label->text().left(60).toStdString();
            EXPECT_LE(needed.height(), label->contentsRect().height() + 2) << label->text().left(60).toStdString();
        }
        const QString folder = QStringLiteral(STARTUP_ARTEFACT_DIR);
        QDir().mkpath(folder);
        const QString file = folder + QStringLiteral("/outside-text-%1-%2.png")
                                          .arg(window.screen()->size().height())
                                          .arg(QString::fromStdString(name));
        window.screen()->grabWindow(0).save(file);
        window.hide();
    }
};

// The service's error text at the most it may hold, each made to stretch a box another way.
TEST_F(OutsideTextOnDisplay, BoxesOfAServiceErrorFitTheScreen)
{
    struct Case {
        const char* name;
        std::string message;
    };
    const Case cases[] = {
        {"noncharacters", "Lỗi " + repeated("\uFDD0", 60) + repeated("\uFDD1\uFFFF", 30) + " máy chủ"},
        {"flags", repeated("\U0001F1FB\U0001F1F3", 120)},
        {"long-word", "Lỗi: " + repeated("x", 235)},
        {"controls", repeated("a\x01\x1b\x7f\u0085", 120)},
    };
    auto made = context();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service().routes(
            {{"/api/app/version", {{"status", 500}, {"json", {{"message", c.message}, {"code", "E1"}}}}}});
        Script script;
        script.answers = {[&](QDialog& window) {
            expect_fits(window, std::string(c.name) + "-check-box");
            return static_cast<int>(QMessageBox::Ok);
        }};
        SecurityDialog dialog(*made, nullptr, script.runner());
        QTimer::singleShot(0, &dialog, [&] {
            dialog.check_update_button->click();
            QCoreApplication::exit(0);
        });
        qApp->exec();
        ASSERT_EQ(script.seen, std::vector<std::string>{"box"});
        expect_fits(dialog, std::string(c.name) + "-status-window");

        // The same text as a failed update's, in the update dialog.
        launch_gate::UpdateDecision decision;
        decision.allowed = true;
        decision.update_available = true;
        decision.message = web_link::shown_text(c.message);
        launch_gate::UpdateManifest manifest;
        manifest.latest_version = "2.6.0";
        manifest.release_notes = {c.message};
        decision.manifest = manifest;
        launch_gate::UpdateSteps steps;
        steps.download_and_stage = [&](const launch_gate::UpdateManifest&, const upgrade_agent::ProgressCallback&)
            -> fs::path { throw errors::RuntimeError(web_link::shown_text(c.message)); };
        UpdateDialog update(made->upgrade_agent, decision, nullptr, steps);
        update.perform_update();
        EXPECT_TRUE(update.status_label->text().startsWith(QStringLiteral("Không thể cập nhật"))) ;
        expect_fits(update, std::string(c.name) + "-update-dialog");
    }
}

}  // namespace
