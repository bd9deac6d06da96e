#pragma once
// Shared helpers of the update tests: a Qt core application for the network event loop,
// temporary folders, running the system python3 (which has the cryptography package).

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>

namespace update_fixtures {

// Catches what an event handler lets escape, as the program's own application object
// does, and counts it: a test can then tell that nothing crossed Qt's event dispatch.
class GuardedCoreApplication : public QCoreApplication {
public:
    using QCoreApplication::QCoreApplication;
    bool notify(QObject* receiver, QEvent* event) override
    {
        try {
            return QCoreApplication::notify(receiver, event);
        } catch (...) {
            ++escaped;
            return false;
        }
    }
    int escaped = 0;
};

inline QCoreApplication& core_app()
{
    static int argc = 1;
    static char name[] = "zelvar-update-tests";
    static char* argv[] = {name, nullptr};
    if (auto* existing = QCoreApplication::instance()) return *existing;
    static QCoreApplication* app = new GuardedCoreApplication(argc, argv);
    return *app;
}

// Exceptions that escaped an event handler so far in this process.
inline int escaped_exceptions()
{
    const auto* guarded = dynamic_cast<const GuardedCoreApplication*>(&core_app());
    return guarded ? guarded->escaped : 0;
}

struct ProcessResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

inline ProcessResult run(const std::string& program, const QStringList& arguments, const std::string& input = {},
                         int timeout_ms = 30000)
{
    QProcess p;
    p.start(QString::fromStdString(program), arguments);
    if (!p.waitForStarted(10000)) throw std::runtime_error("cannot start " + program);
    if (!input.empty()) p.write(input.data(), static_cast<qint64>(input.size()));
    p.closeWriteChannel();
    p.waitForFinished(timeout_ms);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput().toStdString(),
            p.readAllStandardError().toStdString()};
}

// Runs a python3 snippet with the system interpreter; stdin gets `input`.
inline ProcessResult python(const std::string& code, const std::string& input = {})
{
    return run(ZELVAR_TEST_PYTHON, {"-c", QString::fromStdString(code)}, input);
}

}  // namespace update_fixtures
