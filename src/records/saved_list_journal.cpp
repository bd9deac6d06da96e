#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <random>
#include <unordered_map>

#include "base/file_safety.h"
#include "records/history.h"
#include "records/saved_list_internal.h"

namespace history {

using file_safety::absolute;
using file_safety::sync_folder;

std::string journal_of(const std::string& abs)
{
    return abs + std::string(HISTORY_JOURNAL_SUFFIX);
}

// ---- what this process knows of each list ------------------------------------------------
//
// A journal line names its list by the list's id and a generation, both written inside the
// list, so a copy of the pair, a move to another disk or a restored backup keeps them
// together. `generation` is the newest generation whose records were taken (by a load or by a
// save request): lines appended now carry it, and the next save request takes the one after.

std::mutex state_mutex;                  // guards `lists` and every journal file operation
std::map<std::string, ListState> lists;  // absolute path -> state

std::string new_list_id()
{
    std::random_device device;
    std::mt19937_64 bits((static_cast<std::uint64_t>(device()) << 32) ^ device() ^
                         static_cast<std::uint64_t>(std::time(nullptr)));
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(bits()));
    return buf;
}

namespace {

// v1 journal lines name their list by the file's device, inode, size and modification time.
std::optional<std::string> identity_of(const std::string& abs)
{
    struct stat st {};
    if (::stat(abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

}  // namespace

std::optional<JournalLine> journal_line(std::string_view line)
{
    const json entry = json::parse(line, nullptr, false);
    if (!entry.is_object()) return std::nullopt;
    const json* previous = field(entry, "previous_path");
    const json* stored = field(entry, "record");
    if (previous == nullptr || !previous->is_string() || stored == nullptr) return std::nullopt;
    JournalLine out;
    out.previous = previous->get<std::string>();
    if (const json* intended = field(entry, "intended")) out.intended = intended->is_boolean() && intended->get<bool>();
    try {
        if (const json* follows = field(entry, "follows")) {
            if (!follows->is_string()) return std::nullopt;
            out.v1 = true;
            out.follows = follows->get<std::string>();
            out.record = record_of(*stored, LONG_KEYS, nullptr, &out.partial);
        } else {
            const json* list = field(entry, "list");
            const json* generation = field(entry, "generation");
            if (list == nullptr || !list->is_string() || generation == nullptr || !generation->is_number_integer())
                return std::nullopt;
            out.list = list->get<std::string>();
            out.generation = generation->get<std::int64_t>();
            out.record = record_of(*stored, SHORT_KEYS, nullptr, &out.partial);
        }
    } catch (const BadRecord&) {
        return std::nullopt;
    } catch (const json::exception&) {
        return std::nullopt;
    }
    return out;
}

namespace {

// Stands for the lines of a journal that is there but cannot be read: no line can match it.
const std::string UNREADABLE_JOURNAL = "\x01unreadable";

}  // namespace

// The non-empty lines of the journal of `abs`, or none when there is no journal.
std::optional<std::vector<std::string>> journal_lines(const std::string& abs, bool* torn_tail)
{
    if (torn_tail) *torn_tail = false;
    const QFileInfo info(QString::fromStdString(journal_of(abs)));
    if (!info.exists() && !info.isSymLink()) return std::nullopt;
    QFile file(info.filePath());
    if (info.isDir() || !file.open(QIODevice::ReadOnly)) return std::vector<std::string>{UNREADABLE_JOURNAL};
    const QByteArray bytes = file.readAll();
    const std::string_view text(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    if (torn_tail) {
        const std::size_t last_break = text.rfind('\n');
        *torn_tail = !trimmed(text.substr(last_break == std::string_view::npos ? 0 : last_break + 1)).empty();
    }
    return split_journal_lines(text);
}

std::vector<std::string> split_journal_lines(std::string_view text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = trimmed(text.substr(start, end - start));
        start = end + 1;
        if (!line.empty()) lines.emplace_back(line);
    }
    return lines;
}

namespace {

// Each of `lines` read, or none where it cannot be.
std::vector<std::optional<JournalLine>> parsed_lines(const std::vector<std::string>& lines)
{
    std::vector<std::optional<JournalLine>> parsed;
    parsed.reserve(lines.size());
    for (const std::string& text : lines) parsed.push_back(journal_line(text));
    return parsed;
}

// Whether a rename's intended line at `index` was followed by the line written once the rename
// was done (or had failed), or by the intent of another try (a move whose first name was taken
// meanwhile tries the next): a later line for the record under the same previous path.
bool intent_settled(const std::vector<std::optional<JournalLine>>& lines, std::size_t index)
{
    for (std::size_t later = index + 1; later < lines.size(); ++later)
        if (lines[later] && lines[later]->previous == lines[index]->previous) return true;
    return false;
}

bool names_something(const std::string& path)
{
    std::error_code ignored;
    return !path.empty() && fs::exists(fs::symlink_status(path, ignored));
}

// A version 1 line written after another file than the list read (the pair was copied, which
// gives the list a new identity, or the list was saved again since) is applied only where the
// change it holds is plainly missing from the list: the list still names the file under its
// path before a move, and the file is no longer there but at the path after it.
bool lost_move(const JournalLine& line, bool listed_before)
{
    const std::string& before = line.previous;
    const std::string& now = line.record.path;
    if (before == now) return false;
    std::error_code now_ec, before_ec;
    return listed_before && fs::exists(fs::path(now), now_ec) && !fs::exists(fs::path(before), before_ec) && !before_ec;
}

}  // namespace

// Applies the journal lines of the list read into `reader`, in order: each takes the record's
// entry out of the list (under its previous path, and under its own) and puts the record at
// the end, as the window's map does when it stores a record again. A list that names no id
// (none on disk, a version 1 list, a damaged header) takes the id of the journal's first line.
// Lines of an older generation are already in the list and are passed over; damaged lines and
// lines of another list cannot be applied.
JournalOutcome apply_journal(const std::string& abs, Reader& reader)
{
    JournalOutcome outcome;
    bool torn_tail = false;
    const auto lines = journal_lines(abs, &torn_tail);
    if (!lines) return outcome;
    if (lines->size() == 1 && lines->front() == UNREADABLE_JOURNAL) {
        outcome.unapplied = outcome.unreadable = true;
        outcome.folder = QFileInfo(QString::fromStdString(journal_of(abs))).isDir();
        return outcome;
    }
    const std::optional<std::string> identity = identity_of(abs);
    const auto unmatched = [&outcome] {
        outcome.unapplied = true;
        ++outcome.unmatched;
    };
    std::vector<std::optional<JournalLine>> parsed = parsed_lines(*lines);
    // The records by path, made once: a line takes its record out wherever it is listed, and
    // a search of the whole list per line would cost the list's size a thousand times over.
    // A record taken out leaves a gap, closed once all lines are applied.
    std::vector<models::TrackResult>& records = reader.records;
    std::unordered_map<std::string, std::size_t> listed;
    std::vector<char> taken_out;
    const auto index_records = [&] {
        if (!taken_out.empty() || records.empty()) return;
        listed.reserve(records.size());
        for (std::size_t i = 0; i < records.size(); ++i) listed.emplace(records[i].path, i);
        taken_out.assign(records.size(), 0);
    };
    const auto take_out = [&](const std::string& path) {
        if (const auto it = listed.find(path); it != listed.end()) {
            taken_out[it->second] = 1;
            listed.erase(it);
        }
    };
    for (std::size_t index = 0; index < parsed.size(); ++index) {
        std::optional<JournalLine>& line = parsed[index];
        if (!line) {
            // What a kill leaves: the part of a line written before it. The box is for damage
            // in lines that were written whole.
            if (torn_tail && index + 1 == parsed.size())
                outcome.torn_tail = true;
            else
                unmatched();
            continue;
        }
        if (line->v1) {
            outcome.v1 = true;
            // A version 1 line follows the very file it was written after. One that follows
            // another cannot be told from one already in the list, so the journal is kept.
            if (!identity || line->follows != *identity) {
                unmatched();
                index_records();
                if (!lost_move(*line, listed.contains(line->previous))) continue;
            } else if (line->partial) {
                unmatched();  // applied without its energy components, and kept
            }
        } else {
            if (reader.id.empty()) reader.id = line->list;
            if (line->list != reader.id) {
                unmatched();
                continue;
            }
            outcome.newest = std::max(outcome.newest, line->generation);
            if (line->intended) {
                // A kill can fall between the rename and the line that follows it: the rename
                // happened when its old name is gone and its new one is there. Whatever the
                // generation, as the list cannot hold a rename that was never settled.
                if (intent_settled(parsed, index) || names_something(line->previous) ||
                    !names_something(line->record.path))
                    continue;
            } else if (line->generation < reader.generation) {
                continue;
            }
            if (line->partial) unmatched();
        }
        index_records();
        take_out(line->previous);
        take_out(line->record.path);
        listed[line->record.path] = records.size();
        taken_out.push_back(0);
        records.push_back(std::move(line->record));
    }
    if (std::find(taken_out.begin(), taken_out.end(), 1) != taken_out.end()) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < records.size(); ++i)
            if (!taken_out[i]) {
                if (kept != i) records[kept] = std::move(records[i]);
                ++kept;
            }
        records.resize(kept);
    }
    return outcome;
}

// ---- state of a list not read by this process ------------------------------------------------

// The id and generation of the list at `abs` as its header and journal give them, for a list
// this process saves or journals without having read it. state_mutex held.
ListState& state_of(const std::string& abs)
{
    const auto found = lists.find(abs);
    if (found != lists.end()) return found->second;
    Reader reader;
    QFile file(QString::fromStdString(abs));
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray first = file.readLine(1 << 20);
        std::string closed = first.trimmed().toStdString();
        if (!closed.empty() && closed.back() == '[') {
            closed += "]}";
            take_document_head(json::parse(closed, nullptr, false), reader);
        }
    }
    std::int64_t newest = reader.generation;
    if (const auto lines = journal_lines(abs))
        for (const std::string& text : *lines)
            if (const auto line = journal_line(text); line && !line->v1) {
                if (reader.id.empty()) reader.id = line->list;
                if (line->list == reader.id) newest = std::max(newest, line->generation);
            }
    ListState& state = lists[abs];
    state.id = reader.id.empty() ? new_list_id() : reader.id;
    state.generation = newest;
    return state;
}

namespace {

// The journal's bytes and the file they were read from; none when there is no journal. Read
// with state_mutex held, so no append of this process is half written: lines appended later
// begin right after `text`.
struct JournalBytes {
    std::string text;
    ino_t inode = 0;
    dev_t device = 0;
};

std::optional<JournalBytes> read_journal_bytes(const std::string& journal)
{
    const int fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    JournalBytes out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        out.inode = st.st_ino;
        out.device = st.st_dev;
        char buf[1 << 16];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            out.text.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

bool write_whole(int fd, const std::string& text)
{
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// After the list of generation `generation` is in place: the journal keeps only the lines
// its records were taken without. A journal with lines that could not be applied is kept
// aside first. Takes state_mutex only for short steps: the window appends lines meanwhile,
// and an append must never wait for the new journal's write and sync. Lines appended while
// the kept ones are written are carried over to the new journal before it takes the name.
void trim_journal(const std::string& abs, std::int64_t generation, const SharedRecords& records)
{
    const std::string journal = journal_of(abs);
    std::string id;
    std::optional<JournalBytes> read;
    {
        std::lock_guard lock(state_mutex);
        ListState& state = state_of(abs);
        if (!fs::exists(fs::symlink_status(journal))) {
            state.journal_unapplied = false;
            return;
        }
        if (state.journal_unapplied) {
            try {
                keep_aside(journal);
            } catch (const fs::filesystem_error&) {
                return;  // left whole, to be kept aside by a later save: its old lines are passed over
            }
            state.journal_unapplied = false;
        }
        id = state.id;
        read = read_journal_bytes(journal);
    }
    if (!read || read->inode == 0) return;  // a folder, or unreadable: a later read reports it
    std::vector<std::string> lines = split_journal_lines(read->text);
    std::vector<std::optional<JournalLine>> parsed = parsed_lines(lines);
    // An intended rename outlives the lists saved before its rename was settled: their
    // records still name the old file. Once a saved list names the new one, it is done.
    std::unordered_set<std::string> listed;
    const auto in_list = [&](const std::string& path) {
        if (listed.empty())
            for (const auto& record : records) listed.insert(record->path);
        return listed.contains(path);
    };
    std::string kept;
    for (std::size_t index = 0; index < parsed.size(); ++index) {
        const auto& line = parsed[index];
        if (!line || line->v1 || line->list != id) continue;
        const bool keep = line->intended ? !intent_settled(parsed, index) && !in_list(line->record.path)
                                         : line->generation >= generation;
        if (keep) kept.append(lines[index]).push_back('\n');
    }
    const std::size_t read_size = read->text.size();
    if (kept.size() == read_size && kept == read->text) return;  // nothing to take out
    // Written and synced beside the journal while appends go on. An empty new journal takes
    // the old one's place too when nothing is kept: the old one's blocks are freed by that
    // rename, outside the lock, and the empty file is removed afterwards.
    std::string temporary = journal + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return;  // the old lines stay; they are passed over as older than the list
    struct stat made {};
    if (!write_whole(fd, kept) || ::fsync(fd) != 0 || ::fstat(fd, &made) != 0) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return;
    }
    const auto same_journal = [&](std::size_t at_least) {
        struct stat st {};
        return ::stat(journal.c_str(), &st) == 0 && st.st_ino == read->inode && st.st_dev == read->device &&
               static_cast<std::size_t>(st.st_size) >= at_least;
    };
    bool carried = false;  // lines appended meanwhile are in the new journal
    {
        std::lock_guard lock(state_mutex);
        // The lines appended since the read, in their order, then every later one as it comes.
        std::string tail;
        const int in = same_journal(read_size) ? ::open(journal.c_str(), O_RDONLY | O_CLOEXEC) : -1;
        bool whole = in >= 0;
        if (in >= 0) {
            char buf[1 << 16];
            for (off_t at = static_cast<off_t>(read_size);;) {
                const ssize_t n = ::pread(in, buf, sizeof buf, at);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) whole = false;
                if (n <= 0) break;
                tail.append(buf, static_cast<std::size_t>(n));
                at += n;
            }
            ::close(in);
        }
        if (!whole || !write_whole(fd, tail)) {
            ::close(fd);
            ::unlink(temporary.c_str());
            return;  // replaced or unreadable meanwhile: left as it is
        }
        carried = !tail.empty();
        ListState& state = state_of(abs);
        state.next_journal = fd;
        state.next_journal_inode = made.st_ino;
    }
    const bool renamed = ::rename(temporary.c_str(), journal.c_str()) == 0;
    {
        std::lock_guard lock(state_mutex);
        ListState& state = state_of(abs);
        carried = carried || (renamed && ::lseek(fd, 0, SEEK_END) > static_cast<off_t>(kept.size()));
        state.next_journal = -1;
        state.next_journal_inode = 0;
        // Nothing kept and nothing appended since: no journal.
        struct stat st {};
        if (renamed && ::fstat(fd, &st) == 0 && st.st_size == 0) ::unlink(journal.c_str());
    }
    // The lines carried over reached the disk in the old journal's sync; in the new one they
    // are synced now, outside the lock.
    if (carried) ::fsync(fd);
    ::close(fd);
    if (!renamed) {
        ::unlink(temporary.c_str());
        return;
    }
    sync_folder(QFileInfo(QString::fromStdString(abs)).absolutePath().toStdString());
}

namespace {

bool append_line(const std::string& path, const std::string& previous_path, const models::TrackResult& record,
                 bool intended)
{
    const std::string abs = absolute(path);
    std::lock_guard lock(state_mutex);
    ListState& state = state_of(abs);
    // A leading line break ends a line that a kill cut short, so this one stays whole.
    std::string line = "\n{\"list\":";
    put_string(line, state.id);
    line += ",\"generation\":";
    put_int(line, state.generation);
    line += ",\"previous_path\":";
    put_string(line, previous_path);
    if (intended) line += ",\"intended\":true";
    line += ",\"record\":";
    put_record(line, record, nullptr);
    line += "}\n";

    const std::string journal = journal_of(abs);
    const bool created = !fs::exists(fs::symlink_status(journal));
    if (created && !QDir().mkpath(QFileInfo(QString::fromStdString(abs)).absolutePath()))
        fail("cannot write the journal of the track list", journal);
    const int fd = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) fail("cannot write the journal of the track list", journal, {errno, std::generic_category()});
    // Appends of this process hold state_mutex: the end found here is where this line begins.
    const off_t end = ::lseek(fd, 0, SEEK_END);
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::error_code code(n < 0 ? errno : EIO, std::generic_category());
            // A full disk takes part of a line and refuses the rest. Taken back, it does not
            // become a damaged line once the next one follows it; should that fail too, it
            // stays a torn piece, which a read passes over as long as it is the last.
            if (written > 0 && end >= 0) static_cast<void>(::ftruncate(fd, end));
            ::close(fd);
            fail("cannot write the journal of the track list", journal, code);
        }
        written += static_cast<std::size_t>(n);
    }
    // A trim puts its new journal in place: the line goes there too, unless the name already
    // leads there, so it is in the journal before and after the rename.
    if (state.next_journal >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_ino != state.next_journal_inode) {
            const off_t before = ::lseek(state.next_journal, 0, SEEK_END);
            if (before < 0 || !write_whole(state.next_journal, line.substr(1))) {
                // Not in the journal that takes the name: told as a failed append (the window
                // then saves the whole list), the part written taken back.
                const std::error_code code(errno ? errno : EIO, std::generic_category());
                // Should that fail too, the part is a torn line, passed over when it is read.
                const bool taken_back = before >= 0 && ::ftruncate(state.next_journal, before) == 0;
                static_cast<void>(taken_back);
                ::close(fd);
                fail("cannot write the journal of the track list", journal, code);
            }
        }
    }
    ::close(fd);
    // Written, the line outlives a kill of the program at once; the worker syncs it to the
    // disk, against a crash of the system, without holding up the caller (a batch rename
    // appends hundreds of lines).
    if (created) sync_soon(QFileInfo(QString::fromStdString(abs)).absolutePath().toStdString());
    sync_soon(journal);
    return true;
}

}  // namespace

bool append_history_change(const std::string& path, const std::string& previous_path, const models::TrackResult& record)
{
    return append_line(path, previous_path, record, false);
}

bool append_intended_rename(const std::string& path, const std::string& previous_path,
                            const models::TrackResult& record)
{
    return append_line(path, previous_path, record, true);
}

}  // namespace history
