#pragma once
// The pending-change set: the tracks whose tag or file-name edits are not yet written to
// their files, by path key, and what the close question and the held renames read from it.
// The window owns one beside its records; GUI thread only.

#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

#include "records/models.h"
#include "window/deck_view_track_list.h"

namespace pending_changes {

class PendingChanges {
   public:
    void _mark_pending_file_change(const models::TrackResult& result)
    {
        keys_.insert(QString::fromStdString(result.path));
    }
    // Also drops `old_key` when given: the change was written under the track's earlier key.
    void _clear_pending_file_change(const models::TrackResult& result, const QString& old_key = QString());
    // The track under `old_key` is listed under `new_key` now: a pending change goes with it.
    void follow_rekey(const QString& old_key, const QString& new_key);

    bool contains(const QString& key) const { return keys_.contains(key); }
    void insert(const QString& key) { keys_.insert(key); }
    void remove(const QString& key) { keys_.remove(key); }
    void clear() { keys_.clear(); }
    bool isEmpty() const { return keys_.isEmpty(); }
    qsizetype size() const { return keys_.size(); }
    const QSet<QString>& keys() const { return keys_; }

    // The pending records of `results`, in its order.
    std::vector<models::TrackResult> _pending_results(const deck_view::TrackList& results) const;
    // What the close question lists: the pending tracks' file names, in the list's order.
    QStringList close_question_names(const deck_view::TrackList& results) const;
    // The keys the close writes when asked to: the pending tracks', in the list's order.
    QStringList keys_to_save(const deck_view::TrackList& results) const;
    // The keys of the tracks whose rename is held: unwritten changes, the held-rename note,
    // and no job under way (`analysing`).
    QStringList _held_rename_keys(const deck_view::TrackList& results,
                                  const std::function<bool(const QString& key)>& analysing) const;

   private:
    QSet<QString> keys_;
};

}  // namespace pending_changes
