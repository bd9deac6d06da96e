// The header links, the one-time rename notice and the update entries.

#include <QApplication>
#include <QDesktopServices>
#include <QSettings>
#include <QUrl>

#include "shared/branding.h"
#include "startup/launch_gate.h"
#include "updates/public_setup.h"
#include "window/deck_view.h"

namespace deck_view {

// The public configuration owns these links; the window opens what it is given.
QString DeckView::_support_url()
{
    return QString::fromStdString(public_setup::SUPPORT_ZALO_URL());
}
QString DeckView::_website_url()
{
    return QString::fromStdString(public_setup::WEBSITE_URL());
}

void DeckView::open_support()
{
    QDesktopServices::openUrl(QUrl(_support_url()));
}

void DeckView::open_website()
{
    QDesktopServices::openUrl(QUrl(_website_url()));
}

bool DeckView::_check_for_updates_interactively()
{
    auto context = std::static_pointer_cast<launch_gate::SecurityContext>(startup_services.security_context);
    if (!context) return false;
    try {
        return launch_gate::check_for_updates_interactively(*context, this);
    } catch (const std::exception& error) {
        launch_gate::show_update_check_failure(this, error.what());
    } catch (...) {
        launch_gate::show_update_check_failure(this, "unknown error");
    }
    return false;
}

void DeckView::_run_security_dialog()
{
    auto context = std::static_pointer_cast<launch_gate::SecurityContext>(startup_services.security_context);
    if (!context) return;
    launch_gate::SecurityDialog dialog(*context, this);
    dialog.exec();
}

void DeckView::show_security_dialog()
{
    if (!startup_services.security_context) {
        _prompts.information(this, QStringLiteral("Phiên bản & cập nhật"),
                             QStringLiteral("Cửa sổ cập nhật chỉ có trong bản phát hành đã qua bước kiểm tra khởi "
                                            "động."));
        return;
    }
    _run_security_dialog();
}

void DeckView::check_for_updates_from_tray()
{
    if (!startup_services.security_context) {
        _prompts.information(this, QStringLiteral("ZEL•VAR — Cập nhật"),
                             QStringLiteral("Chưa có thông tin cập nhật trong phiên chạy phát triển này."));
        return;
    }
    if (_check_for_updates_interactively()) QApplication::quit();
}

void DeckView::_show_brand_migration_notice()
{
    if (setting_enabled(_setting(branding::MIGRATION_NOTICE_SETTING), false)) return;
    _set_setting(branding::MIGRATION_NOTICE_SETTING, true);
    settings->sync();
    _prompts.information(this, qs(branding::MIGRATION_NOTICE_TITLE), qs(branding::MIGRATION_NOTICE_BODY));
}

}  // namespace deck_view
