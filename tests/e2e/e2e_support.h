#pragma once
// What the end-to-end test and the end-to-end benchmark share: generated tracks of known key
// and tempo, the command-line analyser's view of them, polling waits that keep the event loop
// running, screenshots of the real X display, and a guard that turns an unexpected modal box
// into a reported failure instead of a hang.

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScreen>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <vector>

namespace e2e {

// One generated track: a held triad over its root an octave down, a click on every beat and
// a little white noise, so the key, the tempo and the spectrum's reach are known by design.
struct TrackSpec {
    QString relative_path;     // inside the dropped folder
    QList<double> chord_hz;    // root, third, fifth
    QString camelot;           // key of the chord
    double bpm;                // click rate
    bool band_limited = false; // low-passed at 11 kHz: a transcode-like spectrum
    bool driving = false;      // a kick on each beat and noise hats on every sixteenth: high energy
};

// Five tracks in a folder tree, in three containers; one name in Vietnamese with marks, one
// non-audio file that the walk must leave out.
inline std::vector<TrackSpec> default_tracks()
{
    return {
        {QStringLiteral("Đêm Sài Gòn.mp3"), {220.00, 261.63, 329.63}, QStringLiteral("8A"), 120.0},
        {QStringLiteral("Sunrise.mp3"), {196.00, 246.94, 293.66}, QStringLiteral("9B"), 124.0},
        {QStringLiteral("Set 2/Deep Blue.flac"), {146.83, 174.61, 220.00}, QStringLiteral("7A"), 126.0},
        {QStringLiteral("Set 2/Warehouse.wav"), {164.81, 196.00, 246.94}, QStringLiteral("9A"), 128.0, false, true},
        {QStringLiteral("Low Band.mp3"), {174.61, 220.00, 261.63}, QStringLiteral("7B"), 122.0, true},
    };
}

// The artist tag every generated track carries.
inline constexpr const char* TRACK_ARTIST = "Ca sĩ Thử Nghiệm";

// Seconds of every generated track: long enough for a tempo and key, short enough for CI.
inline constexpr double TRACK_SECONDS = 8.0;

// Writes one track with ffmpeg; empty on success, else what ffmpeg said.
inline QString generate_track(const QString& path, const TrackSpec& spec, double seconds = TRACK_SECONDS)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    const double beat = 60.0 / spec.bpm;
    const double level = spec.driving ? 0.10 : 0.16;
    QString tone;
    for (double hz : spec.chord_hz) tone += QStringLiteral("%1*sin(2*PI*%2*t)+").arg(level).arg(hz, 0, 'f', 2);
    tone += QStringLiteral("0.12*sin(2*PI*%1*t)").arg(spec.chord_hz.front() / 2.0, 0, 'f', 2);
    // The comma inside mod() is escaped: unescaped it would end the filter in ffmpeg's graph syntax.
    QString beat_sound, noise;
    if (spec.driving) {
        // A falling 150-50 Hz kick on each beat, a noise burst on each sixteenth.
        beat_sound = QStringLiteral("0.9*exp(-mod(t\\,%1)*25)*sin(2*PI*(50+100*exp(-mod(t\\,%1)*40))*t)")
                         .arg(beat, 0, 'f', 6);
        noise = QStringLiteral("0.5*exp(-mod(t\\,%1)*60)*(2*random(0)-1)").arg(beat / 4.0, 0, 'f', 7);
    } else {
        // A decaying 1.8 kHz burst at each beat, and quiet noise that reaches the top of the band.
        beat_sound = QStringLiteral("0.55*exp(-mod(t\\,%1)*70)*sin(2*PI*1800*t)").arg(beat, 0, 'f', 6);
        noise = QStringLiteral("0.02*(2*random(0)-1)");
    }
    const QString expression = tone + QLatin1Char('+') + beat_sound + QLatin1Char('+') + noise;
    QStringList args{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                     QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                     QStringLiteral("aevalsrc=%1:s=44100:d=%2").arg(expression).arg(seconds, 0, 'f', 2)};
    QStringList filters{QStringLiteral("pan=stereo|c0=c0|c1=c0")};
    if (spec.driving) filters << QStringLiteral("alimiter=limit=0.95");
    if (spec.band_limited)
        filters << QStringLiteral("lowpass=f=11000") << QStringLiteral("lowpass=f=11000")
                << QStringLiteral("lowpass=f=11000");
    args << QStringLiteral("-af") << filters.join(u',');
    // An artist of its own, which writing the analysis into the tags must leave alone.
    args << QStringLiteral("-metadata") << QStringLiteral("artist=") + QString::fromUtf8(TRACK_ARTIST);
    if (path.endsWith(QStringLiteral(".mp3")))
        args << QStringLiteral("-c:a") << QStringLiteral("libmp3lame") << QStringLiteral("-b:a")
             << QStringLiteral("320k");
    args << path;
    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::MergedChannels);
    ffmpeg.start(QStringLiteral("ffmpeg"), args);
    if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0)
        return QStringLiteral("ffmpeg failed for ") + path + QStringLiteral(": ") +
               QString::fromUtf8(ffmpeg.readAll());
    return {};
}

// The analyser tool's line for each file, by absolute path; error text in `failure`.
struct ToolView {
    QHash<QString, QJsonObject> lines;
    QString failure;
};

inline ToolView run_analyze_tool(const QString& tool, const QStringList& inputs)
{
    ToolView view;
    QProcess process;
    process.start(tool, QStringList{QStringLiteral("--quality")} + inputs);
    if (!process.waitForFinished(120000)) {
        view.failure = QStringLiteral("zelvar-analyze did not finish");
        process.kill();
        process.waitForFinished();
        return view;
    }
    const QList<QByteArray> out = process.readAllStandardOutput().split('\n');
    for (const QByteArray& raw : out) {
        const QJsonObject line = QJsonDocument::fromJson(raw).object();
        if (line.contains(QStringLiteral("path")))
            view.lines.insert(QFileInfo(line.value(QStringLiteral("path")).toString()).absoluteFilePath(), line);
    }
    if (process.exitCode() != 0)
        view.failure = QStringLiteral("zelvar-analyze exit %1: ").arg(process.exitCode()) +
                       QString::fromUtf8(process.readAllStandardError());
    return view;
}

// Runs the event loop until `ready` holds or `timeout_ms` passes. The bound guards against a
// hang only; what the test asserts is the state, never the time it took.
inline bool wait_until(const std::function<bool()>& ready, int timeout_ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!ready()) {
        if (clock.elapsed() > timeout_ms) return ready();
        QTest::qWait(20);
    }
    return true;
}

// What the X server shows of a window (not a widget render): the style sheet, the fonts and
// any box painted over it are in the picture. Waits for pending paints first.
inline bool save_screenshot(QWidget& window, const QString& folder, const QString& name)
{
    QDir().mkpath(folder);
    QTest::qWait(150);
    QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    if (!screen) return false;
    const QPixmap shot = screen->grabWindow(window.winId());
    return !shot.isNull() && shot.save(folder + QLatin1Char('/') + name);
}

// Closes any modal box that nobody expected and remembers its text: a stray box would
// otherwise wait for a click that never comes and the run would end at CTest's timeout.
class ModalGuard {
   public:
    ModalGuard()
    {
        timer_.setInterval(100);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal) return;
            QString text = modal->windowTitle();
            for (auto* label : modal->findChildren<QWidget*>())
                if (const QVariant value = label->property("text"); value.isValid() && !value.toString().isEmpty())
                    text += QStringLiteral(" | ") + value.toString();
            unexpected_ << text;
            modal->close();
        });
        timer_.start();
    }
    QStringList take()
    {
        QStringList seen;
        seen.swap(unexpected_);
        return seen;
    }

   private:
    QTimer timer_;
    QStringList unexpected_;
};

}  // namespace e2e
