#pragma once
// The window's records: path key -> TrackResult in insertion order. A re-keyed record is
// erased and inserted again, so it moves to the end while its row keeps its place; a sort
// replaces the whole order. An erase only marks its slot: the slots close up (and the entries
// after them get their new places) at the next look at the whole order, so that a run of
// re-keys among 20 000 records costs one pass, not one per re-key.
//
// Each entry remembers the round in which its record was last handed out for change (a find
// through a non-const list, or an insert): the saved-list writer starts a new round at each
// save and compares with its copies only the records handed out in the last rounds, instead
// of all 20 000 at every save.

#include <QHash>
#include <QSet>
#include <QString>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "records/models.h"

namespace deck_view {

class TrackList {
   public:
    using Entry = std::pair<QString, models::TrackResult>;

    std::size_t size() const { return entries_.size() - erased_; }
    bool empty() const { return size() == 0; }
    bool contains(const QString& key) const { return index_.contains(key); }

    // The record under `key`, or nullptr. Pointers stay valid until the next insert, erase or
    // reorder, and after an erase until the next entries(). The non-const form counts as a
    // change of the record in the current round.
    models::TrackResult* find(const QString& key);
    const models::TrackResult* find(const QString& key) const;

    // Appends under `key`, or replaces the record in place when the key is listed.
    models::TrackResult& insert(const QString& key, models::TrackResult record);
    // Removes `key`; false when it was not listed.
    bool erase(const QString& key);
    // Removes every listed key of `keys` at once (one pass, one re-index), keeping the order.
    void erase_all(const QSet<QString>& keys);
    void clear();
    // Room for `count` entries in the index.
    void reserve(std::size_t count);

    // Entries in table order.
    const std::deque<Entry>& entries() const
    {
        close_up();
        return entries_;
    }
    // Replaces the order by the entries at `order` (a permutation of 0..size-1).
    void reorder(const std::vector<std::size_t>& order);

    // The current round, and the round in which the record at `index` of entries() was last
    // handed out for change (or listed).
    std::uint64_t round() const { return round_; }
    std::uint64_t changed_in(std::size_t index) const
    {
        close_up();
        return rounds_[index];
    }
    void next_round() { ++round_; }

   private:
    void reindex() const;
    // Removes the marked slots, keeping the order, and gives the later entries their places.
    void close_up() const;

    // The slots close up inside the const views of the order: mutable.
    // A deque: an append never moves the records already listed.
    mutable std::deque<Entry> entries_;
    mutable std::vector<std::uint64_t> rounds_;  // by index of entries_
    mutable std::vector<char> gone_;             // by index of entries_: erased, not closed up yet
    mutable std::size_t erased_ = 0;             // slots marked in gone_
    mutable QHash<QString, std::size_t> index_;
    std::uint64_t round_ = 1;
};

}  // namespace deck_view
