/*
 * Checks the HTTPS client and the code that reads its answers, first on plain values and then
 * against a loopback service. The unit tests call the encoders, the redirect check, the
 * certificate loader and the reply reader directly, with no request sent. The fixture tests script
 * a route on the shared service, make a request through a link, and compare the answer, or the
 * kind, message, status and code of the error. Listener, routes and request log live in that one
 * shared service, so each test picks its listener and sets its routes before it makes a request.
 */
#include "updates/web_link.h"

#include <gtest/gtest.h>

#include <QSslSocket>
#include <QTemporaryDir>
#include <fstream>
#include <functional>

#include "base/errors.h"
#include "loopback_service.h"
#include "updates/promotion.h"
#include "updates/public_setup.h"
#include "updates/seal_box.h"
#include "updates/upgrade_agent.h"

namespace {

using web_link::Json;

// Built from the same function the client's host check is tested against, so the tests that use it
// follow a change of the official host.
const std::string BASE = "https://" + public_setup::OFFICIAL_WEB_HOST();

// The service outlives each test, and one test here switches it to listeners that refuse the
// client. Choosing "good" again in SetUp keeps a test from inheriting the listener an earlier one
// left behind.
class WebLinkTest : public ::testing::Test {
protected:
    void SetUp() override { service().use("good"); }
    static loopback::Service& service() { return loopback::shared(); }
};

TEST(WebLinkUnit, ConstructionAndEncoding)
{
    update_fixtures::core_app();
    // Plain TEST cases do not run the fixture's SetUp, so the listener is chosen by hand here.
    loopback::shared().use("good");
    EXPECT_THROW(web_link::WebLink("http://zelvar.vn"), errors::ValueError);
    EXPECT_THROW(web_link::WebLink("zelvar.vn/api"), errors::ValueError);
    // The scheme is matched without regard to case but kept as written, and both trailing slashes
    // go, so a path beginning with "/" can be appended directly.
    EXPECT_EQ(web_link::WebLink("HTTPS://zelvar.vn//").base_url(), "HTTPS://zelvar.vn");
    EXPECT_EQ(web_link::WebLink("https://zelvar.vn").timeout(), 12);

    // Form rules: a space becomes "+", and only letters, digits and "-._~" among these inputs stay
    // as they are. "ệ" is three bytes in UTF-8, hence the three escapes %E1%BB%87, while "!" and
    // "*" become %21 and %2A.
    EXPECT_EQ(web_link::form_encode({{"q", "a b"}, {"t", "Việt"}, {"s", "-._~!*"}}),
              "q=a+b&t=Vi%E1%BB%87t&s=-._~%21%2A");
    // Keys keep the order they came in ("b" before "a"), separators carry one space, and non-ASCII
    // text stays raw. The ", " and ": " inside the string value must come through unchanged, which
    // a plain text replacement of separators would not ensure.
    EXPECT_EQ(web_link::body_json(Json::parse(R"({"b": [1, {"x": "a, b: c"}], "a": "é"})")),
              R"({"b": [1, {"x": "a, b: c"}], "a": "é"})");
    EXPECT_EQ(web_link::body_json(Json::object()), "{}");
}

TEST(WebLinkUnit, TrustsOnlyTheBundle)
{
    update_fixtures::core_app();
    QTemporaryDir temp;
    const std::string empty = (std::filesystem::path(temp.path().toStdString()) / "empty.pem").string();
    // The temporary stream is destroyed at the end of the statement, so the text is on disk before
    // the constructor reads the file.
    std::ofstream(empty) << "no certificates here";
    // Two ways to have no authorities: a file that holds no certificate, and a path that was never
    // created. Both must make construction throw, rather than leave a client with an empty or a
    // fallback list.
    for (const std::string& bundle : {empty, empty + ".missing"}) {
        SCOPED_TRACE(bundle);
        qputenv("ZELVAR_TEST_CA_BUNDLE", QByteArray::fromStdString(bundle));
        EXPECT_THROW(web_link::WebLink("https://zelvar.vn"), std::runtime_error);
    }
    // The environment belongs to the whole process; left set, the variable would still name the
    // missing file for the code that follows.
    qunsetenv("ZELVAR_TEST_CA_BUNDLE");
    // The shipped bundle: the only authorities trusted; the system store is not added.
    const QSslConfiguration config = web_link::tls_context();
    EXPECT_FALSE(config.caCertificates().isEmpty());
    // With VerifyPeer, Qt ends the handshake when the server's certificate cannot be verified;
    // QueryPeer would let it go on.
    EXPECT_EQ(config.peerVerifyMode(), QSslSocket::VerifyPeer);
    EXPECT_TRUE(std::filesystem::exists(web_link::ca_bundle_path()));
}

TEST(WebLinkUnit, RedirectTargets)
{
    struct Case {
        const char* url;
        bool ok;
    };
    // The host is compared as a whole, after ignoring case and one final dot, and an explicit 443
    // equals the default port. A name that merely begins with the official host, user information
    // before the host, another port, plain http or an unclosed bracket each turn the answer to
    // false.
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

TEST(ReplyReader, FramingsAndBounds)
{
    using State = web_link::ReplyReader::State;
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    std::string many_fields = ok;
    // The "<=" gives one field more than the limit. No blank line follows, so the reader has to
    // refuse the head while still inside it, not when it ends.
    for (std::size_t i = 0; i <= web_link::MAX_HEAD_FIELDS; ++i) many_fields += "X-F" + std::to_string(i) + ": 1\r\n";
    std::string endless_continue;
    // Each informational head is valid alone; their number is what must be refused. The last
    // status read stays visible, so that case expects 100.
    for (int i = 0; i < 9; ++i) endless_continue += "HTTP/1.1 100 Continue\r\n\r\n";
    struct Case {
        const char* label;
        std::string bytes;
        bool then_closed;  // the connection ends after the bytes
        State state;
        // Stays 0 until a status line has been accepted. A fault in a later field or in the body
        // therefore still reports 200, while a bad status line reports 0.
        int status;
        // Bytes handed over before the end or the fault stay in place: the chunk announced as 3
        // bytes yields "abc" before the "X" standing where its line end should be makes the reply
        // malformed.
        std::string body;
    };
    // The head just within its bound counts 17 bytes of status line, 3 for "X: ", MAX_HEAD_BYTES -
    // 40 of value and 4 of line ends, so 16 fewer than the limit. The two cut cases end in Body,
    // not Complete: 3 of 10 and 2 of 5 bytes came before the close, and that state is how a caller
    // tells a short answer from a whole one.
    const Case cases[] = {
        {"length, bytes after the answer ignored", ok + "Content-Length: 5\r\n\r\nhelloEXTRA", false, State::Complete, 200,
         "hello"},
        {"chunked with an extension and a trailer",
         ok + "Transfer-Encoding: Chunked\r\n\r\n5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nX-T: 1\r\n\r\n", false,
         State::Complete, 200, "hello world"},
        {"up to the end of the connection", "HTTP/1.0 200 OK\r\n\r\nabc", true, State::Complete, 200, "abc"},
        {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false, State::Complete, 200, "ok"},
        {"informational heads skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nx",
         false, State::Complete, 201, "x"},
        {"no body for 204", "HTTP/1.1 204 No Content\r\n\r\n", false, State::Complete, 204, ""},
        {"head just within its bound", ok + "X: " + std::string(web_link::MAX_HEAD_BYTES - 40, 'a') + "\r\n\r\n", true,
         State::Complete, 200, ""},
        {"cut short", ok + "Content-Length: 10\r\n\r\nabc", true, State::Body, 200, "abc"},
        {"cut inside a chunk", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nab", true, State::Body, 200, "ab"},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, State::Malformed, 0, ""},
        {"three-digit status only", "HTTP/1.1 2000 OK\r\n\r\n", false, State::Malformed, 0, ""},
        {"folded field", ok + "A: 1\r\n  more\r\n\r\n", false, State::Malformed, 200, ""},
        {"field without a name", ok + ": x\r\n\r\n", false, State::Malformed, 200, ""},
        {"compressed transfer", ok + "Transfer-Encoding: gzip, chunked\r\n\r\n", false, State::Malformed, 200, ""},
        {"two lengths", ok + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nxx", false, State::Malformed, 200, ""},
        {"bad chunk size", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", false, State::Malformed, 200, ""},
        {"chunk longer than announced", ok + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n", false, State::Malformed,
         200, "abc"},
        {"endless chunk-size line", ok + "Transfer-Encoding: chunked\r\n\r\n" + std::string(5000, '0'), false,
         State::Malformed, 200, ""},
        {"head past its bound", ok + "X: " + std::string(web_link::MAX_HEAD_BYTES, 'a'), false, State::Malformed, 200,
         ""},
        {"too many fields", many_fields, false, State::Malformed, 200, ""},
        {"endless informational heads", endless_continue, false, State::Malformed, 100, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Whole, and one byte at a time: the result must not depend on how bytes arrive.
        for (const bool bytewise : {false, true}) {
            SCOPED_TRACE(bytewise ? "byte by byte" : "in one piece");
            web_link::ReplyReader reader;
            std::string body;
            std::size_t at = 0;
            // Feeding stops as soon as the reply is complete or malformed, so in the byte-by-byte
            // run the "EXTRA" after a 5-byte body is never offered.
            while (at < c.bytes.size() && (reader.state() == State::Head || reader.state() == State::Body)) {
                // feed() appends decoded body bytes to the string and returns how many input bytes
                // it used, which may be fewer than offered; the next call starts from there.
                const std::size_t used = reader.feed(std::string_view(c.bytes).substr(at, bytewise ? 1 : std::string::npos), body);
                // A reader that takes nothing would otherwise keep this loop running forever;
                // leaving it lets the state check below report the failure.
                if (used == 0) break;
                at += used;
            }
            // The close completes only a body that has no announced length, such as the HTTP/1.0
            // "abc". For an announced length that was not reached, the state must stay Body.
            if (c.then_closed) reader.end_of_stream();
            EXPECT_EQ(reader.state(), c.state);
            EXPECT_EQ(reader.status(), c.status);
            EXPECT_EQ(body, c.body);
        }
    }
}

TEST_F(WebLinkTest, SendsFixedHeadersQueryAndBody)
{
    service().routes({{"/api/x", {{"json", {{"ok", true}}}}}});
    // The extra slashes must vanish, or the request path would not match the route "/api/x".
    const web_link::WebLink link(BASE + "//");
    EXPECT_EQ(link.get("/api/x", web_link::Pairs{{"app", "zelvar"}, {"q", "a b Việt"}}), (Json{{"ok", true}}));
    EXPECT_EQ(link.get("/api/x", web_link::Pairs{}), (Json{{"ok", true}}));
    EXPECT_EQ(link.post("/api/x", Json::parse(R"({"name": "Đạt", "n": 1})")), (Json{{"ok", true}}));
    const auto requests = service().requests();
    // The indexes below need three entries, so a wrong count stops the test here. It also shows
    // that each call sent exactly one request.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["query"], "app=zelvar&q=a+b+Vi%E1%BB%87t");
    EXPECT_EQ(requests[0]["headers"]["accept"], "application/json");
    // The content type is sent on a GET too, although its body is empty.
    EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
    EXPECT_EQ(requests[0]["headers"]["user-agent"], "Pellarin");
    EXPECT_EQ(requests[0]["headers"]["host"], public_setup::OFFICIAL_WEB_HOST());
    EXPECT_EQ(requests[0]["body"], "");
    EXPECT_EQ(requests[1]["query"], "");
    EXPECT_EQ(requests[2]["method"], "POST");
    // The body on the wire has the form body_json gives: keys in the caller's order, raw UTF-8,
    // one space after each separator.
    EXPECT_EQ(requests[2]["body"], R"({"name": "Đạt", "n": 1})");
    // The log is const, and indexing a const JSON object by a key it lacks is not allowed, so the
    // cookie is looked up with a default instead.
    EXPECT_EQ(requests[0].value("/headers/cookie"_json_pointer, ""), "");
}

TEST_F(WebLinkTest, AnswersAndServerFailures)
{
    struct Case {
        const char* label;
        Json route;
        bool network;  // NetworkUnavailable expected
        // Empty means the request is expected to succeed; otherwise it is the exact text of the
        // error.
        std::string message;
        // Set only when the server answered with a status the client reports as an error. A 200 or
        // 204 whose body is unusable carries no status, and neither does a failed connection.
        std::optional<int> status;
        std::string code;
    };
    const std::string invalid(web_link::INVALID_DATA_MESSAGE);
    const std::string structure(web_link::WRONG_STRUCTURE_MESSAGE);
    const std::string unreachable = web_link::network_failure_message();
    // Long texts within the body's bound (1 MB of message, half of it each for a message and
    // a code, as many lines as fit), each shown as its first MAX_SHOWN_TEXT code points and the
    // mark of the cut.
    const std::string long_text = std::string(250000, 'x') + std::string(250000, ' ') + "đ";
    std::string lines, joined;
    // Lines are added up to 700,000 bytes, which is about 59,000 lines. In JSON each \r and \n
    // takes two characters, so the text grows to roughly 818,000 bytes on the wire.
    for (int i = 0; lines.size() < 700000; ++i) {
        lines += "dong " + std::to_string(i) + "\r\n";
        // The expected form of the same text: each \r\n is shown as one space, giving "dong 0 dong
        // 1 dong 2" and so on.
        joined += (i == 0 ? "dong " : " dong ") + std::to_string(i);
    }
    // Cutting by bytes equals cutting by code points here because the text is pure ASCII.
    const std::string lines_shown = joined.substr(0, web_link::MAX_SHOWN_TEXT);
    const std::string cut_shown = std::string(web_link::MAX_SHOWN_TEXT, 'x') + "…";
    // An error body is used only for a message with visible text; blank, missing or unreadable
    // ones fall back to the HTTP status line, and a blank code becomes empty. A message that is
    // not a string is shown as its JSON text, so the opening [" takes two of the allowed code
    // points and leaves MAX_SHOWN_TEXT - 2 for the x's. A redirect that is not allowed is not
    // followed and is reported as its own status, 302.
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
        {"1 MB message", {{"status", 500}, {"json", {{"message", std::string(1000000, 'x')}}}}, false, cut_shown, 500,
         ""},
        {"long message and code", {{"status", 500}, {"json", {{"message", long_text}, {"code", long_text}}}}, false,
         cut_shown, 500, cut_shown},
        {"a message of many lines", {{"status", 500}, {"json", {{"message", lines}}}}, false, lines_shown + "…", 500,
         ""},
        {"a message of white space alone", {{"status", 503}, {"json", {{"message", " \n\t\u3000"}, {"code", "\n"}}}},
         false, "Server trả về HTTP 503.", 503, ""},
        {"a long message that is not text", {{"status", 500}, {"json", {{"message", Json::array({long_text})}}}},
         false, "[\"" + std::string(web_link::MAX_SHOWN_TEXT - 2, 'x') + "…", 500, ""},
        {"redirect off the official hosts", {{"redirect", "https://evil.example/x"}}, false,
         "Server trả về HTTP 302.", 302, ""},
        {"redirect to plain http", {{"redirect", "http://zelvar.vn/x"}}, false, "Server trả về HTTP 302.", 302, ""},
        {"short body", {{"body", "{\"a\": 1}"}, {"short", true}}, true, unreachable, std::nullopt, ""},
        {"silent server", {{"silent", true}}, true, unreachable, std::nullopt, ""},
        {"stall inside the body", {{"body", "{\"a\": 1}"}, {"stall_after", 3}}, true, unreachable, std::nullopt, ""},
    };
    // One second keeps the silent and stalled cases short. The same link serves all the cases, so
    // a failure that spoiled it would show in the next one.
    const web_link::WebLink link(BASE, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        service().routes({{"/api/t", c.route}});
        try {
            const Json answer = link.get("/api/t");
            // Reached only when an answer was returned, so a case that names an error message
            // fails here.
            EXPECT_TRUE(c.message.empty()) << "answered " << answer.dump();
        } catch (const web_link::NetworkUnavailable& e) {
            EXPECT_TRUE(c.network) << e.what() << " / " << e.cause();
            EXPECT_EQ(e.message(), c.message);
            // No complete answer came, so there is no status to report, even when the head had
            // already arrived.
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
    // The value {"here": 1} exists only on /api/t, so getting it proves that the second request
    // was made, to the www form of the host.
    EXPECT_EQ(link.get("/api/r"), (Json{{"here", 1}}));
}

// Every hostile answer ends on its bound with the invalid-data error while the server holds
// the connection open: a client that kept reading would end on its time-out instead.
TEST_F(WebLinkTest, AnswersPastTheirBoundsAreInvalidData)
{
    const std::uint64_t bound = web_link::MAX_JSON_BODY_BYTES;
    std::string padded_object = "{}";
    // White space after "{}" is still valid JSON, so the padded text is exactly as long as the
    // limit and parses to an empty object. One more space makes the announced length too large,
    // and the answer must be refused.
    padded_object.resize(bound, ' ');
    struct Case {
        const char* label;
        Json route;
        bool accepted;
    };
    const Case cases[] = {
        {"endless body", {{"body", "{\"a\": 1}"}, {"flood", bound + 65536}}, false},
        {"endless chunked body", {{"body", "{\"a\": 1}"}, {"flood", bound + 65536}, {"chunked", true}}, false},
        {"announced length past the bound", {{"body", padded_object + " "}}, false},
        {"endless head", {{"head_bytes", web_link::MAX_HEAD_BYTES + 4096}}, false},
        {"endless list of fields", {{"head_fields", web_link::MAX_HEAD_FIELDS + 10}}, false},
        {"body exactly at the bound", {{"body", padded_object}}, true},
        {"chunked body", {{"json", {{"a", 1}}}, {"chunked", true}}, true},
    };
    // A time-out far beyond what the bounds need, even on a loaded machine.
    const web_link::WebLink link(BASE, 25);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        service().routes({{"/api/t", c.route}});
        try {
            const Json answer = link.get("/api/t");
            EXPECT_TRUE(c.accepted) << answer.dump();
        } catch (const web_link::NetworkUnavailable& e) {
            // Kept apart from the other handler because this error means the client went on
            // waiting for bytes instead of stopping at its limit.
            ADD_FAILURE() << "ended on the time-out: " << e.cause();
        } catch (const web_link::ApiError& e) {
            EXPECT_FALSE(c.accepted) << e.what();
            EXPECT_EQ(e.message(), std::string(web_link::INVALID_DATA_MESSAGE));
            EXPECT_FALSE(e.status_code());
        }
    }
}

// Nesting costs the readers and writers of a JSON value one step of recursion per level, and
// 100 000 levels fit in 200 KB, well inside the body bound: every reader of outside JSON must
// refuse such a text as invalid data before a value is built, and never crash.
TEST_F(WebLinkTest, DeeplyNestedJsonIsInvalidDataForEveryReader)
{
    // arrays(2) gives "[[]]": the text is balanced and valid, so depth is the only ground for
    // refusing it.
    const auto arrays = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    const std::string deep = arrays(100000);  // 200 KB
    const std::string invalid(web_link::INVALID_DATA_MESSAGE);
    QTemporaryDir temp;
    const std::filesystem::path root = temp.path().toStdString();
    // Shared by the cases below, which run in the order listed. The version case needs it still
    // empty, since a later case writes an unreadable policy file into it.
    const seal_box::SecureStateStore store(root / "security", "test-machine");
    const web_link::WebLink link(BASE, 5);
    const std::string promotion_path(public_setup::PROMOTION_PATH);
    const std::string legacy_path(public_setup::LEGACY_PROMOTION_PATH);
    struct Case {
        const char* label;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"version answer",
         [&] {
             service().routes(
                 {{"/api/app/version", {{"body", R"({"payload": {"notes": )" + deep + R"(}, "signature": "AAAA"})"}}}});
             const upgrade_agent::UpgradeAgent agent(web_link::WebLink(BASE, 5),
                                                     seal_box::SignatureVerifier(service().public_key()), store,
                                                     "2.5.3", "zelvar", "windows", "x64", "stable", root / "updates");
             const upgrade_agent::UpdateDecision d = agent.check_startup();
             // A policy that cannot be read does not let the program start as usual: the update is
             // forced, no manifest is offered, and the message carries the invalid-data text.
             EXPECT_TRUE(d.force_update);
             EXPECT_FALSE(d.manifest);
             EXPECT_EQ(d.message, "Không thể xác minh chính sách cập nhật: " + invalid);
         }},
        {"promotion answer",
         [&] {
             const Json nested = {{"body", R"({"active": true, "title": )" + deep + "}"}};
             // Both the current and the legacy path give the nested answer, so trying the second
             // one cannot turn the failure into a promotion.
             service().routes({{promotion_path, nested}, {legacy_path, nested}});
             EXPECT_FALSE(promotion::PromotionService(web_link::WebLink(BASE, 5)).fetch());
         }},
        {"error body",
         [&] {
             // Two depths, 20 KB and 200 KB of brackets. In both, the unreadable body is dropped
             // and the error keeps the server's status instead of becoming the invalid-data error.
             for (const std::size_t levels : {std::size_t(10000), std::size_t(100000)}) {
                 SCOPED_TRACE(levels);
                 service().routes({{"/api/t", {{"status", 500}, {"body", R"({"message": )" + arrays(levels) + "}"}}}});
                 try {
                     link.get("/api/t");
                     ADD_FAILURE() << "answered";
                 } catch (const web_link::ApiError& e) {
                     EXPECT_EQ(e.message(), "Server trả về HTTP 500.");
                     EXPECT_EQ(e.status_code(), 500);
                 }
             }
         }},
        {"success body",
         [&] {
             service().routes({{"/api/t", {{"body", R"({"a": )" + deep + "}"}}}});
             try {
                 link.get("/api/t");
                 ADD_FAILURE() << "answered";
             } catch (const web_link::ApiError& e) {
                 EXPECT_EQ(e.message(), invalid);
             }
         }},
        {"canonical form of a parsed value",
         [&] {
             // Moved into place last, never copied: a copy recurses once per level too (an
             // object's members are copied whenever it grows).
             Json envelope = Json::object();
             // The small member goes in first, so the object does not have to grow again once the
             // deep value is inside it.
             envelope["signature"] = "AAAA";
             envelope["payload"]["notes"] = Json::parse(deep);
             // The value is built here without the client, so the depth check of canonical_json is
             // tested by itself. verify() must then turn that refusal into its usual signature
             // error and not let a ValueError out.
             EXPECT_THROW(seal_box::canonical_json(envelope["payload"]), errors::ValueError);
             try {
                 seal_box::SignatureVerifier(service().public_key()).verify(envelope);
                 ADD_FAILURE() << "verified";
             } catch (const seal_box::SignatureError& e) {
                 EXPECT_EQ(std::string(e.what()), seal_box::INVALID_SIGNATURE_MESSAGE);
             }
         }},
        {"state store load",
         [&] {
             std::filesystem::create_directories(store.root());
             // Encrypting with the store's own key lets load() get past decryption, so the empty
             // result comes from the nested text and not from a damaged file.
             std::ofstream(store.root() / "update-policy.bin") << store._encrypt(R"({"envelope": )" + deep + "}");
             EXPECT_FALSE(store.load("update-policy"));
         }},
        // Brackets inside texts are no nesting: a shallow answer full of them is read.
        {"brackets and escaped quotes inside texts",
         [&] {
             // In JSON this is an escaped quote followed by 200 brackets. A scan that took the
             // quote for the end of the text would count those brackets as levels. The real
             // nesting is 61, the object and 60 arrays, and must be accepted.
             const std::string text = "\\\"" + std::string(200, '[');
             service().routes({{"/api/t", {{"body", R"({"t": ")" + text + R"(", "n": )" + arrays(60) + "}"}}}});
             EXPECT_EQ(link.get("/api/t")["t"], "\"" + std::string(200, '['));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.check();
    }
}

TEST_F(WebLinkTest, DripFedAnswerMeetsTheRequestDeadline)
{
    // 40 bytes, one each 0.25 s: every wait is well inside the 1 s time-out, the whole
    // answer (10 s) is not.
    service().routes({{"/api/t", {{"body", "{\"a\": 1}" + std::string(32, ' ')}, {"drip", 0.25}}}});
    // The object itself is 8 bytes and would need about 2 s to arrive, so a limit on the whole
    // request ends it after roughly 4 bytes. A time-out restarted by each byte would let the full
    // answer through.
    const web_link::WebLink link(BASE, 1);
    try {
        link.get("/api/t");
        ADD_FAILURE() << "answered";
    } catch (const web_link::NetworkUnavailable& e) {
        EXPECT_EQ(e.message(), web_link::network_failure_message());
    }
}

TEST_F(WebLinkTest, ConnectionFailuresAreNetworkUnavailable)
{
    // Set once for the whole test: the route stays while the listener changes, and the last
    // request below relies on it.
    service().routes({{"/api/t", {{"json", {{"ok", 1}}}}}});
    for (const char* listener : {"wronghost", "untrusted", "closed"}) {
        SCOPED_TRACE(listener);
        // Switched before the link is made, so its only request goes to this listener. All three
        // must end in the same error, with nothing read from the route.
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
    // The same route answers again through a new link, which shows that the failures came from the
    // listeners and not from the route.
    service().use("good");
    EXPECT_EQ(web_link::WebLink(BASE).get("/api/t"), (Json{{"ok", 1}}));
}

}  // namespace
