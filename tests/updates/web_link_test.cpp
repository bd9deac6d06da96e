#include "updates/web_link.h"

#include <fstream>

#include <gtest/gtest.h>

#include <QSslSocket>
#include <QTemporaryDir>

#include "base/errors.h"
#include "loopback_service.h"
#include "updates/public_setup.h"

namespace {

using web_link::Json;

const std::string BASE = "https://" + public_setup::OFFICIAL_WEB_HOST();

class WebLinkTest : public ::testing::Test {
protected:
    void SetUp() override { service().use("good"); }
    static loopback::Service& service() { return loopback::shared(); }
};

TEST(WebLinkUnit, ConstructionAndEncoding)
{
    update_fixtures::core_app();
    loopback::shared().use("good");
    EXPECT_THROW(web_link::WebLink("http://zelvar.vn"), errors::ValueError);
    EXPECT_THROW(web_link::WebLink("zelvar.vn/api"), errors::ValueError);
    EXPECT_EQ(web_link::WebLink("HTTPS://zelvar.vn//").base_url(), "HTTPS://zelvar.vn");
    EXPECT_EQ(web_link::WebLink("https://zelvar.vn").timeout(), 12);

    EXPECT_EQ(web_link::form_encode({{"q", "a b"}, {"t", "Việt"}, {"s", "-._~!*"}}),
              "q=a+b&t=Vi%E1%BB%87t&s=-._~%21%2A");
    EXPECT_EQ(web_link::body_json(Json::parse(R"({"b": [1, {"x": "a, b: c"}], "a": "é"})")),
              R"({"b": [1, {"x": "a, b: c"}], "a": "é"})");
    EXPECT_EQ(web_link::body_json(Json::object()), "{}");
}

TEST(WebLinkUnit, TrustsOnlyTheBundle)
{
    update_fixtures::core_app();
    QTemporaryDir temp;
    const std::string empty = (std::filesystem::path(temp.path().toStdString()) / "empty.pem").string();
    std::ofstream(empty) << "no certificates here";
    for (const std::string& bundle : {empty, empty + ".missing"}) {
        SCOPED_TRACE(bundle);
        qputenv("ZELVAR_TEST_CA_BUNDLE", QByteArray::fromStdString(bundle));
        EXPECT_THROW(web_link::WebLink("https://zelvar.vn"), std::runtime_error);
    }
    qunsetenv("ZELVAR_TEST_CA_BUNDLE");
    // The shipped bundle: the only authorities trusted; the system store is not added.
    const QSslConfiguration config = web_link::tls_context();
    EXPECT_FALSE(config.caCertificates().isEmpty());
    EXPECT_EQ(config.peerVerifyMode(), QSslSocket::VerifyPeer);
    EXPECT_TRUE(std::filesystem::exists(web_link::ca_bundle_path()));
}

TEST(WebLinkUnit, RedirectTargets)
{
    struct Case {
        const char* url;
        bool ok;
    };
    const Case cases[] = {
        {"https://zelvar.vn/pkg.zip", true},
        {"https://WWW.Zelvar.VN./pkg.zip", true},
        {"https://zelvar.vn:443/pkg.zip", true},
        {"http://zelvar.vn/pkg.zip", false},
        {"https://evil.example/pkg.zip", false},
        {"https://zelvar.vn.evil.example/pkg.zip", false},
        {"https://user@zelvar.vn/pkg.zip", false},
        {"https://zelvar.vn:8443/pkg.zip", false},
        {"https://[zelvar.vn/pkg.zip", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(web_link::official_https_url(c.url), c.ok);
    }
}

TEST_F(WebLinkTest, SendsFixedHeadersQueryAndBody)
{
    service().routes({{"/api/x", {{"json", {{"ok", true}}}}}});
    const web_link::WebLink link(BASE + "//");
    EXPECT_EQ(link.get("/api/x", web_link::Pairs{{"app", "zelvar"}, {"q", "a b Việt"}}), (Json{{"ok", true}}));
    EXPECT_EQ(link.get("/api/x", web_link::Pairs{}), (Json{{"ok", true}}));
    EXPECT_EQ(link.post("/api/x", Json::parse(R"({"name": "Đạt", "n": 1})")), (Json{{"ok", true}}));
    const auto requests = service().requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["query"], "app=zelvar&q=a+b+Vi%E1%BB%87t");
    EXPECT_EQ(requests[0]["headers"]["accept"], "application/json");
    EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
    EXPECT_EQ(requests[0]["headers"]["user-agent"], "Pellarin");
    EXPECT_EQ(requests[0]["headers"]["host"], public_setup::OFFICIAL_WEB_HOST());
    EXPECT_EQ(requests[0]["body"], "");
    EXPECT_EQ(requests[1]["query"], "");
    EXPECT_EQ(requests[2]["method"], "POST");
    EXPECT_EQ(requests[2]["body"], R"({"name": "Đạt", "n": 1})");
    EXPECT_EQ(requests[0].value("/headers/cookie"_json_pointer, ""), "");
}

TEST_F(WebLinkTest, AnswersAndServerFailures)
{
    struct Case {
        const char* label;
        Json route;
        bool network;  // NetworkUnavailable expected
        std::string message;
        std::optional<int> status;
        std::string code;
    };
    const std::string invalid(web_link::INVALID_DATA_MESSAGE);
    const std::string structure(web_link::WRONG_STRUCTURE_MESSAGE);
    const std::string unreachable = web_link::network_failure_message();
    const Case cases[] = {
        {"object declared as plain text", {{"body", "{\"a\": 1}"}, {"headers", {{"Content-Type", "text/plain"}}}},
         false, "", std::nullopt, ""},
        {"empty 200", {{"body", ""}}, false, invalid, std::nullopt, ""},
        {"empty 204", {{"status", 204}, {"body", ""}}, false, invalid, std::nullopt, ""},
        {"JSON list", {{"body", "[1]"}}, false, structure, std::nullopt, ""},
        {"JSON null", {{"body", "null"}}, false, structure, std::nullopt, ""},
        {"JSON text", {{"body", "\"x\""}}, false, structure, std::nullopt, ""},
        {"byte-order mark", {{"body_b64", "77u/e30="}}, false, invalid, std::nullopt, ""},
        {"not UTF-8", {{"body_b64", "eyJhIjogIv8ifQ=="}}, false, invalid, std::nullopt, ""},
        {"bad JSON", {{"body", "{nope"}}, false, invalid, std::nullopt, ""},
        {"500 with HTML", {{"status", 500}, {"body", "<html>oops</html>"}}, false, "Server trả về HTTP 500.", 500, ""},
        {"403 with message and code",
         {{"status", 403}, {"json", {{"message", "Bị chặn."}, {"code", "blocked"}}}}, false, "Bị chặn.", 403,
         "blocked"},
        {"empty message, no code", {{"status", 400}, {"json", {{"message", ""}}}}, false, "Server trả về HTTP 400.",
         400, ""},
        {"error body is a list", {{"status", 502}, {"json", {1, 2}}}, false, "Server trả về HTTP 502.", 502, ""},
        {"redirect off the official hosts", {{"redirect", "https://evil.example/x"}}, false,
         "Server trả về HTTP 302.", 302, ""},
        {"redirect to plain http", {{"redirect", "http://zelvar.vn/x"}}, false, "Server trả về HTTP 302.", 302, ""},
        {"short body", {{"body", "{\"a\": 1}"}, {"short", true}}, true, unreachable, std::nullopt, ""},
        {"silent server", {{"silent", true}}, true, unreachable, std::nullopt, ""},
        {"stall inside the body", {{"body", "{\"a\": 1}"}, {"stall_after", 3}}, true, unreachable, std::nullopt, ""},
    };
    const web_link::WebLink link(BASE, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        service().routes({{"/api/t", c.route}});
        try {
            const Json answer = link.get("/api/t");
            EXPECT_TRUE(c.message.empty()) << "answered " << answer.dump();
        } catch (const web_link::NetworkUnavailable& e) {
            EXPECT_TRUE(c.network) << e.what() << " / " << e.cause();
            EXPECT_EQ(e.message(), c.message);
            EXPECT_FALSE(e.status_code());
        } catch (const web_link::ApiError& e) {
            EXPECT_FALSE(c.network) << e.what();
            EXPECT_EQ(e.message(), c.message);
            EXPECT_EQ(e.status_code(), c.status);
            EXPECT_EQ(e.code(), c.code);
        }
    }
    // An allowed redirect is followed; the client stays usable after every failure.
    service().routes({{"/api/r", {{"redirect", "https://www." + public_setup::OFFICIAL_WEB_HOST() + "/api/t"}}},
                      {"/api/t", {{"json", {{"here", 1}}}}}});
    EXPECT_EQ(link.get("/api/r"), (Json{{"here", 1}}));
}

TEST_F(WebLinkTest, ConnectionFailuresAreNetworkUnavailable)
{
    service().routes({{"/api/t", {{"json", {{"ok", 1}}}}}});
    for (const char* listener : {"wronghost", "untrusted", "closed"}) {
        SCOPED_TRACE(listener);
        service().use(listener);
        // Made with another base than the default, the message still names the official host.
        const web_link::WebLink link("https://api." + public_setup::OFFICIAL_WEB_HOST(), 2);
        try {
            link.get("/api/t");
            ADD_FAILURE() << "answered";
        } catch (const web_link::NetworkUnavailable& e) {
            EXPECT_EQ(e.message(), "Không kết nối được tới " + public_setup::OFFICIAL_WEB_HOST() + ".");
        }
    }
    service().use("good");
    EXPECT_EQ(web_link::WebLink(BASE).get("/api/t"), (Json{{"ok", 1}}));
}

}  // namespace
