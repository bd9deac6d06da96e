#include "window/deck_view_saved_list.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <mutex>

#include "shared/cross_thread.h"

namespace deck_view {

namespace {

// Longest time results of a steady run wait unsaved: each report restarts the coalescing
// timer, which without this bound would not run out before the run ends.
constexpr qint64 SAVE_MAX_WAIT_MS = 3000;
// One failed save passes quietly (the next one tries again); this many failed requests in a
// row mean the list cannot be written where it lives, and the user is told once.
constexpr int FAILURES_BEFORE_NOTICE = 3;
// Records copied per turn of the event loop while preparing: some milliseconds of work.
constexpr std::size_t PREPARE_SLICE = 500;
// A record handed out for change is compared in the round it was handed out in and in the
// two after it: code may hold the pointer across an event loop that saved (a wait for a scan
// or a write) and change the record only after that save.
constexpr std::uint64_t ROUNDS_COMPARED = 3;
// Every this many requests all records are compared, whatever their rounds say: a change
// made through a pointer held longer than that reaches the disk all the same.
constexpr std::uint64_t FULL_COMPARE_EVERY = 64;
// Waits before the retries of a failed save: soon after a passing hiccup, then at a pace that
// costs a full disk or a lost mount next to nothing; a kill while the list could not be saved
// loses at most the results of the last 30 s once room is back.
const std::vector<int> RETRY_DELAYS_MS{3000, 10000, 30000};

std::string ss(const QString& text)
{
    return text.toStdString();
}

}  // namespace

// The worker's way back to the writer: cleared (under its lock) before the writer goes.
struct SavedListWriter::Link {
    std::mutex lock;
    SavedListWriter* writer = nullptr;
};

SavedListWriter::SavedListWriter(QObject* parent) : QObject(parent), link_(std::make_shared<Link>())
{
    timer_ = new QTimer(this);
    timer_->setSingleShot(true);
    retry_timer_ = new QTimer(this);
    retry_timer_->setSingleShot(true);
    retry_delays_ms_ = RETRY_DELAYS_MS;
    connect(retry_timer_, &QTimer::timeout, this, &SavedListWriter::retry_due);
    link_->writer = this;
    cross_thread::mark_deliveries();
}

SavedListWriter::~SavedListWriter()
{
    for (const QString& path : std::as_const(paths_)) history::wait_for_history_saves(ss(path));
    std::lock_guard hold(link_->lock);
    link_->writer = nullptr;
}

void SavedListWriter::schedule(int delay_ms)
{
    if (!timer_->isActive()) unsaved_since_.start();
    const qint64 left = std::max<qint64>(0, SAVE_MAX_WAIT_MS - unsaved_since_.elapsed());
    timer_->start(static_cast<int>(std::min<qint64>(std::max(0, delay_ms), left)));
}

void SavedListWriter::save_async(const QString& path, TrackList& list)
{
    paths_.insert(path);
    const std::uint64_t round = list.round();
    const bool compare_all = ++requests_ % FULL_COMPARE_EVERY == 0;
    history::SharedRecords records;
    records.reserve(list.size());
    // Between two saves the order mostly stays: the copy at the same place is tried first
    // (the keys share their text with the list's, so that test is a pointer compare), the
    // copies by key only for what moved.
    const auto& entries = list.entries();
    std::vector<std::pair<QString, std::shared_ptr<const models::TrackResult>>> order;
    order.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& [key, record] = entries[i];
        std::shared_ptr<const models::TrackResult> shared;
        if (i < kept_order_.size() && kept_order_[i].first.constData() == key.constData())
            shared = kept_order_[i].second;
        else if (const auto it = kept_.constFind(key); it != kept_.constEnd())
            shared = *it;
        const bool may_have_changed = compare_all || list.changed_in(i) + ROUNDS_COMPARED > round;
        if (!shared || (may_have_changed && !(*shared == record))) {
            shared = std::make_shared<const models::TrackResult>(record);
            kept_[key] = shared;
        }
        records.push_back(shared);
        order.emplace_back(key, std::move(shared));
    }
    kept_order_ = std::move(order);
    list.next_round();
    // The copies by key only need to hold what the order does not: rebuilt when they have
    // grown past it (records replaced since, or tracks that left the list).
    if (static_cast<std::size_t>(kept_.size()) > 2 * entries.size() + 64) {
        kept_.clear();
        for (const auto& [key, shared] : kept_order_) kept_.insert(key, shared);
    }
    history::save_history_async(ss(path), std::move(records), [link = link_](const history::SaveOutcome& outcome) {
        std::lock_guard hold(link->lock);
        if (!link->writer) return;
        const bool ok = outcome.error.empty();
        // Delivered only while the writer lives: Qt drops the calls posted to a deleted object.
        SavedListWriter* writer = link->writer;
        cross_thread::post(writer, [writer, ok] { writer->take_outcome(ok); });
    });
}

void SavedListWriter::prepare(const TrackList& list)
{
    preparing_ = &list;
    prepared_ = 0;
    kept_order_.clear();
    QTimer::singleShot(0, this, &SavedListWriter::prepare_slice);
}

void SavedListWriter::prepare_slice()
{
    if (!preparing_) return;
    const auto& entries = preparing_->entries();
    const std::size_t end = std::min(entries.size(), prepared_ + PREPARE_SLICE);
    for (; prepared_ < end; ++prepared_) {
        const auto& [key, record] = entries[prepared_];
        std::shared_ptr<const models::TrackResult>& kept = kept_[key];
        if (!kept) kept = std::make_shared<const models::TrackResult>(record);
        kept_order_.emplace_back(key, kept);
    }
    if (prepared_ < entries.size())
        QTimer::singleShot(0, this, &SavedListWriter::prepare_slice);
    else
        preparing_ = nullptr;
}

void SavedListWriter::wait()
{
    for (const QString& path : std::as_const(paths_)) history::wait_for_history_saves(ss(path));
    // The outcomes were posted before each save counted as ended: take them in now.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

bool SavedListWriter::journal(const QString& path, const QString& previous_key, const models::TrackResult& record)
{
    try {
        return history::append_history_change(ss(path), ss(previous_key), record);
    } catch (const std::filesystem::filesystem_error&) {
        return false;
    }
}

void SavedListWriter::set_retry_delays(std::vector<int> delays_ms)
{
    if (!delays_ms.empty()) retry_delays_ms_ = std::move(delays_ms);
}

void SavedListWriter::take_outcome(bool ok)
{
    if (ok) {
        failures_ = 0;
        retries_ = 0;
        retry_timer_->stop();
    } else {
        ++failures_;
        // Nothing else may ask for a save for a long time (the run has ended, the user waits):
        // the list on disk would stay behind the window. Requests that failed together, or
        // while a retry waits, count as one.
        if (!retry_timer_->isActive()) {
            retry_timer_->start(retry_delays_ms_[std::min(retries_, retry_delays_ms_.size() - 1)]);
            ++retries_;
        }
    }
    emit save_ended(ok);
    if (!ok && failures_ >= FAILURES_BEFORE_NOTICE && !failure_told_) {
        failure_told_ = true;
        emit keeps_failing();
    }
}

}  // namespace deck_view
