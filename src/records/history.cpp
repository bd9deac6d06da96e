#include "records/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_set>

#include "shared/data_root.h"

namespace history {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- damaged files seen by load_history in this process --------------------------------

std::mutex damaged_mutex;
std::set<std::string> damaged_paths;  // absolute paths

std::string absolute(const std::string& path)
{
    return QFileInfo(QString::fromStdString(path)).absoluteFilePath().toStdString();
}

void mark_damaged(const std::string& path)
{
    std::lock_guard lock(damaged_mutex);
    damaged_paths.insert(absolute(path));
}

bool is_marked_damaged(const std::string& abs)
{
    std::lock_guard lock(damaged_mutex);
    return damaged_paths.count(abs) != 0;
}

void clear_damaged(const std::string& abs)
{
    std::lock_guard lock(damaged_mutex);
    damaged_paths.erase(abs);
}

// ---- the list files this process read or wrote ----------------------------------------
//
// A journal line names the list file it follows by the file's identity (device, inode, size
// and modification time): every save replaces the file by a new one, so lines left over from
// before a later save (a kill between the save's replace and the journal's removal) are
// never applied to a list that already holds them.

std::map<std::string, std::string> list_files;  // absolute path -> identity; damaged_mutex

std::optional<std::string> identity_of(const std::string& abs)
{
    struct stat st {};
    if (::stat(abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

void remember_list_file(const std::string& abs, const std::optional<std::string>& identity)
{
    std::lock_guard lock(damaged_mutex);
    if (identity)
        list_files[abs] = *identity;
    else
        list_files.erase(abs);
}

std::optional<std::string> known_list_file(const std::string& abs)
{
    std::lock_guard lock(damaged_mutex);
    const auto it = list_files.find(abs);
    if (it == list_files.end()) return std::nullopt;
    return it->second;
}

std::string journal_of(const std::string& abs)
{
    return abs + std::string(HISTORY_JOURNAL_SUFFIX);
}

// ---- writing ----------------------------------------------------------------------------

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one
// (overlong forms and surrogates count as invalid, as the JSON reader treats them).
std::size_t utf8_length(std::string_view s, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return k < s.size() && byte(k) >= lo && byte(k) <= hi;
    };
    const unsigned c = byte(i);
    if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (c == 0xE0) return cont(i + 1, 0xA0) && cont(i + 2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(i + 1) && cont(i + 2) ? 3 : 0;
    if (c == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
    if (c == 0xF0) return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    if (c == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    return 0;
}

void put_string(std::string& out, std::string_view s)
{
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        // Copy the run of plain ASCII in one go; most texts are nothing else.
        std::size_t run = i;
        while (run < s.size()) {
            const auto c = static_cast<unsigned char>(s[run]);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
            ++run;
        }
        out.append(s.data() + i, run - i);
        i = run;
        if (i == s.size()) break;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const std::size_t n = utf8_length(s, i);
            if (n == 0) {
                out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no valid sequence
                ++i;
            } else {
                out.append(s.data() + i, n);
                i += n;
            }
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else {
            out += "\\u00";
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
            ++i;
        }
    }
    out += '"';
}

void put_real(std::string& out, double x)
{
    if (std::isnan(x)) {
        out += "\"NaN\"";
    } else if (std::isinf(x)) {
        out += x > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    } else {
        // Shortest text that reads back as the same double (std::to_chars never depends
        // on the locale), always with a point or an exponent so that a reader sees a real,
        // never a whole number.
        char buf[32];
        const auto r = std::to_chars(buf, buf + sizeof buf, x);
        const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
        out += text;
        if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
    }
}

void put_int(std::string& out, std::int64_t x)
{
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, x);
    out.append(buf, r.ptr);
}

// Writes `"key":value,` pairs; the caller closes the object (the trailing comma is removed).
class ObjectWriter {
   public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    void key(std::string_view k)
    {
        out_ += '"';
        out_ += k;
        out_ += "\":";
    }
    void text(std::string_view k, std::string_view v) { key(k), put_string(out_, v), out_ += ','; }
    void flag(std::string_view k, bool v) { key(k), out_ += v ? "true," : "false,"; }
    void real(std::string_view k, double v) { key(k), put_real(out_, v), out_ += ','; }
    void whole(std::string_view k, std::int64_t v) { key(k), put_int(out_, v), out_ += ','; }
    template <typename T>
    void optional(std::string_view k, const std::optional<T>& v)
    {
        key(k);
        if (!v) {
            out_ += "null,";
        } else if constexpr (std::is_floating_point_v<T>) {
            put_real(out_, *v), out_ += ',';
        } else {
            put_int(out_, static_cast<std::int64_t>(*v)), out_ += ',';
        }
    }
    void close()
    {
        if (out_.back() == ',') out_.pop_back();
        out_ += '}';
    }

   private:
    std::string& out_;
};

void put_quality(std::string& out, const models::AudioQuality& q)
{
    ObjectWriter w(out);
    w.text("codec", q.codec);
    w.optional("bitrate", q.bitrate);
    w.optional("sample_rate", q.sample_rate);
    w.optional("bit_depth", q.bit_depth);
    w.optional("channels", q.channels);
    w.optional("duration", q.duration);
    w.flag("lossless", q.lossless);
    w.text("state", q.state);
    w.text("error", q.error);
    w.optional("spectral_cutoff_hz", q.spectral_cutoff_hz);
    w.optional("nyquist_hz", q.nyquist_hz);
    w.optional("high_band_energy_db", q.high_band_energy_db);
    w.optional("cutoff_confidence", q.cutoff_confidence);
    w.whole("analyzed_frames", q.analyzed_frames);
    w.whole("valid_frames", q.valid_frames);
    w.optional("quality_analysis_version", q.quality_analysis_version);
    w.optional("source_size", q.source_size);
    w.optional("source_mtime_ns", q.source_mtime_ns);
    w.text("reason", q.reason);
    w.close();
}

void put_record(std::string& out, const models::TrackResult& r)
{
    ObjectWriter w(out);
    w.text("path", r.path);
    w.key("original_path");
    if (r.original_path) {
        put_string(out, *r.original_path);
        out += ',';
    } else {
        out += "null,";
    }
    w.text("status", r.status);
    w.text("error", r.error);
    w.optional("bpm", r.bpm);
    w.text("bpm_type", r.bpm_type);
    w.optional("bpm_min", r.bpm_min);
    w.optional("bpm_max", r.bpm_max);
    w.optional("bpm_transition_at", r.bpm_transition_at);
    w.optional("grid_confidence", r.grid_confidence);
    w.text("time_signature", r.time_signature);
    w.text("bpm_note", r.bpm_note);
    w.text("musical_key", r.musical_key);
    w.text("camelot", r.camelot);
    w.optional("energy", r.energy);
    w.optional("duration", r.duration);
    w.optional("confidence", r.confidence);
    w.flag("key_ambiguous", r.key_ambiguous);
    w.text("analysis_engine_version", r.analysis_engine_version);
    w.key("features");
    out += '[';
    for (std::size_t i = 0; i < r.features.size(); ++i) {
        if (i > 0) out += ',';
        out += '[';
        put_string(out, r.features[i].first);
        out += ',';
        put_real(out, r.features[i].second);
        out += ']';
    }
    out += "],";
    w.real("added_at", r.added_at);
    w.key("quality");
    put_quality(out, r.quality);
    out += ',';
    w.key("auto_rename");
    if (r.auto_rename) {
        ObjectWriter a(out);
        a.text("produced_stem", r.auto_rename->produced_stem);
        a.text("base_stem", r.auto_rename->base_stem);
        a.close();
        out += ',';
    } else {
        out += "null,";
    }
    w.close();
}

// Writes the document to `sink` in pieces of about CHUNK_BYTES: a 20 000-record list is
// some 40 MB of text, and building it whole would cost more in allocation and page
// faults than the writing itself. Returns false when the sink refused a piece.
template <typename Sink>
bool write_document(const std::vector<models::TrackResult>& records, Sink&& sink)
{
    constexpr std::size_t CHUNK_BYTES = 1 << 20;
    std::string out;
    out.reserve(CHUNK_BYTES + 64 * 1024);
    out += "{\"format\":";
    put_string(out, HISTORY_FORMAT_NAME);
    out += ",\"version\":";
    put_int(out, HISTORY_FORMAT_VERSION);
    out += ",\"records\":[\n";
    for (std::size_t i = 0; i < records.size(); ++i) {
        put_record(out, records[i]);
        out += i + 1 < records.size() ? ",\n" : "\n";
        if (out.size() >= CHUNK_BYTES) {
            if (!sink(out)) return false;
            out.clear();
        }
    }
    out += "]}\n";
    return sink(out);
}

[[noreturn]] void fail(const std::string& what, const std::string& path, std::error_code code = {})
{
    if (!code) code = std::make_error_code(std::errc::io_error);
    throw fs::filesystem_error(what, fs::path(path), code);
}

std::string utc_stamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

void set_aside(const std::string& abs)
{
    const std::string base = abs + std::string(HISTORY_SET_ASIDE_INFIX) + utc_stamp();
    std::string target = base;
    for (int n = 2; fs::exists(fs::symlink_status(target)); ++n) target = base + "." + std::to_string(n);
    std::error_code ec;
    fs::rename(abs, target, ec);
    if (ec) fail("cannot set the damaged track list aside", abs, ec);
}

// Keeps the current file as the backup. A hard link costs nothing whatever the list's
// size and survives the rename of the new file over the old name; where the file system
// has no hard links the file is copied. A failed backup does not stop the save: the
// list itself is still replaced safely.
void keep_backup(const std::string& abs)
{
    const std::string backup = abs + std::string(HISTORY_BACKUP_SUFFIX);
    std::error_code ec;
    fs::remove(backup, ec);
    ec.clear();
    fs::create_hard_link(abs, backup, ec);
    if (ec) {
        ec.clear();
        fs::copy_file(abs, backup, fs::copy_options::overwrite_existing, ec);
    }
}

// The rename of QSaveFile reaches the disk only once the folder's entry does.
void sync_folder(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// ---- reading ----------------------------------------------------------------------------

// A record whose fields do not have the kinds this file format gives them.
struct BadRecord {};

const json* field(const json& obj, const char* key)
{
    const auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

void get(const json& obj, const char* key, std::string& out)
{
    if (const json* v = field(obj, key)) {
        if (!v->is_string()) throw BadRecord{};
        out = v->get_ref<const std::string&>();
    }
}

void get(const json& obj, const char* key, bool& out)
{
    if (const json* v = field(obj, key)) {
        if (!v->is_boolean()) throw BadRecord{};
        out = v->get<bool>();
    }
}

double real_of(const json& v)
{
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
        if (s == "Infinity") return std::numeric_limits<double>::infinity();
        if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
    }
    throw BadRecord{};
}

template <typename T>
T whole_of(const json& v)
{
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) throw BadRecord{};
        return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) throw BadRecord{};
        return static_cast<T>(i);
    }
    throw BadRecord{};
}

void get(const json& obj, const char* key, double& out)
{
    if (const json* v = field(obj, key)) out = real_of(*v);
}

void get(const json& obj, const char* key, std::int64_t& out)
{
    if (const json* v = field(obj, key)) out = whole_of<std::int64_t>(*v);
}

template <typename T>
void get(const json& obj, const char* key, std::optional<T>& out)
{
    const json* v = field(obj, key);
    if (v == nullptr) return;
    if (v->is_null()) {
        out.reset();
    } else if constexpr (std::is_floating_point_v<T>) {
        out = real_of(*v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!v->is_string()) throw BadRecord{};
        out = v->get_ref<const std::string&>();
    } else {
        out = whole_of<T>(*v);
    }
}

models::AudioQuality quality_of(const json& q)
{
    if (!q.is_object()) throw BadRecord{};
    models::AudioQuality a;
    get(q, "codec", a.codec);
    get(q, "bitrate", a.bitrate);
    get(q, "sample_rate", a.sample_rate);
    get(q, "bit_depth", a.bit_depth);
    get(q, "channels", a.channels);
    get(q, "duration", a.duration);
    get(q, "lossless", a.lossless);
    get(q, "state", a.state);
    get(q, "error", a.error);
    get(q, "spectral_cutoff_hz", a.spectral_cutoff_hz);
    get(q, "nyquist_hz", a.nyquist_hz);
    get(q, "high_band_energy_db", a.high_band_energy_db);
    get(q, "cutoff_confidence", a.cutoff_confidence);
    get(q, "analyzed_frames", a.analyzed_frames);
    get(q, "valid_frames", a.valid_frames);
    get(q, "quality_analysis_version", a.quality_analysis_version);
    get(q, "source_size", a.source_size);
    get(q, "source_mtime_ns", a.source_mtime_ns);
    get(q, "reason", a.reason);
    return a;
}

// The record stored in `obj`; throws BadRecord when it is not one.
models::TrackResult record_of(const json& obj)
{
    if (!obj.is_object()) throw BadRecord{};
    const json* path = field(obj, "path");
    if (path == nullptr || !path->is_string() || path->get_ref<const std::string&>().empty()) throw BadRecord{};
    models::TrackResult r{.path = path->get<std::string>()};
    get(obj, "original_path", r.original_path);
    get(obj, "status", r.status);
    get(obj, "error", r.error);
    get(obj, "bpm", r.bpm);
    get(obj, "bpm_type", r.bpm_type);
    get(obj, "bpm_min", r.bpm_min);
    get(obj, "bpm_max", r.bpm_max);
    get(obj, "bpm_transition_at", r.bpm_transition_at);
    get(obj, "grid_confidence", r.grid_confidence);
    get(obj, "time_signature", r.time_signature);
    get(obj, "bpm_note", r.bpm_note);
    get(obj, "musical_key", r.musical_key);
    get(obj, "camelot", r.camelot);
    get(obj, "energy", r.energy);
    get(obj, "duration", r.duration);
    get(obj, "confidence", r.confidence);
    get(obj, "key_ambiguous", r.key_ambiguous);
    get(obj, "analysis_engine_version", r.analysis_engine_version);
    if (const json* f = field(obj, "features")) {
        if (!f->is_array()) throw BadRecord{};
        for (const json& pair : *f) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string()) throw BadRecord{};
            r.features.emplace_back(pair[0].get<std::string>(), real_of(pair[1]));
        }
    }
    get(obj, "added_at", r.added_at);
    if (const json* q = field(obj, "quality")) r.quality = quality_of(*q);
    if (const json* a = field(obj, "auto_rename"); a != nullptr && !a->is_null()) {
        if (!a->is_object()) throw BadRecord{};
        models::AutoRename note;
        get(*a, "produced_stem", note.produced_stem);
        get(*a, "base_stem", note.base_stem);
        r.auto_rename = std::move(note);
    }
    return r;
}

struct Reader {
    std::vector<models::TrackResult> records;
    std::unordered_set<std::string> seen;
    bool complete = true;

    void take(const json& obj)
    {
        try {
            models::TrackResult r = record_of(obj);
            if (!seen.insert(r.path).second) {
                complete = false;
                return;
            }
            records.push_back(std::move(r));
        } catch (const BadRecord&) {
            complete = false;
        } catch (const json::exception&) {
            complete = false;
        }
    }
};

std::string_view trimmed(std::string_view line)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    return line;
}

// The version of a file whose first line is this writer's header, or none when it is not.
std::optional<std::int64_t> header_version(std::string_view line)
{
    if (line.empty() || line.back() != '[') return std::nullopt;
    std::string closed(line);
    closed += "]}";
    const json head = json::parse(closed, nullptr, false);
    if (!head.is_object()) return std::nullopt;
    const json* format = field(head, "format");
    const json* version = field(head, "version");
    if (format == nullptr || *format != HISTORY_FORMAT_NAME || version == nullptr || !version->is_number_integer()) {
        return std::nullopt;
    }
    return version->get<std::int64_t>();
}

// Reads the writer's layout, one record per line, each parsed on its own: quicker than
// one parse of the whole document, and a damaged line costs only its own record. With
// `need_header` false (a document that does not parse, cut short or with damaged bytes)
// every line that holds a whole record is taken. Returns false when `need_header` is
// true and the first line is not the header.
bool read_lines(std::string_view text, Reader& reader, bool need_header)
{
    std::size_t start = 0;
    bool first = true, footer = false;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = trimmed(text.substr(start, end - start));
        start = end + 1;
        if (first && need_header) {
            const auto version = header_version(line);
            if (!version) return false;
            if (*version < 1 || *version > HISTORY_FORMAT_VERSION) reader.complete = false;
            first = false;
            continue;
        }
        first = false;
        if (line.empty()) continue;
        if (line == "]}") {
            footer = true;
            continue;
        }
        if (footer) reader.complete = false;  // text after the end of the list
        if (line.back() == ',') line.remove_suffix(1);
        if (line.size() < 2 || line.front() != '{' || line.back() != '}') {
            reader.complete = false;
            continue;
        }
        const json obj = json::parse(line, nullptr, false);
        if (obj.is_discarded() || (obj.is_object() && obj.contains("records"))) {
            reader.complete = false;
            continue;
        }
        reader.take(obj);
    }
    if (!footer) reader.complete = false;
    return true;
}

// Applies the journal lines that follow the list file `identity`, in order: each takes the
// record's entry out of the list (under its previous path, and under its own) and puts the
// record at the end, as the window's map does when it stores a record again. Lines of another
// file, and a line cut short by a kill during its append, are passed over.
void apply_journal(const std::string& abs, const std::string& identity, Reader& reader)
{
    QFile file(QString::fromStdString(journal_of(abs)));
    if (!file.open(QIODevice::ReadOnly)) return;
    const QByteArray bytes = file.readAll();
    const std::string_view text(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = trimmed(text.substr(start, end - start));
        start = end + 1;
        if (line.empty()) continue;
        const json entry = json::parse(line, nullptr, false);
        if (!entry.is_object()) continue;
        const json* follows = field(entry, "follows");
        const json* previous = field(entry, "previous_path");
        const json* stored = field(entry, "record");
        if (follows == nullptr || !follows->is_string() || follows->get_ref<const std::string&>() != identity ||
            previous == nullptr || !previous->is_string() || stored == nullptr)
            continue;
        models::TrackResult record;
        try {
            record = record_of(*stored);
        } catch (const BadRecord&) {
            continue;
        } catch (const json::exception&) {
            continue;
        }
        const std::string& before = previous->get_ref<const std::string&>();
        std::erase_if(reader.records,
                      [&](const models::TrackResult& r) { return r.path == before || r.path == record.path; });
        reader.records.push_back(std::move(record));
    }
}

}  // namespace

std::string default_history_path()
{
    return QDir(data_root::user_data_root())
        .filePath(QString::fromUtf8(HISTORY_FILE_NAME.data(), static_cast<int>(HISTORY_FILE_NAME.size())))
        .toStdString();
}

std::vector<models::TrackResult> load_history(const std::string& path)
{
    try {
        const QFileInfo info(QString::fromStdString(path));
        if (!info.exists() && !info.isSymLink()) return {};
        QFile file(info.filePath());
        if (info.isDir() || !file.open(QIODevice::ReadOnly)) {
            if (!info.isDir()) mark_damaged(path);
            return {};
        }
        const QByteArray bytes = file.readAll();
        if (file.error() != QFileDevice::NoError) {
            mark_damaged(path);
            return {};
        }
        const std::string_view text(bytes.constData(), static_cast<std::size_t>(bytes.size()));

        Reader reader;
        if (!read_lines(text, reader, true)) {
            // Not this writer's layout: a whole document laid out otherwise, or damage in
            // the first line.
            reader = Reader{};
            const json doc = json::parse(text, nullptr, false);
            const json* list = doc.is_object() ? field(doc, "records") : nullptr;
            if (list != nullptr && list->is_array()) {
                const json* version = field(doc, "version");
                if (version == nullptr || !version->is_number_integer() || version->get<std::int64_t>() < 1 ||
                    version->get<std::int64_t>() > HISTORY_FORMAT_VERSION) {
                    reader.complete = false;
                }
                for (const json& obj : *list) reader.take(obj);
            } else {
                reader.complete = false;
                if (doc.is_discarded()) read_lines(text, reader, false);
            }
        }
        const std::string abs = absolute(path);
        const auto identity = identity_of(abs);
        if (identity) apply_journal(abs, *identity, reader);
        remember_list_file(abs, identity);
        if (!reader.complete) mark_damaged(path);
        return std::move(reader.records);
    } catch (...) {
        // Out of memory or a Qt failure while reading: the window must still start.
        mark_damaged(path);
        return {};
    }
}

void save_history(const std::string& path, const std::vector<models::TrackResult>& records)
{
    const std::string abs = absolute(path);
    const QFileInfo info(QString::fromStdString(abs));
    const QString folder = info.absolutePath();
    if (!QDir().mkpath(folder)) fail("cannot create the folder of the track list", folder.toStdString());

    const bool exists = info.exists();
    if (exists && is_marked_damaged(abs)) {
        set_aside(abs);
        clear_damaged(abs);
    } else if (exists && info.isFile()) {
        keep_backup(abs);
    }

    QSaveFile file(QString::fromStdString(abs));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        fail("cannot write the track list: " + file.errorString().toStdString(), abs);
    const auto sink = [&file](const std::string& piece) {
        return file.write(piece.data(), static_cast<qint64>(piece.size())) == static_cast<qint64>(piece.size());
    };
    if (!write_document(records, sink)) {
        const std::string reason = file.errorString().toStdString();
        file.cancelWriting();
        fail("cannot write the track list: " + reason, abs);
    }
    // The new list must be on disk before its rename can replace the old one; the sync is
    // done here rather than trusting commit() to do it on every platform.
    if (!file.flush() || ::fsync(file.handle()) != 0) {
        const std::error_code code(errno, std::generic_category());
        file.cancelWriting();
        fail("cannot write the track list", abs, code);
    }
    if (!file.commit()) fail("cannot write the track list: " + file.errorString().toStdString(), abs);
    sync_folder(folder.toStdString());
    // The list now holds every journalled change. Should the removal fail or never happen, the
    // journal's lines name the file before this one and are not applied.
    remember_list_file(abs, identity_of(abs));
    std::error_code ignored;
    fs::remove(journal_of(abs), ignored);
}

bool append_history_change(const std::string& path, const std::string& previous_path,
                           const models::TrackResult& record)
{
    const std::string abs = absolute(path);
    // The list must still be the file this process last read or wrote.
    const auto identity = known_list_file(abs);
    if (!identity || is_marked_damaged(abs) || identity_of(abs) != identity) return false;
    // A leading line break ends a line that a kill cut short, so this one stays whole.
    std::string line = "\n{\"follows\":";
    put_string(line, *identity);
    line += ",\"previous_path\":";
    put_string(line, previous_path);
    line += ",\"record\":";
    put_record(line, record);
    line += "}\n";

    const std::string journal = journal_of(abs);
    const bool created = !fs::exists(fs::symlink_status(journal));
    const int fd = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) fail("cannot write the journal of the track list", journal, {errno, std::generic_category()});
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::error_code code(n < 0 ? errno : EIO, std::generic_category());
            ::close(fd);
            fail("cannot write the journal of the track list", journal, code);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const std::error_code code(errno, std::generic_category());
        ::close(fd);
        fail("cannot write the journal of the track list", journal, code);
    }
    ::close(fd);
    if (created) sync_folder(QFileInfo(QString::fromStdString(abs)).absolutePath().toStdString());
    return true;
}

}  // namespace history
