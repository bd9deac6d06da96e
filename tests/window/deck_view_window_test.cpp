// The main window built offscreen on a settings store in a temporary folder.

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>

#include "window/deck_view.h"
#include "window_fixture.h"

namespace {

using window_test::WindowTest;

TEST_F(WindowTest, EmptyStoreWritesExactlyTheFirstRunKeys)
{
    auto view = make_window();
    view->settings->sync();
    auto s = window_test::store();
    QStringList keys = s->allKeys();
    keys.sort();
    EXPECT_EQ(keys, (QStringList{"auto_fix_after_analysis", "auto_fix_initialized_205", "energy_tag_target",
                                 "energy_target_initialized_205", "ui/energy_display_format_v1"}));
    EXPECT_EQ(s->value("energy_tag_target").toString(), "energy");
    EXPECT_TRUE(deck_view::setting_enabled(s->value("energy_target_initialized_205"), false));
    EXPECT_EQ(s->value("ui/energy_display_format_v1").toString(), "letter");
    EXPECT_FALSE(deck_view::setting_enabled(s->value("auto_fix_after_analysis"), true));
    EXPECT_EQ(view->_energy_target(), "energy");
}

}  // namespace
