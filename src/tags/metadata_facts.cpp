#include "tags/metadata.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include <taglib/aifffile.h>
#include <taglib/audioproperties.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/mp4atom.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/tfilestream.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>

#include "dsp/audio_load.h"
#include "records/models.h"
#include "scan/quality.h"
#include "tags/metadata_internal.h"

namespace metadata {

namespace {

using namespace internal;

// TagLib reports lengths in whole milliseconds and bitrates in kbit/s.
constexpr double MILLISECONDS_PER_SECOND = 1000.0;
constexpr std::int64_t BITS_PER_KILOBIT = 1000;
// Longest container error kept in the record (code points).
constexpr std::size_t MAX_ERROR_CHARACTERS = 240;

constexpr std::array<std::string_view, 5> LOSSLESS_CODEC_WORDS{"flac", "alac", "pcm", "wave", "aiff"};

std::string first_code_points(const std::string& text, std::size_t count)
{
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A code point starts at every byte that is not a UTF-8 continuation byte.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == count) return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

// Short name of the container kind, for a file without a suffix.
std::string kind_name(TagLib::File* file)
{
    if (dynamic_cast<TagLib::MPEG::File*>(file)) return "MP3";
    if (dynamic_cast<TagLib::RIFF::WAV::File*>(file)) return "WAV";
    if (dynamic_cast<TagLib::RIFF::AIFF::File*>(file)) return "AIFF";
    if (dynamic_cast<TagLib::FLAC::File*>(file)) return "FLAC";
    if (dynamic_cast<TagLib::Ogg::Opus::File*>(file)) return "OPUS";
    if (dynamic_cast<TagLib::Ogg::Vorbis::File*>(file)) return "OGG";
    if (dynamic_cast<TagLib::MP4::File*>(file)) return "MP4";
    return "AUDIO";
}

// TagLib reports 0 for facts it does not know; only lossless containers have a bit depth.
std::optional<int> bits_per_sample(TagLib::File* file)
{
    int bits = 0;
    if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(file); wav && wav->audioProperties())
        bits = wav->audioProperties()->bitsPerSample();
    else if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(file); aiff && aiff->audioProperties())
        bits = aiff->audioProperties()->bitsPerSample();
    else if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(file); flac && flac->audioProperties())
        bits = flac->audioProperties()->bitsPerSample();
    else if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(file); mp4 && mp4->audioProperties())
        bits = mp4->audioProperties()->bitsPerSample();
    if (bits <= 0) return std::nullopt;
    return bits;
}

// The first track's sample description box (stsd) whole; empty when there is none or it is
// larger than any audio track's.
constexpr long MAX_SAMPLE_DESCRIPTION_BYTES = 64 * 1024;
std::string mp4_sample_description(TagLib::MP4::File& file)
{
    TagLib::MP4::Atoms atoms(&file);
    TagLib::MP4::Atom* minf = atoms.find("moov", "trak", "mdia", "minf");
    TagLib::MP4::Atom* stsd = minf != nullptr ? minf->find("stbl", "stsd") : nullptr;
    if (stsd == nullptr || stsd->length > MAX_SAMPLE_DESCRIPTION_BYTES) return {};
    file.seek(stsd->offset);
    const TagLib::ByteVector bytes = file.readBlock(static_cast<unsigned long>(stsd->length));
    return std::string(bytes.data(), bytes.size());
}

// stsd: size, type, version/flags, entry count, then the first entry's size and type.
constexpr std::size_t ENTRY_OFFSET = 16;
constexpr std::size_t ENTRY_TYPE_OFFSET = 20;
constexpr std::size_t FOURCC_BYTES = 4;

std::uint32_t be(const std::string& s, std::size_t at, int bytes)
{
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

// The sample entry type of the first track ("mp4a", "alac"). TagLib reports the codec
// only for the sample-entry layouts iTunes writes; other muxers' ALAC files would
// otherwise pass for lossy.
std::string mp4_sample_entry(const std::string& stsd)
{
    if (stsd.size() < ENTRY_TYPE_OFFSET + FOURCC_BYTES) return {};
    return stsd.substr(ENTRY_TYPE_OFFSET, FOURCC_BYTES);
}

// Reads an MPEG-4 descriptor's tag and length at `at`, moving `at` to its body.
bool read_descriptor(const std::string& s, std::size_t& at, std::size_t end, int& tag, std::size_t& length)
{
    if (at >= end) return false;
    tag = static_cast<unsigned char>(s[at++]);
    length = 0;
    for (int i = 0; i < 4; ++i) {  // up to four bytes of seven bits
        if (at >= end) return false;
        const auto b = static_cast<unsigned char>(s[at++]);
        length = (length << 7) | (b & 0x7F);
        if ((b & 0x80) == 0) return length <= end - at;
    }
    return false;
}

// The channel count of the first track's AAC stream as its own AudioSpecificConfig (in the
// esds box) declares it, the count decoders and ffprobe report. iTunes writes 2 into the
// sample entry's channel field whatever the stream holds, so a mono file would read as
// stereo there. None where the configuration does not say (a channel configuration of 0,
// or explicit parametric stereo, whose mono stream decodes to two channels).
std::optional<int> aac_config_channels(const std::string& stsd)
{
    // The sound sample entry: 8 bytes of box header, 8 of reserved and reference index, its
    // version, then 20 or, from version 1 on, 36 or 56 bytes of fields before its boxes.
    constexpr std::size_t VERSION_OFFSET = 8 + 8;
    if (stsd.size() < ENTRY_OFFSET + 36 || mp4_sample_entry(stsd) != "mp4a") return std::nullopt;
    const std::size_t entry_end = std::min<std::size_t>(stsd.size(), ENTRY_OFFSET + be(stsd, ENTRY_OFFSET, 4));
    const std::uint32_t version = be(stsd, ENTRY_OFFSET + VERSION_OFFSET, 2);
    const std::size_t fields = version == 0 ? 36 : version == 1 ? 52 : version == 2 ? 72 : 0;
    if (fields == 0) return std::nullopt;
    // The esds box, directly in the entry or inside a QuickTime "wave" box.
    std::size_t esds = 0, esds_end = 0;
    const auto find_esds = [&](std::size_t at, std::size_t end, auto& self) -> void {
        while (esds == 0 && at + 8 <= end) {
            const std::size_t size = be(stsd, at, 4);
            if (size < 8 || size > end - at) return;
            const std::string type = stsd.substr(at + 4, 4);
            if (type == "esds") {
                esds = at + 12;  // past the header and the version and flags
                esds_end = at + size;
            } else if (type == "wave") {
                self(at + 8, at + size, self);
            }
            at += size;
        }
    };
    find_esds(ENTRY_OFFSET + fields, entry_end, find_esds);
    if (esds == 0 || esds > esds_end) return std::nullopt;

    std::size_t at = esds;
    int tag = 0;
    std::size_t length = 0;
    if (!read_descriptor(stsd, at, esds_end, tag, length) || tag != 0x03 || length < 3) return std::nullopt;
    const std::size_t es_end = at + length;
    const auto flags = static_cast<unsigned char>(stsd[at + 2]);
    at += 3;                                                                            // ES_ID and flags
    if (flags & 0x80) at += 2;                                                          // depends on another stream
    if ((flags & 0x40) && at < es_end) at += 1 + static_cast<unsigned char>(stsd[at]);  // URL
    if (flags & 0x20) at += 2;                                                          // OCR stream
    constexpr std::size_t DECODER_CONFIG_FIELDS = 13;
    if (!read_descriptor(stsd, at, es_end, tag, length) || tag != 0x04 || length < DECODER_CONFIG_FIELDS)
        return std::nullopt;
    const std::size_t config_end = at + length;
    at += DECODER_CONFIG_FIELDS;
    if (!read_descriptor(stsd, at, config_end, tag, length) || tag != 0x05 || length < 2) return std::nullopt;

    // AudioSpecificConfig: object type (5 bits, or 6 more after 31), frequency index (4
    // bits, or 24 more after 15), channel configuration (4 bits).
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(length, 6); ++i)
        bits |= std::uint64_t(static_cast<unsigned char>(stsd[at + i])) << (56 - 8 * i);
    int used = 0;
    const auto take = [&](int n) {
        const auto v = static_cast<int>((bits << used) >> (64 - n));
        used += n;
        return v;
    };
    int object_type = take(5);
    if (object_type == 31) object_type = 32 + take(6);
    if (take(4) == 15) used += 24;
    if (static_cast<std::size_t>(used + 4) > 8 * std::min<std::size_t>(length, 6)) return std::nullopt;
    const int configuration = take(4);
    constexpr int PARAMETRIC_STEREO = 29;
    // Channels by configuration 1 to 7.
    static constexpr int CHANNELS[] = {0, 1, 2, 3, 4, 5, 6, 8};
    if (object_type == PARAMETRIC_STEREO || configuration < 1 || configuration > 7) return std::nullopt;
    return CHANNELS[configuration];
}

std::string codec_text(TagLib::File* file, const std::string& stsd)
{
    auto* mp4 = dynamic_cast<TagLib::MP4::File*>(file);
    if (mp4 == nullptr || mp4->audioProperties() == nullptr) return {};
    switch (mp4->audioProperties()->codec()) {
    case TagLib::MP4::Properties::AAC: return "aac";
    case TagLib::MP4::Properties::ALAC: return "alac";
    default: break;
    }
    const std::string entry = mp4_sample_entry(stsd);
    if (entry == "alac") return "alac";
    if (entry == "mp4a") return "aac";
    return {};
}

struct ContainerFacts {
    std::string codec;
    bool lossless = false;
    std::optional<std::int64_t> bitrate;
    std::optional<int> sample_rate;
    std::optional<int> bit_depth;
    std::optional<int> channels;
    std::optional<double> duration;
    std::string error;
};

class ContainerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

void read_container(const std::string& path, const std::string& ext, ContainerFacts& facts)
{
    check_tag_sizes(path, path);
    TagLib::FileStream stream(path.c_str(), /*openReadOnly=*/true);
    if (!stream.isOpen()) {
        struct stat st {};
        const int error_number = ::stat(path.c_str(), &st) != 0 ? errno : EACCES;
        throw ContainerError("Không đọc được file " + file_name_of(path) + ": " +
                             std::generic_category().message(error_number));
    }
    TagLib::FileRef ref(&stream, /*readAudioProperties=*/true, TagLib::AudioProperties::Average);
    // TagLib accepts a ".mp3" holding no MPEG frame at all; that is no MP3 either.
    auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(ref.file());
    if (ref.isNull() || (mpeg != nullptr && mpeg->firstFrameOffset() < 0))
        throw ContainerError("Không nhận diện được container audio.");
    const TagLib::AudioProperties* info = ref.audioProperties();
    if (info == nullptr) throw ContainerError("Container không có thông tin kỹ thuật.");
    facts.codec = ext.empty() ? kind_name(ref.file()) : upper(ext.substr(1));
    auto* mp4 = dynamic_cast<TagLib::MP4::File*>(ref.file());
    const std::string stsd = mp4 != nullptr ? mp4_sample_description(*mp4) : std::string();
    if (const std::string codec = codec_text(ref.file(), stsd); !codec.empty()) facts.codec = codec;
    const std::string folded = casefold(facts.codec);
    facts.lossless = std::find(LOSSLESS_EXTENSIONS.begin(), LOSSLESS_EXTENSIONS.end(), ext) != LOSSLESS_EXTENSIONS.end() ||
                     std::any_of(LOSSLESS_CODEC_WORDS.begin(), LOSSLESS_CODEC_WORDS.end(),
                                 [&](std::string_view w) { return folded.find(w) != std::string::npos; });
    facts.bitrate = static_cast<std::int64_t>(info->bitrate()) * BITS_PER_KILOBIT;
    facts.sample_rate = info->sampleRate();
    facts.bit_depth = bits_per_sample(ref.file());
    facts.channels = info->channels();
    if (const auto channels = aac_config_channels(stsd)) facts.channels = *channels;
    // A header may claim any length (a FLAC STREAMINFO total of 2^36 - 1 samples, an
    // overflowed count); one beyond any track is unknown, so the scan's answer is used.
    facts.duration = dsp::plausible_seconds(info->lengthInMilliseconds() / MILLISECONDS_PER_SECOND);
}

template <typename T>
std::optional<T> positive_or(std::optional<T> container, std::optional<T> scan)
{
    return (container && *container != 0) ? container : scan;
}

}  // namespace

models::AudioQuality read_audio_quality(const std::string& path)
{
    const std::string ext = lower_extension(path);
    ContainerFacts facts;
    facts.codec = ext.empty() ? std::string() : upper(ext.substr(1));
    facts.lossless = std::find(LOSSLESS_EXTENSIONS.begin(), LOSSLESS_EXTENSIONS.end(), ext) != LOSSLESS_EXTENSIONS.end();
    // Anything but a regular file is refused before it is opened, the scan included.
    try {
        require_regular_file(path, path);
    } catch (const std::exception& e) {
        models::AudioQuality refused;
        refused.codec = facts.codec;
        refused.lossless = facts.lossless;
        refused.state = "unknown";
        refused.error = first_code_points(e.what(), MAX_ERROR_CHARACTERS);
        refused.quality_analysis_version = quality::QUALITY_ANALYSIS_VERSION;
        return refused;
    }
    try {
        read_container(path, ext, facts);
    } catch (const std::exception& e) {
        facts.error = first_code_points(e.what(), MAX_ERROR_CHARACTERS);
    } catch (...) {
        facts.error = "Không đọc được container audio.";
    }

    // The scan decodes its own excerpts and reports its failures in the record.
    const quality::SpectralQuality scan = quality::analyze_spectral_bandwidth(path);

    std::optional<std::int64_t> size, mtime_ns;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        size = static_cast<std::int64_t>(st.st_size);
        mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
    }

    models::AudioQuality q;
    q.codec = facts.codec;
    q.bitrate = facts.bitrate;
    q.sample_rate = positive_or(facts.sample_rate, scan.sample_rate);
    q.bit_depth = facts.bit_depth;
    q.channels = positive_or(facts.channels, scan.channels);
    q.duration = positive_or(facts.duration, scan.duration);
    q.lossless = facts.lossless;
    q.state = scan.state == "valid" ? "valid" : "unknown";
    q.error = !scan.error.empty() ? scan.error : facts.error;
    q.spectral_cutoff_hz = scan.spectral_cutoff_hz;
    q.nyquist_hz = scan.nyquist_hz;
    q.high_band_energy_db = scan.high_band_energy_db;
    q.cutoff_confidence = scan.cutoff_confidence;
    q.analyzed_frames = scan.analyzed_frames;
    q.valid_frames = scan.valid_frames;
    q.quality_analysis_version = quality::QUALITY_ANALYSIS_VERSION;
    q.source_size = size;
    q.source_mtime_ns = mtime_ns;
    q.reason = scan.reason;
    return q;
}

}  // namespace metadata
