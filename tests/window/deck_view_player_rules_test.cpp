// The preview player's rules without a window or a player: times, media keys, seek presets,
// stored volumes, output entries and choices, error texts, the play button, next rows.

#include "window/deck_view_player_rules.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cmath>
#include <limits>

namespace {

using namespace deck_view;

// Whole seconds are cut, not rounded, and minutes never roll over into hours: 7325000 ms is 7325
// s, which is 122 * 60 + 5 and reads "122:05". Negative and NaN times read as the start of the
// track.
TEST(PlayerRules, PlaybackTimeText)
{
    const struct {
        double ms;
        const char* text;
    } cases[] = {
        {0, "0:00"},
        {999, "0:00"},
        {1000, "0:01"},
        {59999, "0:59"},
        {61000, "1:01"},
        {3599999, "59:59"},
        {3600000, "60:00"},
        {7325000, "122:05"},
        {-5000, "0:00"},
        {1500.9, "0:01"},
        {std::nan(""), "0:00"},
        // A 64-bit count from the player far beyond any track still gives a text, not garbage.
        {1e300, nullptr},
    };
    // The trace names the failing row by its input, and EXPECT lets the remaining rows run after a
    // failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ms);
        const QString text = format_playback_time(c.ms);
        if (c.text) {
            EXPECT_EQ(text, QString::fromUtf8(c.text));
        } else {
            // A row with a null text fixes only the shape, so the limit that huge values are held
            // to can change without touching the table.
            EXPECT_TRUE(text.contains(QLatin1Char(':')));
        }
    }
}

// A record's optional length in seconds becomes an int range in milliseconds: 215.9999 s is
// 215999.9 ms and is cut to 215999. A missing, negative or NaN length gives 0, and 1e12 s, or 1e15
// ms, stops at the largest int instead of overflowing.
TEST(PlayerRules, SeekRangeFromTheRecordDuration)
{
    const struct {
        const char* label;
        std::optional<double> seconds;
        int range;
    } cases[] = {
        {"none", std::nullopt, 0},
        {"zero", 0.0, 0},
        {"half a second", 0.5, 500},
        {"below one ms truncates to 0", 0.0004, 0},
        {"truncated, not rounded", 215.9999, 215999},
        {"negative", -3.0, 0},
        {"nan", std::nan(""), 0},
        {"beyond a slider", 1e12, std::numeric_limits<int>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(preview_seek_range_ms(c.seconds), c.range);
    }
    // The 64-bit counterpart is held to 0 through the largest int at both ends; a plain narrowing
    // of the largest qint64 would not keep its value.
    EXPECT_EQ(slider_milliseconds(-1), 0);
    EXPECT_EQ(slider_milliseconds(215000), 215000);
    EXPECT_EQ(slider_milliseconds(std::numeric_limits<qint64>::max()), std::numeric_limits<int>::max());
}

TEST(PlayerRules, MediaKeysAreLexicalAbsolutePaths)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The temporary folder may itself be reached through a link, while the system can report the
    // current directory with links resolved. Taking the canonical spelling here keeps the
    // relative-path expectation below comparable.
    const QString root = QDir(dir.path()).canonicalPath();
    // Relative keys are built from the current directory, which belongs to the whole process, so
    // the old one is kept for the end of the test.
    const QString saved = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(root));

    // No path gives an empty key, not the key of the current folder.
    EXPECT_EQ(media_path_key(QString()), QString());
    EXPECT_EQ(media_path_key(QStringLiteral("a.mp3")), root + QStringLiteral("/a.mp3"));
    EXPECT_EQ(media_path_key(QStringLiteral("/music/set/../a.mp3")), QStringLiteral("/music/a.mp3"));
    EXPECT_EQ(media_path_key(QStringLiteral("/music//./a.mp3")), QStringLiteral("/music/a.mp3"));
    EXPECT_EQ(media_path_key(QStringLiteral("/music/")), QStringLiteral("/music"));
    // Case is kept even where the file system would treat both names as one file.
    EXPECT_NE(media_path_key(QStringLiteral("/music/A.mp3")), media_path_key(QStringLiteral("/music/a.mp3")));

    // A link keeps its own key: nothing is looked up on disk.
    QFile target(root + QStringLiteral("/real.wav"));
    // The target has to exist: only then would a lookup on disk turn the link into real.wav and
    // make the two keys equal.
    ASSERT_TRUE(target.open(QIODevice::WriteOnly));
    target.close();
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/real.wav"), root + QStringLiteral("/link.wav")));
    EXPECT_NE(media_path_key(root + QStringLiteral("/link.wav")), media_path_key(root + QStringLiteral("/real.wav")));
    // Neither "gone" nor missing.wav exists, yet ".." still folds, because the path is cleaned as
    // text. A canonical path would come back empty here.
    EXPECT_EQ(media_path_key(root + QStringLiteral("/gone/../missing.wav")), root + QStringLiteral("/missing.wav"));

    // Leave the temporary folder before its owner deletes it; some systems refuse to remove a
    // directory in use.
    QDir::setCurrent(saved);
}

// Readable values are held to 0..100 and unreadable ones fall back to 75. Text must be a whole
// number, so "80.5" falls back, while a stored number loses its fraction: 57.9 gives 57.
TEST(PlayerRules, StoredVolume)
{
    const struct {
        const char* label;
        QVariant stored;
        int volume;
    } cases[] = {
        {"absent", QVariant(), 75},
        {"above", 150, 100},
        {"below", -3, 0},
        {"text", QStringLiteral("80"), 80},
        {"text with blanks", QStringLiteral(" 42 "), 42},
        {"text with a fraction", QStringLiteral("80.5"), 75},
        {"letters", QStringLiteral("loud"), 75},
        {"empty text", QString(), 75},
        {"number with a fraction", 57.9, 57},
        {"negative fraction", -0.5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(stored_preview_volume(c.stored), c.volume);
    }
    EXPECT_EQ(clamp_preview_volume(101), 100);
    EXPECT_EQ(clamp_preview_volume(-1), 0);
    EXPECT_EQ(clamp_preview_volume(57), 57);
}

TEST(PlayerRules, OutputEntriesAndTheStoredChoice)
{
    // Even without devices there is one entry, the system default, whose -1 is no device index.
    const auto none = output_entries(QString(), {});
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0], (OutputEntry{QStringLiteral("Mặc định hệ thống · Loa mặc định hệ thống"), -1}));

    // The list covers the awkward descriptions: a duplicate, an empty one, and one equal to the
    // word that stands for the default choice.
    const QStringList devices{QStringLiteral("Speakers"), QString(), QStringLiteral("Speakers"),
                              QStringLiteral("system_default")};
    const auto entries = output_entries(QStringLiteral("Speakers"), devices);
    // Entry 0 is the default, so device i sits at entry i + 1 and carries i as its data. A
    // nameless device is numbered from its place in the list: index 1 is shown with a 2.
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0], (OutputEntry{QStringLiteral("Mặc định hệ thống · Speakers"), -1}));
    EXPECT_EQ(entries[1], (OutputEntry{QStringLiteral("Speakers"), 0}));
    EXPECT_EQ(entries[2], (OutputEntry{QStringLiteral("Thiết bị âm thanh 2"), 1}));
    EXPECT_EQ(entries[3], (OutputEntry{QStringLiteral("Speakers"), 2}));

    const struct {
        const char* wanted;
        int entry;
    } wanted[] = {
        {"Speakers", 3},             // the later of two equal names wins
        {"Thiết bị âm thanh 2", 2},  // a listed text matches whatever made it
        {"Thiết bị âm thanh", 0},    // what a nameless device is remembered as matches nothing
        {"system_default", 0},       // even though a device is described so
        {"Headphones", 0},           // gone
        {"speakers", 0},             // exact text only
        {"Mặc định hệ thống · Speakers", 0},
    };
    for (const auto& w : wanted) {
        SCOPED_TRACE(w.wanted);
        EXPECT_EQ(wanted_output_entry(QString::fromUtf8(w.wanted), entries), w.entry);
    }

    // A nameless device is remembered by its id too: rebuilding the list keeps it chosen.
    const QList<QByteArray> ids{"alsa_output.speakers", "alsa_output.usb", "bluez.speakers", "virtual"};
    // The ids run parallel to the devices, not to the entries: the nameless device has index 1, so
    // its id is the second one and its entry is 2. The id counts only when the stored name is the
    // generic nameless one.
    const struct {
        const char* wanted;
        const char* id;
        int entry;
    } by_id[] = {
        {"Thiết bị âm thanh", "alsa_output.usb", 2},  // the nameless device, wherever it is listed
        {"Thiết bị âm thanh", "gone.device", 0},      // unplugged: the default entry
        {"Thiết bị âm thanh", "", 0},                 // stored before ids were
        {"Speakers", "alsa_output.usb", 3},           // a named choice goes by its name
        {"Headphones", "alsa_output.usb", 0},         // and only by its name
        {"system_default", "alsa_output.usb", 0},
    };
    for (const auto& w : by_id) {
        SCOPED_TRACE(std::string(w.wanted) + " / " + w.id);
        EXPECT_EQ(wanted_output_entry(QString::fromUtf8(w.wanted), entries, QByteArray(w.id), ids), w.entry);
    }
}

// An entry's data is turned into a device index, a text to show and a name to remember. Data that
// is missing, -1 or past the end (2 with two devices) gives no index and "system_default", which
// wanted_output_entry maps back to entry 0. A nameless device is remembered without its list
// number, since that number depends on its position.
TEST(PlayerRules, ApplyingAnEntry)
{
    const QStringList devices{QStringLiteral("Speakers"), QString()};
    const OutputChoice fallback{std::nullopt, QStringLiteral("Mặc định hệ thống"), QStringLiteral("system_default")};
    const struct {
        const char* label;
        std::optional<int> data;
        OutputChoice choice;
    } cases[] = {
        {"default entry", -1, fallback},
        {"no entry", std::nullopt, fallback},
        {"beyond the list", 2, fallback},
        {"device", 0, {0, QStringLiteral("Speakers"), QStringLiteral("Speakers")}},
        {"nameless device", 1, {1, QStringLiteral("Thiết bị âm thanh"), QStringLiteral("Thiết bị âm thanh")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(output_choice(c.data, devices), c.choice);
    }
}

TEST(PlayerRules, FalseEndOfMediaRightAfterALoad)
{
    // Each report holds, in order, the position, whether the file had played, whether the record
    // says it is empty, the length the player knows, and the restarts so far. Having played
    // outweighs a position of 0, and a known length outweighs an empty record. The restart limit
    // keeps a file that ends at once from being restarted forever; the third row needs that limit
    // to be above 1.
    const struct {
        const char* label;
        EndOfMediaReport report;
        bool false_end;
    } cases[] = {
        {"at 0, nothing reported yet", {0, false, false, 0, 0}, true},
        {"at 0, the player knows a length", {0, false, false, 3000, 0}, true},
        {"record without a length", {0, false, false, 0, 1}, true},
        {"the real end of a played file", {3000, true, false, 3000, 0}, false},
        {"at 0 after the file had played", {0, true, false, 3000, 0}, false},
        {"an empty file", {0, false, true, 0, 0}, false},
        {"the record says empty, the player knows better", {0, false, true, 2500, 0}, true},
        {"restarted as often as allowed", {0, false, false, 0, MAX_FALSE_END_RESTARTS}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(is_false_end_of_media(c.report), c.false_end);
    }
}

TEST(PlayerRules, ErrorTextButtonLookAndNextRow)
{
    // The player's own message comes first, then the name of the error, then a generic text, so
    // the user never sees a blank error.
    EXPECT_EQ(playback_error_text(QStringLiteral("Could not open file"), QStringLiteral("ResourceError")),
              QStringLiteral("Could not open file"));
    EXPECT_EQ(playback_error_text(QString(), QStringLiteral("FormatError")), QStringLiteral("FormatError"));
    EXPECT_EQ(playback_error_text(QString(), QString()), QStringLiteral("Không rõ lỗi"));

    // The flag is true only while playing; paused and stopped share false and differ in their
    // text.
    EXPECT_EQ(play_button_look(QMediaPlayer::PlayingState), (PlayButtonLook{true, QStringLiteral("Tạm dừng")}));
    EXPECT_EQ(play_button_look(QMediaPlayer::PausedState), (PlayButtonLook{false, QStringLiteral("Phát tiếp")}));
    EXPECT_EQ(play_button_look(QMediaPlayer::StoppedState), (PlayButtonLook{false, QStringLiteral("Nghe thử")}));

    // The next row wraps from the last to the first, and -1 as current means none yet. A stale
    // current row restarts at 0: 7 of 3 must not become (7 + 1) % 3 = 2. With no rows the answer
    // is -1, which also rules out a division by zero.
    const struct {
        int current, rows, next;
    } rows[] = {{-1, 3, 0}, {0, 3, 1}, {2, 3, 0}, {0, 1, 0}, {-1, 0, -1}, {7, 3, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.current << " of " << r.rows);
        EXPECT_EQ(next_preview_row(r.current, r.rows), r.next);
    }

    // A width of zero or less gives no elide width at all, while a small positive one is raised to
    // 20 and larger ones pass unchanged.
    EXPECT_EQ(now_playing_elide_width(0), std::nullopt);
    EXPECT_EQ(now_playing_elide_width(-4), std::nullopt);
    EXPECT_EQ(now_playing_elide_width(10), 20);
    EXPECT_EQ(now_playing_elide_width(180), 180);
}

}  // namespace
