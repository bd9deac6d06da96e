// Writing the editable tags and the cover: the per-family writers, the in-place write
// and the patch through a verified temporary copy.

#include "tags/metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>

#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/textidentificationframe.h>
#include <taglib/xiphcomment.h>

#include <QRegularExpression>

#include "base/errors.h"
#include "tags/metadata_internal.h"

namespace metadata {

using namespace internal;

namespace {

const char* const OWN_COMMENT_DESCRIPTION = "PellarinComment";
// trkn stores number and total as 16-bit fields.
constexpr int MAX_MP4_TRACK_FIELD = 65535;
constexpr std::size_t COPY_BUFFER_BYTES = 1 << 20;
constexpr int TEMP_NAME_ATTEMPTS = 100;

using FieldSet = std::set<std::string>;

bool selected(const FieldSet& fields, const char* name) { return fields.count(name) != 0; }

std::string field_value(const EditableMetadata& m, std::string_view name)
{
    if (name == "title") return m.title;
    if (name == "artist") return m.artist;
    if (name == "remixer") return m.remixer;
    if (name == "album") return m.album;
    if (name == "album_artist") return m.album_artist;
    if (name == "genre") return m.genre;
    if (name == "label") return m.label;
    if (name == "comment") return m.comment;
    if (name == "year") return m.year;
    if (name == "track_number") return m.track_number;
    return {};
}

std::string cover_mime_or_jpeg(const EditableMetadata& m) { return m.cover_mime.empty() ? "image/jpeg" : m.cover_mime; }

bool has_cover(const EditableMetadata& m) { return m.cover_data && !m.cover_data->empty(); }

TagLib::ByteVector to_vector(const Bytes& b)
{
    return TagLib::ByteVector(reinterpret_cast<const char*>(b.data()), static_cast<unsigned int>(b.size()));
}

// ---- ID3

void replace_id3_text(TagLib::ID3v2::Tag& tag, const char* frame_id, const std::string& value)
{
    tag.removeFrames(frame_id);
    const std::string text = _trim(value);
    if (text.empty()) return;
    auto* frame = new TagLib::ID3v2::TextIdentificationFrame(TagLib::ByteVector(frame_id), TagLib::String::UTF8);
    frame->setText(tl(text));
    tag.addFrame(frame);
}

void write_id3_metadata(TagLib::ID3v2::Tag& tag, const EditableMetadata& m, bool cover_changed, const FieldSet& fields)
{
    static constexpr std::pair<const char*, const char*> TEXT_FRAMES[] = {
        {"TIT2", "title"},  {"TPE1", "artist"}, {"TPE4", "remixer"}, {"TALB", "album"},        {"TPE2", "album_artist"},
        {"TCON", "genre"},  {"TPUB", "label"},  {"TDRC", "year"},    {"TRCK", "track_number"},
    };
    for (const auto& [id, name] : TEXT_FRAMES)
        if (selected(fields, name)) replace_id3_text(tag, id, field_value(m, name));

    if (selected(fields, "comment")) {
        // Drop only our own comment frames (any language); the energy comment and other
        // programs' comments stay in their order.
        const TagLib::ID3v2::FrameList frames = tag.frameList("COMM");
        for (auto* frame : frames) {
            auto* comment = dynamic_cast<TagLib::ID3v2::CommentsFrame*>(frame);
            if (comment != nullptr && comment->description() == OWN_COMMENT_DESCRIPTION) tag.removeFrame(frame);
        }
        const std::string text = _trim(m.comment);
        if (!text.empty()) {
            auto* frame = new TagLib::ID3v2::CommentsFrame(TagLib::String::UTF8);
            frame->setLanguage("eng");
            frame->setDescription(OWN_COMMENT_DESCRIPTION);
            frame->setText(tl(text));
            tag.addFrame(frame);
        }
    }
    if (!cover_changed) return;
    tag.removeFrames("APIC");
    if (!has_cover(m)) return;
    auto* picture = new TagLib::ID3v2::AttachedPictureFrame();
    picture->setTextEncoding(TagLib::String::UTF8);
    picture->setMimeType(tl(cover_mime_or_jpeg(m)));
    picture->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
    picture->setDescription("Cover");
    picture->setPicture(to_vector(*m.cover_data));
    tag.addFrame(picture);
}

// ---- MP4

void write_mp4_metadata(TagLib::MP4::Tag& tag, const EditableMetadata& m, bool cover_changed, const FieldSet& fields)
{
    const std::pair<TagLib::String, const char*> text_atoms[] = {
        {latin1("\251nam"), "title"}, {latin1("\251ART"), "artist"}, {latin1("\251alb"), "album"},
        {"aART", "album_artist"},     {latin1("\251gen"), "genre"},  {latin1("\251cmt"), "comment"},
        {latin1("\251day"), "year"},
        // Freeform atoms: TagLib stores a string list under a "----" name as UTF-8 data.
        {"----:com.apple.iTunes:REMIXER", "remixer"}, {"----:com.apple.iTunes:LABEL", "label"},
    };
    for (const auto& [atom, name] : text_atoms) {
        if (!selected(fields, name)) continue;
        tag.removeItem(atom);
        const std::string text = _trim(field_value(m, name));
        if (!text.empty()) tag.setItem(atom, TagLib::MP4::Item(TagLib::StringList(tl(text))));
    }
    if (selected(fields, "track_number")) {
        const auto pair = _parse_track_number(m.track_number);
        if (pair && (pair->first > MAX_MP4_TRACK_FIELD || pair->second > MAX_MP4_TRACK_FIELD))
            throw errors::ValueError("Số thứ tự bài quá lớn cho file MP4 (tối đa 65535): " + _trim(m.track_number));
        tag.removeItem("trkn");
        if (pair) tag.setItem("trkn", TagLib::MP4::Item(pair->first, pair->second));
    }
    if (!cover_changed) return;
    tag.removeItem("covr");
    if (!has_cover(m)) return;
    const auto format = m.cover_mime == "image/png" ? TagLib::MP4::CoverArt::PNG : TagLib::MP4::CoverArt::JPEG;
    TagLib::MP4::CoverArtList covers;
    covers.append(TagLib::MP4::CoverArt(format, to_vector(*m.cover_data)));
    tag.setItem("covr", TagLib::MP4::Item(covers));
}

// ---- Vorbis comments

// Names the reader also accepts for a field; a cleared field loses them too, or the
// reader would bring the old value back through them.
std::vector<const char*> read_aliases(std::string_view key)
{
    if (key == "REMIXER") return {"VERSION"};
    if (key == "ALBUMARTIST") return {"ALBUM ARTIST"};
    if (key == "LABEL") return {"ORGANIZATION", "PUBLISHER"};
    if (key == "COMMENT") return {"DESCRIPTION"};
    if (key == "DATE") return {"YEAR"};
    if (key == "TRACKNUMBER") return {"TRACK"};
    return {};
}

void replace_mapping_text(TagLib::Ogg::XiphComment& comment, const char* key, const std::string& value)
{
    // Xiph comments compare names without regard to case (TagLib keeps them upper case).
    comment.removeFields(key);
    const std::string text = _trim(value);
    if (text.empty()) {
        for (const char* alias : read_aliases(key)) comment.removeFields(alias);
        return;
    }
    comment.addField(key, tl(text), true);
}

TagLib::FLAC::Picture* new_picture(const EditableMetadata& m)
{
    auto* picture = new TagLib::FLAC::Picture();
    picture->setType(TagLib::FLAC::Picture::FrontCover);
    picture->setMimeType(tl(cover_mime_or_jpeg(m)));
    picture->setDescription("Cover");
    picture->setData(to_vector(*m.cover_data));
    return picture;
}

void write_mapping_metadata(TagFile& file, const EditableMetadata& m, bool cover_changed, const FieldSet& fields)
{
    static constexpr std::pair<const char*, const char*> FIELDS[] = {
        {"TITLE", "title"}, {"ARTIST", "artist"},   {"REMIXER", "remixer"}, {"ALBUM", "album"},
        {"ALBUMARTIST", "album_artist"}, {"GENRE", "genre"}, {"LABEL", "label"}, {"COMMENT", "comment"},
        {"DATE", "year"},   {"TRACKNUMBER", "track_number"},
    };
    for (const auto& [key, name] : FIELDS)
        if (selected(fields, name)) replace_mapping_text(*file.xiph, key, field_value(m, name));
    if (!cover_changed) return;
    if (file.flac != nullptr) {
        file.flac->removePictures();
        if (has_cover(m)) file.flac->addPicture(new_picture(m));
    } else {
        // TagLib renders the comment's pictures as Base64 METADATA_BLOCK_PICTURE fields.
        file.xiph->removeAllPictures();
        file.xiph->removeFields("METADATA_BLOCK_PICTURE");
        if (has_cover(m)) file.xiph->addPicture(new_picture(m));
    }
}

std::string unsupported_message(const std::string& ext)
{
    return "Chưa hỗ trợ sửa metadata cho " + (ext.empty() ? std::string("file này") : ext) + ".";
}

Container container_or_throw(const std::string& path_for_name)
{
    const std::string ext = lower_extension(path_for_name);
    const auto kind = container_for_extension(ext);
    if (!kind) throw errors::ValueError(unsupported_message(ext));
    return *kind;
}

bool has_title(const TagFile& file)
{
    if (file.id3 != nullptr) {
        const auto frames = file.id3->frameList("TIT2");
        return !frames.isEmpty() && !frame_text(frames.front()).empty();
    }
    if (file.mp4 != nullptr)
        return file.mp4->contains(latin1("\251nam")) && !frame_text(file.mp4->item(latin1("\251nam"))).empty();
    const auto fields = file.xiph->fieldListMap();
    const auto it = fields.find("TITLE");
    return it != fields.end() && !frame_text(it->second).empty();
}

// Opens `path` as `kind`, runs the family's writer and saves. `title_fallback`, when
// given, is the title the reader shows for a file without one; such a title is not
// written into a file that has none.
void write_in_place(const std::string& path, Container kind, const EditableMetadata& m, bool cover_changed,
                    FieldSet fields, const std::optional<std::string>& title_fallback, const std::string& shown_path = {})
{
    TagFile file = open_tag_file(path, kind, shown_path);
    if (title_fallback && selected(fields, "title") && _trim(m.title) == _trim(*title_fallback) && !has_title(file))
        fields.erase("title");
    if (file.id3 != nullptr)
        write_id3_metadata(*file.id3, m, cover_changed, fields);
    else if (file.mp4 != nullptr)
        write_mp4_metadata(*file.mp4, m, cover_changed, fields);
    else
        write_mapping_metadata(file, m, cover_changed, fields);
    file.save();
}

// ---- the patch's temporary copy

std::string random_part()
{
    static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(ALPHABET) - 2);
    std::string s(8, 'x');
    for (char& c : s) c = ALPHABET[pick(rng)];
    return s;
}

// Removes the named file on every way out, unless released.
class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile()
    {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    void set(std::string path) { path_ = std::move(path); }
    const std::string& path() const { return path_; }
    void release() { path_.clear(); }

private:
    std::string path_;
};

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes and reports the result: a failed close can mean lost data on some file systems.
    int close()
    {
        const int r = ::close(fd_);
        fd_ = -1;
        return r;
    }

private:
    int fd_;
};

// Creates a new hidden file ".stem.tarnov-XXXX.ext" in `folder`; never an existing file.
int create_temp(const std::string& folder, const std::string& target_name, const std::string& tag, std::string& out)
{
    const NameParts parts = split_name(target_name);
    for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
        const std::string tail = ".tarnov-" + tag + random_part() + parts.extension;
        const std::string candidate = join_path(folder, "." + fit_stem(parts.stem, tail, 1) + tail);
        const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (fd >= 0) {
            out = candidate;
            return fd;
        }
        if (errno != EEXIST) throw_system_failure("Không tạo được bản sao tạm cho", join_path(folder, target_name), errno);
    }
    throw_system_failure("Không tạo được bản sao tạm cho", join_path(folder, target_name), EEXIST);
}

void write_all(int fd, const char* data, std::size_t size, const std::string& path_for_message)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_system_failure("Không ghi được", path_for_message, errno);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Copies all bytes of `from` (read from its start) onto `to` (from its start), then cuts
// `to` to that length and flushes it to disk.
void copy_content(int from, int to, const std::string& path_for_message)
{
    std::vector<char> buffer(COPY_BUFFER_BYTES);
    if (::lseek(from, 0, SEEK_SET) < 0 || ::lseek(to, 0, SEEK_SET) < 0)
        throw_system_failure("Không sao chép được", path_for_message, errno);
    off_t total = 0;
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_system_failure("Không đọc được", path_for_message, errno);
        }
        if (n == 0) break;
        write_all(to, buffer.data(), static_cast<std::size_t>(n), path_for_message);
        total += n;
    }
    if (::ftruncate(to, total) != 0 || ::fsync(to) != 0) throw_system_failure("Không ghi được", path_for_message, errno);
}

std::string real_path(const std::string& path)
{
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) throw_system_failure("Không mở được", path, errno);
    return buffer;
}

void sync_folder(const std::string& folder)
{
    Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());  // best effort: not every file system allows it
}

}  // namespace

std::optional<std::pair<int, int>> _parse_track_number(const std::string& value)
{
    static const QRegularExpression re("\\A\\s*(\\d+)(?:\\s*/\\s*(\\d+))?\\s*\\z",
                                       QRegularExpression::UseUnicodePropertiesOption);
    const auto m = re.match(qs(value));
    if (!m.hasMatch()) return std::nullopt;
    // Digits of any script count; QChar::digitValue gives their decimal value.
    const auto number = [](const QString& digits) -> int {
        long long v = 0;
        for (const QChar c : digits) {
            v = v * 10 + c.digitValue();
            if (v > INT_MAX) return INT_MAX;
        }
        return static_cast<int>(v);
    };
    return std::pair<int, int>{number(m.captured(1)), m.captured(2).isEmpty() ? 0 : number(m.captured(2))};
}

void write_editable_metadata(const std::string& path, const EditableMetadata& metadata, bool cover_changed,
                             const std::optional<std::set<std::string>>& changed_fields)
{
    const Container kind = container_or_throw(path);
    FieldSet fields;
    if (changed_fields)
        fields = *changed_fields;
    else
        fields = FieldSet(EDITABLE_TEXT_FIELDS.begin(), EDITABLE_TEXT_FIELDS.end());
    write_in_place(path, kind, metadata, cover_changed, fields, split_name(file_name_of(path)).stem);
}

void write_metadata_patch(const std::string& path, const std::map<std::string, std::string>& changes,
                          const CoverArgument& cover_data, const std::string& cover_mime)
{
    std::vector<std::string> unknown;
    for (const auto& [key, value] : changes)
        if (std::find(EDITABLE_METADATA_FIELDS.begin(), EDITABLE_METADATA_FIELDS.end(), key) ==
            EDITABLE_METADATA_FIELDS.end())
            unknown.push_back(key);
    if (!unknown.empty()) {
        std::sort(unknown.begin(), unknown.end());  // byte order of UTF-8 = code-point order
        std::string joined;
        for (const auto& k : unknown) joined += (joined.empty() ? "" : ", ") + k;
        throw errors::ValueError("Trường metadata không được hỗ trợ: " + joined);
    }
    const bool cover_changed = !std::holds_alternative<NoCoverChange>(cover_data);
    if (changes.empty() && !cover_changed) return;

    EditableMetadata record;
    FieldSet fields;
    for (const auto& [key, value] : changes) {
        fields.insert(key);
        if (key == "title") record.title = value;
        else if (key == "artist") record.artist = value;
        else if (key == "album") record.album = value;
        else if (key == "genre") record.genre = value;
        else if (key == "year") record.year = value;
        else if (key == "comment") record.comment = value;
    }
    if (cover_changed) record.cover_data = std::get<std::optional<Bytes>>(cover_data);
    record.cover_mime = cover_mime;
    const Container kind = container_or_throw(path);

    // Patch the file itself: a symbolic link is followed, so the link stays a link and
    // its target gets the new tags.
    const std::string target = real_path(path);
    struct stat original {};
    if (::stat(target.c_str(), &original) != 0) throw_system_failure("Không mở được", path, errno);
    if (!S_ISREG(original.st_mode)) throw_system_failure("Không sửa được", path, EINVAL);
    // Replacing the file needs only a writable folder; a file the user may not write
    // must still be refused.
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
        throw_system_failure("Không ghi được tag vào", path, errno);

    const std::string folder = folder_of(target);
    const std::string target_name = file_name_of(target);
    Fd source(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) throw_system_failure("Không đọc được", path, errno);

    TempFile patched;
    std::string patched_path;
    Fd patched_fd(create_temp(folder, target_name, "", patched_path));
    patched.set(patched_path);
    copy_content(source.get(), patched_fd.get(), path);
    ::fchmod(patched_fd.get(), original.st_mode & 07777);
    // Keep owner and group where the user may (root, or a group the user is in).
    if (::fchown(patched_fd.get(), original.st_uid, original.st_gid) != 0)
        (void)::fchown(patched_fd.get(), static_cast<uid_t>(-1), original.st_gid);
    const struct timespec times[2] = {original.st_atim, original.st_mtim};
    ::futimens(patched_fd.get(), times);
    if (patched_fd.close() != 0) throw_system_failure("Không ghi được", path, errno);

    write_in_place(patched_path, kind, record, cover_changed, fields, std::nullopt, path);
    // The copy must open cleanly as its kind before it takes the original's place, and be
    // on disk before a rename makes it the file.
    open_tag_file(patched_path, kind, path);
    {
        Fd sync(::open(patched_path.c_str(), O_RDONLY | O_CLOEXEC));
        if (sync.get() < 0 || ::fsync(sync.get()) != 0) throw_system_failure("Không ghi được", path, errno);
    }

    if (original.st_nlink <= 1) {
        if (::rename(patched_path.c_str(), target.c_str()) != 0) throw_system_failure("Không thay được file", path, errno);
        patched.release();
        sync_folder(folder);
        return;
    }

    // Other hard links share the inode: write the verified copy into it instead of
    // replacing the name. A backup of the original restores it if that write fails.
    TempFile backup;
    std::string backup_path;
    Fd backup_fd(create_temp(folder, target_name, "bak-", backup_path));
    backup.set(backup_path);
    copy_content(source.get(), backup_fd.get(), path);
    Fd patched_in(::open(patched_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (patched_in.get() < 0) throw_system_failure("Không đọc được", path, errno);
    Fd out(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
    if (out.get() < 0) throw_system_failure("Không ghi được tag vào", path, errno);
    try {
        copy_content(patched_in.get(), out.get(), path);
    } catch (...) {
        try {
            copy_content(backup_fd.get(), out.get(), path);
        } catch (...) {
            // The original could not be put back: keep the backup for the user.
            backup.release();
            throw errors::RuntimeError("Không ghi được tag vào " + file_name_of(path) +
                                       "; bản gốc được giữ ở " + file_name_of(backup_path) + ".");
        }
        throw;
    }
    if (out.close() != 0) throw_system_failure("Không ghi được tag vào", path, errno);
}

}  // namespace metadata
