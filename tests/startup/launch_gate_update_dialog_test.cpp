// The update dialog: its layout for each kind of decision, the progress line, the install
// through the loopback service with a stand-in installer, failures, and the mends: no close
// while the installer starts, a close during the download cancels it, one update at a time,
// and server texts shown as plain text.

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <fstream>
#include <random>

#include "startup_fixtures.h"
#include "updates/zip_fixtures.h"

namespace {

namespace fs = std::filesystem;
using launch_gate::UpdateDecision;
using launch_gate::UpdateDialog;
using launch_gate::UpdateManifest;
using launch_gate::UpdateSteps;
using startup_fixtures::service;

// Drives the update dialog against a real agent that downloads from the loopback service, while
// the installer start is replaced in most tests. SetUp writes and serves one package, then
// decision() describes that same file, so a download can pass its size and digest checks. Some
// tests call perform_update() directly and read the widgets afterwards; those that need closing or
// a modal result queue a click and run exec(). The installer lambdas need the dialog but are built
// before it, so they reach it through a pointer that must be set before the update starts.
class UpdateDialogTest : public startup_fixtures::IsolatedTest {
   protected:
    void SetUp() override
    {
        IsolatedTest::SetUp();
        package = fs::path(home.path().toStdString()) / "served.zip";
        // Random bytes stored uncompressed: large enough to arrive in several blocks.
        std::mt19937 random(7);
        // The generator has a fixed seed, so each run serves the same bytes.
        std::string big(600000, '\0');
        for (auto& c : big) c = static_cast<char>(random());
        zip_fixtures::write_zip(package, {{"ZELVAR.exe", big}, {"readme.txt", "hi"}}, true);
        // Must come after the write: decision() puts this digest into the manifest, and a digest
        // of any other bytes would not match the served file.
        digest = upgrade_agent::file_sha256(package);
        service().routes({{"/dl/Zelvar-2.6.0.zip", {{"file", package.string()}}}});
    }

    // Each call builds a new agent over the same folders. The installed version 2.5.3 given here
    // is what the layout test expects to read in the dialog, and the security state sits beside
    // the updates folder, so wiping updates() between cases leaves it alone.
    upgrade_agent::UpgradeAgent agent() const
    {
        return upgrade_agent::UpgradeAgent(web_link::WebLink("https://" + startup_fixtures::host(), 3),
                                           seal_box::SignatureVerifier(service().public_key()),
                                           seal_box::SecureStateStore(updates().parent_path() / "security", "m"),
                                           "2.5.3", "zelvar", "windows", "x64", "stable", updates());
    }
    // Only computes the path and creates nothing. Tests may call remove_all on it before it
    // exists, which the standard library treats as removing nothing.
    fs::path updates() const { return fs::path(home.path().toStdString()) / "root" / "updates"; }

    // A mandatory decision is not allowed to continue and raises the minimum to 2.6.0, above the
    // installed 2.5.3; an optional one keeps the minimum at 2.0. With with_manifest false the
    // manifest stays empty, though an update is still announced.
    UpdateDecision decision(bool mandatory, bool with_manifest = true) const
    {
        UpdateDecision d;
        d.allowed = !mandatory;
        d.update_available = true;
        d.force_update = mandatory;
        d.message =
            mandatory ? "Phiên bản 2.5.3 không còn được hỗ trợ. Cần cập nhật lên 2.6.0." : "Có bản cập nhật mới.";
        if (with_manifest) {
            UpdateManifest m;
            m.latest_version = "2.6.0";
            m.minimum_supported_version = mandatory ? "2.6.0" : "2.0";
            m.download_url = "https://" + startup_fixtures::host() + "/dl/Zelvar-2.6.0.zip";
            m.sha256 = digest;
            // Taken from the file on disk, because the zip container makes it larger than the
            // 600000 bytes of its main entry.
            m.size = fs::file_size(package);
            m.release_notes = {"Sửa lỗi đọc tag", "Nhanh hơn khi phân tích"};
            d.manifest = m;
        }
        return d;
    }

    // A stand-in installer that records what it was given and what the window said then.
    UpdateSteps recording_installer(UpdateDialog*& dialog)
    {
        UpdateSteps steps;
        // The pointer is captured by reference, not by value: it is still null when the steps are
        // made, and is read only when the installer starts. The caller's pointer variable must
        // therefore outlive the dialog's update.
        steps.launch_installer = [this, &dialog](const fs::path& staging) {
            installed.push_back(staging);
            status_at_install = dialog->status_label->text();
        };
        return steps;
    }

    fs::path package;
    std::string digest;
    // Grows over all dialogs of one test, and starts empty in the next because each test gets a
    // new fixture object.
    std::vector<fs::path> installed;
    // Copied at the moment of the installer call, since the label could change before exec()
    // returns.
    QString status_at_install;
};

TEST_F(UpdateDialogTest, LayoutForEachKindOfDecision)
{
    const auto a = agent();
    // One row per layout: which of the two ways out is offered, and the texts expected with or
    // without a manifest.
    struct Case {
        const char* label;
        bool mandatory;
        bool manifest;
        const char* heading;
        bool exit_shown, later_shown;
        const char* latest;
        const char* notes;
    };
    const Case cases[] = {
        {"mandatory", true, true, "UPDATE REQUIRED", true, false, "Latest: 2.6.0",
         "• Sửa lỗi đọc tag\n• Nhanh hơn khi phân tích"},
        {"optional", false, true, "UPDATE AVAILABLE", false, true, "Latest: 2.6.0",
         "• Sửa lỗi đọc tag\n• Nhanh hơn khi phân tích"},
        {"no manifest", false, false, "UPDATE AVAILABLE", false, true, "Latest: —", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        UpdateDialog dialog(a, decision(c.mandatory, c.manifest));
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("ZELVAR — Update"));
        EXPECT_TRUE(dialog.isModal());
        EXPECT_EQ(dialog.minimumWidth(), 570);
        QStringList texts;
        for (auto* label : dialog.findChildren<QLabel*>()) {
            texts << label->text();
            // Covers all labels, not just those with server text, so a label added later without
            // the plain format fails here.
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        }
        EXPECT_TRUE(texts.contains(QString::fromUtf8(c.heading)));
        EXPECT_TRUE(texts.contains(QStringLiteral("Installed: 2.5.3")));
        EXPECT_TRUE(texts.contains(QString::fromUtf8(c.latest)));
        // Each note becomes one line with a bullet in front, joined by line breaks with none at
        // the end; no manifest gives an empty box.
        EXPECT_EQ(dialog.findChild<QTextEdit*>()->toPlainText(), QString::fromUtf8(c.notes));
        EXPECT_TRUE(dialog.findChild<QTextEdit*>()->isReadOnly());
        // The dialog is never shown here, so isVisible() would be false for both buttons.
        // isHidden() tells whether the button itself was hidden.
        EXPECT_EQ(!dialog.exit_button->isHidden(), c.exit_shown);
        EXPECT_EQ(!dialog.later_button->isHidden(), c.later_shown);
        EXPECT_EQ(dialog.update_button->text(), QStringLiteral("CẬP NHẬT NGAY"));
        EXPECT_EQ(dialog.update_button->objectName(), QStringLiteral("primary"));
        EXPECT_TRUE(dialog.progress->isHidden());
        EXPECT_EQ(dialog.progress->maximum(), 100);
        EXPECT_EQ(dialog.progress_detail->objectName(), QStringLiteral("muted"));
    }
    // Without a manifest the button only says so.
    UpdateDialog dialog(a, decision(false, false));
    dialog.perform_update();
    EXPECT_EQ(dialog.status_label->text(), QStringLiteral("Manifest cập nhật không hợp lệ."));
    EXPECT_TRUE(dialog.progress->isHidden());
    EXPECT_TRUE(dialog.update_button->isEnabled());
    EXPECT_TRUE(dialog.later_button->isEnabled());
}

TEST(HumanSize, Units)
{
    // The unit is picked before rounding: 1048575 is still below 1 MB, so it is divided by 1024
    // once and 1023.999 prints as 1024.0 KB. GB is the last unit, so 5 * 1024 GB stays 5120.0 GB.
    const std::pair<double, const char*> cases[] = {
        {0, "0.0 B"},           {512, "512.0 B"},
        {1023, "1023.0 B"},     {1024, "1.0 KB"},
        {1536, "1.5 KB"},       {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},    {123456789, "117.7 MB"},
        {1073741824, "1.0 GB"}, {5.0 * 1024 * 1024 * 1024 * 1024, "5120.0 GB"},
    };
    for (const auto& [value, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(launch_gate::_human_size(value), text);
    }
}

TEST_F(UpdateDialogTest, ProgressReports)
{
    const auto a = agent();
    UpdateDialog dialog(a, decision(false));
    struct Case {
        std::uint64_t downloaded, total;
        double speed;
        int bar;
        const char* detail;
    };
    // The rows share one dialog and their order matters: the second expects the 50 left by the
    // first. Percentages are cut, not rounded (2 of 3 gives 66), and stop at 100 when more arrives
    // than announced. The speed loses its fraction before formatting, so 10.9 shows as 10.0 B/s.
    const Case cases[] = {
        {1536, 3072, 1100.7, 50, "1.5 KB / 3.0 KB · 1.1 KB/s"},
        {512, 0, 10.9, 50, "512.0 B / 0.0 B · 10.0 B/s"},  // no total: the bar keeps its value
        {150, 100, 0.0, 100, "150.0 B / 100.0 B · 0.0 B/s"},
        {1, 3, 0.0, 33, "1.0 B / 3.0 B · 0.0 B/s"},
        {2, 3, 0.0, 66, "2.0 B / 3.0 B · 0.0 B/s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        dialog.report(c.downloaded, c.total, c.speed);
        EXPECT_EQ(dialog.progress->value(), c.bar);
        EXPECT_EQ(dialog.progress_detail->text(), QString::fromUtf8(c.detail));
    }
}

TEST_F(UpdateDialogTest, InstallsThroughTheServiceAndEndsWithUpdated)
{
    const auto a = agent();
    UpdateDialog* self = nullptr;
    UpdateDialog dialog(a, decision(true), nullptr, recording_installer(self));
    self = &dialog;
    // exec() blocks, so the click is queued first and runs once the dialog's own event loop has
    // started.
    QTimer::singleShot(0, &dialog, [&] { dialog.update_button->click(); });
    EXPECT_EQ(dialog.exec(), UpdateDialog::UPDATED);
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0], updates() / "stage-2.6.0");
    EXPECT_TRUE(fs::exists(updates() / "stage-2.6.0" / "ZELVAR.exe"));
    // The verified message is already on screen when the installer is called, the last moment the
    // user can read it before the program closes.
    EXPECT_EQ(status_at_install, QStringLiteral("Đã xác minh. Ứng dụng sẽ đóng và tự mở lại phiên bản mới."));
    EXPECT_EQ(dialog.progress->value(), 100);
    EXPECT_FALSE(dialog.progress->isHidden());
    EXPECT_FALSE(dialog.busy());
    // The running mark is shared by all dialogs, so leaving it set would block every later update.
    EXPECT_FALSE(UpdateDialog::update_running());
}

TEST_F(UpdateDialogTest, FailuresStayInTheStatusLine)
{
    const auto a = agent();
    const QString head = QStringLiteral("Không thể cập nhật ZELVAR.\n");
    struct Case {
        const char* label;
        bool mandatory;
        bool server_error;                               // the package request answers 500
        std::function<void(const fs::path&)> installer;  // null: the agent's own
        QString status;
    };
    // The last row throws an int, which is no std::exception and carries no text, so only the
    // heading with its line break remains. The markup row expects its tags to appear literally.
    const Case cases[] = {
        {"download refused, optional", false, true, [](const fs::path&) {},
         head + QStringLiteral("Tải bản cập nhật thất bại; dữ liệu đã tải được giữ lại để tiếp tục.")},
        {"download refused, mandatory", true, true, [](const fs::path&) {},
         head + QStringLiteral("Tải bản cập nhật thất bại; dữ liệu đã tải được giữ lại để tiếp tục.")},
        {"installer error with markup", false, false,
         [](const fs::path&) { throw errors::ValueError("<b>không</b> chạy được"); },
         head + QStringLiteral("<b>không</b> chạy được")},
        {"error without a message", true, false, [](const fs::path&) { throw 42; }, head},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears what the previous case downloaded or staged, so that each case starts its
        // transfer from nothing.
        fs::remove_all(updates());
        if (c.server_error)
            service().routes({{"/dl/Zelvar-2.6.0.zip", {{"status", 500}, {"body", "x"}}}});
        else
            service().routes({{"/dl/Zelvar-2.6.0.zip", {{"file", package.string()}}}});
        UpdateSteps steps;
        steps.launch_installer = c.installer;
        UpdateDialog dialog(a, decision(c.mandatory), nullptr, steps);
        dialog.perform_update();
        EXPECT_EQ(dialog.status_label->text(), c.status);
        EXPECT_EQ(dialog.status_label->textFormat(), Qt::PlainText);
        EXPECT_TRUE(dialog.update_button->isEnabled());
        // After a failure the user may retry in both cases, but may put the update off only when
        // it is optional.
        EXPECT_EQ(dialog.later_button->isEnabled(), !c.mandatory);
        EXPECT_FALSE(dialog.progress->isHidden());
        EXPECT_FALSE(dialog.busy());
        // No exec() is running, and 0 is the result of a dialog that was never finished: a failure
        // does not close it.
        EXPECT_EQ(dialog.result(), 0);
    }
    // Outside an installation the agent's own installer start fails cleanly too.
    service().routes({{"/dl/Zelvar-2.6.0.zip", {{"file", package.string()}}}});
    UpdateDialog dialog(a, decision(false));
    dialog.perform_update();
    // Only the heading is compared, because the rest is the agent's own error text.
    EXPECT_TRUE(dialog.status_label->text().startsWith(head)) << dialog.status_label->text().toStdString();
    EXPECT_TRUE(dialog.update_button->isEnabled());
}

TEST_F(UpdateDialogTest, ClosingDuringTheDownloadCancelsIt)
{
    const auto a = agent();
    // The close arrives while the download runs, through the events each report lets in.
    struct Case {
        const char* label;
        std::function<void(UpdateDialog&)> close;
    };
    const Case cases[] = {
        {"window close", [](UpdateDialog& d) { d.close(); }},
        {"exit button", [](UpdateDialog& d) { d.exit_button->click(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(updates());
        UpdateDialog* self = nullptr;
        UpdateSteps steps = recording_installer(self);
        bool closed = false;
        // Wraps the agent's real download to slip the close in at its first report. Each report is
        // still passed on to the dialog's own callback, so the dialog takes part in the transfer
        // as usual.
        steps.download_and_stage = [&](const UpdateManifest& m, const upgrade_agent::ProgressCallback& progress) {
            return a.download_and_stage(m, [&](std::uint64_t d, std::uint64_t t, double s) {
                // Closes once only; a second close would test a dialog that is already stopping.
                if (!closed) {
                    closed = true;
                    c.close(*self);
                    EXPECT_TRUE(self->isVisible());  // still open until the transfer has stopped
                    EXPECT_EQ(self->status_label->text(), QStringLiteral("Đang dừng tải bản cập nhật…"));
                }
                progress(d, t, s);
            });
        };
        UpdateDialog dialog(a, decision(true), nullptr, steps);
        self = &dialog;
        QTimer::singleShot(0, &dialog, [&] { dialog.update_button->click(); });
        EXPECT_EQ(dialog.exec(), QDialog::Rejected);
        EXPECT_TRUE(installed.empty());
        EXPECT_EQ(dialog.status_label->text(), QStringLiteral("Đã dừng tải bản cập nhật."));
        EXPECT_FALSE(UpdateDialog::update_running());
        // The transfer stopped before the package was completed; what arrived stays as the
        // partial download for the next attempt.
        EXPECT_TRUE(fs::exists(updates() / "Zelvar-2.6.0.zip.part"));
        // The final name is absent, so an unfinished file cannot be taken for a complete package.
        EXPECT_FALSE(fs::exists(updates() / "Zelvar-2.6.0.zip"));
        EXPECT_FALSE(fs::exists(updates() / "stage-2.6.0"));
    }

    // A close posted before the work starts reaches the dialog during the real download.
    fs::remove_all(updates());
    UpdateDialog* self = nullptr;
    UpdateDialog dialog(a, decision(false), nullptr, recording_installer(self));
    self = &dialog;
    QTimer::singleShot(0, &dialog, [&] { dialog.update_button->click(); });
    QTimer::singleShot(0, &dialog, [&] { dialog.close(); });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    EXPECT_TRUE(installed.empty());

    // A host that sends a little and then nothing for longer than this test waits: no block,
    // so no progress report, ever comes, and a close 1 s in must be seen at a tick of the
    // transfer.
    fs::remove_all(updates());
    service().routes({{"/dl/Zelvar-2.6.0.zip", {{"file", package.string()}, {"stall_after", 1000}}}});
    // The shared pointer still names the previous dialog here; the next line must move it before
    // any installer could run.
    UpdateDialog stalled(a, decision(false), nullptr, recording_installer(self));
    self = &stalled;
    bool hung = false;
    QTimer::singleShot(0, &stalled, [&] { stalled.update_button->click(); });
    QTimer::singleShot(1000, &stalled, [&] { stalled.close(); });
    // A hang guard only, well short of the host's silence (30 s) and of the download's own
    // wait for data (30 s).
    QTimer::singleShot(20000, &stalled, [&] {
        hung = true;
        // Ends exec() with a value other than Rejected, so a hang fails the result check as well
        // as the flag.
        stalled.done(-1);
    });
    EXPECT_EQ(stalled.exec(), QDialog::Rejected);
    EXPECT_FALSE(hung);
    EXPECT_EQ(stalled.status_label->text(), QStringLiteral("Đã dừng tải bản cập nhật."));
    // An empty detail line shows that no report came, so the cancel did not depend on one.
    EXPECT_TRUE(stalled.progress_detail->text().isEmpty());
    EXPECT_TRUE(installed.empty());
    // Puts the full file back, since the stalling route would hold up the next attempt too.
    service().routes({{"/dl/Zelvar-2.6.0.zip", {{"file", package.string()}}}});

    // The next attempt goes through.
    UpdateDialog again(a, decision(false), nullptr, recording_installer(self));
    self = &again;
    QTimer::singleShot(0, &again, [&] { again.update_button->click(); });
    EXPECT_EQ(again.exec(), UpdateDialog::UPDATED);
    // Counts the whole test: the one entry belongs to this attempt, and the cancelled ones added
    // none.
    EXPECT_EQ(installed.size(), 1u);
}

TEST_F(UpdateDialogTest, NoCloseWhileTheInstallerStarts)
{
    const auto a = agent();
    UpdateDialog* self = nullptr;
    UpdateSteps steps;
    // Tries the three ways out from inside the installer step: the window close, reject() as
    // Escape calls it, and the exit button. All must be ignored, and none may leave a cancel
    // behind that turns the later result into Rejected.
    steps.launch_installer = [&](const fs::path&) {
        self->close();
        self->reject();
        self->exit_button->click();
        EXPECT_TRUE(self->isVisible());
    };
    UpdateDialog dialog(a, decision(true), nullptr, steps);
    self = &dialog;
    QTimer::singleShot(0, &dialog, [&] { dialog.update_button->click(); });
    EXPECT_EQ(dialog.exec(), UpdateDialog::UPDATED);
}

TEST_F(UpdateDialogTest, OneUpdateAtATime)
{
    const auto a = agent();
    int second_downloads = 0;
    UpdateSteps second_steps;
    second_steps.download_and_stage = [&](const UpdateManifest&, const upgrade_agent::ProgressCallback&) {
        ++second_downloads;
        return fs::path();
    };
    // Built before the first dialog's steps, whose download lambda starts it.
    UpdateDialog second(a, decision(false), nullptr, second_steps);

    UpdateSteps first_steps;
    // Runs inside the first dialog's perform_update(), so the nested call on the second meets an
    // update in progress and must return without downloading. The returned folder need not exist,
    // as the installer step below does nothing with it.
    first_steps.download_and_stage = [&](const UpdateManifest&, const upgrade_agent::ProgressCallback& progress) {
        progress(10, 100, 1.0);
        EXPECT_TRUE(UpdateDialog::update_running());
        second.perform_update();  // e.g. a second check started from the tray meanwhile
        return updates() / "stage-2.6.0";
    };
    first_steps.launch_installer = [](const fs::path&) {};
    UpdateDialog first(a, decision(false), nullptr, first_steps);
    first.perform_update();
    EXPECT_EQ(first.result(), UpdateDialog::UPDATED);
    EXPECT_EQ(second_downloads, 0);
    EXPECT_EQ(second.status_label->text(), QStringLiteral("Một bản cập nhật khác đang được tải; hãy đợi nó xong."));
    EXPECT_TRUE(second.update_button->isEnabled());
    EXPECT_FALSE(UpdateDialog::update_running());
    // The first update has ended and released the mark, so the same refused dialog now reaches its
    // download step and the count goes from 0 to 1.
    second.perform_update();
    EXPECT_EQ(second_downloads, 1);
}

TEST_F(UpdateDialogTest, ServerTextsArePlainText)
{
    const auto a = agent();
    UpdateDecision d = decision(false);
    d.message = "<a href='https://evil.example'>bấm</a>";
    // The manifest may be accessed directly because decision() fills it by default.
    d.manifest->latest_version = "<img src=x>";
    d.manifest->release_notes = {"<b>đậm</b>"};
    UpdateDialog dialog(a, d);
    QStringList texts;
    for (auto* label : dialog.findChildren<QLabel*>()) {
        // A QLabel left at its default format guesses, and would render texts like these as rich
        // text with a link or an image.
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        texts << label->text();
    }
    EXPECT_TRUE(texts.contains(QStringLiteral("<a href='https://evil.example'>bấm</a>")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Latest: <img src=x>")));
    // Had the note been inserted as HTML, toPlainText() would return it without its tags.
    EXPECT_EQ(dialog.findChild<QTextEdit*>()->toPlainText(), QStringLiteral("• <b>đậm</b>"));
}

}  // namespace
