// The automatic fix's planning without a window: the name a rename by pattern gives a track
// (from which base, past which taken names) and the plan the writer is handed.

#include "window/auto_fix.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QTemporaryDir>
#include <optional>

#include "support/qt_app.h"
#include "tags/metadata.h"

namespace {

// The first pattern: "{filename} - {key} - {bpm}".
const QString PATTERN =
    QString::fromUtf8(metadata::PATTERNS[0].first.data(), static_cast<qsizetype>(metadata::PATTERNS[0].first.size()));

// Energy is fixed at 5, and original_path and auto_rename keep their defaults. A case that needs a
// first name or a rename note has to set it on the record itself, as the planning test does for
// `previous` and `now`.
models::TrackResult analysed(const QString& path, double bpm, const char* camelot)
{
    return models::TrackResult{.path = path.toStdString(), .bpm = bpm, .camelot = camelot, .energy = 5};
}

// The file name the pattern gives `values` from the base stem `base` (the renamer's own text).
QString named(const QString& folder, const QString& base, double bpm, const char* camelot)
{
    // This path gives only the folder and the extension; the stem comes from `base`, so the x
    // never shows. With "Song", 128.0 and "8A" the result is "Song - 8A - 128.wav" in `folder`.
    const models::TrackResult values = analysed(folder + "/x.wav", bpm, camelot);
    return QString::fromStdString(
        metadata::build_renamed_path(values, PATTERN.toStdString(), false, base.toStdString()));
}

bool touch(const QString& path)
{
    // Opening for writing creates an empty file, or empties the one already there, and the QFile
    // closes it on return. An empty file is enough because these tests ask about names, not about
    // audio.
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

// Each case starts from a folder of its own files only (links to nothing included).
void empty(const QString& folder)
{
    // QDir::Files alone skips a symlink whose target is missing; QDir::System brings those in.
    // Left behind, such a link would be followed by the next case's touch(), which would create
    // the link's target instead of a plain file.
    for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::System)) QFile::remove(folder + "/" + name);
}

// The members stand in the order they need each other: `writes` takes the address of `context`,
// and `fix` is handed `results`, `writes` and `history_path`. Declaring `fix` earlier would hand
// it members not yet constructed. A new Planner for each case also starts with no listed key and
// no promised name.
struct Planner {
    QObject context;
    deck_view::TrackList results;
    track_writes::TrackWrites writes{&context};
    QString history_path;
    auto_fix::AutoFix fix;

    explicit Planner(const QString& folder)
        : history_path(folder + "/history.json"), fix(results, writes, history_path, window())
    {
    }
    // Static because it runs in the constructor's initializer list and needs no member. The
    // answers have to agree with what named() and the direct _free_rename_path calls pass (no
    // padding, "camelot", "numeric"), or the expected names would differ from the planned ones.
    static auto_fix::Window window()
    {
        auto_fix::Window w;
        w.pattern = [] { return PATTERN; };
        w.zero_pad = [] { return false; };
        w.key_format = [] { return QStringLiteral("camelot"); };
        w.energy_format = [] { return QStringLiteral("numeric"); };
        w.energy_target = [] { return QStringLiteral("comment"); };
        w.warning = [](const QString&, const QString&) {};
        return w;
    }
};

TEST(AutoFix, PlanRenamesFromTheBaseAnEarlierRenameStartedFrom)
{
    test_support::qt_app();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.path();
    const QString song = folder + "/Song.wav";
    const QString song_8a = named(folder, "Song", 128.0, "8A");
    struct Case {
        const char* label;
        QString file;                            // the track's file (made on disk)
        std::optional<QString> original;         // the record's first name
        std::optional<models::TrackResult> was;  // the values the record held before
        std::optional<models::AutoRename> note;
        QStringList also_on_disk;
        models::TrackResult now;  // the analysis (its path: the file)
        QString expected;         // the destination; empty: no rename
    };
    const QString numbered = QFileInfo(song_8a).path() + "/" + QFileInfo(song_8a).completeBaseName() + " (2).wav";
    // In the fourth case "Song - 8A - 128.wav" was first "Song.wav" and held 128 and 8A; with 126
    // and 9A it must become "Song - 9A - 126.wav", not gain a second suffix. In the fifth the
    // record's old values, 90 and 2B, do not explain the name "Intro - 5A - 100", but the note's
    // produced stem equals it, so its base "Intro" is used and not the first name "Other".
    const Case cases[] = {
        {"a first analysis renames from the file's own name",
         song,
         song,
         std::nullopt,
         std::nullopt,
         {},
         analysed(song, 128.0, "8A"),
         song_8a},
        // A list restored from before the rename, relinked: the name carries the suffix already
        // and the record knows nothing of it.
        {"a name that lost its rename gets no second suffix",
         song_8a,
         song_8a,
         std::nullopt,
         std::nullopt,
         {},
         analysed(song_8a, 128.0, "8A"),
         QString()},
        {"nor one numbered past a taken name",
         numbered,
         numbered,
         std::nullopt,
         std::nullopt,
         {song_8a},
         analysed(numbered, 128.0, "8A"),
         QString()},
        {"new values replace the suffix made from the first name",
         song_8a,
         song,
         analysed(song_8a, 128.0, "8A"),
         std::nullopt,
         {},
         analysed(song_8a, 126.0, "9A"),
         named(folder, "Song", 126.0, "9A")},
        {"the note of the last rename names its base",
         named(folder, "Intro", 100.0, "5A"),
         folder + "/Other.wav",
         analysed(named(folder, "Intro", 100.0, "5A"), 90.0, "2B"),
         models::AutoRename{
             .produced_stem = QFileInfo(named(folder, "Intro", 100.0, "5A")).completeBaseName().toStdString(),
             .base_stem = "Intro"},
         {},
         analysed(named(folder, "Intro", 100.0, "5A"), 126.0, "9A"),
         named(folder, "Intro", 126.0, "9A")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        empty(folder);
        ASSERT_TRUE(touch(c.file));
        for (const QString& path : c.also_on_disk) ASSERT_TRUE(touch(path));
        Planner planner(folder);
        // Without `was` the track held nothing but its path before this analysis, so there are no
        // old values from which a suffix could be recognised.
        models::TrackResult previous = c.was ? *c.was : models::TrackResult{.path = c.file.toStdString()};
        if (c.original) previous.original_path = c.original->toStdString();
        previous.auto_rename = c.note;
        planner.results.insert(c.file, previous);
        models::TrackResult now = c.now;
        now.original_path = previous.original_path;
        now.auto_rename = c.note;

        const track_writes::AutoFixPlan plan = planner.fix._plan_auto_fix(previous, now);
        EXPECT_TRUE(plan.rename_error.isEmpty()) << plan.rename_error.toStdString();
        // An absent destination turns into an empty string here, so "no rename" and an empty
        // `expected` compare equal.
        EXPECT_EQ(plan.destination.value_or(QString()), c.expected);
        // Planning a rename also reserves its name, so a second plan made before the write cannot
        // pick it. In a case without a rename this looks up the empty name, which must not have
        // been promised.
        EXPECT_EQ(planner.writes.is_promised(c.expected), !c.expected.isEmpty()) << "the new name is promised";
    }
}

TEST(AutoFix, TakenNamesAreNumberedPastFilesListedKeysAndPromisedRenames)
{
    test_support::qt_app();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.path();
    const QString source = folder + "/Song.wav";
    const QString wanted = named(folder, "Song", 128.0, "8A");
    const QString stem = QFileInfo(wanted).path() + "/" + QFileInfo(wanted).completeBaseName();
    const auto nth = [&](int n) { return stem + QStringLiteral(" (%1).wav").arg(n); };
    // The four ways a name can be gone: a file, a key in the list, a name promised to the writer,
    // and a symlink to nothing. Numbering starts at (2), so one taken name leads to nth(2) and two
    // in a row to nth(3).
    enum class Taker { disk, listed, promised, dangling_link };
    struct Case {
        const char* label;
        std::vector<std::pair<Taker, QString>> taken;
        QString expected;
    };
    const Case cases[] = {
        {"a free name", {}, wanted},
        {"a file on disk", {{Taker::disk, wanted}}, nth(2)},
        // A listed track whose file is away keeps its key.
        {"a listed key without its file", {{Taker::listed, wanted}}, nth(2)},
        {"a rename handed to the writer", {{Taker::promised, wanted}}, nth(2)},
        {"a link to nothing", {{Taker::dangling_link, wanted}}, nth(2)},
        {"taken one way and numbered the other", {{Taker::disk, wanted}, {Taker::promised, nth(2)}}, nth(3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        empty(folder);
        ASSERT_TRUE(touch(source));
        Planner planner(folder);
        for (const auto& [taker, path] : c.taken) {
            switch (taker) {
                case Taker::disk:
                    ASSERT_TRUE(touch(path));
                    break;
                case Taker::listed:
                    planner.results.insert(path, analysed(path, 128.0, "8A"));
                    break;
                case Taker::promised:
                    planner.writes.promise_name(path);
                    break;
                case Taker::dangling_link:
                    // The link exists but its target does not, and QFileInfo::exists() answers
                    // false for such a path. A check by that call alone would give the name out as
                    // free.
                    ASSERT_TRUE(QFile::link(folder + "/nowhere.wav", path));
                    break;
            }
        }
        const models::TrackResult record = analysed(source, 128.0, "8A");
        planner.results.insert(source, record);
        EXPECT_EQ(
            planner.fix._free_rename_path(record, source, "Song", PATTERN.toStdString(), false, "camelot", "numeric"),
            c.expected);
    }

    // The name a plan gave one track is taken for the next one planned before the write.
    empty(folder);
    ASSERT_TRUE(touch(source));
    Planner planner(folder);
    const models::TrackResult record = analysed(source, 128.0, "8A");
    planner.results.insert(source, record);
    EXPECT_EQ(planner.fix._plan_auto_fix(record, record).destination.value_or(QString()), wanted);
    // Here `wanted` is neither on disk nor a listed key; the promise made by the plan above is the
    // one thing that pushes this to (2). The expected name ends in .wav because the extension
    // follows the record, not the Song.flac path passed beside it.
    EXPECT_EQ(planner.fix._free_rename_path(record, folder + "/Song.flac", "Song", PATTERN.toStdString(), false,
                                            "camelot", "numeric"),
              nth(2));
}

// A pause holds back the rename alone: the plan has no destination and carries the paused text as
// its rename error, yet it still brings a write_tags function, so the values can go into the file
// under its present name.
TEST(AutoFix, PausedRenamesPlanTheTagsOnly)
{
    test_support::qt_app();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString source = dir.filePath("Song.wav");
    ASSERT_TRUE(touch(source));
    Planner planner(dir.path());
    planner.writes.pause_renames();
    const models::TrackResult record = analysed(source, 128.0, "8A");
    planner.results.insert(source, record);
    const track_writes::AutoFixPlan plan = planner.fix._plan_auto_fix(record, record);
    EXPECT_FALSE(plan.destination.has_value());
    EXPECT_EQ(plan.rename_error, QString::fromUtf8(track_writes::RENAMES_PAUSED_TEXT));
    EXPECT_TRUE(static_cast<bool>(plan.write_tags));
}

}  // namespace
