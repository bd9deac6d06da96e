#pragma once
// A private PulseAudio server with one null sink, started by the test process for itself and
// stopped when its tests end, so the preview player has a real output device that consumes
// audio in real time, without sound hardware and without the user's sound server.
//
// The server runs in user mode with its runtime, state and home folders in a temporary
// folder and listens on its own socket with anonymous access. PulseAudio warns when started
// so by root (CI runs as root) but serves all the same. --exit-idle-time ends a server that
// outlives a crashed test once its last client is gone. D-Bus is turned off for it: its
// fruitless autolaunch would cost most of the start-up time.
//
// Must be set up before the QApplication exists: Qt Multimedia reads the server address
// once, when it first connects.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace player_test {

inline constexpr const char* NULL_SINK_NAME = "zelvar_null";
inline constexpr const char* NULL_SINK_DESCRIPTION = "Zelvar Null Output";

inline constexpr const char* DROPPED_ENV[] = {"HOME=", "XDG_RUNTIME_DIR=", "PULSE_",
                                              "DBUS_SESSION_BUS_ADDRESS=", "DISPLAY="};

class NullSinkServer {
   public:
    // The one server of this process; started by its first call.
    static NullSinkServer& instance()
    {
        static NullSinkServer* server = [] {
            auto* made = new NullSinkServer();
            made->start();
            return made;
        }();
        return *server;
    }

    bool ready() const { return ready_; }
    const QString& failure() const { return failure_; }

    // Runs pactl against this server (loading or unloading sinks): what it printed, trimmed,
    // or none when it failed.
    std::optional<QString> pactl(const QStringList& arguments) const
    {
        QProcess process;
        process.setProcessEnvironment(client_environment());
        process.start(QStringLiteral("pactl"), arguments);
        if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
            return std::nullopt;
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    }

    // Ends the server (by its process id; it is this process's child).
    void stop()
    {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        ready_ = false;
        dir_.remove();
    }

    // The environment that points a client program (pactl, parec) at this server.
    QProcessEnvironment client_environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PULSE_SERVER"), server_address());
        env.insert(QStringLiteral("PULSE_CLIENTCONFIG"), dir_.path() + QStringLiteral("/client.conf"));
        return env;
    }

   private:
    NullSinkServer() = default;

    QString socket_path() const { return dir_.path() + QStringLiteral("/native"); }
    QString server_address() const { return QStringLiteral("unix:") + socket_path(); }

    void start()
    {
        if (!dir_.isValid()) {
            failure_ = QStringLiteral("no temporary folder");
            return;
        }
        const QString root = dir_.path();
        QDir().mkpath(root + QStringLiteral("/run"));
        QFile::setPermissions(root + QStringLiteral("/run"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QDir().mkpath(root + QStringLiteral("/home"));
        {
            // Clients of this process never start a server of their own.
            QFile conf(root + QStringLiteral("/client.conf"));
            if (conf.open(QIODevice::WriteOnly)) conf.write("autospawn = no\n");
        }

        std::vector<std::string> args{
            "pulseaudio",
            "--daemonize=no",
            "--system=false",
            "--high-priority=no",
            "--realtime=no",
            "--disable-shm=yes",
            "--exit-idle-time=5",
            "--log-level=error",
            "-n",
            std::string("--load=module-null-sink sink_name=") + NULL_SINK_NAME +
                " sink_properties=\"device.description='" + NULL_SINK_DESCRIPTION + "'\"",
            "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket_path().toStdString()};
        // The server gets the test's environment less what would point it at the user's
        // session: home, runtime folder, sound server, session bus and display.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            const bool dropped = std::any_of(std::begin(DROPPED_ENV), std::end(DROPPED_ENV),
                                             [&](const char* prefix) { return entry.rfind(prefix, 0) == 0; });
            if (!dropped) env.push_back(entry);
        }
        const std::string r = root.toStdString();
        env.push_back("HOME=" + r + "/home");
        env.push_back("XDG_RUNTIME_DIR=" + r + "/run");
        env.push_back("PULSE_RUNTIME_PATH=" + r + "/run/pulse");
        env.push_back("PULSE_STATE_PATH=" + r + "/state");
        env.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");

        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = r + "/pulseaudio.log";
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        const int spawned = posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            pid_ = -1;
            failure_ = QStringLiteral("pulseaudio could not be started");
            return;
        }

        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 10000) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                QFile log_file(QString::fromStdString(log));
                log_file.open(QIODevice::ReadOnly);
                failure_ = QStringLiteral("pulseaudio ended at start: ") + QString::fromUtf8(log_file.readAll());
                return;
            }
            if (QFileInfo(socket_path()).exists()) break;
            QThread::msleep(10);
        }
        if (!QFileInfo(socket_path()).exists()) {
            failure_ = QStringLiteral("pulseaudio opened no socket");
            stop();
            return;
        }

        qputenv("PULSE_SERVER", server_address().toUtf8());
        qputenv("PULSE_CLIENTCONFIG", (root + QStringLiteral("/client.conf")).toUtf8());
        ready_ = true;
    }

    QTemporaryDir dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
    QString failure_;
};

// What reaches the null sink, recorded from its monitor source as it plays: the proof that
// a player which says it plays makes sound. Reads what the recorder has written whenever it
// is asked (the event loop moves it from the pipe).
class MonitorRecording {
   public:
    static constexpr int RATE = 44100;
    static constexpr int CHANNELS = 2;
    // 16-bit RMS of a block that counts as sound: the test tones lie near 4600, silence at 0.
    static constexpr double SOUND_RMS = 500.0;
    static constexpr int BLOCK_FRAMES = RATE / 20;  // 50 ms

    MonitorRecording() = default;
    MonitorRecording(const MonitorRecording&) = delete;
    MonitorRecording& operator=(const MonitorRecording&) = delete;
    ~MonitorRecording()
    {
        if (process_.state() == QProcess::NotRunning) return;
        process_.kill();
        process_.waitForFinished(5000);
    }

    bool start()
    {
        process_.setProcessEnvironment(NullSinkServer::instance().client_environment());
        process_.start(
            QStringLiteral("parec"),
            {QStringLiteral("--device=") + QString::fromLatin1(NULL_SINK_NAME) + QStringLiteral(".monitor"),
             QStringLiteral("--raw"), QStringLiteral("--format=s16le"), QStringLiteral("--rate=%1").arg(RATE),
             QStringLiteral("--channels=%1").arg(CHANNELS), QStringLiteral("--latency-msec=20")});
        return process_.waitForStarted(10000);
    }

    // Frames recorded so far: a mark to look for sound after.
    qint64 frames()
    {
        read();
        return static_cast<qint64>(samples_.size() / CHANNELS);
    }

    // Whether a 50 ms block recorded after frame `mark` holds sound.
    bool sounded_since(qint64 mark)
    {
        read();
        const std::size_t block = static_cast<std::size_t>(BLOCK_FRAMES) * CHANNELS;
        for (std::size_t at = static_cast<std::size_t>(std::max<qint64>(mark, 0)) * CHANNELS;
             at + block <= samples_.size(); at += block) {
            double sum = 0.0;
            for (std::size_t i = at; i < at + block; ++i) sum += static_cast<double>(samples_[i]) * samples_[i];
            if (std::sqrt(sum / static_cast<double>(block)) >= SOUND_RMS) return true;
        }
        return false;
    }

   private:
    void read()
    {
        pending_ += process_.readAllStandardOutput();
        const qsizetype whole = pending_.size() / 2 * 2;
        for (qsizetype i = 0; i < whole; i += 2)
            samples_.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(pending_[i]) |
                                                         static_cast<std::uint8_t>(pending_[i + 1]) << 8));
        pending_.remove(0, whole);
    }

    QProcess process_;
    QByteArray pending_;
    std::vector<std::int16_t> samples_;
};

}  // namespace player_test
