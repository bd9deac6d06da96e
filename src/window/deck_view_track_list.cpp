#include "window/deck_view_track_list.h"

namespace deck_view {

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
    return entries_.back().second;
}

bool TrackList::erase(const QString& key)
{
    const auto it = index_.constFind(key);
    if (it == index_.constEnd()) return false;
    // Only the entries after the erased one change their place: a re-key of one track among
    // 20 000 must not rebuild the whole index (a batch rename re-keys hundreds).
    const std::size_t at = *it;
    index_.erase(it);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
    rounds_.erase(rounds_.begin() + static_cast<std::ptrdiff_t>(at));
    for (std::size_t i = at; i < entries_.size(); ++i) index_[entries_[i].first] = i;
    return true;
}

void TrackList::erase_all(const QSet<QString>& keys)
{
    if (keys.isEmpty()) return;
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
    reindex();
}

void TrackList::clear()
{
    entries_.clear();
    rounds_.clear();
    index_.clear();
}

void TrackList::reserve(std::size_t count)
{
    entries_.reserve(count);
    rounds_.reserve(count);
    index_.reserve(static_cast<qsizetype>(count));
}

void TrackList::reorder(const std::vector<std::size_t>& order)
{
    std::vector<Entry> next;
    std::vector<std::uint64_t> next_rounds;
    next.reserve(order.size());
    next_rounds.reserve(order.size());
    for (std::size_t i : order) {
        next.push_back(std::move(entries_[i]));
        next_rounds.push_back(rounds_[i]);
    }
    entries_ = std::move(next);
    rounds_ = std::move(next_rounds);
    reindex();
}

void TrackList::reindex()
{
    index_.clear();
    index_.reserve(static_cast<qsizetype>(entries_.size()));
    for (std::size_t i = 0; i < entries_.size(); ++i) index_.insert(entries_[i].first, i);
}

}  // namespace deck_view
