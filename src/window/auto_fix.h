#pragma once
// The automatic fix's planning: the tag writer with the current energy settings, the base a
// rename by pattern starts from, the free name it gives the file, and the plan the writer
// carries out (track_writes::carry_out_auto_fix). It reads the window's records and the
// writer's promised names, and asks the window for the rename settings and to tell the user.
// GUI thread only; the tag writer it hands out runs on any thread.

#include <QString>
#include <functional>
#include <string>

#include "records/models.h"
#include "window/deck_view_track_list.h"
#include "window/track_writes.h"

namespace auto_fix {

// What the planning asks of the window. The window fills every one.
struct Window {
    // The rename settings as the sidebar has them now.
    std::function<QString()> pattern;
    std::function<bool()> zero_pad;
    std::function<QString()> key_format;
    std::function<QString()> energy_format;
    std::function<QString()> energy_target;
    std::function<void(const QString& title, const QString& text)> warning;
};

class AutoFix {
   public:
    // Intended renames are journalled into the saved list at `history_path` (the window's).
    AutoFix(const deck_view::TrackList& results, track_writes::TrackWrites& writes, const QString& history_path,
            Window window);

    // The tag writer with the current energy target and format, callable on any thread.
    std::function<void(models::TrackResult&)> _tag_writer();
    // Writes the tags in the current format on the writer (turning the event loop meanwhile).
    void _write_tags_current_format(models::TrackResult& result);
    QString _auto_rename_base(const models::TrackResult& previous) const;
    // The base stem of a rename by pattern: _auto_rename_base, less a suffix an earlier
    // automatic rename left on it (a record that lost that rename).
    QString _pattern_rename_base(const models::TrackResult& previous, const models::TrackResult& analyzed) const;
    // The path a rename by `pattern` gives the file at `source`, numbered " (n)" past names
    // taken on disk, in the list or by renames handed to the writer. Throws what
    // build_renamed_path throws.
    QString _free_rename_path(const models::TrackResult& record, const QString& source, const QString& base,
                              const std::string& pattern, bool zero_pad, const std::string& key_format,
                              const std::string& energy_format) const;
    // Decides the fix of a track (its new name promised to it); the writer carries it out.
    track_writes::AutoFixPlan _plan_auto_fix(const models::TrackResult& previous, const models::TrackResult& analyzed);
    // Tells the user once that renames wait while the list cannot be written.
    void _tell_renames_held();

   private:
    const deck_view::TrackList& results_;
    track_writes::TrackWrites& writes_;
    const QString& history_path_;
    Window window_;
};

}  // namespace auto_fix
