#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "base/file_safety.h"
#include "base/json_text.h"
#include "records/history.h"
#include "records/saved_list_internal.h"
#include "shared/data_root.h"

namespace history {

using file_safety::absolute;

// ---- writing ----------------------------------------------------------------------------

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

void put_int(std::string& out, std::int64_t x)
{
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, x);
    out.append(buf, r.ptr);
}

namespace {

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

}  // namespace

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
    // The text of the name lists, as name_lists_text writes them.
    void put(std::string& out) const
    {
        NameLists lists;
        lists.reserve(sets_.size());
        for (const models::Features* set : sets_) {
            std::vector<std::string>& names = lists.emplace_back();
            names.reserve(set->size());
            for (const auto& [name, value] : *set) names.push_back(name);
        }
        out += name_lists_text(lists);
    }

   private:
    std::unordered_map<std::string, std::size_t> index_;
    std::vector<const models::Features*> sets_;  // first record of each name list
};

std::string name_lists_text(const NameLists& lists)
{
    std::string out = "[";
    for (std::size_t i = 0; i < lists.size(); ++i) {
        if (i > 0) out += ',';
        out += '[';
        for (std::size_t k = 0; k < lists[i].size(); ++k) {
            if (k > 0) out += ',';
            put_string(out, lists[i][k]);
        }
        out += ']';
    }
    out += ']';
    return out;
}

std::string name_lists_check(std::string_view text)
{
    // FNV-1a: each step is a bijection of the state, so any one changed byte changes the result.
    std::uint64_t h = 14695981039346656037ULL;
    for (const char c : text) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<std::size_t>(i)] = HEX[h & 0xF];
    return out;
}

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
bool write_document(const SharedRecords& records, const std::string& id, std::int64_t generation,
                    const std::function<bool(const std::string&)>& sink)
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
    // Every record's energy components hang on these names: they are written twice with a
    // check of their text, so that one damaged byte among them is seen and the intact copy read.
    std::string names;
    sets.put(names);
    out += ",\"";
    out += FEATURE_CHECK_KEY;
    out += "\":";
    put_string(out, name_lists_check(names));
    out += ",\"";
    out += FEATURE_COPY_KEY;
    out += "\":";
    out += names;
    out += ",\"";
    out += FEATURE_SETS_KEY;
    out += "\":";
    out += names;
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

// ---- reading ----------------------------------------------------------------------------

const json* field(const json& obj, const char* key)
{
    const auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

namespace {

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

}  // namespace

// The record stored in `obj`; throws BadRecord when it is not one. `names`: the header's
// name lists of energy components (none for a journal line). A record whose components name
// a list that is not there (a damaged header) comes back without them, its results kept, and
// `partial` (when given) is set.
models::TrackResult record_of(const json& obj, const Keys& K, const NameLists* names, bool* partial)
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

std::string_view trimmed(std::string_view line)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    return line;
}

ObjectPieces whole_objects(std::string_view line, std::initializer_list<const char*> markers)
{
    // Longest object looked for: far above any record, so that a line of garbage full of "{"
    // is not scanned to its end from each of them.
    constexpr std::size_t MAX_OBJECT_BYTES = 1 << 18;
    const auto object_end = [&](std::size_t from) {
        std::size_t depth = 0;
        json_text::StringTracker strings;
        const std::size_t last = std::min(line.size(), from + MAX_OBJECT_BYTES);
        for (std::size_t i = from; i < last; ++i) {
            const char c = line[i];
            if (!strings.outside(c)) continue;
            if (c == '{') {
                ++depth;
            } else if (c == '}' && --depth == 0) {
                return i;
            }
        }
        return std::string_view::npos;
    };
    const auto count_stray = [](std::string_view gap) {
        return static_cast<std::size_t>(std::count_if(
            gap.begin(), gap.end(), [](char c) { return c != ',' && c != ' ' && c != '\t' && c != '\r'; }));
    };
    ObjectPieces out;
    std::size_t from = 0, gap = 0;
    for (;;) {
        // Every record and every line of ours opens with a key.
        const std::size_t open = line.find("{\"", from);
        if (open == std::string_view::npos) break;
        const std::size_t close = object_end(open);
        if (close != std::string_view::npos) {
            json value = json::parse(line.substr(open, close - open + 1), nullptr, false);
            const bool marked = value.is_object() && std::any_of(markers.begin(), markers.end(),
                                                                 [&](const char* key) { return value.contains(key); });
            if (marked) {
                out.stray += count_stray(line.substr(gap, open - gap));
                out.objects.push_back(std::move(value));
                from = gap = close + 1;
                continue;
            }
        }
        // Damaged, or an object inside another: the search goes on inside it.
        from = open + 1;
    }
    out.tail = line.substr(gap);
    out.stray += count_stray(out.tail);
    return out;
}

namespace {

// The energy components' name lists in `sets`; none when it is not a list of lists of names.
std::optional<NameLists> name_lists_of(const json* sets)
{
    if (sets == nullptr || !sets->is_array()) return std::nullopt;
    NameLists lists;
    for (const json& set : *sets) {
        if (!set.is_array()) return std::nullopt;
        std::vector<std::string>& names = lists.emplace_back();
        for (const json& name : set) {
            if (!name.is_string()) return std::nullopt;
            names.push_back(name.get<std::string>());
        }
    }
    return lists;
}

// Takes the energy components' name lists of a header into `reader`, from what it holds under
// FEATURE_SETS_KEY, FEATURE_COPY_KEY and FEATURE_CHECK_KEY (null for a key not there); false when
// they are not as they were written. A copy is taken only when its check or the other copy
// vouches for it: a name changed by damage would otherwise go into every record, and on with
// the next save. A header without a check or a copy (an earlier version's) gives its one list.
bool take_name_lists(const json* sets, const json* copy, const json* check, Reader& reader)
{
    const std::optional<NameLists> first = name_lists_of(sets), second = name_lists_of(copy);
    if (copy == nullptr && check == nullptr) {
        if (first) reader.names = *first;
        return sets == nullptr || first.has_value();
    }
    const std::string* written =
        check != nullptr && check->is_string() ? &check->get_ref<const std::string&>() : nullptr;
    const auto checked = [&](const std::optional<NameLists>& lists) {
        return lists && written != nullptr && name_lists_check(name_lists_text(*lists)) == *written;
    };
    const bool same = first && second && *first == *second;
    if (checked(first) || same) {
        reader.names = *first;
        return same && checked(first);
    }
    if (checked(second)) reader.names = *second;
    return false;
}

// Takes the header fields of a version 2 list (id, generation, name lists) into `reader`;
// false when they are not what this writer puts there. The name lists are taken whatever else
// is damaged: every record's energy components depend on them.
bool take_header(const json& head, Reader& reader)
{
    const bool names_read = take_name_lists(field(head, FEATURE_SETS_KEY.data()), field(head, FEATURE_COPY_KEY.data()),
                                            field(head, FEATURE_CHECK_KEY.data()), reader);
    if (!names_read) reader.names_intact = false;
    const json* id = field(head, "list");
    const json* generation = field(head, "generation");
    if (id == nullptr || !id->is_string() || generation == nullptr || !generation->is_number_integer()) return false;
    reader.id = id->get<std::string>();
    reader.generation = generation->get<std::int64_t>();
    return names_read;
}

bool has_version_2_fields(const json& doc)
{
    return doc.contains("list") || doc.contains(FEATURE_SETS_KEY.data()) || doc.contains(FEATURE_COPY_KEY.data()) ||
           doc.contains(FEATURE_CHECK_KEY.data());
}

// The value after `"key":` in `text` when it is a list, found by its brackets; discarded when
// there is none or it does not parse.
json list_after(std::string_view text, std::string_view key)
{
    const std::string marker = "\"" + std::string(key) + "\":";
    const std::size_t at = text.find(marker);
    if (at == std::string_view::npos) return json(json::value_t::discarded);
    const std::size_t begin = at + marker.size();
    std::size_t depth = 0;
    json_text::StringTracker strings;
    for (std::size_t i = begin; i < text.size(); ++i) {
        const char c = text[i];
        if (!strings.outside(c)) continue;
        if (c == '[') {
            ++depth;
        } else if (c == ']') {
            if (depth == 0) break;
            if (--depth == 0) return json::parse(text.substr(begin, i + 1 - begin), nullptr, false);
        } else if (depth == 0 && c != ' ') {
            break;
        }
    }
    return json(json::value_t::discarded);
}

// The name lists of a header that does not parse, where the damage spared them (each copy and
// the check is looked for on its own), so the records that refer to them keep their energy
// components.
void salvage_name_lists(std::string_view head, Reader& reader)
{
    const json sets = list_after(head, FEATURE_SETS_KEY);
    const json copy = list_after(head, FEATURE_COPY_KEY);
    json check(json::value_t::discarded);
    const std::string marker = "\"" + std::string(FEATURE_CHECK_KEY) + "\":\"";
    if (const std::size_t at = head.find(marker); at != std::string_view::npos) {
        const std::size_t begin = at + marker.size();
        const std::size_t end = head.find('"', begin);
        if (end != std::string_view::npos) check = std::string(head.substr(begin, end - begin));
    }
    // A copy or a check that is named but cannot be read still tells a header that had them.
    const auto named = [&](std::string_view key) {
        return head.find("\"" + std::string(key) + "\"") != std::string_view::npos;
    };
    const bool checked_layout = named(FEATURE_COPY_KEY) || named(FEATURE_CHECK_KEY);
    static const json unreadable;
    const auto given = [&](const json& v) -> const json* {
        if (!v.is_discarded()) return &v;
        return checked_layout ? &unreadable : nullptr;
    };
    take_name_lists(sets.is_discarded() ? nullptr : &sets, given(copy), given(check), reader);
}

}  // namespace

// Reads the version and, for version 2 and later, the header fields of a document `doc` (the
// header line closed, or the whole document); false when it is not this writer's format.
bool take_document_head(const json& doc, Reader& reader)
{
    if (!doc.is_object()) return false;
    const json* format = field(doc, "format");
    const json* version = field(doc, "version");
    if (format == nullptr || *format != HISTORY_FORMAT_NAME || version == nullptr || !version->is_number_integer()) {
        // Not this writer's header, or one whose format name or version was damaged: what it
        // holds of a version 2 header is still taken, above all the energy components' names.
        if (has_version_2_fields(doc)) take_header(doc, reader);
        return false;
    }
    const auto v = version->get<std::int64_t>();
    if (v < 1 || v > HISTORY_FORMAT_VERSION) reader.complete = false;
    // A version below 2 with the fields of a version 2 header is a damaged number: the fields
    // are still taken, the energy components' names above all.
    const bool v2_fields = v < 2 && has_version_2_fields(doc);
    if (v2_fields) reader.complete = false;
    if (v >= 2 || v2_fields) {
        reader.keys = &SHORT_KEYS;
        if (!take_header(doc, reader)) reader.complete = false;
    }
    return true;
}

namespace {

// A line of records that does not parse as one record (one of them damaged, or the line break
// between two of them turned into another byte): each record it holds whole is taken, and a
// record that is not whole counts as one entry lost. Returns true when the line ended with the
// end of the list.
bool take_record_pieces(std::string_view line, Reader& reader)
{
    const ObjectPieces split = whole_objects(line, {SHORT_KEYS.path, LONG_KEYS.path});
    std::size_t stray = split.stray;
    bool footer = false;
    // The line break before the end of the list damaged: the end follows the last record.
    if (trimmed(split.tail).ends_with("]}")) {
        footer = true;
        stray -= std::min<std::size_t>(stray, 2);
    }
    if (stray > 0) reader.complete = false;
    // A damaged separator is a byte or two; a damaged record leaves all of its text.
    if (split.objects.empty() || stray > MAX_SEPARATOR_DAMAGE) {
        reader.complete = false;
        ++reader.entries;
    }
    for (const json& obj : split.objects) reader.take(obj);
    return footer;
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
            // The header ends with the records' opening bracket; when its line break was
            // damaged, the first record follows on the same line.
            std::string_view head = line, rest;
            constexpr std::string_view RECORDS_KEY = ",\"records\":[";
            if (!line.empty() && line.front() == '{' && line.back() != '[')
                if (const std::size_t at = line.find(RECORDS_KEY); at != std::string_view::npos) {
                    head = line.substr(0, at + RECORDS_KEY.size());
                    rest = trimmed(line.substr(head.size()));
                }
            const bool header_line = !head.empty() && head.back() == '[';
            bool head_taken = false;
            if (header_line) {
                std::string closed(head);
                closed += "]}";
                head_taken = take_document_head(json::parse(closed, nullptr, false), reader);
            }
            if (!head_taken && need_header) return false;
            if (!head_taken && !header_line && rest.empty() &&
                (line.find("{\"p\":") != std::string_view::npos || line.find("{\"path\":") != std::string_view::npos)) {
                // No header, records from the first line on: read below.
                reader.complete = false;
            } else {
                if (!head_taken || !reader.names_intact) reader.complete = false;
                if ((!head_taken || !reader.names_intact) && reader.names.empty()) {
                    // A damaged header: the record lines after it are still read. A byte of it
                    // turned into a line break leaves the rest of it on the lines up to the first
                    // record, where its name lists may still be whole.
                    std::string pieces(head);
                    constexpr int MAX_HEADER_PIECES = 4;
                    for (int n = 1; rest.empty() && n < MAX_HEADER_PIECES && start < text.size(); ++n) {
                        std::size_t next_end = text.find('\n', start);
                        if (next_end == std::string_view::npos) next_end = text.size();
                        const std::string_view next = trimmed(text.substr(start, next_end - start));
                        if (next.starts_with("{\"") || next == "]}") break;
                        pieces += '\n';
                        pieces += next;
                        start = next_end + 1;
                    }
                    salvage_name_lists(pieces, reader);
                }
                if (rest.empty()) continue;
                line = rest;  // the first record, read below
            }
        }
        if (line.empty()) continue;
        if (line == "]}") {
            footer = true;
            continue;
        }
        if (footer) reader.complete = false;  // text after the end of the list
        if (line.back() == ',') line.remove_suffix(1);
        const json obj = line.size() >= 2 && line.front() == '{' && line.back() == '}'
                             ? json::parse(line, nullptr, false)
                             : json(json::value_t::discarded);
        if (obj.is_object() && obj.contains("records")) {
            reader.complete = false;
            ++reader.entries;
            continue;
        }
        if (obj.is_discarded()) {
            if (take_record_pieces(line, reader)) footer = true;
            continue;
        }
        reader.take(obj);
    }
    if (!footer) reader.complete = false;
    return true;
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
        sweep_kept_leftovers(abs);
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
            state.journal_unapplied = journal.unapplied || journal.torn_tail;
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

}  // namespace history
