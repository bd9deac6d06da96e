/*
 * Keeps a set of path keys and answers each query by matching it against the track list passed in,
 * so a key with no listed track stays in the set but appears in no answer.
 */
#include "window/pending_changes.h"

#include "window/deck_view_rules.h"
#include "window/track_writes.h"

namespace pending_changes {

void PendingChanges::_clear_pending_file_change(const models::TrackResult& result, const QString& old_key)
{
    if (!old_key.isEmpty()) keys_.remove(old_key);
    keys_.remove(QString::fromStdString(result.path));
}

void PendingChanges::follow_rekey(const QString& old_key, const QString& new_key)
{
    // Without this check, a rekeyed track with no unwritten edits would become pending.
    if (!keys_.contains(old_key)) return;
    // Removed before the insert, so a key renamed to itself stays in the set.
    keys_.remove(old_key);
    keys_.insert(new_key);
}

std::vector<models::TrackResult> PendingChanges::_pending_results(const deck_view::TrackList& results) const
{
    std::vector<models::TrackResult> pending;
    // Walks the list, not the set, because a QSet has no dependable order.
    for (const auto& entry : results.entries())
        if (keys_.contains(entry.first)) pending.push_back(entry.second);
    return pending;
}

QStringList PendingChanges::close_question_names(const deck_view::TrackList& results) const
{
    QStringList names;
    for (const auto& record : _pending_results(results)) names << deck_view::display_file_name(record.path);
    return names;
}

QStringList PendingChanges::keys_to_save(const deck_view::TrackList& results) const
{
    QStringList keys;
    for (const auto& record : _pending_results(results)) keys << QString::fromStdString(record.path);
    return keys;
}

QStringList PendingChanges::_held_rename_keys(const deck_view::TrackList& results,
                                              const std::function<bool(const QString& key)>& analysing) const
{
    QStringList keys;
    // The keys come in the set's arbitrary order; the null test must precede the dereference.
    for (const QString& key : keys_)
        if (const models::TrackResult* record = results.find(key);
            record && track_writes::TrackWrites::holds_rename(*record) && !analysing(key))
            keys << key;
    return keys;
}

}  // namespace pending_changes
