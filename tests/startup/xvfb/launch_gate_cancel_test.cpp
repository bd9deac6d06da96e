// The update dialog on a real X display: a key press or the window's close box, delivered by
// the X server while the download waits on a silent host, ends the download and closes the
// dialog at once, not when the transfer gives up.

#include <xcb/xcb.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <iostream>
#include <random>

#include "startup/startup_fixtures.h"
#include "support/x_display.h"
#include "updates/zip_fixtures.h"

namespace {

namespace fs = std::filesystem;
using launch_gate::UpdateDialog;

constexpr xcb_keysym_t ESCAPE_KEYSYM = 0xff1b;

// A press and release of Escape on `window`, as the X server sends a key to the focused window.
bool send_escape(quint32 window) { return x_display::send_key(window, ESCAPE_KEYSYM); }

class UpdateDialogOnDisplay : public startup_fixtures::IsolatedTest {
   protected:
    void SetUp() override
    {
        IsolatedTest::SetUp();
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        package = fs::path(home.path().toStdString()) / "served.zip";
        std::mt19937 random(7);
        std::string big(600000, '\0');
        for (auto& c : big) c = static_cast<char>(random());
        zip_fixtures::write_zip(package, {{"ZELVAR.exe", big}}, true);
    }
    fs::path updates() const { return fs::path(home.path().toStdString()) / "root" / "updates"; }

    fs::path package;
};

TEST_F(UpdateDialogOnDisplay, KeyPressOrCloseBoxEndsAStalledDownloadAtOnce)
{
    const upgrade_agent::UpgradeAgent agent(web_link::WebLink("https://" + startup_fixtures::host(), 3),
                                            seal_box::SignatureVerifier(startup_fixtures::service().public_key()),
                                            seal_box::SecureStateStore(updates().parent_path() / "security", "m"),
                                            "2.5.3", "zelvar", "windows", "x64", "stable", updates());
    launch_gate::UpdateDecision decision;
    decision.allowed = true;
    decision.update_available = true;
    decision.message = "Có bản cập nhật mới.";
    launch_gate::UpdateManifest manifest;
    manifest.latest_version = "2.6.0";
    manifest.minimum_supported_version = "2.0";
    manifest.download_url = "https://" + startup_fixtures::host() + "/dl/Zelvar-2.6.0.zip";
    manifest.sha256 = upgrade_agent::file_sha256(package);
    manifest.size = fs::file_size(package);
    decision.manifest = manifest;

    struct Case {
        const char* label;
        bool (*send)(quint32 window);
    };
    const Case cases[] = {
        {"Escape key", send_escape},
        {"close box", x_display::send_delete_window},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(updates());
        // The host sends a little, then nothing for 30 s: no block, so no progress report,
        // comes while the test runs; the transfer itself would wait 30 s for data.
        startup_fixtures::service().routes(
            {{"/dl/Zelvar-2.6.0.zip", {{"file", package.string()}, {"stall_after", 1000}}}});
        launch_gate::UpdateSteps steps;
        bool installer_started = false;
        steps.launch_installer = [&](const fs::path&) { installer_started = true; };
        UpdateDialog dialog(agent, decision, nullptr, steps);
        bool sent = false;
        QElapsedTimer since_input;
        qint64 gone_after_ms = -1;
        QObject::connect(&dialog, &QDialog::finished, &dialog, [&] {
            if (sent) gone_after_ms = since_input.elapsed();
        });
        // Once the package request has reached the host, the input goes to the dialog's window.
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &dialog, [&] {
            if (sent || startup_fixtures::service().requests().empty()) return;
            sent = true;
            since_input.start();
            EXPECT_TRUE(c.send(static_cast<quint32>(dialog.winId())));
        });
        // A bound against a hang only: far past the 1 s the close may take, well short of the
        // host's silence and of the transfer's own wait for data (30 s each).
        bool hung = false;
        QTimer::singleShot(15000, &dialog, [&] {
            hung = true;
            dialog.done(-1);
        });
        QTimer::singleShot(0, &dialog, [&] {
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog, 10000));
            poll.start(20);
            dialog.update_button->click();
        });
        EXPECT_EQ(dialog.exec(), QDialog::Rejected);
        poll.stop();
        EXPECT_FALSE(hung);
        EXPECT_TRUE(sent);
        EXPECT_GE(gone_after_ms, 0);
        std::cout << c.label << ": dialog gone " << gone_after_ms << " ms after the input\n";
        EXPECT_EQ(dialog.status_label->text(), QStringLiteral("Đã dừng tải bản cập nhật."));
        EXPECT_FALSE(installer_started);
    }
}

}  // namespace
