#pragma once
// The display and workflow settings: the sidebar's rename and energy choices as the tag writes,
// the renames and the table read them, the automation boxes (auto-analyse for this run only,
// auto-fix stored) and the storing of every change the user makes; the set-up at construction
// sets the boxes with their signals blocked and stores nothing. It reads and sets the bars'
// widgets through the window's structs of them (filled as the window builds its tree, after this
// room is made) and asks the window for the redraw of the rows and for the help box. GUI thread
// only.

#include <QString>
#include <QVariant>
#include <functional>
#include <optional>
#include <string_view>

#include "records/models.h"
#include "window/deck_view_track_list.h"
#include "window/deck_view_widgets.h"

class QCheckBox;

namespace display_settings {

// The settings store, as far as these choices read and write it.
struct Settings {
    std::function<QVariant(std::string_view key, const QVariant& default_value)> value;
    std::function<void(std::string_view key, const QVariant& value)> set_value;
};

// What the settings ask of the window. The window fills every one.
struct Window {
    // Runs `body` with the row renders leaving the table's filter alone (and not run after it).
    std::function<void(const std::function<void()>& body)> with_row_filter_left_alone;
    std::function<void(const QString& key, const models::TrackResult& record)> render_row_of;
    std::function<void()> show_selected_details;
    std::function<void(const QString& title, const QString& text)> information;
};

class DisplaySettings {
   public:
    // The structs are the window's own: their pointers are read at each call, never copied.
    DisplaySettings(const deck_view::TrackList& results, const deck_view::SidebarUi& sidebar,
                    const deck_view::LowerUi& lower, const deck_view::ActionsUi& actions, Settings settings,
                    Window window);

    // Readers of the sidebar's choices: they read the combos each call and change nothing.
    QString _rename_key_format() const;
    QString _energy_target() const;
    QString _energy_format() const;
    QString _format_energy_display(std::optional<int> score, bool detailed = false) const;

    // The stored auto-fix choice; at the first start false is stored, with its marker.
    bool _load_auto_fix_setting();
    void _update_auto_fix_label(bool checked);
    void _apply_auto_feature_state();
    // Sets the box without its signals; the earlier blocking state comes back afterwards.
    static void _set_checked_silently(QCheckBox* box, bool checked);
    // The slots of the user's changes: each stores its choice at once (auto-analyse excepted).
    void _on_auto_analyze_toggled(bool checked);
    void _on_auto_fix_toggled(bool checked);
    void _update_write_tags_label(bool enabled);
    void _save_energy_target();
    void _save_energy_format();
    void _refresh_energy_display();
    void _save_rename_pattern();
    void _save_key_format();
    void show_energy_help();

    bool _auto_analyze_preference = true;
    bool _auto_fix_preference = false;

   private:
    const deck_view::TrackList& results_;
    const deck_view::SidebarUi& sidebar_;
    const deck_view::LowerUi& lower_;
    const deck_view::ActionsUi& actions_;
    Settings settings_;
    Window window_;
};

}  // namespace display_settings
