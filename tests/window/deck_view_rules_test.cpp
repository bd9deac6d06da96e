// The window's rules that need no widget: stored-value readers, layout numbers, fitting,
// sort keys and order, search folding, row texts and the reveal command.

#include "window/deck_view_rules.h"

#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimeZone>

#include "support/qt_app.h"
#include "widgets/widgets.h"
#include "window/deck_view_constants.h"

namespace {

using namespace deck_view;

// Pins down the window's widget-free rules with fixed inputs and literal expected results, so a
// change to a limit, a rounding or a fallback shows up here as a failure. The larger tests are
// tables of cases run in a loop, where SCOPED_TRACE names the row that failed. The tests share no
// state and can run in any order; the sorting test alone uses the two helpers that build records
// and turn an order back into file names. The palette and tooltip tests first ask for the Qt
// application object, and the reveal test works in a temporary folder of its own.
TEST(DeckViewConstants, ColumnTablesAndBounds)
{
    // The list starts at column 2, so column 9 reads expected[7], 76. The eight widths add up to
    // 678, the fixed total that the TrackColumnFit test uses; change both together.
    const int expected[] = {88, 72, 88, 78, 66, 106, 104, 76};
    // Columns 0 and 1 have no fixed width: the first can be hidden and the second takes the room
    // that is left over.
    EXPECT_FALSE(fixed_column_width(0));
    EXPECT_FALSE(fixed_column_width(1));
    for (int column = 2; column <= 9; ++column) EXPECT_EQ(fixed_column_width(column), expected[column - 2]);
    // A set drops repeats, so two columns sharing one key would leave fewer than ten. Saved column
    // orders name columns by these keys, so each must stand for one column.
    std::set<std::string_view> keys(TABLE_COLUMN_KEYS.begin(), TABLE_COLUMN_KEYS.end());
    EXPECT_EQ(keys.size(), 10u);
    EXPECT_TRUE(is_sortable_column(1) && is_sortable_column(4) && is_sortable_column(5));
    EXPECT_FALSE(is_sortable_column(2));
    // Two constants with the same text would overwrite each other's stored value. The set would
    // then hold fewer than the 21 names listed; a new setting belongs in this list and in the
    // count.
    const std::set<std::string_view> setting_keys{WINDOW_GEOMETRY_SETTING,       WINDOW_STATE_SETTING,
                                                  WINDOW_MAXIMIZED_SETTING,      TABLE_HEADER_STATE_SETTING,
                                                  TABLE_WIDTH_SETTING,           TABLE_COLUMN_WIDTHS_SETTING,
                                                  TABLE_COLUMN_ORDER_SETTING,    TABLE_SORT_COLUMN_SETTING,
                                                  TABLE_SORT_DIRECTION_SETTING,  FONT_ZOOM_SETTING,
                                                  ENERGY_FORMAT_SETTING,         RENAME_PATTERN_SETTING,
                                                  TRACK_COLUMN_WIDTH_KEY,        TRACK_COLUMN_WIDTH_CUSTOMIZED_KEY,
                                                  RENAME_KEY_FORMAT_KEY,         ENERGY_TAG_TARGET_KEY,
                                                  ENERGY_TARGET_INITIALIZED_KEY, AUTO_FIX_KEY,
                                                  AUTO_FIX_INITIALIZED_KEY,      PREVIEW_VOLUME_KEY,
                                                  PREVIEW_OUTPUT_DEVICE_KEY};
    EXPECT_EQ(setting_keys.size(), 21u);
}

// The default counts only when nothing is stored. A stored value is compared without regard to
// case or outer blanks, and a text that is not one of the known words for true reads as false,
// even where the default is true.
TEST(DeckViewRules, SettingEnabled)
{
    struct Case {
        const char* label;
        QVariant value;
        bool default_value;
        bool expected;
    };
    // QVariant::toBool would not do here: it takes any text but an empty one, "0" and "false" as
    // true, so "enabled" and "2" would switch a setting on.
    const Case cases[] = {
        {"absent, default true", QVariant(), true, true},
        {"absent, default false", QVariant(), false, false},
        {"bool false beats default", QVariant(false), true, false},
        {"padded Yes", QVariant(QStringLiteral(" Yes ")), false, true},
        {"TRUE", QVariant(QStringLiteral("TRUE")), false, true},
        {"integer 1", QVariant(1), false, true},
        {"text 0 with default true", QVariant(QStringLiteral("0")), true, false},
        {"enabled is not a truth", QVariant(QStringLiteral("enabled")), true, false},
        {"on", QVariant(QStringLiteral("on")), false, true},
        {"2", QVariant(QStringLiteral("2")), true, false},
        {"INI text false", QVariant(QStringLiteral("false")), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(setting_enabled(c.value, c.default_value), c.expected);
    }
}

// The two readers treat bad numbers differently. A track width outside 180 to 1200 is dropped for
// the default 320, not moved to the nearest limit, while a zoom outside 0 to 5 is clamped.
TEST(DeckViewRules, NumberReadersOfStoredValues)
{
    struct Case {
        const char* label;
        QVariant value;
        int track_width;  // track_width_from_setting
        int zoom;         // font_zoom_steps_from_setting
    };
    // The same value can suit one reader and not the other. The text "250.5" is refused as a width
    // because text must be a whole number there, yet it zooms to 5; a real number 250.9 is cut to
    // 250 for the width. NaN and infinity must give the defaults, since converting them to int is
    // undefined.
    const Case cases[] = {
        {"absent", QVariant(), 320, 0},
        {"text 250 / 3", QVariant(QStringLiteral("250")), 250, 3 + 2},  // "250" clamps to zoom 5
        {"edge 180", QVariant(180), 180, 5},
        {"edge 1200", QVariant(QStringLiteral("1200")), 1200, 5},
        {"179", QVariant(179), 320, 5},
        {"1201", QVariant(1201), 320, 5},
        {"0", QVariant(0), 320, 0},
        {"negative", QVariant(QStringLiteral("-2")), 320, 0},
        {"text 250.5 is no whole number", QVariant(QStringLiteral("250.5")), 320, 5},
        {"letters", QVariant(QStringLiteral("abc")), 320, 0},
        {"empty", QVariant(QString()), 320, 0},
        {"typed real truncates", QVariant(250.9), 250, 5},
        {"padded", QVariant(QStringLiteral(" 250 ")), 250, 5},
        {"text 2.7 zooms 2", QVariant(QStringLiteral("2.7")), 320, 2},
        {"text -0.5 zooms 0", QVariant(QStringLiteral("-0.5")), 320, 0},
        {"nan", QVariant(std::nan("")), 320, 0},
        {"inf text", QVariant(QStringLiteral("inf")), 320, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(track_width_from_setting(c.value), c.track_width);
        EXPECT_EQ(font_zoom_steps_from_setting(c.value), c.zoom);
    }
    // A zoom inside the range passes through unchanged, here 3, and 9 stops at the upper limit of
    // 5.
    EXPECT_EQ(font_zoom_steps_from_setting(QVariant(QStringLiteral("3"))), 3);
    EXPECT_EQ(font_zoom_steps_from_setting(QVariant(QStringLiteral("9"))), 5);
}

// The expected state holds the column, whether the order is descending, and whether anything was
// stored. The last is true even when the stored value is unusable, so a bad column 7 gives {1,
// true, true} while an empty store gives {1, true, false}.
TEST(DeckViewRules, SortStateFromStore)
{
    struct Case {
        const char* label;
        QVariant column;
        QVariant direction;
        SortState expected;
    };
    // The default direction follows the column that is finally used: column 1 starts descending,
    // column 4 ascending. Column 7 first falls back to 1 and so becomes descending. A direction
    // that is stored but not understood, such as "maybe", counts as ascending and does not bring
    // the default back.
    const Case cases[] = {
        {"nothing stored", QVariant(), QVariant(), {1, true, false}},
        {"KEY, no direction", QVariant(4), QVariant(), {4, false, true}},
        {"KEY as INI text", QVariant(QStringLiteral("4")), QVariant(), {4, false, true}},
        {"column 7 falls back", QVariant(7), QVariant(), {1, true, true}},
        {"column 2 falls back", QVariant(2), QVariant(QStringLiteral("true")), {1, true, true}},
        {"not a number", QVariant(QStringLiteral("x")), QVariant(), {1, true, true}},
        {"direction false", QVariant(), QVariant(false), {1, false, true}},
        {"direction no", QVariant(1), QVariant(QStringLiteral("no")), {1, false, true}},
        {"direction garbage is ascending", QVariant(5), QVariant(QStringLiteral("maybe")), {5, false, true}},
        {"direction padded YES", QVariant(5), QVariant(QStringLiteral(" YES ")), {5, true, true}},
        {"fraction cut toward zero", QVariant(4.9), QVariant(), {4, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(sort_state_from_settings(c.column, c.direction), c.expected);
    }
}

TEST(DeckViewRules, ColumnOrderValues)
{
    // The order may come back as one comma-separated text or as a string list. Both forms are
    // trimmed and lose their empty entries, so the double comma after "track" adds no column.
    EXPECT_EQ(column_layout_values(QVariant(QStringLiteral(" status , track,,bpm "))),
              (QStringList{"status", "track", "bpm"}));
    EXPECT_EQ(column_layout_values(QVariant(QStringList{" a ", "", "b"})), (QStringList{"a", "b"}));
    EXPECT_TRUE(column_layout_values(QVariant(QStringLiteral(", ,,"))).isEmpty());
    EXPECT_TRUE(column_layout_values(QVariant()).isEmpty());

    // An order is accepted only as a full permutation of the ten keys; the tests below break one
    // condition at a time.
    const QStringList good{"status",  "track",      "bpm",    "progress", "key",
                           "camelot", "confidence", "energy", "duration", "quality"};
    EXPECT_TRUE(column_order_accepted(good));
    QStringList nine = good;
    nine.removeLast();
    EXPECT_FALSE(column_order_accepted(nine));
    QStringList twice = good;
    // This replaces "progress", so the list still has ten entries and a check of its length alone
    // would let it pass with one column missing.
    twice[3] = "bpm";
    EXPECT_FALSE(column_order_accepted(twice));
    QStringList capital = good;
    // Keys are compared exactly; unlike the true and false words, they are not folded to lower
    // case.
    capital[0] = "Status";
    EXPECT_FALSE(column_order_accepted(capital));
}

// Bytes are taken as they are and text is decoded as Base64. Whatever yields no bytes gives no
// value, so the caller can tell "nothing to restore" from real state.
TEST(DeckViewRules, SettingsByteArray)
{
    EXPECT_EQ(settings_byte_array(QVariant(QByteArray("abc"))), QByteArray("abc"));
    EXPECT_FALSE(settings_byte_array(QVariant(QByteArray())));
    EXPECT_EQ(settings_byte_array(QVariant(QString::fromLatin1(QByteArray("abc").toBase64()))), QByteArray("abc"));
    // Characters outside ASCII are dropped before decoding.
    EXPECT_EQ(settings_byte_array(QVariant(QStringLiteral("YW§Jj"))), QByteArray("abc"));
    EXPECT_FALSE(settings_byte_array(QVariant(QStringLiteral("   "))));
    // QVariant could turn the number into the bytes "12", so the reader has to look at the stored
    // type and not just convert.
    EXPECT_FALSE(settings_byte_array(QVariant(12)));
    EXPECT_FALSE(settings_byte_array(QVariant()));
}

// The plan separates text that can't be read as one whole number per column, which is ignored,
// from readable text with an unusable width on a shown column, which is to be removed from the
// store.
TEST(DeckViewRules, ColumnWidthsPlan)
{
    // Only column 0 is hidden here. A hidden column reports width 0, so its entry must be exempt
    // from the lower limit, or the window would reject the very text it wrote.
    const std::vector<bool> status_hidden{true, false, false, false, false, false, false, false, false, false};
    const std::vector<bool> none_hidden(10, false);
    using A = ColumnWidthsPlan::Action;
    struct Case {
        const char* label;
        QString stored;
        std::vector<bool> hidden;
        A action;
        int track;  // TRACK width when applied
    };
    // For shown columns 43 and 1201 are refused, while 60 is accepted. TRACK is the exception at
    // the low end: its 100 is raised to 180, and the rest of the stored widths still apply.
    const Case cases[] = {
        {"what the window writes (0 for the hidden status column)", "0,320,88,72,88,78,66,106,104,76", status_hidden,
         A::Apply, 320},
        {"the same 0 on a shown column", "0,320,88,72,88,78,66,106,104,76", none_hidden, A::Remove, 0},
        {"blanks, 60 status, TRACK raised from 100", " 60 , 100,88,72,88,78,66,106,104,76", none_hidden, A::Apply, 180},
        {"nine entries", "0,320,88,72,88,78,66,106,104", status_hidden, A::Ignore, 0},
        {"eleven entries", "0,320,88,72,88,78,66,106,104,76,1", status_hidden, A::Ignore, 0},
        {"not a number", "0,320,88,x,88,78,66,106,104,76", status_hidden, A::Ignore, 0},
        {"43 on a shown column", "0,320,43,72,88,78,66,106,104,76", status_hidden, A::Remove, 0},
        {"1201 on a shown column", "0,320,88,72,88,78,66,106,104,1201", status_hidden, A::Remove, 0},
        {"empty", "", status_hidden, A::Ignore, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const ColumnWidthsPlan plan = column_widths_plan(QVariant(c.stored), 10, c.hidden);
        EXPECT_EQ(plan.action, c.action);
        // Widths are read only for a plan that applies; for the other actions the track number in
        // the table is just a filler, and at(1) would throw on an empty list.
        if (c.action == A::Apply) EXPECT_EQ(plan.widths.at(1), c.track);
    }
    // The writer puts no blanks between the numbers, and its output has the form that
    // column_widths_plan reads.
    EXPECT_EQ(join_column_widths({0, 320, 88}), "0,320,88");
}

TEST(DeckViewRules, AnalysisWorkers)
{
    // Half the processors, rounded down, kept between 2 and 6: 7 gives 3, 12 gives 6 and 64 stays
    // at 6. Zero and negative counts, where the number of processors is not known, also end at 2.
    const std::pair<int, int> cases[] = {{0, 2}, {1, 2}, {2, 2},  {3, 2},  {4, 2},  {5, 2},  {6, 3}, {7, 3},
                                         {8, 4}, {9, 4}, {10, 5}, {11, 5}, {12, 6}, {64, 6}, {-1, 2}};
    for (const auto& [processors, expected] : cases) {
        SCOPED_TRACE(processors);
        EXPECT_EQ(recommended_analysis_workers(processors), expected);
    }
}

TEST(DeckViewRules, WindowGeometryFromScreen)
{
    struct Case {
        QSize available;
        WindowGeometry expected;
    };
    // Each result holds a smaller size and then the larger opening size. The work area first loses
    // 24 px each way: 1920 x 1055 leaves 1896 x 1031, of which 1365 x 701 is 72 % and 68 %, and
    // 1593 x 845 is 84 % and 82 %. On 800 x 575 both sizes fill the remaining 776 x 551, and 600 x
    // 400 shows the floor of 640 x 520, which holds even where it exceeds the screen.
    const Case cases[] = {
        {{1920, 1055}, {{1365, 701}, {1593, 845}}},
        {{1280, 775}, {{920, 640}, {1055, 706}}},
        {{800, 575}, {{776, 551}, {776, 551}}},
        {{600, 400}, {{640, 520}, {640, 520}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.available.width());
        EXPECT_EQ(responsive_window_geometry(c.available), c.expected);
    }
}

// The opening size: the designed one where the frame's need fits in it, grown to the need as
// far as the work area less its margin allows, and settled when the need grows with the size.
TEST(DeckViewRules, OpeningWindowSize)
{
    // A need that stays the same whatever size it is asked for, which separates the growing and
    // capping of the size from the settling tested with forms_need.
    const auto fixed_need = [](QSize need) { return [need](QSize) { return need; }; };
    // Short windows need less (the compact forms), tall ones more.
    const auto forms_need = [](QSize size) { return size.height() < 800 ? QSize(1240, 660) : QSize(1391, 864); };
    // Width and height grow separately: a need of 1240 x 660 on 1366 x 768 widens 1127 to 1240 but
    // leaves the height at 699. The need has to be asked again after growing: in the case with
    // larger forms, a height below 840 needs 840, but at 840 the need becomes 860, so a single
    // question would stop 20 px short. An invalid QSize or an empty function means that the
    // designed size stays.
    const struct {
        const char* label;
        QSize available;
        std::function<QSize(QSize)> need_at;
        QSize expected;
    } cases[] = {
        {"need inside the designed size", QSize(1920, 1080), fixed_need(QSize(1391, 864)), QSize(1593, 866)},
        {"wider need, within the work area", QSize(1366, 768), fixed_need(QSize(1240, 660)), QSize(1240, 699)},
        {"taller need, within the work area", QSize(1920, 1080), fixed_need(QSize(1391, 889)), QSize(1593, 889)},
        {"need beyond the work area", QSize(1280, 800), fixed_need(QSize(1391, 900)), QSize(1256, 776)},
        {"need with the forms of the size", QSize(1366, 736), forms_need, QSize(1240, 669)},
        {"a larger size with larger forms", QSize(1600, 900),
         [](QSize size) { return size.height() < 840 ? QSize(1000, 840) : QSize(1000, 860); }, QSize(1324, 860)},
        {"no need known", QSize(1366, 768), fixed_need(QSize()), QSize(1127, 699)},
        {"no need function", QSize(1366, 768), nullptr, QSize(1127, 699)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(opening_window_size(c.available, c.need_at), c.expected);
    }
}

// The designed forms where the window has their need's height, the compact ones below it (the
// 1600 x 881 of a maximised window on a 1600 x 900 screen among them); the narrow forms follow
// the width alone; a need not known yet keeps the designed forms.
TEST(DeckViewRules, FrameFormsForWindow)
{
    // The expected pair is the compact flag, then the narrow flag. Height compares with the need,
    // so 889 of 889 is still the designed form and 888 is compact; width turns narrow below 1400.
    // A need of 0 or -1 switches off the height rule only, which is why 1342 x 699 stays narrow.
    const struct {
        QSize window;
        int need;
        FrameForms expected;
    } cases[] = {
        {QSize(1920, 1080), 889, {false, false}}, {QSize(1600, 889), 889, {false, false}},
        {QSize(1600, 888), 889, {true, false}},   {QSize(1600, 881), 889, {true, false}},
        {QSize(1400, 700), 889, {true, false}},   {QSize(1399, 700), 889, {true, true}},
        {QSize(1342, 699), 902, {true, true}},    {QSize(1000, 1000), 889, {false, true}},
        {QSize(1342, 699), 0, {false, true}},     {QSize(1600, 700), -1, {false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.window.width()) + "x" + std::to_string(c.window.height()) + " need " +
                     std::to_string(c.need));
        EXPECT_EQ(frame_forms_for_window(c.window, c.need), c.expected);
    }
    // The compact rows hold the text with room around it, and never get below 32 px.
    EXPECT_EQ(compact_table_row_height(0), 32);
    // The row is the text height plus 12 px with a floor of 32: 20 just reaches it, and 23 gives
    // 35.
    EXPECT_EQ(compact_table_row_height(20), 32);
    EXPECT_EQ(compact_table_row_height(23), 35);
}

TEST(DeckViewRules, SidebarPlayerAndGuideForms)
{
    // The sidebar takes 22 % of the window, held between 304 and 360. Exact halves round to the
    // even number: 1425 gives 313.5 and so 314, but 1475 gives 324.5 and so 324. Rounding halves
    // up would fail on 1475.
    const std::pair<int, int> widths[] = {{0, 304},    {1000, 304}, {1383, 304}, {1385, 305}, {1425, 314}, {1475, 324},
                                          {1500, 330}, {1525, 336}, {1600, 352}, {1634, 359}, {1635, 360}, {2000, 360}};
    for (const auto& [window, sidebar] : widths) {
        SCOPED_TRACE(window);
        EXPECT_EQ(sidebar_width_for_window(window), sidebar);
    }

    // The player turns compact below 820 px; 819 and 820 test both sides of that limit. Within the
    // compact form the bar shrinks further for low windows, from 120 to 110 at 619.
    const PlayerForm compact_high = player_form_for_height(819);
    EXPECT_TRUE(compact_high.compact);
    EXPECT_EQ(compact_high.bar_height, 120);
    EXPECT_EQ(compact_high.button_icon, 16);
    EXPECT_EQ(compact_high.button_height, 34);
    EXPECT_EQ(player_form_for_height(619).bar_height, 110);
    const PlayerForm full = player_form_for_height(820);
    EXPECT_FALSE(full.compact);
    EXPECT_EQ(full.bar_height, 196);
    EXPECT_EQ(full.button_icon, 19);
    // The full form sets no button height, so a caller has to check for one before using it.
    EXPECT_FALSE(full.button_height);

    // The first number decides when it is known: at 639 the guide stays hidden however large the
    // second one is. The second takes over when the first is 0, as before the guide has been laid
    // out.
    EXPECT_EQ(energy_guide_form(1120, 0), EnergyGuideForm::Full);
    EXPECT_EQ(energy_guide_form(1119, 0), EnergyGuideForm::Compact);
    EXPECT_EQ(energy_guide_form(639, 5000), EnergyGuideForm::Hidden);
    EXPECT_EQ(energy_guide_form(0, 900), EnergyGuideForm::Compact);  // as for 804 px
    EXPECT_EQ(energy_guide_form(0, 90), EnergyGuideForm::Hidden);
}

TEST(DeckViewRules, WheelSize)
{
    // Plenty of height, so the width decides: 330 less 32 px gives 298, above the base size of
    // 272. The title's top does not hold the wheel back while it may expand.
    WheelLayoutInput ample;
    ample.sidebar_width = 330;
    ample.sidebar_height = 2000;
    ample.layout_minimum_height = 900;
    ample.wheel_top = 40;
    ample.rename_title_top = 40 + 272 + 16 + 12;
    EXPECT_EQ(camelot_wheel_size(ample), 298);

    WheelLayoutInput tight = ample;
    // The layout's minimum of 900 already includes the wheel at its base size, so the other
    // contents need 900 - 272 = 628. The 50 px left are below the smallest wheel, and 96 wins over
    // the free room.
    tight.sidebar_height = 678;  // the rest of the sidebar needs 628 px: 50 px are free
    EXPECT_EQ(camelot_wheel_size(tight), 96);

    WheelLayoutInput title_close = ample;
    title_close.allow_expand = false;
    // Without expansion the wheel must end 16 px above the title, so 200 becomes 184. With the
    // title at 340 there would be room for 284, but the base size of 272 is the upper limit.
    title_close.rename_title_top = 240;  // 200 px below the wheel's top
    EXPECT_EQ(camelot_wheel_size(title_close), 184);
    title_close.rename_title_top = 340;
    EXPECT_EQ(camelot_wheel_size(title_close), 272);

    WheelLayoutInput no_growth = ample;
    no_growth.allow_expand = false;
    // Extra height alone must not enlarge the wheel when expansion is off.
    no_growth.sidebar_height = 5000;
    EXPECT_EQ(camelot_wheel_size(no_growth), 272);

    // With neither a sidebar nor a title to measure against, the wheel keeps its base size.
    WheelLayoutInput no_sidebar;
    no_sidebar.has_sidebar = false;
    no_sidebar.has_rename_title = false;
    EXPECT_EQ(camelot_wheel_size(no_sidebar), 272);
}

TEST(DeckViewRules, TrackColumnFit)
{
    const int fixed = 678;  // the eight base widths
    struct Case {
        const char* label;
        int available;
        int window;
        std::optional<int> track;
    };
    // A narrow window gives TRACK everything left beside the fixed columns, down to 44 px. A wide
    // one holds back 24 px and keeps the result between 128 and 1200: 180 gives 156, 150 would
    // give 126 and is raised to 128, and 1500 is cut to 1200.
    const Case cases[] = {
        {"narrow window, 150 left", 150, 1300, 150},  {"wide window, 150 left", 150, 1400, 128},
        {"narrow window, 50 left", 50, 1300, 50},     {"narrow window, 30 left", 30, 1300, 44},
        {"narrow window, 179 left", 179, 1300, 179},
        {"narrow window, exactly 180", 180, 1300, 180},
        {"wide window, exactly 180", 180, 1500, 156}, {"wide window, 1500 left", 1500, 1600, 1200},
        {"narrow window, 700 left", 700, 1300, 700},  {"wide window, 700 left", 700, 1400, 676},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(fitted_track_width(fixed + c.available, fixed, c.window), c.track);
    }
    // A total of 0, as before the table has a size, gives no width at all; the lower limits must
    // not turn it into a real one.
    EXPECT_FALSE(fitted_track_width(0, fixed, 1500));
}

TEST(DeckViewRules, CamelotSortKey)
{
    // The key is the number and then 0 for A or 1 for B, so 8A sorts before 12B, which comparing
    // the texts would reverse. Codes outside 1 to 12, with a leading zero or with extra letters
    // get {99, 9}, behind each valid code.
    const std::pair<const char*, std::pair<int, int>> cases[] = {
        {"8A", {8, 0}},   {"8a", {8, 0}},  {" 8A ", {8, 0}}, {"12B", {12, 1}}, {"1B", {1, 1}},   {"08A", {99, 9}},
        {"13A", {99, 9}}, {"8C", {99, 9}}, {"", {99, 9}},    {"0A", {99, 9}},  {"8AB", {99, 9}}, {"A", {99, 9}},
    };
    for (const auto& [text, key] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(camelot_sort_key(QString::fromUtf8(text)), key);
    }
}

// Builds a record with just the fields that sorting reads. The "/music/" prefix is seven
// characters long, and names_in cuts off exactly that many.
models::TrackResult track(std::string name, double added, std::string key = {}, std::string code = {})
{
    models::TrackResult r{.path = "/music/" + name};
    r.added_at = added;
    r.musical_key = std::move(key);
    r.camelot = std::move(code);
    return r;
}

// Turns an order, given as indexes into the records, into file names, so that a failure prints
// names and not bare numbers.
std::vector<std::string> names_in(const std::vector<models::TrackResult>& records,
                                  const std::vector<std::size_t>& order)
{
    std::vector<std::string> names;
    for (std::size_t i : order) names.push_back(records[i].path.substr(7));
    return names;
}

TEST(DeckViewRules, SortedRecordOrder)
{
    // The records mix ties on purpose: a.mp3 and b.mp3 share date and folded key, and 8A and 8a
    // are one code. The names starting with "none" have no key, and their codes are invalid or
    // empty.
    const std::vector<models::TrackResult> records{
        track("b.mp3", 2e9, "a minor", "8A"),  track("none1.mp3", 2e9 + 5, "", "08A"),
        track("a.mp3", 2e9, "A Minor", "12B"), track("c.mp3", 2e9 + 9, "C Major", "8a"),
        track("none2.mp3", 2e9 + 1, "", ""),   track("d.mp3", 2e9 + 3, "B Major", "1B"),
    };
    std::vector<const models::TrackResult*> pointers;
    // The pointers stay valid because records is const and is not resized. They are in the same
    // order as the records, so the returned indexes fit both lists.
    for (const auto& r : records) pointers.push_back(&r);

    struct Case {
        const char* label;
        int column;
        bool descending;
        std::vector<std::string> expected;
    };
    // Descending is not the ascending result reversed. For KEY and DECKMARK, ties keep their
    // record order both ways and unusable values stay last, so b.mp3 comes before a.mp3 in both
    // KEY cases. For TRACK the name decides a tie and turns around with the direction.
    const Case cases[] = {
        {"TRACK newest first; same date by folded name, Z to A",
         1,
         true,
         {"c.mp3", "none1.mp3", "d.mp3", "none2.mp3", "b.mp3", "a.mp3"}},
        {"TRACK oldest first", 1, false, {"a.mp3", "b.mp3", "none2.mp3", "d.mp3", "none1.mp3", "c.mp3"}},
        {"KEY ascending; equal folded keys keep their order; empty keys last",
         4,
         false,
         {"b.mp3", "a.mp3", "d.mp3", "c.mp3", "none1.mp3", "none2.mp3"}},
        {"KEY descending keeps ties in order and empty keys last",
         4,
         true,
         {"c.mp3", "d.mp3", "b.mp3", "a.mp3", "none1.mp3", "none2.mp3"}},
        {"DECKMARK ascending; 8a and 8A tie; 08A and empty last",
         5,
         false,
         {"d.mp3", "b.mp3", "c.mp3", "a.mp3", "none1.mp3", "none2.mp3"}},
        {"DECKMARK descending", 5, true, {"a.mp3", "b.mp3", "c.mp3", "d.mp3", "none1.mp3", "none2.mp3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(names_in(records, sorted_record_order(pointers, c.column, c.descending)), c.expected);
    }
}

// Rows move to the records' new order, rows appended for new records among them; the
// selection is then the rows of the selected keys, as runs of consecutive rows.
TEST(DeckViewRules, RowsAfterAReorderAndTheSelectionThatFollows)
{
    using Runs = std::vector<std::pair<int, int>>;
    // targets[i] is the new row of the row now at i, and a run holds its first and last row, both
    // included.
    struct Case {
        const char* label;
        QStringList rows;      // keys in the table's present order
        QStringList order;     // the records' new order
        QStringList selected;  // keys selected before
        std::vector<int> targets;
        Runs runs;
    };
    // Rows in the new order take places from 0 up; the rest follow in their present order. With
    // rows a, gone, b and order b, a, b goes to 0, a to 1 and gone to 2. A listed key without a
    // row takes no place, so the targets have no gaps, and a repeated key gives its place to the
    // first row that shows it.
    const Case cases[] = {
        {"a reversed order keeps a contiguous selection one run",
         {"a", "b", "c", "d", "e"},
         {"e", "d", "c", "b", "a"},
         {"b", "c", "d"},
         {4, 3, 2, 1, 0},
         {{1, 3}}},
        {"every row selected stays one run", {"a", "b", "c"}, {"c", "a", "b"}, {"a", "b", "c"}, {1, 2, 0}, {{0, 2}}},
        {"every other row brought together merges into one run",
         {"a", "b", "c", "d", "e", "f"},
         {"a", "c", "e", "b", "d", "f"},
         {"a", "c", "e"},
         {0, 3, 1, 4, 2, 5},
         {{0, 2}}},
        {"rows appended for new records move into their places",
         {"a", "c", "e", "x", "y"},
         {"a", "x", "c", "y", "e"},
         {"a", "c", "e"},
         {0, 2, 4, 1, 3},
         {{0, 0}, {2, 2}, {4, 4}}},
        {"new rows between selected ones split the run",
         {"a", "b", "x"},
         {"a", "x", "b"},
         {"a", "b"},
         {0, 2, 1},
         {{0, 0}, {2, 2}}},
        {"a row whose record is gone goes last, in its order",
         {"a", "gone", "b"},
         {"b", "a"},
         {"gone"},
         {1, 2, 0},
         {{2, 2}}},
        {"a listed key without a row: the rows close up over it", {"a", "b"}, {"b", "z", "a"}, {"a"}, {1, 0}, {{1, 1}}},
        {"a key shown twice: its second row goes last", {"a", "a", "b"}, {"b", "a"}, {}, {1, 2, 0}, {}},
        {"no rows", {}, {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<int> targets = row_targets(c.rows, c.order);
        EXPECT_EQ(targets, c.targets);
        std::vector<int> selected_rows;
        // indexOf returns -1 for a key that is not there, which would index outside targets, so
        // each selected key in the table must also be among its rows.
        for (const QString& key : c.selected) selected_rows.push_back(targets[c.rows.indexOf(key)]);
        EXPECT_EQ(widgets::merged_row_runs(selected_rows), c.runs);
    }
    // The input is unsorted and holds 3 twice; the runs must come out sorted, with the repeat
    // neither splitting nor lengthening 2 to 4.
    EXPECT_EQ(widgets::merged_row_runs({9, 2, 3, 4, 7, 3}), (Runs{{2, 4}, {7, 7}, {9, 9}}))
        << "any order, repeats once";
}

TEST(DeckViewRules, SearchFolding)
{
    // Accents go because letters are decomposed and the marks dropped, and case folding turns ß
    // into ss. The letter đ has no decomposition in Unicode, so it is lowered but stays đ.
    const std::pair<const char*, const char*> cases[] = {
        {"Hà Nội", "ha noi"},
        {"HÀ NỘI", "ha noi"},
        {"Straße", "strasse"},
        {"Đang", "đang"},
        {"Nguyễn Ánh Dương", "nguyen anh duong"},
        {"ơ ư ă â ê ô", "o u a a e o"},
        {"Café", "cafe"},
        {"PLAIN ascii 123", "plain ascii 123"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(searchable_text(QString::fromUtf8(in)), QString::fromUtf8(out));
    }
    // Follows from keeping đ: a search typed as "dang" does not find "Đang". Both the query and
    // the searched text must go through the same folding for a match.
    EXPECT_FALSE(searchable_text(QStringLiteral("Đang hát")).contains(searchable_text(QStringLiteral("dang"))));

    models::TrackResult r{.path = "/m/Song.mp3"};
    r.musical_key = "A Minor";
    r.camelot = "8A";
    const QString haystack = searchable_text(track_haystack(r));
    // The fields are joined with blanks in a fixed order, so a query may run from the key into the
    // code, but not the other way round.
    EXPECT_TRUE(haystack.contains(QStringLiteral("minor 8a")));
    EXPECT_FALSE(haystack.contains(QStringLiteral("8a minor")));
    EXPECT_TRUE(haystack.startsWith(QStringLiteral("song.mp3 a minor 8a ")));
}

TEST(DeckViewRules, RowTexts)
{
    // Fractions are cut, not rounded, so 59.9 stays at 0:59. Minutes run on past an hour: 3725 is
    // 62 x 60 + 5, shown as 62:05. A missing length shows a dash, but a length of 0 is a real
    // value.
    const std::pair<std::optional<double>, const char*> durations[] = {
        {std::nullopt, "—"}, {0.0, "0:00"}, {59.9, "0:59"}, {245.6, "4:05"}, {3600.0, "60:00"}, {3725.0, "62:05"}};
    for (const auto& [seconds, text] : durations) {
        SCOPED_TRACE(text);
        EXPECT_EQ(format_duration(seconds), QString::fromUtf8(text));
    }
    // Times below 1000000000 seconds count as no date; the next check takes the first value that
    // is shown.
    EXPECT_EQ(format_added_date(999999999.0), "—");
    // The expected text goes through local time as well, so the test holds in whatever time zone
    // it runs.
    EXPECT_EQ(format_added_date(1000000000.0),
              QDateTime::fromSecsSinceEpoch(1000000000).toLocalTime().toString("dd/MM/yyyy"));
    // Halves go to the even number: 62.5 gives 62 and 37.5 gives 38. These inputs are exact in
    // binary, so they really test the tie and not a rounding error.
    EXPECT_EQ(confidence_percent(0.625), "62");
    EXPECT_EQ(confidence_percent(0.375), "38");
    EXPECT_EQ(confidence_percent(0.125), "12");
    EXPECT_EQ(confidence_percent(0.0), "0");

    struct Energy {
        std::optional<int> score;
        const char* numeric;
        const char* letter;
        const char* detailed;
    };
    // The letters come in bands: 1 to 3, 4 and 5, 6 to 8, 9 and 10. The scores 0 and 11 lie
    // outside them, so the letter forms show a dash while the numeric form still shows the number.
    const Energy energies[] = {
        {std::nullopt, "—", "—", "—"},        {7, "7", "AA", "AA · HIGH"}, {1, "1", "A-", "A- · LOWEST"},
        {3, "3", "A-", "A- · LOWEST"},        {4, "4", "A+", "A+ · LOW"},  {5, "5", "A+", "A+ · LOW"},
        {6, "6", "AA", "AA · HIGH"},          {8, "8", "AA", "AA · HIGH"}, {9, "9", "AAA", "AAA · VERY HIGH"},
        {10, "10", "AAA", "AAA · VERY HIGH"}, {0, "0", "—", "—"},          {11, "11", "—", "—"},
    };
    for (const auto& e : energies) {
        SCOPED_TRACE(e.numeric);
        EXPECT_EQ(format_energy_display(e.score, "numeric"), QString::fromUtf8(e.numeric));
        EXPECT_EQ(format_energy_display(e.score, "letter"), QString::fromUtf8(e.letter));
        EXPECT_EQ(format_energy_display(e.score, "letter", true), QString::fromUtf8(e.detailed));
    }
    EXPECT_EQ(energy_tooltip(7),
              QString::fromUtf8("Kivo Energy: AA · HIGH · điểm 7/10 — giúp nhận biết độ mạnh của track."));

    // Case does not matter, and a text that is not recognised, the empty one included, falls back
    // to the numeric format.
    const std::pair<const char*, const char*> formats[] = {{"letter", "letter"}, {"LeTTeRs", "letter"},
                                                           {"CODE", "letter"},   {"7", "numeric"},
                                                           {"", "numeric"},      {"numeric", "numeric"}};
    for (const auto& [data, format] : formats) {
        SCOPED_TRACE(data);
        EXPECT_EQ(energy_format_from_data(QString::fromUtf8(data)), QString::fromUtf8(format));
    }
}

// A failed analysis must not look like a track waiting for its turn, and a later failure of
// an analysed track (its automatic fix, a new analysis) must show too.
TEST(DeckViewRules, ProgressCellOfFailedAndWaitingTracks)
{
    // A cell counts as failed when there is an error and no analysis is running. A new run
    // therefore hides the old error at once, while an analysed track keeps its 100% and shows the
    // failure through the flag and an added tooltip line.
    struct Case {
        const char* label;
        bool analyzed, running;
        const char* error;
        const char* text;
        const char* tooltip;
        bool failed;
    } cases[] = {
        {"waiting", false, false, "", "—", "Track đang chờ phân tích.", false},
        {"running", false, true, "", "0%", "Track đang chờ phân tích.", false},
        {"analysed", true, false, "", "100%", "Đã phân tích 100%", false},
        {"failed", false, false, "File rỗng", "Lỗi", "Phân tích không thành công.\nLỗi: File rỗng", true},
        {"failed, analysing again", false, true, "File rỗng", "0%", "Track đang chờ phân tích.", false},
        {"analysed, fix failed", true, false, "Tag: không ghi được", "100%",
         "Đã phân tích 100%\nLỗi: Tag: không ghi được", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ProgressCell cell = progress_cell(c.analyzed, c.running, c.error);
        EXPECT_EQ(cell.text, QString::fromUtf8(c.text));
        EXPECT_EQ(cell.tooltip, QString::fromUtf8(c.tooltip));
        EXPECT_EQ(cell.failed, c.failed);
    }
    // No error gives no line, so tooltips of tracks without one do not end in a bare label.
    EXPECT_EQ(record_error_line(""), QString());
}

TEST(DeckViewRules, ChipPalette)
{
    test_support::qt_app();  // QColor names need no GUI, but keep one application for QColor's tables
    const QColor neutral_background("#4a5360");
    const QColor neutral_text("#f2f5f7");
    // The pair is the chip's background and then its text colour.
    const auto b8 = camelot_chip_palette("8B");
    EXPECT_EQ(b8.first, QColor("#986caa"));
    EXPECT_EQ(b8.second, QColor("#091217"));
    // An A code uses its ring colour made lighter by 12 %, which is what a factor of 112 means to
    // QColor.
    EXPECT_EQ(camelot_chip_palette("12A").first, QColor("#2faaa8").lighter(112));
    EXPECT_EQ(camelot_chip_palette(" 8a ").first, camelot_chip_palette("8A").first);
    // Numbers outside 1 to 12, wrong letters and incomplete codes get the neutral pair as a whole,
    // never a neutral background with another text colour.
    for (const char* bad : {"13A", "0B", "8C", "A", "X", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(camelot_chip_palette(QString::fromUtf8(bad)), std::make_pair(neutral_background, neutral_text));
    }
}

TEST(DeckViewRules, TooltipsShowOutsideTextsAsTheyAre)
{
    test_support::qt_app();  // laying the text out needs the fonts
    // Text without markup characters comes back unchanged, line break included; only text that Qt
    // could take for rich text needs converting.
    EXPECT_EQ(plain_tooltip("Bài hát.mp3\n/nhạc"), "Bài hát.mp3\n/nhạc");
    // Holds tags, an ampersand and a line break, each of which HTML would interpret or swallow if
    // it were passed on unescaped.
    const QString crafted = QStringLiteral("<b>Bold</b> & <img src=x>.mp3\nline");
    const QString tip = plain_tooltip(crafted);
    EXPECT_FALSE(tip.contains("<b>"));
    EXPECT_FALSE(tip.contains("<img"));
    // Rendering the tip as HTML and reading it back proves that the user sees the original text,
    // not merely that the tags are gone.
    QTextDocument shown;
    shown.setHtml(tip);
    EXPECT_EQ(shown.toPlainText(), crafted);
    // A tooltip shown as rich text gets a width and wraps; a name is kept on its own lines.
    shown.setTextWidth(40);
    shown.documentLayout()->documentSize();  // lays the whole document out
    // At 40 px the long first line would wrap if it were allowed to, so one layout line per block
    // shows that wrapping is off.
    for (QTextBlock block = shown.begin(); block.isValid(); block = block.next()) {
        SCOPED_TRACE(block.text().toStdString());
        EXPECT_EQ(block.layout()->lineCount(), 1);
    }
    // The line break has to become a second block; without this check, text run together into one
    // unwrapped line would pass the loop above.
    EXPECT_EQ(shown.blockCount(), 2);
}

TEST(DeckViewRules, AudioExtensions)
{
    // The ending is compared without regard to case.
    for (const char* name : {"a.MP3", "b.Aiff", "c.flac", "d.opus", "e.m4a"})
        EXPECT_TRUE(has_audio_extension(name)) << name;
    // A bare "mp3" has no dot and so no extension, and in "dir.mp3/x" the dot belongs to the
    // folder, not to the file.
    for (const char* name : {"a.wma", "b.mpeg", "noext", "mp3", "dir.mp3/x"})
        EXPECT_FALSE(has_audio_extension(name)) << name;
}

TEST(DeckViewRules, RevealCommandIsAProgramWithOneArgument)
{
    QTemporaryDir dir;
    // Blanks, quotes, brackets and $(x) would be split or expanded by a shell. They must arrive
    // unchanged because the command is a program with an argument list, not one line of text.
    const QString folder = dir.path() + QStringLiteral("/Nhạc [mới] 'hay' & \"lạ\" $(x)");
    // Stops the test here if the folder can't be made, since the checks below depend on it.
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString file = folder + QStringLiteral("/Bài; rm -rf ~.mp3");
    // Creates an empty file, so the command is built for a path that exists; the temporary QFile
    // closes it at the end of the statement.
    QFile(file).open(QIODevice::WriteOnly);
    const RevealCommand command = explorer_select_command(file);
#if defined(Q_OS_MACOS)
    // On macOS the file itself is passed after -R, so it is the file that gets selected and not
    // just its folder that opens.
    EXPECT_EQ(command.arguments, (QStringList{"-R", file}));
#elif !defined(Q_OS_WIN)
    // The folder that holds the file, unchanged, as the only argument.
    EXPECT_EQ(command.arguments, QStringList{folder});
    // The program may be empty, as on a system without a suitable opener, and is then not checked.
    // If there is one, it must be an absolute path, so that starting it does not depend on a
    // search through PATH.
    if (!command.program.isEmpty()) EXPECT_TRUE(QFileInfo(command.program).isAbsolute());
#endif
}

}  // namespace
