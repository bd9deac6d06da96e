// Manifest reader and the version reader: any verified payload shape, any version text.
#include <cstdint>
#include <string>
#include <string_view>

#include "updates/upgrade_agent.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The raw bytes as a version text too: long and odd ones must fail cleanly.
    try {
        upgrade_agent::parse_version(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const upgrade_agent::InvalidVersion&) {
    }
    upgrade_agent::Json payload;
    try {
        payload = upgrade_agent::Json::parse(data, data + size);
    } catch (const upgrade_agent::Json::exception&) {
        return 0;
    }
    if (!payload.is_object()) return 0;
    try {
        const auto m = upgrade_agent::UpgradeAgent::_parse_manifest(payload);
        upgrade_agent::compare_versions(upgrade_agent::parse_version(m.latest_version),
                                        upgrade_agent::parse_version(m.minimum_supported_version));
        upgrade_agent::safe_version_text(m.latest_version);
    } catch (const errors::ValueError&) {
    }
    return 0;
}
