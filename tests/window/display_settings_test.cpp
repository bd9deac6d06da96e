// The display and workflow settings without a window: the sidebar's combos and the automation
// boxes as plain widgets over a settings map, and the window's steps recorded in their order.

#include "window/display_settings.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QMap>
#include <QStringList>
#include <memory>

#include "support/qt_app.h"
#include "widgets/widgets.h"
#include "window/deck_view_constants.h"
#include "window/deck_view_rules.h"

namespace {

using deck_view::qs;

// A fresh window-less set-up for each test or case, with its own settings map, step log and
// widgets. The constructor's callbacks capture `this`, so the object has to stay where it was
// built; its widget members can be neither copied nor moved, which enforces that.
struct Settings {
    QApplication& app = test_support::qt_app();  // before the widgets
    QMap<QString, QVariant> store;
    QStringList steps;  // the window's steps, in the order asked
    // True only while the body given to with_row_filter_left_alone runs. The two step recorders
    // read it to choose between a "held " entry and a plain one.
    bool filter_left_alone = false;
    deck_view::TrackList results;
    QComboBox key_format;
    QComboBox energy_target;
    QComboBox energy_format;
    QComboBox pattern;
    widgets::CheckmarkBox auto_fix;
    widgets::CheckmarkBox auto_analyze;
    widgets::CheckmarkBox write_tags;
    deck_view::SidebarUi sidebar;
    deck_view::LowerUi lower;
    deck_view::ActionsUi actions;
    // Declared last so that it is destroyed first, while the list, the structs and the map its
    // callbacks use still exist.
    std::unique_ptr<display_settings::DisplaySettings> room;

    Settings()
    {
        display_settings::Settings settings;
        // QMap::value hands back the fallback without inserting the key, so a read leaves no trace
        // in the map and the tests can tell reading from storing.
        settings.value = [this](std::string_view key, const QVariant& fallback) {
            return store.value(qs(key), fallback);
        };
        settings.set_value = [this](std::string_view key, const QVariant& value) { store.insert(qs(key), value); };
        display_settings::Window window;
        // The flag brackets the body: whatever is drawn inside it is recorded as held, whatever
        // comes after it is not.
        window.with_row_filter_left_alone = [this](const std::function<void()>& body) {
            filter_left_alone = true;
            body();
            filter_left_alone = false;
        };
        // The energy text is asked of the room at the moment of drawing, so each step shows the
        // format in force then. A row drawn under the old format would read "a 2" instead of "a
        // A-".
        window.render_row_of = [this](const QString& key, const models::TrackResult& record) {
            steps << (filter_left_alone ? QStringLiteral("held ") : QStringLiteral("row ")) + key + " " +
                         room->_format_energy_display(record.energy);
        };
        window.show_selected_details = [this] {
            steps << (filter_left_alone ? QStringLiteral("held details") : QStringLiteral("details"));
        };
        // Swallows messages, so no box can open and block the test.
        window.information = [](const QString&, const QString&) {};
        room = std::make_unique<display_settings::DisplaySettings>(results, sidebar, lower, actions,
                                                                   std::move(settings), std::move(window));
        // As the window builds its tree: after the room, which reads the structs at each call.
        sidebar.key_format_combo = &key_format;
        sidebar.energy_target_combo = &energy_target;
        sidebar.energy_format_combo = &energy_format;
        sidebar.pattern_combo = &pattern;
        sidebar.write_tags_check = &write_tags;
        lower.auto_fix_check = &auto_fix;
        actions.auto_analyze_check = &auto_analyze;
    }
};

// All three combos get the same data in a case, which shows how the readers differ: the key format
// and the energy target hand unknown data through as it is, while the energy format comes back as
// either "numeric" or "letter".
TEST(DisplaySettings, ReadersFallBackOnAComboWithoutData)
{
    struct Case {
        const char* label;
        QStringList data;  // the combo's items' data; the last one is current
        QString key_format;
        QString energy_target;
        QString energy_format;
        QString seven;  // how an energy of 7 shows in the table
    };
    // The third case ends on "fancy", so two readers return "fancy" but the energy format falls
    // back to "numeric" and 7 stays "7". In the last case "code" counts as "letter", so 7 shows as
    // "AA". An empty string as data gives the same defaults as no item at all.
    const Case cases[] = {
        {"no items", {}, "camelot", "energy", "numeric", "7"},
        {"an item without data", {""}, "camelot", "energy", "numeric", "7"},
        {"an unknown format reads as numeric", {"musical", "comment", "fancy"}, "fancy", "fancy", "numeric", "7"},
        {"chosen entries", {"musical", "label", "letter"}, "letter", "letter", "letter", "AA"},
        {"the letter format by another name", {"code"}, "code", "code", "letter", "AA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Settings s;
        for (QComboBox* combo : {&s.key_format, &s.energy_target, &s.energy_format})
            for (const QString& data : c.data) combo->addItem(QStringLiteral("item"), data);
        // Qt makes the first item added current, so the last one has to be chosen here. Without
        // items this sets -1, which is the "no current item" state.
        for (QComboBox* combo : {&s.key_format, &s.energy_target, &s.energy_format})
            combo->setCurrentIndex(combo->count() - 1);
        EXPECT_EQ(s.room->_rename_key_format(), c.key_format);
        EXPECT_EQ(s.room->_energy_target(), c.energy_target);
        EXPECT_EQ(s.room->_energy_format(), c.energy_format);
        EXPECT_EQ(s.room->_format_energy_display(7), c.seven);
        // A missing energy shows as a dash whichever format is chosen.
        EXPECT_EQ(s.room->_format_energy_display(std::nullopt, true), QStringLiteral("—"));
        EXPECT_TRUE(s.store.isEmpty());  // reading stores nothing
    }
}

TEST(DisplaySettings, EnergyFormatChangeStoresThenRedrawsEveryRowBeforeTheCard)
{
    Settings s;
    s.energy_format.addItem(QStringLiteral("Số"), QStringLiteral("numeric"));
    s.energy_format.addItem(QStringLiteral("Chữ"), QStringLiteral("letter"));
    // Two energies with different letters, 2 as "A-" and 9 as "AAA", so each step shows which
    // record was drawn.
    for (const auto& [key, energy] : {std::pair{"a", 2}, std::pair{"b", 9}}) {
        models::TrackResult record;
        record.energy = energy;
        s.results.insert(QString::fromUtf8(key), record);
    }
    // The fixture connects no combo signal to the room, so the save is called by hand after the
    // choice, in the order a user's pick would cause.
    s.energy_format.setCurrentIndex(1);
    s.room->_save_energy_format();
    EXPECT_EQ(s.store.value(qs(deck_view::ENERGY_FORMAT_SETTING)).toString(), QStringLiteral("letter"));
    // The filter is left alone over the rows only; the card comes after them.
    EXPECT_EQ(s.steps, (QStringList{"held a A-", "held b AAA", "details"}));
}

TEST(DisplaySettings, AutoFixChoiceIsStoredAtTheFirstStartAndOnEachToggleOnly)
{
    Settings s;
    // Loading from an empty map answers false and also writes that answer down together with the
    // initialized mark.
    EXPECT_FALSE(s.room->_load_auto_fix_setting());
    // The whole map is compared, so a further key stored at the first start would fail the test
    // too.
    const QMap<QString, QVariant> first_start{{qs(deck_view::AUTO_FIX_KEY), false},
                                              {qs(deck_view::AUTO_FIX_INITIALIZED_KEY), true}};
    EXPECT_EQ(s.store, first_start);

    // The opposite of the stored false on purpose: if putting the preference into the box also
    // stored it, the map would now hold true.
    s.room->_auto_fix_preference = true;
    s.room->_auto_analyze_preference = false;
    s.room->_apply_auto_feature_state();
    EXPECT_TRUE(s.auto_fix.isChecked());
    EXPECT_FALSE(s.auto_analyze.isChecked());
    EXPECT_EQ(s.auto_fix.text(), QStringLiteral("Tự động sửa: Bật"));
    EXPECT_EQ(s.store, first_start);  // the set-up stores nothing

    // The handlers are called directly with the reverse of both preferences, so each assertion
    // below sees a value that had to change.
    s.room->_on_auto_fix_toggled(false);
    s.room->_on_auto_analyze_toggled(true);
    EXPECT_EQ(s.auto_fix.text(), QStringLiteral("Tự động sửa: Tắt"));
    EXPECT_FALSE(s.room->_auto_fix_preference);
    EXPECT_TRUE(s.room->_auto_analyze_preference);
    EXPECT_EQ(s.store.value(qs(deck_view::AUTO_FIX_KEY)), QVariant(false));
    EXPECT_EQ(s.store.size(), 2);  // auto-analyse holds for this run only
    EXPECT_FALSE(s.room->_load_auto_fix_setting());
    // A stored value may be text rather than a boolean. Spaces around it and capitals do not
    // matter, so " Yes " reads as true.
    s.store.insert(qs(deck_view::AUTO_FIX_KEY), QStringLiteral(" Yes "));
    EXPECT_TRUE(s.room->_load_auto_fix_setting());
    EXPECT_EQ(s.store.size(), 2);
}

}  // namespace
