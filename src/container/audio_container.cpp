// The walk over an audio file's container and the checks built on it. Every walker reads
// the sizes the file declares and refuses, in the layout's fault, any that run past the
// file's end or past another structure, since the tag library would trust them.

#include "container/audio_container.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/errors.h"
#include "base/file_safety.h"

namespace audio_container {

namespace {

using file_safety::file_name_of;
using file_safety::throw_system_failure;

constexpr std::uint64_t ID3V1_BYTES = 128;
constexpr std::uint64_t APE_FOOTER_BYTES = 32;
constexpr std::uint64_t ID3V2_HEADER_BYTES = 10;
constexpr std::uint64_t OGG_PAGE_HEADER_BYTES = 27;
constexpr std::uint8_t ID3V2_FOOTER_FLAG = 0x10;

regular_file::Descriptor open_regular(const std::string& path, const std::string& shown)
{
    try {
        return regular_file::open_for_reading(path);
    } catch (const regular_file::NotRegularFile&) {
        throw_not_regular(shown);
    } catch (const std::system_error& e) {
        throw_system_failure("Không đọc được", shown, e.code().value());
    }
}

std::uint32_t be32(const std::string& s, std::size_t at)
{
    return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}
std::uint32_t le32(const std::string& s, std::size_t at)
{
    return (std::uint32_t(std::uint8_t(s[at + 3])) << 24) | (std::uint32_t(std::uint8_t(s[at + 2])) << 16) |
           (std::uint32_t(std::uint8_t(s[at + 1])) << 8) | std::uint32_t(std::uint8_t(s[at]));
}
std::uint64_t be64(const std::string& s, std::size_t at) { return (std::uint64_t(be32(s, at)) << 32) | be32(s, at + 4); }

void note_tag(Layout& layout, std::uint64_t bytes) { layout.largest_tag = std::max(layout.largest_tag, bytes); }

// An ID3v2 tag at `offset`: its total length (header, body, footer), 0 when there is none.
std::uint64_t id3v2_length(const Reader& r, std::uint64_t offset, Layout& layout)
{
    const std::string h = r.read(offset, ID3V2_HEADER_BYTES);
    if (h.size() < ID3V2_HEADER_BYTES || h.compare(0, 3, "ID3") != 0) return 0;
    std::uint64_t body = 0;
    for (int i = 6; i < 10; ++i) {
        const auto b = std::uint8_t(h[i]);
        if (b & 0x80) {
            layout.fault = "kích thước thẻ ID3v2 không hợp lệ";
            return 0;
        }
        body = (body << 7) | b;
    }
    const std::uint64_t total = ID3V2_HEADER_BYTES + body + ((std::uint8_t(h[5]) & ID3V2_FOOTER_FLAG) ? 10 : 0);
    note_tag(layout, total);
    if (offset + total > r.size()) layout.fault = "thẻ ID3v2 khai báo dài hơn cả file";
    return total;
}

// The end of the audio once an ID3v1 and an APEv2 tag at the end of the file are left out.
std::uint64_t end_before_trailing_tags(const Reader& r, std::uint64_t start, Layout& layout)
{
    std::uint64_t end = r.size();
    if (end >= start + ID3V1_BYTES && r.read(end - ID3V1_BYTES, 3) == "TAG") end -= ID3V1_BYTES;
    if (end >= start + APE_FOOTER_BYTES) {
        const std::string footer = r.read(end - APE_FOOTER_BYTES, APE_FOOTER_BYTES);
        if (footer.size() == APE_FOOTER_BYTES && footer.compare(0, 8, "APETAGEX") == 0) {
            const std::uint64_t size = le32(footer, 12);
            const bool has_header = (le32(footer, 20) & 0x80000000u) != 0;
            const std::uint64_t total = size + (has_header ? APE_FOOTER_BYTES : 0);
            note_tag(layout, total);
            if (total > end - start) {
                layout.fault = "thẻ APE khai báo dài hơn cả file";
                return end;
            }
            end -= total;
        }
    }
    return end;
}

// An MPEG audio frame header at `at` whose next frame starts where its length says, with
// the same version, layer and sample rate: TagLib's test for the first frame, and so where
// its search for a tag behind foreign bytes stops.
bool mpeg_frame_at(const Reader& r, std::uint64_t at)
{
    const std::string h = r.read(at, 4);
    if (h.size() < 4) return false;
    const auto b1 = std::uint8_t(h[1]), b2 = std::uint8_t(h[2]);
    if (std::uint8_t(h[0]) != 0xFF || b1 == 0xFF || (b1 & 0xE0) != 0xE0) return false;
    const int version = (b1 >> 3) & 3;      // 0: MPEG 2.5, 1: reserved, 2: MPEG 2, 3: MPEG 1
    const int layer = 4 - ((b1 >> 1) & 3);  // 4: reserved
    const int bitrate_index = b2 >> 4, rate_index = (b2 >> 2) & 3;
    if (version == 1 || layer == 4 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) return false;
    // kbit/s by [MPEG 1][layer - 1][index]; MPEG 2 and 2.5 share theirs.
    static constexpr int BITRATES[2][3][15] = {{{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
                                                {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
                                                {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
                                               {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
                                                {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
                                                {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
    static constexpr int RATES[3] = {44100, 48000, 32000};
    const bool mpeg1 = version == 3;
    const std::uint64_t bitrate = std::uint64_t(BITRATES[mpeg1 ? 0 : 1][layer - 1][bitrate_index]) * 1000;
    const std::uint64_t rate = std::uint64_t(RATES[rate_index]) >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    const std::uint64_t padding = (b2 >> 1) & 1;
    const std::uint64_t length = layer == 1               ? (12 * bitrate / rate + padding) * 4
                                 : (layer == 3 && !mpeg1) ? 72 * bitrate / rate + padding
                                                          : 144 * bitrate / rate + padding;
    const std::string next = r.read(at + length, 4);
    if (next.size() < 4) return false;
    // Only the protection bit may differ in the second byte.
    return std::uint8_t(next[0]) == 0xFF && (std::uint8_t(next[1]) & 0xFE) == (b1 & 0xFE) &&
           (std::uint8_t(next[2]) & 0x0C) == (b2 & 0x0C);
}

// How far into a file, before any MPEG frame, an ID3v2 tag is looked for.
constexpr std::uint64_t MAX_LEADING_JUNK_BYTES = 1024 * 1024;
constexpr std::size_t JUNK_SCAN_BLOCK_BYTES = 64 * 1024;
// More ID3v2 tags in a row than any tagger's mistakes leave.
constexpr int MAX_LEADING_TAGS = 64;

// Where an ID3v2 tag starts behind foreign bytes at the start of the file, the way TagLib
// looks for it: the first "ID3" before the first MPEG frame. None when the file starts with
// audio, or no tag comes within MAX_LEADING_JUNK_BYTES.
std::optional<std::uint64_t> tag_behind_junk(const Reader& r)
{
    const std::uint64_t limit = std::min<std::uint64_t>(r.size(), MAX_LEADING_JUNK_BYTES);
    for (std::uint64_t block = 0; block < limit; block += JUNK_SCAN_BLOCK_BYTES) {
        // Three more bytes so a mark across the block's end is seen.
        const std::string bytes = r.read(block, JUNK_SCAN_BLOCK_BYTES + 3);
        for (std::size_t i = 0; i < std::min<std::uint64_t>(JUNK_SCAN_BLOCK_BYTES, limit - block); ++i) {
            if (bytes.compare(i, 3, "ID3") == 0) return block + i;
            if (std::uint8_t(bytes[i]) == 0xFF && i + 1 < bytes.size() && (std::uint8_t(bytes[i + 1]) & 0xE0) == 0xE0 &&
                mpeg_frame_at(r, block + i))
                return std::nullopt;
        }
    }
    return std::nullopt;
}

// The end of the ID3v2 tags that follow one another from `offset` on (`offset` itself when
// none starts there).
std::uint64_t tags_from(const Reader& r, std::uint64_t offset, Layout& layout)
{
    for (int tags = 0;; ++tags) {
        const std::uint64_t length = id3v2_length(r, offset, layout);
        if (!layout.fault.empty() || length == 0) return offset;
        if (tags == MAX_LEADING_TAGS) {
            layout.fault = "quá nhiều thẻ ID3v2 liền nhau ở đầu file";
            return offset;
        }
        offset += length;
    }
}

// Zero bytes some taggers leave after a tag, beyond the size it declares.
constexpr std::uint64_t MAX_UNDECLARED_PADDING_BYTES = 64 * 1024;

// Whether MPEG audio starts at `at`, after zero bytes of padding.
bool audio_follows(const Reader& r, std::uint64_t at)
{
    const std::string zeros = r.read(at, MAX_UNDECLARED_PADDING_BYTES);
    const std::size_t first = zeros.find_first_not_of('\0');
    return first != std::string::npos && mpeg_frame_at(r, at + first);
}

// Where an MP3's audio starts: after foreign bytes before a first ID3v2 tag (kept in
// `junk`), and after every ID3v2 tag that follows at once.
std::uint64_t leading_tags_end(const Reader& r, Layout& layout, ByteRange& junk)
{
    junk = {};
    if (r.read(0, 3) == "ID3") return tags_from(r, 0, layout);
    const auto tag = tag_behind_junk(r);
    if (!tag) return 0;
    // "ID3" in foreign bytes by chance is no tag: one is taken only when whole and followed
    // by audio. Otherwise everything counts as audio, and a tag TagLib finds there would
    // make the copy differ: the write is refused rather than the bytes edited.
    Layout found;
    const std::uint64_t end = tags_from(r, *tag, found);
    if (!found.fault.empty() || !audio_follows(r, end)) return 0;
    note_tag(layout, found.largest_tag);
    junk = {0, *tag};
    return end;
}

void walk_mpeg(const Reader& r, Layout& layout)
{
    ByteRange junk;
    const std::uint64_t start = leading_tags_end(r, layout, junk);
    if (!layout.fault.empty()) return;
    const std::uint64_t end = end_before_trailing_tags(r, start, layout);
    if (!layout.fault.empty()) return;
    if (end <= start) {
        layout.fault = "không có dữ liệu âm thanh";
        return;
    }
    if (junk.length > 0) layout.payload.push_back(junk);
    layout.payload.push_back({start, end - start});
}

// RIFF (little-endian) and AIFF (big-endian) chunk walk, the way TagLib walks them: to the
// end of the file. Any chunk it would drop (a bad name, a size past the end) refuses the
// file, since TagLib would then write the outer size without it.
void walk_chunks(const Reader& r, Layout& layout, bool big_endian)
{
    const std::string head = r.read(0, 12);
    const bool riff = !big_endian;
    if (head.size() < 12 || head.compare(0, 4, riff ? "RIFF" : "FORM") != 0 ||
        (riff ? head.compare(8, 4, "WAVE") != 0 : (head.compare(8, 4, "AIFF") != 0 && head.compare(8, 4, "AIFC") != 0))) {
        layout.fault = riff ? "thiếu chữ ký RIFF/WAVE" : "thiếu chữ ký FORM/AIFF";
        return;
    }
    const std::uint64_t declared = 8ull + (big_endian ? be32(head, 4) : le32(head, 4));
    // One missing pad byte at the very end is common and harmless.
    if (declared > r.size() + 1) {
        layout.fault = "file bị cắt ngắn (kích thước khai báo lớn hơn file)";
        return;
    }
    const char* format_id = riff ? "fmt " : "COMM";
    const char* audio_id = riff ? "data" : "SSND";
    bool has_format = false, has_audio = false;
    std::uint64_t offset = 12;
    while (offset + 8 <= r.size()) {
        const std::string h = r.read(offset, 8);
        for (int i = 0; i < 4; ++i)
            if (h[i] < 32 || h[i] > 126) {
                layout.fault = "tên khối không hợp lệ";
                return;
            }
        const std::uint64_t size = big_endian ? be32(h, 4) : le32(h, 4);
        if (offset + 8 + size > r.size()) {
            layout.fault = "khối " + h.substr(0, 4) + " vượt quá cuối file (file bị cắt ngắn?)";
            return;
        }
        const std::string id = h.substr(0, 4);
        if (id == format_id || id == audio_id) {
            layout.payload.push_back({offset + 8, size});
            (id == format_id ? has_format : has_audio) = true;
        } else if (id == "ID3 " || id == "id3 " || id == "LIST") {
            note_tag(layout, size);  // the chunks TagLib reads whole
        }
        offset += 8 + size;
        if ((offset & 1) != 0 && offset < r.size() && r.read(offset, 1) == std::string(1, '\0')) ++offset;
    }
    if (offset < r.size() && r.size() - offset > 1) {
        layout.fault = "dữ liệu thừa không thuộc khối nào ở cuối file";
        return;
    }
    if (!has_format || !has_audio)
        layout.fault = riff ? "thiếu khối fmt hoặc data" : "thiếu khối COMM hoặc SSND";
}

void walk_flac(const Reader& r, Layout& layout)
{
    std::uint64_t offset = id3v2_length(r, 0, layout);
    if (!layout.fault.empty()) return;
    if (r.read(offset, 4) != "fLaC") {
        layout.fault = "thiếu chữ ký fLaC";
        return;
    }
    offset += 4;
    std::uint64_t metadata = 0;
    for (bool first = true;; first = false) {
        const std::string h = r.read(offset, 4);
        if (h.size() < 4) {
            layout.fault = "khối metadata bị cắt";
            return;
        }
        const auto type = std::uint8_t(h[0]) & 0x7F;
        const std::uint64_t length = (std::uint64_t(std::uint8_t(h[1])) << 16) | (std::uint64_t(std::uint8_t(h[2])) << 8) |
                                     std::uint8_t(h[3]);
        if (type == 127 || (first && (type != 0 || length != 34))) {
            layout.fault = "khối metadata không hợp lệ";
            return;
        }
        if (offset + 4 + length > r.size()) {
            layout.fault = "khối metadata vượt quá cuối file";
            return;
        }
        metadata += 4 + length;
        note_tag(layout, metadata);
        offset += 4 + length;
        if (std::uint8_t(h[0]) & 0x80) break;
    }
    const std::uint64_t end = end_before_trailing_tags(r, offset, layout);
    if (!layout.fault.empty()) return;
    if (end > offset) {
        const std::string sync = r.read(offset, 2);
        if (sync.size() < 2 || std::uint8_t(sync[0]) != 0xFF || (std::uint8_t(sync[1]) & 0xFE) != 0xF8) {
            layout.fault = "không tìm thấy khung âm thanh sau metadata";
            return;
        }
        layout.payload.push_back({offset, end - offset});
    }
}

// Ogg pages: every page must be whole. The payload is every packet of the first stream
// but its comment packet (the second), and the pages of any other stream.
void walk_ogg(const Reader& r, Layout& layout, Container kind, bool tags_only)
{
    std::uint64_t offset = 0;
    bool have_serial = false;
    std::uint32_t first_serial = 0;
    std::uint64_t packet = 0, packet_bytes = 0;
    bool magic_checked = false;
    while (offset < r.size()) {
        const std::string h = r.read(offset, OGG_PAGE_HEADER_BYTES);
        if (h.size() < OGG_PAGE_HEADER_BYTES || h.compare(0, 4, "OggS") != 0 || h[4] != 0) {
            layout.fault = offset == 0 ? "thiếu chữ ký OggS" : "trang Ogg hỏng hoặc bị cắt";
            return;
        }
        const std::uint32_t serial = le32(h, 14);
        const auto segments = std::uint8_t(h[26]);
        const std::string table = r.read(offset + OGG_PAGE_HEADER_BYTES, segments);
        if (table.size() < segments) {
            layout.fault = "trang Ogg bị cắt";
            return;
        }
        std::uint64_t body = 0;
        for (char s : table) body += std::uint8_t(s);
        const std::uint64_t body_start = offset + OGG_PAGE_HEADER_BYTES + segments;
        if (body_start + body > r.size()) {
            layout.fault = "trang Ogg bị cắt";
            return;
        }
        if (!have_serial) {
            have_serial = true;
            first_serial = serial;
        }
        if (serial != first_serial) {
            layout.payload.push_back({body_start, body});
        } else {
            if (!magic_checked && body > 0) {
                const std::string magic = r.read(body_start, 8);
                const bool ok = kind == Container::OggOpus ? magic == "OpusHead" : magic.compare(0, 7, "\x01vorbis") == 0;
                if (!ok) {
                    layout.fault = kind == Container::OggOpus ? "không phải luồng Opus" : "không phải luồng Vorbis";
                    return;
                }
                magic_checked = true;
            }
            std::uint64_t at = body_start;
            for (char s : table) {
                const auto len = std::uint8_t(s);
                if (packet != 1 && len > 0) {
                    if (!layout.payload.empty() && layout.payload.back().offset + layout.payload.back().length == at)
                        layout.payload.back().length += len;
                    else
                        layout.payload.push_back({at, len});
                }
                if (packet == 1) {
                    packet_bytes += len;
                    note_tag(layout, packet_bytes);
                    if (packet_bytes > MAX_TAG_BYTES) return;  // refused by the caller for its size
                }
                at += len;
                if (len < 255) ++packet;
            }
        }
        offset = body_start + body;
        if (tags_only && packet > 1) return;  // the comment packet is complete
    }
    const std::uint64_t headers = kind == Container::OggOpus ? 2 : 3;
    if (packet < headers) layout.fault = "thiếu gói tiêu đề";
}

// Item names whose data changes what a decoder plays. iTunSMPB holds the encoder delay and
// padding that players honouring it cut from the decoded audio (2 112 samples at the start
// of an iTunes AAC file); without it the music starts that much later, behind silence.
// Sound Check's iTunNORM only sets a player's volume, and the others describe the music.
constexpr std::string_view PLAYBACK_ITEM_NAMES[] = {"iTunSMPB"};
// Larger freeform items are pictures or text, never a playback item.
constexpr std::uint64_t MAX_PLAYBACK_ITEM_BYTES = 4096;
constexpr std::uint64_t BOX_HEADER_BYTES = 8;
constexpr std::uint64_t FULL_BOX_FIELDS_BYTES = 4;  // version and flags
constexpr std::uint64_t DATA_FIELDS_BYTES = 8;      // type and locale of a "data" box

// Calls `each(type, offset, size)` for the boxes with 32-bit sizes that fill [begin, end)
// of the file; stops at the first that does not fit.
template <typename Each>
void for_each_box(const Reader& r, std::uint64_t begin, std::uint64_t end, Each each)
{
    while (begin + BOX_HEADER_BYTES <= end) {
        const std::string h = r.read(begin, BOX_HEADER_BYTES);
        if (h.size() < BOX_HEADER_BYTES) return;
        const std::uint64_t size = be32(h, 0);
        if (size < BOX_HEADER_BYTES || size > end - begin) return;
        each(h.substr(4, 4), begin, size);
        begin += size;
    }
}

// The playback item of one freeform ("----") ilst item, read whole: its name box and its
// data boxes' values.
void read_freeform_item(const Reader& r, std::uint64_t at, std::uint64_t size, Layout& layout)
{
    if (size > MAX_PLAYBACK_ITEM_BYTES) return;
    const std::string item = r.read(at, static_cast<std::size_t>(size));
    std::string name;
    std::vector<std::string> values;
    for (std::uint64_t child = BOX_HEADER_BYTES; child + BOX_HEADER_BYTES <= item.size();) {
        const std::uint64_t child_size = be32(item, child);
        if (child_size < BOX_HEADER_BYTES || child_size > item.size() - child) break;
        const std::string type = item.substr(child + 4, 4);
        const std::uint64_t fields = BOX_HEADER_BYTES + (type == "data" ? DATA_FIELDS_BYTES : FULL_BOX_FIELDS_BYTES);
        if (child_size >= fields) {
            if (type == "name") name = item.substr(child + fields, child_size - fields);
            if (type == "data") values.push_back(item.substr(child + fields, child_size - fields));
        }
        child += child_size;
    }
    if (!changes_playback(name)) return;
    for (const std::string& value : values) layout.playback.push_back(name + "=" + value);
}

// The playback items of the ilst in the udta box at [at, at + size): moov/udta/meta/ilst,
// where iTunes and TagLib keep them.
void read_playback_items(const Reader& r, std::uint64_t at, std::uint64_t size, Layout& layout)
{
    for_each_box(r, at + BOX_HEADER_BYTES, at + size,
                 [&](const std::string& type, std::uint64_t at, std::uint64_t size) {
                     if (type != "meta" || size < BOX_HEADER_BYTES + FULL_BOX_FIELDS_BYTES) return;
                     for_each_box(r, at + BOX_HEADER_BYTES + FULL_BOX_FIELDS_BYTES, at + size,
                                  [&](const std::string& type, std::uint64_t at, std::uint64_t size) {
                                      if (type != "ilst") return;
                                      for_each_box(r, at + BOX_HEADER_BYTES, at + size,
                                                   [&](const std::string& type, std::uint64_t at, std::uint64_t size) {
                                                       if (type == "----") read_freeform_item(r, at, size, layout);
                                                   });
                                  });
                 });
}

void walk_mp4(const Reader& r, Layout& layout, bool tags_only)
{
    bool has_moov = false, has_mdat = false;
    std::uint64_t offset = 0;
    while (offset < r.size()) {
        const std::string h = r.read(offset, 16);
        if (h.size() < 8) {
            layout.fault = "hộp MP4 bị cắt";
            return;
        }
        std::uint64_t size = be32(h, 0);
        std::uint64_t header = 8;
        if (size == 1) {
            if (h.size() < 16) {
                layout.fault = "hộp MP4 bị cắt";
                return;
            }
            size = be64(h, 8);
            header = 16;
        } else if (size == 0) {
            size = r.size() - offset;
        }
        for (int i = 4; i < 8; ++i)
            if (std::uint8_t(h[i]) < 32 || std::uint8_t(h[i]) > 126) {
                layout.fault = offset == 0 ? "không có cấu trúc hộp MP4" : "tên hộp MP4 không hợp lệ";
                return;
            }
        if (size < header || size > r.size() - offset) {
            layout.fault = "hộp " + h.substr(4, 4) + " vượt quá cuối file";
            return;
        }
        const std::string type = h.substr(4, 4);
        if (type == "mdat") {
            has_mdat = true;
            layout.payload.push_back({offset + header, size - header});
        } else if (type == "moov") {
            has_moov = true;
            // The tags live in moov/udta (and moov/meta); sample tables are not tags. The items
            // that change playback matter only to a write's checks.
            for_each_box(r, offset + header, offset + size,
                         [&](const std::string& child, std::uint64_t at, std::uint64_t child_size) {
                             if (child == "udta" || child == "meta") note_tag(layout, child_size);
                             if (child == "udta" && !tags_only) read_playback_items(r, at, child_size, layout);
                         });
        }
        offset += size;
    }
    if (!has_moov || !has_mdat) layout.fault = "thiếu hộp moov hoặc mdat";
}

// The kind the file's first bytes name, for readers that detect by content.
std::optional<Container> sniff(const Reader& r)
{
    const std::string h = r.read(0, 36);
    if (h.compare(0, 3, "ID3") == 0) return Container::Mpeg;  // the ID3 header is all a reader needs checked
    if (h.compare(0, 4, "RIFF") == 0) return Container::Wave;
    if (h.compare(0, 4, "FORM") == 0) return Container::Aiff;
    if (h.compare(0, 4, "fLaC") == 0) return Container::Flac;
    if (h.compare(0, 4, "OggS") == 0) return h.find("OpusHead") != std::string::npos ? Container::OggOpus : Container::OggVorbis;
    if (h.size() >= 8 && h.compare(4, 4, "ftyp") == 0) return Container::Mp4;
    return std::nullopt;
}

[[noreturn]] void throw_tag_too_large(const std::string& shown)
{
    throw errors::RuntimeError("Không đọc được tag của " + file_name_of(shown) +
                               ": vùng tag lớn hơn 64 MB, quá lớn đối với một file nhạc.");
}

}  // namespace

void apply_patches(const Patches& patches, std::uint64_t offset, std::string& block)
{
    for (const Patch& p : patches) {
        const std::uint64_t begin = std::max(offset, p.offset);
        const std::uint64_t end = std::min<std::uint64_t>(offset + block.size(), p.offset + p.bytes.size());
        if (begin < end) std::memcpy(block.data() + (begin - offset), p.bytes.data() + (begin - p.offset), end - begin);
    }
}

Reader::Reader(const std::string& path, const std::string& shown, const Patches* patches)
    : fd_(open_regular(path, shown)), shown_(shown), patches_(patches)
{
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) throw_system_failure("Không đọc được", shown, errno);
    size_ = static_cast<std::uint64_t>(st.st_size);
}

std::string Reader::read(std::uint64_t offset, std::size_t length) const
{
    std::string out(length, '\0');
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd_.get(), out.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_system_failure("Không đọc được", shown_, errno);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    if (patches_ != nullptr) apply_patches(*patches_, offset, out);
    return out;
}

Layout walk(const Reader& r, Container kind, bool tags_only)
{
    Layout layout;
    switch (kind) {
    case Container::Mpeg: walk_mpeg(r, layout); break;
    case Container::Wave: walk_chunks(r, layout, false); break;
    case Container::Aiff: walk_chunks(r, layout, true); break;
    case Container::Flac: walk_flac(r, layout); break;
    case Container::OggVorbis:
    case Container::OggOpus: walk_ogg(r, layout, kind, tags_only); break;
    case Container::Mp4:
        walk_mp4(r, layout, tags_only);
        break;
    }
    return layout;
}

const char* kind_label(Container kind)
{
    switch (kind) {
    case Container::Mpeg: return "MP3";
    case Container::Wave: return "WAVE";
    case Container::Aiff: return "AIFF";
    case Container::Flac: return "FLAC";
    case Container::OggVorbis: return "Ogg Vorbis";
    case Container::OggOpus: return "Ogg Opus";
    case Container::Mp4: return "MP4";
    }
    return "audio";
}

void throw_not_regular(const std::string& shown)
{
    throw errors::RuntimeError("Không mở được " + file_name_of(shown) +
                               ": đây không phải file thường (thư mục, FIFO hay thiết bị).");
}

void require_regular_file(const std::string& path, const std::string& shown)
{
    regular_file::Kind kind = regular_file::Kind::Missing;
    try {
        kind = regular_file::kind_of(path);
    } catch (const std::filesystem::filesystem_error& e) {
        throw_system_failure("Không đọc được file", shown, e.code().value());
    }
    switch (kind) {
    case regular_file::Kind::Regular: return;
    case regular_file::Kind::Missing: throw errors::RuntimeError("Không tìm thấy file: " + file_name_of(shown));
    case regular_file::Kind::Folder:
        throw errors::RuntimeError("Không đọc được file " + file_name_of(shown) + ": đây là thư mục.");
    case regular_file::Kind::NotRegular: throw_not_regular(shown);
    }
}

void check_tag_sizes(const std::string& path, const std::string& shown)
{
    const Reader r(path, shown);
    const auto kind = sniff(r);
    if (!kind) return;
    Layout layout;
    if (*kind == Container::Mpeg)
        tags_from(r, 0, layout);  // the ID3 headers are all a reader needs checked
    else
        layout = walk(r, *kind, /*tags_only=*/true);
    if (layout.largest_tag > MAX_TAG_BYTES) throw_tag_too_large(shown);
}

Layout checked_layout(const std::string& path, Container kind, const std::string& shown)
{
    const Reader r(path, shown);
    Layout layout = walk(r, kind);
    if (layout.largest_tag > MAX_TAG_BYTES) throw_tag_too_large(shown);
    if (!layout.fault.empty())
        throw errors::RuntimeError("Không ghi tag vào " + file_name_of(shown) + ": nội dung không phải " + kind_label(kind) +
                                 " hợp lệ (" + layout.fault + "); file được giữ nguyên.");
    return layout;
}

std::vector<ByteRange> checked_payload(const std::string& path, Container kind, const std::string& shown)
{
    return checked_layout(path, kind, shown).payload;
}

bool changes_playback(std::string_view name)
{
    // Compared as decoders compare them: exactly.
    return std::find(std::begin(PLAYBACK_ITEM_NAMES), std::end(PLAYBACK_ITEM_NAMES), name) !=
           std::end(PLAYBACK_ITEM_NAMES);
}

bool changes_playback_key(std::string_view mp4_key)
{
    if (!mp4_key.starts_with("----:")) return false;
    const std::size_t colon = mp4_key.rfind(':');
    return colon > 4 && changes_playback(mp4_key.substr(colon + 1));
}

const char* bare_aac_label(BareAac form)
{
    return form == BareAac::Adif ? "ADIF" : "ADTS";
}

std::optional<BareAac> bare_aac_stream(const std::string& path, const std::string& shown)
{
    const Reader r(path, shown);
    Layout layout;
    // No search behind foreign bytes: AAC frames are no MPEG frames, so it would run on
    // through the stream.
    const std::uint64_t start = tags_from(r, 0, layout);
    if (!layout.fault.empty()) return std::nullopt;
    const std::string h = r.read(start, 4);
    if (h.size() < 4) return std::nullopt;
    if (h == "ADIF") return BareAac::Adif;
    // An ADTS header: twelve set sync bits, then the MPEG version bit and a layer of 0.
    if (std::uint8_t(h[0]) == 0xFF && (std::uint8_t(h[1]) & 0xF6) == 0xF0) return BareAac::Adts;
    return std::nullopt;
}

}  // namespace audio_container
