#pragma once
// Public settings for talking to the maker's web service and naming the program there.
// Only public values live here: the one key is the public half that checks what the
// service signs. Everything is fixed once per process and never changes.

#include <string>
#include <string_view>

namespace public_setup {

inline constexpr std::string_view APP_ID = "zelvar";
inline constexpr std::string_view PROMOTION_PATH = "/api/zelvar/promotion";
inline constexpr std::string_view LEGACY_PROMOTION_PATH = "/api/tarnov/promotion";
inline constexpr int PROMOTION_TIMEOUT_SECONDS = 3;
inline constexpr std::string_view UPDATE_CHANNEL = "stable";
inline constexpr int NETWORK_TIMEOUT_SECONDS = 12;
// Environment variable that replaces the service base address in development runs only.
inline constexpr std::string_view BASE_URL_VARIABLE = "PELLARIN_API_BASE_URL";

// The official web domain (lower case, no trailing dot) and its "www." twin: the hosts of
// the service base, the website and the update packages.
const std::string& OFFICIAL_WEB_HOST();
const std::string& OFFICIAL_WWW_HOST();

// Values decided at load time (first use), then constant for the process.
const std::string& APP_VERSION();
const std::string& APP_DISPLAY_VERSION();  // APP_VERSION, plus " DEV" in a development run
const std::string& API_BASE_URL();         // no trailing "/"
const std::string& WEBSITE_URL();          // https://<official host>/zelvar
const std::string& SUPPORT_ZALO_URL();
const std::string& UPDATE_PLATFORM();      // "macos" or "windows"
const std::string& UPDATE_ARCH();          // "arm64" or "x64"
const std::string& SERVER_PUBLIC_KEY_B64();

// True in the packaged application (a packaging build, or a run whose packaged-run flag is
// set), false in a development run.
bool _compiled_binary();

// The facts of the running process that the load-time values depend on.
struct LoadFacts {
    bool packaged = false;          // packaged application (never reads the environment)
    bool base_url_set = false;      // PELLARIN_API_BASE_URL present (an empty value counts)
    std::string base_url_value;     // its value
    std::string system_name;        // kernel system name ("Darwin", "Linux", "Windows")
    std::string machine;            // processor name ("arm64", "x86_64", "AMD64")
};

struct LoadedValues {
    std::string display_version;
    std::string api_base_url;
    std::string platform;
    std::string arch;
};

// The load-time rules over given facts (pure; what the constants above are built from).
LoadedValues evaluate(const LoadFacts& facts, std::string_view version, std::string_view builtin_base);

// The built-in service base address: https://<official host>.
std::string builtin_base_url();

}  // namespace public_setup
