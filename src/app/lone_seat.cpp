#include "app/lone_seat.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>

#if defined(Q_OS_UNIX)
#include <unistd.h>
#elif defined(Q_OS_WIN)
#include <QtGlobal>
#endif

namespace lone_seat {

namespace {

QString user_account_id()
{
#if defined(Q_OS_UNIX)
    return QString::number(static_cast<qulonglong>(::getuid()));
#else
    QString name = qEnvironmentVariable("USERNAME");
    if (name.isEmpty()) name = QStringLiteral("user");
    // The name goes into a pipe name: keep letters, digits, '-' and '_'.
    for (QChar& c : name)
        if (!c.isLetterOrNumber() && c != QLatin1Char('-') && c != QLatin1Char('_')) c = QLatin1Char('_');
    return name;
#endif
}

}  // namespace

QString default_server_name()
{
    const QString name = QLatin1String(LONE_SEAT_SERVER_NAME) + QLatin1Char('-') + user_account_id();
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
    // The user's runtime folder is private to the user, so nobody else can take the name
    // there first; the shared temporary folder (where a plain name goes) is not. macOS's
    // temporary folder is per user already.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && QFileInfo(runtime).isDir())
        return QDir(runtime).filePath(name);
#endif
    return name;
}

QString lock_file_path(const QString& server_name)
{
    // A full socket path keeps its lock beside it; a plain name's socket lives in the
    // temporary folder, and so does its lock.
    if (QFileInfo(server_name).isAbsolute()) return server_name + QStringLiteral(".lock");
    return QDir::tempPath() + QLatin1Char('/') + server_name + QStringLiteral(".lock");
}

LoneSeatGuard::LoneSeatGuard(const QString& name, QObject* parent)
    : QObject(parent), server_name(name), _server(new QLocalServer(this))
{
    // Only the owning account may connect: an activation request from anyone else would
    // raise this user's window on their behalf.
    _server->setSocketOptions(QLocalServer::UserAccessOption);
}

bool LoneSeatGuard::acquire()
{
    failure_text_.clear();
    if (_notify_existing_instance()) {
        outcome_ = AcquireOutcome::OwnerAnswered;
        return false;
    }

    // Two starts at the same moment could both find no owner, and one could remove the
    // endpoint the other has just begun to listen on; the lock makes "remove leftover,
    // listen" one step per user. A lock left by a crashed start goes stale with its process.
    QLockFile lock(lock_file_path(server_name));
    lock.setStaleLockTime(_LOCK_TIMEOUT_MS * 2);
    if (!lock.tryLock(_LOCK_TIMEOUT_MS)) {
        // Another start held it: by now it may own the endpoint.
        if (_notify_existing_instance()) {
            outcome_ = AcquireOutcome::OwnerAnswered;
            return false;
        }
        outcome_ = AcquireOutcome::Unavailable;
        failure_text_ = QStringLiteral("the lock file %1 could not be taken").arg(lock.fileName());
        return false;
    }
    // Under the lock: an owner that started between our first attempt and the lock answers now.
    if (_notify_existing_instance()) {
        outcome_ = AcquireOutcome::OwnerAnswered;
        return false;
    }
    // Nobody answers: whatever is at the name is the leftover of an instance that is gone.
    QLocalServer::removeServer(server_name);
    if (!_server->listen(server_name)) {
        failure_text_ = _server->errorString();
        lock.unlock();
        if (_notify_existing_instance()) {
            outcome_ = AcquireOutcome::OwnerAnswered;
        } else {
            outcome_ = AcquireOutcome::Unavailable;
        }
        return false;
    }
    connect(_server, &QLocalServer::newConnection, this, &LoneSeatGuard::_handle_new_connection);
    outcome_ = AcquireOutcome::Owner;
    return true;
}

bool LoneSeatGuard::_notify_existing_instance()
{
    auto* socket = new QLocalSocket(this);
    socket->connectToServer(server_name);
    const bool connected = socket->waitForConnected(_CONNECT_TIMEOUT_MS);
    if (connected) {
        socket->write(ACTIVATION_MESSAGE, 8);
        socket->flush();
        socket->waitForBytesWritten(_CONNECT_TIMEOUT_MS);
        socket->disconnectFromServer();
    }
    socket->deleteLater();
    return connected;
}

void LoneSeatGuard::_handle_new_connection()
{
    while (_server->hasPendingConnections()) {
        QLocalSocket* socket = _server->nextPendingConnection();
        _activation_pending = true;
        emit activation_requested();
        if (socket) {
            socket->disconnectFromServer();
            socket->deleteLater();
        }
    }
}

bool LoneSeatGuard::take_pending_activation()
{
    const bool pending = _activation_pending;
    _activation_pending = false;
    return pending;
}

void LoneSeatGuard::release()
{
    // Closing a listening server removes its endpoint. Nothing more is removed: by the time
    // this runs a new start may already listen on the name, and its endpoint is not ours.
    if (_server->isListening()) _server->close();
}

}  // namespace lone_seat
