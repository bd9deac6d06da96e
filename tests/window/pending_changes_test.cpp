// The pending-change set without a window: what the close question lists and writes, and
// which held renames may go.

#include "window/pending_changes.h"

#include <gtest/gtest.h>

#include "window/track_writes.h"

namespace {

using deck_view::TrackList;
using pending_changes::PendingChanges;

models::TrackResult record_at(const QString& path)
{
    return models::TrackResult{.path = path.toStdString(), .original_path = path.toStdString()};
}

TEST(PendingChanges, CloseQuestionListsThePendingTracksInListOrderUnderTheirKeysNow)
{
    TrackList results;
    for (const char* path : {"/m/a.wav", "/m/b.wav", "/m/c.wav", "/m/d.wav"}) results.insert(path, record_at(path));
    PendingChanges pending;
    pending._mark_pending_file_change(*results.find("/m/c.wav"));
    pending._mark_pending_file_change(*results.find("/m/a.wav"));
    pending._mark_pending_file_change(*results.find("/m/d.wav"));
    // a is renamed: its record goes to the end of the list, its pending change with it.
    results.erase("/m/a.wav");
    results.insert("/m/a2.wav", record_at("/m/a2.wav"));
    pending.follow_rekey("/m/a.wav", "/m/a2.wav");
    // b was never pending: a re-key does not make it so.
    results.erase("/m/b.wav");
    results.insert("/m/b2.wav", record_at("/m/b2.wav"));
    pending.follow_rekey("/m/b.wav", "/m/b2.wav");
    // d's change is written under its earlier key while it moves to d2.
    results.erase("/m/d.wav");
    results.insert("/m/d2.wav", record_at("/m/d2.wav"));
    pending._clear_pending_file_change(*results.find("/m/d2.wav"), "/m/d.wav");
    // A key that left the list is not asked about.
    pending.insert("/m/gone.wav");

    EXPECT_EQ(pending.close_question_names(results), (QStringList{"c.wav", "a2.wav"}));
    EXPECT_EQ(pending.keys_to_save(results), (QStringList{"/m/c.wav", "/m/a2.wav"}));
    EXPECT_EQ(pending._pending_results(results).size(), 2u);
    EXPECT_EQ(pending.keys(), (QSet<QString>{"/m/c.wav", "/m/a2.wav", "/m/gone.wav"}));
}

TEST(PendingChanges, HeldRenamesAreThePendingTracksWithTheNoteAndNoJob)
{
    TrackList results;
    const QString held_note = QString::fromUtf8(track_writes::RENAMES_PAUSED_TEXT);
    const struct {
        const char* path;
        bool pending;
        bool noted;
        bool analysing;
        bool held;
    } cases[] = {{"/m/held.wav", true, true, false, true},
                 {"/m/written.wav", false, true, false, false},
                 {"/m/plain.wav", true, false, false, false},
                 {"/m/busy.wav", true, true, true, false}};
    PendingChanges pending;
    QStringList expected;
    for (const auto& c : cases) {
        models::TrackResult record = record_at(c.path);
        if (c.noted) record.error = ("Tên file: " + held_note).toStdString();
        results.insert(c.path, record);
        if (c.pending) pending._mark_pending_file_change(record);
        if (c.held) expected << c.path;
    }
    const auto analysing = [&](const QString& key) {
        for (const auto& c : cases)
            if (key == c.path) return c.analysing;
        return false;
    };
    EXPECT_EQ(pending._held_rename_keys(results, analysing), expected);
}

}  // namespace
