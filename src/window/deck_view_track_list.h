#pragma once
// The window's records: path key -> TrackResult in insertion order. A re-keyed record is
// erased and inserted again, so it moves to the end while its row keeps its place; a sort
// replaces the whole order.

#include <QHash>
#include <QSet>
#include <QString>
#include <optional>
#include <utility>
#include <vector>

#include "records/models.h"

namespace deck_view {

class TrackList {
   public:
    using Entry = std::pair<QString, models::TrackResult>;

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    bool contains(const QString& key) const { return index_.contains(key); }

    // The record under `key`, or nullptr. Pointers stay valid until the next insert, erase or reorder.
    models::TrackResult* find(const QString& key);
    const models::TrackResult* find(const QString& key) const;

    // Appends under `key`, or replaces the record in place when the key is listed.
    models::TrackResult& insert(const QString& key, models::TrackResult record);
    // Removes `key`; false when it was not listed.
    bool erase(const QString& key);
    // Removes every listed key of `keys` at once (one pass, one re-index), keeping the order.
    void erase_all(const QSet<QString>& keys);
    void clear();
    // Room for `count` entries, so appending that many moves no record.
    void reserve(std::size_t count);

    // Entries in table order.
    const std::vector<Entry>& entries() const { return entries_; }
    // Replaces the order by the entries at `order` (a permutation of 0..size-1).
    void reorder(const std::vector<std::size_t>& order);

   private:
    void reindex();

    std::vector<Entry> entries_;
    QHash<QString, std::size_t> index_;
};

}  // namespace deck_view
