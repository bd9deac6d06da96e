// The lines and the summary of zelvar-analyze, read from the built program's output.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <QDir>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "loop_audio.h"
#include "records/models.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr int RATE = 44100;
constexpr int PROGRAM_TIMEOUT_MS = 60000;

// The keys a quality option adds to a line without analysis, after "path".
const std::vector<std::string> QUALITY_KEYS{"codec",
                                            "bitrate_kbps",
                                            "sample_rate",
                                            "bit_depth",
                                            "channels",
                                            "quality",
                                            "quality_state",
                                            "quality_error",
                                            "spectral_cutoff_hz",
                                            "nyquist_hz",
                                            "high_band_energy_db",
                                            "cutoff_confidence",
                                            "analyzed_frames",
                                            "valid_frames",
                                            "quality_analysis_version",
                                            "quality_reason",
                                            "low_quality",
                                            "quality_status"};

std::vector<std::string> keys_of(const Json& line)
{
    std::vector<std::string> keys;
    for (const auto& item : line.items()) keys.push_back(item.key());
    return keys;
}

std::vector<std::string> export_keys()
{
    return {std::begin(models::EXPORT_COLUMNS), std::end(models::EXPORT_COLUMNS)};
}

struct ToolRun {
    int exit_code = -1;
    std::vector<Json> lines;  // file lines, in output order
    Json summary;
    std::string output;  // standard output as printed
    std::string errors;
};

ToolRun run_tool(const QStringList& arguments)
{
    QProcess process;
    process.start(ZELVAR_ANALYZE_EXE, arguments);
    ToolRun run;
    if (!process.waitForFinished(PROGRAM_TIMEOUT_MS) || process.exitStatus() != QProcess::NormalExit) {
        ADD_FAILURE() << "zelvar-analyze did not finish";
        return run;
    }
    run.exit_code = process.exitCode();
    run.errors = process.readAllStandardError().toStdString();
    const QByteArray output = process.readAllStandardOutput();
    run.output = output.toStdString();
    for (const QByteArray& text : output.split('\n')) {
        if (!text.startsWith('{')) continue;  // the usage text
        Json line = Json::parse(text.toStdString());
        if (line.contains("summary")) {
            run.summary = std::move(line);
        } else {
            run.lines.push_back(std::move(line));
        }
    }
    return run;
}

class ToolLines : public ::testing::Test {
   protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        // One noise signal, full-band as WAVE and through a 128 kb/s MP3 encoder, whose
        // low-pass leaves nothing above about 17 kHz.
        ASSERT_TRUE(write_noise(file("noise.wav"), RATE * 10));
        QProcess ffmpeg;
        ffmpeg.start("ffmpeg", {"-nostdin", "-v", "error", "-y", "-i", QString::fromStdString(file("noise.wav")),
                                "-c:a", "libmp3lame", "-b:a", "128k", QString::fromStdString(file("noise.mp3"))});
        ASSERT_TRUE(ffmpeg.waitForFinished(PROGRAM_TIMEOUT_MS) && ffmpeg.exitCode() == 0)
            << ffmpeg.readAllStandardError().toStdString();
        // Half a second: the analysis refuses it, the quality scan does not.
        ASSERT_TRUE(write_noise(file("short.wav"), RATE / 2));
    }

    std::string file(const char* name) const { return QDir(dir_.path()).filePath(name).toStdString(); }

    static bool write_noise(const std::string& path, sf_count_t frames)
    {
        constexpr int channels = 2;
        std::mt19937 generator(7);
        std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
        std::vector<float> samples(static_cast<std::size_t>(frames) * channels);
        for (float& s : samples) s = uniform(generator);
        SF_INFO info{};
        info.samplerate = RATE;
        info.channels = channels;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
        if (sf == nullptr) return false;
        const bool ok = sf_writef_float(sf, samples.data(), frames) == frames;
        return sf_close(sf) == 0 && ok;
    }

    QTemporaryDir dir_;
};

void expect_good_wav(const Json& line)
{
    EXPECT_EQ(line["codec"], "WAV");
    EXPECT_EQ(line["sample_rate"], RATE);
    EXPECT_EQ(line["quality_state"], "valid");
    EXPECT_GE(line["spectral_cutoff_hz"].get<double>(), models::LOW_QUALITY_CUTOFF_HZ);
    EXPECT_EQ(line["low_quality"], false);
    EXPECT_EQ(line["quality_status"], "good");
    EXPECT_EQ(line["quality"], "good");
}

void expect_low_mp3(const Json& line)
{
    EXPECT_EQ(line["codec"], "MP3");
    EXPECT_EQ(line["bitrate_kbps"], 128);
    EXPECT_EQ(line["sample_rate"], RATE);
    EXPECT_LT(line["spectral_cutoff_hz"].get<double>(), models::LOW_QUALITY_CUTOFF_HZ);
    EXPECT_GT(line["cutoff_confidence"].get<double>(), 0.0);
    EXPECT_FALSE(line["quality_reason"].get<std::string>().empty());
    EXPECT_EQ(line["low_quality"], true);
    EXPECT_EQ(line["quality_status"], "low");
    EXPECT_EQ(line["quality"], "low");
}

TEST_F(ToolLines, QualityOnlyScreensAFolderWithoutAnalysis)
{
    // Text under an audio name: the scan cannot measure it, which is an answer, not a failure.
    std::ofstream(file("broken.mp3")) << "not audio";
    const ToolRun run = run_tool({"--quality-only", "--jobs", "2", dir_.path()});
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    ASSERT_EQ(run.lines.size(), 4u);
    std::vector<std::string> expected_keys{"path"};
    expected_keys.insert(expected_keys.end(), QUALITY_KEYS.begin(), QUALITY_KEYS.end());
    expected_keys.push_back("seconds");
    for (const Json& line : run.lines) {
        SCOPED_TRACE(line["path"].get<std::string>());
        EXPECT_EQ(keys_of(line), expected_keys);  // no tempo, key or energy, no analysis error
    }
    // Folder contents come sorted by path.
    const Json& broken = run.lines[0];
    EXPECT_EQ(broken["path"], file("broken.mp3"));
    EXPECT_EQ(broken["quality_status"], "unknown");
    EXPECT_EQ(broken["low_quality"], false);
    EXPECT_TRUE(broken["spectral_cutoff_hz"].is_null());
    EXPECT_FALSE(broken["quality_error"].get<std::string>().empty());
    EXPECT_EQ(run.lines[1]["path"], file("noise.mp3"));
    expect_low_mp3(run.lines[1]);
    EXPECT_EQ(run.lines[2]["path"], file("noise.wav"));
    expect_good_wav(run.lines[2]);
    EXPECT_EQ(run.lines[3]["path"], file("short.wav"));
    expect_good_wav(run.lines[3]);

    EXPECT_EQ(run.summary["files"], 4);
    EXPECT_EQ(run.summary["analysed"], 4);
    EXPECT_EQ(run.summary["failed"], 0);
    EXPECT_EQ(run.summary["quality_low"], 1);
    EXPECT_EQ(run.summary["quality_good"], 2);
    EXPECT_EQ(run.summary["quality_unknown"], 1);
    EXPECT_EQ(run.summary["jobs"], 2);
}

TEST_F(ToolLines, QualityJoinsTheAnalysedLine)
{
    const ToolRun run =
        run_tool({"--quality", "--jobs", "2", QString::fromStdString(file("noise.wav")),
                  QString::fromStdString(file("noise.mp3")), QString::fromStdString(file("short.wav"))});
    EXPECT_EQ(run.exit_code, 1);  // the short file fails its analysis
    ASSERT_EQ(run.lines.size(), 3u);
    std::vector<std::string> analysed_keys = export_keys();
    analysed_keys.insert(analysed_keys.end(), {"low_quality", "quality_status", "seconds"});
    for (int i : {0, 1}) {
        const Json& line = run.lines[i];
        SCOPED_TRACE(line["path"].get<std::string>());
        EXPECT_EQ(keys_of(line), analysed_keys);
        EXPECT_EQ(line["error"], "");
        EXPECT_TRUE(line["bpm"].is_number());
        EXPECT_FALSE(line["camelot"].get<std::string>().empty());
    }
    expect_good_wav(run.lines[0]);
    expect_low_mp3(run.lines[1]);

    const Json& rejected = run.lines[2];
    EXPECT_EQ(rejected["path"], file("short.wav"));
    EXPECT_FALSE(rejected["error"].get<std::string>().empty());
    EXPECT_FALSE(rejected.contains("bpm"));
    expect_good_wav(rejected);

    EXPECT_EQ(run.summary["files"], 3);
    EXPECT_EQ(run.summary["analysed"], 2);
    EXPECT_EQ(run.summary["failed"], 1);
    EXPECT_EQ(run.summary["quality_low"], 1);
    EXPECT_EQ(run.summary["quality_good"], 2);
    EXPECT_EQ(run.summary["quality_unknown"], 0);
}

// A tracker module: something a decoder may render, not a file the program reads. Named on
// the command line it is answered, as a failure, in every mode; a folder holding it skips it.
TEST_F(ToolLines, ANamedFileOfAnotherTypeFailsAsUnsupported)
{
    const std::string module = file("song.xm");
    std::ofstream(module) << "Extended Module: song";
    const QString named = QString::fromStdString(module);
    for (const QStringList& options : {QStringList{"--quality-only"}, QStringList{"--quality"}, QStringList{}}) {
        SCOPED_TRACE(options.join(' ').toStdString());
        const ToolRun run = run_tool(options + QStringList{named});
        EXPECT_EQ(run.exit_code, 1);
        ASSERT_EQ(run.lines.size(), 1u);
        const Json& line = run.lines[0];
        EXPECT_EQ(keys_of(line), (std::vector<std::string>{"path", "error", "seconds"}));
        EXPECT_EQ(line["path"], module);
        EXPECT_EQ(line["error"], "unsupported file type: .xm");
        EXPECT_EQ(run.summary["files"], 1);
        EXPECT_EQ(run.summary["analysed"], 0);
        EXPECT_EQ(run.summary["failed"], 1);
    }
    const ToolRun folder = run_tool({"--quality-only", dir_.path()});
    EXPECT_EQ(folder.exit_code, 0);
    EXPECT_EQ(folder.lines.size(), 3u);  // the noise files
    for (const Json& line : folder.lines) EXPECT_NE(line["path"], module);
}

// Ogg Vorbis under ".oga", which the window imports and the tag layer writes: read when
// named and found in a folder, in every mode.
TEST_F(ToolLines, OggVorbisNamedOgaIsRead)
{
    ASSERT_TRUE(QDir(dir_.path()).mkpath("oga"));
    const std::string oga = file("oga/noise.oga");
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-nostdin", "-v", "error", "-y", "-i", QString::fromStdString(file("noise.wav")), "-c:a",
                            "libvorbis", "-q:a", "4", "-f", "ogg", QString::fromStdString(oga)});
    ASSERT_TRUE(ffmpeg.waitForFinished(PROGRAM_TIMEOUT_MS) && ffmpeg.exitCode() == 0)
        << ffmpeg.readAllStandardError().toStdString();
    for (const QStringList& options : {QStringList{"--quality-only"}, QStringList{"--quality"}}) {
        for (const QString& input : {QString::fromStdString(oga), QDir(dir_.path()).filePath("oga")}) {
            SCOPED_TRACE((options.join(' ') + " " + input).toStdString());
            const ToolRun run = run_tool(options + QStringList{input});
            EXPECT_EQ(run.exit_code, 0) << run.errors;
            ASSERT_EQ(run.lines.size(), 1u);
            const Json& line = run.lines[0];
            EXPECT_EQ(line["path"], oga);
            EXPECT_FALSE(line.contains("error") && !line["error"].get<std::string>().empty()) << line.dump();
            EXPECT_EQ(line["sample_rate"], RATE);
            EXPECT_EQ(line["quality_state"], "valid");
            if (options.contains("--quality")) EXPECT_TRUE(line["bpm"].is_number()) << line.dump();
        }
    }
}

TEST_F(ToolLines, WithoutQualityOptionsTheOutputKeepsItsForm)
{
    const ToolRun run = run_tool({QString::fromStdString(file("noise.wav"))});
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    ASSERT_EQ(run.lines.size(), 1u);
    std::vector<std::string> keys = export_keys();
    keys.push_back("seconds");
    EXPECT_EQ(keys_of(run.lines[0]), keys);
    EXPECT_EQ(run.lines[0]["codec"], "");  // no quality reader ran
    EXPECT_EQ(run.lines[0]["quality"], "unknown");
    EXPECT_EQ(keys_of(run.summary), (std::vector<std::string>{"summary", "files", "analysed", "failed", "not_found",
                                                              "jobs", "total_seconds"}));
}

TEST_F(ToolLines, DiagnosticsFollowAFinishedAnalysis)
{
    const ToolRun run = run_tool({"--diagnostics", "--quality", QString::fromStdString(file("noise.wav")),
                                  QString::fromStdString(file("short.wav"))});
    ASSERT_EQ(run.lines.size(), 2u);
    ASSERT_TRUE(run.lines[0].contains("diagnostics"));
    EXPECT_TRUE(run.lines[0]["diagnostics"].is_object());
    EXPECT_FALSE(run.lines[0]["diagnostics"].empty());
    EXPECT_EQ(keys_of(run.lines[0]).back(), "diagnostics");
    EXPECT_FALSE(run.lines[1].contains("diagnostics"));  // the analysis refused the short file
}

// The key and the quality verdict of generated loops, read together as a user sees them.
// The minor loop i-VII-VI-VII holds its VII for two bars of four, so the profile of its
// mean chroma leans to the major key of VII, whose scale needs a note the loop never plays;
// the stab loop's stabs are too short for the harmonic part, which keeps the bass root
// alone; the bass loop has nothing above a few hundred hertz, so no band can be measured.
TEST(ToolKeyAndQuality, GeneratedLoops)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto path = [&dir](const char* name) { return QDir(dir.path()).filePath(name).toStdString(); };
    const auto minor_loop = [](int tonic) {
        return std::vector<loop_audio::Chord>{
            {tonic, true}, {(tonic + 10) % 12, false}, {(tonic + 8) % 12, false}, {(tonic + 10) % 12, false}};
    };
    struct Case {
        const char* file;
        std::vector<double> audio;
        // The Camelot code, or a number alone where the minor key or its relative major will
        // do (the loops' bars leave that choice to the mode evidence); nullptr: not asked.
        const char* key;
        const char* quality_status;
    };
    const Case cases[] = {
        {"a_minor_loop.wav", loop_audio::chord_loop(minor_loop(9), 100.0, 16), "8", "good"},
        {"d_minor_loop.wav", loop_audio::chord_loop(minor_loop(2), 92.0, 16), "7", "good"},
        {"f_sharp_minor_loop.wav", loop_audio::chord_loop(minor_loop(6), 108.0, 16), "11", "good"},
        {"c_major_stab.wav", loop_audio::stab_loop({0, false}, 128.0, 16), "8B", "good"},
        {"c_minor_stab.wav", loop_audio::stab_loop({0, true}, 128.0, 16), "5A", "good"},
        {"dark_bass.wav", loop_audio::bass_loop(minor_loop(9), 100.0, 8), nullptr, "unknown"},
    };
    QStringList arguments{"--quality", "--jobs", "2"};
    for (const Case& c : cases) {
        ASSERT_TRUE(loop_audio::write_wav(path(c.file), c.audio)) << c.file;
        arguments << QString::fromStdString(path(c.file));
    }
    // The full-band A-minor loop through a 128 kb/s stereo encoder, whose low-pass lies near
    // 17 kHz: the same key, a low verdict.
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-nostdin", "-v", "error", "-y", "-i", QString::fromStdString(path("a_minor_loop.wav")),
                            "-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k",
                            QString::fromStdString(path("a_minor_loop.mp3"))});
    ASSERT_TRUE(ffmpeg.waitForFinished(PROGRAM_TIMEOUT_MS) && ffmpeg.exitCode() == 0)
        << ffmpeg.readAllStandardError().toStdString();
    arguments << QString::fromStdString(path("a_minor_loop.mp3"));

    const ToolRun run = run_tool(arguments);
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    ASSERT_EQ(run.lines.size(), std::size(cases) + 1);
    const auto check = [](const Json& line, const char* key, const char* status) {
        SCOPED_TRACE(line["path"].get<std::string>());
        EXPECT_EQ(line["error"], "");
        if (key != nullptr) {
            std::string camelot = line["camelot"].get<std::string>();
            const std::string expected = key;
            if (expected.back() != 'A' && expected.back() != 'B' && !camelot.empty()) camelot.pop_back();
            EXPECT_EQ(camelot, expected) << line["camelot"] << " at confidence " << line["confidence"];
        }
        EXPECT_EQ(line["quality_status"], status);
        EXPECT_EQ(line["low_quality"], std::string(status) == "low");
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) check(run.lines[i], cases[i].key, cases[i].quality_status);
    check(run.lines.back(), "8", "low");
    // Nothing was measured in the dark file: no cutoff to show, the scan's reason stays.
    EXPECT_TRUE(run.lines[5]["spectral_cutoff_hz"].is_null());
    EXPECT_FALSE(run.lines[5]["quality_reason"].get<std::string>().empty());
}

TEST(ToolCommandLine, QualityOptions)
{
    const ToolRun help = run_tool({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    for (const char* option : {"--quality ", "--quality-only", "--jobs", "quality_status"})
        EXPECT_NE(help.output.find(option), std::string::npos) << option;
    // --diagnostics describes an analysis that --quality-only leaves out.
    const ToolRun clash = run_tool({"--quality-only", "--diagnostics", "x.wav"});
    EXPECT_EQ(clash.exit_code, 2);
    EXPECT_NE(clash.errors.find("--quality-only"), std::string::npos);
    EXPECT_TRUE(clash.lines.empty());
}

}  // namespace
