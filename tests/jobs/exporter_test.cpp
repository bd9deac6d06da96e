/*
 * Pins the exporter's CSV and JSON output byte for byte, along with the errors it raises. A sample
 * record and the CSV row it must produce are kept as a matched pair, so changing a field in one
 * means changing the other. File tests write into a temporary folder and read the bytes back,
 * while value tests call the text functions directly on hand-built views. The last test checks
 * that a refused export neither creates a file nor alters an existing one.
 */
#include "jobs/exporter.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "base/errors.h"

namespace {

using ordered::OrderedJson;

// Starts with the UTF-8 byte order mark and names 35 columns, so each unquoted row must hold 34
// separating commas. The `\xBF` escape ends at `p` only because `p` is not a hex digit; a first
// column starting with a to f would be swallowed by it.
const std::string HEADER =
    "\xEF\xBB\xBFpath,original_path,status,bpm,bpm_type,bpm_min,bpm_max,bpm_transition_at,grid_confidence,"
    "time_signature,bpm_note,musical_key,camelot,energy,duration,confidence,key_ambiguous,"
    "analysis_engine_version,error,codec,bitrate_kbps,sample_rate,bit_depth,channels,quality,quality_state,"
    "quality_error,spectral_cutoff_hz,nyquist_hz,high_band_energy_db,cutoff_confidence,analyzed_frames,"
    "valid_frames,quality_analysis_version,quality_reason\r\n";

// Line breaks of a JSON export: those of the platform's text files.
#ifdef _WIN32
const std::string JSON_LINE_BREAK = "\r\n";
#else
const std::string JSON_LINE_BREAK = "\n";
#endif

// The path holds a comma and quotes and the note a line break, so one row exercises the quoting
// rules. Fields left unset, such as `original_path` and `bpm_transition_at`, must come out as
// empty cells.
models::TrackResult fixture_record()
{
    models::TrackResult r;
    r.path = "/music/a, \"b\".mp3";
    r.status = "Đã phân tích";
    r.bpm = 128.0;
    r.bpm_type = "Straight";
    r.bpm_min = 127.5;
    r.bpm_max = 128.25;
    r.grid_confidence = 0.873;
    r.time_signature = "4/4";
    r.bpm_note = "line1\nline2";
    r.musical_key = "A Minor";
    r.camelot = "8A";
    r.energy = 7;
    r.duration = 215.3;
    r.confidence = 0.912;
    r.key_ambiguous = true;
    r.analysis_engine_version = "2.5";
    r.quality.codec = "MP3";
    // Held in bits per second but exported as `bitrate_kbps`: 320000 becomes 320 in the row.
    r.quality.bitrate = 320000;
    r.quality.sample_rate = 44100;
    r.quality.channels = 2;
    r.quality.state = "valid";
    r.quality.spectral_cutoff_hz = 19876.5;
    r.quality.nyquist_hz = 22050.0;
    r.quality.high_band_energy_db = -23.25;
    r.quality.cutoff_confidence = 0.85;
    r.quality.analyzed_frames = 130;
    r.quality.valid_frames = 128;
    r.quality.quality_analysis_version = 3;
    r.quality.reason = "Phổ âm thanh còn năng lượng trên ngưỡng yêu cầu.";
    return r;
}

// The `good` cell matches no field set in the record; the export works it out, and a bare record
// gives `unknown` there. The line break inside the quoted note stays a lone LF although the row
// itself ends in CRLF.
const std::string FIXTURE_ROW =
    "\"/music/a, \"\"b\"\".mp3\",,Đã phân tích,128.0,Straight,127.5,128.25,,0.873,4/4,\"line1\nline2\","
    "A Minor,8A,7,215.3,0.912,True,2.5,,MP3,320,44100,,2,good,valid,,19876.5,22050.0,-23.25,0.85,130,128,3,"
    "Phổ âm thanh còn năng lượng trên ngưỡng yêu cầu.\r\n";

// Binary mode keeps CRLF pairs as they are on disk. A file that cannot be opened reads as an empty
// string, so a missing export shows up as a failed comparison.
std::string read_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& path, const std::string& bytes)
{
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // the exporter runs. Opening it this way also truncates earlier content.
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ExportCsv, FixtureRecordIsByteExact)
{
    QTemporaryDir dir;
    std::string destination = dir.filePath("out.csv").toStdString();
    // With a file already in place, an export that appended instead of replacing would fail the
    // byte comparison.
    write_bytes(destination, "older and much longer content that must be replaced entirely");
    std::vector<models::TrackResult> records = {fixture_record(), models::TrackResult{.path = "x.wav"}};

    EXPECT_EQ(exporter::export_csv(records, destination), std::filesystem::path(destination));
    // A record with only a path still fills some cells: the waiting status, `False`, two `unknown`
    // and two zero frame counts. The other unset values stay empty rather than becoming 0.
    const std::string bare_row = "x.wav,,Chờ phân tích,,,,,,,,,,,,,,False,,,,,,,,unknown,unknown,,,,,,0,0,,\r\n";
    EXPECT_EQ(read_bytes(destination), HEADER + FIXTURE_ROW + bare_row);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"out.csv"});  // no temporary left behind
}

TEST(ExportCsv, ValueFormsAndQuoting)
{
    // The number cases bracket both switches to exponent form: 0.0001 is plain and 1e-05 is not,
    // 1e15 is plain and 1e16 is not. Whole reals keep `.0`, which tells 128.0 from an integer such
    // as 44100.
    struct Case {
        const char* label;
        OrderedJson value;
        std::string field;
    } cases[] = {
        {"none", nullptr, ""},
        {"whole real keeps .0", 128.0, "128.0"},
        {"shortest round trip", 0.1, "0.1"},
        {"small uses exponent", 1e-05, "1e-05"},
        {"smallest plain", 0.0001, "0.0001"},
        {"large uses exponent", 1e16, "1e+16"},
        {"largest plain", 1e15, "1000000000000000.0"},
        {"negative", -23.25, "-23.25"},
        {"integer", 44100, "44100"},
        {"true", true, "True"},
        {"false", false, "False"},
        {"plain text", "A Minor", "A Minor"},
        {"comma", "a,b", "\"a,b\""},
        {"quote", "say \"hi\"", "\"say \"\"hi\"\"\""},
        {"carriage return", "a\rb", "\"a\rb\""},
        {"vietnamese", "Đã phân tích", "Đã phân tích"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        OrderedJson view = OrderedJson::object();
        view["status"] = c.value;
        std::string text = exporter::csv_text({view});
        // Must stop the test on failure, since the `substr` below throws when the text is shorter
        // than the header.
        ASSERT_EQ(text.substr(0, HEADER.size()), HEADER);
        // status is the third column; the other 34 are missing and empty.
        EXPECT_EQ(text.substr(HEADER.size()), ",," + c.field + std::string(32, ',') + "\r\n");
    }
}

TEST(ExportCsv, KeysOutsideTheColumnsAreRefusedBeforeAnyRowIsWritten)
{
    OrderedJson good = OrderedJson::object();
    good["path"] = "a.wav";
    OrderedJson bad = good;
    bad["surprise"] = 1;
    try {
        // The valid view comes first, so a check of the first view alone would miss the stray key.
        exporter::csv_text({good, bad});
        FAIL() << "expected a value error";
    } catch (const errors::ValueError& error) {
        EXPECT_NE(std::string(error.what()).find("surprise"), std::string::npos);
    }
    // JSON writes whatever keys the view holds.
    EXPECT_NE(exporter::json_text({bad}).find("\"surprise\": 1"), std::string::npos);
}

TEST(ExportJson, ViewIsByteExactWithKeyOrderKept)
{
    OrderedJson view = OrderedJson::object();
    view["path"] = "Đã \"q\"\\\n\x01";
    view["bpm"] = 128.0;
    view["tiny"] = 1e-05;
    view["energy"] = 7;
    view["ambiguous"] = false;
    view["original_path"] = nullptr;
    OrderedJson empty = OrderedJson::object();
    // The file's own line breaks are the platform's; the one inside the text stays escaped.
    std::string expected =
              "[\n"
              "  {\n"
              "    \"path\": \"Đã \\\"q\\\"\\\\\\n\\u0001\",\n"
              "    \"bpm\": 128.0,\n"
              "    \"tiny\": 1e-05,\n"
              "    \"energy\": 7,\n"
              "    \"ambiguous\": false,\n"
              "    \"original_path\": null\n"
              "  },\n"
              "  {}\n"
              "]";
    // Each search resumes after the inserted break. With CRLF, the LF at index 1 moves to index 2,
    // and searching from 2 would find it again without end; the search starts at 3. The escaped
    // break in the path is a backslash and an `n`, so it is not touched.
    for (std::size_t at = expected.find('\n'); at != std::string::npos; at = expected.find('\n', at + JSON_LINE_BREAK.size()))
        expected.replace(at, 1, JSON_LINE_BREAK);
    EXPECT_EQ(exporter::json_text({view, empty}), expected);
}

TEST(ExportJson, RecordFileFollowsTheExportView)
{
    QTemporaryDir dir;
    std::string destination = dir.filePath("out.json").toStdString();
    std::vector<models::TrackResult> records = {fixture_record()};
    EXPECT_EQ(exporter::export_json(records, destination), std::filesystem::path(destination));
    std::string text = read_bytes(destination);
    EXPECT_EQ(text.substr(0, 1 + JSON_LINE_BREAK.size()), "[" + JSON_LINE_BREAK);
    EXPECT_EQ(text.back(), ']');
    OrderedJson parsed = OrderedJson::parse(text);
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0], records[0].as_export_dict());
    EXPECT_NE(text.find("\"status\": \"Đã phân tích\""), std::string::npos);
}

TEST(Export, FailuresLeaveTheDestinationAlone)
{
    QTemporaryDir dir;
    std::string old_file = dir.filePath("old.json").toStdString();
    write_bytes(old_file, "earlier export");
    std::vector<models::TrackResult> none;

    // Both exporters share one signature, which lets the same checks run on each. The second pass
    // reuses the `fresh.out` name and so relies on the first leaving no file.
    for (auto* fn : {&exporter::export_csv, &exporter::export_json}) {
        std::string fresh = dir.filePath("fresh.out").toStdString();
        try {
            fn(none, fresh);
            FAIL() << "expected a value error";
        } catch (const errors::ValueError& error) {
            EXPECT_STREQ(error.what(), "Khong co ket qua de xuat.");
        }
        EXPECT_FALSE(std::filesystem::exists(fresh));

        std::string missing_folder = dir.filePath("no/such/folder/out").toStdString();
        std::vector<models::TrackResult> one = {fixture_record()};
        EXPECT_THROW(fn(one, missing_folder), errors::RuntimeError);
        // Looks at the topmost missing folder, so a partly created chain would be noticed too.
        EXPECT_FALSE(std::filesystem::exists(dir.filePath("no").toStdString()));
    }

    // Text JSON cannot hold is found before the old file is touched.
    models::TrackResult bad = fixture_record();
    // The byte 0xFF never occurs in valid UTF-8, so this path cannot be written as JSON text.
    bad.path = "broken \xFF name.wav";
    // The valid record goes first: an exporter that wrote records straight to the destination
    // would have overwritten the old file before reaching the bad one.
    std::vector<models::TrackResult> records = {fixture_record(), bad};
    EXPECT_THROW(exporter::export_json(records, old_file), errors::ValueError);
    EXPECT_EQ(read_bytes(old_file), "earlier export");
}

}  // namespace
