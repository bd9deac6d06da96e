#pragma once
// A private X server for one test, started and ended by the test itself, optionally with a
// system tray host on it (trayer, an XEmbed tray: Qt's widget tray icon docks into it).
// Header-only: the tests that use it link xcb themselves.

#include <xcb/xcb.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QThread>
#include <cstdlib>
#include <cstring>

namespace private_display {

// Whether the X server `display` has an owner of the system tray selection of screen 0
// (what Qt asks before it makes a tray icon); false when it cannot be reached.
inline bool tray_host_present(const QString& display)
{
    const QByteArray name = display.toLocal8Bit();
    xcb_connection_t* connection = xcb_connect(name.constData(), nullptr);
    bool present = false;
    if (!xcb_connection_has_error(connection)) {
        const char* atom_name = "_NET_SYSTEM_TRAY_S0";
        xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(atom_name)), atom_name),
            nullptr);
        if (atom) {
            xcb_get_selection_owner_reply_t* owner =
                xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
            present = owner && owner->owner != XCB_WINDOW_NONE;
            std::free(owner);
        }
        std::free(atom);
    }
    xcb_disconnect(connection);
    return present;
}

class Display {
   public:
    // Starts Xvfb on a free display number of its own choosing and, with `tray_program`
    // (the tray host's path), the tray host on it. ready() tells whether both came up;
    // error() says what failed.
    explicit Display(const QString& tray_program = {}, const QString& screen = QStringLiteral("1280x800x24"))
    {
        // The server writes its number with a line end to the given descriptor once it accepts
        // connections, so nobody races for a number and nothing connects too early.
        // -noreset: helpers connect and leave all the time; a reset would refuse them meanwhile.
        server_.setProcessChannelMode(QProcess::SeparateChannels);
        server_.setStandardErrorFile(QProcess::nullDevice());
        server_.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                               QStringLiteral("-screen"), QStringLiteral("0"), screen,
                                               QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                                               QStringLiteral("-noreset")});
        if (!server_.waitForStarted(10000)) {
            error_ = QStringLiteral("Xvfb could not be started");
            return;
        }
        // Bounds against a hang only; the server is usually up within a fraction of a second.
        QByteArray said;
        QElapsedTimer clock;
        clock.start();
        while (!said.contains('\n') && server_.state() == QProcess::Running && clock.elapsed() < 60000) {
            server_.waitForReadyRead(100);
            said += server_.readAllStandardOutput();
        }
        bool number_ok = false;
        const int number = said.trimmed().toInt(&number_ok);
        if (!said.contains('\n') || !number_ok) {
            error_ = QStringLiteral("Xvfb named no display");
            return;
        }
        name_ = QLatin1Char(':') + QString::number(number);
        if (tray_program.isEmpty()) {
            ready_ = true;
            return;
        }

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), name_);
        tray_.setProcessEnvironment(env);
        tray_.setStandardOutputFile(QProcess::nullDevice());
        tray_.setStandardErrorFile(QProcess::nullDevice());
        tray_.start(tray_program, {});
        if (!tray_.waitForStarted(10000)) {
            error_ = QStringLiteral("the tray host could not be started: ") + tray_program;
            return;
        }
        clock.restart();
        while (!tray_host_present(name_) && tray_.state() == QProcess::Running && clock.elapsed() < 60000)
            QThread::msleep(50);
        ready_ = tray_host_present(name_);
        if (!ready_) error_ = QStringLiteral("the tray host took no tray selection");
    }

    ~Display()
    {
        for (QProcess* process : {&tray_, &server_}) {
            if (process->state() == QProcess::NotRunning) continue;
            process->terminate();
            if (!process->waitForFinished(10000)) {
                process->kill();
                process->waitForFinished(10000);
            }
        }
    }

    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    bool ready() const { return ready_; }
    QString error() const { return error_; }
    // The display name for DISPLAY (":N").
    QString name() const { return name_; }

   private:
    QProcess server_;
    QProcess tray_;
    QString name_;
    QString error_;
    bool ready_ = false;
};

}  // namespace private_display
