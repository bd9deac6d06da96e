// The writing of changes without a window: a batch's written, failed, tag-less and missing
// files, its progress and its row filter; the GUI step of a held rename, kept, moved or lost.

#include "window/change_writing.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QTemporaryDir>
#include <QThreadPool>
#include <stdexcept>

#include "support/qt_app.h"
#include "tags/metadata.h"

namespace {

// The first name equals the present one, so this is a track that was never renamed.
models::TrackResult record_of(const QString& path)
{
    return models::TrackResult{
        .path = path.toStdString(), .original_path = path.toStdString(), .bpm = 120.0, .camelot = "8A", .energy = 5};
}

// The rooms a ChangeWriting works beside, with a window that logs what it is asked.
struct Fixture {
    // `scans` and `queue` keep references to the members above them, so those have to be
    // constructed first and destroyed last. Keep this order when adding a member.
    QObject context;
    deck_view::TrackList results;
    pending_changes::PendingChanges pending;
    track_writes::TrackWrites writes{&context};
    QThreadPool pool;
    quality_scans::QualityScans scans{results, pool, context, scan_window()};
    analysis_queue::AnalysisQueue queue{results, pending, writes, pool, context, analysis_queue::Window{}};
    QStringList events;
    // Whether the table's filter is held now.
    bool filter_held = false;
    // The moves replace_result_key makes (a key listed already refuses it).
    bool refuse_moves = false;

    // Static so that it can be called while the members are being initialised. Its callbacks log
    // nothing, which keeps `events` to what the ChangeWriting under test asks of its own window.
    static quality_scans::Window scan_window()
    {
        quality_scans::Window window;
        window.render_row_of = [](const QString&, const models::TrackResult&) {};
        window.save_history_after_job = [] {};
        window.status_text = [] { return QString(); };
        window.show_status = [](const QString&) {};
        return window;
    }

    // The callbacks capture `this`, so the Fixture must stay in place and outlive the
    // ChangeWriting built on them. `write_tags` stands for the writing of one file: a test makes a
    // file fail by throwing from it.
    change_writing::Window window(std::function<void(models::TrackResult&)> write_tags)
    {
        change_writing::Window window;
        // "filtered" is logged after the hold ends, so its place in `events` shows when the filter
        // runs again. Rows and status texts that come while `filter_held` is false get " unheld"
        // added, which lets a test spot a draw outside the hold.
        window.with_row_filter_held = [this](const std::function<void()>& body) {
            filter_held = true;
            body();
            filter_held = false;
            events << "filtered";
        };
        window.render_row_of = [this](const QString& key, const models::TrackResult&) {
            events << QStringLiteral("render %1%2").arg(QFileInfo(key).fileName(), filter_held ? "" : " unheld");
        };
        // The attempt is logged even when it is refused. A refused move returns false and leaves
        // the list as it was; otherwise the old key goes and the record is stored under its own
        // path.
        window.replace_result_key = [this](const QString& old_key, const models::TrackResult& record) {
            events << "move " + QFileInfo(old_key).fileName() + " " +
                          QFileInfo(QString::fromStdString(record.path)).fileName();
            if (refuse_moves) return false;
            results.erase(old_key);
            results.insert(QString::fromStdString(record.path), record);
            return true;
        };
        // The plan has neither a destination nor a rename error, so a batch built on it is about
        // tags alone.
        window.plan_auto_fix = [write_tags](const models::TrackResult&, const models::TrackResult&) {
            return track_writes::AutoFixPlan{.write_tags = write_tags};
        };
        window.schedule_history_save = [this] { events << "schedule save"; };
        window.save_history_change = [this](const QString& old_key, const QString& key) {
            events << "journal " + QFileInfo(old_key).fileName() + " " + QFileInfo(key).fileName();
        };
        window.save_history_after_job = [this] { events << "save after job"; };
        window.details_follow = [this](const QString& key) { events << "details " + QFileInfo(key).fileName(); };
        window.show_status = [this](const QString& text) {
            events << QStringLiteral("status %1%2").arg(text, filter_held ? "" : " unheld");
        };
        window.content = [] { return nullptr; };
        window.focus_is_here = [] { return true; };
        return window;
    }
};

TEST(ChangeWriting, ABatchWritesWhatItCanAndNamesEveryFileItCouldNot)
{
    test_support::qt_app();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString ok = folder.filePath("ok.wav");
    const QString bad = folder.filePath("bad.wav");
    const QString bare = folder.filePath("bare.aac");
    const QString gone = folder.filePath("gone.wav");
    // gone.wav is left out on purpose: it is listed and pending below but has no file on disk.
    for (const QString& path : {ok, bad, bare}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    Fixture f;
    for (const QString& path : {ok, bad, bare, gone}) {
        f.results.insert(path, record_of(path));
        f.pending.insert(path);
    }
    change_writing::ChangeWriting writing(f.results, f.pending, f.writes, f.scans, f.queue,
                                          f.window([&](models::TrackResult& record) {
                                              // The two exception types part the outcomes. A
                                              // runtime_error is a failure: it gives an error line
                                              // and the change stays pending. NoTagsHeldError
                                              // means the file has no place for tags: no error
                                              // line, and the change is dropped since it could not
                                              // be written later either.
                                              if (record.path == bad.toStdString())
                                                  throw std::runtime_error("không ghi được");
                                              if (record.path == bare.toStdString())
                                                  throw metadata::NoTagsHeldError("không có tag");
                                          }));

    int without_tags = 0;
    // A key no longer listed is left out, as one removed while the scans were waited for.
    const auto [saved, errors] =
        writing._save_changes_for_results({ok, folder.filePath("removed.wav"), bad, bare, gone}, &without_tags);

    // ok.wav and bare.aac make the 2, so a file without room for tags counts as saved and is
    // counted again in `without_tags`. The key that is not listed adds to neither the total nor
    // the errors.
    EXPECT_EQ(saved, 2);
    EXPECT_EQ(without_tags, 1);
    EXPECT_EQ(errors, QStringList({"bad.wav: Tag: không ghi được", "gone.wav: Không tìm thấy file"}));
    EXPECT_FALSE(f.pending.contains(ok));
    EXPECT_TRUE(f.pending.contains(bad));
    EXPECT_FALSE(f.pending.contains(bare));
    EXPECT_TRUE(f.pending.contains(gone));
    // Every row drawn and the progress shown under one hold of the filter, which ends the batch;
    // the first and the last step are always shown (the ones between at most every 60 ms).
    ASSERT_GE(f.events.size(), 6);
    // Five keys were passed but the total is 3: removed.wav is not listed and gone.wav has no
    // file. The smallest log is therefore six entries: the 0/3 status, three rows, the 3/3 status
    // and "filtered".
    EXPECT_EQ(f.events.front(), "status Đang lưu 0/3…");
    EXPECT_EQ(f.events.mid(f.events.size() - 2), QStringList({"status Đang lưu 3/3…", "filtered"}));
    for (const char* row : {"render ok.wav", "render bad.wav", "render bare.aac"})
        EXPECT_TRUE(f.events.contains(row));
    EXPECT_FALSE(f.events.join('\n').contains("unheld"));
}

TEST(ChangeWriting, AHeldRenameIsTakenInUnderTheKeyItEndsWith)
{
    test_support::qt_app();
    // Neither path exists on disk. The step under test comes after the writer is done, so it has
    // only the list, the pending marks and the window to bring up to date.
    const QString key = QStringLiteral("/nowhere/held.wav");
    const QString renamed = QStringLiteral("/nowhere/8A - held.wav");
    struct Case {
        const char* name;
        bool listed;
        bool refuse_moves;
        QStringList entries;
        QString listed_under;  // empty: not listed at the end
        bool pending;
        QStringList events;
    };
    // A removed track gets nothing but a scheduled save. A successful move is followed by a save
    // and by the details under the new key. When the list refuses the new key, the record stays
    // under the old one, the change is written to the journal with the old key on both sides, and
    // the row is redrawn to show the failure.
    const std::vector<Case> cases = {
        {"removed meanwhile", false, false, {}, {}, false, {"schedule save"}},
        {"moved",
         true,
         false,
         {},
         renamed,
         false,
         {"move held.wav 8A - held.wav", "save after job", "details 8A - held.wav"}},
        {"new name taken meanwhile",
         true,
         true,
         {"Tên file: đã có"},
         key,
         true,
         {"move held.wav 8A - held.wav", "journal held.wav held.wav", "render held.wav unheld", "save after job",
          "details held.wav"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.refuse_moves = c.refuse_moves;
        if (c.listed) f.results.insert(key, record_of(key));
        f.pending.insert(key);
        change_writing::ChangeWriting writing(f.results, f.pending, f.writes, f.scans, f.queue,
                                              f.window([](models::TrackResult&) {}));
        // The written record already carries the new path. In the refused case the stored one must
        // come back with the old path, or the record would name a file other than its own key.
        models::TrackResult written = record_of(renamed);
        written.status = "Đã tự sửa tên file";
        writing._held_rename_written(key, written, track_writes::AutoFixOutcome{.entries = c.entries});

        EXPECT_EQ(f.events, c.events);
        if (c.listed_under.isEmpty()) {
            EXPECT_EQ(f.results.size(), 0);
            continue;
        }
        ASSERT_EQ(f.results.size(), 1);
        const models::TrackResult* stored = f.results.find(c.listed_under);
        ASSERT_NE(stored, nullptr);
        // The record keeps the name it is listed under, and takes the fix's outcome.
        EXPECT_EQ(stored->path, c.listed_under.toStdString());
        EXPECT_EQ(stored->status, "Đã tự sửa tên file");
        EXPECT_EQ(f.pending.contains(c.listed_under), c.pending);
        // Checks the key the track does not end with: after a move no mark may stay on the old
        // name, and after a refused move none may appear on the new one.
        EXPECT_FALSE(f.pending.contains(c.listed_under == key ? renamed : key));
    }
}

}  // namespace
