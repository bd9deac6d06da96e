#include "window/deck_view_track_list.h"

namespace deck_view {

namespace {
// Marked slots a run of erases may leave before they are closed up without a look at the order.
constexpr std::size_t MAX_MARKED = 4096;
}  // namespace

models::TrackResult* TrackList::find(const QString& key)
{
    const auto it = index_.constFind(key);
    if (it == index_.constEnd()) return nullptr;
    rounds_[*it] = round_;
    return &entries_[*it].second;
}

const models::TrackResult* TrackList::find(const QString& key) const
{
    const auto it = index_.constFind(key);
    return it == index_.constEnd() ? nullptr : &entries_[*it].second;
}

models::TrackResult& TrackList::insert(const QString& key, models::TrackResult record)
{
    if (auto* existing = find(key)) {
        *existing = std::move(record);
        return *existing;
    }
    index_.insert(key, entries_.size());
    entries_.emplace_back(key, std::move(record));
    rounds_.push_back(round_);
    gone_.push_back(0);
    return entries_.back().second;
}

bool TrackList::erase(const QString& key)
{
    const auto it = index_.constFind(key);
    if (it == index_.constEnd()) return false;
    // Closing the slot up at once moves every later entry and its place in the index: with
    // 20 000 records that made each re-key of a batch or a run cost milliseconds.
    const std::size_t at = *it;
    index_.erase(it);
    entries_[at] = Entry{};
    gone_[at] = 1;
    ++erased_;
    // Marked slots stay small, but a long batch with no look at the order between must not
    // pile them up without end.
    if (erased_ > MAX_MARKED && erased_ > entries_.size() / 2) close_up();
    return true;
}

void TrackList::erase_all(const QSet<QString>& keys)
{
    if (keys.isEmpty()) return;
    close_up();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (keys.contains(entries_[i].first)) continue;
        if (kept != i) {
            entries_[kept] = std::move(entries_[i]);
            rounds_[kept] = rounds_[i];
        }
        ++kept;
    }
    entries_.resize(kept);
    rounds_.resize(kept);
    gone_.assign(kept, 0);
    reindex();
}

void TrackList::clear()
{
    entries_.clear();
    rounds_.clear();
    gone_.clear();
    erased_ = 0;
    index_.clear();
}

void TrackList::reserve(std::size_t count)
{
    rounds_.reserve(count);
    gone_.reserve(count);
    index_.reserve(static_cast<qsizetype>(count));
}

void TrackList::reorder(const std::vector<std::size_t>& order)
{
    close_up();
    // The entries move in place, cycle by cycle, each once: a record is larger than a block of
    // the deque, so a second deque allocated (and the first freed) one block per record, some
    // 50 ms of a sort of 20 000 rows.
    std::vector<char> placed(entries_.size(), 0);
    for (std::size_t start = 0; start < order.size(); ++start) {
        if (placed[start] || order[start] == start) {
            placed[start] = 1;
            continue;
        }
        Entry held = std::move(entries_[start]);
        const std::uint64_t held_round = rounds_[start];
        std::size_t at = start;
        while (order[at] != start) {
            entries_[at] = std::move(entries_[order[at]]);
            rounds_[at] = rounds_[order[at]];
            placed[at] = 1;
            at = order[at];
        }
        entries_[at] = std::move(held);
        rounds_[at] = held_round;
        placed[at] = 1;
    }
    // The same keys: their places change, the index keeps its size and buckets.
    for (std::size_t i = 0; i < entries_.size(); ++i) index_[entries_[i].first] = i;
}

void TrackList::close_up() const
{
    if (erased_ == 0) return;
    std::size_t first = 0;
    while (!gone_[first]) ++first;
    std::size_t kept = first;
    for (std::size_t i = first; i < entries_.size(); ++i) {
        if (gone_[i]) continue;
        entries_[kept] = std::move(entries_[i]);
        rounds_[kept] = rounds_[i];
        index_[entries_[kept].first] = kept;
        ++kept;
    }
    entries_.resize(kept);
    rounds_.resize(kept);
    gone_.assign(kept, 0);
    erased_ = 0;
}

void TrackList::reindex() const
{
    index_.clear();
    index_.reserve(static_cast<qsizetype>(entries_.size()));
    for (std::size_t i = 0; i < entries_.size(); ++i) index_.insert(entries_[i].first, i);
}

}  // namespace deck_view
