// Import rules without a window: path expansion, relink likeness and matching, the quality
// cache test, the earlier-rename name test and the texts of the close question and restore.

#include "window/deck_view_import_rules.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "import_fixture.h"
#include "scan/quality.h"
#include "tags/file_ops.h"
#include "tags/metadata.h"
#include "tags/metadata_internal.h"

namespace {

using namespace deck_view;

void touch(const QString& path)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x");
}

QStringList names(const QStringList& paths)
{
    QStringList out;
    for (const QString& p : paths) out << QFileInfo(p).fileName();
    return out;
}

TEST(ExpandAudioPaths, FolderWalkFiltersSortsByNameAndResolves)
{
    QTemporaryDir dir;
    const QString root = dir.path();
    for (const char* name : {"music/Track.MP3", "music/b.Flac", "music/notes.txt", "music/cover.jpg", "music/sub/c.ogg",
                             "music/.hidden/d.AIF", "loose.wma"})
        touch(root + "/" + name);
    // A link to the file and a link loop of folders: one entry for the file, no endless walk.
    ASSERT_EQ(symlink((root + "/music/b.Flac").toUtf8().constData(), (root + "/music/link.flac").toUtf8().constData()),
              0);
    ASSERT_EQ(symlink((root + "/music").toUtf8().constData(), (root + "/music/sub/loop").toUtf8().constData()), 0);

    const QStringList found =
        expand_audio_paths({root + "/music", root + "/music/Track.MP3", root + "/loose.wma", root + "/missing.mp3"});
    EXPECT_EQ(names(found), (QStringList{"b.Flac", "c.ogg", "d.AIF", "Track.MP3"}));
    for (const QString& path : found) EXPECT_EQ(path, QFileInfo(path).canonicalFilePath());
}

TEST(ExpandAudioPaths, CopiesLeftByAnInterruptedWriteAreNoTracks)
{
    QTemporaryDir dir;
    const QString root = dir.path();
    for (const char* name : {"Artist 29 - Title 29.mp3", ".Artist 29 - Title 29.tarnov-63vqlw5g.mp3",
                             ".b.tarnov-copy-0a1b2c3d.flac", ".other program.mp3", ".c.tarnov-backup.wav"})
        touch(root + "/" + name);
    // Given directly too: a leftover is no track whichever way it comes.
    const QStringList found = expand_audio_paths({root, root + "/.b.tarnov-copy-0a1b2c3d.flac"});
    EXPECT_EQ(names(found), (QStringList{".c.tarnov-backup.wav", ".other program.mp3", "Artist 29 - Title 29.mp3"}));
}

// Root reads every folder through its capabilities to pass over permission bits. Capabilities
// belong to a thread, so one thread can give those two up and read as an ordinary user would,
// leaving the rest of the process as it was. False where that cannot be done.
bool drop_permission_overrides_in_this_thread()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    // From the permitted set too: access() lends root its permitted capabilities back.
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        data[cap / 32].effective &= ~(1u << (cap % 32));
        data[cap / 32].permitted &= ~(1u << (cap % 32));
    }
    return syscall(SYS_capset, &header, data) == 0;
}

// One folder holds our leftovers and everything that only looks like one. A sweep whose start
// lies before the files were made removes nothing (they are this run's); one whose start lies
// after them removes exactly our copies.
TEST(StaleTemporaryCopies, OnlyOurOwnCopiesOlderThanTheStartGo)
{
    QTemporaryDir dir;
    const QString root = dir.path() + "/music";
    const QDateTime before_files = QDateTime::currentDateTimeUtc().addSecs(-3600);
    struct Case {
        const char* label;
        const char* name;
        bool removed_when_stale;
    } cases[] = {
        {"the tag writer's copy", ".Short 9.tarnov-4otznm8d.wav", true},
        {"the file copier's copy", ".b.tarnov-copy-0a1b2c3d.flac", true},
        {"a copy in a subfolder", "sub/.deep.tarnov-abcdefgh.mp3", true},
        {"random part of digits only", ".x.tarnov-00000000.m4a", true},
        {"the track itself", "Short 9.wav", false},
        {"7 random characters", ".Short 9.tarnov-4otznm8.wav", false},
        {"9 random characters", ".Short 9.tarnov-4otznm8dx.wav", false},
        {"upper-case random characters", ".Short 9.tarnov-4OTZNM8D.wav", false},
        {"another extension", ".Short 9.tarnov-4otznm8d.txt", false},
        {"a suffix after the extension", ".Short 9.tarnov-4otznm8d.wav.part", false},
        {"no leading dot", "Short 9.tarnov-4otznm8d.wav", false},
        {"another infix", ".Short 9.tarnov-backup-4otznm8d.wav", false},
        {"another program's hidden file", ".Short 9.wav", false},
    };
    for (const auto& c : cases) touch(root + "/" + c.name);
    // A folder and a link with our copy's name are not our copies.
    const QString folder = root + "/.folder.tarnov-abcdefgh.wav";
    touch(folder + "/inside.wav");
    const QString link = root + "/.link.tarnov-abcdefgh.wav";
    ASSERT_EQ(symlink((root + "/Short 9.wav").toUtf8().constData(), link.toUtf8().constData()), 0);
    // The copier gives its copy the source's modification time before placing it: a copy made
    // now may carry a time long before the start.
    const QString dated = root + "/.dated.tarnov-copy-zz99zz99.mp3";
    touch(dated);
    const struct timeval old_times[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01
    ASSERT_EQ(utimes(dated.toUtf8().constData(), old_times), 0);

    const PathExpansion walk = expand_audio_paths_and_leftovers({root});
    EXPECT_TRUE(walk.temporary_copies.contains(root + "/.Short 9.tarnov-4otznm8d.wav"));
    EXPECT_FALSE(walk.temporary_copies.contains(folder));
    for (const QString& file : walk.audio_files) EXPECT_FALSE(walk.temporary_copies.contains(file));

    // This run's copies, the dated one included.
    EXPECT_EQ(remove_stale_temporary_copies(walk.temporary_copies, before_files), 0);
    for (const auto& c : cases) EXPECT_TRUE(QFileInfo::exists(root + "/" + c.name)) << c.label;
    EXPECT_TRUE(QFileInfo::exists(dated));

    // Tried on every entry, not only the walk's, so a mistaken candidate is refused here too.
    QStringList everything{folder, link, dated};
    for (const auto& c : cases) everything << root + "/" + c.name;
    const QDateTime after_files = QDateTime::currentDateTimeUtc().addSecs(3600);
    EXPECT_EQ(remove_stale_temporary_copies(everything, after_files), 5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(QFileInfo::exists(root + "/" + c.name), !c.removed_when_stale);
    }
    EXPECT_FALSE(QFileInfo::exists(dated));
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_TRUE(QFileInfo::exists(folder + "/inside.wav"));
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(root + "/Short 9.wav"));
}

// The clock the sweep compares with can run ahead of the times the file system gives new
// files (a clock set back after the start, a volume that keeps its own): a copy the program is
// writing then looks older than the start. Swept in the middle of the write, the copy is not
// touched and the write ends well, while a true leftover beside it still goes.
TEST(StaleTemporaryCopies, ASweepDuringAWriteOfTheSameFolderLeavesItsCopy)
{
    QTemporaryDir dir;
    const QString folder = dir.path() + "/music";
    const QString track = folder + "/Song.wav";
    ASSERT_TRUE(import_test::write_track(track, 0.5));
    const QString leftover = folder + "/.Old.tarnov-abcdefgh.wav";
    const auto sweep = [&] {
        touch(leftover);
        return remove_stale_temporary_copies_in({folder}, QDateTime::currentDateTimeUtc().addSecs(3600));
    };
    struct Case {
        const char* label;
        std::function<void(const std::function<void()>& during)> write;
    } cases[] = {
        {"the tag writer",
         [&](const std::function<void()>& during) {
             metadata::internal::_set_copy_written_hook([during](const std::string&) { during(); });
             models::TrackResult record{.path = track.toStdString()};
             record.bpm = 120.0;
             record.camelot = "8A";
             record.musical_key = "A Minor";
             record.energy = 6;
             metadata::write_tags(record);
             metadata::internal::_set_copy_written_hook({});
         }},
        {"the file copier",
         [&](const std::function<void()>& during) {
             file_ops::_set_fault_hook([during](std::string_view step, const std::string&) {
                 if (step == "copied") during();
             });
             file_ops::copy_to_free_name(track.toStdString(), (folder + "/Copy.wav").toStdString());
             file_ops::_set_fault_hook({});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        int swept = -1;
        QStringList during_write;
        try {
            c.write([&] {
                during_write = QDir(folder).entryList(QDir::Files | QDir::Hidden);
                swept = sweep();
            });
        } catch (const std::exception& error) {
            ADD_FAILURE() << "the write failed: " << error.what();
        }
        metadata::internal::_set_copy_written_hook({});
        file_ops::_set_fault_hook({});
        EXPECT_EQ(during_write.size(), 2) << during_write.join(", ").toStdString();  // the track and its copy
        EXPECT_EQ(swept, 1);
        EXPECT_FALSE(QFileInfo::exists(leftover));
        // Nothing hidden is left: the write put its copy in place.
        EXPECT_EQ(QDir(folder).entryList(QDir::Hidden | QDir::Files).filter(QStringLiteral(".tarnov-")), QStringList());
    }
    EXPECT_TRUE(QFileInfo::exists(folder + "/Copy.wav"));
}

TEST(ExpandAudioPaths, UnreadableSubfolderIsSkipped)
{
    QTemporaryDir dir;
    touch(dir.path() + "/a.wav");
    touch(dir.path() + "/locked/b.wav");
    const QByteArray locked = (dir.path() + "/locked").toUtf8();
    ASSERT_EQ(chmod(locked.constData(), 0), 0);
    QStringList found;
    std::string skipped;
    // The walk in a thread of its own, which reads as an unprivileged user even under root.
    std::thread reader([&] {
        if (geteuid() == 0 && !drop_permission_overrides_in_this_thread()) {
            skipped = "root reads every folder, and this thread cannot give that up";
            return;
        }
        if (DIR* opened = opendir(locked.constData())) {
            closedir(opened);
            skipped = "this thread still reads the locked folder";
            return;
        }
        found = expand_audio_paths({dir.path()});
    });
    reader.join();
    chmod(locked.constData(), 0755);
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    EXPECT_EQ(names(found), QStringList{"a.wav"});
}

TEST(RelinkRules, NameSignatures)
{
    const struct {
        const char* name;
        const char* signature;
    } cases[] = {
        {"Artist - Title (Extended Mix) [8A - 128 BPM].mp3", "artist title extended mix"},
        {"08A - 126 - Song Name (Radio Edit).mp3", "song name radio edit"},
        {"Đêm Nay 12B 124 Key.mp3", "em nay"},
        {"Song Name 128.5bpm.mp3", "song name 5bpm"},
        {"Song Name 128.5 bpm.mp3", "song name"},
        {"Track 100 Miles.flac", "track miles"},
        {"Intro (Key 4B Energy 7).wav", "intro 7"},
        {"8A - 128.mp3", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(relink_name_signature(QStringLiteral("/x/") + QString::fromUtf8(c.name)),
                  QString::fromUtf8(c.signature));
    }
}

TEST(RelinkRules, NameAndDurationScores)
{
    EXPECT_DOUBLE_EQ(relink_name_score("/a/Song Name (Radio Edit).mp3", "/b/Song Name.mp3"), 0.97);
    EXPECT_DOUBLE_EQ(relink_name_score("/a/Luna Park - Night Drive.mp3", "/b/Night Drive - Luna Park.mp3"), 1.0);
    EXPECT_DOUBLE_EQ(relink_name_score("/a/abcd efgh.mp3", "/b/abce efgi.mp3"), 0.0);
    EXPECT_DOUBLE_EQ(relink_name_score("/a/8A - 128.mp3", "/b/8A - 128.mp3"), 0.0);

    EXPECT_NEAR(*relink_duration_score(300.0, 303.0), 0.6, 1e-12);
    EXPECT_NEAR(*relink_duration_score(60.0, 61.0), 0.5, 1e-12);
    EXPECT_DOUBLE_EQ(*relink_duration_score(300.0, 310.0), 0.0);
    EXPECT_FALSE(relink_duration_score(0.0, 10.0));
    EXPECT_FALSE(relink_duration_score(std::nullopt, 10.0));
    EXPECT_FALSE(relink_duration_score(10.0, std::nullopt));

    EXPECT_NEAR(relink_combined_score(1.0, 0.6), 0.888, 1e-12);
    EXPECT_DOUBLE_EQ(relink_combined_score(1.0, std::nullopt), 1.0);
    EXPECT_NEAR(sequence_ratio("abcd", "bcde"), 0.75, 1e-12);
}

TEST(RelinkRules, MatchingGivesEachFileOnceAndNeverATrackedOne)
{
    const DurationReader no_duration = [](const QString&) { return std::optional<double>(); };
    // Two missing records with one signature and one such file: the first one gets it.
    auto matches =
        find_relink_matches({{"/old/Song.mp3", "/old/Song.mp3", {}}, {"/old2/Song.mp3", "/old2/Song.mp3", {}}},
                            {"/new/Song.mp3", "/new/Other.mp3"}, {}, no_duration);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0], (std::pair<QString, QString>{"/old/Song.mp3", "/new/Song.mp3"}));

    // A file another listed track uses is never offered.
    matches = find_relink_matches({{"/old/Song.mp3", "/old/Song.mp3", {}}}, {"/new/Song.mp3"}, {"/new/Song.mp3"},
                                  no_duration);
    EXPECT_TRUE(matches.empty());

    // Two equal signatures: the durations decide (the reader is asked only for those).
    QStringList asked;
    const DurationReader durations = [&](const QString& p) {
        asked << p;
        return std::optional<double>(p.contains("b/") ? 200.0 : 100.0);
    };
    matches =
        find_relink_matches({{"/old/Song.mp3", "/old/Song.mp3", 200.0}}, {"/a/Song.mp3", "/b/Song.mp3"}, {}, durations);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].second, "/b/Song.mp3");
    EXPECT_EQ(asked.size(), 2);
}

TEST(QualityCache, CurrentOnlyForSameVersionSizeAndTime)
{
    QTemporaryDir dir;
    const QString path = dir.path() + "/a.wav";
    touch(path);
    struct stat st {};
    ASSERT_EQ(stat(path.toUtf8().constData(), &st), 0);
    const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
    const models::AudioQuality current{.quality_analysis_version = quality::QUALITY_ANALYSIS_VERSION,
                                       .source_size = st.st_size,
                                       .source_mtime_ns = mtime};
    auto older = current;
    older.quality_analysis_version = 2;
    auto bigger = current;
    bigger.source_size = st.st_size + 1;
    auto later = current;
    later.source_mtime_ns = mtime + 1;
    // Low verdicts of the same scan version: one measured at an edge, one that only marks
    // where a fading spectrum crossed a level, which the scan no longer gives.
    auto edge_low = current;
    edge_low.nyquist_hz = 22050.0;
    edge_low.spectral_cutoff_hz = 16000.0;
    edge_low.reason = "Phổ cao suy giảm liên tục dưới ngưỡng; có thể do nguồn nén/chuyển đổi hoặc lọc chủ động.";
    auto faded_low = edge_low;
    faded_low.spectral_cutoff_hz = 17030.0;
    faded_low.reason = "Phổ âm thanh không còn năng lượng đáng kể trên ngưỡng yêu cầu.";
    auto rate_low = edge_low;
    rate_low.nyquist_hz = rate_low.spectral_cutoff_hz = 11025.0;
    rate_low.reason = "Sample rate giới hạn phổ ở 11.025 kHz";
    const struct {
        const char* label;
        models::AudioQuality quality;
        std::string path;
        bool expected;
    } cases[] = {
        {"matching", current, path.toStdString(), true},
        {"older scan", older, path.toStdString(), false},
        {"one byte more", bigger, path.toStdString(), false},
        {"one ns later", later, path.toStdString(), false},
        {"low at an edge", edge_low, path.toStdString(), true},
        {"low where a fade crossed a level", faded_low, path.toStdString(), false},
        {"low by its sample rate", rate_low, path.toStdString(), true},
        {"pending placeholder", models::AudioQuality{.state = "pending"}, path.toStdString(), false},
        {"file gone", current, (dir.path() + "/gone.wav").toStdString(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(quality_cache_is_current(c.quality, c.path), c.expected);
    }
}

TEST(AutoRenameRules, StemMatchesTheRenamersNumbering)
{
    const struct {
        const char* stem;
        bool expected;
    } cases[] = {{"Song - 8A - 128", true},     {"Song - 8A - 128 (2)", true},   {"Song - 8A - 128 (12)", true},
                 {"Song - 8A - 128 ()", false}, {"Song - 8A - 128 (2a)", false}, {"Song - 8A - 1280", false},
                 {"song - 8A - 128", false},    {"Song - 8A - 128(2)", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stem);
        EXPECT_EQ(stem_matches_rename(QString::fromUtf8(c.stem), QStringLiteral("Song - 8A - 128")), c.expected);
    }
}

TEST(ImportTexts, CloseQuestionListsSixNames)
{
    QStringList six{"1.mp3", "2.mp3", "3.mp3", "4.mp3", "5.mp3", "6.mp3"};
    EXPECT_EQ(close_question_text(six),
              "Có 6 file chưa được ghi tag/đổi tên vào file thật:\n\n• 1.mp3\n• 2.mp3\n• 3.mp3\n• 4.mp3\n• 5.mp3\n"
              "• 6.mp3\n\nBạn có muốn lưu trước khi thoát không?");
    EXPECT_TRUE(close_question_text(six + QStringList{"7.mp3"}).contains("• 6.mp3\n… và 1 file khác\n\n"));
    EXPECT_FALSE(close_question_text(six + QStringList{"7.mp3"}).contains("• 7.mp3"));
}

TEST(ImportTexts, AnalysisEndCountsFailuresAndScansStillRunning)
{
    EXPECT_EQ(analysis_end_text(13, 0), QString::fromUtf8("Hoàn tất · 13 bài đã phân tích"));
    EXPECT_EQ(analysis_end_text(13, 2), QString::fromUtf8("Hoàn tất · 13 bài đã phân tích · 2 bài lỗi"));
    EXPECT_EQ(analysis_end_text(13, 2, 3),
              QString::fromUtf8("Hoàn tất · 13 bài đã phân tích · 2 bài lỗi · 3 bài không ghi tag (file AAC trần "
                                "không chứa tag)"));
    EXPECT_EQ(with_quality_scans(analysis_end_text(1500, 0), 1090),
              QString::fromUtf8("Hoàn tất · 1500 bài đã phân tích · đang quét chất lượng, còn 1090 bài"));
    EXPECT_EQ(with_quality_scans(QString::fromUtf8("Đã xử lý 3/15"), 0), QString::fromUtf8("Đã xử lý 3/15"));
}

TEST(ImportTexts, RestoreAndRelinkResults)
{
    EXPECT_EQ(restore_status_text(12, 3, 0, 2),
              "Đã khôi phục lịch sử · 12 bài · 3 bài cần phân tích · 2 file không còn ở vị trí cũ");
    EXPECT_EQ(restore_status_text(2, 0, 0, 2), "Đã khôi phục lịch sử · 2 bài · 2 file không còn ở vị trí cũ");
    EXPECT_EQ(restore_status_text(26, 0, 9, 0), "Đã khôi phục lịch sử · 26 bài · 9 bài lỗi");
    EXPECT_EQ(restore_status_text(14, 3, 9, 2),
              "Đã khôi phục lịch sử · 14 bài · 3 bài cần phân tích · 9 bài lỗi · 2 file không còn ở vị trí cũ");
    EXPECT_EQ(relink_result_text({}, 0), "Không tìm thấy file phù hợp.");
    EXPECT_EQ(relink_result_text({}, 2), "\nChưa tìm thấy 2 file. Có thể chọn lại một thư mục khác.");
    std::vector<std::pair<QString, QString>> eleven(11, {"a.mp3", "b.mp3"});
    EXPECT_EQ(relink_result_text(eleven, 0).count("✓ a.mp3  →  b.mp3"), 8);
}

// The box after an incomplete read says what was found, what came back of what, and promises
// a kept copy only where the next save makes one.
TEST(ImportTexts, IncompleteReadBoxSaysWhatWasFound)
{
    const QString list = "/data/Velmora/history.json";
    const QString kept_list = "Lần lưu tới sẽ giữ nguyên bản danh sách cũ, cả phần không đọc được,";
    const QString kept_journal = "Lần lưu tới sẽ giữ nguyên nhật ký thay đổi";
    const QString aside = "\".unreadable-…\", trong thư mục:\n/data/Velmora";
    const QString backup = "chép lại cả \"history.json\" lẫn \"history.json.journal\"";
    const struct {
        const char* label;
        history::HistoryFindings found;
        int restored;
        QStringList says;
        QStringList never;
    } cases[] = {
        {"list damaged",
         {.list_damaged = true, .listed = 90},
         62,
         {"Danh sách bài đã lưu bị hỏng", "Đã khôi phục được 62 trong số 90 bài", kept_list, aside, backup},
         {"nhật ký thay đổi", list + ".journal"}},
        {"list missing beside its journal",
         {.list_lost = true},
         6,
         {"Không tìm thấy danh sách bài đã lưu", "Đã khôi phục được 6 bài từ nhật ký.", backup},
         {".unreadable-", "trong số"}},
        {"a folder as the journal",
         {.journal_unreadable = true, .journal_folder = true, .listed = 90},
         90,
         {"một thư mục đang chiếm tên", list + ".journal\n", "Đã khôi phục được 90 trong số 90 bài", kept_journal,
          aside},
         {"bị hỏng hoặc thiếu", "bản danh sách cũ", backup}},
        {"journal not readable",
         {.journal_unreadable = true, .listed = 4},
         4,
         {list + ".journal", kept_journal},
         {"thư mục đang"}},
        {"journal lines of another list or a copy",
         {.journal_unmatched = 5, .listed = 90},
         90,
         {"5 thay đổi trong nhật ký không khớp", kept_journal, aside},
         {"bản danh sách cũ", backup}},
        {"list and journal damaged",
         {.list_damaged = true, .journal_unmatched = 1, .listed = 3},
         5,  // the journal brought back two tracks the damaged list lost
         {"Lần lưu tới sẽ giữ nguyên bản danh sách cũ và nhật ký thay đổi", "Đã khôi phục được 5 bài.", backup},
         {"trong số"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const QString text = history_read_incomplete_text(c.found, c.restored, list);
        for (const QString& part : c.says)
            EXPECT_TRUE(text.contains(part)) << part.toStdString() << "\n" << text.toStdString();
        for (const QString& part : c.never)
            EXPECT_FALSE(text.contains(part)) << part.toStdString() << "\n" << text.toStdString();
    }
}

TEST(PromotionLink, OnlyPlainHttpsOnTrustedHosts)
{
    const QStringList trusted{"olvane.com"};
    const struct {
        const char* url;
        bool accepted;
    } cases[] = {
        {"https://olvane.com/sale", true},   {" HTTPS://Olvane.COM./sale ", true},
        {"http://olvane.com/sale", false},   {"https://evil.example/sale", false},
        {"https://user@olvane.com/", false}, {"https://olvane.com:8443/", false},
        {"https://olvane.com/\x01x", false}, {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(validated_promotion_url(QString::fromUtf8(c.url), trusted).has_value(), c.accepted);
    }
}

}  // namespace
