/*
 * Exercises the update agent from reading a version text up to the decision taken at program
 * start. The first tests call the version and manifest parsers directly; those on the fixture run
 * whole checks against a loopback service that serves one policy route. An accepted online check
 * writes its policy and the clock reading to the store under "update-policy", and the offline
 * check later judges that record. So an offline case needs an earlier online check, or a record
 * saved by hand, in the same temporary folder. The service is shared between tests, so its mode
 * and route have to be set before each check that depends on them.
 */
#include "updates/upgrade_agent.h"

#include <unistd.h>

#include <fstream>
#include <functional>
#include <iostream>

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "loopback_service.h"
#include "shared/clock_kit.h"
#include "updates/public_setup.h"

namespace {

using upgrade_agent::Json;
using upgrade_agent::UpdateDecision;
using upgrade_agent::UpgradeAgent;

const std::string HOST = public_setup::OFFICIAL_WEB_HOST();
// Parentheses matter here: with braces the string would hold two characters instead of 64. The
// letters are lower case because the manifest reader is expected to return the digest that way,
// whatever case it was sent in.
const std::string DIGEST(64, 'a');

// Builds a manifest that is accepted as it stands, so a case changes just the field it is about.
// The latest version also goes into the download URL: "2.6.0" gives a path ending in
// Zelvar-2.6.0.zip. The expiry in 2100 lies far beyond the small clock values the tests inject. No
// app, platform, arch or channel is set, and a policy without them is accepted.
Json policy(const std::string& latest = "2.5.3", const std::string& minimum = "2.0", bool mandatory = false)
{
    return {{"latest_version", latest},
            {"minimum_supported_version", minimum},
            {"mandatory", mandatory},
            {"download_url", "https://" + HOST + "/downloads/Zelvar-" + latest + ".zip"},
            {"sha256", DIGEST},
            {"size", 10},
            {"release_notes", {"Sửa lỗi"}},
            {"policy_expires_at", "2100-01-01T00:00:00Z"}};
}

TEST(Versions, Ordering)
{
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    // The expected order is compared exactly, so the comparison has to return -1, 0 or 1 and not
    // just a sign. Parts compare as numbers: 2.5.9 comes before 2.5.10, although as text "9" sorts
    // after "1". Missing parts count as zero, and the suffixes rank dev, a, b, rc, plain release,
    // post.
    const Case cases[] = {
        {"2.5.3", "2.5.3", 0}, {"2.5", "2.5.0", 0},   {"2.5.9", "2.5.10", -1}, {"2.6", "2.5.99", 1},
        {"2.6.0rc1", "2.6.0", -1}, {"2.6.0a1", "2.6.0b1", -1}, {"2.6.0b2", "2.6.0rc1", -1}, {"v2.6", "2.6.0", 0},
        {"2.6.0.post1", "2.6.0", 1}, {"2.6.0.dev1", "2.6.0a1", -1}, {" 2.6 ", "2.6", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(upgrade_agent::compare_versions(upgrade_agent::parse_version(c.a), upgrade_agent::parse_version(c.b)),
                  c.order);
    }
    // Each of these has to throw InvalidVersion instead of being read up to the first bad
    // character: "2.6 0" must not pass as 2.6. Blanks are tolerated around a version, as in " 2.6
    // " above, but not inside it.
    for (const char* bad : {"", "abc", "2.x", "2..5", "2.5-beta-gamma", "1.0/2", "2.6.", "2.6.0-1", "2.6rcrc",
                            "2.6.0.dev1a", "v", "2.6 0"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(upgrade_agent::parse_version(bad), upgrade_agent::InvalidVersion);
    }
}

TEST(Versions, SpellingsOfOneVersion)
{
    struct Case {
        const char* a;
        const char* b;
    };
    // Long and short suffix names fall together: alpha is a; c, pre and preview are rc; r and rev
    // are post. A suffix without a number counts as number 0, so "2.6.0pre" equals "2.6.0rc0".
    // Separators around the suffix may be a dot, dash or underscore, or be left out.
    const Case cases[] = {
        {"2.6.0-rc.1", "2.6.0rc1"}, {"2.6alpha", "2.6a0"},      {"1.0rev2", "1.0.post2"},
        {"2.6.0c1", "2.6.0rc1"},    {"2.6.0pre", "2.6.0rc0"},   {"2.6.0preview_2", "2.6.0rc2"},
        {"2.6a.", "2.6a0"},         {"2.6.0a.post1", "2.6.0a0.post1"}, {"V2.6", "2.6"},
        {"2.6r", "2.6.post0"},      {"2.6.0.post1.dev3", "2.6.0post1dev3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " = " + c.b);
        EXPECT_EQ(upgrade_agent::compare_versions(upgrade_agent::parse_version(c.a), upgrade_agent::parse_version(c.b)),
                  0);
    }
}

TEST(Versions, LongTextsAreRefusedWithoutCrashing)
{
    // Grows two characters at a time from length 1 and stops at 127, the longest such text within
    // 128. It must still parse, and its 63 extra zero parts must leave it equal to "1".
    std::string near_bound = "1";
    while (near_bound.size() + 2 <= 128) near_bound += ".0";
    EXPECT_EQ(upgrade_agent::compare_versions(upgrade_agent::parse_version(near_bound), upgrade_agent::parse_version("1")),
              0);
    std::string forty_kb = "1";
    while (forty_kb.size() < 40000) forty_kb += ".1";
    // The first text is 129 characters long, just past the bound, while the others run from about
    // 40,000 to 100,003. They differ in shape as well, with many parts, one huge number or one
    // long suffix, so that no single pattern exhausts the parser before the text is refused.
    for (const std::string& text : {near_bound + ".0", forty_kb, std::string(100000, '9'), "2.6" + std::string(100000, 'a')}) {
        SCOPED_TRACE(text.size());
        EXPECT_THROW(upgrade_agent::parse_version(text), upgrade_agent::InvalidVersion);
    }
}

TEST(Manifest, Reading)
{
    // Gives several fields in a looser form than the baseline to pin down how they are normalised:
    // the digest is lower-cased, a single note becomes a list of one, " 1234 " becomes 1234, the
    // thumbprint loses its blanks and is upper-cased, and the number 3 becomes the text "3".
    Json p = policy();
    p["sha256"] = std::string(64, 'A');
    p["release_notes"] = "Một ghi chú";
    p["size"] = " 1234 ";
    p["signer_thumbprint"] = "ab cd ef";
    p["latest_version"] = 3;
    auto m = UpgradeAgent::_parse_manifest(p);
    EXPECT_EQ(m.sha256, DIGEST);
    EXPECT_EQ(m.release_notes, std::vector<std::string>{"Một ghi chú"});
    EXPECT_EQ(m.size, 1234u);
    EXPECT_EQ(m.signer_thumbprint, "ABCDEF");
    EXPECT_EQ(m.latest_version, "3");
    // Leaving out the notes or the size is no error: they fall back to an empty list and 0. The
    // digest and the minimum version have no such fallback, as the cases below show.
    p.erase("release_notes");
    p.erase("size");
    p["mandatory"] = "false";  // a non-empty text counts as true
    m = UpgradeAgent::_parse_manifest(p);
    EXPECT_TRUE(m.release_notes.empty());
    EXPECT_EQ(m.size, 0u);
    EXPECT_TRUE(m.mandatory);
    EXPECT_TRUE(m.published_at.empty());

    struct Case {
        const char* label;
        const char* key;
        Json value;
        const char* message;  // nullptr: accepted
    };
    // The table keeps plain pointers into this string, so it must stay a named local that outlives
    // the cases; a temporary would leave them dangling.
    const std::string bad_url = "Download URL phải là HTTPS trên miền chính thức của ZELVAR.";
    const char* bad_sha = "Manifest thiếu SHA-256 hợp lệ.";
    const Case cases[] = {
        {"63 digits", "sha256", std::string(63, 'a'), bad_sha},
        {"65 digits", "sha256", std::string(65, 'a'), bad_sha},
        {"not hex", "sha256", std::string(63, 'a') + "g", bad_sha},
        {"missing digest", "sha256", nullptr, bad_sha},
        {"plain http", "download_url", "http://" + HOST + "/a.zip", bad_url.c_str()},
        {"other host", "download_url", "https://evil.example/a.zip", bad_url.c_str()},
        {"sub-host", "download_url", "https://cdn." + HOST + "/a.zip", bad_url.c_str()},
        {"user name", "download_url", "https://u@" + HOST + "/a.zip", bad_url.c_str()},
        {"empty user name", "download_url", "https://@" + HOST + "/a.zip", bad_url.c_str()},
        {"password", "download_url", "https://u:p@" + HOST + "/a.zip", bad_url.c_str()},
        {"port 8443", "download_url", "https://" + HOST + ":8443/a.zip", bad_url.c_str()},
        {"no path", "download_url", "https://" + HOST, bad_url.c_str()},
        {"upper-case scheme and host, trailing dot, port 443", "download_url",
         "HTTPS://WWW." + HOST + ".:443/a.zip", nullptr},
        {"bad version", "latest_version", "next", "Phiên bản không hợp lệ: 'next'"},
        {"missing minimum", "minimum_supported_version", nullptr, "Manifest thiếu minimum_supported_version."},
        {"notes as a number", "release_notes", 5, "Manifest có release_notes không đọc được."},
        {"size as a list", "size", Json::array({1}), "Manifest có size không hợp lệ."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Json q = policy();
        // A null value stands for a missing field: the key is erased, so the parser meets an
        // absent entry and not a JSON null.
        if (c.value.is_null()) q.erase(c.key);
        else q[c.key] = c.value;
        // Both outcomes are checked in one place. If parsing succeeds, the message must be null,
        // so a refusal that fails to happen is reported here. If it throws, the null check has to
        // come first and end the test, because comparing a string with a null pointer is
        // undefined.
        try {
            UpgradeAgent::_parse_manifest(q);
            EXPECT_EQ(c.message, nullptr);
        } catch (const errors::ValueError& e) {
            ASSERT_NE(c.message, nullptr) << e.what();
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

class AgentTest : public ::testing::Test {
protected:
    // The service outlives the single test, and some tests leave it in the "closed" mode. Without
    // this reset the next test could find the server unreachable.
    void SetUp() override { service().use("good"); }
    static loopback::Service& service() { return loopback::shared(); }

    // Every agent built here uses the same store folder and machine name, so within a test one
    // agent can read the record another has cached, even with a different clock or installed
    // version. The verifier takes the service's own public key, which is what lets the envelopes
    // it signs pass.
    UpgradeAgent agent(upgrade_agent::Clock clock = upgrade_agent::system_clock_seconds,
                       std::string current = "2.5.3") const
    {
        return UpgradeAgent(web_link::WebLink("https://" + HOST, 2), seal_box::SignatureVerifier(service().public_key()),
                            seal_box::SecureStateStore(root() / "security", "test-machine"), current, "zelvar",
                            "windows", "x64", "stable", root() / "updates", std::move(clock));
    }
    std::filesystem::path root() const { return temp.path().toStdString(); }
    void serve(const Json& route) { service().routes({{"/api/app/version", route}}); }

    // GoogleTest creates a new fixture object for each test, so each starts with an empty folder
    // and no cached policy. The folder is removed with the object.
    QTemporaryDir temp;
};

TEST_F(AgentTest, OnlineOutcomes)
{
    struct Case {
        const char* label;
        Json payload;
        bool allowed, available, forced;
        std::string message;
    };
    // In each case the program is allowed exactly when no update is forced. Force comes from a
    // mandatory policy that is newer than the installed 2.5.3, or from a minimum above it.
    // Mandatory with latest 2.5.3 forces nothing, while a minimum of 2.5.4 blocks the program even
    // when there is no newer version to install.
    const Case cases[] = {
        {"up to date", policy("2.5.3", "2.0"), true, false, false, "Ứng dụng đã mới nhất."},
        {"numbers compare as numbers", policy("2.5.10", "2.0"), true, true, false, "Có bản cập nhật mới."},
        {"2.5 equals 2.5.0", policy("2.5.3.0", "2.0"), true, false, false, "Ứng dụng đã mới nhất."},
        {"mandatory without a newer version", policy("2.5.3", "2.0", true), true, false, false,
         "Ứng dụng đã mới nhất."},
        {"mandatory newer version", policy("2.6.0", "2.0", true), false, true, true,
         "Phiên bản 2.5.3 không còn được hỗ trợ. Cần cập nhật lên 2.6.0."},
        // Nothing newer to offer: no version is named as the one to update to.
        {"below the minimum", policy("2.5.3", "2.5.4"), false, false, true,
         "Phiên bản 2.5.3 không còn được hỗ trợ và chưa có bản mới hơn để cài."},
        {"below the minimum, latest withdrawn to an older one", policy("2.4.0", "2.6.0"), false, false, true,
         "Phiên bản 2.5.3 không còn được hỗ trợ và chưa có bản mới hơn để cài."},
    };
    const auto a = agent([] { return 1000.0; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        serve({{"envelope", c.payload}, {"ascii", true}});
        const UpdateDecision d = a.check_startup();
        EXPECT_EQ(d.allowed, c.allowed);
        EXPECT_EQ(d.update_available, c.available);
        EXPECT_EQ(d.force_update, c.forced);
        EXPECT_EQ(d.message, c.message);
        EXPECT_TRUE(d.manifest);
        EXPECT_FALSE(d.offline);
        // Forced or not, the accepted policy is cached with the clock.
        const auto record = a.store.load("update-policy");
        ASSERT_TRUE(record);
        EXPECT_EQ((*record)["last_local_utc"], 1000.0);
        EXPECT_EQ((*record)["envelope"]["payload"]["latest_version"], c.payload["latest_version"]);
    }
    const auto requests = service().requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back()["path"], "/api/app/version");
    EXPECT_EQ(requests.back()["query"], "app=zelvar&platform=windows&arch=x64&channel=stable");
}

TEST_F(AgentTest, FailedChecksAreDecisionsAndKeepTheCache)
{
    const auto a = agent([] { return 1000.0; });
    serve({{"envelope", policy("2.5.3")}});
    ASSERT_TRUE(a.check_startup().allowed);
    // Canonical text makes the whole record comparable in one step, so a change to any field, the
    // stored clock included, shows up after a failed check.
    const std::string cached = seal_box::canonical_json(*a.store.load("update-policy"));

    const std::string prefix = "Không thể xác minh chính sách cập nhật: ";
    Json bad_sha = policy();
    bad_sha["sha256"] = "x";
    struct Case {
        const char* label;
        Json route;
        std::string message;
    };
    const Case cases[] = {
        {"bad signature", {{"envelope", policy("2.6.0")}, {"bad_signature", true}}, prefix + "Chữ ký server không hợp lệ."},
        {"no envelope", {{"json", {{"latest_version", "2.6.0"}}}}, prefix + "Phản hồi server thiếu payload hoặc chữ ký."},
        {"HTTP error", {{"status", 503}, {"body", "down"}}, prefix + "Server trả về HTTP 503."},
        {"bad manifest", {{"envelope", bad_sha}}, prefix + "Manifest thiếu SHA-256 hợp lệ."},
        {"bad JSON", {{"body", "{"}}, prefix + "Server trả về dữ liệu không hợp lệ."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        serve(c.route);
        const UpdateDecision d = a.check_startup();
        EXPECT_FALSE(d.allowed);
        EXPECT_FALSE(d.update_available);
        EXPECT_TRUE(d.force_update);
        EXPECT_FALSE(d.manifest);
        // A server that answers badly is not treated as an unreachable one. The cached policy,
        // which would have allowed the start, is not used as a fallback, so a faulty answer blocks
        // the program.
        EXPECT_FALSE(d.offline);
        EXPECT_EQ(d.message, c.message);
        EXPECT_EQ(seal_box::canonical_json(*a.store.load("update-policy")), cached);
    }
    // An unreadable installed version fails after the policy was cached.
    serve({{"envelope", policy("2.7.0")}});
    // The policy itself is valid, and only the comparison with "dev-build" fails. The stored clock
    // moving from 1000 to 2000 shows that caching happens before the installed version is parsed.
    const auto broken = agent([] { return 2000.0; }, "dev-build");
    const UpdateDecision d = broken.check_startup();
    EXPECT_TRUE(d.force_update);
    EXPECT_EQ(d.message.rfind(prefix, 0), 0u);
    EXPECT_EQ((*broken.store.load("update-policy"))["last_local_utc"], 2000.0);
}

TEST_F(AgentTest, PolicyForAnotherInstallationIsRefused)
{
    const auto a = agent([] { return 1000.0; });
    serve({{"envelope", policy("2.5.3")}});
    ASSERT_TRUE(a.check_startup().allowed);
    const std::string cached = seal_box::canonical_json(*a.store.load("update-policy"));
    const std::string prefix = "Không thể xác minh chính sách cập nhật: ";
    struct Case {
        const char* label;
        Json fields;
        const char* refused_field;  // nullptr: accepted
    };
    // The accepted cases must stay last. They replace the cached policy with the 9.0.0 one, so a
    // refused case placed after them would no longer match the text saved in `cached`.
    const Case cases[] = {
        {"another app", {{"app", "tarnov"}}, "app"},
        {"another platform", {{"platform", "macos"}}, "platform"},
        {"another architecture", {{"arch", "arm64"}}, "arch"},
        {"another channel", {{"channel", "beta"}}, "channel"},
        {"the same in capitals",
         {{"app", "ZELVAR"}, {"platform", "Windows"}, {"arch", "X64"}, {"channel", "Stable"}}, nullptr},
        {"null fields", {{"platform", nullptr}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A mandatory 9.0.0 would force an update if it were applied. A refusal therefore differs
        // clearly from a policy that was merely found harmless: no manifest, no update on offer,
        // and the cache left alone.
        Json payload = policy("9.0.0", "9.0.0", true);
        for (const auto& [key, value] : c.fields.items()) payload[key] = value;
        serve({{"envelope", payload}});
        const UpdateDecision d = a.check_startup();
        if (!c.refused_field) {
            EXPECT_TRUE(d.manifest);
            continue;
        }
        EXPECT_FALSE(d.manifest);
        EXPECT_FALSE(d.allowed);
        EXPECT_FALSE(d.update_available);
        EXPECT_EQ(d.message, prefix + "Chính sách cập nhật không dành cho bản cài đặt này (" + c.refused_field + ").");
        EXPECT_EQ(seal_box::canonical_json(*a.store.load("update-policy")), cached);
    }
    // A policy cached for the stable channel serves no agent that now asks for beta.
    serve({{"envelope", [] {
               // The channel has to be written out. A policy that names no channel is accepted by
               // any agent, and the beta agent below would then have nothing to refuse.
               Json p = policy("2.5.3");
               p["channel"] = "stable";
               return p;
           }()}});
    ASSERT_TRUE(a.check_startup().allowed);
    const UpgradeAgent beta(web_link::WebLink("https://" + HOST, 2), seal_box::SignatureVerifier(service().public_key()),
                            seal_box::SecureStateStore(root() / "security", "test-machine"), "2.5.3", "zelvar",
                            "windows", "x64", "beta", root() / "updates", [] { return 1000.0; });
    const UpdateDecision d = beta._check_offline_policy();
    EXPECT_TRUE(d.offline);
    EXPECT_FALSE(d.allowed);
    EXPECT_EQ(d.message, "Chính sách cập nhật không dành cho bản cài đặt này (channel).");
}

TEST_F(AgentTest, UnreachableServerTurnsToTheOfflinePolicy)
{
    double now = 1000.0;
    // The clock captures `now` by reference, so assigning 1500 further down moves the time for
    // this same agent, past the 1000 stored by the successful check.
    const auto a = agent([&] { return now; });
    service().use("closed");
    UpdateDecision d = a.check_startup();
    EXPECT_TRUE(d.offline);
    EXPECT_EQ(d.message, "Cần Internet để kiểm tra phiên bản ứng dụng lần đầu.");
    EXPECT_TRUE(d.force_update);

    service().use("good");
    serve({{"envelope", policy("2.6.0")}});
    ASSERT_TRUE(a.check_startup().allowed);
    // This mode, like "closed", has to lead to the offline policy and not to a failed check. The
    // cached 2.6.0 is optional, so the start is allowed with the update still on offer.
    service().use("untrusted");
    now = 1500.0;
    d = a.check_startup();
    EXPECT_TRUE(d.offline);
    EXPECT_TRUE(d.allowed);
    EXPECT_TRUE(d.update_available);
    EXPECT_EQ(d.message, "Có bản cập nhật mới.");
}

// The offline rules over a hand-made cache record and an injected clock.
TEST_F(AgentTest, OfflinePolicy)
{
    // The records come from real online checks because their payloads need a valid signature. The
    // clock of 10000 becomes the last use that the cases below count from.
    serve({{"envelope", policy("2.5.3")}});
    const auto online = agent([] { return 10000.0; });
    ASSERT_TRUE(online.check_startup().allowed);
    const Json good_record = *online.store.load("update-policy");
    const double expiry = clock_kit::utc_timestamp(std::string("2100-01-01T00:00:00Z"));

    serve({{"envelope", policy("2.6.0", "2.0", true)}});
    ASSERT_TRUE(online.check_startup().force_update);
    const Json forced_record = *online.store.load("update-policy");

    Json no_expiry_payload = policy("2.5.3");
    no_expiry_payload["policy_expires_at"] = "";
    serve({{"envelope", no_expiry_payload}});
    // The empty expiry does not stop the policy from being cached online; the offline check is
    // what rejects it later.
    online.check_startup();
    const Json no_expiry_record = *online.store.load("update-policy");

    struct Case {
        const char* label;
        Json record;  // null: no record at all
        double now;
        bool allowed;
        std::string message;
        bool has_manifest;
        double stored_after;  // last_local_utc afterwards (0: record unchanged)
    };
    Json text_envelope = good_record;
    text_envelope["envelope"] = "x";
    Json no_last = good_record;
    no_last.erase("last_local_utc");
    Json zero_last = good_record;
    zero_last["last_local_utc"] = 0;
    // The last use lies outside the signed payload, so the records above can change it and still
    // verify. This one changes the payload itself, which breaks the signature even though the
    // store loads the record normally.
    Json tampered = good_record;
    tampered["envelope"]["payload"]["latest_version"] = "9.9.9";
    const std::string back = "Phát hiện thời gian Windows bị lùi.";
    const std::string expired = "Chính sách cập nhật offline đã hết hạn; cần kết nối Internet.";
    // The clock may lag the last use by up to 300 seconds: 10000 - 9700 = 300 passes, 10000 - 9699
    // = 301 fails. An accepted check stores the later of the two times, so a clock at 9800 leaves
    // 10000 in place and repeated small steps back cannot add up. Expiry counts from its very
    // second. A forced policy is decided before the clock and expiry are looked at, hence its own
    // message at expiry + 5.
    const Case cases[] = {
        {"no record", nullptr, 11000, false, "Cần Internet để kiểm tra phiên bản ứng dụng lần đầu.", false, 0},
        {"envelope is text", text_envelope, 11000, false, "Cần Internet để kiểm tra phiên bản ứng dụng lần đầu.", false, 0},
        {"sound record, clock moved on", good_record, 11000, true, "Ứng dụng đã mới nhất.", true, 11000},
        {"clock 200 s behind", good_record, 9800, true, "Ứng dụng đã mới nhất.", true, 10000},
        {"clock exactly 300 s behind", good_record, 9700, true, "Ứng dụng đã mới nhất.", true, 10000},
        {"clock 301 s behind", good_record, 9699, false, back, false, 0},
        {"no last use", no_last, 11000, false, back, false, 0},
        {"last use 0", zero_last, 11000, false, back, false, 0},
        {"expiry second reached", good_record, expiry, false, expired, false, 0},
        {"empty expiry", no_expiry_record, 11000, false, "Thiếu thời gian UTC từ server.", false, 0},
        {"forced policy ignores clock and expiry", forced_record, expiry + 5,
         false, "Phiên bản 2.5.3 không còn được hỗ trợ. Cần cập nhật lên 2.6.0.", true, 0},
        {"cached envelope no longer verifies", tampered, 11000, false, "Chữ ký server không hợp lệ.", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto a = agent([&] { return c.now; });
        // The set-up above has left a record in this store, so the case without one has to remove
        // it first.
        if (c.record.is_null()) a.store.remove("update-policy");
        else a.store.save("update-policy", c.record);
        const std::string before = c.record.is_null() ? "" : seal_box::canonical_json(c.record);
        const UpdateDecision d = a._check_offline_policy();
        EXPECT_TRUE(d.offline);
        EXPECT_EQ(d.allowed, c.allowed);
        EXPECT_EQ(d.force_update, !c.allowed);
        EXPECT_EQ(d.message, c.message);
        EXPECT_EQ(d.manifest.has_value(), c.has_manifest);
        const auto after = a.store.load("update-policy");
        if (c.stored_after != 0) {
            EXPECT_EQ((*after)["last_local_utc"].get<double>(), c.stored_after);
        } else if (!c.record.is_null()) {
            // A refused check must leave the record as it was. Otherwise a single run with a wrong
            // clock could shift the last use that later checks are measured against.
            EXPECT_EQ(seal_box::canonical_json(*after), before);  // not rewritten
        }
    }
}

TEST_F(AgentTest, UnusableCacheFolderFailsTheOfflineCheck)
{
    const std::string first_run = "Cần Internet để kiểm tra phiên bản ứng dụng lần đầu.";
    struct Case {
        const char* label;
        std::function<bool(const std::filesystem::path&)> prepare;  // false: cannot be set up here
        std::string message_start;
    };
    const Case cases[] = {
        // Every look-up fails in the file system.
        {"a file where the folder should be",
         [](const std::filesystem::path& p) { return static_cast<bool>(std::ofstream(p) << "not a folder"); },
         first_run},
        // A record in a folder another user controls proves nothing: the check says why it fails.
        {"a folder of another user",
         [&](const std::filesystem::path& p) {
             if (::geteuid() != 0) return false;  // only the superuser can give a folder away
             // A good record has to be cached before the folder changes hands. The failure then
             // comes from the owner of the folder and not from a missing record, which would give
             // the first-run message instead.
             serve({{"envelope", policy("2.5.3")}});
             if (!agent().check_startup().allowed) return false;
             return ::chown(p.c_str(), 65534, 65534) == 0;
         },
         "Thư mục " + (root() / "security").string() + " không an toàn"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears what the previous case left behind: a plain file at this path would keep the next
        // case from creating its folder there.
        std::filesystem::remove_all(root() / "security");
        service().use("good");
        if (!c.prepare(root() / "security")) {
            std::cout << "not set up here: " << c.label << "\n";
            continue;
        }
        service().use("closed");
        const UpdateDecision d = agent().check_startup();
        // Only the start is compared, because the message about the folder goes on after the part
        // given in the table.
        EXPECT_EQ(d.message.substr(0, c.message_start.size()), c.message_start) << d.message;
        EXPECT_TRUE(d.offline);
        EXPECT_TRUE(d.force_update);
        EXPECT_FALSE(d.manifest);
    }
}

}  // namespace
