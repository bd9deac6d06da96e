#include "app/lone_seat.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalSocket>
#include <QLockFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <cstring>

#include "support/qt_app.h"

namespace {

using lone_seat::AcquireOutcome;
using lone_seat::LoneSeatGuard;

// Each test's endpoints are socket paths in a folder of its own.
class LoneSeat : public ::testing::Test {
   protected:
    void SetUp() override
    {
        test_support::qt_app();
        ASSERT_TRUE(dir_.isValid());
    }
    QString name(const char* leaf = "seat") const { return dir_.path() + QLatin1Char('/') + QLatin1String(leaf); }

    // Lets the owner's server deliver what has arrived.
    static void settle(QSignalSpy& spy, int expected)
    {
        QElapsedTimer clock;
        clock.start();
        while (spy.count() < expected && clock.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::processEvents();
    }

    QTemporaryDir dir_;
};

TEST_F(LoneSeat, FirstStartOwnsAndLaterStartsReachIt)
{
    LoneSeatGuard owner(name());
    ASSERT_TRUE(owner.acquire());
    EXPECT_EQ(owner.outcome(), AcquireOutcome::Owner);
    EXPECT_FALSE(owner.take_pending_activation());
    QSignalSpy requests(&owner, &LoneSeatGuard::activation_requested);

    LoneSeatGuard second(name());
    EXPECT_FALSE(second.acquire());
    EXPECT_EQ(second.outcome(), AcquireOutcome::OwnerAnswered);
    settle(requests, 1);
    EXPECT_EQ(requests.count(), 1);

    // The owner's endpoint was left alone: a third start reaches it too.
    LoneSeatGuard third(name());
    EXPECT_FALSE(third.acquire());
    settle(requests, 2);
    EXPECT_EQ(requests.count(), 2);
    EXPECT_TRUE(owner.take_pending_activation());
    EXPECT_FALSE(owner.take_pending_activation());

    // A later start that gave up must not remove the owner's endpoint when released.
    third.release();
    LoneSeatGuard fourth(name());
    EXPECT_FALSE(fourth.acquire());

    owner.release();
    LoneSeatGuard after(name());
    EXPECT_TRUE(after.acquire());
    after.release();
}

TEST_F(LoneSeat, LeftoverEndpointOfAGoneInstanceIsTakenOver)
{
    // A socket file nobody listens on, as a crashed instance leaves it.
    const QByteArray path = QFile::encodeName(name());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(QFileInfo::exists(name()));

    LoneSeatGuard guard(name());
    EXPECT_TRUE(guard.acquire());
    guard.release();
}

TEST_F(LoneSeat, EveryConnectionIsOneRequestWhateverItSends)
{
    LoneSeatGuard owner(name());
    ASSERT_TRUE(owner.acquire());
    QSignalSpy requests(&owner, &LoneSeatGuard::activation_requested);
    struct Case {
        const char* label;
        QByteArray bytes;
    };
    const Case cases[] = {{"nothing", {}}, {"other bytes", "hello there"}, {"the message", "activate"}};
    int expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QLocalSocket client;
        client.connectToServer(name());
        ASSERT_TRUE(client.waitForConnected(1000));
        if (!c.bytes.isEmpty()) {
            client.write(c.bytes);
            client.waitForBytesWritten(1000);
        }
        client.disconnectFromServer();
        settle(requests, ++expected);
        EXPECT_EQ(requests.count(), expected);
    }

    // Two connections pending at once: two requests.
    QLocalSocket a, b;
    a.connectToServer(name());
    b.connectToServer(name());
    ASSERT_TRUE(a.waitForConnected(1000));
    ASSERT_TRUE(b.waitForConnected(1000));
    settle(requests, expected + 2);
    EXPECT_EQ(requests.count(), expected + 2);
    owner.release();
}

TEST_F(LoneSeat, RequestBeforeAnyReceiverIsKeptOnce)
{
    LoneSeatGuard owner(name());
    ASSERT_TRUE(owner.acquire());
    LoneSeatGuard later(name());
    EXPECT_FALSE(later.acquire());
    QElapsedTimer clock;
    clock.start();
    bool pending = false;
    while (!pending && clock.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        pending = owner.take_pending_activation();
    }
    EXPECT_TRUE(pending);
    EXPECT_FALSE(owner.take_pending_activation());
    owner.release();
}

TEST_F(LoneSeat, DifferentNamesDoNotMeet)
{
    LoneSeatGuard old_build(name("ZELVAR-v2.5.2-lone-seat"));
    LoneSeatGuard new_build(name("ZELVAR-v2.5.3-lone-seat"));
    EXPECT_TRUE(old_build.acquire());
    EXPECT_TRUE(new_build.acquire());
    old_build.release();
    new_build.release();
}

TEST_F(LoneSeat, EndpointIsPerUserAndUserOnly)
{
    // In the user's private runtime folder where there is one, else a plain name.
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", dir_.path().toLocal8Bit());
    const QString expected_name = QStringLiteral("ZELVAR-v2.5.3-lone-seat-") + QString::number(::getuid());
    EXPECT_EQ(lone_seat::default_server_name(), dir_.path() + QLatin1Char('/') + expected_name);
    qunsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(lone_seat::default_server_name(), expected_name);
    qputenv("XDG_RUNTIME_DIR", saved);

    LoneSeatGuard owner(name());
    ASSERT_TRUE(owner.acquire());
    const QFile::Permissions permissions = QFileInfo(name()).permissions();
    EXPECT_FALSE(permissions & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther));
    // The acquisition lock is held only while taking the endpoint.
    EXPECT_FALSE(QFileInfo::exists(lone_seat::lock_file_path(name())));
    owner.release();
    EXPECT_FALSE(QFileInfo::exists(name()));
}

TEST_F(LoneSeat, UnusableEndpointIsReportedNotMistakenForAnOwner)
{
    // Neither a socket nor its lock can be made in a folder that does not exist.
    LoneSeatGuard guard(dir_.path() + QStringLiteral("/missing/seat"));
    EXPECT_FALSE(guard.acquire());
    EXPECT_EQ(guard.outcome(), AcquireOutcome::Unavailable);
    EXPECT_FALSE(guard.failure_text().isEmpty());
}

TEST_F(LoneSeat, StartWaitsForAnotherStartHoldingTheLock)
{
    // Another start is between "nobody answers" and "listening": this one must not steal
    // the name from under it, and reports the endpoint as unavailable once the wait ends.
    QLockFile other(lone_seat::lock_file_path(name()));
    ASSERT_TRUE(other.lock());
    LoneSeatGuard guard(name());
    EXPECT_FALSE(guard.acquire());
    EXPECT_EQ(guard.outcome(), AcquireOutcome::Unavailable);
    other.unlock();
    EXPECT_TRUE(guard.acquire());
    guard.release();
}

}  // namespace
