// The promotion banner's fetch without a window: it runs once, what it brings is shown as plain
// text or collapses the banner, a failed fetch collapses it too, and only a clean link on an
// official host is opened.

#include "window/promotion_banner.h"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QObject>
#include <QStringList>
#include <QTextDocument>
#include <QThreadPool>
#include <atomic>
#include <stdexcept>

#include "support/qt_app.h"
#include "support/url_catcher.h"
#include "support/wait.h"
#include "updates/promotion.h"

namespace {

const QString WEBSITE = QStringLiteral("https://zelvar.example");

// The banner as the window would draw it: what each hook was last asked to do.
struct Banner {
    QObject context;
    QStringList events;
    promotion_banner::BannerTexts shown;
    QString message;
    promotion_banner::PromotionBanner room;

    explicit Banner(bool release_run = false) : room(context, hooks(release_run)) {}
    promotion_banner::Window hooks(bool release_run)
    {
        test_support::qt_app();
        promotion_banner::Window window;
        window.release_run = [release_run] { return release_run; };
        window.website_url = [] { return WEBSITE; };
        window.collapse_banner = [this] { events << "collapsed"; };
        window.show_banner = [this](const promotion_banner::BannerTexts& texts) {
            events << "shown";
            shown = texts;
        };
        window.show_message = [this](const QString& text) { message = text; };
        return window;
    }
    bool wait_for_report()
    {
        return test_support::wait_until([&] { return !events.isEmpty(); }, 60000);
    }
};

QString plain(const QString& tooltip)
{
    QTextDocument document;
    document.setHtml(tooltip);
    return document.toPlainText();
}

TEST(PromotionBanner, FetchRunsOnceAndShowsItsPromotionAsPlainText)
{
    Banner banner;
    // Outside a release run and with no fetch given there is nothing to start.
    banner.room._start_promotion_fetch();
    EXPECT_FALSE(banner.room._promotion_started);

    std::atomic<int> fetches = 0;
    const std::string message = "Giảm 30% <b>\"Tết\"</b> & quà";
    banner.room.set_promotion_fetch([&] {
        ++fetches;
        return QVariant::fromValue(promotion::Promotion{
            .title = "<i>Ưu đãi</i>", .message = message, .button_text = "Xem", .url = "https://x.example/a?b=1&c=2"});
    });
    banner.room._start_promotion_fetch();
    banner.room._start_promotion_fetch();
    ASSERT_TRUE(banner.wait_for_report());
    banner.room.promotion_thread_pool->waitForDone();
    EXPECT_EQ(fetches, 1);
    EXPECT_EQ(banner.events, QStringList{"shown"});
    EXPECT_EQ(banner.shown.title, "<i>Ưu đãi</i>");
    EXPECT_EQ(banner.shown.button_text, "Xem");
    EXPECT_EQ(plain(banner.shown.message_tooltip), QString::fromStdString(message));
    EXPECT_EQ(plain(banner.shown.button_tooltip),
              QStringLiteral("Mở ưu đãi trên website: https://x.example/a?b=1&c=2"));
    EXPECT_EQ(banner.message, QString::fromStdString(message));
    EXPECT_EQ(banner.room._active_promotion.toMap().value("title").toString(), "<i>Ưu đãi</i>");
}

// The service's texts as every box of outside text shows them: the noncharacters a layout
// takes for line breaks and the controls left out, and a hundred and twenty flags, which the
// banner and its tooltip would scale at every paint, cut to a dozen with the mark.
TEST(PromotionBanner, OutsideTextsShowNoUnshownCharactersAndADozenFlags)
{
    Banner banner;
    const QString flag = QStringLiteral("\U0001F1FB\U0001F1F3");
    const QString message = QStringLiteral("Ưu\uFDD0\uFDD1 đãi ") + flag.repeated(120);
    banner.room._apply_promotion(QVariantMap{{"title", QStringLiteral("Tết\uFFFE\u0007")},
                                             {"message", message},
                                             {"button_text", QStringLiteral("Xem\u2028")},
                                             {"url", WEBSITE}});
    EXPECT_EQ(banner.events, QStringList{"shown"});
    const QString shown = QStringLiteral("Ưu đãi ") + flag.repeated(12) + QStringLiteral("…");
    EXPECT_EQ(banner.message, shown);
    EXPECT_EQ(plain(banner.shown.message_tooltip), shown);
    EXPECT_EQ(banner.shown.title, QStringLiteral("Tết"));
    EXPECT_EQ(banner.shown.button_text, QStringLiteral("Xem "));
}

TEST(PromotionBanner, NoPromotionOrAFailedFetchCollapsesTheBanner)
{
    struct Case {
        const char* label;
        worker::PromotionFetch fetch;
    };
    const Case cases[] = {
        {"none offered", [] { return QVariant(); }},
        {"the fetch fails", []() -> QVariant { throw std::runtime_error("offline"); }},
        {"an empty map", [] { return QVariant(QVariantMap{}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Banner banner;
        banner.room.set_promotion_fetch(c.fetch);
        banner.room._start_promotion_fetch();
        EXPECT_TRUE(banner.room._promotion_started);
        ASSERT_TRUE(banner.wait_for_report());
        EXPECT_EQ(banner.events, QStringList{"collapsed"});
        EXPECT_FALSE(banner.room._active_promotion.isValid());
        banner.room.promotion_thread_pool->waitForDone();
    }
}

TEST(PromotionBanner, OpensOnlyACleanLinkOnAnOfficialHost)
{
    struct Case {
        const char* label;
        QString url;
        bool opened;
    };
    const Case cases[] = {
        {"the website", WEBSITE + "/uu-dai?a=1&b=2", true},
        {"another host", "https://zelvar.example.evil.test/uu-dai", false},
        {"plain http", "http://zelvar.example/uu-dai", false},
        {"with a user name", "https://me@zelvar.example/uu-dai", false},
    };
    test_support::UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &catcher, "open");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        catcher.urls.clear();
        Banner banner;
        banner.room.open_promotion();  // nothing shown: nothing to open
        EXPECT_TRUE(catcher.urls.isEmpty());
        banner.room._apply_promotion(QVariantMap{{"title", "t"}, {"message", "m"}, {"button_text", "b"}, {"url", c.url}});
        banner.room.open_promotion();
        EXPECT_EQ(catcher.urls, c.opened ? QList<QUrl>{QUrl(c.url)} : QList<QUrl>{});
    }
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
}

}  // namespace
