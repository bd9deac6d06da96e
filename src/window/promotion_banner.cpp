#include "window/promotion_banner.h"

#include <QDesktopServices>
#include <QObject>
#include <QStringList>
#include <QTextDocument>
#include <QThreadPool>
#include <QUrl>
#include <QVariantMap>

#include "base/errors.h"
#include "startup/launch_gate.h"
#include "updates/promotion.h"
#include "window/deck_view_import_rules.h"

namespace promotion_banner {

PromotionBanner::PromotionBanner(QObject& context, Window window) : context_(context), window_(std::move(window))
{
    promotion_thread_pool = new QThreadPool(&context_);
    promotion_thread_pool->setMaxThreadCount(1);
}

void PromotionBanner::_start_promotion_fetch()
{
    if (_promotion_started) return;
    // A release run fetches through the update area's promotion service; a service that cannot
    // be made means no banner.
    if (!_promotion_fetch && window_.release_run()) {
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
    QObject::connect(job->signal_holder(), &worker::PromotionSignals::finished, &context_,
                     [this](const QVariant& promotion) { _apply_promotion(promotion); });
    QObject::connect(job->signal_holder(), &worker::PromotionSignals::failed, &context_,
                     [this](const QString& detail) { _promotion_fetch_failed(detail); });
    promotion_thread_pool->start(job);
}

void PromotionBanner::_apply_promotion(const QVariant& promotion)
{
    // Everything shown is plain text: the texts come from the network.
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
        window_.collapse_banner();
        return;
    }
    _active_promotion = fields;
    // As every box of outside text shows it: without what shows nothing or breaks its line, and
    // with a dozen flags at most, each of which the banner and its tooltip would scale at every
    // paint.
    _promotion_message_full = launch_gate::_elided_box_text(fields.value(QStringLiteral("message")).toString());
    window_.show_banner(BannerTexts{
        .title = launch_gate::_elided_box_text(fields.value(QStringLiteral("title")).toString()),
        .message_tooltip = Qt::convertFromPlainText(_promotion_message_full, Qt::WhiteSpaceNormal),
        .button_text = launch_gate::_elided_box_text(fields.value(QStringLiteral("button_text")).toString()),
        .button_tooltip = Qt::convertFromPlainText(
            QStringLiteral("Mở ưu đãi trên website: ") + fields.value(QStringLiteral("url")).toString(),
            Qt::WhiteSpaceNormal),
    });
    _elide_promotion_message();
}

void PromotionBanner::_elide_promotion_message()
{
    window_.show_message(_promotion_message_full);
}

void PromotionBanner::_promotion_fetch_failed(const QString& /*detail*/)
{
    window_.collapse_banner();
}

void PromotionBanner::open_promotion()
{
    const QVariantMap fields = _active_promotion.toMap();
    if (fields.isEmpty()) return;
    // Only the official web hosts are opened; the address comes from the network.
    QStringList trusted{QUrl(window_.website_url()).host()};
    for (const std::string& host : promotion::TRUSTED_EXTERNAL_HOSTS()) trusted << QString::fromStdString(host);
    const auto url = deck_view::validated_promotion_url(fields.value(QStringLiteral("url")).toString(), trusted);
    if (!url) return;
    QDesktopServices::openUrl(QUrl(*url));
}

}  // namespace promotion_banner
