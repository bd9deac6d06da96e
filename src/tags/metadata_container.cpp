// The safe replace that stands between TagLib and the user's files. TagLib reports
// success after short writes (a full disk), so a change that keeps the file's length is
// written in place only when the changed file still walks as a sound file with its audio
// bytes untouched, and any other change is made on a copy whose structure is walked and
// whose audio bytes are compared with the original's before the copy takes the original's
// place. The comparison is left out only where the copy's audio is known byte for byte: our
// own checked writes put it there and TagLib, watched while it edits the copy, neither wrote
// over it nor moved it. The structure walk itself is the container checks'
// (container/audio_container.h).

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <random>
#include <optional>
#include <vector>

#include <taglib/tfilestream.h>
#include <taglib/tiostream.h>

#include "base/errors.h"
#include "base/file_safety.h"
#include "base/regular_file.h"
#include "tags/metadata.h"
#include "tags/metadata_internal.h"

namespace metadata::internal {

namespace {

// The walk over the file's structure, and the reads it works on, seen through writes not
// yet made when the in-place writer asks.
using audio_container::apply_patches;
using audio_container::Layout;
using audio_container::Patch;
using audio_container::Patches;
using audio_container::Reader;
using audio_container::walk;

constexpr std::size_t COMPARE_BLOCK_BYTES = 1 << 20;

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

// TagLib's own file stream over the tagged copy, noting what TagLib does to it: each range it
// writes over, and the first offset from which it moves bytes (an insert or removal that
// changes the length, a truncation). Writes TagLib's stream makes inside its own inserts and
// removals are noted too, which only adds ranges at or after the one already noted.
class WatchedStream : public TagLib::FileStream {
public:
    explicit WatchedStream(const std::string& path) : TagLib::FileStream(path.c_str()) {}

    void writeBlock(const TagLib::ByteVector& data) override
    {
        wrote(static_cast<std::uint64_t>(std::max(0L, tell())), data.size());
        TagLib::FileStream::writeBlock(data);
    }
    void insert(const TagLib::ByteVector& data, unsigned long start, unsigned long replace) override
    {
        if (data.size() == replace)
            wrote(start, replace);
        else
            moved_from(start);
        TagLib::FileStream::insert(data, start, replace);
    }
    void removeBlock(unsigned long start, unsigned long length) override
    {
        if (length > 0) moved_from(start);
        TagLib::FileStream::removeBlock(start, length);
    }
    void truncate(long length) override
    {
        moved_from(static_cast<std::uint64_t>(std::max(0L, length)));
        TagLib::FileStream::truncate(length);
    }

    // Whether TagLib left every byte of `ranges` where it was and as it was.
    bool left_alone(const std::vector<ByteRange>& ranges) const
    {
        for (const ByteRange& r : ranges) {
            if (r.length == 0) continue;
            if (moved_from_ < r.offset + r.length) return false;
            for (const ByteRange& w : written_)
                if (w.offset < r.offset + r.length && r.offset < w.offset + w.length) return false;
        }
        return true;
    }

private:
    void wrote(std::uint64_t offset, std::uint64_t length)
    {
        if (length > 0) written_.push_back({offset, length});
    }
    void moved_from(std::uint64_t offset) { moved_from_ = std::min(moved_from_, offset); }

    std::vector<ByteRange> written_;
    std::uint64_t moved_from_ = UINT64_MAX;
};

// Where the bytes of the original's `payload` stand in a copy made of its `body` ranges put
// one after another; none when a payload range does not lie inside one body range.
std::optional<std::vector<ByteRange>> payload_in_copy(const std::vector<ByteRange>& payload,
                                                      const std::vector<ByteRange>& body)
{
    std::vector<ByteRange> placed;
    for (const ByteRange& p : payload) {
        std::uint64_t at = 0;
        bool found = false;
        for (const ByteRange& b : body) {
            if (p.offset >= b.offset && p.offset + p.length <= b.offset + b.length) {
                placed.push_back({at + (p.offset - b.offset), p.length});
                found = true;
                break;
            }
            at += b.length;
        }
        if (!found) return std::nullopt;
    }
    return placed;
}

CopyWrittenHook& copy_written_hook()
{
    static CopyWrittenHook hook;
    return hook;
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

std::uint32_t chunk_size(const unsigned char* header, bool big_endian)
{
    if (big_endian)
        return (std::uint32_t{header[4]} << 24) | (std::uint32_t{header[5]} << 16) | (std::uint32_t{header[6]} << 8) |
               header[7];
    return (std::uint32_t{header[7]} << 24) | (std::uint32_t{header[6]} << 16) | (std::uint32_t{header[5]} << 8) |
           header[4];
}

// The chunks of a RIFF WAVE or AIFF file whose tags TagLib rewrites, and all the others, each
// in file order; false when the file is anything but a clean sequence of chunks (then it is
// copied as it is). TagLib rewrites a tag chunk by removing it, which moves every byte after
// it in small steps, and then appends the new one: with the tag chunks already last, the
// removal moves nothing but tags.
bool split_tag_chunks(int fd, Container kind, std::uint64_t file_size, std::vector<ByteRange>& body,
                      std::vector<ByteRange>& tags)
{
    if (kind != Container::Wave && kind != Container::Aiff) return false;
    const bool big_endian = kind == Container::Aiff;
    unsigned char head[12];
    if (::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return false;
    if (std::memcmp(head, big_endian ? "FORM" : "RIFF", 4) != 0) return false;
    body.push_back({0, 12});
    std::uint64_t offset = 12;
    while (offset < file_size) {
        unsigned char header[12];
        const ssize_t got = ::pread(fd, header, sizeof header, static_cast<off_t>(offset));
        if (got < 8) return false;
        const std::uint64_t size = chunk_size(header, big_endian);
        const std::uint64_t length = 8 + size + (size & 1);
        // A last chunk without its pad byte is common; anything else running past the end is not
        // a chunk sequence.
        const std::uint64_t kept = std::min(length, file_size - offset);
        if (kept < 8 + size) return false;
        const bool id3 = std::memcmp(header, "ID3 ", 4) == 0 || std::memcmp(header, "id3 ", 4) == 0;
        const bool info =
            !big_endian && std::memcmp(header, "LIST", 4) == 0 && got == 12 && std::memcmp(header + 8, "INFO", 4) == 0;
        (id3 || info ? tags : body).push_back({offset, kept});
        offset += kept;
    }
    // A chunk without its pad byte followed by one moved after it would put that one off by a
    // byte.
    for (const auto* ranges : {&body, &tags})
        for (const ByteRange& range : *ranges)
            if (range.length % 2 != 0) return false;
    return true;
}

// Copies `ranges` of `from` to the end of `to`, in order.
void copy_ranges(int from, int to, const std::vector<ByteRange>& ranges, const std::string& shown)
{
    std::vector<char> buffer(COMPARE_BLOCK_BYTES);
    for (const ByteRange& range : ranges) {
        std::uint64_t done = 0;
        while (done < range.length) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), range.length - done));
            const ssize_t n = ::pread(from, buffer.data(), want, static_cast<off_t>(range.offset + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_system_failure("Không đọc được", shown, errno);
            }
            if (n == 0)
                throw errors::RuntimeError("Không đọc được " + file_name_of(shown) + ": file ngắn hơn lúc đầu.");
            write_all(to, buffer.data(), static_cast<std::size_t>(n), "Không ghi được bản sao của", shown);
            done += static_cast<std::size_t>(n);
        }
    }
}

std::string real_path(const std::string& path)
{
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) throw_system_failure("Không mở được", path, errno);
    return buffer;
}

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
bool write_in_place(const std::string& target, const std::string& shown, Container kind, const Layout& original_layout,
                    const struct stat& original, const Patches& patches)
{
    const std::vector<ByteRange>& payload = original_layout.payload;
    const Reader before(target, shown);
    {
        const Reader after(target, shown, &patches);
        const Layout layout = walk(after, kind);
        if (!layout.fault.empty() || layout.payload != payload || layout.playback != original_layout.playback)
            return false;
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
            layout.payload != payload || layout.playback != original_layout.playback)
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

// Whether the copy's write may have run out of room: the folder's disk has no room left
// for another copy of the file, or the copy reached the process's file-size limit.
bool ran_out_of_room(const std::string& folder, std::uint64_t copy_size, const struct stat& original)
{
    struct statvfs disk {};
    if (::statvfs(folder.c_str(), &disk) == 0 &&
        static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize < static_cast<std::uint64_t>(original.st_size))
        return true;
    struct rlimit limit {};
    return ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && copy_size >= limit.rlim_cur;
}

// Why a tagged copy that fails its checks fails them, in words true of this file: a full
// disk only where the disk (or the file-size limit) is full; otherwise the copy either does
// not walk as its kind, or TagLib took bytes this file keeps for its audio for its tag (a
// layout TagLib reads otherwise than decoders do).
std::string copy_fault(const Layout& copy, Container kind, const std::string& folder, std::uint64_t copy_size,
                       const struct stat& original)
{
    if (ran_out_of_room(folder, copy_size, original))
        return "bản ghi thử không giữ nguyên dữ liệu âm thanh (ổ đĩa đầy hoặc lỗi ghi)";
    if (!copy.fault.empty())
        return std::string("bản ghi thử không còn là file ") + kind_label(kind) + " hợp lệ (" + copy.fault + ")";
    return "bản ghi thử không giữ nguyên dữ liệu âm thanh (thư viện ghi tag đọc cấu trúc của file này khác và ghi "
           "tag đè lên phần âm thanh)";
}

// The names of the playback items a copy lost or changed.
std::string playback_names(const Layout& original, const Layout& copy)
{
    std::vector<std::string> names;
    for (const std::string& item : original.playback)
        if (std::find(copy.playback.begin(), copy.playback.end(), item) == copy.playback.end())
            names.push_back(item.substr(0, item.find('=')));
    for (const std::string& item : copy.playback)
        if (std::find(original.playback.begin(), original.playback.end(), item) == original.playback.end())
            names.push_back(item.substr(0, item.find('=')));
    if (names.empty())  // the same items in another order
        for (const std::string& item : original.playback) names.push_back(item.substr(0, item.find('=')));
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
    return joined;
}

}  // namespace

void rewrite_through_copy(const std::string& path, Container kind, const TagEdit& edit, bool in_place_allowed)
{
    require_regular_file(path, path);
    // Edit the file itself: a symbolic link is followed, so the link stays a link and its
    // target gets the new tags.
    const std::string target = real_path(path);
    if (kind == Container::Mp4)
        if (const auto bare = audio_container::bare_aac_stream(target, path))
            throw NoTagsHeldError("Không ghi tag vào " + file_name_of(path) + ": file là luồng AAC trần (" +
                                  audio_container::bare_aac_label(*bare) +
                                  "), không có chỗ chứa tag; file được giữ nguyên.");
    const Layout original_layout = audio_container::checked_layout(target, kind, path);
    const std::vector<ByteRange>& original_payload = original_layout.payload;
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
            if (write_in_place(target, path, kind, original_layout, original, trial.patches())) return;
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
    std::vector<ByteRange> body, tags;
    // Where the original's audio bytes stand in the copy, as our checked writes put them.
    std::optional<std::vector<ByteRange>> copied_payload;
    if (split_tag_chunks(source.get(), kind, static_cast<std::uint64_t>(original.st_size), body, tags) &&
        !tags.empty()) {
        copy_ranges(source.get(), copy_fd.get(), body, path);
        copy_ranges(source.get(), copy_fd.get(), tags, path);
        copied_payload = payload_in_copy(original_payload, body);
    } else {
        copy_content(source.get(), copy_fd.get(), path);
        copied_payload = original_payload;
    }
    ::fchmod(copy_fd.get(), original.st_mode & 07777);
    // Keep owner and group where the user may (root, or a group the user is in).
    if (::fchown(copy_fd.get(), original.st_uid, original.st_gid) != 0)
        (void)::fchown(copy_fd.get(), static_cast<uid_t>(-1), original.st_gid);
    if (copy_fd.close() != 0) throw_system_failure("Không ghi được bản sao của", path, errno);

    bool audio_left_alone = false;
    {
        WatchedStream watched(copy_path);
        if (!watched.isOpen() || watched.readOnly())
            throw errors::RuntimeError("Không ghi được bản sao của " + file_name_of(path) + ".");
        edit(copy_path, &watched);
        audio_left_alone = copied_payload && watched.left_alone(*copied_payload);
    }  // closed here: TagLib's last buffered bytes are in the copy before it is read
    if (copy_written_hook()) copy_written_hook()(copy_path);

    // The written copy must still be a sound file of its kind holding the very same audio
    // bytes; TagLib reports success after a short write (a full disk), so only these checks
    // tell. Audio TagLib neither wrote over nor moved is the copy we wrote and checked, at the
    // places the walk must find it; any other is compared with the original's byte for byte.
    {
        const Reader before(target, path);
        const Reader after(copy_path, path);
        const Layout layout = walk(after, kind);
        const bool known = audio_left_alone && layout.payload == *copied_payload;
        if (!layout.fault.empty() || (!known && !same_payload(before, original_payload, after, layout.payload)))
            throw errors::RuntimeError("Không ghi được tag vào " + file_name_of(path) + ": " +
                                       copy_fault(layout, kind, folder, after.size(), original) +
                                       "; file gốc được giữ nguyên.");
        if (layout.playback != original_layout.playback)
            throw errors::RuntimeError("Không ghi được tag vào " + file_name_of(path) +
                                       ": bản ghi thử không giữ nguyên thông tin phát của âm thanh (" +
                                       playback_names(original_layout, layout) + "); file gốc được giữ nguyên.");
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

void _set_copy_written_hook(CopyWrittenHook hook)
{
    copy_written_hook() = std::move(hook);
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