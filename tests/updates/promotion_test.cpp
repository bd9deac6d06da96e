/*
 * Tests the promotion code from its small parts up to a job in a thread pool. URL checks, text
 * clean-up and parsing are plain calls against a fixed clock. The fetch tests go through the
 * shared loopback service: a test writes its routes, fetches, and may then read back which paths
 * were asked. Which listener is used sits in environment variables of the whole process, so the
 * fixture sets it again before each test.
 */
#include "updates/promotion.h"

#include <gtest/gtest.h>

#include <QThreadPool>
#include <mutex>

#include "loopback_service.h"
#include "updates/public_setup.h"

namespace {

using promotion::Json;
using promotion::UtcInstant;
using namespace std::chrono;

const std::string HOST = public_setup::OFFICIAL_WEB_HOST();
// The expiry rows below are written around this second, which keeps their results the same on
// whatever day the tests run.
const UtcInstant NOW = UtcInstant(sys_days(year(2030) / 6 / 1) + hours(12));

std::string upper_copy(std::string s)
{
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char can hold.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Has neither url nor expires_at, so it also shows that both are optional. Each call builds a new
// value that a test may change freely.
Json offer()
{
    return {{"active", true}, {"title", "Ưu đãi"}, {"message", "Giảm giá"}, {"button_text", "Xem"}};
}

TEST(ExternalUrl, Table)
{
    struct Case {
        const char* label;
        std::string in;
        std::optional<std::string> out;
    };
    const std::string site = "https://" + HOST + "/zelvar";
    const Case cases[] = {
        {"plain", site, site},
        {"case and trailing dot kept", "  HTTPS://WWW." + upper_copy(HOST) + "./x?y#z \n",
         "HTTPS://WWW." + upper_copy(HOST) + "./x?y#z"},
        {"colon without port", "https://" + HOST + ":/x", "https://" + HOST + ":/x"},
        {"http", "http://" + HOST + "/x", std::nullopt},
        {"other host", "https://evil.example/x", std::nullopt},
        {"sub-host", "https://shop." + HOST + "/x", std::nullopt},
        {"user", "https://u@" + HOST + "/x", std::nullopt},
        {"user and password", "https://u:p@" + HOST + "/x", std::nullopt},
        {"bare @", "https://@" + HOST + "/x", std::nullopt},
        {"port 443", "https://" + HOST + ":443/x", std::nullopt},
        {"tab inside", "https://" + HOST + "/a\tb", std::nullopt},
        {"line break inside", "https://" + HOST + "/a\nb", std::nullopt},
        {"no //", "https:" + HOST + "/x", std::nullopt},
        {"unbalanced bracket", "https://[" + HOST + "/x", std::nullopt},
        {"2048 passes", "https://" + HOST + "/" + std::string(2048 - 9 - HOST.size(), 'a'), std::nullopt},
        {"2049 fails", "https://" + HOST + "/" + std::string(2049 - 9 - HOST.size(), 'a'), std::nullopt},
        {"empty", "  ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto got = promotion::validate_external_url(std::string_view(c.in));
        // This row is picked out by its label, because its out member is nullopt although a URL is
        // expected. Renaming the label would send it to the comparison below, where it fails.
        if (std::string(c.label) == "2048 passes") {
            EXPECT_TRUE(got);
        } else {
            EXPECT_EQ(got, c.out);
        }
    }
    EXPECT_FALSE(promotion::validate_external_url(Json(5)));
    EXPECT_FALSE(promotion::validate_external_url(Json(true)));
}

TEST(PromotionParse, Texts)
{
    // The cut comes after the trimming and is not trimmed again, so four characters of "abc def"
    // keep the blank at the end.
    EXPECT_EQ(promotion::_bounded_text(Json("abc def"), 4), "abc ");
    EXPECT_EQ(promotion::_bounded_text(Json(" a\n\tb \u00a0 c\u2028"), 100), "a b c");
    EXPECT_EQ(promotion::_bounded_text(Json(std::string(150, 'x')), 100), std::string(100, 'x'));
    EXPECT_EQ(promotion::_bounded_text(Json("ệệệ"), 2), "ệệ");  // code points, not bytes
    EXPECT_EQ(promotion::_bounded_text(Json(5), 10), "");
}

TEST(PromotionParse, Table)
{
    struct Case {
        const char* label;
        Json changes;  // merged into the offer; null members are removed
        bool shown;
    };
    // The flag must be the JSON value true, not 1 or text. An empty url falls back to the website,
    // but a wrong one hides the whole offer. An expiry must lie after NOW, so the same second is
    // already too late. 07:00 at +07:00 on 2 June is midnight UTC, twelve hours after NOW.
    const Case cases[] = {
        {"complete offer", Json::object(), true},
        {"active as 1", {{"active", 1}}, false},
        {"active as text", {{"active", "true"}}, false},
        {"active missing", {{"active", nullptr}}, false},
        {"white-space title", {{"title", " \n "}}, false},
        {"numeric title", {{"title", 7}}, false},
        {"missing button", {{"button_text", nullptr}}, false},
        {"url true", {{"url", true}}, false},
        {"url number", {{"url", 3}}, false},
        {"url on another host", {{"url", "https://evil.example/"}}, false},
        {"url empty text falls back", {{"url", ""}}, true},
        {"expiry a second ahead", {{"expires_at", "2030-06-01T12:00:01Z"}}, true},
        {"expiry now", {{"expires_at", "2030-06-01T12:00:00Z"}}, false},
        {"expiry a second ago", {{"expires_at", "2030-06-01T11:59:59Z"}}, false},
        {"expiry empty means none", {{"expires_at", ""}}, true},
        {"expiry blanks", {{"expires_at", "  "}}, false},
        {"expiry unreadable", {{"expires_at", "soon"}}, false},
        {"expiry number", {{"expires_at", 5}}, false},
        {"offset form of a future instant", {{"expires_at", "2030-06-02T07:00:00+07:00"}}, true},
        {"date alone, basic form", {{"expires_at", "20300602"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Json payload = offer();
        // Since a null erases the member, these rows test absent members and never hand the parser
        // an explicit null.
        for (auto it = c.changes.begin(); it != c.changes.end(); ++it) {
            if (it->is_null()) payload.erase(it.key());
            else payload[it.key()] = *it;
        }
        EXPECT_EQ(promotion::parse_promotion(payload, NOW).has_value(), c.shown);
    }
    const auto p = promotion::parse_promotion(offer(), NOW);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->url, public_setup::WEBSITE_URL());
    EXPECT_FALSE(p->expires_at);
    Json dated = offer();
    // The blanks around the date are dropped, but it is kept as text in the form it came in.
    dated["expires_at"] = "  2030-06-02  ";
    EXPECT_EQ(promotion::parse_promotion(dated, NOW)->expires_at, "2030-06-02");
    EXPECT_FALSE(promotion::parse_promotion(Json::array({offer()}), NOW));
    // Same instant three ways.
    for (const char* t : {"2030-06-02T00:00:00Z", "2030-06-02T07:00:00+07:00", "2030-06-02T00:00:00", "2030-06-02"})
        EXPECT_EQ(promotion::_parse_expiry(Json(t)), promotion::_parse_expiry(Json("2030-06-02T00:00:00Z"))) << t;
}

class PromotionFetch : public ::testing::Test {
protected:
    // The service outlives the single test, and one test below switches to the closed port.
    // Without this reset the next test would inherit it.
    void SetUp() override { loopback::shared().use("good"); }
    promotion::PromotionService service() const
    {
        return promotion::PromotionService(web_link::WebLink("https://" + HOST, 2));
    }
    // Paths in the order they were logged. Setting new routes deletes the log, so this covers the
    // requests made since then.
    static std::vector<std::string> paths()
    {
        std::vector<std::string> out;
        for (const auto& r : loopback::shared().requests()) out.push_back(r["path"]);
        return out;
    }
};

TEST_F(PromotionFetch, PathsAndFallback)
{
    const std::string current(public_setup::PROMOTION_PATH), legacy(public_setup::LEGACY_PROMOTION_PATH);
    Json future = offer();
    // The fetch is given no clock, so NOW does not apply here and the date has to be far ahead.
    future["expires_at"] = "2999-01-01";
    Json inactive = offer();
    inactive["active"] = false;
    struct Case {
        const char* label;
        Json routes;
        bool shown;
        std::vector<std::string> asked;
    };
    // An error status or a body that is not JSON leads on to the second path. A readable but
    // inactive offer is a final answer, so the second path is not asked even though it holds a
    // live one.
    const Case cases[] = {
        {"first path answers", {{current, {{"json", future}}}}, true, {current}},
        {"first path errors, second answers",
         {{current, {{"status", 500}, {"body", "x"}}}, {legacy, {{"json", future}}}}, true, {current, legacy}},
        {"inactive reply does not try the second path", {{current, {{"json", inactive}}}, {legacy, {{"json", future}}}},
         false, {current}},
        {"both fail", {{current, {{"status", 404}, {"body", ""}}}}, false, {current, legacy}},
        {"not JSON, then the second", {{current, {{"body", "<html>"}}}, {legacy, {{"json", future}}}}, true,
         {current, legacy}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        loopback::shared().routes(c.routes);
        EXPECT_EQ(service().fetch().has_value(), c.shown);
        EXPECT_EQ(paths(), c.asked);
    }
    // A refused connection must give an empty result, not an exception.
    loopback::shared().use("closed");
    EXPECT_FALSE(service().fetch());
}

TEST_F(PromotionFetch, RunsInThePromotionJob)
{
    Json future = offer();
    future["url"] = "https://" + HOST + "/sale";
    loopback::shared().routes({{std::string(public_setup::PROMOTION_PATH), {{"json", future}}}});
    // The default fetch takes no address, so the host is set through the environment before the
    // fetch is made.
    qputenv("PELLARIN_API_BASE_URL", QByteArray::fromStdString("https://" + HOST));
    worker::PromotionFetch fetch = promotion::default_promotion_fetch();
    QVariant result;
    // Handed over under a lock of our own: the race checker does not see the pool's, in Qt.
    std::mutex handed_over;
    // QThreadPool deletes a runnable after its run unless auto-delete is turned off, so the job
    // must not be touched once started. That is also why the signal is connected first.
    auto* job = new worker::PromotionWorker(fetch);
    QObject::connect(
        job->signal_holder(), &worker::PromotionSignals::finished, job->signal_holder(),
        [&](const QVariant& v) {
            const std::lock_guard hold(handed_over);
            result = v;
        },
        Qt::DirectConnection);
    // The job writes to locals of this test, so the pool has to finish before they are read or go
    // out of scope. The direct connection runs the lambda in the pool's thread; a queued one would
    // wait for an event loop that this test does not run.
    QThreadPool pool;
    pool.start(job);
    pool.waitForDone();
    const std::lock_guard hold(handed_over);
    ASSERT_TRUE(result.canConvert<promotion::Promotion>());
    EXPECT_EQ(result.value<promotion::Promotion>().url, "https://" + HOST + "/sale");
}

}  // namespace
