// Manifest reader and the offline record fields: any verified payload shape.
#include <cstdint>
#include <string>

#include "updates/upgrade_agent.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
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
