#pragma once
// The JSON line zelvar-analyze prints for one file, and the counts of its summary line.

#include <cstddef>
#include <string>

#include "base/ordered.h"

namespace models {
struct AudioQuality;
}

namespace zelvar_analyze {

// What is done for each file.
struct LineOptions {
    bool analysis = true;      // tempo, key and energy through analyzer::analyze_file
    bool quality = false;      // audio quality facts through metadata::read_audio_quality
    bool diagnostics = false;  // the detailed analysis account (analysis only)
};

// The quality keys of a line with their values, in order: the quality columns of the
// export view ("codec" to "quality_reason", same names and number forms as the export
// files), then "low_quality" (true/false) and "quality_status" ("low", "good", "unknown";
// "error" when the reader itself failed).
ordered::OrderedJson quality_fields(const models::AudioQuality& quality);

// The line of one file. A file without an audio suffix (is_audio_path) is neither analysed
// nor measured: its line is "path", "error" ("unsupported file type: " and the suffix) and
// "seconds". With analysis: the export view of the analysed record, or "path"
// and "error" when the analysis failed. With quality, the quality keys follow (they are
// filled in the export columns of an analysed record); without analysis the line is
// "path" and the quality keys. "seconds" (wall time of the file, 3 decimals) comes last
// but for "diagnostics". Never throws for a problem of the file.
ordered::OrderedJson file_line(const std::string& path, const LineOptions& options);

// Counts over the printed lines.
struct Tally {
    std::size_t files = 0;
    std::size_t failed = 0;           // lines with an "error" or a failed quality reader
    std::size_t quality_low = 0;      // quality_status "low"
    std::size_t quality_good = 0;     // quality_status "good"
    std::size_t quality_unknown = 0;  // lines with any other quality_status

    // Counts one line made by file_line.
    void add(const ordered::OrderedJson& line);
};

}  // namespace zelvar_analyze
