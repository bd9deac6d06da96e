#pragma once
// The promotion banner's fetch and state: the one fetch of the update area's promotion service,
// run on a pool of its own, the promotion it brings (shown, or the banner kept collapsed) and
// the opening of its link. The banner's widgets are the window's; this asks the window to show
// or collapse them. GUI thread only, except where the fetch runs.

#include <QPointer>
#include <QString>
#include <QVariant>
#include <functional>

#include "jobs/worker.h"

class QObject;
class QThreadPool;

namespace promotion_banner {

// The texts of a promotion as the banner shows them: the title and the button's caption as
// plain text, the tooltips as markup made from plain text (a tooltip would otherwise take a
// text that looks like markup as markup).
struct BannerTexts {
    QString title;
    QString message_tooltip;
    QString button_text;
    QString button_tooltip;
};

// What the banner asks of the window. The window fills every one.
struct Window {
    // Whether this is a release run (one with a start-up context): it fetches through the update
    // area's own promotion service when none was given.
    std::function<bool()> release_run;
    // The official website's address; its host is one a promotion link may point to.
    std::function<QString()> website_url;
    // The banner collapsed (maximum height 0) and hidden.
    std::function<void()> collapse_banner;
    // The banner given its full height and these texts, and shown.
    std::function<void(const BannerTexts& texts)> show_banner;
    // The message label shows `message` elided to the room it has.
    std::function<void(const QString& message)> show_message;
};

class PromotionBanner {
   public:
    // The fetch's pool (one thread) is made here as a child of `context`, a QObject on the GUI
    // thread that outlives every report of the fetch.
    PromotionBanner(QObject& context, Window window);

    // The promotion fetch, run on the promotion pool; without one, and outside a release run,
    // the banner stays hidden.
    void set_promotion_fetch(worker::PromotionFetch fetch) { _promotion_fetch = std::move(fetch); }
    // Starts the fetch once; a fetch (or a service) that cannot be made leaves the banner hidden.
    void _start_promotion_fetch();
    // The job's promotion record, or a map with the same four fields; anything else collapses
    // the banner.
    void _apply_promotion(const QVariant& promotion);
    void _promotion_fetch_failed(const QString& detail);
    // Opens the promotion's link, only when it is a clean https link on an official host.
    void open_promotion();
    // Shows the promotion message elided to the room its label has (an unwrapped label
    // would otherwise ask for its whole text's width and widen the window).
    void _elide_promotion_message();

    QThreadPool* promotion_thread_pool = nullptr;  // owned by the context
    QPointer<worker::PromotionSignals> _promotion_worker;
    bool _promotion_started = false;
    // The shown promotion's fields (title, message, button_text, url); none while hidden.
    QVariant _active_promotion;
    QString _promotion_message_full;

   private:
    QObject& context_;
    Window window_;
    worker::PromotionFetch _promotion_fetch;
};

}  // namespace promotion_banner
