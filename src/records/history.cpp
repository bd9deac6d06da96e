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
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/file_safety.h"
#include "shared/data_root.h"

namespace history {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using file_safety::absolute;
using file_safety::sync_folder;

std::string journal_of(const std::string& abs)
{
    return abs + std::string(HISTORY_JOURNAL_SUFFIX);
}

// ---- what this process knows of each list ------------------------------------------------
//
// A journal line names its list by the list's id and a generation, both written inside the
// list, so a copy of the pair, a move to another disk or a restored backup keeps them
// together. `generation` is the newest generation whose records were taken (by a load or by a
// save request): lines appended now carry it, and the next save request takes the one after.

struct ListState {
    std::string id;  // the list's id; made here when no list names one yet
    std::int64_t generation = 0;
    bool damaged = false;            // keep the list aside before it is replaced
    bool journal_unapplied = false;  // keep the journal aside before it is trimmed
};

std::mutex state_mutex;                  // guards `lists` and every journal file operation
std::map<std::string, ListState> lists;  // absolute path -> state

std::string new_list_id()
{
    std::random_device device;
    std::mt19937_64 bits((static_cast<std::uint64_t>(device()) << 32) ^ device() ^
                         static_cast<std::uint64_t>(std::time(nullptr)));
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(bits()));
    return buf;
}

// v1 journal lines name their list by the file's device, inode, size and modification time.
std::optional<std::string> identity_of(const std::string& abs)
{
    struct stat st {};
    if (::stat(abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// Field names of the two record layouts: version 1 spelled every key out, version 2 (and its
// journal lines) uses short keys and leaves defaults out. The writer takes its names from
// SHORT_KEYS as the reader does, so each is stated once. A name a layout does not use is null.
struct Keys {
    bool lean;
    const char *path, *original_path, *status, *error, *bpm, *bpm_type, *bpm_min, *bpm_max, *bpm_transition_at,
        *grid_confidence, *time_signature, *bpm_note, *musical_key, *camelot, *energy, *duration, *confidence,
        *key_ambiguous, *analysis_engine_version, *added_at, *quality;
    const char *q_codec, *q_bitrate, *q_sample_rate, *q_bit_depth, *q_channels, *q_duration, *q_lossless, *q_state,
        *q_error, *q_cutoff, *q_nyquist, *q_high_band, *q_cutoff_confidence, *q_analyzed_frames, *q_valid_frames,
        *q_version, *q_size, *q_mtime, *q_reason;
    // Energy components as [name, value] pairs; in the short layout also as the index of a
    // header name list and the values in its order.
    const char *features, *feature_set = nullptr, *feature_values = nullptr;
    // The automatic-rename note: an object with its two stems (long layout), a pair (short).
    const char *auto_rename, *produced_stem = nullptr, *base_stem = nullptr;
};

constexpr Keys LONG_KEYS{
    .lean = false,
    .path = "path",
    .original_path = "original_path",
    .status = "status",
    .error = "error",
    .bpm = "bpm",
    .bpm_type = "bpm_type",
    .bpm_min = "bpm_min",
    .bpm_max = "bpm_max",
    .bpm_transition_at = "bpm_transition_at",
    .grid_confidence = "grid_confidence",
    .time_signature = "time_signature",
    .bpm_note = "bpm_note",
    .musical_key = "musical_key",
    .camelot = "camelot",
    .energy = "energy",
    .duration = "duration",
    .confidence = "confidence",
    .key_ambiguous = "key_ambiguous",
    .analysis_engine_version = "analysis_engine_version",
    .added_at = "added_at",
    .quality = "quality",
    .q_codec = "codec",
    .q_bitrate = "bitrate",
    .q_sample_rate = "sample_rate",
    .q_bit_depth = "bit_depth",
    .q_channels = "channels",
    .q_duration = "duration",
    .q_lossless = "lossless",
    .q_state = "state",
    .q_error = "error",
    .q_cutoff = "spectral_cutoff_hz",
    .q_nyquist = "nyquist_hz",
    .q_high_band = "high_band_energy_db",
    .q_cutoff_confidence = "cutoff_confidence",
    .q_analyzed_frames = "analyzed_frames",
    .q_valid_frames = "valid_frames",
    .q_version = "quality_analysis_version",
    .q_size = "source_size",
    .q_mtime = "source_mtime_ns",
    .q_reason = "reason",
    .features = "features",
    .auto_rename = "auto_rename",
    .produced_stem = "produced_stem",
    .base_stem = "base_stem",
};
constexpr Keys SHORT_KEYS{
    .lean = true,
    .path = "p",
    .original_path = "o",
    .status = "s",
    .error = "e",
    .bpm = "b",
    .bpm_type = "bt",
    .bpm_min = "b0",
    .bpm_max = "b1",
    .bpm_transition_at = "bx",
    .grid_confidence = "gc",
    .time_signature = "ts",
    .bpm_note = "bn",
    .musical_key = "k",
    .camelot = "c",
    .energy = "n",
    .duration = "d",
    .confidence = "kc",
    .key_ambiguous = "ka",
    .analysis_engine_version = "v",
    .added_at = "a",
    .quality = "q",
    .q_codec = "c",
    .q_bitrate = "br",
    .q_sample_rate = "sr",
    .q_bit_depth = "bd",
    .q_channels = "ch",
    .q_duration = "d",
    .q_lossless = "l",
    .q_state = "s",
    .q_error = "e",
    .q_cutoff = "cut",
    .q_nyquist = "ny",
    .q_high_band = "hb",
    .q_cutoff_confidence = "cc",
    .q_analyzed_frames = "af",
    .q_valid_frames = "vf",
    .q_version = "qv",
    .q_size = "sz",
    .q_mtime = "mt",
    .q_reason = "r",
    .features = "F",
    .feature_set = "fs",
    .feature_values = "f",
    .auto_rename = "ar",
};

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

// Writes a record's fields under their short keys, leaving out those at their default.
class LeanWriter : public ObjectWriter {
   public:
    using ObjectWriter::ObjectWriter;
    void text_unless(std::string_view k, std::string_view v, std::string_view fallback = {})
    {
        if (v != fallback) text(k, v);
    }
    void flag_if(std::string_view k, bool v)
    {
        if (v) flag(k, v);
    }
    void whole_unless_zero(std::string_view k, std::int64_t v)
    {
        if (v != 0) whole(k, v);
    }
    template <typename T>
    void present(std::string_view k, const std::optional<T>& v)
    {
        if (v) optional(k, v);
    }
};

void put_quality(std::string& out, const models::AudioQuality& q)
{
    const Keys& K = SHORT_KEYS;
    LeanWriter w(out);
    w.text_unless(K.q_codec, q.codec);
    w.present(K.q_bitrate, q.bitrate);
    w.present(K.q_sample_rate, q.sample_rate);
    w.present(K.q_bit_depth, q.bit_depth);
    w.present(K.q_channels, q.channels);
    w.present(K.q_duration, q.duration);
    w.flag_if(K.q_lossless, q.lossless);
    w.text_unless(K.q_state, q.state, models::DEFAULT_QUALITY_STATE);
    w.text_unless(K.q_error, q.error);
    w.present(K.q_cutoff, q.spectral_cutoff_hz);
    w.present(K.q_nyquist, q.nyquist_hz);
    w.present(K.q_high_band, q.high_band_energy_db);
    w.present(K.q_cutoff_confidence, q.cutoff_confidence);
    w.whole_unless_zero(K.q_analyzed_frames, q.analyzed_frames);
    w.whole_unless_zero(K.q_valid_frames, q.valid_frames);
    w.present(K.q_version, q.quality_analysis_version);
    w.present(K.q_size, q.source_size);
    w.present(K.q_mtime, q.source_mtime_ns);
    w.text_unless(K.q_reason, q.reason);
    w.close();
}

// The energy components' name lists of a document: most records share one, so a list of
// names is written once in the header and each record gives its index and its values.
class FeatureSets {
   public:
    // The index of `features`' names, adding them when they are new.
    std::size_t index_of(const models::Features& features)
    {
        std::string key;
        for (const auto& [name, value] : features) key.append(name).push_back('\0');
        const auto [it, added] = index_.try_emplace(std::move(key), sets_.size());
        if (added) sets_.push_back(&features);
        return it->second;
    }
    void put(std::string& out) const
    {
        out += '[';
        for (std::size_t i = 0; i < sets_.size(); ++i) {
            if (i > 0) out += ',';
            out += '[';
            for (std::size_t k = 0; k < sets_[i]->size(); ++k) {
                if (k > 0) out += ',';
                put_string(out, (*sets_[i])[k].first);
            }
            out += ']';
        }
        out += ']';
    }

   private:
    std::unordered_map<std::string, std::size_t> index_;
    std::vector<const models::Features*> sets_;  // first record of each name list
};

// `sets` null: the components are written as [name, value] pairs (journal lines stand alone).
void put_record(std::string& out, const models::TrackResult& r, FeatureSets* sets)
{
    const Keys& K = SHORT_KEYS;
    LeanWriter w(out);
    w.text(K.path, r.path);
    if (!r.original_path) {
        w.key(K.original_path);
        out += "null,";
    } else if (*r.original_path != r.path) {
        w.text(K.original_path, *r.original_path);
    }
    w.text_unless(K.status, r.status, models::DEFAULT_TRACK_STATUS);
    w.text_unless(K.error, r.error);
    w.present(K.bpm, r.bpm);
    w.text_unless(K.bpm_type, r.bpm_type);
    w.present(K.bpm_min, r.bpm_min);
    w.present(K.bpm_max, r.bpm_max);
    w.present(K.bpm_transition_at, r.bpm_transition_at);
    w.present(K.grid_confidence, r.grid_confidence);
    w.text_unless(K.time_signature, r.time_signature);
    w.text_unless(K.bpm_note, r.bpm_note);
    w.text_unless(K.musical_key, r.musical_key);
    w.text_unless(K.camelot, r.camelot);
    w.present(K.energy, r.energy);
    w.present(K.duration, r.duration);
    w.present(K.confidence, r.confidence);
    w.flag_if(K.key_ambiguous, r.key_ambiguous);
    w.text_unless(K.analysis_engine_version, r.analysis_engine_version);
    if (!r.features.empty()) {
        if (sets != nullptr) {
            w.whole(K.feature_set, static_cast<std::int64_t>(sets->index_of(r.features)));
            w.key(K.feature_values);
            out += '[';
            for (std::size_t i = 0; i < r.features.size(); ++i) {
                if (i > 0) out += ',';
                put_real(out, r.features[i].second);
            }
            out += "],";
        } else {
            w.key(K.features);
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
        }
    }
    w.real(K.added_at, r.added_at);
    if (r.quality != models::AudioQuality{}) {
        w.key(K.quality);
        put_quality(out, r.quality);
        out += ',';
    }
    if (r.auto_rename) {
        w.key(K.auto_rename);
        out += '[';
        put_string(out, r.auto_rename->produced_stem);
        out += ',';
        put_string(out, r.auto_rename->base_stem);
        out += "],";
    }
    w.close();
}

// Writes the document to `sink` in pieces of about CHUNK_BYTES: a 20 000-record list is
// tens of MB of text, and building it whole would cost more in allocation and page faults
// than the writing itself. Returns false when the sink refused a piece.
template <typename Sink>
bool write_document(const SharedRecords& records, const std::string& id, std::int64_t generation, Sink&& sink)
{
    constexpr std::size_t CHUNK_BYTES = 1 << 20;
    FeatureSets sets;
    // The header carries the name lists, so they are gathered before anything is written.
    for (const auto& r : records)
        if (!r->features.empty()) sets.index_of(r->features);
    std::string out;
    out.reserve(CHUNK_BYTES + 64 * 1024);
    out += "{\"format\":";
    put_string(out, HISTORY_FORMAT_NAME);
    out += ",\"version\":";
    put_int(out, HISTORY_FORMAT_VERSION);
    out += ",\"list\":";
    put_string(out, id);
    out += ",\"generation\":";
    put_int(out, generation);
    out += ",\"feature_sets\":";
    sets.put(out);
    out += ",\"records\":[\n";
    for (std::size_t i = 0; i < records.size(); ++i) {
        put_record(out, *records[i], &sets);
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

// A second name for `from` at `to`: a hard link, which costs nothing whatever the file's
// size and survives the rename of a new file over `from`; where the file system has no hard
// links, a copy made with `copy`. `ec` holds the copy's error when neither worked.
void link_or_copy(const std::string& from, const std::string& to, fs::copy_options copy, std::error_code& ec)
{
    ec.clear();
    fs::create_hard_link(from, to, ec);
    if (!ec) return;
    ec.clear();
    fs::copy_file(from, to, copy, ec);
}

// Keeps the current file as the backup. A failed backup does not stop the save: the list
// itself is still replaced safely.
void keep_backup(const std::string& abs)
{
    const std::string backup = abs + std::string(HISTORY_BACKUP_SUFFIX);
    std::error_code ec;
    fs::remove(backup, ec);
    link_or_copy(abs, backup, fs::copy_options::overwrite_existing, ec);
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

using NameLists = std::vector<std::vector<std::string>>;

models::AudioQuality quality_of(const json& q, const Keys& K)
{
    if (!q.is_object()) throw BadRecord{};
    models::AudioQuality a;
    get(q, K.q_codec, a.codec);
    get(q, K.q_bitrate, a.bitrate);
    get(q, K.q_sample_rate, a.sample_rate);
    get(q, K.q_bit_depth, a.bit_depth);
    get(q, K.q_channels, a.channels);
    get(q, K.q_duration, a.duration);
    get(q, K.q_lossless, a.lossless);
    get(q, K.q_state, a.state);
    get(q, K.q_error, a.error);
    get(q, K.q_cutoff, a.spectral_cutoff_hz);
    get(q, K.q_nyquist, a.nyquist_hz);
    get(q, K.q_high_band, a.high_band_energy_db);
    get(q, K.q_cutoff_confidence, a.cutoff_confidence);
    get(q, K.q_analyzed_frames, a.analyzed_frames);
    get(q, K.q_valid_frames, a.valid_frames);
    get(q, K.q_version, a.quality_analysis_version);
    get(q, K.q_size, a.source_size);
    get(q, K.q_mtime, a.source_mtime_ns);
    get(q, K.q_reason, a.reason);
    return a;
}

void feature_pairs(const json& f, models::Features& out)
{
    if (!f.is_array()) throw BadRecord{};
    out.reserve(f.size());
    for (const json& pair : f) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string()) throw BadRecord{};
        out.emplace_back(pair[0].get<std::string>(), real_of(pair[1]));
    }
}

// The record stored in `obj`; throws BadRecord when it is not one. `names`: the header's
// name lists of energy components (none for a journal line). A record whose components name
// a list that is not there (a damaged header) comes back without them, its results kept, and
// `partial` (when given) is set.
models::TrackResult record_of(const json& obj, const Keys& K, const NameLists* names = nullptr, bool* partial = nullptr)
{
    if (!obj.is_object()) throw BadRecord{};
    const json* path = field(obj, K.path);
    if (path == nullptr || !path->is_string() || path->get_ref<const std::string&>().empty()) throw BadRecord{};
    models::TrackResult r{.path = path->get<std::string>()};
    if (K.lean && field(obj, K.original_path) == nullptr) r.original_path = r.path;
    get(obj, K.original_path, r.original_path);
    get(obj, K.status, r.status);
    get(obj, K.error, r.error);
    get(obj, K.bpm, r.bpm);
    get(obj, K.bpm_type, r.bpm_type);
    get(obj, K.bpm_min, r.bpm_min);
    get(obj, K.bpm_max, r.bpm_max);
    get(obj, K.bpm_transition_at, r.bpm_transition_at);
    get(obj, K.grid_confidence, r.grid_confidence);
    get(obj, K.time_signature, r.time_signature);
    get(obj, K.bpm_note, r.bpm_note);
    get(obj, K.musical_key, r.musical_key);
    get(obj, K.camelot, r.camelot);
    get(obj, K.energy, r.energy);
    get(obj, K.duration, r.duration);
    get(obj, K.confidence, r.confidence);
    get(obj, K.key_ambiguous, r.key_ambiguous);
    get(obj, K.analysis_engine_version, r.analysis_engine_version);
    if (!K.lean) {
        if (const json* f = field(obj, K.features)) feature_pairs(*f, r.features);
    } else if (const json* f = field(obj, K.features)) {
        feature_pairs(*f, r.features);
    } else if (const json* values = field(obj, K.feature_values)) {
        if (!values->is_array()) throw BadRecord{};
        for (const json& value : *values) (void)real_of(value);  // of the wrong kind: a damaged record
        const json* set = field(obj, K.feature_set);
        const std::int64_t index = set != nullptr && set->is_number_integer() ? set->get<std::int64_t>() : -1;
        const std::vector<std::string>* list =
            names != nullptr && index >= 0 && static_cast<std::size_t>(index) < names->size()
                ? &(*names)[static_cast<std::size_t>(index)]
                : nullptr;
        if (list != nullptr && list->size() == values->size()) {
            r.features.reserve(list->size());
            for (std::size_t i = 0; i < list->size(); ++i) r.features.emplace_back((*list)[i], real_of((*values)[i]));
        } else if (partial != nullptr) {
            *partial = true;
        }
    }
    get(obj, K.added_at, r.added_at);
    if (const json* q = field(obj, K.quality)) r.quality = quality_of(*q, K);
    if (!K.lean) {
        if (const json* a = field(obj, K.auto_rename); a != nullptr && !a->is_null()) {
            if (!a->is_object()) throw BadRecord{};
            models::AutoRename note;
            get(*a, K.produced_stem, note.produced_stem);
            get(*a, K.base_stem, note.base_stem);
            r.auto_rename = std::move(note);
        }
    } else if (const json* a = field(obj, K.auto_rename)) {
        if (!a->is_array() || a->size() != 2 || !(*a)[0].is_string() || !(*a)[1].is_string()) throw BadRecord{};
        r.auto_rename = models::AutoRename{(*a)[0].get<std::string>(), (*a)[1].get<std::string>()};
    }
    return r;
}

struct Reader {
    std::vector<models::TrackResult> records;
    std::unordered_set<std::string> seen;
    bool complete = true;
    std::size_t entries = 0;  // records the list holds, readable or not
    const Keys* keys = &LONG_KEYS;
    NameLists names;
    // From the header of a version 2 list: its id and generation.
    std::string id;
    std::int64_t generation = 0;

    void take(const json& obj)
    {
        ++entries;
        try {
            // Each record is read with the keys it is written in, whatever the header (which
            // may be the damaged part) says.
            const Keys* own = keys;
            if (obj.is_object()) {
                if (obj.contains(SHORT_KEYS.path))
                    own = &SHORT_KEYS;
                else if (obj.contains(LONG_KEYS.path))
                    own = &LONG_KEYS;
            }
            bool partial = false;
            models::TrackResult r = record_of(obj, *own, &names, &partial);
            if (partial) complete = false;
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

// Takes the energy components' name lists of a header into `reader`; false when `sets` is
// not a list of lists of names.
bool take_feature_sets(const json& sets, Reader& reader)
{
    if (!sets.is_array()) return false;
    NameLists lists;
    for (const json& set : sets) {
        if (!set.is_array()) return false;
        std::vector<std::string>& names = lists.emplace_back();
        for (const json& name : set) {
            if (!name.is_string()) return false;
            names.push_back(name.get<std::string>());
        }
    }
    reader.names = std::move(lists);
    return true;
}

// Takes the header fields of a version 2 list (id, generation, name lists) into `reader`;
// false when they are not what this writer puts there.
bool take_header(const json& head, Reader& reader)
{
    const json* id = field(head, "list");
    const json* generation = field(head, "generation");
    if (id == nullptr || !id->is_string() || generation == nullptr || !generation->is_number_integer()) return false;
    reader.id = id->get<std::string>();
    reader.generation = generation->get<std::int64_t>();
    const json* sets = field(head, "feature_sets");
    return sets == nullptr || take_feature_sets(*sets, reader);
}

// The name lists of a header line that does not parse, where the damage spared them: the
// writer puts them last, right before the records, so the records that refer to them keep
// their energy components.
void salvage_feature_sets(std::string_view head, Reader& reader)
{
    constexpr std::string_view KEY = "\"feature_sets\":";
    constexpr std::string_view TAIL = ",\"records\":[";
    const std::size_t at = head.rfind(KEY);
    if (at == std::string_view::npos || !head.ends_with(TAIL)) return;
    const std::size_t begin = at + KEY.size();
    const std::size_t end = head.size() - TAIL.size();
    if (begin > end) return;
    take_feature_sets(json::parse(head.substr(begin, end - begin), nullptr, false), reader);
}

// Reads the version and, for version 2 and later, the header fields of a document `doc` (the
// header line closed, or the whole document); false when it is not this writer's format.
bool take_document_head(const json& doc, Reader& reader)
{
    if (!doc.is_object()) return false;
    const json* format = field(doc, "format");
    const json* version = field(doc, "version");
    if (format == nullptr || *format != HISTORY_FORMAT_NAME || version == nullptr || !version->is_number_integer())
        return false;
    const auto v = version->get<std::int64_t>();
    if (v < 1 || v > HISTORY_FORMAT_VERSION) reader.complete = false;
    if (v >= 2) {
        reader.keys = &SHORT_KEYS;
        if (!take_header(doc, reader)) reader.complete = false;
    }
    return true;
}

// Reads the writer's layout, one record per line, each parsed on its own: quicker than
// one parse of the whole document, and a damaged line costs only its own record. With
// `need_header` false (a document that does not parse, cut short or with damaged bytes)
// every line that holds a whole record is taken, each under the keys it is written in.
// Returns false when `need_header` is true and the first line is not the header.
bool read_lines(std::string_view text, Reader& reader, bool need_header)
{
    std::size_t start = 0;
    bool first = true, footer = false;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = trimmed(text.substr(start, end - start));
        start = end + 1;
        if (first) {
            first = false;
            const bool header_line = !line.empty() && line.back() == '[';
            if (header_line) {
                std::string closed(line);
                closed += "]}";
                const json head = json::parse(closed, nullptr, false);
                if (take_document_head(head, reader)) continue;
            }
            if (need_header) return false;
            if (header_line) {  // a damaged header: the record lines after it are still read
                reader.complete = false;
                salvage_feature_sets(line, reader);
                continue;
            }
        }
        if (line.empty()) continue;
        if (line == "]}") {
            footer = true;
            continue;
        }
        if (footer) reader.complete = false;  // text after the end of the list
        if (line.back() == ',') line.remove_suffix(1);
        if (line.size() < 2 || line.front() != '{' || line.back() != '}') {
            reader.complete = false;
            ++reader.entries;
            continue;
        }
        const json obj = json::parse(line, nullptr, false);
        if (obj.is_discarded() || (obj.is_object() && obj.contains("records"))) {
            reader.complete = false;
            ++reader.entries;
            continue;
        }
        reader.take(obj);
    }
    if (!footer) reader.complete = false;
    return true;
}

// One line of the journal, read.
struct JournalLine {
    bool v1 = false;
    std::string list;             // version 2: the list's id
    std::int64_t generation = 0;  // version 2
    std::string follows;          // version 1: the list file's identity
    std::string previous;
    models::TrackResult record;
    bool partial = false;   // its energy components name a list it does not hold
    bool intended = false;  // a rename about to be made (append_intended_rename)
};

std::optional<JournalLine> journal_line(std::string_view line)
{
    const json entry = json::parse(line, nullptr, false);
    if (!entry.is_object()) return std::nullopt;
    const json* previous = field(entry, "previous_path");
    const json* stored = field(entry, "record");
    if (previous == nullptr || !previous->is_string() || stored == nullptr) return std::nullopt;
    JournalLine out;
    out.previous = previous->get<std::string>();
    if (const json* intended = field(entry, "intended")) out.intended = intended->is_boolean() && intended->get<bool>();
    try {
        if (const json* follows = field(entry, "follows")) {
            if (!follows->is_string()) return std::nullopt;
            out.v1 = true;
            out.follows = follows->get<std::string>();
            out.record = record_of(*stored, LONG_KEYS, nullptr, &out.partial);
        } else {
            const json* list = field(entry, "list");
            const json* generation = field(entry, "generation");
            if (list == nullptr || !list->is_string() || generation == nullptr || !generation->is_number_integer())
                return std::nullopt;
            out.list = list->get<std::string>();
            out.generation = generation->get<std::int64_t>();
            out.record = record_of(*stored, SHORT_KEYS, nullptr, &out.partial);
        }
    } catch (const BadRecord&) {
        return std::nullopt;
    } catch (const json::exception&) {
        return std::nullopt;
    }
    return out;
}

// Stands for the lines of a journal that is there but cannot be read: no line can match it.
const std::string UNREADABLE_JOURNAL = "\x01unreadable";

// The non-empty lines of the journal of `abs`, or none when there is no journal.
std::optional<std::vector<std::string>> journal_lines(const std::string& abs)
{
    const QFileInfo info(QString::fromStdString(journal_of(abs)));
    if (!info.exists() && !info.isSymLink()) return std::nullopt;
    QFile file(info.filePath());
    if (info.isDir() || !file.open(QIODevice::ReadOnly)) return std::vector<std::string>{UNREADABLE_JOURNAL};
    const QByteArray bytes = file.readAll();
    const std::string_view text(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = trimmed(text.substr(start, end - start));
        start = end + 1;
        if (!line.empty()) lines.emplace_back(line);
    }
    return lines;
}

// Whether a rename's intended line at `index` was followed by the line written once the rename
// was done (or had failed): a later line for the record under the same previous path.
bool intent_settled(const std::vector<std::optional<JournalLine>>& lines, std::size_t index)
{
    for (std::size_t later = index + 1; later < lines.size(); ++later)
        if (lines[later] && !lines[later]->intended && lines[later]->previous == lines[index]->previous) return true;
    return false;
}

bool names_something(const std::string& path)
{
    std::error_code ignored;
    return !path.empty() && fs::exists(fs::symlink_status(path, ignored));
}

// What applying the journal found: its highest generation of the list's lines, and whether
// any line could not be applied.
struct JournalOutcome {
    std::int64_t newest = 0;
    bool unapplied = false;   // keep the journal aside at the next save
    bool unreadable = false;  // there, but not readable at all
    bool folder = false;      // ... because a folder has its name
    int unmatched = 0;        // lines that could not be matched to the list
    bool v1 = false;          // has lines of the earlier version, which follow a saved list
};

// A version 1 line written after another file than the list read (the pair was copied, which
// gives the list a new identity, or the list was saved again since) is applied only where the
// change it holds is plainly missing from the list: the list still names the file under its
// path before a move, and the file is no longer there but at the path after it.
bool lost_move(const JournalLine& line, const Reader& reader)
{
    const std::string& before = line.previous;
    const std::string& now = line.record.path;
    if (before == now) return false;
    const bool listed = std::any_of(reader.records.begin(), reader.records.end(),
                                    [&](const models::TrackResult& r) { return r.path == before; });
    std::error_code now_ec, before_ec;
    return listed && fs::exists(fs::path(now), now_ec) && !fs::exists(fs::path(before), before_ec) && !before_ec;
}

// Applies the journal lines of the list read into `reader`, in order: each takes the record's
// entry out of the list (under its previous path, and under its own) and puts the record at
// the end, as the window's map does when it stores a record again. A list that names no id
// (none on disk, a version 1 list, a damaged header) takes the id of the journal's first line.
// Lines of an older generation are already in the list and are passed over; damaged lines and
// lines of another list cannot be applied.
JournalOutcome apply_journal(const std::string& abs, Reader& reader)
{
    JournalOutcome outcome;
    const auto lines = journal_lines(abs);
    if (!lines) return outcome;
    if (lines->size() == 1 && lines->front() == UNREADABLE_JOURNAL) {
        outcome.unapplied = outcome.unreadable = true;
        outcome.folder = QFileInfo(QString::fromStdString(journal_of(abs))).isDir();
        return outcome;
    }
    const std::optional<std::string> identity = identity_of(abs);
    const auto unmatched = [&outcome] {
        outcome.unapplied = true;
        ++outcome.unmatched;
    };
    std::vector<std::optional<JournalLine>> parsed;
    parsed.reserve(lines->size());
    for (const std::string& text : *lines) parsed.push_back(journal_line(text));
    for (std::size_t index = 0; index < parsed.size(); ++index) {
        std::optional<JournalLine>& line = parsed[index];
        if (!line) {
            unmatched();
            continue;
        }
        if (line->v1) {
            outcome.v1 = true;
            // A version 1 line follows the very file it was written after. One that follows
            // another cannot be told from one already in the list, so the journal is kept.
            if (!identity || line->follows != *identity) {
                unmatched();
                if (!lost_move(*line, reader)) continue;
            } else if (line->partial) {
                unmatched();  // applied without its energy components, and kept
            }
        } else {
            if (reader.id.empty()) reader.id = line->list;
            if (line->list != reader.id) {
                unmatched();
                continue;
            }
            outcome.newest = std::max(outcome.newest, line->generation);
            if (line->intended) {
                // A kill can fall between the rename and the line that follows it: the rename
                // happened when its old name is gone and its new one is there. Whatever the
                // generation, as the list cannot hold a rename that was never settled.
                if (intent_settled(parsed, index) || names_something(line->previous) ||
                    !names_something(line->record.path))
                    continue;
            } else if (line->generation < reader.generation) {
                continue;
            }
            if (line->partial) unmatched();
        }
        const std::string& before = line->previous;
        const std::string& now = line->record.path;
        std::erase_if(reader.records, [&](const models::TrackResult& r) { return r.path == before || r.path == now; });
        reader.seen.insert(now);
        reader.records.push_back(std::move(line->record));
    }
    return outcome;
}

// ---- state of a list not read by this process ------------------------------------------------

// The id and generation of the list at `abs` as its header and journal give them, for a list
// this process saves or journals without having read it. state_mutex held.
ListState& state_of(const std::string& abs)
{
    const auto found = lists.find(abs);
    if (found != lists.end()) return found->second;
    Reader reader;
    QFile file(QString::fromStdString(abs));
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray first = file.readLine(1 << 20);
        std::string closed = first.trimmed().toStdString();
        if (!closed.empty() && closed.back() == '[') {
            closed += "]}";
            take_document_head(json::parse(closed, nullptr, false), reader);
        }
    }
    std::int64_t newest = reader.generation;
    if (const auto lines = journal_lines(abs))
        for (const std::string& text : *lines)
            if (const auto line = journal_line(text); line && !line->v1) {
                if (reader.id.empty()) reader.id = line->list;
                if (line->list == reader.id) newest = std::max(newest, line->generation);
            }
    ListState& state = lists[abs];
    state.id = reader.id.empty() ? new_list_id() : reader.id;
    state.generation = newest;
    return state;
}

// Keeps `abs` as "<abs>.unreadable-<stamp>" and leaves it in place: a hard link where the
// file system has them, else a copy. The file stays readable until a save replaces it. A
// folder in the file's place cannot be linked and is moved aside whole, which frees the name.
void keep_aside(const std::string& abs)
{
    const std::string base = abs + std::string(HISTORY_SET_ASIDE_INFIX) + utc_stamp();
    std::string target = base;
    for (int n = 2; fs::exists(fs::symlink_status(target)); ++n) target = base + "." + std::to_string(n);
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(abs)))
        fs::rename(abs, target, ec);
    else
        link_or_copy(abs, target, fs::copy_options::none, ec);
    if (ec) fail("cannot set the damaged track list aside", abs, ec);
}

// After the list of generation `generation` is in place: the journal keeps only the lines
// its records were taken without. A journal with lines that could not be applied is kept
// aside first. state_mutex held.
void trim_journal(const std::string& abs, ListState& state, std::int64_t generation, const SharedRecords& records)
{
    const std::string journal = journal_of(abs);
    const auto lines = journal_lines(abs);
    if (!lines) {
        state.journal_unapplied = false;
        return;
    }
    if (state.journal_unapplied) {
        try {
            keep_aside(journal);
        } catch (const fs::filesystem_error&) {
            return;  // left whole, to be kept aside by a later save: its old lines are passed over
        }
        state.journal_unapplied = false;
    }
    std::vector<std::optional<JournalLine>> parsed;
    parsed.reserve(lines->size());
    for (const std::string& text : *lines) parsed.push_back(journal_line(text));
    // An intended rename outlives the lists saved before its rename was settled: their
    // records still name the old file. Once a saved list names the new one, it is done.
    std::unordered_set<std::string> listed;
    const auto in_list = [&](const std::string& path) {
        if (listed.empty())
            for (const auto& record : records) listed.insert(record->path);
        return listed.contains(path);
    };
    std::string kept;
    for (std::size_t index = 0; index < parsed.size(); ++index) {
        const auto& line = parsed[index];
        if (!line || line->v1 || line->list != state.id) continue;
        const bool keep = line->intended ? !intent_settled(parsed, index) && !in_list(line->record.path)
                                         : line->generation >= generation;
        if (keep) kept.append((*lines)[index]).push_back('\n');
    }
    std::error_code ignored;
    if (kept.empty()) {
        fs::remove(journal, ignored);
        return;
    }
    QSaveFile file(QString::fromStdString(journal));
    if (file.open(QIODevice::WriteOnly) &&
        file.write(kept.data(), static_cast<qint64>(kept.size())) == static_cast<qint64>(kept.size()) && file.flush() &&
        ::fsync(file.handle()) == 0)
        file.commit();
    else
        file.cancelWriting();  // the old lines stay; they are passed over as older than the list
}

// ---- writing a list -------------------------------------------------------------------------

struct Job {
    std::string abs;
    SharedRecords records;
    std::string id;
    std::int64_t generation = 0;
    bool damaged_on_disk = false;  // the list now on disk was found damaged: no backup of it
    std::vector<SaveDone> done;    // one per request the save serves
};

void write_list(const Job& job)
{
    const std::string& abs = job.abs;
    const QFileInfo info(QString::fromStdString(abs));
    const QString folder = info.absolutePath();
    if (!QDir().mkpath(folder)) fail("cannot create the folder of the track list", folder.toStdString());
    {
        std::lock_guard lock(state_mutex);
        if (state_of(abs).damaged) fail("cannot set the damaged track list aside", abs);
    }
    if (!job.damaged_on_disk && info.exists() && info.isFile()) keep_backup(abs);

    QSaveFile file(QString::fromStdString(abs));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        fail("cannot write the track list: " + file.errorString().toStdString(), abs);
    const auto sink = [&file](const std::string& piece) {
        return file.write(piece.data(), static_cast<qint64>(piece.size())) == static_cast<qint64>(piece.size());
    };
    if (!write_document(job.records, job.id, job.generation, sink)) {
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
    // Should the trim fail or never happen, the lines left are older than this list and are
    // passed over when it is read.
    std::lock_guard lock(state_mutex);
    trim_journal(abs, state_of(abs), job.generation, job.records);
}

// ---- the worker that writes lists ---------------------------------------------------------

class Worker {
   public:
    ~Worker()
    {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    // Queues `records` (caller holds state_mutex, which orders the generations).
    void enqueue(Job job)
    {
        std::lock_guard lock(mutex_);
        for (auto& waiting : queue_)
            if (waiting.abs == job.abs) {
                waiting.records = std::move(job.records);
                waiting.generation = job.generation;
                waiting.damaged_on_disk = waiting.damaged_on_disk || job.damaged_on_disk;
                for (auto& d : job.done) waiting.done.push_back(std::move(d));
                return;
            }
        queue_.push_back(std::move(job));
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        changed_.notify_all();
    }

    // Syncs the file at `path` to disk soon; requests for the same file before that are one.
    void sync_soon(const std::string& path)
    {
        std::lock_guard lock(mutex_);
        syncs_.insert(path);
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        changed_.notify_all();
    }

    void wait_for(const std::string& abs)
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
            if (running_ == abs) return false;
            for (const auto& job : queue_)
                if (job.abs == abs) return false;
            return true;
        });
    }

   private:
    void run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stop_ || !queue_.empty() || !syncs_.empty(); });
            if (!syncs_.empty()) {
                const std::set<std::string> files = std::move(syncs_);
                syncs_.clear();
                lock.unlock();
                for (const std::string& file : files) {
                    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                    if (fd < 0) continue;  // trimmed or removed since: nothing left to sync
                    ::fsync(fd);
                    ::close(fd);
                }
                lock.lock();
                continue;
            }
            if (queue_.empty()) return;  // stopping with nothing left to write
            Job job = std::move(queue_.front());
            queue_.pop_front();
            running_ = job.abs;
            lock.unlock();
            SaveOutcome outcome;
            try {
                write_list(job);
            } catch (const std::exception& error) {
                outcome.error = error.what();
                outcome.failure = std::current_exception();
            } catch (...) {
                outcome.error = "unknown error";
                outcome.failure = std::current_exception();
            }
            job.records.clear();
            for (const SaveDone& done : job.done)
                if (done) done(outcome);
            lock.lock();
            running_.clear();
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> queue_;
    std::set<std::string> syncs_;  // journals written but not yet synced
    std::string running_;
    std::thread thread_;
    bool stop_ = false;
};

Worker& worker()
{
    static Worker instance;
    return instance;
}

}  // namespace

std::string default_history_path()
{
    return QDir(data_root::user_data_root())
        .filePath(QString::fromUtf8(HISTORY_FILE_NAME.data(), static_cast<int>(HISTORY_FILE_NAME.size())))
        .toStdString();
}

HistoryRead read_history(const std::string& path)
{
    const std::string abs = absolute(path);
    wait_for_history_saves(abs);
    try {
        const QFileInfo info(QString::fromStdString(abs));
        if (info.isDir()) return {};
        Reader reader;
        bool list_complete = true;
        const bool list_exists = info.exists() || info.isSymLink();
        if (list_exists) {
            QFile file(info.filePath());
            QByteArray bytes;
            if (file.open(QIODevice::ReadOnly)) bytes = file.readAll();
            if (!file.isOpen() || file.error() != QFileDevice::NoError) {
                reader.complete = false;
            } else {
                const std::string_view text(bytes.constData(), static_cast<std::size_t>(bytes.size()));
                if (!read_lines(text, reader, true)) {
                    // Not this writer's layout: a whole document laid out otherwise, or damage
                    // in the first line.
                    reader = Reader{};
                    const json doc = json::parse(text, nullptr, false);
                    const json* list = doc.is_object() ? field(doc, "records") : nullptr;
                    if (list != nullptr && list->is_array()) {
                        if (!take_document_head(doc, reader)) reader.complete = false;
                        for (const json& obj : *list) reader.take(obj);
                    } else {
                        reader.complete = false;
                        if (doc.is_discarded()) read_lines(text, reader, false);
                    }
                }
            }
            list_complete = reader.complete;
        }
        const JournalOutcome journal = apply_journal(abs, reader);
        {
            std::lock_guard lock(state_mutex);
            ListState& state = lists[abs];
            state.id = reader.id.empty() ? new_list_id() : reader.id;
            state.generation = std::max(reader.generation, journal.newest);
            state.damaged = list_exists && !list_complete;
            state.journal_unapplied = journal.unapplied;
        }
        HistoryFindings found{
            .list_damaged = list_exists && !list_complete,
            // Only a journal, of a list that had been saved: the list itself is gone.
            .list_lost = !list_exists && (journal.newest > 0 || journal.v1),
            .journal_unreadable = journal.unreadable,
            .journal_folder = journal.folder,
            .journal_unmatched = journal.unmatched,
            .listed = reader.entries,
        };
        const bool complete = list_complete && !journal.unapplied && !found.list_lost;
        return HistoryRead{std::move(reader.records), complete, found};
    } catch (...) {
        // Out of memory or a Qt failure while reading: the window must still start.
        std::lock_guard lock(state_mutex);
        const bool damaged = QFileInfo(QString::fromStdString(abs)).isFile();
        lists[abs].damaged = damaged;
        if (lists[abs].id.empty()) lists[abs].id = new_list_id();
        return HistoryRead{{}, false, HistoryFindings{.list_damaged = damaged}};
    }
}

std::vector<models::TrackResult> load_history(const std::string& path)
{
    return read_history(path).records;
}

void save_history_async(const std::string& path, std::vector<models::TrackResult> records, SaveDone done)
{
    SharedRecords shared;
    shared.reserve(records.size());
    for (auto& r : records) shared.push_back(std::make_shared<const models::TrackResult>(std::move(r)));
    save_history_async(path, std::move(shared), std::move(done));
}

void save_history_async(const std::string& path, SharedRecords records, SaveDone done)
{
    const std::string abs = absolute(path);
    Job job{.abs = abs, .records = std::move(records)};
    if (done) job.done.push_back(std::move(done));
    std::lock_guard lock(state_mutex);
    ListState& state = state_of(abs);
    if (state.damaged && QFileInfo(QString::fromStdString(abs)).isFile()) {
        // Kept aside before anything can replace it; should that fail, the save fails too.
        try {
            keep_aside(abs);
            state.damaged = false;
            job.damaged_on_disk = true;
        } catch (const fs::filesystem_error&) {
        }
    } else {
        state.damaged = false;
    }
    job.id = state.id;
    job.generation = ++state.generation;
    worker().enqueue(std::move(job));
}

void wait_for_history_saves(const std::string& path)
{
    worker().wait_for(absolute(path));
}

void save_history(const std::string& path, const std::vector<models::TrackResult>& records)
{
    // The caller's records are used in place, not copied: this call returns only once the
    // worker is done with them.
    SharedRecords borrowed;
    borrowed.reserve(records.size());
    for (const auto& r : records) borrowed.emplace_back(std::shared_ptr<const void>(), &r);
    auto result = std::make_shared<SaveOutcome>();
    save_history_async(path, std::move(borrowed), [result](const SaveOutcome& outcome) { *result = outcome; });
    wait_for_history_saves(path);
    if (result->failure) std::rethrow_exception(result->failure);
}

namespace {

bool append_line(const std::string& path, const std::string& previous_path, const models::TrackResult& record,
                 bool intended)
{
    const std::string abs = absolute(path);
    std::lock_guard lock(state_mutex);
    const ListState& state = state_of(abs);
    // A leading line break ends a line that a kill cut short, so this one stays whole.
    std::string line = "\n{\"list\":";
    put_string(line, state.id);
    line += ",\"generation\":";
    put_int(line, state.generation);
    line += ",\"previous_path\":";
    put_string(line, previous_path);
    if (intended) line += ",\"intended\":true";
    line += ",\"record\":";
    put_record(line, record, nullptr);
    line += "}\n";

    const std::string journal = journal_of(abs);
    const bool created = !fs::exists(fs::symlink_status(journal));
    if (created && !QDir().mkpath(QFileInfo(QString::fromStdString(abs)).absolutePath()))
        fail("cannot write the journal of the track list", journal);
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
    ::close(fd);
    // Written, the line outlives a kill of the program at once; the worker syncs it to the
    // disk, against a crash of the system, without holding up the caller (a batch rename
    // appends hundreds of lines).
    if (created) sync_folder(QFileInfo(QString::fromStdString(abs)).absolutePath().toStdString());
    worker().sync_soon(journal);
    return true;
}

}  // namespace

bool append_history_change(const std::string& path, const std::string& previous_path, const models::TrackResult& record)
{
    return append_line(path, previous_path, record, false);
}

bool append_intended_rename(const std::string& path, const std::string& previous_path,
                            const models::TrackResult& record)
{
    return append_line(path, previous_path, record, true);
}

}  // namespace history
