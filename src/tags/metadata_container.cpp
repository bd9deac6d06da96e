// The container checks that stand between TagLib and the user's files. TagLib trusts the
// sizes it reads (a truncated RIFF data chunk, an ID3 header longer than the file), does
// not check a RIFF file's magic, and reports success after short writes. So every write
// is made on a copy whose structure and audio bytes are compared with the original's
// before the copy takes the original's place, and every reader first makes sure the
// file is a regular file whose tag areas are of a size a music file can have.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <random>
#include <vector>

#include <taglib/tiostream.h>

#include "base/errors.h"
#include "base/file_safety.h"
#include "base/regular_file.h"
#include "tags/metadata_internal.h"

namespace metadata::internal {

namespace {

constexpr std::size_t COMPARE_BLOCK_BYTES = 1 << 20;
constexpr std::uint64_t ID3V1_BYTES = 128;
constexpr std::uint64_t APE_FOOTER_BYTES = 32;
constexpr std::uint64_t ID3V2_HEADER_BYTES = 10;
constexpr std::uint64_t OGG_PAGE_HEADER_BYTES = 27;
constexpr std::uint8_t ID3V2_FOOTER_FLAG = 0x10;

// Bytes written over a file, in the order they were written.
struct Patch {
    std::uint64_t offset = 0;
    std::string bytes;
};
using Patches = std::vector<Patch>;

void apply_patches(const Patches& patches, std::uint64_t offset, std::string& block)
{
    for (const Patch& p : patches) {
        const std::uint64_t begin = std::max(offset, p.offset);
        const std::uint64_t end = std::min<std::uint64_t>(offset + block.size(), p.offset + p.bytes.size());
        if (begin < end) std::memcpy(block.data() + (begin - offset), p.bytes.data() + (begin - p.offset), end - begin);
    }
}

// Positioned reads of one open file, seen through `patches` when given; a read error
// throws, a read past the end comes back short.
class Reader {
public:
    Reader(const std::string& path, const std::string& shown, const Patches* patches = nullptr)
        : fd_(open_regular(path, shown)), shown_(shown), patches_(patches)
    {
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0) throw_system_failure("Không đọc được", shown, errno);
        size_ = static_cast<std::uint64_t>(st.st_size);
    }
    std::uint64_t size() const { return size_; }

    std::string read(std::uint64_t offset, std::size_t length) const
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

private:
    static regular_file::Descriptor open_regular(const std::string& path, const std::string& shown)
    {
        try {
            return regular_file::open_for_reading(path);
        } catch (const regular_file::NotRegularFile&) {
            throw_not_regular(shown);
        } catch (const std::system_error& e) {
            throw_system_failure("Không đọc được", shown, e.code().value());
        }
    }

    regular_file::Descriptor fd_;
    std::string shown_;
    const Patches* patches_ = nullptr;
    std::uint64_t size_ = 0;
};

// A TagLib stream over the file that reads it and keeps what TagLib writes in memory.
// Anything that would change the file's length (an insert of another size, a removal,
// a write past the end, a truncation) only marks the stream as resized: such a write
// goes through a copy instead, and from then on the stream reads and writes nothing so
// TagLib can finish quickly.
class RecordingStream : public TagLib::IOStream {
public:
    RecordingStream(const std::string& path, const std::string& shown) : path_(path), reader_(path, shown) {}

    TagLib::FileName name() const override { return path_.c_str(); }
    TagLib::ByteVector readBlock(unsigned long length) override
    {
        if (resized_ || position_ >= size()) return {};
        const std::string block = view().read(position_, static_cast<std::size_t>(std::min<std::uint64_t>(length, size() - position_)));
        position_ += block.size();
        return TagLib::ByteVector(block.data(), static_cast<unsigned int>(block.size()));
    }
    void writeBlock(const TagLib::ByteVector& data) override
    {
        if (resized_) return;
        if (position_ + data.size() > size()) {
            resized_ = true;
            return;
        }
        patches_.push_back({position_, std::string(data.data(), data.size())});
        position_ += data.size();
    }
    void insert(const TagLib::ByteVector& data, unsigned long start, unsigned long replace) override
    {
        if (data.size() != replace) {
            resized_ = true;
            return;
        }
        position_ = start;
        writeBlock(data);
    }
    void removeBlock(unsigned long, unsigned long length) override
    {
        if (length > 0) resized_ = true;
    }
    bool readOnly() const override { return false; }
    bool isOpen() const override { return true; }
    void seek(long offset, Position p) override
    {
        const long base = p == Beginning ? 0 : p == Current ? static_cast<long>(position_) : static_cast<long>(size());
        position_ = static_cast<std::uint64_t>(std::max(0L, base + offset));
    }
    long tell() const override { return static_cast<long>(position_); }
    long length() override { return static_cast<long>(size()); }
    void truncate(long length) override
    {
        if (static_cast<std::uint64_t>(length) != size()) resized_ = true;
    }

    bool resized() const { return resized_; }
    const Patches& patches() const { return patches_; }

private:
    std::uint64_t size() const { return reader_.size(); }
    // Reads see the writes made so far, as they would in the file.
    struct View {
        const Reader& reader;
        const Patches& patches;
        std::string read(std::uint64_t offset, std::size_t length) const
        {
            std::string block = reader.read(offset, length);
            apply_patches(patches, offset, block);
            return block;
        }
    };
    View view() const { return View{reader_, patches_}; }

    std::string path_;
    Reader reader_;
    Patches patches_;
    std::uint64_t position_ = 0;
    bool resized_ = false;
};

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

// What a walk over the file's structure found.
struct Layout {
    std::vector<ByteRange> payload;  // the audio bytes, in file order
    std::uint64_t largest_tag = 0;   // the largest tag area the headers declare
    std::string fault;               // why the file is not a sound file of its kind ("" when it is)
};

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

void walk_mpeg(const Reader& r, Layout& layout)
{
    const std::uint64_t start = id3v2_length(r, 0, layout);
    if (!layout.fault.empty()) return;
    const std::uint64_t end = end_before_trailing_tags(r, start, layout);
    if (!layout.fault.empty()) return;
    if (end <= start) {
        layout.fault = "không có dữ liệu âm thanh";
        return;
    }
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

void walk_mp4(const Reader& r, Layout& layout)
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
            // The tags live in moov/udta (and moov/meta); sample tables are not tags.
            std::uint64_t child = offset + header;
            while (child + 8 <= offset + size) {
                const std::string ch = r.read(child, 8);
                const std::uint64_t child_size = be32(ch, 0);
                if (child_size < 8 || child + child_size > offset + size) break;
                if (ch.compare(4, 4, "udta") == 0 || ch.compare(4, 4, "meta") == 0) note_tag(layout, child_size);
                child += child_size;
            }
        }
        offset += size;
    }
    if (!has_moov || !has_mdat) layout.fault = "thiếu hộp moov hoặc mdat";
}

// `tags_only`: stop once the tag areas are known (a reader needs no more).
Layout walk(const Reader& r, Container kind, bool tags_only = false)
{
    Layout layout;
    switch (kind) {
    case Container::Mpeg: walk_mpeg(r, layout); break;
    case Container::Wave: walk_chunks(r, layout, false); break;
    case Container::Aiff: walk_chunks(r, layout, true); break;
    case Container::Flac: walk_flac(r, layout); break;
    case Container::OggVorbis:
    case Container::OggOpus: walk_ogg(r, layout, kind, tags_only); break;
    case Container::Mp4: walk_mp4(r, layout); break;
    }
    return layout;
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

// A stream over a list of byte ranges of one file.
class RangeCursor {
public:
    RangeCursor(const Reader& r, const std::vector<ByteRange>& ranges) : r_(r), ranges_(ranges) {}
    std::string next(std::size_t max)
    {
        while (index_ < ranges_.size() && used_ == ranges_[index_].length) {
            ++index_;
            used_ = 0;
        }
        if (index_ >= ranges_.size()) return {};
        const std::uint64_t left = ranges_[index_].length - used_;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, max));
        std::string block = r_.read(ranges_[index_].offset + used_, n);
        used_ += block.size();
        if (block.size() < n) used_ = ranges_[index_].length;  // short: the comparison then fails
        return block;
    }

private:
    const Reader& r_;
    const std::vector<ByteRange>& ranges_;
    std::size_t index_ = 0;
    std::uint64_t used_ = 0;
};

std::uint64_t total_length(const std::vector<ByteRange>& ranges)
{
    std::uint64_t total = 0;
    for (const auto& range : ranges) total += range.length;
    return total;
}

bool same_payload(const Reader& a, const std::vector<ByteRange>& ra, const Reader& b, const std::vector<ByteRange>& rb)
{
    if (total_length(ra) != total_length(rb)) return false;
    RangeCursor ca(a, ra), cb(b, rb);
    std::string pending_a, pending_b;
    for (;;) {
        if (pending_a.empty()) pending_a = ca.next(COMPARE_BLOCK_BYTES);
        if (pending_b.empty()) pending_b = cb.next(COMPARE_BLOCK_BYTES);
        if (pending_a.empty() || pending_b.empty()) return pending_a.empty() && pending_b.empty();
        const std::size_t n = std::min(pending_a.size(), pending_b.size());
        if (std::memcmp(pending_a.data(), pending_b.data(), n) != 0) return false;
        pending_a.erase(0, n);
        pending_b.erase(0, n);
    }
}

// A new hidden file ".stem.tarnov-XXXXXXXX.ext" in `folder`; never an existing file.
int create_temp(const std::string& folder, const std::string& target_name, const std::string& shown, std::string& out)
{
    int fd = -1;
    out = fresh_hidden_name(
        folder, target_name, TEMP_WRITE_INFIX, "Không tạo được bản sao tạm cho", shown, [&](const std::string& candidate) {
            fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
            return fd >= 0;
        });
    return fd;
}

void copy_content(int from, int to, const std::string& shown)
{
    std::vector<char> buffer(COMPARE_BLOCK_BYTES);
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_system_failure("Không đọc được", shown, errno);
        }
        if (n == 0) break;
        write_all(to, buffer.data(), static_cast<std::size_t>(n), "Không ghi được bản sao của", shown);
    }
}

std::string real_path(const std::string& path)
{
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) throw_system_failure("Không mở được", path, errno);
    return buffer;
}

}  // namespace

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
        id3v2_length(r, 0, layout);
    else
        layout = walk(r, *kind, /*tags_only=*/true);
    if (layout.largest_tag > MAX_TAG_BYTES) throw_tag_too_large(shown);
}

std::vector<ByteRange> checked_payload(const std::string& path, Container kind, const std::string& shown)
{
    const Reader r(path, shown);
    const Layout layout = walk(r, kind);
    if (layout.largest_tag > MAX_TAG_BYTES) throw_tag_too_large(shown);
    if (!layout.fault.empty())
        throw errors::RuntimeError("Không ghi tag vào " + file_name_of(shown) + ": nội dung không phải " + kind_label(kind) +
                                 " hợp lệ (" + layout.fault + "); file được giữ nguyên.");
    return layout.payload;
}

namespace {

void pwrite_all(int fd, const std::string& bytes, std::uint64_t offset, const std::string& shown)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_system_failure("Không ghi được tag vào", shown, errno);
        }
        done += static_cast<std::size_t>(n);
    }
}

bool unchanged_since(const std::string& target, const struct stat& original)
{
    struct stat now {};
    return ::stat(target.c_str(), &now) == 0 && now.st_ino == original.st_ino && now.st_dev == original.st_dev &&
           now.st_size == original.st_size && now.st_mtim.tv_sec == original.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == original.st_mtim.tv_nsec;
}

[[noreturn]] void throw_changed_meanwhile(const std::string& shown)
{
    throw errors::RuntimeError("Không ghi được tag vào " + file_name_of(shown) +
                               ": file vừa bị chương trình khác thay đổi; hãy thử lại.");
}

// Writes TagLib's same-length changes into the file itself, when they leave the file
// sound and its audio bytes as they were; false when they do not (the caller then takes
// the copy). The bytes they cover are kept, and put back when a write fails.
bool write_in_place(const std::string& target, const std::string& shown, Container kind,
                    const std::vector<ByteRange>& payload, const struct stat& original, const Patches& patches)
{
    const Reader before(target, shown);
    {
        const Reader after(target, shown, &patches);
        const Layout layout = walk(after, kind);
        if (!layout.fault.empty() || layout.payload != payload) return false;
        std::vector<ByteRange> touched;
        for (const Patch& p : patches)
            for (const ByteRange& r : payload) {
                const std::uint64_t begin = std::max(p.offset, r.offset);
                const std::uint64_t end = std::min<std::uint64_t>(p.offset + p.bytes.size(), r.offset + r.length);
                if (begin < end) touched.push_back({begin, end - begin});
            }
        if (!same_payload(before, touched, after, touched)) return false;
    }
    if (!unchanged_since(target, original)) throw_changed_meanwhile(shown);

    std::vector<Patch> backup;
    for (const Patch& p : patches) backup.push_back({p.offset, before.read(p.offset, p.bytes.size())});
    Fd out(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
    if (out.get() < 0) throw_system_failure("Không ghi được tag vào", shown, errno);
    try {
        for (const Patch& p : patches) pwrite_all(out.get(), p.bytes, p.offset, shown);
        if (::fsync(out.get()) != 0) throw_system_failure("Không ghi được tag vào", shown, errno);
        const Reader written(target, shown);
        const Layout layout = walk(written, kind);
        if (written.size() != static_cast<std::uint64_t>(original.st_size) || !layout.fault.empty() ||
            layout.payload != payload)
            throw errors::RuntimeError("Không ghi được tag vào " + file_name_of(shown) +
                                       ": tag ghi vào file không đúng như đã kiểm tra.");
    } catch (...) {
        for (auto it = backup.rbegin(); it != backup.rend(); ++it) {
            const Patch& b = *it;
            (void)::pwrite(out.get(), b.bytes.data(), b.bytes.size(), static_cast<off_t>(b.offset));
        }
        (void)::fsync(out.get());
        throw;
    }
    if (out.close() != 0) throw_system_failure("Không ghi được tag vào", shown, errno);
    return true;
}

}  // namespace

void rewrite_through_copy(const std::string& path, Container kind, const TagEdit& edit, bool in_place_allowed)
{
    require_regular_file(path, path);
    // Edit the file itself: a symbolic link is followed, so the link stays a link and its
    // target gets the new tags.
    const std::string target = real_path(path);
    const std::vector<ByteRange> original_payload = checked_payload(target, kind, path);
    // Replacing the file needs only a writable folder; a file the user may not write
    // must still be refused.
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
        throw_system_failure("Không ghi được tag vào", path, errno);

    struct stat original {};
    if (::stat(target.c_str(), &original) != 0) throw_system_failure("Không đọc được", path, errno);
    // A tag that fits the room the file already has changes no length: written in place,
    // it costs no copy of the audio.
    if (in_place_allowed) {
        RecordingStream trial(target, path);
        try {
            edit(target, &trial);
        } catch (...) {
            // TagLib saw a stream that stopped reading once resized; the copy tells.
            if (!trial.resized()) throw;
        }
        if (!trial.resized()) {
            if (trial.patches().empty()) return;
            if (write_in_place(target, path, kind, original_payload, original, trial.patches())) return;
        }
    }

    Fd source(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) throw_system_failure("Không đọc được", path, errno);
    if (::fstat(source.get(), &original) != 0) throw_system_failure("Không đọc được", path, errno);

    const std::string folder = folder_of(target);
    TempName temp;
    std::string copy_path;
    Fd copy_fd(create_temp(folder, file_name_of(target), path, copy_path));
    temp.set(copy_path);
    copy_content(source.get(), copy_fd.get(), path);
    ::fchmod(copy_fd.get(), original.st_mode & 07777);
    // Keep owner and group where the user may (root, or a group the user is in).
    if (::fchown(copy_fd.get(), original.st_uid, original.st_gid) != 0)
        (void)::fchown(copy_fd.get(), static_cast<uid_t>(-1), original.st_gid);
    if (copy_fd.close() != 0) throw_system_failure("Không ghi được bản sao của", path, errno);

    edit(copy_path, nullptr);

    // The written copy must still be a sound file of its kind holding the very same audio
    // bytes; TagLib reports success after a short write (a full disk), so only this
    // comparison tells.
    {
        const Reader before(target, path);
        const Reader after(copy_path, path);
        const Layout layout = walk(after, kind);
        if (!layout.fault.empty() || !same_payload(before, original_payload, after, layout.payload))
            throw errors::RuntimeError("Không ghi được tag vào " + file_name_of(path) +
                                       ": bản ghi thử không giữ nguyên dữ liệu âm thanh (ổ đĩa đầy hoặc lỗi ghi); "
                                       "file gốc được giữ nguyên.");
    }
    {
        Fd sync(::open(copy_path.c_str(), O_RDWR | O_CLOEXEC));
        if (sync.get() < 0 || ::fsync(sync.get()) != 0) throw_system_failure("Không ghi được bản sao của", path, errno);
        if (sync.close() != 0) throw_system_failure("Không ghi được bản sao của", path, errno);
    }
    // A file changed by someone else meanwhile would lose that change to the rename.
    if (!unchanged_since(target, original)) throw_changed_meanwhile(path);
    // One rename replaces the name: there is no moment without a file under it. Other hard
    // links to the old file keep the old content.
    if (::rename(copy_path.c_str(), target.c_str()) != 0) throw_system_failure("Không thay được file", path, errno);
    temp.release();
    sync_folder(folder);  // best effort: the replace itself has happened
}

}  // namespace metadata::internal

namespace metadata {

bool is_temporary_copy_name(std::string_view file_name)
{
    using namespace internal;
    if (file_name.size() < 2 || file_name.front() != '.') return false;
    const auto random_tail = [](std::string_view body, std::string_view infix) {
        if (body.size() < 2 + infix.size() + TEMP_RANDOM_LENGTH) return false;  // "." + stem + tail
        const std::string_view random = body.substr(body.size() - TEMP_RANDOM_LENGTH);
        const std::string_view before = body.substr(0, body.size() - TEMP_RANDOM_LENGTH);
        return before.ends_with(infix) && std::all_of(random.begin(), random.end(), [](char c) {
                   return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
               });
    };
    // The copy keeps its target's extension, or has none when the target had none.
    const std::string extension = split_name(file_name).extension;
    for (std::string_view body : {file_name.substr(0, file_name.size() - extension.size()), file_name})
        if (random_tail(body, TEMP_WRITE_INFIX) || random_tail(body, TEMP_COPY_INFIX)) return true;
    return false;
}

}  // namespace metadata
