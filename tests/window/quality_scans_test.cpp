// The quality scans without a window: the count the status line adds to the analysis text,
// the hold over many starts, a scan not begun taken out of the pool, and the reports taken in.

#include "window/quality_scans.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QObject>
#include <QTemporaryDir>
#include <QThreadPool>
#include <atomic>
#include <chrono>
#include <thread>

#include "support/qt_app.h"
#include "support/wait.h"
#include "window/deck_view_import_rules.h"

namespace {

using deck_view::with_quality_scans;

TEST(QualityScans, CountFollowsTheScansUntilAnotherMessageTakesTheLine)
{
    test_support::qt_app();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    deck_view::TrackList results;
    QStringList keys;
    for (const char* name : {"a.wav", "b.wav", "c.wav"}) {
        const QString path = folder.filePath(name);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        keys << path;
        results.insert(path, models::TrackResult{.path = path.toStdString(), .original_path = path.toStdString()});
    }
    QThreadPool pool;
    pool.setMaxThreadCount(1);  // c waits behind a and b
    QObject context;
    QString status;
    int saves = 0;
    QStringList drawn;
    quality_scans::Window window;
    window.render_row_of = [&](const QString& key, const models::TrackResult&) { drawn << key; };
    window.save_history_after_job = [&] { ++saves; };
    window.status_text = [&] { return status; };
    window.show_status = [&](const QString& text) { status = text; };
    quality_scans::QualityScans scans(results, pool, context, window);
    std::atomic<bool> go{false};
    std::atomic<int> begun{0};
    scans.set_quality_function([&](const std::string&) {
        ++begun;
        while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return models::AudioQuality{.duration = 187.46, .state = "valid"};
    });

    const QString text = QStringLiteral("Hoàn tất · 0 bài đã phân tích");
    scans._show_analysis_status(text);
    EXPECT_EQ(status, text);
    {
        const quality_scans::ScanCountHold hold(scans);
        for (const QString& key : keys) scans._schedule_quality_scan(*results.find(key));
        EXPECT_EQ(status, text) << "the count waits for the hold's end";
    }
    EXPECT_EQ(status, with_quality_scans(text, 3));
    EXPECT_EQ(drawn, keys);
    for (const QString& key : keys) EXPECT_EQ(results.find(key)->quality.state, "pending");
    // A track already scanned is not scanned twice.
    scans._schedule_quality_scan(*results.find(keys[0]));
    EXPECT_EQ(scans.quality_workers.size(), 3);

    // The caller is about to change c, whose scan has not begun: it leaves the pool.
    ASSERT_TRUE(test_support::wait_until([&] { return begun == 1; }, 60000));
    scans._wait_for_quality_scan_of(keys[2], 0);
    EXPECT_FALSE(scans.quality_workers.contains(keys[2]));
    EXPECT_EQ(status, with_quality_scans(text, 2));

    go = true;
    ASSERT_TRUE(test_support::wait_until([&] { return scans.quality_workers.isEmpty(); }, 60000));
    pool.waitForDone();
    EXPECT_EQ(status, text);
    EXPECT_EQ(saves, 2);
    for (const QString& key : {keys[0], keys[1]}) {
        EXPECT_EQ(results.find(key)->quality.state, "valid");
        EXPECT_EQ(results.find(key)->duration, 187.5);
    }
    EXPECT_EQ(results.find(keys[2])->quality.state, "pending") << "the caller scans it again";

    // Another message took the line: a scan's count does not replace it.
    status = QStringLiteral("Đã lưu 1 file");
    scans._schedule_quality_scan(*results.find(keys[2]));
    EXPECT_EQ(status, QStringLiteral("Đã lưu 1 file"));
    ASSERT_TRUE(test_support::wait_until([&] { return scans.quality_workers.isEmpty(); }, 60000));
    EXPECT_EQ(status, QStringLiteral("Đã lưu 1 file"));
    pool.waitForDone();
}

}  // namespace
