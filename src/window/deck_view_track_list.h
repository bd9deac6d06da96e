#pragma once
// The window's records: path key -> TrackResult in insertion order. A re-keyed record is
// erased and inserted again, so it moves to the end while its row keeps its place; a sort
// replaces the whole order.
//
// Each entry remembers the round in which its record was last handed out for change (a find
// through a non-const list, or an insert): the saved-list writer starts a new round at each
// save and compares with its copies only the records handed out in the last rounds, instead
// of all 20 000 at every save.

#include <QHash>
#include <QSet>
#include <QString>
#include <cstdint>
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

    // The record under `key`, or nullptr. Pointers stay valid until the next insert, erase or
    // reorder. The non-const form counts as a change of the record in the current round.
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

    // The current round, and the round in which the record at `index` of entries() was last
    // handed out for change (or listed).
    std::uint64_t round() const { return round_; }
    std::uint64_t changed_in(std::size_t index) const { return rounds_[index]; }
    void next_round() { ++round_; }

   private:
    void reindex();

    std::vector<Entry> entries_;
    std::vector<std::uint64_t> rounds_;  // by index of entries_
    QHash<QString, std::size_t> index_;
    std::uint64_t round_ = 1;
};

}  // namespace deck_view
