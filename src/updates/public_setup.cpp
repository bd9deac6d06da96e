/*
 * Works out, once per process, the version text, service address, platform and processor names
 * that other code reads as constants. running_facts reads the environment and the kernel, evaluate
 * turns those facts into values without touching either, and loaded keeps the result whose fields
 * the accessors hand out by reference. The packaged-run flag must be set before the first accessor
 * that goes through loaded, because later changes to it or to the environment are not picked up.
 */
#include "updates/public_setup.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <QString>
#include <QSysInfo>

#include "shared/package_constants.h"
#include "shared/text_case.h"

namespace public_setup {

namespace {

LoadFacts running_facts()
{
    LoadFacts facts;
    facts.packaged = _compiled_binary();
#ifndef ZELVAR_PACKAGED_BUILD
    // The development-only override; the packaged application never reads it.
    if (!facts.packaged) {
        if (const char* value = std::getenv(std::string(BASE_URL_VARIABLE).c_str())) {
            facts.base_url_set = true;
            facts.base_url_value = value;
        }
    }
#endif
    // Qt reports the kernel's own names: "darwin"/"linux"/"winnt" and the uname machine.
    const std::string kernel = QSysInfo::kernelType().toStdString();
    // Only these two names are rewritten; "linux" stays as it is, and evaluate gives it the same
    // platform as Windows.
    facts.system_name = kernel == "darwin" ? "Darwin" : kernel == "winnt" ? "Windows" : kernel;
    facts.machine = QSysInfo::currentCpuArchitecture().toStdString();
    return facts;
}

const LoadedValues& loaded()
{
    // A function-local static is built on first use under the language's own guard, so concurrent
    // first callers share one evaluation and no initialization order between source files matters.
    static const LoadedValues values =
        evaluate(running_facts(), package_constants::PACKAGE_VERSION, builtin_base_url());
    return values;
}

}  // namespace

bool _compiled_binary()
{
#ifdef ZELVAR_PACKAGED_BUILD
    return true;
#else
    // A development build run as the packaged program (the entry recognised it and set the
    // flag, before anything reads these values).
    return package_constants::frozen();
#endif
}

const std::string& OFFICIAL_WEB_HOST()
{
    static const std::string host = ZELVAR_OFFICIAL_WEB_HOST;
    return host;
}

const std::string& OFFICIAL_WWW_HOST()
{
    static const std::string host = "www." + OFFICIAL_WEB_HOST();
    return host;
}

std::string builtin_base_url() { return "https://" + OFFICIAL_WEB_HOST(); }

LoadedValues evaluate(const LoadFacts& facts, std::string_view version, std::string_view builtin_base)
{
    LoadedValues out;
    out.display_version = facts.packaged ? std::string(version) : std::string(version) + " DEV";
    std::string base = std::string(builtin_base);
    // A variable that is set but empty still replaces the built-in address and leaves api_base_url
    // empty.
    if (!facts.packaged && facts.base_url_set) base = facts.base_url_value;
    while (!base.empty() && base.back() == '/') base.pop_back();
    out.api_base_url = base;
    if (facts.system_name == "Darwin") {
        const std::string machine = text_case::ascii_lower(facts.machine);
        out.platform = "macos";
        // On a Mac, "ARM64" and "aarch64" both give "arm64"; "x86_64" and any other name give
        // "x64".
        out.arch = (machine == "aarch64" || machine == "arm64") ? "arm64" : "x64";
    } else {
        out.platform = "windows";
        out.arch = "x64";
    }
    return out;
}

const std::string& APP_VERSION()
{
    static const std::string version(package_constants::PACKAGE_VERSION);
    return version;
}

const std::string& APP_DISPLAY_VERSION() { return loaded().display_version; }
const std::string& API_BASE_URL() { return loaded().api_base_url; }
const std::string& UPDATE_PLATFORM() { return loaded().platform; }
const std::string& UPDATE_ARCH() { return loaded().arch; }

const std::string& WEBSITE_URL()
{
    static const std::string url = "https://" + OFFICIAL_WEB_HOST() + "/zelvar";
    return url;
}

const std::string& SUPPORT_ZALO_URL()
{
    static const std::string url = ZELVAR_SUPPORT_ZALO_URL;
    return url;
}

const std::string& SERVER_PUBLIC_KEY_B64()
{
    static const std::string key = ZELVAR_SERVER_PUBLIC_KEY_B64;
    return key;
}

}  // namespace public_setup
