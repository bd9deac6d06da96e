// The update dialog: presents an update and installs it with progress on the GUI thread.

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QTextEdit>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include "base/number_text.h"
#include "startup/launch_gate.h"

namespace launch_gate {

namespace fs = std::filesystem;

namespace {

QString qs(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QLabel* plain_label(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

// Thrown from the progress callback to stop a download the user closed the dialog on. Not a
// std::exception, so no layer between here and perform_update turns it into a failure.
struct DownloadCancelled {};

// The one update of the process: two dialogs downloading at once would write the same
// partial file and staging folder.
bool g_update_running = false;

class RunningMark {
   public:
    RunningMark() { g_update_running = true; }
    ~RunningMark() { g_update_running = false; }
    RunningMark(const RunningMark&) = delete;
    RunningMark& operator=(const RunningMark&) = delete;
};

// The most height (px) each of the dialog's two texts from outside (the decision's message and
// a failure's) takes: with the notes, the progress and the buttons the dialog stays within a
// 768 px screen.
constexpr int MAX_DIALOG_TEXT_HEIGHT = 150;

constexpr std::string_view ANOTHER_UPDATE_MESSAGE = "Một bản cập nhật khác đang được tải; hãy đợi nó xong.";
constexpr std::string_view CANCELLING_MESSAGE = "Đang dừng tải bản cập nhật…";

}  // namespace

std::string _human_size(double value)
{
    static constexpr const char* UNITS[] = {"B", "KB", "MB", "GB"};
    for (const char* unit : UNITS) {
        if (value < 1024.0 || std::string_view(unit) == "GB") return number_text::fixed(value, 1) + " " + unit;
        value /= 1024.0;
    }
    return {};  // not reached: "GB" returns
}

bool UpdateDialog::update_running()
{
    return g_update_running;
}

UpdateDialog::UpdateDialog(const UpgradeAgent& service_, UpdateDecision decision_, QWidget* parent, UpdateSteps steps_)
    : QDialog(parent),
      service(service_),
      decision(std::move(decision_)),
      manifest(decision.manifest),
      steps(std::move(steps_))
{
    if (!steps.download_and_stage)
        steps.download_and_stage = [this](const UpdateManifest& m, const upgrade_agent::ProgressCallback& p) {
            // Blocks may be a minute apart on a slow link: the ticks between them keep the
            // window alive and a close effective at once.
            return service.download_and_stage(m, p, [this] { _let_events_through(); });
        };
    if (!steps.launch_installer)
        steps.launch_installer = [this](const fs::path& staging) { service.launch_installer(staging); };

    setWindowTitle(qs(APP_NAME) + QStringLiteral(" — Update"));
    setModal(true);
    setMinimumWidth(570);
    auto* layout = new QVBoxLayout(this);

    auto* heading = plain_label(
        decision.force_update ? QStringLiteral("UPDATE REQUIRED") : QStringLiteral("UPDATE AVAILABLE"), this);
    heading->setObjectName(QStringLiteral("title"));
    auto* installed =
        plain_label(QStringLiteral("Installed: ") + QString::fromStdString(service.current_version), this);
    auto* latest = plain_label(QStringLiteral("Latest: ") +
                                   (manifest ? QString::fromStdString(manifest->latest_version) : QStringLiteral("—")),
                               this);
    // Outside texts in the font the style sheet gives the dialog.
    ensurePolished();
    message_label = plain_label(
        _fitted_box_text(QString::fromStdString(decision.message), fontMetrics(), MAX_DIALOG_TEXT_HEIGHT), this);
    message_label->setWordWrap(true);

    auto* notes = new QTextEdit(this);
    notes->setReadOnly(true);
    notes->setMaximumHeight(130);
    QStringList lines;
    if (manifest)
        for (const auto& note : manifest->release_notes)
            lines << QStringLiteral("• ") + _shown_characters(QString::fromStdString(note));
    notes->setPlainText(lines.join(QLatin1Char('\n')));
    notes->setToolTip(QStringLiteral("Ghi chú của phiên bản mới; chỉ đọc."));

    progress = new QProgressBar(this);
    progress->setRange(0, 100);
    progress->setValue(0);
    progress->setVisible(false);
    progress->setToolTip(QStringLiteral("Tiến độ tải và xác minh bản cập nhật."));

    progress_detail = plain_label(QString(), this);
    progress_detail->setObjectName(QStringLiteral("muted"));
    status_label = plain_label(QString(), this);
    status_label->setWordWrap(true);

    auto* row = new QHBoxLayout();
    exit_button = new QPushButton(QStringLiteral("Thoát"), this);
    exit_button->setVisible(decision.force_update);
    exit_button->setToolTip(QStringLiteral("Đóng ứng dụng khi phiên bản hiện tại bắt buộc cập nhật."));
    later_button = new QPushButton(QStringLiteral("Để sau"), this);
    later_button->setVisible(!decision.force_update);
    later_button->setToolTip(QStringLiteral("Đóng thông báo và nhắc cập nhật vào lần kiểm tra sau."));
    update_button = new QPushButton(QStringLiteral("CẬP NHẬT NGAY"), this);
    update_button->setObjectName(QStringLiteral("primary"));
    update_button->setToolTip(QStringLiteral("Tải, xác minh và cài bản cập nhật đã ký."));
    row->addWidget(exit_button);
    row->addWidget(later_button);
    row->addStretch(1);
    row->addWidget(update_button);

    layout->addWidget(heading);
    layout->addWidget(installed);
    layout->addWidget(latest);
    layout->addWidget(message_label);
    layout->addWidget(notes);
    layout->addWidget(progress);
    layout->addWidget(progress_detail);
    layout->addWidget(status_label);
    layout->addLayout(row);

    connect(exit_button, &QPushButton::clicked, this, &UpdateDialog::reject);
    connect(later_button, &QPushButton::clicked, this, &UpdateDialog::reject);
    connect(update_button, &QPushButton::clicked, this, &UpdateDialog::perform_update);
}

void UpdateDialog::reject()
{
    switch (_phase) {
        case Phase::idle:
            QDialog::reject();
            return;
        case Phase::downloading:
            // The transfer stops at its next tick or progress report; perform_update then rejects.
            if (!_cancel_requested) {
                _cancel_requested = true;
                status_label->setText(qs(CANCELLING_MESSAGE));
            }
            return;
        case Phase::installing:
            // The installer may already be running; leaving now could strand it half-started.
            return;
    }
}

void UpdateDialog::_leave_work()
{
    _phase = Phase::idle;
    _cancel_requested = false;
    update_button->setEnabled(true);
    // A mandatory update cannot be postponed: its later button stays disabled (and hidden).
    later_button->setEnabled(!decision.force_update);
}

void UpdateDialog::report(std::uint64_t downloaded, std::uint64_t total, double speed)
{
    if (total > 0) {
        const double percent = std::trunc(static_cast<double>(downloaded) * 100.0 / static_cast<double>(total));
        progress->setValue(static_cast<int>(std::min(100.0, percent)));
    }
    const double whole_speed = std::isfinite(speed) && speed > 0 ? std::trunc(speed) : 0.0;
    progress_detail->setText(QString::fromStdString(_human_size(static_cast<double>(downloaded)) + " / " +
                                                    _human_size(static_cast<double>(total)) + " · " +
                                                    _human_size(whole_speed) + "/s"));
    _let_events_through();
}

void UpdateDialog::_let_events_through()
{
    // The download runs on the GUI thread: let the window paint and take clicks.
    QCoreApplication::processEvents();
    if (_cancel_requested && _phase == Phase::downloading) throw DownloadCancelled{};
}

void UpdateDialog::perform_update()
{
    try {
        if (!manifest) {
            status_label->setText(QStringLiteral("Manifest cập nhật không hợp lệ."));
            return;
        }
        if (busy()) return;
        if (g_update_running) {
            status_label->setText(qs(ANOTHER_UPDATE_MESSAGE));
            return;
        }
        const RunningMark running;
        _phase = Phase::downloading;
        _cancel_requested = false;
        progress->setVisible(true);
        update_button->setEnabled(false);
        later_button->setEnabled(false);
        status_label->setText(QStringLiteral("Đang tải và xác minh gói cập nhật…"));

        const auto fail = [this](const QString& detail) {
            _leave_work();
            // In the font the style sheet gives it, before the dialog is first shown too.
            status_label->ensurePolished();
            status_label->setText(
                _fitted_box_text(QStringLiteral("Không thể cập nhật ") + qs(APP_NAME) + QStringLiteral(".\n") + detail,
                                 status_label->fontMetrics(), MAX_DIALOG_TEXT_HEIGHT));
        };
        try {
            const fs::path staging = steps.download_and_stage(
                *manifest, [this](std::uint64_t d, std::uint64_t t, double s) { report(d, t, s); });
            // A close asked for after the last progress report still stops before the installer.
            if (_cancel_requested) throw DownloadCancelled{};
            _phase = Phase::installing;
            status_label->setText(QStringLiteral("Đã xác minh. Ứng dụng sẽ đóng và tự mở lại phiên bản mới."));
            QCoreApplication::processEvents();
            steps.launch_installer(staging);
            _phase = Phase::idle;
            done(UPDATED);
        } catch (const DownloadCancelled&) {
            _leave_work();
            status_label->setText(QStringLiteral("Đã dừng tải bản cập nhật."));
            QDialog::reject();
        } catch (const std::exception& e) {
            fail(QString::fromUtf8(e.what()));
        } catch (...) {
            fail(QString());
        }
    } catch (...) {
        // Nothing may leave a slot; the labels above cannot fail short of memory exhaustion.
        _phase = Phase::idle;
    }
}

}  // namespace launch_gate
