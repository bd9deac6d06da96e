#include "tags/metadata.h"

#include <cmath>

#include <taglib/audioproperties.h>
#include <taglib/fileref.h>
#include <taglib/tfilestream.h>

namespace metadata {

namespace {

// TagLib reports lengths in whole milliseconds.
constexpr double MILLISECONDS_PER_SECOND = 1000.0;

}  // namespace

std::optional<double> read_audio_duration(const std::string& path)
{
    // The stream is opened read-only and detected by content as well as by name, so a
    // file without (or with a wrong) suffix still gives its length.
    TagLib::FileStream stream(path.c_str(), /*openReadOnly=*/true);
    if (!stream.isOpen()) return std::nullopt;
    TagLib::FileRef ref(&stream, /*readAudioProperties=*/true, TagLib::AudioProperties::Average);
    if (ref.isNull() || !ref.file()->isValid()) return std::nullopt;
    const TagLib::AudioProperties* info = ref.audioProperties();
    if (info == nullptr) return std::nullopt;
    // TagLib gives 0 when it could not work the length out, so only a positive value is
    // a usable length.
    const int milliseconds = info->lengthInMilliseconds();
    if (milliseconds <= 0) return std::nullopt;
    const double seconds = milliseconds / MILLISECONDS_PER_SECOND;
    if (!std::isfinite(seconds)) return std::nullopt;
    return seconds;
}

}  // namespace metadata
