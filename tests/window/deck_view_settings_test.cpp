// The window's display and workflow settings offscreen: what each change stores, what the
// start-up set-up leaves alone, and the repaint after an energy format change.

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QSignalSpy>
#include <QTableWidget>
#include <QToolButton>

#include "widgets/widgets.h"
#include "window/deck_view.h"
#include "window_fixture.h"

namespace {

using deck_view::DeckView;
using window_test::WindowTest;

// Reads key names through a store handle of its own, so callers sync the window's settings first.
// Sorting makes two snapshots comparable with ==. Only names are returned: a new value under an
// existing key does not show.
QStringList stored_keys()
{
    auto s = window_test::store();
    QStringList keys = s->allKeys();
    keys.sort();
    return keys;
}

// Each case starts a window on one stored value and checks that the box, the preference and the
// caption agree. Blanks around the word and letter case do not matter, so " Yes " and "ON" count
// as on. The number is not read as zero or non-zero: "1" is on but "2" is off, as is the unlisted
// word "enabled".
TEST_F(WindowTest, StoredAutoFixChoiceIsReadAsATruthText)
{
    const struct {
        const char* label;
        QVariant stored;
        bool on;
    } cases[] = {
        {"yes with blanks", QStringLiteral(" Yes "), true},
        {"ON", QStringLiteral("ON"), true},
        {"1", QStringLiteral("1"), true},
        {"2", QStringLiteral("2"), false},
        {"enabled", QStringLiteral("enabled"), false},
        {"bool", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        {
            // The store is cleared so that nothing from the previous case leaks in, and synced
            // before the window is built, because the choice has to be there at start-up.
            auto s = window_test::store();
            s->clear();
            s->setValue("auto_fix_after_analysis", c.stored);
            s->sync();
        }
        auto view = make_window();
        EXPECT_EQ(view->lower_ui.auto_fix_check->isChecked(), c.on);
        EXPECT_EQ(view->_display_settings->_auto_fix_preference, c.on);
        EXPECT_EQ(view->lower_ui.auto_fix_check->text(),
                  c.on ? QStringLiteral("Tự động sửa: Bật") : QStringLiteral("Tự động sửa: Tắt"));
        view->settings->sync();
        // A stored choice without the first-start marker gets no marker and no rewrite.
        EXPECT_FALSE(window_test::store()->contains("auto_fix_initialized_205"));
        // Compared as text, so the bool case holds whether the store hands back true or "true".
        // For " Yes " the blanks must survive, which shows that the reading did not write back a
        // tidied value.
        EXPECT_EQ(window_test::store()->value("auto_fix_after_analysis").toString(), c.stored.toString());
    }
}

TEST_F(WindowTest, AutomationBoxesStoreOnlyTheUsersChanges)
{
    {
        auto view = make_window();
        EXPECT_TRUE(view->actions_ui.auto_analyze_check->isChecked());
        EXPECT_EQ(view->actions_ui.auto_analyze_check->text(), QStringLiteral("Tự phân tích"));
        EXPECT_EQ(view->actions_ui.auto_analyze_check->toolTip(),
                  QStringLiteral("Tự bắt đầu phân tích ngay sau khi thêm file nhạc."));
        view->settings->sync();
        // Taken after start-up, so keys the window writes while starting are already in the list
        // and only a key added by the click below would differ.
        const QStringList before = stored_keys();

        // Auto-analyse: this run only.
        view->actions_ui.auto_analyze_check->setChecked(false);
        EXPECT_FALSE(view->_display_settings->_auto_analyze_preference);
        view->settings->sync();
        EXPECT_EQ(stored_keys(), before);

        // Auto-fix: stored and captioned at once.
        view->lower_ui.auto_fix_check->setChecked(true);
        EXPECT_TRUE(view->_display_settings->_auto_fix_preference);
        EXPECT_EQ(view->lower_ui.auto_fix_check->text(), QStringLiteral("Tự động sửa: Bật"));
        EXPECT_TRUE(view->settings->value("auto_fix_after_analysis").toBool());

        // The set-up stores nothing whatever the store says, and runs no slot.
        view->settings->setValue("auto_fix_after_analysis", false);
        view->_display_settings->_auto_fix_preference = true;
        view->_apply_auto_feature_state();
        EXPECT_FALSE(view->settings->value("auto_fix_after_analysis").toBool());
        EXPECT_TRUE(view->lower_ui.auto_fix_check->isChecked());
        // Puts the choice back to on for the second window, which has to pick it up from the
        // store. Auto-analyse was switched off above but not stored, so there it comes up on
        // again.
        view->settings->setValue("auto_fix_after_analysis", true);
    }
    auto view = make_window();
    EXPECT_TRUE(view->actions_ui.auto_analyze_check->isChecked());
    EXPECT_TRUE(view->_display_settings->_auto_analyze_preference);
    EXPECT_TRUE(view->lower_ui.auto_fix_check->isChecked());
    EXPECT_EQ(view->lower_ui.auto_fix_check->text(), QStringLiteral("Tự động sửa: Bật"));
}

TEST_F(WindowTest, SilentCheckKeepsAnEarlierBlock)
{
    auto view = make_window();
    // Connected before both silent calls, so the zero count below covers the change to checked and
    // the change back.
    QSignalSpy toggled(view->lower_ui.auto_fix_check, &QCheckBox::toggled);
    // With signals already blocked by the caller, the helper has to restore the earlier state;
    // simply unblocking at its end would lift the caller's block.
    view->lower_ui.auto_fix_check->blockSignals(true);
    display_settings::DisplaySettings::_set_checked_silently(view->lower_ui.auto_fix_check, true);
    EXPECT_TRUE(view->lower_ui.auto_fix_check->signalsBlocked());
    view->lower_ui.auto_fix_check->blockSignals(false);
    // The opposite case: signals are open before the call and must be open after it. The box
    // really goes from checked to unchecked here, so a plain setChecked would have emitted
    // toggled.
    display_settings::DisplaySettings::_set_checked_silently(view->lower_ui.auto_fix_check, false);
    EXPECT_FALSE(view->lower_ui.auto_fix_check->signalsBlocked());
    EXPECT_FALSE(view->lower_ui.auto_fix_check->isChecked());
    EXPECT_EQ(toggled.count(), 0);
    EXPECT_FALSE(view->settings->value("auto_fix_after_analysis").toBool());

    // The hidden write-tags box keeps one caption.
    for (bool on : {false, true}) {
        view->sidebar_ui.write_tags_check->setChecked(on);
        EXPECT_EQ(view->sidebar_ui.write_tags_check->text(), QStringLiteral("Ghi Key · BPM · Kivo Energy"));
    }
}

TEST_F(WindowTest, SidebarChoicesAreStoredOnEachChange)
{
    auto view = make_window();
    // Entries are looked up by their data, not by position or caption. A missing entry gives index
    // -1, which clears the selection, and the check on the stored value then fails.
    view->sidebar_ui.key_format_combo->setCurrentIndex(
        view->sidebar_ui.key_format_combo->findData(QStringLiteral("musical")));
    EXPECT_EQ(view->settings->value("rename_key_format").toString(), QStringLiteral("musical"));

    view->sidebar_ui.energy_target_combo->setCurrentIndex(
        view->sidebar_ui.energy_target_combo->findData(QStringLiteral("comment")));
    EXPECT_EQ(view->settings->value("energy_tag_target").toString(), QStringLiteral("comment"));

    ASSERT_GT(view->sidebar_ui.pattern_combo->count(), 1);
    // Choosing the current index again would emit no change signal, so a different one is picked:
    // 1 when the current index is 0, otherwise 0.
    const int other = view->sidebar_ui.pattern_combo->currentIndex() == 0 ? 1 : 0;
    view->sidebar_ui.pattern_combo->setCurrentIndex(other);
    EXPECT_EQ(view->settings->value("ui/rename_pattern_v1").toString(),
              view->sidebar_ui.pattern_combo->itemText(other));

    view->sidebar_ui.energy_help_button->click();
    // An ASSERT, because front() on an empty list would be undefined behaviour.
    ASSERT_EQ(infos.size(), 1);
    EXPECT_EQ(infos.front().first, QStringLiteral("Nơi ghi Kivo Energy"));
    EXPECT_TRUE(infos.front().second.startsWith(QStringLiteral("Kivo Energy gồm A- · LOWEST (1–3)")));
}

TEST_F(WindowTest, EnergyFormatChangeRepaintsRowsAndDetails)
{
    auto view = make_window();
    const QString dir = window_test::sandbox().path();
    std::vector<QString> paths;
    for (const char* name : {"low.wav", "high.wav"}) {
        paths.push_back(dir + QStringLiteral("/") + QString::fromUtf8(name));
        QFile file(paths.back());
        file.open(QIODevice::WriteOnly);
        file.write("x");
    }
    const int energies[] = {2, 9};
    for (std::size_t i = 0; i < paths.size(); ++i) {
        models::TrackResult r{.path = paths[i].toStdString(), .original_path = paths[i].toStdString()};
        r.energy = energies[i];
        r.bpm = 124.0;
        r.camelot = "8A";
        // The result goes into the list as well as the table. Insertion order fixes the rows used
        // below: low.wav with energy 2 is row 0, high.wav with energy 9 is row 1.
        view->results.insert(paths[i], r);
        view->_append_row(r);
    }
    // Listed but without a row (as while rows are rebuilt): skipped, not painted anywhere.
    const QString rowless = dir + QStringLiteral("/rowless.wav");
    models::TrackResult extra{.path = rowless.toStdString(), .original_path = rowless.toStdString()};
    extra.energy = 5;
    view->results.insert(rowless, extra);

    view->sidebar_ui.energy_format_combo->setCurrentIndex(
        view->sidebar_ui.energy_format_combo->findData(QStringLiteral("numeric")));
    EXPECT_EQ(view->settings->value("ui/energy_display_format_v1").toString(), QStringLiteral("numeric"));
    EXPECT_EQ(view->table->item(0, 7)->text(), QStringLiteral("2"));
    EXPECT_EQ(view->table->item(1, 7)->text(), QStringLiteral("9"));

    // Selected while the format is numeric, so the detail value checked below has to follow the
    // later switch to letters without a new selection.
    view->table->selectRow(1);
    view->sidebar_ui.energy_format_combo->setCurrentIndex(
        view->sidebar_ui.energy_format_combo->findData(QStringLiteral("letter")));
    EXPECT_EQ(view->settings->value("ui/energy_display_format_v1").toString(), QStringLiteral("letter"));
    // The same energies in the other format: 2 becomes "A-" and 9 becomes "AAA", while the detail
    // panel adds the level name to the letters.
    EXPECT_EQ(view->table->item(0, 7)->text(), QStringLiteral("A-"));
    EXPECT_EQ(view->table->item(1, 7)->text(), QStringLiteral("AAA"));
    EXPECT_EQ(view->detail_ui.energy_value->text(), QStringLiteral("AAA · VERY HIGH"));
    // Three results are listed, yet the two repaints must not have added a row for the third.
    EXPECT_EQ(view->table->rowCount(), 2);
}

}  // namespace
