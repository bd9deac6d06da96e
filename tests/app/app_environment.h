#pragma once
// A private environment for the built program and for in-process tests: settings, data,
// runtime and temporary folders of one test, so no run touches the user's or another test's.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

namespace app_test {

class Sandbox {
   public:
    Sandbox()
    {
        for (const char* sub : {"config", "data", "runtime", "tmp", "home", "cache"}) QDir(root_.path()).mkpath(sub);
        // Qt refuses a runtime folder that others may read.
        QFile::setPermissions(path("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The one-time rename notice has been seen, so no modal box stands in the way of the
        // window's own events.
        QDir(path("config")).mkpath(QStringLiteral("Olvane"));
        QFile store(path(QStringLiteral("config/Olvane/Tarnov.conf")));
        if (store.open(QIODevice::WriteOnly)) store.write("[ui]\nzelvar_brand_migration_notice_v1=true\n");
        // The program's sound output finds no server here and must not start one of its own
        // (PulseAudio does for a user who is not root): it would outlive the test and its folders.
        QFile sound(path(QStringLiteral("pulse-client.conf")));
        if (sound.open(QIODevice::WriteOnly)) sound.write("autospawn = no\n");
    }

    bool valid() const { return root_.isValid(); }
    QString path(const QString& sub) const { return root_.path() + QLatin1Char('/') + sub; }
    QString tmp() const { return path(QStringLiteral("tmp")); }

    QProcessEnvironment environment(const QString& platform = QStringLiteral("offscreen")) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", path("config"));
        env.insert("XDG_DATA_HOME", path("data"));
        env.insert("XDG_CACHE_HOME", path("cache"));
        env.insert("XDG_RUNTIME_DIR", path("runtime"));
        env.insert("TMPDIR", tmp());
        env.insert("HOME", path("home"));
        env.insert("QT_QPA_PLATFORM", platform);
        env.insert("PULSE_CLIENTCONFIG", path(QStringLiteral("pulse-client.conf")));
        env.remove("TARNOV_SMOKE_TEST");
        // The start-up update check goes to a closed port on this machine and fails at once,
        // which never blocks the start; no test reaches out to the real service.
        env.insert("PELLARIN_API_BASE_URL", QStringLiteral("https://127.0.0.1:9"));
        return env;
    }

    // The same folders for this test process (in-process guards look at TMPDIR), until the
    // sandbox goes.
    void apply_to_this_process()
    {
        const QProcessEnvironment env = environment();
        for (const char* name : PROCESS_VARIABLES) {
            saved_.append({name, qEnvironmentVariableIsSet(name), qgetenv(name)});
            qputenv(name, env.value(QString::fromLatin1(name)).toLocal8Bit());
        }
    }

    ~Sandbox()
    {
        for (const Saved& saved : saved_) {
            if (saved.was_set)
                qputenv(saved.name, saved.value);
            else
                qunsetenv(saved.name);
        }
    }

    // Names in the temporary folder that begin with `prefix`.
    QStringList tmp_entries(const QString& prefix) const { return entries(tmp(), prefix); }

    // The one-instance endpoint of the program, in the user's runtime folder.
    bool endpoint_exists() const
    {
        return !entries(path(QStringLiteral("runtime")), QStringLiteral("ZELVAR-v2.5.3-lone-seat")).isEmpty();
    }

    static QStringList entries(const QString& folder, const QString& prefix)
    {
        return QDir(folder).entryList({prefix + QLatin1Char('*')}, QDir::AllEntries | QDir::Hidden | QDir::System);
    }

   private:
    static constexpr const char* PROCESS_VARIABLES[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                                        "XDG_RUNTIME_DIR", "TMPDIR"};
    struct Saved {
        const char* name;
        bool was_set;
        QByteArray value;
    };
    QTemporaryDir root_;
    QList<Saved> saved_;
};

struct ProgramRun {
    int exit_code = -1;
    bool finished = false;
    QString out;
    QString err;
};

// Starts the built program with its output in the file `log`: nobody reads a pipe while a
// test waits, and a full pipe would stall the program. False when it did not start.
inline bool start_program(QProcess& program, const QProcessEnvironment& env, const QString& log)
{
    program.setProcessEnvironment(env);
    program.setStandardOutputFile(log);
    program.setStandardErrorFile(log);
    program.start(QStringLiteral(ZELVAR_EXE), {});
    return program.waitForStarted(10000);
}

// The text of a program's log, empty when it cannot be read.
inline QString read_log(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Runs the built program to its end (a generous bound only against a hang).
inline ProgramRun run_program(const QProcessEnvironment& env, QProcess* prepared = nullptr)
{
    QProcess local;
    QProcess& process = prepared ? *prepared : local;
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(ZELVAR_EXE), {});
    ProgramRun run;
    run.finished = process.waitForStarted(10000) && process.waitForFinished(60000);
    if (!run.finished) {
        process.kill();
        process.waitForFinished(5000);
    }
    run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

}  // namespace app_test
