// The restore of the saved list without a window: what it lists and in which order, what it
// makes of a list it cannot read, and the requests that wait for its end, in the order the
// window hears of them.

#include "window/list_restore.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QTemporaryDir>

#include "records/history.h"
#include "support/qt_app.h"
#include "support/wait.h"
#include "window/deck_view_constants.h"
#include "window/deck_view_import_rules.h"
#include "window/deck_view_rules.h"

namespace {

using deck_view::qs;
using deck_view::ss;

// What the recorder's window claims its status line said before the restore; it must reappear when
// there was nothing to list.
const QString BEFORE = QStringLiteral("before");

// A window that writes down what it is asked, one line per request.
struct Recorder {
    QStringList events;
    // The callbacks write into this recorder through `this`, so it has to outlive the restore that
    // holds them. The tests declare it first for that reason.
    list_restore::Window window()
    {
        list_restore::Window w;
        // The two spans run in parallel, one presence flag per key. The flag is a char, and int()
        // makes it print as 1 or 0 instead of as a character. One line per row keeps the log the
        // same however the rows are split into batches.
        w.append_rows = [this](std::span<const QString> keys, std::span<const char> present) {
            for (std::size_t i = 0; i < keys.size(); ++i)
                events << QStringLiteral("row %1 %2").arg(QFileInfo(keys[i]).fileName()).arg(int(present[i]));
        };
        w.set_lock = [this](bool locked) { events << QStringLiteral("lock %1").arg(int(locked)); };
        // Reading the status line is not logged, so the tests do not fix when it happens.
        w.status_text = [] { return BEFORE; };
        w.show_status = [this](const QString& text) { events << "status " + text; };
        // The pair of lines around the body shows which scan requests were made while the scans
        // were held.
        w.with_scan_holds = [this](const std::function<void()>& body) {
            events << "hold";
            body();
            events << "release";
        };
        w.schedule_quality_scan = [this](const models::TrackResult& record) {
            events << "scan " + QFileInfo(qs(record.path)).fileName();
        };
        w.filter_rows = [this] { events << "filter"; };
        w.prepare_saved_list = [this] { events << "prepare"; };
        w.take_back_held_renames = [this] { events << "held renames"; };
        w.save_history = [this] { events << "save"; };
        // Joined into one line per call, so a single call with two paths ("add x,y") differs from
        // two calls with one path each.
        w.add_paths = [this](const QStringList& paths) { events << "add " + paths.join(','); };
        w.analyze_pending = [this] { events << "analyze"; };
        w.restored = [this] { events << "restored"; };
        // Only the title is kept; the wording of the message is not tested.
        w.warning = [this](const QString& title, const QString&) { events << "warning " + title; };
        return w;
    }
};

// The key and the original path are the same, as for a file never renamed; the remaining fields
// keep their defaults.
models::TrackResult record_of(const QString& path, double added_at)
{
    return models::TrackResult{.path = ss(path), .original_path = ss(path), .added_at = added_at};
}

// The log is compared as a whole, so a missing, extra or misplaced request fails the test.
TEST(ListRestore, ListsInTheTableOrderThenRunsTheRequestsThatWaited)
{
    test_support::qt_app();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString a = folder.filePath("a.wav");
    const QString b = folder.filePath("b.wav");
    // Never created on disk: its row must still be listed, flagged 0, and no scan asked for it.
    const QString gone = folder.filePath("c.wav");
    // Empty files are enough, since scan requests are only written down and never carried out.
    for (const QString& path : {a, b}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // Saved newest first, one of them while its job ran.
    models::TrackResult running = record_of(a, 1.0);
    // No job outlives the program that ran it, so this status must not come back; the check on `a`
    // further down expects the default one.
    running.status = std::string(deck_view::RUNNING_STATUS);
    const QString history_path = folder.filePath("history.json");
    // Saved as c, b, a, while both the names and the added_at values rise from a to c. The
    // expected rows a, b, c therefore prove that the saved order is not simply kept.
    history::save_history(ss(history_path), {record_of(gone, 3.0), record_of(b, 2.0), running});

    deck_view::TrackList results;
    QObject context;
    Recorder recorder;
    list_restore::ListRestore restore(results, history_path, context, recorder.window());
    EXPECT_FALSE(restore.restoring());
    // Building the object starts nothing; this call does, and it returns with the restore still
    // under way.
    restore._restore_history(deck_view::TRACK_COLUMN_INDEX, false);
    // The list is read on the restore's pool: the requests made meanwhile wait.
    ASSERT_TRUE(restore.restoring());
    // True means the request was kept for the end of the restore. Once that has passed, the same
    // calls return false and keep nothing.
    EXPECT_TRUE(restore.defer_save());
    // Paths from separate calls are collected in the order asked and handed over together, here as
    // "add x,y".
    EXPECT_TRUE(restore.defer_paths({QStringLiteral("x")}));
    EXPECT_TRUE(restore.defer_paths({QStringLiteral("y")}));
    EXPECT_TRUE(restore.defer_analysis());
    // Only the player's latest request is kept.
    EXPECT_TRUE(restore._defer_until_restored([&] { recorder.events << "play first"; }));
    EXPECT_TRUE(restore._defer_until_restored([&] { recorder.events << "play latest"; }));
    // Returns only after the kept requests have run too, so the log can be compared at once.
    restore.wait_for_restore();

    // The rows arrive while the window is locked, and scans are asked only for the two files on
    // disk, inside one hold. Unlocking comes before the filter and the final status. The kept
    // requests follow, and "restored" closes the log once they are done.
    const QStringList expected{
        "status Đang khôi phục lịch sử…",
        "lock 1",
        "row a.wav 1",
        "row b.wav 1",
        "row c.wav 0",
        "hold",
        "scan a.wav",
        "scan b.wav",
        "release",
        "lock 0",
        "filter",
        "prepare",
        "status " + deck_view::restore_status_text(3, 2, 0, 1),
        "held renames",
        "save",
        "add x,y",
        "analyze",
        "play latest",
        "restored",
    };
    EXPECT_EQ(recorder.events, expected);
    ASSERT_EQ(results.size(), 3U);
    EXPECT_EQ(results.find(a)->status, models::DEFAULT_TRACK_STATUS);
    // Once it has ended nothing waits any more.
    EXPECT_FALSE(restore.restoring());
    // A false here also means that nothing is left waiting for an end that will not come again.
    EXPECT_FALSE(restore.defer_save());
    EXPECT_FALSE(restore.defer_analysis());
    EXPECT_FALSE(restore.defer_paths({QStringLiteral("z")}));
    EXPECT_FALSE(restore._defer_until_restored([] {}));
}

// Both cases must leave the same log apart from the warning: the lock is taken and released, the
// earlier status text returns, and neither a row nor a scan is asked for.
TEST(ListRestore, WithoutAListOrAnUnreadableOneTheStatusLineIsGivenBack)
{
    test_support::qt_app();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const struct {
        const char* name;
        QByteArray content;  // empty: no file at all
        bool warned;
    } cases[] = {
        {"first start", {}, false},
        {"unreadable list", "{ not a list", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString history_path = folder.filePath(QString::fromLatin1(c.name) + ".json");
        if (!c.content.isEmpty()) {
            QFile file(history_path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.content);
        }
        deck_view::TrackList results;
        QObject context;
        Recorder recorder;
        list_restore::ListRestore restore(results, history_path, context, recorder.window());
        restore._restore_history(deck_view::TRACK_COLUMN_INDEX, false);
        restore.wait_for_restore();
        // The warning may arrive after wait_for_restore has returned, so it gets up to ten seconds
        // of its own.
        if (c.warned)
            ASSERT_TRUE(test_support::wait_until(
                [&] { return recorder.events.contains("warning " + deck_view::HISTORY_READ_INCOMPLETE_TITLE); },
                10'000));
        // No save was requested in these cases and none may appear, so the unreadable list is not
        // written over through the window.
        const QStringList ended{
            "status Đang khôi phục lịch sử…", "lock 1", "lock 0", "status " + BEFORE, "held renames", "restored"};
        // The warning's place among the other events is not fixed. It is taken out before the
        // order is compared and then counted separately: once for the unreadable list, not at all
        // for the first start.
        QStringList events = recorder.events;
        events.removeAll("warning " + deck_view::HISTORY_READ_INCOMPLETE_TITLE);
        EXPECT_EQ(events, ended);
        EXPECT_EQ(recorder.events.count("warning " + deck_view::HISTORY_READ_INCOMPLETE_TITLE), c.warned ? 1 : 0);
        EXPECT_TRUE(results.empty());
        EXPECT_FALSE(restore.restoring());
    }
}

}  // namespace
