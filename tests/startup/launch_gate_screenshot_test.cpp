// Screenshots of the update dialog, the retry dialog and the update status window in the
// application style, kept in the build tree as test artefacts for a look against the
// layout. Runs offscreen; checks only that each picture was made at the window's size.

#include <QDir>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "shared/theme.h"
#include "startup_fixtures.h"

namespace {

using launch_gate::UpdateDecision;
using launch_gate::UpdateDialog;

// The picture goes through three stages: grabbed from the live widget, written as a PNG, then read
// back from disk. A fatal assertion leaves only this helper, so the calling test carries on with
// its next window.
void save_screenshot(QWidget& window, const QString& name)
{
    window.show();
    window.adjustSize();
    // Runs the pending resize and layout events, so the grab sees the final size.
    QApplication::processEvents();
    const QImage picture = window.grab().toImage();
    ASSERT_TRUE(QDir().mkpath(STARTUP_ARTEFACT_DIR));
    const QString path = QDir(STARTUP_ARTEFACT_DIR).filePath(name + ".png");
    ASSERT_TRUE(picture.save(path, "PNG")) << path.toStdString();
    // A grab is measured in device pixels: at a ratio of 2 a 520 x 300 window must give a 1040 x
    // 600 file.
    EXPECT_EQ(QImage(path).size(), window.size() * picture.devicePixelRatio());
    window.hide();
}

class ScreenshotTest : public startup_fixtures::IsolatedTest {
   protected:
    void SetUp() override
    {
        IsolatedTest::SetUp();
        // The style is passed with its length, so it needs no terminating null.
        qApp->setStyleSheet(
            QString::fromUtf8(theme::APP_STYLE.data(), static_cast<qsizetype>(theme::APP_STYLE.size())));
    }
    // The style sheet belongs to the process-wide application and would otherwise carry over into
    // later tests.
    void TearDown() override { qApp->setStyleSheet(QString()); }

    upgrade_agent::UpgradeAgent agent() const
    {
        return upgrade_agent::UpgradeAgent(web_link::WebLink("https://" + startup_fixtures::host()),
                                           seal_box::SignatureVerifier(startup_fixtures::service().public_key()),
                                           seal_box::SecureStateStore(data_root() / "security", "m"), "2.5.3", "zelvar",
                                           "windows", "x64", "stable", data_root() / "updates");
    }
    // One flag drives three fields: true gives a blocked start with a forced update, false an
    // allowed start with an optional one.
    static UpdateDecision decision(bool mandatory)
    {
        UpdateDecision d;
        d.allowed = !mandatory;
        d.update_available = true;
        d.force_update = mandatory;
        d.message =
            mandatory ? "Phiên bản 2.5.3 không còn được hỗ trợ. Cần cập nhật lên 2.6.0." : "Có bản cập nhật mới.";
        launch_gate::UpdateManifest m;
        m.latest_version = "2.6.0";
        m.release_notes = {"Phân tích key nhanh hơn với bài dài", "Sửa lỗi ghi tag cho file M4A",
                           "Kivo Wheel hiển thị rõ hơn ở màn hình nhỏ"};
        d.manifest = m;
        return d;
    }
};

TEST_F(ScreenshotTest, UpdateDialog)
{
    const auto a = agent();
    UpdateDialog optional(a, decision(false));
    save_screenshot(optional, QStringLiteral("update_dialog_optional"));

    // A mandatory update part way through its download.
    UpdateDialog mandatory(a, decision(true));
    // No download runs here, so the state of one is set by hand.
    mandatory.progress->setVisible(true);
    // 3670016 of 9437184 bytes is 3.5 of 9 MiB, about 39 percent, at 1.6 MiB per second.
    mandatory.report(3 * 1048576 + 524288, 9 * 1048576, 1.6 * 1048576);
    mandatory.status_label->setText(QStringLiteral("Đang tải và xác minh gói cập nhật…"));
    mandatory.update_button->setEnabled(false);
    save_screenshot(mandatory, QStringLiteral("update_dialog_mandatory_downloading"));
}

TEST_F(ScreenshotTest, RetryDialog)
{
    launch_gate::BlockingRetryDialog retry(
        QStringLiteral("Phiên bản không còn được hỗ trợ"),
        QStringLiteral("Phiên bản 2.5.3 không còn được hỗ trợ và chưa có bản mới hơn để cài."));
    save_screenshot(retry, QStringLiteral("retry_dialog"));
}

TEST_F(ScreenshotTest, StatusWindow)
{
    // Declared before the window, so it is destroyed after it.
    launch_gate::SecurityContext context{agent(), decision(false)};
    launch_gate::SecurityDialog window(context);
    save_screenshot(window, QStringLiteral("status_window"));
}

}  // namespace
