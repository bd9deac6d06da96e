#pragma once
// Short generated audio files for the tag tests, made with ffmpeg in the caller's own
// temporary folder, and an independent reader (ffprobe) to check what was written.

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace tag_fixtures {

// The message of the E that f throws, or "<no error>" when it throws none.
template <typename E>
std::string message_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<no error>";
}

struct Container {
    const char* label;      // for SCOPED_TRACE
    const char* extension;  // with the dot
    const char* codec_args; // ffmpeg output options
};

inline void PrintTo(const Container& c, std::ostream* os) { *os << c.label; }

// Every container the tag layer writes. Opus is encoded at 48 kHz as the codec requires.
inline const std::vector<Container>& containers()
{
    static const std::vector<Container> all = {
        {"mp3", ".mp3", "-c:a libmp3lame -b:a 128k"},
        {"wav", ".wav", "-c:a pcm_s16le"},
        {"aiff", ".aiff", "-c:a pcm_s16be"},
        {"flac", ".flac", "-c:a flac"},
        {"ogg", ".ogg", "-c:a libvorbis -q:a 2"},
        {"opus", ".opus", "-c:a libopus -b:a 64k -ar 48000"},
        {"m4a", ".m4a", "-c:a aac -b:a 96k"},
    };
    return all;
}

inline bool run(const QString& program, const QStringList& args, QByteArray* out = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(out ? QProcess::SeparateChannels : QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(30000)) return false;
    if (out) *out = p.readAllStandardOutput();
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// A sine of `seconds` length, written with `codec_args` to dir/name. ffmpeg adds no tags
// of its own (-map_metadata -1, bitexact), so the file starts clean. Encoded files are
// kept in a cache folder of the build tree and copied, since starting ffmpeg costs far
// more than the tag operations under test.
inline std::string make_audio(const QString& dir, const QString& name, const std::string& codec_args,
                              double seconds = 1.0)
{
    const QString out = QDir(dir).filePath(name);
    const QString suffix = name.contains('.') ? name.mid(name.lastIndexOf('.')).toLower() : QString();
    const QString key = QString::number(qHash(QString::fromStdString(codec_args) + suffix), 16) + "_" +
                        QString::number(seconds) + suffix;
    const QString cache = QDir(TAG_FIXTURE_CACHE).filePath(key);
    if (QFile::exists(cache) && QFile::copy(cache, out)) {
        QFile::setPermissions(out, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
        return out.toStdString();
    }
    QStringList args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        QString("sine=frequency=440:sample_rate=44100:duration=%1").arg(seconds),
                        "-ac", "2", "-map_metadata", "-1", "-fflags", "+bitexact", "-flags:a", "+bitexact"};
    args += QString::fromStdString(codec_args).split(' ', Qt::SkipEmptyParts);
    // The container follows the suffix unless named; ".aac" is meant as MP4 here.
    if (suffix == ".aac" || suffix == ".m4a" || suffix == ".mp4") args += {"-f", "mp4"};
    if (suffix == ".aiff" || suffix == ".aif") args += {"-f", "aiff"};
    if (suffix == ".mp3") args += {"-f", "mp3"};
    if (suffix == ".wav") args += {"-f", "wav"};
    args += out;
    if (!run("ffmpeg", args)) return {};
    // Publish to the cache atomically: parallel test processes may race here.
    QDir().mkpath(TAG_FIXTURE_CACHE);
    const QString staging = cache + "." + QString::number(QCoreApplication::applicationPid()) + ".part";
    if (QFile::copy(out, staging) && !QFile::rename(staging, cache)) QFile::remove(staging);
    return out.toStdString();
}

inline std::string make_audio(const QString& dir, const Container& c, const QString& stem = "track",
                              double seconds = 1.0)
{
    return make_audio(dir, stem + c.extension, c.codec_args, seconds);
}

// Whether ffmpeg still decodes the whole audio stream of the file without error.
inline bool decodes(const std::string& path)
{
    // Audio only: a cover is an attached-picture stream that ffmpeg would try to decode.
    return run("ffmpeg", {"-hide_banner", "-loglevel", "error", "-xerror", "-i", QString::fromStdString(path),
                          "-map", "0:a", "-f", "null", "-"});
}

// Format and stream tags as ffprobe reads them, names lower-cased.
inline std::map<std::string, std::string> probe_tags(const std::string& path)
{
    QByteArray out;
    // Container tags and those of the first audio stream (Ogg keeps its comments there);
    // a cover's own stream carries its description as a title and is left out.
    run("ffprobe", {"-v", "error", "-select_streams", "a:0", "-show_entries", "format_tags:stream_tags", "-of",
                    "default=noprint_wrappers=1", QString::fromStdString(path)},
        &out);
    std::map<std::string, std::string> tags;
    for (const QByteArray& line : out.split('\n')) {
        const int eq = line.indexOf('=');
        if (eq < 0) continue;
        QString key = QString::fromUtf8(line.left(eq)).toLower();
        if (key.startsWith("tag:")) key = key.mid(4);
        tags[key.toStdString()] = QString::fromUtf8(line.mid(eq + 1)).toStdString();
    }
    return tags;
}

}  // namespace tag_fixtures
