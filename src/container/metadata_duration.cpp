#include "container/metadata_duration.h"

#include <exception>

#include <taglib/audioproperties.h>
#include <taglib/fileref.h>
#include <taglib/tfilestream.h>

#include "container/audio_container.h"
#include "dsp/audio_load.h"

namespace metadata {

namespace {

// TagLib reports lengths in whole milliseconds.
constexpr double MILLISECONDS_PER_SECOND = 1000.0;

}  // namespace

std::optional<double> read_audio_duration(const std::string& path)
{
    // The stream is opened read-only and detected by content as well as by name, so a
    // file without (or with a wrong) suffix still gives its length. A FIFO or device
    // would block or never end, and a huge tag would be read whole: neither has a length.
    try {
        audio_container::require_regular_file(path, path);
        audio_container::check_tag_sizes(path, path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    TagLib::FileStream stream(path.c_str(), /*openReadOnly=*/true);
    if (!stream.isOpen()) return std::nullopt;
    TagLib::FileRef ref(&stream, /*readAudioProperties=*/true, TagLib::AudioProperties::Average);
    if (ref.isNull() || !ref.file()->isValid()) return std::nullopt;
    const TagLib::AudioProperties* info = ref.audioProperties();
    if (info == nullptr) return std::nullopt;
    // TagLib gives 0 when it could not work the length out, and passes on whatever the
    // header claims otherwise: only a plausible track length is a length.
    return dsp::plausible_seconds(info->lengthInMilliseconds() / MILLISECONDS_PER_SECOND);
}

}  // namespace metadata
