#include "tool_lines.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include "analysis/analyzer.h"
#include "records/models.h"
#include "tags/metadata.h"
#include "tool_paths.h"

namespace zelvar_analyze {

namespace {

// The export view ends with the quality columns, from "codec" on; taking them from there
// keeps the tool's names and number forms those of the export files.
constexpr std::string_view FIRST_QUALITY_COLUMN = "codec";
constexpr double MILLISECONDS_PER_SECOND = 1000.0;

models::AudioQuality read_quality(const std::string& path)
{
    try {
        return metadata::read_audio_quality(path);
    } catch (const std::exception& e) {
        // The reader reports the problems of the file in its record; what still escapes
        // (a status query the system refuses) is shown the way the window shows a failed scan.
        models::AudioQuality failed;
        failed.state = "error";
        failed.error = e.what();
        return failed;
    } catch (...) {
        models::AudioQuality failed;
        failed.state = "error";
        failed.error = "unknown error";
        return failed;
    }
}

// Names of the export view's quality columns, in its order.
std::vector<std::string_view> quality_columns()
{
    const auto first =
        std::find(std::begin(models::EXPORT_COLUMNS), std::end(models::EXPORT_COLUMNS), FIRST_QUALITY_COLUMN);
    return {first, std::end(models::EXPORT_COLUMNS)};
}

ordered::OrderedJson error_line(const std::string& path, const std::string& message)
{
    ordered::OrderedJson line = ordered::OrderedJson::object();
    line["path"] = path;
    line["error"] = message;
    return line;
}

}  // namespace

ordered::OrderedJson quality_fields(const models::AudioQuality& quality)
{
    models::TrackResult holder;
    holder.quality = quality;
    const ordered::OrderedJson row = holder.as_export_dict();
    ordered::OrderedJson fields = ordered::OrderedJson::object();
    for (const std::string_view column : quality_columns()) {
        const std::string key(column);
        fields[key] = row.at(key);
    }
    fields["low_quality"] = quality.low_quality();
    fields["quality_status"] = quality.quality_status();
    return fields;
}

ordered::OrderedJson file_line(const std::string& path, const LineOptions& options)
{
    const auto started = std::chrono::steady_clock::now();
    ordered::OrderedJson line;
    ordered::OrderedJson diagnostics = ordered::OrderedJson::object();
    const bool with_diagnostics = options.analysis && options.diagnostics;
    std::optional<models::AudioQuality> quality;
    bool analysed = false;
    if (!is_audio_path(path)) {
        // Named on the command line: the decoders might make something of it, but the
        // program would not take it, so neither does its tool.
        const std::string suffix = std::filesystem::path(path).extension().string();
        line = error_line(path, "unsupported file type: " + (suffix.empty() ? std::string("no suffix") : suffix));
    } else if (options.analysis) {
        try {
            models::TrackResult result = analyzer::analyze_file(path, {}, with_diagnostics ? &diagnostics : nullptr);
            if (options.quality) {
                quality = read_quality(path);
                result.quality = *quality;
            }
            line = result.as_export_dict();
            analysed = true;
        } catch (const std::exception& e) {
            line = error_line(path, e.what());
        } catch (...) {
            line = error_line(path, "unknown error");
        }
    } else {
        line = ordered::OrderedJson::object();
        line["path"] = path;
    }
    if (options.quality && is_audio_path(path)) {
        // A file the analysis rejects (too short, silent) still gets its quality facts. In
        // an analysed record's line the export columns already hold them and keep their
        // places; the keys only the tool adds come after.
        if (!quality) quality = read_quality(path);
        const ordered::OrderedJson fields = quality_fields(*quality);
        for (const auto& [key, value] : fields.items()) line[key] = value;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    line["seconds"] = std::round(seconds * MILLISECONDS_PER_SECOND) / MILLISECONDS_PER_SECOND;
    // Only a finished analysis has an account; the export view always has an "error"
    // column, so its presence says nothing.
    if (with_diagnostics && analysed) line["diagnostics"] = std::move(diagnostics);
    return line;
}

void Tally::add(const ordered::OrderedJson& line)
{
    ++files;
    const auto text = [&](const char* key) {
        const auto it = line.find(key);
        return it != line.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string status = text("quality_status");
    if (!text("error").empty() || status == "error") ++failed;
    if (!line.contains("quality_status")) return;
    if (status == "low") {
        ++quality_low;
    } else if (status == "good") {
        ++quality_good;
    } else {
        ++quality_unknown;
    }
}

}  // namespace zelvar_analyze
