// The analysis queue without a window: which tracks a run takes, each result taken into the
// records, a failure, and the run's counts and its end, in the order the bar and the status
// line see them.

#include "window/analysis_queue.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QObject>
#include <QTemporaryDir>
#include <QThreadPool>
#include <stdexcept>

#include "support/qt_app.h"
#include "support/wait.h"
#include "window/deck_view_action_rules.h"
#include "window/deck_view_import_rules.h"

namespace {

// Runs one analysis over four records that take different paths: a succeeds, b throws, done
// already has its values, and gone has no file on disk. The window is a set of stub callbacks, and
// those for status, progress and the end of the run write to one list, so the order of calls can
// be compared as plain strings.
TEST(AnalysisQueue, ARunTakesItsResultsInAndEndsWithItsCounts)
{
    test_support::qt_app();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString a = folder.filePath("a.wav");
    const QString b = folder.filePath("b.wav");
    const QString done = folder.filePath("done.wav");
    const QString gone = folder.filePath("gone.wav");
    // Only these three files are created, and they stay empty, as the replaced analyze function
    // never reads them. The path left out is what makes gone a missing track.
    for (const QString& path : {a, b, done}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    deck_view::TrackList results;
    for (const QString& path : {a, b, done, gone})
        results.insert(path, models::TrackResult{.path = path.toStdString(), .original_path = path.toStdString()});
    // The analysis result for a carries neither quality nor added_at, so these values can survive
    // only if the queue merges the result into the record instead of replacing it.
    results.find(a)->quality = models::AudioQuality{.state = "valid"};
    results.find(a)->added_at = 1700000000.0;
    // Analysed before: no job for it.
    *results.find(done) = models::TrackResult{.path = done.toStdString(), .bpm = 120.0, .camelot = "8A", .energy = 5};

    // These objects are declared before the queue and so are destroyed after it. QObject and
    // QThreadPool cannot be copied, so the queue works with these very instances.
    QObject context;
    pending_changes::PendingChanges pending;
    track_writes::TrackWrites writes(&context);
    QThreadPool pool;
    QStringList events;
    QStringList marked_missing;
    analysis_queue::Window window;
    window.defer_until_restored = [] { return false; };
    window.selected_results = [] { return std::vector<models::TrackResult>{}; };
    window.with_row_filter_held = [](const std::function<void()>& body) { body(); };
    window.has_row = [](const QString&) { return true; };
    window.render_row_of = [](const QString&, const models::TrackResult&) {};
    window.draw_row_later = [](const QString&) {};
    window.move_row_key = [](const QString&, const QString&) {};
    window.replace_result_key = [](const QString&, const models::TrackResult&) { return false; };
    window.mark_missing = [&](const QString& key, bool) {
        marked_missing << key;
        return false;
    };
    window.offer_relocate = [](const QString&) { return false; };
    window.settle_scan_of = [](const QString&) {};
    window.schedule_quality_scan = [](const models::TrackResult&) {};
    // With the automatic fix off, a finished result must stay in pending, which is checked for a
    // below.
    window.auto_fix = [] { return false; };
    window.plan_auto_fix = [](const models::TrackResult&, const models::TrackResult&) {
        return track_writes::AutoFixPlan{};
    };
    window.save_history = [] {};
    window.schedule_history_save = [] {};
    window.save_history_change = [](const QString&, const QString&) {};
    window.save_history_after_job = [] {};
    window.details_follow = [](const QString&) {};
    window.show_status = [&](const QString& text) { events << "status " + text; };
    window.show_analysis_status = [&](const QString& text) { events << "status " + text; };
    window.show_job_progress = [](const QString&, int) {};
    // The start and each advance use the same "bar done/total" form, so a run of two reads as one
    // series from 0/2 to 2/2.
    window.run_started = [&](int done_count, int total) {
        events << QStringLiteral("bar %1/%2").arg(done_count).arg(total);
    };
    window.run_advanced = [&](int done_count, int total) {
        events << QStringLiteral("bar %1/%2").arg(done_count).arg(total);
    };
    window.run_ending = [&] { events << "ending"; };
    window.run_ended = [&] { events << "ended"; };
    analysis_queue::AnalysisQueue queue(results, pending, writes, pool, context, window);
    queue.set_analyze_function([&](const std::string& path, const std::function<void(int)>&) {
        // The exception's text must arrive unchanged in b's error field, and the throw must not
        // stop the other job or the run.
        if (QString::fromStdString(path) == b) throw std::runtime_error("không giải mã được");
        // The engine reports b's path for a (a resolved link): it must not land on b.
        return models::TrackResult{.path = b.toStdString(), .bpm = 124.0, .camelot = "9A", .energy = 7};
    });

    queue.analyze_pending();
    EXPECT_EQ(marked_missing, QStringList{gone});
    // Only a and b count: done is already analysed, and gone is reported missing without becoming
    // a job.
    EXPECT_EQ(queue.queue_total, 2);
    // Checked before the wait below, while both workers are still registered.
    EXPECT_EQ(queue.active_workers.size(), 2);
    // A fatal check, because what follows reads the final state and means nothing if the run has
    // not ended.
    ASSERT_TRUE(test_support::wait_until([&] { return events.endsWith("ended"); }, 60000));
    pool.waitForDone();

    EXPECT_TRUE(queue.active_workers.isEmpty());
    // A failed job counts as done too, so one success and one failure make 2.
    EXPECT_EQ(queue.queue_done, 2);
    const models::TrackResult* taken = results.find(a);
    ASSERT_NE(taken, nullptr);
    // The reported path was b's, but the record keeps the path of the key it was started for.
    EXPECT_EQ(taken->path, a.toStdString());
    EXPECT_EQ(taken->original_path, a.toStdString());
    EXPECT_EQ(taken->bpm, 124.0);
    EXPECT_EQ(taken->quality.state, "valid") << "the scan's facts stay";
    EXPECT_EQ(taken->added_at, 1700000000.0);
    EXPECT_TRUE(pending.contains(a)) << "without the fix the result waits to be written";
    const models::TrackResult* failed = results.find(b);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->status, deck_view::ANALYSIS_FAILED_STATUS);
    EXPECT_EQ(failed->error, "không giải mã được");
    EXPECT_FALSE(pending.contains(b));
    // Still the four original records: the differing path neither added an entry nor removed one.
    EXPECT_EQ(results.size(), 4u);

    const QStringList expected_end{"bar 2/2", "status Đã xử lý 2/2", "ending",
                                   "status " + deck_view::analysis_end_text(2, 1), "ended"};
    // Two opening events and five closing ones must both fit without overlapping. What lies
    // between is not compared, since the two jobs may finish in either order.
    ASSERT_GE(events.size(), expected_end.size() + 2);
    EXPECT_EQ(events.front(), "bar 0/2");
    EXPECT_EQ(events[1], "status Đang phân tích 2 bài");
    EXPECT_EQ(events.mid(events.size() - expected_end.size()), expected_end);
}

}  // namespace
