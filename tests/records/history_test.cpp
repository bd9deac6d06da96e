#include "records/history.h"

#include <fcntl.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "support/open_holder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using models::TrackResult;

std::string read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& text)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Files next to the list whose name starts with "<list>.unreadable-".
std::vector<fs::path> set_aside_files(const fs::path& list)
{
    std::vector<fs::path> found;
    const std::string prefix = list.filename().string() + std::string(history::HISTORY_SET_ASIDE_INFIX);
    for (const auto& e : fs::directory_iterator(list.parent_path())) {
        if (e.path().filename().string().rfind(prefix, 0) == 0) found.push_back(e.path());
    }
    return found;
}

std::string replaced(std::string text, std::string_view from, std::string_view to)
{
    const std::size_t at = text.find(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

std::vector<std::string> paths_of(const std::vector<TrackResult>& records)
{
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.path);
    return out;
}

// An analysed record with every field away from its default, texts that need escaping,
// and the whole numbers at the edges of their types.
TrackResult full_record()
{
    TrackResult r{.path = "/nhạc/Sơn Tùng \"M-TP\"\\ back\\slash\nnew line\t.mp3",
                  .original_path = "/nhạc/gốc.mp3",
                  .status = "Đã phân tích",
                  .error = "lỗi \x01 control",
                  .bpm = 128.0,
                  .bpm_type = "Transition",
                  .bpm_min = 0.1,
                  .bpm_max = 174.99,
                  .bpm_transition_at = 93.4,
                  .grid_confidence = 0.873,
                  .time_signature = "Chưa chắc chắn",
                  .bpm_note = "note 🎵",
                  .musical_key = "A Minor",
                  .camelot = "8A",
                  .energy = 7,
                  .duration = 312.5,
                  .confidence = 1e-300,
                  .key_ambiguous = true,
                  .analysis_engine_version = "2.0.5",
                  .features = {{"rms", 0.25}, {"onset", -3.5}, {"rms", 1e22}},
                  .added_at = 1765843200.123456};
    r.quality = models::AudioQuality{.codec = "FLAC",
                                     .bitrate = std::numeric_limits<std::int64_t>::min(),
                                     .sample_rate = 44100,
                                     .bit_depth = 24,
                                     .channels = 2,
                                     .duration = 312.49,
                                     .lossless = true,
                                     .state = "valid",
                                     .error = "e",
                                     .spectral_cutoff_hz = 21999.5,
                                     .nyquist_hz = 22050.0,
                                     .high_band_energy_db = -61.25,
                                     .cutoff_confidence = 0.5,
                                     .analyzed_frames = 123456789012LL,
                                     .valid_frames = 42,
                                     .quality_analysis_version = 3,
                                     .source_size = 9007199254740993LL,  // 2^53 + 1: not a double
                                     .source_mtime_ns = std::numeric_limits<std::int64_t>::max(),
                                     .reason = "why"};
    r.auto_rename = models::AutoRename{.produced_stem = "gốc - 8A - 128", .base_stem = "gốc \"x\""};
    return r;
}

class History : public testing::Test {
   protected:
    fs::path list() const { return fs::path(dir.path().toStdString()) / "sub" / "history.json"; }
    QTemporaryDir dir;
};

TEST_F(History, RoundTripKeepsEveryFieldOrderAndKind)
{
    const TrackResult bare{.path = "/music/bare.wav", .added_at = 5.0};  // optionals none, defaults
    TrackResult unanalysed{.path = "/music/b.mp3", .original_path = "/music/b.mp3", .added_at = 1.0};
    unanalysed.quality.state = "pending";
    const std::vector<TrackResult> records{full_record(), bare, unanalysed};

    history::save_history(list().string(), records);  // also makes the missing folder
    const std::vector<TrackResult> loaded = history::load_history(list().string());
    ASSERT_EQ(loaded.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(loaded[i], records[i]);
        EXPECT_EQ(loaded[i].analyzed(), records[i].analyzed());
    }

    // Whole numbers are stored as integers and reals as reals, so other readers of the
    // file see the same kinds.
    const std::string text = read_file(list());
    const nlohmann::json doc = nlohmann::json::parse(text);
    const nlohmann::json& rec = doc["records"][0];
    EXPECT_TRUE(rec["b"].is_number_float());
    EXPECT_TRUE(rec["n"].is_number_integer());
    EXPECT_TRUE(rec["q"]["mt"].is_number_integer());
    EXPECT_TRUE(rec["q"]["cut"].is_number_float());
    EXPECT_TRUE(doc["records"][1]["o"].is_null());
    EXPECT_FALSE(doc["records"][2].contains("o"));  // the same as its path: not repeated
    EXPECT_EQ(doc["version"], history::HISTORY_FORMAT_VERSION);
    EXPECT_TRUE(set_aside_files(list()).empty());

    history::save_history(list().string(), {});
    EXPECT_TRUE(history::load_history(list().string()).empty());
}

TEST_F(History, RealsThatAreNotFiniteAndBadUtf8)
{
    TrackResult r{.path = "/music/x\xff\xfey.mp3", .bpm = std::numeric_limits<double>::infinity()};
    r.bpm_min = -std::numeric_limits<double>::infinity();
    r.confidence = std::nan("");
    history::save_history(list().string(), {r});
    const auto loaded = history::load_history(list().string());
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].path, "/music/x\xEF\xBF\xBD\xEF\xBF\xBDy.mp3");  // each bad byte becomes U+FFFD
    EXPECT_EQ(loaded[0].bpm, std::numeric_limits<double>::infinity());
    EXPECT_EQ(loaded[0].bpm_min, -std::numeric_limits<double>::infinity());
    ASSERT_TRUE(loaded[0].confidence);
    EXPECT_TRUE(std::isnan(*loaded[0].confidence));
    EXPECT_TRUE(set_aside_files(list()).empty());  // read completely: nothing to set aside
}

TEST_F(History, MissingFileAndFolderGiveNothing)
{
    EXPECT_TRUE(history::load_history(list().string()).empty());
    EXPECT_TRUE(history::load_history(dir.path().toStdString()).empty());  // a folder
}

TEST_F(History, DamagedFilesGiveWhatCanBeReadAndAreSetAsideBeforeTheFirstSave)
{
    fs::create_directories(list().parent_path());
    history::save_history(list().string(), {TrackResult{.path = "/a", .camelot = "1A"}, TrackResult{.path = "/b"},
                                            TrackResult{.path = "/c", .camelot = "8A"}});
    const std::string good = read_file(list());
    const std::size_t c_line = good.find("{\"p\":\"/c\"");
    const std::size_t b_line = good.find("{\"p\":\"/b\"");
    std::string bad_b = good;
    bad_b.replace(b_line + 7, 4, "\x01\"{[");  // bytes of the middle record broken

    struct Case {
        const char* label;
        std::string content;
        std::vector<std::string> expected;
        bool set_aside;
        std::vector<std::string> analysed_again = {};  // back as bare records, no results
    };
    const std::string header = "{\"format\":\"zelvar-history\",\"version\":1,\"records\":[\n";
    const Case cases[] = {
        {"complete", good, {"/a", "/b", "/c"}, false},
        {"complete, laid out by another writer", nlohmann::json::parse(good).dump(2), {"/a", "/b", "/c"}, false},
        {"cut inside the last record", good.substr(0, c_line + 20), {"/a", "/b"}, true},
        {"cut after a record", good.substr(0, c_line), {"/a", "/b"}, true},
        {"damaged bytes in one record", bad_b, {"/a", "/c"}, true},
        {"line break between two records damaged",
         replaced(good, "},\n{\"p\":\"/b\"", "},#{\"p\":\"/b\""),
         {"/a", "/b", "/c"},
         true},
        {"line break after the header damaged",
         replaced(good, "[\n{\"p\":\"/a\"", "[\x7f{\"p\":\"/a\""),
         {"/a", "/b", "/c"},
         true},
        {"line break before the end damaged", replaced(good, "}\n]}", "}\"]}"), {"/a", "/b", "/c"}, true},
        {"wrong kinds in one record",
         header + "{\"path\":\"/a\"},\n{\"path\":\"/b\",\"bpm\":\"fast\"},\n{\"path\":\"/c\",\"energy\":2.5},\n"
                  "{\"path\":\"/d\",\"quality\":[]},\n{\"path\":7},\n{\"bpm\":1.0},\n\"text\",\n{\"path\":\"/e\"}\n]}",
         {"/a", "/e"},
         true},
        // Two records naming one file: one path is damaged, and neither's results may land on it.
        {"repeated path: analysed again",
         header + "{\"path\":\"/a\",\"camelot\":\"1A\"},\n{\"path\":\"/a\",\"camelot\":\"2A\"}\n]}",
         {"/a"},
         true,
         {"/a"}},
        {"a path damaged into a later record's path",
         replaced(good, "{\"p\":\"/a\"", "{\"p\":\"/c\""),
         {"/c", "/b"},
         true,
         {"/c"}},
        {"newer version keeps the fields it knows",
         "{\"format\":\"zelvar-history\",\"version\":99,\"records\":[\n{\"p\":\"/a\",\"future\":{\"x\":1}}\n]}",
         {"/a"},
         true},
        {"empty file", "", {}, true},
        {"not a list", "[1,2,3]", {}, true},
        {"not text", std::string("\x00\xff\x13garbage", 10), {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (const auto& p : set_aside_files(list())) fs::remove(p);
        write_file(list(), c.content);

        const std::vector<TrackResult> loaded = history::load_history(list().string());
        EXPECT_EQ(paths_of(loaded), c.expected);
        for (const TrackResult& r : loaded)
            if (std::count(c.analysed_again.begin(), c.analysed_again.end(), r.path) > 0) {
                EXPECT_EQ(r, (TrackResult{.path = r.path, .original_path = r.path, .added_at = r.added_at}));
            }

        const std::vector<TrackResult> now{TrackResult{.path = "/now"}};
        history::save_history(list().string(), now);
        EXPECT_EQ(paths_of(history::load_history(list().string())), paths_of(now));
        const auto aside = set_aside_files(list());
        if (c.set_aside) {
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(read_file(aside[0]), c.content);  // the damaged file, untouched
        } else {
            EXPECT_TRUE(aside.empty());
        }
        // Only the first save sets the file aside; later saves replace the new list.
        history::save_history(list().string(), now);
        EXPECT_EQ(set_aside_files(list()).size(), c.set_aside ? 1u : 0u);
    }
    // The "complete" case wrote the line layout the salvage relies on: a header line, then
    // one record per line.
    EXPECT_EQ(good.substr(0, good.find('\n') + 1).back(), '\n');
    EXPECT_EQ(good.substr(good.find('\n') + 1, 6), "{\"p\":\"");
}

TEST_F(History, BackupHoldsThePreviousGoodSave)
{
    const std::string path = list().string();
    const std::string backup = path + std::string(history::HISTORY_BACKUP_SUFFIX);
    const std::vector<TrackResult> a{TrackResult{.path = "/a"}}, b{TrackResult{.path = "/b"}},
        c{TrackResult{.path = "/c"}};
    history::save_history(path, a);
    EXPECT_FALSE(fs::exists(backup));
    history::save_history(path, b);
    EXPECT_EQ(history::load_history(backup), a);
    history::save_history(path, c);
    EXPECT_EQ(history::load_history(backup), b);
    EXPECT_EQ(history::load_history(path), c);

    // A damaged list never becomes the backup: it is set aside and the backup keeps the
    // last good save.
    write_file(path, "{\"format\":\"zelvar-history\",\"version\":1,\"records\":[\n{\"path\":\"/c\"");
    EXPECT_TRUE(history::load_history(path).empty());
    history::save_history(path, a);
    EXPECT_EQ(history::load_history(backup), b);
    EXPECT_EQ(set_aside_files(list()).size(), 1u);
}

// A list behind a link (a dotfile manager's, or one moved to another disk): saves go through
// the link to its file and the link stays; the backup and a damaged list kept aside hold their
// own bytes, which the next save does not touch.
TEST_F(History, ListBehindALinkKeepsItsBackupAndDamagedCopy)
{
    QTemporaryDir shm("/dev/shm/zelvar-history-XXXXXX");
    struct stat here {};
    struct stat there {};
    const bool other_disk = shm.isValid() && ::stat(dir.path().toUtf8().constData(), &here) == 0 &&
                            ::stat(shm.path().toUtf8().constData(), &there) == 0 && here.st_dev != there.st_dev;
    struct Case {
        const char* label;
        fs::path real;  // the file the link leads to
    };
    const Case cases[] = {
        {"file in another folder", fs::path(dir.path().toStdString()) / "dotfiles" / "history.json"},
        {"file on another file system", fs::path(shm.path().toStdString()) / "history.json"},
    };
    const std::vector<TrackResult> a{TrackResult{.path = "/a", .camelot = "1A"}}, b{TrackResult{.path = "/b"}},
        c{TrackResult{.path = "/c"}};
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        if (k.real.string().rfind("/dev/shm", 0) == 0 && !other_disk) continue;  // none at hand
        const fs::path link = fs::path(dir.path().toStdString()) / ("l" + std::to_string(n++)) / "history.json";
        const std::string backup = link.string() + std::string(history::HISTORY_BACKUP_SUFFIX);
        fs::create_directories(link.parent_path());
        fs::create_directories(k.real.parent_path());
        history::save_history(k.real.string(), a);
        fs::create_symlink(k.real, link);
        EXPECT_EQ(history::load_history(link.string()), a);
        history::save_history(link.string(), b);
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(history::load_history(k.real.string()), b);

        // Damaged where it lies: read through the link, then saved.
        const std::string damaged = read_file(k.real).substr(0, read_file(k.real).size() - 6);
        write_file(k.real, damaged);
        EXPECT_FALSE(history::read_history(link.string()).complete);
        history::save_history(link.string(), c);
        EXPECT_FALSE(fs::is_symlink(backup));
        EXPECT_EQ(history::load_history(backup), a);  // the last good save before the damage
        history::save_history(link.string(), c);

        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(history::load_history(k.real.string()), c);
        const auto aside = set_aside_files(link);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_FALSE(fs::is_symlink(aside[0]));
        EXPECT_EQ(read_file(aside[0]), damaged);
        for (const auto& e : fs::directory_iterator(link.parent_path()))
            EXPECT_NE(e.path().filename().string().front(), '.') << e.path();  // no temporary left
    }
}

TEST_F(History, SaveFailuresThrowFileSystemErrorsAndKeepTheList)
{
    fs::create_directories(list().parent_path());
    const fs::path blocker = list().parent_path() / "file";
    write_file(blocker, "x");
    EXPECT_THROW(history::save_history((blocker / "history.json").string(), {}), fs::filesystem_error);

    // The list's name taken by a folder: the save fails and the folder stays.
    fs::create_directories(list());
    EXPECT_THROW(history::save_history(list().string(), {TrackResult{.path = "/a"}}), fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(list()));
}

TEST_F(History, JournalCarriesMovedRecordsUntilTheNextSave)
{
    const std::string path = list().string();
    const std::string journal = path + std::string(history::HISTORY_JOURNAL_SUFFIX);
    const auto track = [](const std::string& p, double bpm = 0.0) {
        TrackResult r{.path = p, .original_path = p, .added_at = 1.0};
        if (bpm > 0) r.bpm = bpm, r.camelot = "8A", r.energy = 5, r.status = "Đã tự sửa tag + tên file";
        return r;
    };
    // A list written before the rename note existed: its records load without one.
    fs::create_directories(list().parent_path());
    write_file(list(),
               "{\"format\":\"zelvar-history\",\"version\":1,\"records\":[\n"
               "{\"path\":\"/m/a.wav\",\"added_at\":1.0},\n{\"path\":\"/m/b.wav\",\"added_at\":1.0},\n"
               "{\"path\":\"/m/c.wav\",\"added_at\":1.0}\n]}\n");
    const auto older = history::load_history(path);
    ASSERT_EQ(older.size(), 3u);
    EXPECT_FALSE(older[0].auto_rename.has_value());

    // Each line takes the record out under its previous path and puts it at the end.
    TrackResult a = track("/m/a - 8A - 128.wav", 128.0);
    a.original_path = "/m/a.wav";
    a.auto_rename = models::AutoRename{.produced_stem = "a - 8A - 128", .base_stem = "a"};
    ASSERT_TRUE(history::append_history_change(path, "/m/a.wav", a));
    ASSERT_TRUE(history::append_history_change(path, "/m/b.wav", track("/m/b2.wav", 90.0)));
    auto loaded = history::load_history(path);
    EXPECT_EQ(paths_of(loaded), (std::vector<std::string>{"/m/c.wav", "/m/a - 8A - 128.wav", "/m/b2.wav"}));
    EXPECT_EQ(loaded[1], a);

    // A kill during an append leaves a torn last line: it is passed over, and the next
    // append still counts.
    const std::string whole = read_file(journal);
    {
        std::ofstream out(journal, std::ios::binary | std::ios::app);
        out << "\n{\"follows\":\"x\",\"previous_path\":\"/m/c.wav\",\"record\":{\"path\":\"/m/c";
    }
    EXPECT_EQ(paths_of(history::load_history(path)), paths_of(loaded));
    ASSERT_TRUE(history::append_history_change(path, "/m/c.wav", track("/m/c2.wav")));
    EXPECT_EQ(paths_of(history::load_history(path)),
              (std::vector<std::string>{"/m/a - 8A - 128.wav", "/m/b2.wav", "/m/c2.wav"}));

    // A save takes the journal in and removes it; lines left from before it (a kill between
    // the replace and the trim) are older than the list and are not applied again.
    const std::vector<TrackResult> saved{track("/m/z.wav")};
    history::save_history(path, saved);
    EXPECT_FALSE(fs::exists(journal));
    write_file(journal, whole);
    const history::HistoryRead again = history::read_history(path);
    EXPECT_EQ(again.records, saved);
    EXPECT_TRUE(again.complete);
}

// A rename is journalled before the file moves: the line counts only when the move happened
// and nothing settled it, and it outlives saves of lists that still name the old file.
TEST_F(History, IntendedRenameCountsOnlyWhenTheFileMoved)
{
    const std::string path = list().string();
    const std::string music = dir.path().toStdString() + "/music";
    fs::create_directories(music);
    const std::string old_file = music + "/a.wav";
    const std::string new_file = music + "/a - 8A - 128.wav";
    const TrackResult listed{.path = old_file, .original_path = old_file, .added_at = 1.0};
    TrackResult renamed = listed;
    renamed.path = new_file;
    renamed.bpm = 128.0, renamed.camelot = "8A", renamed.energy = 5, renamed.status = "Đã tự sửa tag + tên file";
    // A move whose first name was taken meanwhile tries the next: each try is journalled, and
    // the name of a try that gave way holds another file.
    const std::string taken_file = music + "/a - 8A - 128 (taken).wav";
    TrackResult tried = renamed;
    tried.path = taken_file;
    struct Case {
        const char* label;
        bool old_there;
        bool new_there;
        bool settled;  // the line written after the rename follows
        std::string expected;
        bool retried = false;  // a try at the taken name comes first
    };
    const Case cases[] = {
        {"killed between the rename and its line", false, true, false, new_file},
        {"killed before the rename", true, false, false, old_file},
        {"new name taken by another file: no rename", true, true, false, old_file},
        {"renamed and settled", false, true, true, new_file},
        {"killed after the second try", false, true, false, new_file, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(list().parent_path());
        fs::remove(old_file);
        fs::remove(new_file);
        fs::remove(taken_file);
        if (c.old_there) write_file(old_file, "a");
        if (c.new_there) write_file(new_file, "b");
        history::save_history(path, {listed});
        if (c.retried) {
            write_file(taken_file, "another");
            ASSERT_TRUE(history::append_intended_rename(path, old_file, tried));
        }
        ASSERT_TRUE(history::append_intended_rename(path, old_file, renamed));
        TrackResult settled = renamed;
        settled.status = "settled";
        if (c.settled) ASSERT_TRUE(history::append_history_change(path, old_file, settled));
        const auto loaded = history::load_history(path);
        ASSERT_EQ(paths_of(loaded), std::vector<std::string>{c.expected});
        if (c.settled) EXPECT_EQ(loaded.front().status, "settled");
        if (c.expected == new_file && !c.settled) EXPECT_EQ(loaded.front(), renamed);
    }

    // A save of a list taken before the rename was settled keeps the line; one that lists the
    // new name ends it.
    fs::remove_all(list().parent_path());
    history::save_history(path, {listed});
    ASSERT_TRUE(history::append_intended_rename(path, old_file, renamed));
    history::save_history(path, {listed});
    EXPECT_EQ(paths_of(history::load_history(path)), std::vector<std::string>{new_file});
    history::save_history(path, {renamed});
    EXPECT_FALSE(fs::exists(path + std::string(history::HISTORY_JOURNAL_SUFFIX)));
}

// A record as the earlier version wrote it: every field under its long key.
nlohmann::json v1_record(const TrackResult& r)
{
    using nlohmann::json;
    const auto opt = [](const auto& v) { return v ? json(*v) : json(nullptr); };
    json features = json::array();
    for (const auto& [name, value] : r.features) features.push_back({name, value});
    const models::AudioQuality& q = r.quality;
    const json quality{{"codec", q.codec},
                       {"bitrate", opt(q.bitrate)},
                       {"sample_rate", opt(q.sample_rate)},
                       {"bit_depth", opt(q.bit_depth)},
                       {"channels", opt(q.channels)},
                       {"duration", opt(q.duration)},
                       {"lossless", q.lossless},
                       {"state", q.state},
                       {"error", q.error},
                       {"spectral_cutoff_hz", opt(q.spectral_cutoff_hz)},
                       {"nyquist_hz", opt(q.nyquist_hz)},
                       {"high_band_energy_db", opt(q.high_band_energy_db)},
                       {"cutoff_confidence", opt(q.cutoff_confidence)},
                       {"analyzed_frames", q.analyzed_frames},
                       {"valid_frames", q.valid_frames},
                       {"quality_analysis_version", opt(q.quality_analysis_version)},
                       {"source_size", opt(q.source_size)},
                       {"source_mtime_ns", opt(q.source_mtime_ns)},
                       {"reason", q.reason}};
    return {{"path", r.path},
            {"original_path", opt(r.original_path)},
            {"status", r.status},
            {"error", r.error},
            {"bpm", opt(r.bpm)},
            {"bpm_type", r.bpm_type},
            {"bpm_min", opt(r.bpm_min)},
            {"bpm_max", opt(r.bpm_max)},
            {"bpm_transition_at", opt(r.bpm_transition_at)},
            {"grid_confidence", opt(r.grid_confidence)},
            {"time_signature", r.time_signature},
            {"bpm_note", r.bpm_note},
            {"musical_key", r.musical_key},
            {"camelot", r.camelot},
            {"energy", opt(r.energy)},
            {"duration", opt(r.duration)},
            {"confidence", opt(r.confidence)},
            {"key_ambiguous", r.key_ambiguous},
            {"analysis_engine_version", r.analysis_engine_version},
            {"features", features},
            {"added_at", r.added_at},
            {"quality", quality},
            {"auto_rename", r.auto_rename ? json{{"produced_stem", r.auto_rename->produced_stem},
                                                 {"base_stem", r.auto_rename->base_stem}}
                                          : json(nullptr)}};
}

// The identity by which an earlier version's journal line named the list file it followed.
std::string v1_identity(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// A list of ten analysed tracks in `music` and a journal of three changes after its save: two
// moves (whose files are where the journal says) and a new result in place. `v1`: the pair as
// the earlier version wrote it.
struct JournalledPair {
    std::vector<TrackResult> listed;
    std::vector<std::pair<std::string, TrackResult>> changes;  // previous path, record
};

JournalledPair write_pair(const std::string& path, const std::string& music, bool v1 = false)
{
    JournalledPair pair;
    fs::create_directories(music);
    for (int i = 0; i < 10; ++i) {
        TrackResult r = full_record();
        r.path = music + "/" + std::to_string(i) + ".wav";
        r.original_path = r.path;
        pair.listed.push_back(r);
    }
    if (v1) {
        fs::create_directories(fs::path(path).parent_path());
        std::string text = "{\"format\":\"zelvar-history\",\"version\":1,\"records\":[\n";
        for (std::size_t i = 0; i < pair.listed.size(); ++i)
            text += v1_record(pair.listed[i]).dump() + (i + 1 < pair.listed.size() ? ",\n" : "\n");
        write_file(path, text + "]}\n");
    } else {
        history::save_history(path, pair.listed);
    }
    for (int i : {2, 5, 7}) {
        TrackResult r = pair.listed[static_cast<std::size_t>(i)];
        if (i != 7) r.path = music + "/" + std::to_string(i) + " - 8A - 128.wav";
        r.camelot = "1" + std::to_string(i) + "B";
        r.auto_rename = models::AutoRename{.produced_stem = "x", .base_stem = std::to_string(i)};
        pair.changes.emplace_back(pair.listed[static_cast<std::size_t>(i)].path, r);
        write_file(r.path, "audio");
        if (v1) {
            const nlohmann::json line{
                {"follows", v1_identity(path)}, {"previous_path", pair.changes.back().first}, {"record", v1_record(r)}};
            std::ofstream(path + std::string(history::HISTORY_JOURNAL_SUFFIX), std::ios::binary | std::ios::app)
                << line.dump() << "\n";
        } else {
            EXPECT_TRUE(history::append_history_change(path, pair.changes.back().first, r));
        }
    }
    return pair;
}

// The byte at the first `needle` after the start of line `line` (0 = first) set to `to`.
std::string with_byte(std::string text, int line, std::string_view needle, char to)
{
    std::size_t at = 0;
    for (int i = 0; i < line; ++i) at = text.find('\n', at) + 1;
    at = text.find(needle, at);
    text[at] = to;
    return text;
}

TEST_F(History, JournalSurvivesCopiesAndDamageOfThePair)
{
    const std::string journal_suffix(history::HISTORY_JOURNAL_SUFFIX);
    const std::string music = dir.filePath("m").toStdString();
    const auto m = [&](int i) { return music + "/" + std::to_string(i) + ".wav"; };
    using Texts = std::pair<std::optional<std::string>, std::optional<std::string>>;
    const auto as_is = [](auto& l, auto& j) { return Texts{l, j}; };
    // `from` changed to `to` in the header's "feature_sets" list (the one the records name).
    const auto in_names = [](std::string l, std::string_view from, std::string_view to) {
        const std::size_t at = l.find(from, l.find("\"feature_sets\":"));
        return at == std::string::npos ? l : l.replace(at, from.size(), to);
    };
    struct Case {
        const char* label;
        // Gets the written list and journal texts; returns what to put in their place
        // (nullopt: no file).
        std::function<Texts(const std::string& list, const std::string& journal)> damage;
        std::vector<int> journal_lines_back;  // changes (0..2) whose record must come back
        std::vector<std::string> also_back;   // listed paths that must come back unchanged
        std::vector<std::string> lost;        // listed paths that cannot come back
        bool complete;
        bool journal_kept_aside;
        bool features_back = true;    // the listed records keep their energy components
        bool v1 = false;              // the pair as the earlier version wrote it
        bool journal_folder = false;  // a folder where the journal belongs
    };
    const Case cases[] = {
        {"pair copied elsewhere", as_is, {0, 1, 2}, {m(0), m(9)}, {}, true, false},
        {"list cut inside a record",
         [](auto& l, auto& j) {
             return Texts{l.substr(0, l.find("/4.wav") + 20), j};
         },
         {0, 1, 2},
         {m(0), m(3)},
         {m(4), m(9)},
         false,
         false},
        {"list cut inside its header",
         [](auto& l, auto& j) {
             return Texts{l.substr(0, 40), j};
         },
         {0, 1, 2},
         {},
         {m(0)},
         false,
         false},
        {"byte flipped inside a list line",
         [](auto& l, auto& j) {
             return Texts{with_byte(l, 4, "\"", '#'), j};
         },
         {0, 1, 2},
         {m(0), m(4)},
         {m(3)},
         false,
         false},
        // The records are read whatever the header says; the energy components' names are
        // taken from it where the damage spared them, else the records come without them.
        {"header line broken",
         [](auto& l, auto& j) {
             return Texts{replaced(l, ",\"generation\":", ",#generation\":"), j};
         },
         {0, 1, 2},
         {m(0), m(9)},
         {},
         false,
         false},
        {"header key misspelt",
         [](auto& l, auto& j) {
             return Texts{replaced(l, "\"feature_sets\"", "\"feature_setz\""), j};
         },
         {0, 1, 2},
         {m(0), m(9)},
         {},
         false,
         false},
        // One byte of the names themselves: no record takes a changed name, and none loses its
        // components.
        {"a letter of a component name changed",
         [&](auto& l, auto& j) {
             return Texts{in_names(l, "\"onset\"", "\"onsex\""), j};
         },
         {0, 1, 2},
         {m(0), m(9)},
         {},
         false,
         false},
        {"a quote of a component name damaged",
         [&](auto& l, auto& j) {
             return Texts{in_names(l, "onset\"", "onset#"), j};
         },
         {0, 1, 2},
         {m(0), m(9)},
         {},
         false,
         false},
        {"a bracket of the name lists damaged",
         [&](auto& l, auto& j) {
             return Texts{in_names(l, "[[", "[#"), j};
         },
         {0, 1, 2},
         {m(0), m(9)},
         {},
         false,
         false},
        // One damaged byte elsewhere in the header leaves the energy components' names readable,
        // and costs no record.
        {"header's list key misspelt",
         [](auto& l, auto& j) {
             return Texts{replaced(l, "\"list\"", "\"lisT\""), j};
         },
         {0, 1, 2},
         {m(0), m(9)},
         {},
         false,
         false},
        {"header's generation key misspelt",
         [](auto& l, auto& j) {
             return Texts{replaced(l, "\"generation\"", "\"generatiom\""), j};
         },
         {0, 1, 2},
         {m(0), m(9)},
         {},
         false,
         false},
        {"format name misspelt",
         [](auto& l, auto& j) {
             return Texts{replaced(l, "zelvar-history", "zelvar-hist0ry"), j};
         },
         {0, 1, 2},
         {m(0), m(9)},
         {},
         false,
         false},
        {"header's line break damaged",
         [](auto& l, auto& j) {
             return Texts{with_byte(l, 0, "\n", '\x01'), j};
         },
         {0, 1, 2},
         {m(0), m(1), m(9)},
         {},
         false,
         false},
        {"line break between two records damaged",
         [](auto& l, auto& j) {
             return Texts{with_byte(l, 4, "\n", 'x'), j};
         },
         {0, 1, 2},
         {m(0), m(3), m(4), m(9)},
         {},
         false,
         false},
        // What a kill while a line is written leaves: a part of it at the end. Nothing that was
        // written whole is missing, so nothing is told; the journal is still kept aside.
        {"journal cut inside its last line",
         [](auto& l, auto& j) {
             return Texts{l, j.substr(0, j.size() - 30)};
         },
         {0, 1},
         {m(0), m(7)},
         {},
         true,
         true},
        // The same cut in a line others follow is damage to what was written whole.
        {"journal cut inside a middle line",
         [](auto& l, auto& j) {
             const std::size_t second = j.find("{\"list\"", j.find("{\"list\"") + 1);
             const std::size_t end = j.find('\n', second);
             return Texts{l, j.substr(0, end - 30) + j.substr(end)};
         },
         {0, 2},
         {m(0), m(5)},
         {},
         false,
         true},
        {"byte flipped inside a journal line",
         [](auto& l, auto& j) {
             return Texts{l, with_byte(j, 3, "\"", '#')};
         },
         {0, 2},
         {m(5)},
         {},
         false,
         true},
        {"only the journal is left",
         [](auto&, auto& j) {
             return Texts{std::nullopt, j};
         },
         {0, 1, 2},
         {},
         {m(0)},
         false,
         false},
        {"journal beside another list",
         [&](auto&, auto& j) {
             // A list of the same shape saved elsewhere: its own id.
             QTemporaryDir other;
             const std::string path = other.filePath("h.json").toStdString();
             history::save_history(path, {TrackResult{.path = m(0), .added_at = 1.0}});
             return Texts{read_file(path), j};
         },
         {},
         {},
         {},
         false,
         true},
        // A copy gives the list a new identity, so no line of the earlier version matches it:
        // the moves are taken where the files moved as the lines say, the result in place
        // cannot be told from an older one, and the journal is kept.
        {"v1 pair copied away and back", as_is, {0, 1}, {m(0), m(7)}, {}, false, true, true, true},
        {"a folder as the journal",
         [](auto& l, auto&) {
             return Texts{l, std::nullopt};
         },
         {},
         {m(0), m(2), m(5), m(7)},
         {},
         false,
         true,
         true,
         false,
         true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path written = fs::path(dir.path().toStdString()) / ("w" + std::to_string(n)) / "history.json";
        const fs::path moved = fs::path(dir.path().toStdString()) / ("c" + std::to_string(n++)) / "history.json";
        fs::remove_all(music);
        const JournalledPair pair = write_pair(written.string(), music, c.v1);
        const auto [list_text, journal_text] =
            c.damage(read_file(written), read_file(written.string() + journal_suffix));
        fs::create_directories(moved.parent_path());
        if (list_text) write_file(moved, *list_text);
        if (journal_text) write_file(moved.string() + journal_suffix, *journal_text);
        if (c.journal_folder) fs::create_directories(moved.string() + journal_suffix + "/inside");

        const history::HistoryRead read = history::read_history(moved.string());
        EXPECT_EQ(read.complete, c.complete);
        EXPECT_EQ(read.found.journal_unreadable, c.journal_folder);
        // The box's count of listed records: one damaged byte costs no record of the ten.
        if (c.lost.empty() && !c.also_back.empty()) EXPECT_EQ(read.found.listed, 10u);
        const auto listed = [&](const std::string& p) -> const TrackResult* {
            for (const auto& r : read.records)
                if (r.path == p) return &r;
            return nullptr;
        };
        for (int k : c.journal_lines_back) {
            const auto& [previous, record] = pair.changes[static_cast<std::size_t>(k)];
            SCOPED_TRACE(record.path);
            ASSERT_NE(listed(record.path), nullptr);
            EXPECT_EQ(*listed(record.path), record);
            if (previous != record.path) {
                EXPECT_EQ(listed(previous), nullptr);
            }
        }
        for (const auto& p : c.also_back) {
            SCOPED_TRACE(p);
            ASSERT_NE(listed(p), nullptr);
            EXPECT_EQ(listed(p)->camelot, "8A");
            EXPECT_EQ(listed(p)->analyzed(), true);
            EXPECT_EQ(listed(p)->features.empty(), !c.features_back);
            if (c.features_back) EXPECT_EQ(listed(p)->features, full_record().features);
        }
        for (const auto& p : c.lost) EXPECT_EQ(listed(p), nullptr) << p;

        // The next save holds what was read; a journal that could not be applied is kept.
        history::save_history(moved.string(), read.records);
        const auto journal_aside = set_aside_files(moved.string() + journal_suffix);
        EXPECT_EQ(journal_aside.size(), c.journal_kept_aside ? 1u : 0u);
        if (c.journal_kept_aside && journal_text) {
            EXPECT_EQ(read_file(journal_aside.front()), *journal_text);
        }
        if (c.journal_folder && !journal_aside.empty()) {
            EXPECT_TRUE(fs::is_directory(journal_aside.front() / "inside"));  // moved aside whole
        }
        // Told once: the next read is complete.
        const history::HistoryRead after = history::read_history(moved.string());
        EXPECT_TRUE(after.complete);
        EXPECT_EQ(paths_of(after.records), paths_of(read.records));
    }
}

// Whatever single byte of the header is damaged, each record keeps its energy components under
// their own names, and damage to the names or their check is a damaged read.
TEST_F(History, NoDamagedHeaderByteRenamesOrDropsComponents)
{
    const std::string path = list().string();
    std::vector<TrackResult> records;
    for (int i = 0; i < 3; ++i) {
        TrackResult r = full_record();
        r.path = "/m/" + std::to_string(i);
        if (i == 2) r.features = {{"bass", 1.5}, {"hi", 2.5}};  // a second name list
        records.push_back(r);
    }
    history::save_history(path, records);
    const std::string good = read_file(list());
    const std::size_t header_end = good.find('\n');
    const std::size_t names_begin = good.find("\"feature_sets");
    const std::size_t names_end = good.find(",\"records\":[");
    ASSERT_LT(names_begin, names_end);
    ASSERT_LT(names_end, header_end);
    std::vector<std::string> changed, unnoticed;  // the trials that went wrong
    for (std::size_t at = 0; at < header_end; ++at)
        for (const char to : {'"', 'x', ']', '\n', '\x01'}) {
            if (good[at] == to) continue;
            std::string text = good;
            text[at] = to;
            // A new file each time: rewriting one in place makes some file systems write it out.
            const std::string damaged = dir.filePath(QString("d%1-%2.json").arg(at).arg(int(to))).toStdString();
            write_file(damaged, text);
            const history::HistoryRead read = history::read_history(damaged);
            const std::string trial = "byte " + std::to_string(at) + " to " + std::to_string(int(to));
            bool same = read.records.size() == records.size();
            for (std::size_t i = 0; same && i < records.size(); ++i)
                same = read.records[i].features == records[i].features;
            if (!same) {
                changed.push_back(trial);
            } else if (at >= names_begin && at < names_end && read.complete) {
                unnoticed.push_back(trial);
            }
        }
    SCOPED_TRACE(good.substr(0, header_end));
    EXPECT_TRUE(changed.empty()) << changed.size() << " trials changed the components, first " << changed.front();
    EXPECT_TRUE(unnoticed.empty()) << unnoticed.size() << " trials read complete, first " << unnoticed.front();
}

// A journal line written while a save runs belongs to the list after it: neither lost when
// that save lands, nor applied twice.
TEST_F(History, ChangesDuringABackgroundSaveAreKeptForTheNextList)
{
    const std::string path = list().string();
    std::vector<TrackResult> records;
    for (int i = 0; i < 3000; ++i) {
        TrackResult r = full_record();
        r.path = "/m/" + std::to_string(i);
        records.push_back(r);
    }
    history::save_history(path, records);
    std::atomic<int> served{0};
    history::save_history_async(path, records, [&](const history::SaveOutcome&) { ++served; });
    // As the window does: the move goes to the journal, and the next request's records hold it.
    TrackResult moved = records[5];
    moved.path = "/m/5 moved";
    ASSERT_TRUE(history::append_history_change(path, records[5].path, moved));
    std::vector<TrackResult> now = records;
    now.erase(now.begin() + 5);
    now.push_back(moved);
    history::save_history_async(path, now, [&](const history::SaveOutcome&) { ++served; });
    TrackResult later = records[9];
    later.camelot = "3B";
    ASSERT_TRUE(history::append_history_change(path, later.path, later));

    const history::HistoryRead read = history::read_history(path);  // waits for both saves
    EXPECT_EQ(served, 2);
    EXPECT_TRUE(read.complete);
    ASSERT_EQ(read.records.size(), records.size());
    EXPECT_EQ(read.records.back(), later);
    EXPECT_EQ(read.records[read.records.size() - 2], moved);
    EXPECT_EQ(std::count_if(read.records.begin(), read.records.end(),
                            [](const TrackResult& r) { return r.path == "/m/5"; }),
              0);
}

// The window appends lines on its own thread while the worker trims the journal after each
// save: a line appended while the kept lines are rewritten is carried into the new journal,
// never lost with the old one.
TEST_F(History, LinesAppendedWhileTheJournalIsTrimmedAreKept)
{
    const std::string path = list().string();
    std::vector<TrackResult> records;
    for (int i = 0; i < 300; ++i) records.push_back(TrackResult{.path = "/m/" + std::to_string(i), .added_at = 1.0});
    history::save_history(path, records);
    // As on the GUI thread: a change goes to the journal, and the next request holds it.
    std::mutex gui;
    std::atomic<bool> done{false};
    std::thread saver([&] {
        for (int i = 0; !done && i < 1000; ++i) {
            {
                std::lock_guard hold(gui);
                history::save_history_async(path, records);
            }
            history::wait_for_history_saves(path);
        }
    });
    constexpr int CHANGES = 300;
    for (int i = 0; i < CHANGES; ++i) {
        std::lock_guard hold(gui);
        TrackResult& r = records[static_cast<std::size_t>(i)];
        r.camelot = std::to_string(1 + i % 12) + "A";
        ASSERT_TRUE(history::append_history_change(path, r.path, r));
    }
    done = true;
    saver.join();
    // The list saved last may predate the last changes: the journal holds them.
    const history::HistoryRead read = history::read_history(path);
    EXPECT_TRUE(read.complete);
    ASSERT_EQ(read.records.size(), records.size());
    std::map<std::string, std::string> keys;
    for (const auto& r : read.records) keys[r.path] = r.camelot;
    for (const auto& r : records) EXPECT_EQ(keys[r.path], r.camelot) << r.path;
}

TEST(HistoryPath, DefaultLiesInTheUserDataFolder)
{
    QTemporaryDir home;
    const char* old = std::getenv("XDG_DATA_HOME");
    const std::string saved = old ? old : "";
    setenv("XDG_DATA_HOME", home.path().toUtf8().constData(), 1);
    const std::string path = history::default_history_path();
    if (old) {
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    } else {
        unsetenv("XDG_DATA_HOME");
    }
    EXPECT_EQ(fs::path(path), fs::path(home.path().toStdString()) / "Velmora" / "Pellarin" / "history.json");
    EXPECT_FALSE(fs::exists(fs::path(path).parent_path()));  // looking it up creates nothing
}

// ---- a save killed half way ------------------------------------------------------------

constexpr const char* CHILD_ENV = "ZELVAR_HISTORY_KILL_CHILD";

// This test program again, to run one child test with `variable`=`value` added to the
// environment; made before the fork, so the child only has to exec it.
struct ChildRun {
    std::vector<std::string> texts;  // the environment, then the program and its filter
    std::vector<char*> envp;
    std::vector<char*> argv;
    [[noreturn]] void exec()
    {
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
};

ChildRun child_run(const char* variable, const std::string& value, const std::string& test)
{
    ChildRun run;
    for (char** e = environ; *e != nullptr; ++e) run.texts.emplace_back(*e);
    run.texts.push_back(std::string(variable) + "=" + value);
    const std::size_t environment = run.texts.size();
    run.texts.push_back(fs::read_symlink("/proc/self/exe").string());
    run.texts.push_back("--gtest_filter=" + test);
    for (std::size_t i = 0; i < run.texts.size(); ++i)
        (i < environment ? run.envp : run.argv).push_back(run.texts[i].data());
    run.envp.push_back(nullptr);
    run.argv.push_back(nullptr);
    return run;
}

std::vector<TrackResult> many(const std::string& prefix, int count)
{
    std::vector<TrackResult> out;
    for (int i = 0; i < count; ++i) {
        TrackResult r = full_record();
        r.path = prefix + std::to_string(i);
        out.push_back(std::move(r));
    }
    return out;
}

// Requests made while a save runs wait, and later ones fold into the waiting one: however the
// worker groups them, each request is answered once, with the outcome of the save that wrote
// its records.
TEST_F(History, ThreeMergedRequestsAreAnsweredOnceEach)
{
    const std::string path = list().string();
    const auto big = many("/m/", 3000);
    std::atomic<int> answers[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        std::vector<TrackResult> records = big;
        records.resize(big.size() - static_cast<std::size_t>(i));
        history::save_history_async(path, records, [&answers, i](const history::SaveOutcome& o) {
            EXPECT_TRUE(o.error.empty());
            ++answers[i];
        });
    }
    history::wait_for_history_saves(path);
    for (const auto& a : answers) EXPECT_EQ(a, 1);
    EXPECT_EQ(history::load_history(path).size(), big.size() - 2);  // the last request's records
}

// Run by the test below in a child process: saves two lists in turn until it is killed,
// touching "<list>.started" once the first save has finished.
TEST(HistoryKillChild, SavesUntilKilled)
{
    const char* path = std::getenv(CHILD_ENV);
    if (path == nullptr) GTEST_SKIP() << "helper of History.KilledSaveLeavesAReadableList";
    const auto a = many("/a/", 4000), b = many("/b/", 4000);
    history::save_history(path, b);
    write_file(std::string(path) + ".started", "");
    for (;;) {
        history::save_history(path, a);
        history::save_history(path, b);
    }
}

TEST_F(History, KilledSaveLeavesAReadableList)
{
    const std::string path = list().string();
    const auto a = many("/a/", 4000), b = many("/b/", 4000);
    history::save_history(path, a);

    ChildRun run = child_run(CHILD_ENV, path, "HistoryKillChild.SavesUntilKilled");

    for (int delay_ms : {0, 23, 71}) {
        SCOPED_TRACE(delay_ms);
        fs::remove(path + ".started");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int quiet = open("/dev/null", O_WRONLY);  // keep the helper's test log out of ours
            dup2(quiet, STDOUT_FILENO);
            run.exec();
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(path + ".started") && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own";

        const auto loaded = history::load_history(path);
        EXPECT_TRUE(loaded == a || loaded == b) << loaded.size() << " records";
        EXPECT_TRUE(set_aside_files(list()).empty());
    }
}

// ---- a full disk ------------------------------------------------------------------------

constexpr const char* FULL_DISK_ENV = "ZELVAR_HISTORY_FULL_DISK_CHILD";
// What the child runs on, so its parent can tell the two apart.
constexpr int CHILD_ON_TMPFS = 0;
constexpr int CHILD_ON_FILE_SIZE_LIMIT = 1;

// Hidden names the saves of the list made and left in `folder`.
std::vector<std::string> hidden_names_in(const fs::path& folder)
{
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().front() == '.') found.push_back(e.path().filename().string());
    return found;
}

// Run by the test below in a child process, on a small tmpfs of its own or, where none can be
// mounted, under a file size limit that stands in for it: saves that cannot write the list
// fail, again and again, as on a full data disk, and leave no hidden name behind.
TEST(HistoryFullDiskChild, FailedSavesLeaveNoHiddenNames)
{
    const char* path = std::getenv(FULL_DISK_ENV);
    if (path == nullptr) GTEST_SKIP() << "helper of History.FailedSavesOnAFullDiskLeaveNoHiddenNames";
    const fs::path folder = fs::path(path).parent_path();
    const std::vector<TrackResult> a{TrackResult{.path = "/a"}}, b{TrackResult{.path = "/b"}};
    history::save_history(path, a);
    history::save_history(path, b);  // the backup now holds a
    // A journal with room left in its last block when the disk fills.
    std::vector<TrackResult> journalled;
    const auto change = [&](int i) {
        TrackResult r = full_record();
        r.path = "/j/" + std::to_string(i);
        history::append_history_change(path, r.path, r);
        journalled.push_back(r);
    };
    change(0);
    // Whatever room is left taken by another file, as a full disk is.
    {
        std::ofstream filler(folder / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        for (int i = 0; i < 4096 && filler.write(block.data(), block.size()); ++i) filler.flush();
    }
    const auto big = many("/m/", 400);
    int failed = 0;
    for (int i = 0; i < 12; ++i) {
        try {
            history::save_history(path, big);
        } catch (const fs::filesystem_error&) {
            ++failed;
        }
    }
    EXPECT_EQ(failed, 12);
    EXPECT_EQ(hidden_names_in(folder), std::vector<std::string>{});
    // Changes journalled until the disk takes no more: the one refused leaves no part of it.
    bool refused = false;
    for (int i = 1; i < 400 && !refused; ++i) {
        try {
            change(i);
        } catch (const fs::filesystem_error&) {
            refused = true;
        }
    }
    EXPECT_TRUE(refused);
    const std::string journal = read_file(path + std::string(history::HISTORY_JOURNAL_SUFFIX));
    EXPECT_EQ(journal.back(), '\n');
    std::vector<TrackResult> expected = b;
    expected.insert(expected.end(), journalled.begin(), journalled.end());
    const history::HistoryRead read = history::read_history(path);
    EXPECT_TRUE(read.complete);
    EXPECT_EQ(read.records, expected);
    EXPECT_EQ(history::load_history(std::string(path) + std::string(history::HISTORY_BACKUP_SUFFIX)), b);
    // Room again: the next save goes through, and the backup is the list it replaced.
    fs::remove(folder / "filler");
    struct rlimit none {RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &none);
    history::save_history(path, a);
    EXPECT_EQ(history::load_history(path), a);
    EXPECT_EQ(history::load_history(std::string(path) + std::string(history::HISTORY_BACKUP_SUFFIX)), b);
    EXPECT_EQ(hidden_names_in(folder), std::vector<std::string>{});
}

TEST_F(History, FailedSavesOnAFullDiskLeaveNoHiddenNames)
{
    const fs::path disk = fs::path(dir.path().toStdString()) / "disk";
    fs::create_directories(disk);
    const std::string path = (disk / "history.json").string();
    ChildRun run = child_run(FULL_DISK_ENV, path, "HistoryFullDiskChild.FailedSavesLeaveNoHiddenNames");
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // One thread here, before the exec: the mount namespace is the whole child's.
        ::close(pipe_ends[0]);
        char kind = CHILD_ON_TMPFS;
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0) {
            // No mount allowed here: writes past 64 KiB fail instead, as the full disk's do.
            kind = CHILD_ON_FILE_SIZE_LIMIT;
            std::signal(SIGXFSZ, SIG_IGN);
            struct rlimit small {};
            ::getrlimit(RLIMIT_FSIZE, &small);
            small.rlim_cur = 64 * 1024;  // the hard limit stays, so the child can lift this
            ::setrlimit(RLIMIT_FSIZE, &small);
        }
        (void)!::write(pipe_ends[1], &kind, 1);
        ::close(pipe_ends[1]);
        run.exec();
    }
    ::close(pipe_ends[1]);
    char kind = -1;
    (void)!::read(pipe_ends[0], &kind, 1);
    ::close(pipe_ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    std::cout << (kind == CHILD_ON_TMPFS ? "on a full tmpfs\n" : "under a file size limit (no tmpfs here)\n");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed (its log is above)";
}

// What a program killed while it kept the list's bytes left beside it goes at the next
// start; every other file stays as it was.
TEST_F(History, StartRemovesHiddenNamesAKilledSaveLeft)
{
    const std::string path = list().string();
    const fs::path folder = list().parent_path();
    const std::vector<TrackResult> a{TrackResult{.path = "/a"}}, b{TrackResult{.path = "/b"}};
    history::save_history(path, a);
    history::save_history(path, b);
    const std::string backup = path + std::string(history::HISTORY_BACKUP_SUFFIX);
    const std::vector<std::string> left = {".history.json.keep-a1b2c3d4.bak", ".history.json.keep-zz99zz99.bak",
                                           ".history.json.keep-0000aaaa.unreadable-20260101-000000",
                                           ".history.json.journal.keep-q1w2e3r4.unreadable-20260101-000000"};
    for (const std::string& name : left) fs::create_hard_link(backup, folder / name);
    // Not names the saves make: kept.
    const std::vector<std::string> others = {".history.json.keep-short.bak", ".history.json.keep-A1B2C3D4.bak",
                                             ".history.json.other", ".other.keep-a1b2c3d4.bak"};
    for (const std::string& name : others) write_file(folder / name, "mine");
    fs::create_directories(folder / ".history.json.keep-f0f0f0f0.bak");  // a folder is never removed

    const history::HistoryRead read = history::read_history(path);
    EXPECT_TRUE(read.complete);
    EXPECT_EQ(read.records, b);
    for (const std::string& name : left) EXPECT_FALSE(fs::exists(folder / name)) << name;
    for (const std::string& name : others) EXPECT_EQ(read_file(folder / name), "mine") << name;
    EXPECT_TRUE(fs::is_directory(folder / ".history.json.keep-f0f0f0f0.bak"));
    EXPECT_EQ(history::load_history(backup), a);
}

// The sweep removes only the exact names the saves make, of this user, that no process has
// open. Each name below is a second name of a file (which the sweep removes whenever the name
// is its own): names that only look like one, another user's file and one another process
// holds stay.
TEST_F(History, StartLeavesNamesNotItsOwnAndFilesInUse)
{
    const std::string path = list().string();
    const fs::path folder = list().parent_path();
    history::save_history(path, {TrackResult{.path = "/a"}});
    history::save_history(path, {TrackResult{.path = "/b"}});
    const std::string backup = path + std::string(history::HISTORY_BACKUP_SUFFIX);
    enum class How { Plain, HeldOpen, OtherUser };
    const struct {
        const char* name;
        How how;
        bool goes;
    } cases[] = {
        {".history.json.keep-20261218.bak", How::Plain, true},  // digits are random characters too
        {".history.json.unreadable-20261218-101010.keep-a1b2c3d4.3", How::Plain, true},
        {".history.json.keep-20261217.bak", How::HeldOpen, false},
        {".history.json.keep-20261216.bak", How::OtherUser, false},
        {".history.json.old.keep-20261201", How::Plain, false},
        {".history.json.keep-20261201", How::Plain, false},
        {".history.json.keep-abcdefgh.bak.old", How::Plain, false},
        {".history.json.keep-abcdefgh.txt", How::Plain, false},
        {".history.json.keep-abcdefgh.unreadable-2026", How::Plain, false},
        {".history.json.keep-abcdefgh.unreadable-20261218-101010.3", How::Plain, false},
        {".history.json.journal.keep-abcdefgh.bak", How::Plain, false},
        {".history.json.mine.keep-abcdefgh.bak", How::Plain, false},
    };
    const fs::path elsewhere = fs::path(dir.path().toStdString()) / "elsewhere";
    fs::create_directories(elsewhere);
    std::vector<test_support::OpenHolder> holders;
    bool other_user = false;
    for (const auto& c : cases) {
        const fs::path at = folder / c.name;
        if (c.how == How::Plain) {
            fs::create_hard_link(backup, at);
        } else {
            // A file of its own (what is open is a file, whichever name it was opened by), with
            // a second name as the backup has.
            const fs::path own = elsewhere / c.name;
            write_file(own, "not the list's");
            if (c.how == How::OtherUser) other_user = ::chown(own.c_str(), 65534, 65534) == 0;
            fs::create_hard_link(own, at);
        }
        if (c.how != How::HeldOpen) continue;
        holders.emplace_back(at.string());
        ASSERT_TRUE(holders.back().held());
    }

    EXPECT_TRUE(history::read_history(path).complete);
    for (const auto& c : cases) {
        if (c.how == How::OtherUser && !other_user) {
            std::cout << "no other user's file can be made here: " << c.name << " not looked at\n";
            continue;
        }
        EXPECT_EQ(fs::exists(folder / c.name), !c.goes) << c.name;
    }
}

}  // namespace
