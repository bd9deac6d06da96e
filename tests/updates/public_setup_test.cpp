/*
 * Checks how version, server address, platform and processor name are worked out. The first test
 * passes made-up process facts to evaluate(), so packaged and development runs on several systems
 * can be tested on one machine. The second reads the values of the build it runs in.
 */
#include "updates/public_setup.h"

#include <gtest/gtest.h>

namespace {

using public_setup::LoadFacts;

TEST(PublicSetup, LoadRulesOverProcessFacts)
{
    struct Case {
        const char* label;
        LoadFacts facts;
        const char* display;
        const char* base;
        const char* platform;
        const char* arch;
    };
    const std::string builtin = "https://zelvar.vn";
    // Only Darwin gives macos and can give arm64; the other systems here end as windows and x64. A
    // variable that is set but empty replaces the built-in address, and a lone slash is stripped
    // down to the same empty text.
    const Case cases[] = {
        {"packaged ignores the variable", {true, true, "https://127.0.0.1:9/", "Darwin", "arm64"}, "2.5.3",
         "https://zelvar.vn", "macos", "arm64"},
        {"development without variable", {false, false, "", "Linux", "x86_64"}, "2.5.3 DEV", "https://zelvar.vn",
         "windows", "x64"},
        {"every trailing slash removed", {false, true, "https://127.0.0.1:8443//", "Windows", "AMD64"}, "2.5.3 DEV",
         "https://127.0.0.1:8443", "windows", "x64"},
        {"empty variable counts as set", {false, true, "", "Darwin", "x86_64"}, "2.5.3 DEV", "", "macos", "x64"},
        {"a lone slash", {false, true, "/", "Darwin", "ARM64"}, "2.5.3 DEV", "", "macos", "arm64"},
        {"aarch64 on macOS", {false, false, "", "Darwin", "aarch64"}, "2.5.3 DEV", "https://zelvar.vn", "macos",
         "arm64"},
        {"arm Linux takes the windows branch", {false, false, "", "Linux", "aarch64"}, "2.5.3 DEV",
         "https://zelvar.vn", "windows", "x64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto v = public_setup::evaluate(c.facts, "2.5.3", builtin);
        EXPECT_EQ(v.display_version, c.display);
        EXPECT_EQ(v.api_base_url, c.base);
        EXPECT_EQ(v.platform, c.platform);
        EXPECT_EQ(v.arch, c.arch);
    }
}

TEST(PublicSetup, ConstantsOfThisBuild)
{
    EXPECT_EQ(public_setup::APP_VERSION(), "2.5.3");
    EXPECT_EQ(public_setup::APP_DISPLAY_VERSION(), public_setup::_compiled_binary() ? "2.5.3" : "2.5.3 DEV");
    EXPECT_EQ(public_setup::WEBSITE_URL(), "https://" + public_setup::OFFICIAL_WEB_HOST() + "/zelvar");
    // 32 bytes in base64 make 11 groups of four characters, the last one padded.
    EXPECT_EQ(public_setup::SERVER_PUBLIC_KEY_B64().size(), 44u);
    EXPECT_EQ(public_setup::SUPPORT_ZALO_URL().rfind("https://zalo.me/", 0), 0u);
}

}  // namespace
