/*
 * Turns track results into CSV or JSON text and writes that text to disk. Both export calls build
 * one ordered JSON object per result, then the whole file text in memory, and only then open the
 * destination, so a rejected value throws before the disk is touched. CSV takes its columns from a
 * fixed list and refuses keys outside it, while JSON writes whatever members the objects hold,
 * nested ones included.
 */
#include "jobs/exporter.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include <QFile>
#include <QSaveFile>
#include <QString>

#include "base/errors.h"
#include "base/number_text.h"

namespace exporter {

namespace {

// Lets spreadsheet programs recognise UTF-8 instead of assuming a local code page.
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
// The same on every platform, unlike JSON_LINE_BREAK; the file is opened without text mode, so Qt
// does not translate it.
constexpr std::string_view CSV_ROW_END = "\r\n";
constexpr int JSON_INDENT = 2;
// The JSON file's own line breaks follow the platform's text files, as an editor there
// expects; line breaks inside strings are escaped and never affected.
#ifdef _WIN32
constexpr std::string_view JSON_LINE_BREAK = "\r\n";
#else
constexpr std::string_view JSON_LINE_BREAK = "\n";
#endif
const char* const NO_RESULTS = "Khong co ket qua de xuat.";

// An empty list throws, so an export never produces a file with only a header or an empty array.
void require_views(const std::vector<ordered::OrderedJson>& views)
{
    if (views.empty()) throw errors::ValueError(NO_RESULTS);
}

bool is_export_column(const std::string& key)
{
    return std::find(std::begin(models::EXPORT_COLUMNS), std::end(models::EXPORT_COLUMNS), key) !=
           std::end(models::EXPORT_COLUMNS);
}

// Every row is checked before anything is written, so one bad row cannot leave a
// half-written export behind.
void check_csv_views(const std::vector<ordered::OrderedJson>& views)
{
    for (const auto& view : views) {
        if (!view.is_object()) throw errors::ValueError("Ban ghi xuat khong phai la mot bang gia tri.");
        // Collects all unknown keys of one row, so the message names them together, as in 'a',
        // 'b'. A nested value throws at once and is therefore reported ahead of them. An absent
        // column is no error here.
        std::string unexpected;
        for (const auto& [key, value] : view.items()) {
            if (!is_export_column(key)) unexpected += (unexpected.empty() ? "'" : ", '") + key + "'";
            if (value.is_structured())
                throw errors::ValueError("Cot '" + key + "' chua gia tri long nhau, khong xuat duoc ra CSV.");
        }
        if (!unexpected.empty()) throw errors::ValueError("Ban ghi co cot khong thuoc danh sach xuat: " + unexpected);
    }
}

std::string csv_field(const ordered::OrderedJson& value)
{
    if (value.is_null()) return {};
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    // Must come before the signed test, which also accepts unsigned values: 18446744073709551615
    // read as int64 would print as -1.
    if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
    if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    if (value.is_number_float()) return number_text::repr(value.get<double>());
    // Only strings are left by now, since check_csv_views has refused objects and arrays.
    const auto& text = value.get_ref<const std::string&>();
    // Text is quoted only if it holds a separator, quote or line break, and inner quotes are
    // doubled: a"b,c becomes "a""b,c".
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// Appends the value from the current position, without indenting its first line or ending its
// last, so the caller places both. At depth 1 members are indented by 4 spaces and the closing
// bracket by 2.
void append_json(std::string& out, const ordered::OrderedJson& value, int depth)
{
    const std::string inner(static_cast<std::size_t>((depth + 1) * JSON_INDENT), ' ');
    const std::string outer(static_cast<std::size_t>(depth * JSON_INDENT), ' ');
    if (value.is_object()) {
        if (value.empty()) {
            out += "{}";
            return;
        }
        out += "{";
        out += JSON_LINE_BREAK;
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) {
                out += ",";
                out += JSON_LINE_BREAK;
            }
            first = false;
            out += inner;
            // The key goes through the string branch below, so it gets the same escaping and UTF-8
            // check as a value.
            append_json(out, ordered::OrderedJson(key), depth + 1);
            out += ": ";
            append_json(out, member, depth + 1);
        }
        out += JSON_LINE_BREAK;
        out += outer + "}";
    } else if (value.is_array()) {
        if (value.empty()) {
            out += "[]";
            return;
        }
        out += "[";
        out += JSON_LINE_BREAK;
        bool first = true;
        for (const auto& element : value) {
            if (!first) {
                out += ",";
                out += JSON_LINE_BREAK;
            }
            first = false;
            out += inner;
            append_json(out, element, depth + 1);
        }
        out += JSON_LINE_BREAK;
        out += outer + "]";
    } else if (value.is_number_float()) {
        double x = value.get<double>();
        // JSON has no spelling for NaN or infinities; null keeps the file readable.
        out += std::isfinite(x) ? number_text::repr(x) : "null";
    } else {
        // Null, booleans and integers also end here. The strict handler throws on invalid UTF-8
        // instead of replacing bytes, and the library's exception is turned into the exporter's
        // own error type.
        try {
            // Strings: only the quote, the backslash and control characters are escaped;
            // non-ASCII text stays as it is.
            out += value.dump(-1, ' ', false, ordered::OrderedJson::error_handler_t::strict);
        } catch (const nlohmann::json::exception&) {
            throw errors::ValueError("Gia tri khong ghi duoc ra JSON (van ban khong phai UTF-8).");
        }
    }
}

QString native_name(const std::filesystem::path& destination)
{
#ifdef _WIN32
    return QString::fromStdWString(destination.native());
#else
    // Paths are plain bytes here; decodeName is the counterpart of the encoding QFile applies when
    // it opens the name.
    return QFile::decodeName(destination.native().c_str());
#endif
}

// Writes `bytes` to a temporary file beside the destination and swaps it in.
void write_replacing(const std::filesystem::path& destination, const std::string& bytes)
{
    // Until commit succeeds an existing destination keeps its old content; leaving by an exception
    // discards the temporary file.
    QSaveFile file(native_name(destination));
    auto failure = [&](const QString& reason) {
        return errors::RuntimeError("Khong ghi duoc file " + destination.string() + ": " + reason.toStdString());
    };
    if (!file.open(QIODevice::WriteOnly)) throw failure(file.errorString());
    // A failed write returns -1 and a partial one a smaller count, so one comparison catches both.
    if (file.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size())) {
        // Copied before cancelling, so that the message describes the failed write.
        QString reason = file.errorString();
        file.cancelWriting();
        throw failure(reason);
    }
    if (!file.commit()) throw failure(file.errorString());
}

std::vector<ordered::OrderedJson> export_views(std::span<const models::TrackResult> results)
{
    std::vector<ordered::OrderedJson> views;
    views.reserve(results.size());
    for (const auto& record : results) views.push_back(record.as_export_dict());
    return views;
}

}  // namespace

std::string csv_text(const std::vector<ordered::OrderedJson>& views)
{
    require_views(views);
    check_csv_views(views);
    std::string out(UTF8_BOM);
    bool first = true;
    for (std::string_view column : models::EXPORT_COLUMNS) {
        if (!first) out += ',';
        first = false;
        out += column;
    }
    out += CSV_ROW_END;
    for (const auto& view : views) {
        first = true;
        for (std::string_view column : models::EXPORT_COLUMNS) {
            if (!first) out += ',';
            first = false;
            // The list, not the view, sets the order. A missing column still gets its comma, which
            // keeps later fields under their headings.
            auto it = view.find(std::string(column));
            if (it != view.end()) out += csv_field(*it);
        }
        out += CSV_ROW_END;
    }
    return out;
}

std::string json_text(const std::vector<ordered::OrderedJson>& views)
{
    require_views(views);
    std::string out;
    // The vector converts to a JSON array, written at depth 0 with no line break after the closing
    // bracket.
    append_json(out, ordered::OrderedJson(views), 0);
    return out;
}

std::filesystem::path export_csv(std::span<const models::TrackResult> results, const std::filesystem::path& destination)
{
    write_replacing(destination, csv_text(export_views(results)));
    return destination;
}

std::filesystem::path export_json(std::span<const models::TrackResult> results, const std::filesystem::path& destination)
{
    write_replacing(destination, json_text(export_views(results)));
    return destination;
}

}  // namespace exporter
