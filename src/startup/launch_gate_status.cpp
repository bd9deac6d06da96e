// The manual update check and the update status window.

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "startup/launch_gate.h"

namespace launch_gate {

namespace {

QString qs(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString message_box_title()
{
    return qs(STYLED_APP_NAME) + QStringLiteral(" — Cập nhật");
}

// A manual check runs nested event loops (the version request, its windows); a second entry
// from the tray meanwhile would open a second update dialog over the same update folder.
bool g_check_open = false;
QPointer<QWidget> g_check_window;

class CheckMark {
   public:
    CheckMark() { g_check_open = true; }
    ~CheckMark()
    {
        g_check_open = false;
        g_check_window = nullptr;
    }
    CheckMark(const CheckMark&) = delete;
    CheckMark& operator=(const CheckMark&) = delete;
};

// Owns a parented dialog for one modal run. A plain stack object would be deleted twice if
// its parent went away during the run.
template <class Dialog>
class Owned {
   public:
    explicit Owned(Dialog* dialog) : pointer(dialog) {}
    ~Owned() { delete pointer.data(); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Dialog& operator*() const { return *pointer; }
    Dialog* get() const { return pointer.data(); }

   private:
    QPointer<Dialog> pointer;
};

}  // namespace

QString _update_status_summary(const UpgradeAgent& service, const UpdateDecision& decision)
{
    const QString latest = decision.manifest ? QString::fromStdString(decision.manifest->latest_version)
                                             : QStringLiteral("Chưa có thông tin phiên bản mới");
    QString status;
    if (decision.update_available)
        status = QStringLiteral("Có bản cập nhật mới sẵn sàng.");
    else if (decision.offline)
        status = QStringLiteral("Chưa thể kiểm tra trực tuyến; đang dùng trạng thái cập nhật đã xác minh gần nhất.");
    // A mandatory decision with nothing to install is never "up to date": without a manifest
    // the check itself failed, with one the installed version is below the minimum.
    else if (decision.force_update && !decision.manifest)
        status = QStringLiteral("Kiểm tra cập nhật không thành công.");
    else if (decision.force_update)
        status = QStringLiteral("Phiên bản này không còn được hỗ trợ và chưa có bản mới hơn để cài.");
    else
        status = QStringLiteral("Bạn đang sử dụng phiên bản mới nhất.");
    // White space of any script counts at both ends, as the service may send it.
    const QString detail = QString::fromStdString(decision.message).trimmed();

    QString text = qs(STYLED_APP_NAME) + QStringLiteral("\n\nPhiên bản hiện tại: ") +
                   QString::fromStdString(service.current_version) + QStringLiteral("\nPhiên bản mới: ") + latest +
                   QStringLiteral("\nTrạng thái: ") + status;
    if (!detail.isEmpty()) text += QStringLiteral("\n\nChi tiết: ") + detail;
    return text;
}

bool check_for_updates_interactively(SecurityContext& context, QWidget* parent, const ModalRunner& run_modal)
{
    if (g_check_open) {
        if (g_check_window) {
            g_check_window->raise();
            g_check_window->activateWindow();
        }
        return false;
    }
    const CheckMark open;
    const ModalRunner& run = run_modal ? run_modal : ModalRunner(exec_modal);

    const UpdateDecision decision = context.upgrade_agent.check_startup();
    context.update = decision;

    if (decision.update_available && decision.manifest) {
        const Owned<UpdateDialog> dialog(new UpdateDialog(context.upgrade_agent, decision, parent));
        g_check_window = dialog.get();
        const int result = run(*dialog);
        return result == UpdateDialog::UPDATED || decision.force_update;
    }
    const Owned<QMessageBox> box(make_message_box(parent, decision.force_update, message_box_title(),
                                                  _update_status_summary(context.upgrade_agent, decision))
                                     .release());
    g_check_window = box.get();
    run(*box);
    return false;
}

void show_update_check_failure(QWidget* parent, const std::string& detail, const ModalRunner& run_modal)
{
    const Owned<QMessageBox> box(
        make_message_box(parent, true, message_box_title(),
                         QStringLiteral("Không thể kiểm tra cập nhật: ") + QString::fromStdString(detail))
            .release());
    if (run_modal)
        run_modal(*box);
    else
        exec_modal(*box);
}

SecurityDialog::SecurityDialog(SecurityContext& context_, QWidget* parent, ModalRunner run_modal_)
    : QDialog(parent), context(context_), run_modal(run_modal_ ? std::move(run_modal_) : ModalRunner(exec_modal))
{
    setWindowTitle(qs(APP_NAME) + QStringLiteral(" — Phiên bản và cập nhật"));
    setMinimumWidth(520);
    layout = new QVBoxLayout(this);

    summary = new QLabel(this);
    summary->setTextFormat(Qt::PlainText);
    summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
    summary->setWordWrap(true);

    auto* row = new QHBoxLayout();
    check_update_button = new QPushButton(QStringLiteral("KIỂM TRA CẬP NHẬT"), this);
    check_update_button->setToolTip(QStringLiteral("Kiểm tra bản cập nhật mới cho ZELVAR."));
    close_button = new QPushButton(QStringLiteral("Đóng"), this);
    close_button->setToolTip(QStringLiteral("Đóng cửa sổ trạng thái phiên bản và cập nhật."));
    row->addWidget(check_update_button);
    row->addStretch(1);
    row->addWidget(close_button);

    layout->addWidget(summary);
    layout->addLayout(row);

    connect(check_update_button, &QPushButton::clicked, this, &SecurityDialog::check_update);
    connect(close_button, &QPushButton::clicked, this, &QDialog::accept);
    render();
}

void SecurityDialog::render()
{
    ensurePolished();
    summary->setText(_fitted_box_text(
        qs(APP_NAME).toUpper() + QStringLiteral(" v") + QString::fromStdString(public_setup::APP_DISPLAY_VERSION()) +
            QStringLiteral("\n\nPhiên bản ứng dụng:  ") + QString::fromStdString(public_setup::APP_VERSION()) +
            QStringLiteral("\nCập nhật:  ") + QString::fromStdString(context.update.message),
        summary->fontMetrics()));
    check_update_button->setVisible(true);
}

void SecurityDialog::check_update()
{
    try {
        bool quit = false;
        try {
            quit = check_for_updates_interactively(context, this, run_modal);
        } catch (const std::exception& e) {
            show_update_check_failure(this, e.what(), run_modal);
        } catch (...) {
            show_update_check_failure(this, std::string(), run_modal);
        }
        render();
        // Quitting closes every window, the main window's close handling included.
        if (quit) QCoreApplication::quit();
    } catch (...) {
        // Nothing may leave a slot; what could throw above has already been reported.
    }
}

}  // namespace launch_gate
