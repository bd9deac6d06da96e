#pragma once
// The version of the reference feature-extraction library whose results the operations of
// this layer reproduce (frame counts, padding, filter banks, rounding). A build whose
// numbers were checked against another reference release must say so here.

#include <string_view>

namespace dsp {

inline constexpr std::string_view REFERENCE_VERSION = "0.11.0";

// REFERENCE_VERSION, for callers that check it at run time (the application's self-check).
inline std::string_view reference_version() noexcept
{
    return REFERENCE_VERSION;
}

}  // namespace dsp
