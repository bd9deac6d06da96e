#pragma once
// DeckView: the application's one main window. One class, one header; its sources split by
// concern, in the order of the groups below:
//   deck_view.cpp          construction, widget tree of the frame and content column, wiring
//   deck_view_layout.cpp   sidebar, responsive layout passes, font zoom
//   deck_view_table.cpp    rows, sort, filter, selection, details, context menu, reveal,
//                          column widths and order, window state
//   deck_view_import.cpp   adding, saving the changes, closing
//   deck_view_links.cpp    header links, rename notice, update entries
//   deck_view_player.cpp   the table's way into the preview player
//   deck_view_actions.cpp  file actions and batch actions
//   deck_view_rooms.cpp    the rooms and the steps each may ask of the window
// The rooms own their own state and rules: relinking.h (missing files and relinking),
// pending_changes.h (the pending-change set), quality_scans.h (the quality scans),
// analysis_queue.h (the analysis queue and its run), preview_player.h (the preview player),
// table_columns.h (the columns' stored widths, order and sort state), promotion_banner.h (the
// promotion's fetch and state), list_saving.h (saving the track list), list_restore.h (the
// restore of the saved list at start), auto_fix.h (the automatic fix's planning),
// change_writing.h (writing the changes, the held renames, the input hold), display_settings.h
// (the display and workflow settings).
// Rules that need no widget live in deck_view_rules.h; constants in deck_view_constants.h; the
// replaceable dialogs in deck_view_dialogs.h.
// Everything here runs on the GUI thread.

#include <QElapsedTimer>
#include <QHash>
#include <QIcon>
#include <QMainWindow>
#include <QMessageBox>
#include <QPoint>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "jobs/worker.h"
#include "records/models.h"
#include "window/analysis_queue.h"
#include "window/auto_fix.h"
#include "window/change_writing.h"
#include "window/deck_view_constants.h"
#include "window/deck_view_device_combo.h"
#include "window/deck_view_dialogs.h"
#include "window/deck_view_player_rules.h"
#include "window/deck_view_rules.h"
#include "window/deck_view_status_label.h"
#include "window/deck_view_track_list.h"
#include "window/deck_view_widgets.h"
#include "window/display_settings.h"
#include "window/file_writer.h"
#include "window/list_restore.h"
#include "window/list_saving.h"
#include "window/outermost_hold.h"
#include "window/pending_changes.h"
#include "window/preview_player.h"
#include "window/promotion_banner.h"
#include "window/quality_scans.h"
#include "window/relinking.h"
#include "window/table_columns.h"
#include "window/track_writes.h"

class QBoxLayout;
class QCloseEvent;
class QDragEnterEvent;
class QDropEvent;
class QFrame;
class QLabel;
class QLayout;
class QMenu;
class QProgressBar;
class QPushButton;
class QResizeEvent;
class QSettings;
class QShowEvent;
class QTableWidgetItem;
class QThreadPool;
class QTimer;
class QVBoxLayout;
class QFileDialog;

namespace widgets {
class DropTable;
class TrackTableHeader;
}  // namespace widgets

namespace deck_view {

// Start-up collaborators handed over by the application entry. The update and promotion
// services belong to their own areas; the window holds them opaquely and only asks whether
// each was given (that decides the deferred start-up actions).
struct StartupServices {
    std::shared_ptr<void> security_context;   // the start-up guard's context, or none
    std::shared_ptr<void> promotion_service;  // a ready-made promotion service, or none
};

// What the reveal of a file reports: started, or the error text to show.
struct RevealOutcome {
    bool started = false;
    QString error;
};
// Shows one file in the desktop's file manager without waiting. The default asks the
// desktop's FileManager1 interface over D-Bus and falls back to explorer_select_command.
using RevealLauncher = std::function<RevealOutcome(const QString& path)>;
RevealOutcome default_reveal_launcher(const QString& path);

// Sets up `dialog` to pick audio files, any number of them at once.
void prepare_open_files_dialog(QFileDialog& dialog);

// Message boxes the window raises, replaceable so tests can answer them. The defaults show
// QMessageBox objects with plain-text format over the window.
struct Prompts {
    std::function<void(QWidget* parent, const QString& title, const QString& text)> warning;
    std::function<void(QWidget* parent, const QString& title, const QString& text)> information;
};
Prompts default_prompts();
// A modal box with one Ok button that shows `text` as plain text (the default prompts use it).
void show_plain_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text);

class DeckView : public QMainWindow {
    Q_OBJECT

   public:
    // history_path: the saved track list (none: the history component's default location).
    explicit DeckView(std::optional<QString> history_path = std::nullopt, StartupServices services = {});
    ~DeckView() override;

    // Replace the reveal and message-box collaborators (tests; call before use).
    void set_reveal_launcher(RevealLauncher launcher) { _reveal_launcher = std::move(launcher); }
    void set_prompts(Prompts prompts) { _prompts = std::move(prompts); }
    // Runs a context menu instead of exec() at the pointer (tests read or trigger its actions).
    void set_menu_runner(std::function<void(QMenu&)> runner) { _menu_runner = std::move(runner); }

    // ======================================================================================
    // Construction (deck_view.cpp)
    // ======================================================================================
   private:
    void _configure_responsive_window_geometry();
    // On a start without a stored geometry: the size the window opens at, from what the frame
    // needs at the forms of each size tried and the primary screen's work area.
    void _fit_opening_size();
    void _build_ui();
    QFrame* _build_promotion_banner();
    QVBoxLayout* _build_content();
    void _connect_events();
    // Makes the rooms, each with the steps it may ask of the window (deck_view_rooms.cpp). The
    // saving of the list is made early, before the file writes: its writer, a child of the
    // window, is made (and goes) before theirs.
    void _build_list_saving();
    void _build_rooms();
    // Caption above a centred value label, appended to `parent_layout`; returns the value label.
    static QLabel* _metric_pair(const QString& label, const QString& initial, QBoxLayout* parent_layout);

   public:
    StartupServices startup_services;
    QString history_path;

    // ======================================================================================
    // Layout: sidebar, responsive passes, font zoom (deck_view_layout.cpp)
    // ======================================================================================
   protected:
    void resizeEvent(QResizeEvent* event) override;
    // Follows the window's screen from its first showing: the minimum fits the screen's room.
    void showEvent(QShowEvent* event) override;
    // Watches the frame (its layout's needs change: the minimums follow; its size changes: the
    // layout passes run again), the widget the scroll area holds (the frame fills it) and the
    // table's viewport (its width changes: the columns are fitted again).
    bool eventFilter(QObject* watched, QEvent* event) override;

   public:
    QFrame* _build_sidebar();
    void _request_layout_reflow();
    void _perform_layout_reflow();
    void _synchronize_sidebar_layout();
    void _finalize_sidebar_geometry();
    void _update_sidebar_width();
    // The player's form for the sidebar's height, or for `sidebar_height` when that is 0 or more.
    void _update_player_layout(int sidebar_height = -1);
    void _update_energy_guide_layout();
    void _update_camelot_wheel_layout(bool allow_expand = true);
    // The scrolled frame gets what the header, the content column and the sidebar at its
    // smallest forms need as its minimum, so a window smaller than that scrolls instead of
    // squeezing or covering controls; the window keeps the screen-derived minimum.
    void _update_minimum_window_size();
    // What the frame's layout needs with the sidebar `sidebar_width` px wide (its smallest forms)
    // in a window `window_width` px wide (none: the frame's own width), where the header's
    // subtitle takes the lines it takes there.
    QSize _frame_minimum_size(int sidebar_width, int window_width = -1) const;
    // Buttons of a fixed width get at least the width their widest caption needs.
    void _fit_fixed_width_controls();
    // Puts the frame in `forms` (compact or designed, narrow margins); nothing when it has them.
    void _apply_frame_forms(const FrameForms& forms);
    // The forms for a window of `window`: the designed ones where it has their need's height.
    FrameForms _frame_forms_for(QSize window);
    // What the frame's layout needs in height in the designed forms, at the zoom step, width
    // form and banner of the moment: measured in those forms once per change of the three.
    int _designed_need_height(int window_width);
    // The header row's height in a frame whose inner width is `width` px.
    int _header_height_at(int width) const;
    // The table's row height and minimum height for the forms and the text size of the moment.
    void _update_table_rows();
    // Drops what `layout` and every layout and item inside it hold of their items' sizes, so a
    // minimum read right after a change of margins, spacings or hints is the new one: before the
    // frame is shown (and so laid out) a change reaches the layout it happens in, not the ones
    // above it nor the items that hold its widget.
    static void _invalidate_layouts(QLayout* layout);

    int _load_font_zoom_steps() const;
    void _build_font_zoom_controls();
    void _apply_font_zoom(int steps, bool persist = true);
    void _increase_font_zoom();
    void _decrease_font_zoom();

    int _font_zoom_steps = 0;
    QSize _screen_minimum_size;  // from the primary screen; empty without one
    FrameUi frame_ui;  // the scrolled frame and its rows
    bool _minimum_size_update_posted = false;
    bool _table_fit_posted = false;
    std::optional<FrameForms> _frame_forms;  // none until the first forms are applied
    struct DesignedNeed {
        int zoom = -1;  // none measured yet
        bool narrow = false;
        bool banner = false;
        int header = 0;  // the header row's height at the window's width
        int height = 0;
    } _designed_need;
    QTimer* _layout_reflow_timer = nullptr;
    QTimer* _sidebar_finalize_timer = nullptr;

    // ======================================================================================
    // Table: rows, sort, columns, window state (deck_view_table.cpp)
    // ======================================================================================
    // Appends one row for `result` (single additions; a batch uses _append_rows).
    void _append_row(const models::TrackResult& result);
    // Appends, in one insert, a row for each key of `keys` that names a record without a row
    // (others are skipped: rows go by identity, never by a place in the list), each filled
    // before it joins the table; the table does not paint or lay out until the batch is in.
    // `present`, when given, holds per key whether its file exists (looked up off the GUI
    // thread); without it each file is looked at here.
    void _append_rows(std::span<const QString> keys, std::span<const char> present = {});
    // Rows for every record that has none, in the records' order.
    void _append_missing_rows();
    // Sets the items of rows `first_row` .. `last_row` again in their own cells: the model's own
    // sort and a removal of rows above leave a moved item with its old place, so that each
    // later change of it searches the whole table for it. A redraw renews its row first.
    void _renew_item_places(int first_row, int last_row);
    // Takes the table rows `rows` out (any order), the others keeping their order.
    void _remove_table_rows(std::vector<int> rows);
    // Rows for records that have none, then every row moved to its record's place in
    // `results` (its items kept, nothing drawn again), and `row_by_path` made anew. Gives
    // each row's new place, indexed by its place before (the rows it appended last).
    std::vector<int> _place_rows_in_record_order();
    // How a selection comes back after rows came or went (a sort carries its selected rows
    // along their moves instead): the rows of `keys` that have one, selected as runs of
    // consecutive rows (one range, as a select-all makes, when that is every row); nothing
    // selected for none.
    void _select_keys(const QStringList& keys);
    void _render_row(int row, const models::TrackResult& result);
    // Sets the ten cells of one row (any may be null: skipped) from `result`. `present`: whether
    // its file exists, when the caller already knows; else it is looked at.
    void _fill_row_items(const std::array<QTableWidgetItem*, TABLE_COLUMN_COUNT>& items,
                         const models::TrackResult& result, std::optional<bool> present = std::nullopt) const;
    // Renders the row of the track whose key is `key`, when the table has one.
    void _render_row_of(const QString& key, const models::TrackResult& result);
    static QString _format_bpm(std::optional<double> value);
    static QString _format_duration(std::optional<double> seconds);
    static QString _format_added_date(double timestamp);
    // Path key of a row, read from its TRACK item; empty when the row has none.
    QString _row_key(int row) const;

    void _update_table_sort_indicators();
    void _sort_tracks(bool persist);
    void _handle_table_header_click(int logical_index);
    void sort_tracks(int index);

    int _fit_table_columns();  // the fixed columns' width in all (hidden ones none), 0 when it cannot fit
    void show_column_layout_menu(const QPoint& position);
    void reset_track_column_layout();
    void _save_window_state();
    void _restore_window_state();

    TrackList results;
    QHash<QString, int> row_by_path;
    // The columns' widths, order and sort state as stored (table_columns.h).
    std::unique_ptr<table_columns::TableColumns> _table_columns;
    // Set while many rows are rendered in one go: the filter then runs once at the end
    // instead of once per row.
    bool _defer_row_filter = false;

    // ======================================================================================
    // Filter (deck_view_table.cpp)
    // ======================================================================================
    void filter_tracks(const QString& query = QString());
    // What each row render ends with: the table filtered again while a search or the
    // low-quality filter is on (a render can change whether a row matches).
    void _refilter_rows();
    // The same for the one row a render changed: only that row is matched again.
    void _refilter_row(int row);
    // The count of shown rows of all rows, as the filter leaves it.
    void _show_search_count();
    // Whether `row` passes the folded search text `needle` and the low-quality filter.
    bool _row_matches(int row, const QString& needle, bool low_only) const;
    // Held over a loop that renders many rows: the renders leave the filter alone and the
    // outermost hold filters once when it ends, so k renders cost one pass, not k.
    using RowFilterHold = OutermostHold<DeckView, &DeckView::_defer_row_filter, &DeckView::_refilter_rows>;

    // ======================================================================================
    // Selection, details, context menu, reveal (deck_view_table.cpp)
    // ======================================================================================
    // Path keys of the selected rows that hold a record, in table order.
    QStringList _selected_keys() const;
    // The key of the first selected row that holds a record (the detail card's track); empty
    // when there is none.
    QString _first_selected_key() const;
    std::vector<models::TrackResult> _selected_results(bool analyzed_only = false) const;
    void _selection_changed();
    // Fills the detail card from the first selected record; nothing when none is selected.
    void show_selected_details();
    void _show_details(const models::TrackResult& record);
    // The key of the track the detail card shows; empty for the placeholders. Each render of
    // that track's row draws the card again, and a re-key carries it to the new key.
    QString _details_key;
    void show_track_context_menu(const QPoint& position);
    void open_selected_folder();

    // ======================================================================================
    // Display settings and the preview player (deck_view_player.cpp)
    // ======================================================================================
    // Display and workflow settings (display_settings.h).
    std::unique_ptr<display_settings::DisplaySettings> _display_settings;
    QString _rename_key_format() const { return _display_settings->_rename_key_format(); }
    QString _energy_target() const { return _display_settings->_energy_target(); }
    QString _energy_format() const { return _display_settings->_energy_format(); }
    QString _format_energy_display(std::optional<int> score, bool detailed = false) const
    {
        return _display_settings->_format_energy_display(score, detailed);
    }
    void _apply_auto_feature_state() { _display_settings->_apply_auto_feature_state(); }

    // Preview playback (preview_player.h). The table's double click plays its row's track.
    std::unique_ptr<preview_player::PreviewPlayer> _preview_player;
    bool play_track(const models::TrackResult& result) { return _preview_player->play_track(result); }
    void toggle_playback() { _preview_player->toggle_playback(); }
    void _play_double_clicked(QTableWidgetItem* item);
    void play_next_track() { _preview_player->play_next_track(); }
    void pause_current_track() { _preview_player->pause_current_track(); }
    void resume_current_track() { _preview_player->resume_current_track(); }
    void seek_preview() { _preview_player->seek_preview(); }
    void _set_now_playing(const QString& path) { _preview_player->_set_now_playing(path); }
    void _refresh_now_playing_label() { _preview_player->_refresh_now_playing_label(); }

    // ======================================================================================
    // Import, the rooms, saving the list, closing (deck_view_import.cpp, deck_view_rooms.cpp);
    // header links, promotion, update entries (deck_view_links.cpp)
    // ======================================================================================
   protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

   public:
    // Questions and file choosers of this group (deck_view_dialogs.h).
    using ImportDialogs = deck_view::ImportDialogs;
    static ImportDialogs default_import_dialogs() { return deck_view::default_import_dialogs(); }
    void set_import_dialogs(ImportDialogs dialogs) { _import_dialogs = std::move(dialogs); }
    // The promotion fetch of the update area's promotion service, run on the promotion pool.
    // Without one, and without a service the window can call, the banner stays hidden.
    void set_promotion_fetch(worker::PromotionFetch fetch) { _promotion->set_promotion_fetch(std::move(fetch)); }
    // Replaces the engine entry and the quality reader the jobs call (tests, benchmarks).
    void set_job_functions(worker::AnalyzeFunction analyze, worker::QualityFunction read_quality)
    {
        _analysis_queue->set_analyze_function(std::move(analyze));
        _quality_scans->set_quality_function(std::move(read_quality));
    }

    // Adding (GUI thread; the walk reads directory entries only).
    void add_paths(const QStringList& paths);
    // add_paths in slices: without `finish` only the records and their scans are made, and the
    // rows, the save and the analysis wait for the last slice, whose report counts the `earlier`
    // files of the slices before. The files added, or none when a path could not be read.
    std::optional<int> _add_paths(const QStringList& paths, bool finish, int earlier = 0);
    // Lists the files the dialog handed over a slice per turn of the event loop, in their order.
    void _add_chosen_files(QStringList files, int earlier = 0);
    void choose_files();
    static QStringList _expand_paths(const QStringList& paths);

    // Analysis queue (analysis_queue.h).
    std::unique_ptr<analysis_queue::AnalysisQueue> _analysis_queue;
    void analyze_pending() { _analysis_queue->analyze_pending(); }
    void reanalyze_selected() { _analysis_queue->reanalyze_selected(); }
    // A job's progress in its row.
    void _analysis_progress(const QString& original_key, int percent);
    void _set_analyze_enabled(bool enabled);

    // The automatic fix's planning (auto_fix.h).
    std::unique_ptr<auto_fix::AutoFix> _auto_fix;
    // Writing changes, their progress, the held renames, the input hold (change_writing.h).
    std::unique_ptr<change_writing::ChangeWriting> _change_writing;
    std::pair<int, QStringList> _save_changes_for_results(const QStringList& keys, int* without_tags = nullptr)
    {
        return _change_writing->_save_changes_for_results(keys, without_tags);
    }
    void _finish_file_action(const QString& verb, int count, const QStringList& errors);
    // Runs `step` on each record of `selected` (the copy it may change): a record it
    // returns from is stored and its row rendered, one it throws for becomes an error
    // line. Then the list is saved and the batch reported under `verb`.
    void _apply_to_each(const std::vector<models::TrackResult>& selected, const QString& verb,
                        const std::function<void(models::TrackResult&)>& step);
    void save_all_changes();

    // Quality scans (quality_scans.h).
    std::unique_ptr<quality_scans::QualityScans> _quality_scans;

    // Saving the track list (list_saving.h).
    std::unique_ptr<list_saving::ListSaving> _list_saving;
    void _save_history() { _list_saving->_save_history(); }
    void _schedule_history_save(int delay_ms = 750) { _list_saving->_schedule_history_save(delay_ms); }

    // Path keys.
    // Moves the record listed under `old_key` to the key of `result.path`; false (nothing
    // changed) when that key belongs to another listed track.
    bool _replace_result_key(const QString& old_key, const models::TrackResult& result);

    // Missing files, relocation, relinking (relinking.h).
    std::unique_ptr<relinking::Relinking> _relinking;
    // Rows drawn from the event loop, a slice per turn, with what their records hold then.
    void _draw_row_later(const QString& key);
    void _draw_queued_rows();
    QStringList _rows_to_draw;
    bool _row_draw_posted = false;
    // The context menu's entries of the relinking.
    void relocate_selected_missing_file() { _relinking->_relocate_selected_missing_file(); }
    void open_old_selected_folder() { _relinking->open_old_selected_folder(); }
    void relink_selected_missing_files() { _relinking->_relink_selected_missing_files(); }

    // Header links, rename notice, promotion, update entries (deck_view_links.cpp).
    void show_security_dialog();
    void check_for_updates_from_tray();
    // The start-up guard's manual update check and its update window. That area has not
    // landed: the check answers "keep running" and the window shows nothing.
    bool _check_for_updates_interactively();
    void _run_security_dialog();
    static void open_support();
    static void open_website();
    static QString _default_history_path();
    static QString _support_url();
    static QString _website_url();
    void _show_brand_migration_notice();
    // The promotion banner's fetch and state (promotion_banner.h).
    std::unique_ptr<promotion_banner::PromotionBanner> _promotion;
    void _start_promotion_fetch() { _promotion->_start_promotion_fetch(); }

    // The pending-change set (pending_changes.h).
    pending_changes::PendingChanges _pending_file_changes;
    // The writes of the tracks' files: the writer thread, the names it will give, the waits
    // for it and the reports held back meanwhile, and the pause of the automatic renames.
    track_writes::TrackWrites* _writes = nullptr;
    QTimer* _progress_hide_timer = nullptr;
    QThreadPool* thread_pool = nullptr;
    QThreadPool* quality_thread_pool = nullptr;
    // The restore of the saved list at start, with its pool (list_restore.h).
    std::unique_ptr<list_restore::ListRestore> _list_restore;
    bool restoring() const { return _list_restore->restoring(); }
    void wait_for_restore() { _list_restore->wait_for_restore(); }

   signals:
    // The restore has ended: every restored row is shown (also when nothing was restored).
    void history_restored();

   private:
    ImportDialogs _import_dialogs;

   public:
    // ======================================================================================
    // File actions and batch actions (deck_view_actions.cpp)
    // ======================================================================================
    // Questions, choosers and editing dialogs of the file actions (deck_view_dialogs.h).
    using ActionDialogs = deck_view::ActionDialogs;
    static ActionDialogs default_action_dialogs() { return deck_view::default_action_dialogs(); }
    void set_action_dialogs(ActionDialogs dialogs) { _action_dialogs = std::move(dialogs); }

    void clear_tracks();
    // Drops the tracks under `keys` from the records, the pending set and the table (rows keep
    // their order), stops a preview of one of them, resets the details when the list is empty
    // and saves the track list (in the next turn); nothing at all for no keys. With
    // `whole_selection` the keys are every selected track: no selection is left to keep.
    void _remove_results_from_table(const QStringList& keys, bool whole_selection = false);
    // Detail card and key wheel back to their "nothing chosen" texts.
    void _reset_details();
    void edit_selected_filename();
    void rename_selected();
    void undo_selected();
    void edit_selected_tag();
    void tag_selected();
    void batch_edit_tags();
    void batch_change_cover();
    void batch_rename();
    void save_selected_copy_as();
    void copy_selected_to_folder();
    void move_selected_to_folder();
    void remove_selected_from_app();
    void remove_all_tags_selected();
    void delete_selected_files();

    // Legacy buttons of the single renames and the tag write: built hidden, in no layout,
    // never shown, but wired to their actions.
    std::unique_ptr<QPushButton> edit_filename_button;
    std::unique_ptr<QPushButton> rename_button;
    std::unique_ptr<QPushButton> undo_button;
    std::unique_ptr<QPushButton> tag_button;

private:
    void _build_action_buttons();
    // Runs an action body; any exception that would leave the slot is shown in a warning
    // titled `title` instead (an exception escaping a Qt slot ends the program).
    void _run_guarded(const QString& title, const std::function<void()>& body);
    // True (after stopping it, and emptying its source when `clear_source`) when the preview
    // player holds the file under `key`.
    bool _release_player_file(const QString& key, bool clear_source);
    void _tag_selected();
    void _remove_all_tags_selected();
    void _edit_selected_filename();
    void _rename_selected();
    void _undo_selected();
    void _edit_selected_tag();
    std::vector<models::TrackResult> _batch_selection(const QString& title, const QString& busy_text);
    std::vector<models::TrackResult> _analysed_selection(const QString& title);
    std::optional<models::TrackResult> _single_track_selection(const QString& title, const QString& several_text);
    void _batch_edit_tags();
    void _batch_change_cover();
    void _batch_rename();
    void _save_selected_copy_as();
    void _copy_selected_to_folder();
    void _move_selected_to_folder();
    void _delete_selected_files();
    using JournalMove = track_writes::JournalMove;
    // track_writes::TrackWrites::journalled_move into this window's saved list: a move that
    // fails after its journal line is settled by _settle_failed_rename.
    void _journalled_move(const QString& old_key, const std::function<void(const JournalMove& journal)>& move);
    // Settles the journalled intent of a rename or move that did not happen.
    void _settle_failed_rename(const QString& old_key);
    ActionDialogs _action_dialogs;

public:
    // ======================================================================================
    // Settings
    // ======================================================================================
    // The one settings store (organisation "Olvane", application "Tarnov").
    QSettings* settings = nullptr;
    QVariant _setting(std::string_view key, const QVariant& default_value = QVariant()) const;
    void _set_setting(std::string_view key, const QVariant& value);
    void _remove_setting(std::string_view key);

    // ======================================================================================
    // Widgets (state of the tree; all owned by Qt's parent chain)
    // ======================================================================================
    // Each bar's widgets are a struct of deck_view_widgets.h (the frame's: frame_ui, above).
    // Frame and header.
    StatusLabel* status_label = nullptr;
    HeaderUi header_ui;  // links, promotion banner, font zoom
    // Action bar, detail card, search bar.
    ActionsUi actions_ui;
    DetailUi detail_ui;
    SearchUi search_ui;
    // Table.
    widgets::DropTable* table = nullptr;
    widgets::TrackTableHeader* table_header = nullptr;
    // Player bar (placed in the sidebar).
    preview_player::PlayerUi player_ui;
    // Lower action bar.
    LowerUi lower_ui;
    QProgressBar* progress = nullptr;
    // Sidebar.
    SidebarUi sidebar_ui;

   private:
    RevealLauncher _reveal_launcher;
    Prompts _prompts;
    std::function<void(QMenu&)> _menu_runner;
};

}  // namespace deck_view
