#pragma once
// Version of the analysis engine, stamped into every analysed TrackResult and shown in the
// track tooltip as "Engine: <version>". Informational only: nothing compares it, so a new
// engine version does not re-queue stored tracks.

#include <string_view>

namespace engine_version {

inline constexpr std::string_view ANALYSIS_ENGINE_VERSION = "1.0.0";

}  // namespace engine_version
