// The window's rooms and what each may ask of the window: every room gets its steps as
// functions over this window, not the window itself.

#include <QApplication>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QComboBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QTableWidget>
#include <QTimer>
#include <algorithm>

#include "widgets/widgets.h"
#include "window/deck_view.h"

namespace deck_view {

namespace {

// What the restore's status line adds for an analysis that waits for its end.
const QString RESTORING_ANALYSIS_STATUS = QStringLiteral("Đang khôi phục lịch sử… · phân tích sẽ bắt đầu khi xong");
// Counted from the end of a run. A run that starts within these 1.4 seconds stops the timer again,
// so the bar of the new run is not hidden by the end of the one before it.
constexpr int PROGRESS_HIDE_DELAY_MS = 1400;

}  // namespace

// Gives the saving room its steps and then creates it. Each step captures `this` and looks up its
// member when called, not when built, which is why a step may name a room that does not exist yet
// as long as it tests for it, as the deferral does with `_list_restore`.
void DeckView::_build_list_saving()
{
    list_saving::Window saving;
    // Made before the restore's room: no restore runs yet.
    saving.defer_until_restored = [this] { return _list_restore && _list_restore->defer_save(); };
    // `_writes` is used without a null test, unlike `_list_restore` above, so it has to exist
    // before the first save can end.
    saving.save_ended = [this](bool ok) { _writes->list_save_ended(ok); };
    saving.warning = [this](const QString& title, const QString& text) { _prompts.warning(this, title, text); };
    _list_saving = std::make_unique<list_saving::ListSaving>(results, history_path, *this, std::move(saving));
}

// Builds the rooms in an order that matters. The steps reach other rooms through the window's
// members at call time, so the restore's steps may name `_quality_scans` and `_relinking`, which
// are made further down; none of those steps may run before this method has got that far.
// Constructors that take another object by dereferencing it (`*_writes`, `*_quality_scans`,
// `*_analysis_queue` and the two thread pools) need it at once, so a room must stay below the ones
// it takes that way.
void DeckView::_build_rooms()
{
    list_restore::Window restore;
    // The spans only view the caller's arrays, so those must stay unchanged until the call
    // returns.
    restore.append_rows = [this](std::span<const QString> keys, std::span<const char> present) {
        _append_rows(keys, present);
    };
    // Unlocking does not bring back an earlier state: it enables both bars and makes the header
    // clickable whatever they were before. A button inside a bar that was disabled on its own
    // stays disabled, since Qt keeps that apart from the state of its parent.
    restore.set_lock = [this](bool locked) {
        // Every command of the two action bars, and the sort by a header click; the table
        // itself stays usable, so it scrolls while its rows arrive (its context menu and the
        // player's requests wait for the end). The search box and the sidebar's display choices
        // stay usable.
        for (QWidget* widget :
             {static_cast<QWidget*>(actions_ui.primary_actions), static_cast<QWidget*>(lower_ui.lower_actions)})
            if (widget) widget->setEnabled(!locked);
        if (table_header) table_header->setSectionsClickable(!locked);
    };
    restore.status_text = [this] { return status_label->text(); };
    restore.show_status = [this](const QString& text) { status_label->setText(text); };
    // Both holds last exactly as long as `body` runs and are released in reverse order, the scan
    // count first and the row filter last, also when `body` throws. `_quality_scans` is
    // dereferenced here, so the first call has to come after that room is made.
    restore.with_scan_holds = [this](const std::function<void()>& body) {
        const RowFilterHold hold(*this);
        const quality_scans::ScanCountHold scan_count(*_quality_scans);
        body();
    };
    restore.schedule_quality_scan = [this](const models::TrackResult& record) {
        _quality_scans->_schedule_quality_scan(record);
    };
    // Reads the search box at the moment of the call. The box stays usable during the restore, so
    // text typed meanwhile is the text that gets applied.
    restore.filter_rows = [this] { filter_tracks(search_ui.search_input->text()); };
    restore.prepare_saved_list = [this] { _list_saving->saved_list->prepare(results); };
    // The keys handed back join `_pending_file_changes`, the same member that the analysis queue
    // and the change writing are constructed with below.
    restore.take_back_held_renames = [this] {
        for (const QString& key : _writes->take_back_held_renames(results.entries())) _pending_file_changes.insert(key);
    };
    // This step and the next two match the requests RestoreState keeps while rows are still
    // arriving: a save, paths to add and an analysis.
    restore.save_history = [this] { _save_history(); };
    restore.add_paths = [this](const QStringList& paths) { add_paths(paths); };
    restore.analyze_pending = [this] { analyze_pending(); };
    restore.restored = [this] { emit history_restored(); };
    restore.warning = [this](const QString& title, const QString& text) { _prompts.warning(this, title, text); };
    // Ahead of the player: its pool is the window's child made right after the analysis pools.
    _list_restore = std::make_unique<list_restore::ListRestore>(results, history_path, *this, std::move(restore));

    preview_player::Window preview;
    // No null test is needed here, because `_list_restore` was made just above and the player
    // comes after it. RestoreState has a single slot for a player request, so one that waits gives
    // way to a later one.
    preview.defer_until_restored = [this](std::function<void()> request) {
        return _list_restore->_defer_until_restored(std::move(request));
    };
    preview.selected_results = [this] { return _selected_results(); };
    preview.mark_missing = [this](const QString& key) { _relinking->_mark_missing(key); };
    preview.offer_relocate = [this](const QString& key, QString* relocated_key) {
        return _relinking->_offer_relocate(key, relocated_key);
    };
    preview.row_count = [this] { return table->rowCount(); };
    preview.row_key = [this](int row) { return _row_key(row); };
    preview.first_selected_row = [this] {
        // The first selected row; selectedRows() would test every row against every range.
        const std::vector<int> selected =
            widgets::fully_selected_rows(table->selectionModel()->selection(), table->columnCount());
        // -1 stands for no selection, because 0 is a valid row.
        return selected.empty() ? -1 : selected.front();
    };
    // The old selection is cleared first, so it cannot stay beside the new row whatever the
    // table's selection mode. For a row outside the table, `item` gives null: the selection ends
    // up empty and nothing scrolls.
    preview.select_row = [this](int row) {
        table->clearSelection();
        table->selectRow(row);
        if (QTableWidgetItem* item = table->item(row, TRACK_COLUMN_INDEX))
            table->scrollToItem(item, QAbstractItemView::PositionAtCenter);
    };
    preview.show_title = [this](const QString& text) { detail_ui.track_title->setText(text); };
    preview.show_status = [this](const QString& text) { status_label->setText(text); };
    preview.setting = [this](std::string_view key, const QVariant& default_value) {
        return _setting(key, default_value);
    };
    preview.set_setting = [this](std::string_view key, const QVariant& value) { _set_setting(key, value); };
    preview.remove_setting = [this](std::string_view key) { _remove_setting(key); };
    // First: the media objects are the window's children made before those of the other rooms.
    _preview_player = std::make_unique<preview_player::PreviewPlayer>(results, player_ui, *this, std::move(preview));
    // The player above, the columns here and the display settings below all reach stored values
    // through the window's own `_setting` and `_set_setting`, so a change to how values are stored
    // belongs in those methods, not in the rooms.
    table_columns::Settings column_settings;
    column_settings.value = [this](std::string_view key, const QVariant& default_value) {
        return _setting(key, default_value);
    };
    column_settings.set_value = [this](std::string_view key, const QVariant& value) { _set_setting(key, value); };
    column_settings.remove = [this](std::string_view key) { _remove_setting(key); };
    _table_columns = std::make_unique<table_columns::TableColumns>(std::move(column_settings));
    // Before any widget exists: the build draws the captions with the stored order.
    _table_columns->_load_table_sort_state();

    display_settings::Settings display_store;
    display_store.value = [this](std::string_view key, const QVariant& default_value) {
        return _setting(key, default_value);
    };
    display_store.set_value = [this](std::string_view key, const QVariant& value) { _set_setting(key, value); };
    display_settings::Window display;
    // The rollback puts back the value found on entry rather than false. A call nested in another
    // therefore leaves the flag set until the outermost one ends, and an exception from `body`
    // cannot leave it stuck.
    display.with_row_filter_left_alone = [this](const std::function<void()>& body) {
        const QScopedValueRollback<bool> deferred(_defer_row_filter, true);
        body();
    };
    display.render_row_of = [this](const QString& key, const models::TrackResult& record) {
        _render_row_of(key, record);
    };
    display.show_selected_details = [this] { show_selected_details(); };
    display.information = [this](const QString& title, const QString& text) {
        _prompts.information(this, title, text);
    };
    _display_settings = std::make_unique<display_settings::DisplaySettings>(
        results, sidebar_ui, lower_ui, actions_ui, std::move(display_store), std::move(display));

    promotion_banner::Window banner;
    banner.release_run = [this] { return startup_services.security_context != nullptr; };
    banner.website_url = [] { return _website_url(); };
    banner.collapse_banner = [this] {
        header_ui.promotion_banner->setMaximumHeight(0);
        header_ui.promotion_banner->hide();
    };
    banner.show_banner = [this](const promotion_banner::BannerTexts& texts) {
        // Lifts the height limit of 0 that `collapse_banner` sets. With `show()` alone the banner
        // would be visible but have no height.
        header_ui.promotion_banner->setMaximumHeight(QWIDGETSIZE_MAX);
        header_ui.promotion_title->setText(texts.title);
        header_ui.promotion_message->setToolTip(texts.message_tooltip);
        header_ui.promotion_open_button->setText(texts.button_text);
        header_ui.promotion_open_button->setToolTip(texts.button_tooltip);
        header_ui.promotion_banner->show();
    };
    // The text is shortened for the label's width at this moment and is not shortened anew when
    // the label is resized, so the caller has to pass the whole message again after a change of
    // width. A label 0 or 1 px wide has no room to shorten for and gets the whole message, where
    // eliding would leave next to nothing of it.
    banner.show_message = [this](const QString& message) {
        if (!header_ui.promotion_message) return;
        const int width = header_ui.promotion_message->width();
        header_ui.promotion_message->setText(
            width > 1 ? header_ui.promotion_message->fontMetrics().elidedText(message, Qt::ElideRight, width)
                      : message);
    };
    _promotion = std::make_unique<promotion_banner::PromotionBanner>(*this, std::move(banner));
    auto_fix::Window fix;
    // This step and the four after it read the current choices at each call and keep no copy, so
    // two plans made at different times can follow different patterns or formats.
    fix.pattern = [this] { return sidebar_ui.pattern_combo->currentText(); };
    fix.zero_pad = [this] { return sidebar_ui.zero_pad_check->isChecked(); };
    fix.key_format = [this] { return _rename_key_format(); };
    fix.energy_format = [this] { return _energy_format(); };
    fix.energy_target = [this] { return _energy_target(); };
    fix.warning = [this](const QString& title, const QString& text) { _prompts.warning(this, title, text); };
    _auto_fix = std::make_unique<auto_fix::AutoFix>(results, *_writes, history_path, std::move(fix));

    quality_scans::Window scans;
    scans.render_row_of = [this](const QString& key, const models::TrackResult& record) {
        _render_row_of(key, record);
    };
    scans.save_history_after_job = [this] { _list_saving->_save_history_after_job(); };
    scans.status_text = [this] { return status_label->text(); };
    scans.show_status = [this](const QString& text) { status_label->setText(text); };
    _quality_scans =
        std::make_unique<quality_scans::QualityScans>(results, *quality_thread_pool, *this, std::move(scans));

    relinking::Window relink;
    relink.selected_results = [this] { return _selected_results(); };
    // Tells what the row shows now, not whether the file exists. No value means the key has no
    // row; a row without a cell or a record gives false. For "/a/b.mp3" the cell is compared with
    // "b.mp3" behind the missing-file mark, so a cell that reads plain "b.mp3" gives false. The
    // comparison holds only while the rows are drawn through the same `shown_file_name`.
    relink.row_shows_missing = [this](const QString& key) -> std::optional<bool> {
        const auto row = row_by_path.constFind(key);
        if (row == row_by_path.constEnd()) return std::nullopt;
        const QTableWidgetItem* item = table->item(*row, TRACK_COLUMN_INDEX);
        const models::TrackResult* listed = std::as_const(results).find(key);
        return item && listed && item->text() == shown_file_name(display_file_name(listed->path), false);
    };
    relink.render_row_of = [this](const QString& key, const models::TrackResult& record) {
        _render_row_of(key, record);
    };
    relink.replace_result_key = [this](const QString& old_key, const models::TrackResult& record) {
        return _replace_result_key(old_key, record);
    };
    relink.schedule_quality_scan = [this](const models::TrackResult& record) {
        _quality_scans->_schedule_quality_scan(record);
    };
    relink.save_history = [this] { _save_history(); };
    relink.show_status = [this](const QString& text) { status_label->setText(text); };
    // A test may hand over some of the boxes only: the others are the defaults.
    relink.relocate_choice = [this](const QString& path) {
        if (!_import_dialogs.relocate_choice) _import_dialogs = default_import_dialogs();
        return _import_dialogs.relocate_choice(this, path);
    };
    relink.open_file = [this](const QString& caption, const QString& folder, const QString& filter) {
        if (!_import_dialogs.open_file) _import_dialogs = default_import_dialogs();
        return _import_dialogs.open_file(this, caption, folder, filter);
    };
    relink.choose_folder = [this](const QString& caption, const QString& folder) {
        if (!_import_dialogs.choose_folder) _import_dialogs = default_import_dialogs();
        return _import_dialogs.choose_folder(this, caption, folder);
    };
    // "No" is passed as the default button, and any answer other than "Yes" counts as a refusal.
    relink.confirm = [this](const QString& title, const QString& text) {
        return _import_dialogs.question(this, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
               QMessageBox::Yes;
    };
    relink.information = [this](const QString& title, const QString& text) { _prompts.information(this, title, text); };
    relink.warning = [this](const QString& title, const QString& text) { _prompts.warning(this, title, text); };
    _relinking = std::make_unique<relinking::Relinking>(results, std::move(relink));

    analysis_queue::Window queue;
    // True tells the queue that the analysis now waits for the end of the restore and must not
    // start; false lets it go on. The status line changes only in the first case.
    queue.defer_until_restored = [this] {
        if (!_list_restore->defer_analysis()) return false;
        status_label->setText(RESTORING_ANALYSIS_STATUS);
        return true;
    };
    queue.selected_results = [this] { return _selected_results(); };
    queue.with_row_filter_held = [this](const std::function<void()>& body) {
        const RowFilterHold hold(*this);
        body();
    };
    queue.has_row = [this](const QString& key) { return row_by_path.contains(key); };
    queue.render_row_of = [this](const QString& key, const models::TrackResult& record) {
        _render_row_of(key, record);
    };
    queue.draw_row_later = [this](const QString& key) { _draw_row_later(key); };
    // Only the key changes, the row keeps its place: an entry "a" for row 5 becomes "b" for row 5.
    // `old_key` must have an entry, which `has_row` can tell, because `take` gives 0 for an
    // unknown key and `new_key` would then point at the first row.
    queue.move_row_key = [this](const QString& old_key, const QString& new_key) {
        const int row = row_by_path.take(old_key);
        row_by_path.insert(new_key, row);
    };
    queue.replace_result_key = [this](const QString& old_key, const models::TrackResult& record) {
        return _replace_result_key(old_key, record);
    };
    queue.mark_missing = [this](const QString& key, bool draw) { return _relinking->_mark_missing(key, draw); };
    queue.offer_relocate = [this](const QString& key) { return _relinking->_offer_relocate(key); };
    queue.settle_scan_of = [this](const QString& key) { _quality_scans->_wait_for_quality_scan_of(key, 0); };
    queue.schedule_quality_scan = [this](const models::TrackResult& record) {
        _quality_scans->_schedule_quality_scan(record);
    };
    // Read at each call, so ticking or clearing the box during a run changes the answer from then
    // on.
    queue.auto_fix = [this] { return lower_ui.auto_fix_check->isChecked(); };
    queue.plan_auto_fix = [this](const models::TrackResult& previous, const models::TrackResult& analyzed) {
        return _auto_fix->_plan_auto_fix(previous, analyzed);
    };
    queue.save_history = [this] { _save_history(); };
    queue.schedule_history_save = [this] { _schedule_history_save(); };
    queue.save_history_change = [this](const QString& old_key, const QString& key) {
        _list_saving->_save_history_change(old_key, key);
    };
    queue.save_history_after_job = [this] { _list_saving->_save_history_after_job(); };
    // Results arrive for rows all over the list. The details are drawn again only when the result
    // belongs to the first selected row, so the others leave them alone.
    queue.details_follow = [this](const QString& key) {
        if (_first_selected_key() == key) show_selected_details();
    };
    queue.show_status = [this](const QString& text) { status_label->setText(text); };
    queue.show_analysis_status = [this](const QString& text) { _quality_scans->_show_analysis_status(text); };
    queue.show_job_progress = [this](const QString& key, int percent) { _analysis_progress(key, percent); };
    queue.run_started = [this](int done, int total) {
        // A timer left from a run that has just ended would otherwise still fire during this one.
        _progress_hide_timer->stop();
        // The range has to come before the value, since QProgressBar ignores a value outside its
        // range: with a bar still at 0 to 10, a start at 12 of 40 would be dropped. A total of 0
        // would turn the bar into a busy indicator.
        progress->setRange(0, total);
        progress->setValue(done);
        progress->show();
        _set_analyze_enabled(false);
        lower_ui.clear_button->setEnabled(false);
    };
    queue.run_advanced = [this](int done, int total) {
        // A visible change of the bar's value paints it at once, and with it all the window
        // waits to paint (the rows the results changed): at every result of a run. Changed with
        // its updates off, the bar is painted with the rest when the turn ends.
        progress->setUpdatesEnabled(false);
        // The maximum grows when work joins a run and is not lowered here: if the total goes from
        // 10 to 8, the maximum stays 10 and the value stops at 8. It is raised before the value is
        // set, because a value above the maximum would be ignored.
        if (progress->maximum() < total) progress->setMaximum(total);
        progress->setValue(std::min(done, total));
        progress->setUpdatesEnabled(true);
    };
    // Undoes the disabling done in `run_started`, so each run that starts has to come through
    // here, or the analyse and clear commands stay off.
    queue.run_ending = [this] {
        // The list is saved in full on the next line, so a delayed save still waiting would only
        // repeat the work.
        _list_saving->history_save_timer->stop();
        _save_history();
        _set_analyze_enabled(true);
        lower_ui.clear_button->setEnabled(true);
    };
    queue.run_ended = [this] { _progress_hide_timer->start(PROGRESS_HIDE_DELAY_MS); };
    // Takes `*_writes` and `*thread_pool` by dereference, so both must have been made before this
    // method runs.
    _analysis_queue = std::make_unique<analysis_queue::AnalysisQueue>(results, _pending_file_changes, *_writes,
                                                                      *thread_pool, *this, std::move(queue));

    change_writing::Window writing;
    writing.with_row_filter_held = [this](const std::function<void()>& body) {
        const RowFilterHold hold(*this);
        body();
    };
    writing.render_row_of = [this](const QString& key, const models::TrackResult& record) {
        _render_row_of(key, record);
    };
    writing.replace_result_key = [this](const QString& old_key, const models::TrackResult& record) {
        return _replace_result_key(old_key, record);
    };
    writing.plan_auto_fix = [this](const models::TrackResult& previous, const models::TrackResult& analyzed) {
        return _auto_fix->_plan_auto_fix(previous, analyzed);
    };
    writing.schedule_history_save = [this] { _schedule_history_save(); };
    writing.save_history_change = [this](const QString& old_key, const QString& key) {
        _list_saving->_save_history_change(old_key, key);
    };
    writing.save_history_after_job = [this] { _list_saving->_save_history_after_job(); };
    writing.details_follow = [this](const QString& key) {
        if (_first_selected_key() == key) show_selected_details();
    };
    writing.show_status = [this](const QString& text) { status_label->setText(text); };
    writing.content = [this]() -> QWidget* { return frame_ui._frame; };
    // True as well when no widget has the focus, as when another application is in front. A
    // focused widget in a dialog gives false even if the dialog belongs to this window, because
    // `window()` then returns the dialog.
    writing.focus_is_here = [this] {
        const QWidget* focused = QApplication::focusWidget();
        return !focused || focused->window() == this;
    };
    // Comes last because it takes both the quality scans and the analysis queue by dereference;
    // moved above either, it would dereference an empty pointer.
    _change_writing = std::make_unique<change_writing::ChangeWriting>(results, _pending_file_changes, *_writes,
                                                                      *_quality_scans, *_analysis_queue,
                                                                      std::move(writing));
}

}  // namespace deck_view
