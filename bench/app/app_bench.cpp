// Start-up of the built program on an X display: from process start until its main
// window is viewable, then the process is asked to quit. Run under xvfb-run, e.g.
//   xvfb-run -a build/bench/app/app_bench
// Each iteration uses fresh settings, data and temporary folders (a first start).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

namespace {

QByteArray run_xwininfo(const QStringList& arguments)
{
    QProcess info;
    info.start(QStringLiteral("xwininfo"), arguments);
    if (!info.waitForFinished(5000) || info.exitCode() != 0) return {};
    return info.readAllStandardOutput();
}

// A viewable top-level window whose title begins "ZELVAR v" (the main window's).
bool window_viewable()
{
    const QString tree = QString::fromUtf8(run_xwininfo({QStringLiteral("-root"), QStringLiteral("-children")}));
    const QRegularExpression line(QStringLiteral("(0x[0-9a-fA-F]+) \"ZELVAR v"));
    for (auto it = line.globalMatch(tree); it.hasNext();)
        if (run_xwininfo({QStringLiteral("-id"), it.next().captured(1)}).contains("IsViewable")) return true;
    return false;
}

void BM_StartUntilWindowViewable(benchmark::State& state)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        state.SkipWithError("needs an X display (run under xvfb-run)");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir root;
        for (const char* sub : {"config", "data", "runtime", "tmp", "home"}) QDir(root.path()).mkpath(sub);
        QFile::setPermissions(root.path() + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", root.path() + "/config");
        env.insert("XDG_DATA_HOME", root.path() + "/data");
        env.insert("XDG_RUNTIME_DIR", root.path() + "/runtime");
        env.insert("TMPDIR", root.path() + "/tmp");
        env.insert("HOME", root.path() + "/home");
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.remove("TARNOV_SMOKE_TEST");
        QProcess program;
        program.setProcessEnvironment(env);
        state.ResumeTiming();

        QElapsedTimer clock;
        clock.start();
        program.start(QStringLiteral(ZELVAR_EXE), {});
        bool shown = false;
        while (!shown && clock.elapsed() < 30000) shown = window_viewable();

        state.PauseTiming();
        if (!shown) state.SkipWithError("the window did not appear");
        program.terminate();
        program.waitForFinished(10000);
        state.ResumeTiming();
        if (!shown) return;
    }
}
BENCHMARK(BM_StartUntilWindowViewable)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
