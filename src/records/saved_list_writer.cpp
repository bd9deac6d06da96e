#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <set>

#include "base/errors.h"
#include "base/file_safety.h"
#include "base/regular_file.h"
#include "base/serial_worker.h"
#include "records/history.h"
#include "records/saved_list_internal.h"

namespace history {

using file_safety::absolute;
using file_safety::sync_folder;

[[noreturn]] void fail(const std::string& what, const std::string& path, std::error_code code)
{
    if (!code) code = std::make_error_code(std::errc::io_error);
    throw fs::filesystem_error(what, fs::path(path), code);
}

namespace {

std::string utc_stamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

// Infix of the hidden temporary names below: ".history.json.keep-XXXXXXXX.bak".
constexpr std::string_view KEEP_INFIX = ".keep-";

// Copies the bytes of the open file `in` into the new file `out` and syncs them.
bool copy_bytes(int in, int out)
{
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        try {
            file_safety::write_all(out, buf, static_cast<std::size_t>(n), "", "");
        } catch (const errors::Error&) {
            return false;
        }
    }
    return ::fsync(out) == 0;
}

// A hidden new name beside `to` for the bytes now at `from`, links followed: the list may be a
// link (a dotfile manager's, or one to a list moved to another disk), and a second name for the
// link itself would show whatever the next save puts behind it. A hard link to the file it
// leads to costs nothing whatever its size and keeps these bytes when a new list is renamed
// over that file; where none can be made (another file system, none on this one), a synced
// copy. Returns the temporary name, which the caller puts in place; throws as fail().
std::string kept_bytes(const std::string& from, const std::string& to, const std::string& what)
{
    regular_file::Descriptor source;
    try {
        source = regular_file::open_for_reading(from);
    } catch (const std::system_error& error) {
        fail(what, from, error.code());
    } catch (const regular_file::NotRegularFile&) {
        fail(what, from, std::make_error_code(std::errc::invalid_argument));
    }
    struct stat st {};
    if (::fstat(source.get(), &st) != 0) fail(what, from, std::error_code(errno, std::generic_category()));
    int failure = 0;
    std::string temp;
    try {
        temp = file_safety::fresh_hidden_name(
            file_safety::folder_of(to), file_safety::file_name_of(to), KEEP_INFIX, "", to,
            [&](const std::string& candidate) {
                if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
                if (errno == EEXIST) return false;
                regular_file::Descriptor out(
                    ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0666));
                if (out.get() < 0) return false;
                if (::lseek(source.get(), 0, SEEK_SET) != 0 || !copy_bytes(source.get(), out.get()) || out.close() != 0)
                    failure = errno != 0 ? errno : EIO;
                return true;
            });
    } catch (const errors::Error&) {
        fail(what, to);
    }
    if (failure != 0) {
        ::unlink(temp.c_str());
        fail(what, to, std::error_code(failure, std::generic_category()));
    }
    return temp;
}

// Keeps the bytes of the current file as the backup, in place of the one before. A failed
// backup does not stop the save: the list itself is still replaced safely.
void keep_backup(const std::string& abs)
{
    const std::string backup = abs + std::string(HISTORY_BACKUP_SUFFIX);
    try {
        file_safety::TempName temp;
        temp.set(kept_bytes(abs, backup, "cannot keep the backup of the track list"));
        struct stat left {};
        // After a save that failed (a full disk) the backup already names the list's file, and a
        // rename between two names of one file does nothing and says it succeeded. So the hidden
        // name is released only once it is gone; otherwise it goes with `temp`, the bytes staying
        // at their other names, and no failed save leaves one more of them behind.
        if (::rename(temp.path().c_str(), backup.c_str()) == 0 && ::lstat(temp.path().c_str(), &left) != 0)
            temp.release();
    } catch (const fs::filesystem_error&) {
    }
}

}  // namespace

namespace {

// Whether `name` is a hidden name kept_bytes makes in the folder of the list named `list`: "." +
// the stem of a name the list's bytes are kept under + KEEP_INFIX + the random letters and
// digits + that name's extension. The names are the backup ("<list>.bak") and the damaged list
// or journal set aside ("<list>.unreadable-YYYYMMDD-HHMMSS", "<list>.journal.unreadable-…",
// either with ".2", ".3", … after it).
bool is_kept_name(const std::string& name, const std::string& list)
{
    static const QRegularExpression set_aside(QStringLiteral("\\A[0-9]{8}-[0-9]{6}(?:\\.[0-9]+)?\\z"));
    if (name.size() < 2 || name.front() != '.') return false;
    for (std::size_t at = name.find(KEEP_INFIX); at != std::string::npos; at = name.find(KEEP_INFIX, at + 1)) {
        const std::size_t random = at + KEEP_INFIX.size();
        const std::size_t end = random + file_safety::TEMP_RANDOM_LENGTH;
        if (at < 2 || end > name.size() ||
            !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(random),
                         name.begin() + static_cast<std::ptrdiff_t>(end),
                         [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }))
            continue;
        const std::string stem = name.substr(1, at - 1);
        const std::string extension = name.substr(end);
        const std::string kept = stem + extension;
        // The infix stands where the name is split into stem and extension, and nowhere else.
        const file_safety::NameParts parts = file_safety::split_name(kept);
        if (parts.stem != stem || parts.extension != extension) continue;
        if (kept == list + std::string(HISTORY_BACKUP_SUFFIX)) return true;
        for (const std::string& of : {list, list + std::string(HISTORY_JOURNAL_SUFFIX)}) {
            const std::string head = of + std::string(HISTORY_SET_ASIDE_INFIX);
            if (kept.starts_with(head) && set_aside.match(QString::fromStdString(kept.substr(head.size()))).hasMatch())
                return true;
        }
    }
    return false;
}

}  // namespace

void sweep_kept_leftovers(const std::string& abs)
{
    const std::string folder = file_safety::folder_of(abs);
    const std::string list = file_safety::file_name_of(abs);
    const std::string prefix = "." + list;
    const QDir dir(QString::fromStdString(folder.empty() ? std::string(".") : folder));
    const QStringList names = dir.entryList({QString::fromStdString(prefix) + QStringLiteral("*")},
                                            QDir::Files | QDir::Hidden | QDir::System);
    if (names.isEmpty()) return;
    const std::time_t began = std::time(nullptr);
    for (const QString& entry : names) {
        const std::string name = QFile::encodeName(entry).toStdString();
        if (!is_kept_name(name, list)) continue;
        const std::string path = file_safety::join_path(folder, name);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // A second name costs nothing to remove: the bytes stay at the other. A copy goes only
        // when older than this sweep, as one being written now (by another start of the
        // program on the same list) has fresh times.
        if (st.st_nlink < 2 && (st.st_mtim.tv_sec >= began || st.st_ctim.tv_sec >= began)) continue;
        // Never another user's file of that name, nor one any process has open.
        file_safety::remove_unless_in_use(path, file_safety::Owner::ThisUser);
    }
}

// Keeps the bytes of `abs` as "<abs>.unreadable-<stamp>" and leaves the file in place, so it
// stays readable until a save replaces it. What cannot hold bytes (a folder at the name, or a
// link to one or to nothing) is moved aside whole, which frees the name.
void keep_aside(const std::string& abs)
{
    const std::string what = "cannot set the damaged track list aside";
    const std::string base = abs + std::string(HISTORY_SET_ASIDE_INFIX) + utc_stamp();
    const auto name = [&](int n) { return n == 1 ? base : base + "." + std::to_string(n); };
    int n = 1;
    while (fs::exists(fs::symlink_status(name(n)))) ++n;
    std::error_code ec;
    if (regular_file::kind_of(abs) != regular_file::Kind::Regular) {
        fs::rename(abs, name(n), ec);
        if (ec) fail(what, abs, ec);
        return;
    }
    file_safety::TempName temp;
    temp.set(kept_bytes(abs, name(n), what));
    try {
        for (;; ++n) {
            const file_safety::Placed placed = file_safety::place_no_replace(temp.path(), name(n), "", name(n));
            if (placed == file_safety::Placed::Done) break;
            if (placed != file_safety::Placed::Taken) fail(what, abs);
        }
    } catch (const errors::Error&) {
        fail(what, abs);
    }
    temp.release();
    sync_folder(file_safety::folder_of(abs));
}

namespace {

// ---- writing a list -------------------------------------------------------------------------

struct Job {
    std::string abs;
    SharedRecords records;
    std::string id;
    std::int64_t generation = 0;
    bool damaged_on_disk = false;  // the list now on disk was found damaged: no backup of it
    std::vector<SaveDone> done;    // one per request the save serves
};

void write_list(const Job& job)
{
    const std::string& abs = job.abs;
    const QFileInfo info(QString::fromStdString(abs));
    const QString folder = info.absolutePath();
    if (!QDir().mkpath(folder)) fail("cannot create the folder of the track list", folder.toStdString());
    {
        std::lock_guard lock(state_mutex);
        if (state_of(abs).damaged) fail("cannot set the damaged track list aside", abs);
    }
    if (!job.damaged_on_disk && info.exists() && info.isFile()) keep_backup(abs);

    QSaveFile file(QString::fromStdString(abs));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        fail("cannot write the track list: " + file.errorString().toStdString(), abs);
    const auto sink = [&file](const std::string& piece) {
        return file.write(piece.data(), static_cast<qint64>(piece.size())) == static_cast<qint64>(piece.size());
    };
    if (!write_document(job.records, job.id, job.generation, sink)) {
        const std::string reason = file.errorString().toStdString();
        file.cancelWriting();
        fail("cannot write the track list: " + reason, abs);
    }
    // The new list must be on disk before its rename can replace the old one; the sync is
    // done here rather than trusting commit() to do it on every platform.
    if (!file.flush() || ::fsync(file.handle()) != 0) {
        const std::error_code code(errno, std::generic_category());
        file.cancelWriting();
        fail("cannot write the track list", abs, code);
    }
    if (!file.commit()) fail("cannot write the track list: " + file.errorString().toStdString(), abs);
    sync_folder(folder.toStdString());
    // Should the trim fail or never happen, the lines left are older than this list and are
    // passed over when it is read.
    trim_journal(abs, job.generation, job.records);
}

// ---- the worker that writes lists ---------------------------------------------------------

class Worker {
   public:
    // Queues `records` (caller holds state_mutex, which orders the generations).
    void enqueue(Job job)
    {
        {
            std::lock_guard lock(mutex_);
            for (auto& waiting : waiting_)
                if (waiting.abs == job.abs) {
                    waiting.records = std::move(job.records);
                    waiting.generation = job.generation;
                    waiting.damaged_on_disk = waiting.damaged_on_disk || job.damaged_on_disk;
                    for (auto& d : job.done) waiting.done.push_back(std::move(d));
                    return;
                }
            waiting_.push_back(std::move(job));
        }
        // One task per job waiting: each writes the oldest.
        thread_.post([this] { write_next(); });
    }

    // Syncs the file at `path` to disk soon; requests for the same file before that are one.
    void sync_soon(const std::string& path)
    {
        bool first = false;
        {
            std::lock_guard lock(mutex_);
            first = syncs_.empty();
            syncs_.insert(path);
        }
        // Before the lists that wait: a journal line is synced right after it is written.
        if (first) thread_.post([this] { sync_journals(); }, true);
    }

    void wait_for(const std::string&) { thread_.wait_for_posted(); }

   private:
    void sync_journals()
    {
        std::set<std::string> files;
        {
            std::lock_guard lock(mutex_);
            files.swap(syncs_);
        }
        for (const std::string& file : files) {
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;  // trimmed or removed since: nothing left to sync
            ::fsync(fd);
            ::close(fd);
        }
    }

    void write_next()
    {
        Job job;
        {
            std::lock_guard lock(mutex_);
            job = std::move(waiting_.front());
            waiting_.pop_front();
        }
        SaveOutcome outcome;
        try {
            write_list(job);
        } catch (const std::exception& error) {
            outcome.error = error.what();
            outcome.failure = std::current_exception();
        } catch (...) {
            outcome.error = "unknown error";
            outcome.failure = std::current_exception();
        }
        job.records.clear();
        for (const SaveDone& done : job.done)
            if (done) done(outcome);
    }

    std::mutex mutex_;
    std::deque<Job> waiting_;      // jobs not begun, oldest first, at most one per file
    std::set<std::string> syncs_;  // journals written but not yet synced
    serial_worker::SerialWorker thread_;  // last: ends (the lists asked for written) first
};

Worker& worker()
{
    static Worker instance;
    return instance;
}

}  // namespace

void sync_soon(const std::string& path)
{
    worker().sync_soon(path);
}

void save_history_async(const std::string& path, std::vector<models::TrackResult> records, SaveDone done)
{
    SharedRecords shared;
    shared.reserve(records.size());
    for (auto& r : records) shared.push_back(std::make_shared<const models::TrackResult>(std::move(r)));
    save_history_async(path, std::move(shared), std::move(done));
}

void save_history_async(const std::string& path, SharedRecords records, SaveDone done)
{
    const std::string abs = absolute(path);
    Job job{.abs = abs, .records = std::move(records)};
    if (done) job.done.push_back(std::move(done));
    std::lock_guard lock(state_mutex);
    ListState& state = state_of(abs);
    if (state.damaged && QFileInfo(QString::fromStdString(abs)).isFile()) {
        // Kept aside before anything can replace it; should that fail, the save fails too.
        try {
            keep_aside(abs);
            state.damaged = false;
            job.damaged_on_disk = true;
        } catch (const fs::filesystem_error&) {
        }
    } else {
        state.damaged = false;
    }
    job.id = state.id;
    job.generation = ++state.generation;
    worker().enqueue(std::move(job));
}

void wait_for_history_saves(const std::string& path)
{
    worker().wait_for(absolute(path));
}

void save_history(const std::string& path, const std::vector<models::TrackResult>& records)
{
    // The caller's records are used in place, not copied: this call returns only once the
    // worker is done with them.
    SharedRecords borrowed;
    borrowed.reserve(records.size());
    for (const auto& r : records) borrowed.emplace_back(std::shared_ptr<const void>(), &r);
    auto result = std::make_shared<SaveOutcome>();
    save_history_async(path, std::move(borrowed), [result](const SaveOutcome& outcome) { *result = outcome; });
    wait_for_history_saves(path);
    if (result->failure) std::rethrow_exception(result->failure);
}

}  // namespace history
