#include "tags/metadata.h"

#include <fstream>

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QTemporaryDir>

#include "records/models.h"

namespace {

models::TrackResult track(const std::string& path, std::optional<double> bpm = 128.0, std::string camelot = "8A",
                          std::string musical = "A Minor", std::optional<int> energy = 7)
{
    models::TrackResult r{.path = path, .original_path = path};
    r.bpm = bpm;
    r.camelot = camelot;
    r.musical_key = musical;
    r.energy = energy;
    return r;
}

std::string name_of(const std::string& path) { return QFileInfo(QString::fromStdString(path)).fileName().toStdString(); }

TEST(StableFilename, StripsOnlyOurOwnGroups)
{
    const auto r = track("/m/x.mp3");
    struct Case {
        const char* stem;
        const char* expected;
    };
    for (const Case& c : {
             Case{"8A - 128 - Song", "Song"}, Case{"128 - 8A - Song", "Song"}, Case{"A Minor - 128 - 7 - Song", "Song"},
             Case{"8A - 128 BPM - Song", "Song"}, Case{"7 - 8A - 128 - Song", "Song"},
             Case{"8A - 128 - 7 - 8A - 128 - Song", "Song"}, Case{"8A - 128 - E7 - Song", "E7 - Song"},
             Case{"8A - 7 - Song", "8A - 7 - Song"}, Case{"7 - 8A - Song", "7 - 8A - Song"},
             Case{"9A - 128 - Song", "9A - 128 - Song"}, Case{"08A - 128 - Song", "08A - 128 - Song"},
             Case{"8A - 128", "8A - 128"}, Case{"8A - 128 - 7", "8A - 128 - 7"}, Case{"8A - 128 - 7 - 10", "10"},
             Case{"8A-128-Song", "8A-128-Song"}, Case{"1999 - 8A - 128 - Song", "1999 - 8A - 128 - Song"},
             Case{"8A - 128 - Artist  -  Title", "Artist - Title"}, Case{"8a - 127.6 - Song", "Song"},
             Case{"2024 - Summer Mix - x", "2024 - Summer Mix - x"},
         }) {
        SCOPED_TRACE(c.stem);
        EXPECT_EQ(metadata::_strip_known_tarnov_prefix(c.stem, r), c.expected);
    }
    EXPECT_EQ(metadata::_strip_known_tarnov_prefix("8A - 128 - Song", track("/m/x.mp3", std::nullopt)), "8A - 128 - Song");
    EXPECT_EQ(metadata::_strip_known_tarnov_prefix("8A - 128 - Song", track("/m/x.mp3", 128.0, "", "")),
              "8A - 128 - Song");
}

TEST(StableFilename, PartsAndKeyValues)
{
    const auto r = track("/m/x.mp3");
    EXPECT_EQ(metadata::_known_batch_key_values(r), (std::set<std::string>{"8a", "a minor"}));
    EXPECT_EQ(metadata::_known_batch_key_values(track("/m/x.mp3", 1.0, "8A", "")), (std::set<std::string>{"8a", "a minor"}));
    for (const char* bpm : {"128", "128.0", "127.6", "128 BPM", "128bpm", "128.5"}) {
        SCOPED_TRACE(bpm);
        EXPECT_TRUE(metadata::_looks_like_batch_bpm(bpm, r));
    }
    for (const char* bpm : {"1e2", "+128", "128bpm x", "129"}) {
        SCOPED_TRACE(bpm);
        EXPECT_FALSE(metadata::_looks_like_batch_bpm(bpm, r));
    }
    EXPECT_FALSE(metadata::_looks_like_batch_bpm("126.5", track("/m/x.mp3", 127.0)));
    for (const char* e : {"7", "7E", "7 e", "10", "aa", "A+ E"}) EXPECT_TRUE(metadata::_looks_like_batch_energy(e)) << e;
    for (const char* e : {"0", "07", "11", "A", "E7"}) EXPECT_FALSE(metadata::_looks_like_batch_energy(e)) << e;
}

TEST(StableFilename, ComesFromTheCurrentName)
{
    // The first name stays where an undo goes back to; the stable name is the file's own now.
    auto r = track("/m/001 - Song.mp3");
    r.original_path = "/m/8A - 128 - Song.mp3";
    EXPECT_EQ(metadata::_clean_batch_filename(r), "001 - Song");
    r.path = "/m/Song.mp3";
    r.original_path = "/m/song.mp3";
    EXPECT_EQ(metadata::_clean_batch_filename(r), "Song");
    r.original_path.reset();
    EXPECT_EQ(metadata::_clean_batch_filename(r), "Song");
}

TEST(StableFilename, LaterNamesSurviveEveryFilenameMode)
{
    // Each track entered the list as "01 Sài Gòn Đêm.wav" and has another name now.
    const std::string first = "/m/01 Sài Gòn Đêm.wav";
    const auto named = [&](const std::string& now, std::optional<models::AutoRename> note = std::nullopt) {
        auto r = track(now, 124.0);
        r.original_path = first;
        r.auto_rename = note;
        return r;
    };
    struct Track {
        const char* label;
        models::TrackResult record;
        const char* stem;  // the stable name
    };
    const std::vector<Track> tracks = {
        {"auto-fixed", named("/m/01 Sài Gòn Đêm - 8A - 124.wav", models::AutoRename{"01 Sài Gòn Đêm - 8A - 124", "01 Sài Gòn Đêm"}),
         "01 Sài Gòn Đêm"},
        {"hand-renamed then auto-fixed",
         named("/m/Sài Gòn Đêm (Remix) - 8A - 124.wav",
               models::AutoRename{"Sài Gòn Đêm (Remix) - 8A - 124", "Sài Gòn Đêm (Remix)"}),
         "Sài Gòn Đêm (Remix)"},
        // A list from before the note: the groups at the end are ours, with energy too.
        {"auto-fixed, no note", named("/m/Sài Gòn Đêm (Remix) - 8A - 124 - 7.wav"), "Sài Gòn Đêm (Remix)"},
        // Found again under a name our rename had given: its note names another file.
        {"relinked", named("/m/Đêm Sài Gòn - 8A - 124.wav", models::AutoRename{"01 Sài Gòn Đêm - 8A - 124", "01 Sài Gòn Đêm"}),
         "Đêm Sài Gòn"},
        {"hand-renamed", named("/m/Sài Gòn Đêm (Remix).wav"), "Sài Gòn Đêm (Remix)"},
        // Another track's key, or a name that merely ends in numbers, stays whole.
        {"not our groups", named("/m/Mix - 9A - 124.wav"), "Mix - 9A - 124"},
    };
    const auto spec = [](auto change) {
        metadata::BatchRenameSpec s;
        change(s);
        return s;
    };
    // What the added text goes around: nothing at all (the file keeps its path), the name the
    // file has now (key and BPM groups included), or the stable name, where the added text
    // brings a key, BPM or energy of its own.
    enum class Base { Unchanged, Current, Stable };
    struct Mode {
        const char* label;
        metadata::BatchRenameSpec spec;
        Base base;
        std::string before, after;
    };
    const std::vector<Mode> modes = {
        {"empty prefix", spec([](auto& s) { s.mode = "prefix"; }), Base::Unchanged, "", ""},
        {"blank prefix", spec([](auto& s) { s.mode = "prefix"; s.prefix = "  "; }), Base::Unchanged, "", ""},
        {"prefix", spec([](auto& s) { s.mode = "prefix"; s.prefix = "[DJ]"; }), Base::Current, "[DJ]", ""},
        {"prefix with key", spec([](auto& s) { s.mode = "prefix"; s.prefix = "{key} - "; }), Base::Stable, "8A - ", ""},
        {"prefix with energy", spec([](auto& s) { s.mode = "prefix"; s.prefix = "{Energy} "; }), Base::Stable, "7 ", ""},
        {"invisible prefix", spec([](auto& s) { s.mode = "prefix"; s.prefix = "\u200B\u2060 \uFEFF"; }), Base::Unchanged,
         "", ""},
        // "{filename}" in the added text is the name the file has now, unless the text brings
        // a key, BPM or energy of its own.
        {"prefix before filename", spec([](auto& s) { s.mode = "prefix"; s.prefix = "DJ Khoa - {filename}"; }),
         Base::Current, "DJ Khoa - ", ""},
        {"prefix with filename", spec([](auto& s) { s.mode = "prefix"; s.prefix = "{filename} [DJ]"; }), Base::Current,
         "", " [DJ]"},
        {"prefix with filename and key", spec([](auto& s) { s.mode = "prefix"; s.prefix = "{key} - {FileName}"; }),
         Base::Stable, "8A - ", ""},
        {"prefix only filename", spec([](auto& s) { s.mode = "prefix"; s.prefix = " {FILENAME}\u200B"; }),
         Base::Unchanged, "", ""},
        {"empty suffix", spec([](auto& s) { s.mode = "suffix"; }), Base::Unchanged, "", ""},
        {"invisible suffix", spec([](auto& s) { s.mode = "suffix"; s.suffix = "\u200C\u200D"; }), Base::Unchanged, "",
         ""},
        {"suffix", spec([](auto& s) { s.mode = "suffix"; s.suffix = " (Edit)"; }), Base::Current, "", " (Edit)"},
        {"suffix after filename", spec([](auto& s) { s.mode = "suffix"; s.suffix = "{filename} (Edit)"; }),
         Base::Current, "", " (Edit)"},
        {"suffix only filename", spec([](auto& s) { s.mode = "suffix"; s.suffix = "{filename}"; }), Base::Unchanged, "",
         ""},
        {"suffix with BPM", spec([](auto& s) { s.mode = "suffix"; s.suffix = " - {BPM}"; }), Base::Stable, "", " - 124"},
        {"suffix with filename and energy", spec([](auto& s) { s.mode = "suffix"; s.suffix = "{filename} - {energy}"; }),
         Base::Stable, "", " - 7"},
        {"empty find", spec([](auto& s) { s.mode = "replace"; s.replace = "x"; }), Base::Unchanged, "", ""},
        {"template", spec([](auto& s) { s.template_ = "{key} - {filename}"; }), Base::Stable, "8A - ", ""},
    };
    for (const Track& t : tracks)
        for (const Mode& m : modes) {
            SCOPED_TRACE(std::string(t.label) + " × " + m.label);
            const std::string built = metadata::build_batch_rename_path(t.record, m.spec, 1, metadata::EditableMetadata{});
            if (m.base == Base::Unchanged) {
                EXPECT_EQ(built, t.record.path);
                continue;
            }
            const std::string current = QFileInfo(QString::fromStdString(t.record.path)).completeBaseName().toStdString();
            EXPECT_EQ(name_of(built), m.before + (m.base == Base::Current ? current : t.stem) + m.after + ".wav");
        }
}

TEST(BatchTokens, Expansion)
{
    const metadata::TokenValues values = {{"key", "8A"}, {"title", "Song"}, {"bpm", "128"}};
    EXPECT_EQ(metadata::_expand_batch_tokens("{KEY} - {Title}", values), "8A - Song");
    EXPECT_EQ(metadata::_expand_batch_tokens("{mood} {bpm}", values), " 128");
    EXPECT_EQ(metadata::_expand_batch_tokens("{ key } {} {1} {", values), "{ key } {} {1} {");
    EXPECT_EQ(metadata::_expand_batch_tokens("", values), "");
    EXPECT_EQ(metadata::_expand_batch_tokens("{title}", {{"title", "{key}"}, {"key", "8A"}}), "{key}");
}

TEST(BatchRenamePath, Modes)
{
    metadata::EditableMetadata tags;
    tags.title = "Title";
    tags.artist = "Artist";
    const auto r = track("/m/x.mp3");
    // The stable name "Song" is the current name without our groups.
    auto song = r;
    song.path = "/m/8A - 128 - Song.mp3";
    struct Case {
        const char* label;
        metadata::BatchRenameSpec spec;
        int number;
        const char* expected;
    };
    const auto spec = [](auto change) {
        metadata::BatchRenameSpec s;
        change(s);
        return s;
    };
    const std::vector<Case> cases = {
        {"number", spec([](auto& s) { s.mode = "number"; }), 1, "001 - Title.mp3"},
        {"number wide", spec([](auto& s) { s.mode = "number"; }), 1234, "1234 - Title.mp3"},
        {"width 0 is 3", spec([](auto& s) { s.mode = "number"; s.number_width = 0; }), 7, "007 - Title.mp3"},
        {"width 9 is 6", spec([](auto& s) { s.mode = "number"; s.number_width = 9; }), 7, "000007 - Title.mp3"},
        {"width -2 is 1", spec([](auto& s) { s.mode = "number"; s.number_width = -2; }), 7, "7 - Title.mp3"},
        {"number token", spec([](auto& s) { s.template_ = "{number} {title}"; }), 7, "7 Title.mp3"},
        // Text without a key, BPM or energy of its own goes around the name the file has now.
        {"prefix", spec([](auto& s) { s.mode = "prefix"; s.prefix = "[DJ] "; }), 1, "[DJ] 8A - 128 - Song.mp3"},
        {"prefix with filename", spec([](auto& s) { s.mode = "prefix"; s.prefix = "{FileName} [DJ]"; }), 1,
         "8A - 128 - Song [DJ].mp3"},
        {"suffix", spec([](auto& s) { s.mode = "suffix"; s.suffix = " (Edit)"; }), 1, "8A - 128 - Song (Edit).mp3"},
        {"prefix with key", spec([](auto& s) { s.mode = "prefix"; s.prefix = "{KEY} "; }), 1, "8A Song.mp3"},
        // The find text is looked for in the name the preview shows: the current one.
        {"replace", spec([](auto& s) { s.mode = "replace"; s.find = "on"; s.replace = "ON"; }), 1,
         "8A - 128 - SONg.mp3"},
        {"replace in a group", spec([](auto& s) { s.mode = "replace"; s.find = "8A"; s.replace = "9A"; }), 1,
         "9A - 128 - Song.mp3"},
        {"replace empty find", spec([](auto& s) { s.mode = "replace"; }), 1, "8A - 128 - Song.mp3"},
        {"capital mode is template", spec([](auto& s) { s.mode = "Prefix"; s.prefix = "x"; }), 1, "Title - Artist.mp3"},
        {"template", spec([](auto& s) { s.template_ = "{key} - {bpm} - {filename}"; }), 1, "8A - 128 - Song.mp3"},
        {"musical", spec([](auto& s) { s.template_ = "{key}"; s.key_format = "Musical"; }), 1, "A Minor.mp3"},
        {"energy letter", spec([](auto& s) { s.template_ = "{energy} {title}"; s.energy_format = "letter"; }), 1,
         "AA Title.mp3"},
        {"extension in title", spec([](auto& s) { s.template_ = "{title}.MP3"; }), 1, "Title.mp3"},
        {"empty template", spec([](auto& s) { s.template_ = "  "; }), 1, "Title.mp3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(name_of(metadata::build_batch_rename_path(song, c.spec, c.number, tags)), c.expected);
    }
    // Dangling separators around empty tokens.
    auto no_bpm = song;
    no_bpm.bpm.reset();
    no_bpm.path = "/m/Song.mp3";  // without a BPM no prefix would be stripped
    metadata::BatchRenameSpec s;
    s.template_ = "{key} - {bpm} - {filename}";
    EXPECT_EQ(name_of(metadata::build_batch_rename_path(no_bpm, s, 1, tags)), "8A - Song.mp3");
    auto no_key = song;
    no_key.camelot.clear();
    no_key.musical_key.clear();
    s.template_ = "{title} - {key}";
    EXPECT_EQ(name_of(metadata::build_batch_rename_path(no_key, s, 1, tags)), "Title.mp3");
    s.template_ = "{key} - {title}";
    EXPECT_EQ(name_of(metadata::build_batch_rename_path(no_key, s, 1, tags)), "- Title.mp3");
    s.template_ = "{key} - {genre}";
    EXPECT_EQ(name_of(metadata::build_batch_rename_path(no_key, s, 1, tags)), "8A - 128 - Song.mp3");
    // Tag text with control characters or direction overrides cannot reach the name.
    metadata::EditableMetadata nasty = tags;
    nasty.title = "bad\u202Etxt.exe\x01name";
    s.template_ = "{title}";
    EXPECT_EQ(name_of(metadata::build_batch_rename_path(song, s, 1, nasty)), "bad_txt.exe_name.mp3");
    nasty.title = std::string(300, 't');
    EXPECT_LE(name_of(metadata::build_batch_rename_path(song, s, 1, nasty)).size(), 255u);
}

// A name longer than a file name may be (255 bytes) keeps its extension and the track's key,
// BPM and energy groups whole; the long part loses whole words from its end, and nothing that
// only dangled after the last kept word (a blank, a dash, an opening bracket) is left.
TEST(BatchRenamePath, ANameTooLongIsCutAtAWholeWordKeepingItsGroups)
{
    const auto r = track("/m/x.mp3");
    std::string long_title = "Liên Khúc";
    while (long_title.size() < 300) long_title += " (Bản Phối Khí Mở Rộng Đặc Biệt Sàn Nhảy Đêm)";
    const std::string one_word = [] {
        std::string word;
        while (word.size() < 300) word += "ệ";
        return word;
    }();
    struct Case {
        const char* label;
        const char* templ;
        std::string title;
        std::string artist;
        std::string before;  // the stem starts with this, then the cut title
        std::string after;   // and ends with this
    };
    const std::vector<Case> cases = {
        {"groups in front", "{key} - {bpm} - {title}", long_title, "", "8A - 128 - ", ""},
        {"groups behind", "{title} - {key} - {bpm}", long_title, "", "", " - 8A - 128"},
        {"energy and a short artist stay", "{energy} - {artist} - {title} - {key}", long_title, "Mỹ Tâm",
         "7 - Mỹ Tâm - ", " - 8A"},
        {"one word too long for any cut at a blank", "{key} - {title}", one_word, "", "8A - ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        metadata::EditableMetadata tags;
        tags.title = c.title;
        tags.artist = c.artist;
        metadata::BatchRenameSpec spec;
        spec.template_ = c.templ;
        const std::string name = name_of(metadata::build_batch_rename_path(r, spec, 1, tags));
        EXPECT_LE(name.size(), 255u);
        EXPECT_GT(name.size(), 200u) << "only what does not fit is cut";
        ASSERT_TRUE(name.ends_with(".mp3")) << name;
        const std::string stem = name.substr(0, name.size() - 4);
        ASSERT_TRUE(stem.starts_with(c.before) && stem.ends_with(c.after)) << stem;
        const std::string cut = stem.substr(c.before.size(), stem.size() - c.before.size() - c.after.size());
        ASSERT_FALSE(cut.empty());
        EXPECT_TRUE(c.title.starts_with(cut)) << cut;
        if (c.title == one_word) {
            EXPECT_EQ(cut.size() % std::string("ệ").size(), 0u) << "no letter is split";
        } else {
            // The next byte of the title starts a new word, and the cut ends inside no bracket
            // opened for words it lost.
            EXPECT_EQ(c.title[cut.size()], ' ') << cut;
            EXPECT_NE(cut.back(), '(');
            EXPECT_NE(cut.back(), ' ');
        }
        bool shortened = false;
        metadata::build_batch_rename_path(r, spec, 1, tags, &shortened);
        EXPECT_TRUE(shortened);
    }
    // A name that fits is left alone and not told as shortened.
    metadata::EditableMetadata tags;
    tags.title = "Song";
    metadata::BatchRenameSpec spec;
    spec.template_ = "{key} - {title}";
    bool shortened = true;
    EXPECT_EQ(name_of(metadata::build_batch_rename_path(r, spec, 1, tags, &shortened)), "8A - Song.mp3");
    EXPECT_FALSE(shortened);
}

TEST(BatchRenamePlan, UniqueAgainstDiskAndEachOther)
{
    QTemporaryDir dir;
    const auto file = [&](const char* name) {
        const std::string p = dir.filePath(name).toStdString();
        std::ofstream(p) << "x";
        return p;
    };
    EXPECT_TRUE(metadata::plan_batch_rename({}, {}).empty());

    auto a = track(file("a.mp3")), b = track(file("b.mp3")), c = track(file("c.mp3"));
    metadata::BatchRenameSpec same;
    same.template_ = "Song";
    const auto plan = metadata::plan_batch_rename({&a, &b, &c}, same);
    ASSERT_EQ(plan.size(), 3u);
    EXPECT_EQ(plan[0].track, &a);
    EXPECT_EQ(name_of(plan[0].path), "Song.mp3");
    EXPECT_EQ(name_of(plan[1].path), "Song (2).mp3");
    EXPECT_EQ(name_of(plan[2].path), "Song (3).mp3");

    // Swapping two names never plans one track onto the other's current file.
    auto x = track(file("x.mp3")), y = track(file("y.mp3"));
    metadata::BatchRenameSpec swap;
    swap.mode = "replace";
    swap.find = "x";
    swap.replace = "y";
    metadata::BatchRenameSpec swap_back = swap;
    swap_back.find = "y";
    swap_back.replace = "x";
    EXPECT_EQ(name_of(metadata::plan_batch_rename({&x}, swap)[0].path), "y (2).mp3");

    // A name held by an unselected file is numbered; the own current name is kept.
    file("Taken.mp3");
    metadata::BatchRenameSpec taken;
    taken.template_ = "Taken";
    EXPECT_EQ(name_of(metadata::plan_batch_rename({&a}, taken)[0].path), "Taken (2).mp3");
    metadata::BatchRenameSpec own;
    own.template_ = "a";
    EXPECT_EQ(metadata::plan_batch_rename({&a}, own)[0].path, a.path);

    // A rule that adds nothing plans each track where it is, even under a name the cleaner
    // would tidy.
    auto spaced = track(file("a  b.mp3"));
    metadata::BatchRenameSpec nothing;
    nothing.mode = "prefix";
    nothing.prefix = " ";
    EXPECT_EQ(metadata::plan_batch_rename({&spaced}, nothing)[0].path, spaced.path);

    // Start number below 1 starts at 1.
    metadata::BatchRenameSpec numbered;
    numbered.mode = "number";
    numbered.start_number = -4;
    const auto counted = metadata::plan_batch_rename({&b, &c}, numbered);
    EXPECT_EQ(name_of(counted[0].path), "001 - b.mp3");
    EXPECT_EQ(name_of(counted[1].path), "002 - c.mp3");
    EXPECT_FALSE(counted[0].shortened || counted[1].shortened);

    // Two names too long for a file name: the second numbered within the limit too, with its
    // key group, and both told as shortened.
    std::string words;
    while (words.size() < 300) words += " Đặc Biệt";
    metadata::BatchRenameSpec long_rule;
    long_rule.template_ = "{key} -" + words;
    const auto cut = metadata::plan_batch_rename({&b, &c}, long_rule);
    ASSERT_EQ(cut.size(), 2u);
    for (const auto& planned : cut) {
        const std::string name = name_of(planned.path);
        SCOPED_TRACE(name);
        EXPECT_LE(name.size(), 255u);
        EXPECT_TRUE(name.starts_with("8A - Đặc Biệt"));
        EXPECT_TRUE(planned.shortened);
    }
    // Both cut at the end of a word of the wanted name.
    const std::string wanted = "8A -" + words;
    for (const auto& [planned, tail] :
         {std::pair{cut[0], std::string(".mp3")}, std::pair{cut[1], std::string(" (2).mp3")}}) {
        const std::string name = name_of(planned.path);
        ASSERT_TRUE(name.ends_with(tail)) << name;
        const std::string stem = name.substr(0, name.size() - tail.size());
        EXPECT_TRUE(wanted.starts_with(stem) && wanted[stem.size()] == ' ') << name;
    }
}

}  // namespace
