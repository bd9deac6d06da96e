// The analysis, the quality scan and the self-check find the one decoder an installed build
// ships in its tools folder, with nothing on the search path.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

struct Report {
    std::string analysis;
    std::string scan;
    std::string self_check;
};

// Runs the probe from `exe` (a copy: the program finds its folder from its own file) with an
// empty search path and temporary folder of the test.
Report run_probe(const fs::path& exe, const fs::path& root)
{
    std::error_code ec;
    fs::create_directories(exe.parent_path());
    fs::create_hard_link(ZELVAR_DECODER_PROBE, exe, ec);
    if (ec) fs::copy_file(ZELVAR_DECODER_PROBE, exe, fs::copy_options::overwrite_existing);
    fs::create_directories(root / "empty-bin");
    fs::create_directories(root / "tmp");
    std::ofstream(root / "in.m4a") << "not audio";

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PATH", QString::fromStdString((root / "empty-bin").string()));
    env.insert("TMPDIR", QString::fromStdString((root / "tmp").string()));
    QProcess probe;
    probe.setProcessEnvironment(env);
    probe.start(QString::fromStdString(exe.string()), {QString::fromStdString((root / "in.m4a").string())});
    EXPECT_TRUE(probe.waitForFinished(-1));
    EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
    Report report;
    for (const QByteArray& line : probe.readAllStandardOutput().split('\n')) {
        const std::string text = line.toStdString();
        for (auto [prefix, field] : {std::pair{"analysis: ", &report.analysis}, std::pair{"scan: ", &report.scan},
                                     std::pair{"self-check: ", &report.self_check}}) {
            if (text.rfind(prefix, 0) == 0) *field = text.substr(std::string(prefix).size());
        }
    }
    return report;
}

// A stand-in decoder that notes each start beside itself and reads nothing: the scan then
// fails on the unknown length, which only a decoder that ran can give.
void write_decoder(const fs::path& file)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\nprintf 'ran\\n' >> \"${0%/*}/ran.txt\"\nexit 1\n";
    fs::permissions(file, fs::perms(0755));
}

TEST(DecoderFinder, AnalysisScanAndSelfCheckFindTheBundledDecoder)
{
    struct Case {
        const char* label;
        const char* exe;      // the program, inside the test folder
        const char* decoder;  // the shipped decoder, inside the test folder
    };
    const Case cases[] = {
        {"tools folder beside the executable", "app/zelvar", "app/tools/ffmpeg"},
        {"application bundle's resources", "Zelvar.app/Contents/MacOS/Zelvar",
         "Zelvar.app/Contents/Resources/tools/ffmpeg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QTemporaryDir dir;
        const fs::path root = dir.path().toStdString();
        const fs::path decoder = root / c.decoder;
        write_decoder(decoder);
        const Report report = run_probe(root / c.exe, root);
        EXPECT_EQ(report.analysis, decoder.string());
        EXPECT_EQ(report.scan, "Không xác định được thời lượng audio.");
        EXPECT_TRUE(fs::exists(decoder.parent_path() / "ran.txt"));
        EXPECT_EQ(report.self_check.rfind("ZELVAR bundle smoke test passed: ", 0), 0u) << report.self_check;
    }
}

TEST(DecoderFinder, NoDecoderAnywhereIsReportedByAllThree)
{
    if (fs::exists(fs::path(ZELVAR_SOURCE_ROOT) / "tools" / "ffmpeg"))
        GTEST_SKIP() << "a decoder in the checkout's tools folder is found by development builds";
    QTemporaryDir dir;
    const fs::path root = dir.path().toStdString();
    const Report report = run_probe(root / "app" / "zelvar", root);
    EXPECT_EQ(report.analysis, "none");
    EXPECT_EQ(report.scan, "Không đọc được định dạng này. Hãy cài FFmpeg hoặc đổi file sang WAV/MP3/FLAC.");
    EXPECT_EQ(report.self_check, "FFmpeg (the fallback audio decoder) is not available in this build.");
}

}  // namespace
