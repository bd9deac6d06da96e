// Writing analysis tags into 100 generated files: the cost of one auto-fix pass over a
// library folder. The files are six-minute MP3 and FLAC tracks made once with ffmpeg.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdlib>
#include <string>
#include <vector>

#include "records/models.h"
#include "tags/metadata.h"

namespace {

constexpr int FILE_COUNT = 100;
constexpr int TRACK_SECONDS = 360;

struct Library {
    QTemporaryDir dir;
    std::vector<models::TrackResult> tracks;
};

// One encoded source copied FILE_COUNT times; empty on failure (ffmpeg missing).
Library make_library(const QString& extension, const QStringList& codec)
{
    Library lib;
    const QString source = lib.dir.filePath("source" + extension);
    QStringList args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        QString("sine=frequency=440:sample_rate=44100:duration=%1").arg(TRACK_SECONDS), "-ac", "2"};
    args += codec;
    args += source;
    if (QProcess::execute("ffmpeg", args) != 0) return lib;
    for (int i = 0; i < FILE_COUNT; ++i) {
        const QString path = lib.dir.filePath(QString("track_%1%2").arg(i).arg(extension));
        QFile::copy(source, path);
        models::TrackResult r{.path = path.toStdString()};
        r.bpm = 120.0 + i % 10;
        r.camelot = "8A";
        r.musical_key = "A Minor";
        r.energy = 1 + i % 10;
        lib.tracks.push_back(r);
    }
    return lib;
}

void write_all(benchmark::State& state, const QString& extension, const QStringList& codec)
{
    Library lib = make_library(extension, codec);
    if (lib.tracks.empty()) {
        state.SkipWithError("ffmpeg could not make the fixture");
        return;
    }
    // The first write gives each file its tag (and TagLib its padding); the timed passes
    // rewrite tags that fit, as the auto-fix does on re-analysis.
    for (auto& t : lib.tracks) metadata::write_tags(t, "energy");
    int pass = 0;
    for (auto _ : state) {
        ++pass;
        for (auto& t : lib.tracks) {
            t.energy = 1 + (pass + t.energy.value_or(1)) % 10;
            metadata::write_tags(t, pass % 2 ? "comment" : "energy");
        }
    }
    state.SetItemsProcessed(state.iterations() * FILE_COUNT);
}

void BM_WriteTags100Mp3(benchmark::State& state)
{
    write_all(state, ".mp3", {"-c:a", "libmp3lame", "-b:a", "192k"});
}
void BM_WriteTags100Flac(benchmark::State& state) { write_all(state, ".flac", {"-c:a", "flac"}); }

BENCHMARK(BM_WriteTags100Mp3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteTags100Flac)->Unit(benchmark::kMillisecond);

// One tag write into a 10 MB WAV against a plain copy of that file: the write goes through a
// copy of the file whatever it does, so the copy is its floor. Goal: at most twice the copy.
constexpr int WAV_SECONDS = 59;  // 44.1 kHz stereo 16-bit: about 10.4 MB

QString make_wav(QTemporaryDir& dir)
{
    const QString path = dir.filePath("big.wav");
    const QStringList args = {"-hide_banner",
                              "-loglevel",
                              "error",
                              "-y",
                              "-f",
                              "lavfi",
                              "-i",
                              QString("sine=frequency=440:sample_rate=44100:duration=%1").arg(WAV_SECONDS),
                              "-ac",
                              "2",
                              "-c:a",
                              "pcm_s16le",
                              path};
    return QProcess::execute("ffmpeg", args) == 0 ? path : QString();
}

void BM_WriteTagsWav10MB(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString pristine = make_wav(dir);
    if (pristine.isEmpty()) {
        state.SkipWithError("ffmpeg could not make the fixture");
        return;
    }
    // ffmpeg puts its INFO list before the audio, as most programs place their tags: the first
    // tag write of a freshly added file, which the automatic fix makes.
    const QString path = dir.filePath("track.wav");
    int pass = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QFile::remove(path);
        QFile::copy(pristine, path);
        state.ResumeTiming();
        ++pass;
        models::TrackResult t{
            .path = path.toStdString(), .bpm = 100.0 + pass % 100, .musical_key = "A Minor", .camelot = "8A"};
        t.energy = 1 + pass % 10;
        metadata::write_tags(t, "energy");
    }
    state.SetBytesProcessed(state.iterations() * QFileInfo(path).size());
}

void BM_CopyWav10MB(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString path = make_wav(dir);
    if (path.isEmpty()) {
        state.SkipWithError("ffmpeg could not make the fixture");
        return;
    }
    const QString copy = dir.filePath("copy.wav");
    for (auto _ : state) {
        QFile::remove(copy);
        QFile::copy(path, copy);
        // The tag write syncs its copy before the replace; the copy here does the same.
        QFile synced(copy);
        if (synced.open(QIODevice::ReadWrite)) ::fsync(synced.handle());
    }
    state.SetBytesProcessed(state.iterations() * QFileInfo(path).size());
}

BENCHMARK(BM_WriteTagsWav10MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyWav10MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
