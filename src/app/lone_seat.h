#pragma once
// One running instance per version and user: the first start owns a named local endpoint,
// and a later start asks that owner to show its window and ends.
//
// Protocol: a later start connects to the endpoint (waiting up to _CONNECT_TIMEOUT_MS),
// writes the 8 ASCII bytes "activate" once, flushes, waits up to _CONNECT_TIMEOUT_MS until
// they are written and disconnects. The owner counts every connection as one activation
// request, whatever it sends, reads nothing and answers nothing.

#include <QObject>
#include <QString>

class QLocalServer;

namespace lone_seat {

// Product name, version and "-lone-seat"; a fixed text, not assembled from the package
// constants, so an older build's name stays what it shipped with.
inline constexpr const char* LONE_SEAT_SERVER_NAME = "ZELVAR-v2.5.3-lone-seat";
// Bound of each client wait (connecting, then writing), in milliseconds.
inline constexpr int _CONNECT_TIMEOUT_MS = 250;
// The activation message.
inline constexpr const char* ACTIVATION_MESSAGE = "activate";

// The default endpoint name for the current user: LONE_SEAT_SERVER_NAME, "-", and the
// user's account id (the numeric user id on Unix, the account name elsewhere), placed in
// the user's runtime folder ($XDG_RUNTIME_DIR) where there is one, else as a plain name
// (Qt puts it in the temporary folder). Without the user part two accounts on one machine
// would meet at one endpoint; the server is also created user-only.
QString default_server_name();

// How the last acquire() ended.
enum class AcquireOutcome {
    NotTried,       // acquire() has not run
    Owner,          // this guard owns the endpoint
    OwnerAnswered,  // another instance took the activation request
    Unavailable,    // the endpoint could not be taken and no instance answered
};

class LoneSeatGuard : public QObject {
    Q_OBJECT

   public:
    // Touches no endpoint. `server_name` may be a plain name or, on Unix, a socket path.
    explicit LoneSeatGuard(const QString& server_name = default_server_name(), QObject* parent = nullptr);

    // True only when this process now owns the endpoint. Otherwise it has asked a running
    // owner to show its window (see outcome()). Blocks for at most two client attempts of
    // 2 × _CONNECT_TIMEOUT_MS each and, while another start of the same user holds the
    // acquisition lock, for at most _LOCK_TIMEOUT_MS. Raises nothing.
    bool acquire();

    // Why the last acquire() gave its answer; failure_text() adds what the toolkit said when
    // the endpoint could not be taken (developer detail, English).
    AcquireOutcome outcome() const { return outcome_; }
    QString failure_text() const { return failure_text_; }

    // Whether a connection came in since construction or since the last call; clears it.
    bool take_pending_activation();

    // Closes the own server when it listens, which removes its endpoint; the name is left
    // alone otherwise (it may belong to a newer owner by then).
    void release();

    const QString server_name;

   signals:
    // Once per incoming connection, on the guard's thread.
    void activation_requested();

   private:
    // Client side: true when a connection to an owner was made (the message may not have
    // been written).
    bool _notify_existing_instance();
    // Owner side: one activation request per pending connection.
    void _handle_new_connection();

    QLocalServer* _server;
    bool _activation_pending = false;
    AcquireOutcome outcome_ = AcquireOutcome::NotTried;
    QString failure_text_;
};

// Longest wait, in milliseconds, for another start that is taking the endpoint right now.
inline constexpr int _LOCK_TIMEOUT_MS = 3000;

// Path of the lock file that serialises acquisitions of `server_name` (beside the socket).
QString lock_file_path(const QString& server_name);

}  // namespace lone_seat
