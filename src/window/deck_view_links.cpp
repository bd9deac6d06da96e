// The header links, the one-time rename notice, the promotion banner and the update entries.

#include <QApplication>
#include <QDesktopServices>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTextDocument>
#include <QThreadPool>
#include <QUrl>

#include "base/errors.h"
#include "shared/branding.h"
#include "startup/launch_gate.h"
#include "updates/promotion.h"
#include "updates/public_setup.h"
#include "window/deck_view.h"
#include "window/deck_view_import_rules.h"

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

void DeckView::_start_promotion_fetch()
{
    if (_promotion_started) return;
    // A release run (one with a start-up context) fetches through the update area's promotion
    // service; a service that cannot be made means no banner.
    if (!_promotion_fetch && startup_services.security_context) {
        try {
            _promotion_fetch = promotion::default_promotion_fetch();
        } catch (...) {
            return;
        }
    }
    if (!_promotion_fetch) return;
    worker::PromotionWorker* job = nullptr;
    try {
        job = new worker::PromotionWorker(_promotion_fetch);
    } catch (const errors::Error&) {
        return;
    }
    _promotion_started = true;
    _promotion_worker = job->signal_holder();
    connect(job->signal_holder(), &worker::PromotionSignals::finished, this, &DeckView::_apply_promotion);
    connect(job->signal_holder(), &worker::PromotionSignals::failed, this, &DeckView::_promotion_fetch_failed);
    promotion_thread_pool->start(job);
}

void DeckView::_apply_promotion(const QVariant& promotion)
{
    // The job hands over the update area's promotion record; a map with the same four fields
    // is taken too. Everything shown is plain text: the texts come from the network.
    QVariantMap fields = promotion.toMap();
    if (promotion.canConvert<promotion::Promotion>()) {
        const auto record = promotion.value<promotion::Promotion>();
        fields = {{QStringLiteral("title"), QString::fromStdString(record.title)},
                  {QStringLiteral("message"), QString::fromStdString(record.message)},
                  {QStringLiteral("button_text"), QString::fromStdString(record.button_text)},
                  {QStringLiteral("url"), QString::fromStdString(record.url)}};
    }
    if (fields.isEmpty()) {
        _active_promotion = QVariant();
        header_ui.promotion_banner->setMaximumHeight(0);
        header_ui.promotion_banner->hide();
        return;
    }
    _active_promotion = fields;
    header_ui.promotion_banner->setMaximumHeight(QWIDGETSIZE_MAX);
    header_ui.promotion_title->setText(fields.value(QStringLiteral("title")).toString());
    _promotion_message_full = fields.value(QStringLiteral("message")).toString();
    // Tooltips take text that looks like markup as markup: these are given as markup made
    // from the plain text, so they show exactly that text.
    header_ui.promotion_message->setToolTip(Qt::convertFromPlainText(_promotion_message_full, Qt::WhiteSpaceNormal));
    header_ui.promotion_open_button->setText(fields.value(QStringLiteral("button_text")).toString());
    header_ui.promotion_open_button->setToolTip(Qt::convertFromPlainText(
        QStringLiteral("Mở ưu đãi trên website: ") + fields.value(QStringLiteral("url")).toString(),
        Qt::WhiteSpaceNormal));
    header_ui.promotion_banner->show();
    _elide_promotion_message();
}

void DeckView::_elide_promotion_message()
{
    if (!header_ui.promotion_message) return;
    const int width = header_ui.promotion_message->width();
    header_ui.promotion_message->setText(width > 1 ? header_ui.promotion_message->fontMetrics().elidedText(
                                                         _promotion_message_full, Qt::ElideRight, width)
                                                   : _promotion_message_full);
}

void DeckView::_promotion_fetch_failed(const QString& /*detail*/)
{
    header_ui.promotion_banner->setMaximumHeight(0);
    header_ui.promotion_banner->hide();
}

void DeckView::open_promotion()
{
    const QVariantMap fields = _active_promotion.toMap();
    if (fields.isEmpty()) return;
    // Only the official web hosts are opened; the address comes from the network.
    QStringList trusted{QUrl(_website_url()).host()};
    for (const std::string& host : promotion::TRUSTED_EXTERNAL_HOSTS()) trusted << QString::fromStdString(host);
    const auto url = validated_promotion_url(fields.value(QStringLiteral("url")).toString(), trusted);
    if (!url) return;
    QDesktopServices::openUrl(QUrl(*url));
}

}  // namespace deck_view
