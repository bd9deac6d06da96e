// Preview player and display settings: the sidebar's play, pause, next and seek controls with
// their time labels and now-playing line, the output device and volume, and the workflow
// choices that are stored on every change. The player's reports arrive asynchronously, so
// every slot that acts on them first checks that they belong to the file last asked for.

#include <QAudioDevice>
#include <QAudioOutput>
#include <QComboBox>
#include <QFileInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMediaDevices>
#include <QMetaEnum>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QSettings>
#include <QSignalBlocker>
#include <QSlider>
#include <QTableWidget>
#include <QTimer>
#include <QUrl>

#include "widgets/widgets.h"
#include "window/deck_view.h"

namespace deck_view {

namespace {

QString last_component(const QString& path)
{
    return path.isEmpty() ? QString() : QFileInfo(path).fileName();
}

QStringList descriptions_of(const std::vector<QAudioDevice>& devices)
{
    QStringList descriptions;
    descriptions.reserve(static_cast<qsizetype>(devices.size()));
    for (const QAudioDevice& device : devices) descriptions << device.description();
    return descriptions;
}

QList<QByteArray> ids_of(const std::vector<QAudioDevice>& devices)
{
    QList<QByteArray> ids;
    ids.reserve(static_cast<qsizetype>(devices.size()));
    for (const QAudioDevice& device : devices) ids << device.id();
    return ids;
}

}  // namespace

// ======================================================================================
// Display and workflow settings
// ======================================================================================

bool DeckView::_load_auto_fix_setting()
{
    QVariant stored = _setting(AUTO_FIX_KEY);
    if (!stored.isValid()) {
        _set_setting(AUTO_FIX_KEY, false);
        _set_setting(AUTO_FIX_INITIALIZED_KEY, true);
        stored = false;
    }
    return setting_enabled(stored, false);
}

void DeckView::_update_auto_fix_label(bool checked)
{
    lower_ui.auto_fix_check->setText(checked ? QStringLiteral("Tự động sửa: Bật") : QStringLiteral("Tự động sửa: Tắt"));
}

void DeckView::_set_checked_silently(QCheckBox* box, bool checked)
{
    // QSignalBlocker restores the earlier blocking state, also when setChecked throws.
    const QSignalBlocker blocker(box);
    box->setChecked(checked);
}

void DeckView::_apply_auto_feature_state()
{
    actions_ui.auto_analyze_check->setEnabled(true);
    actions_ui.auto_analyze_check->setText(QStringLiteral("Tự phân tích"));
    actions_ui.auto_analyze_check->setToolTip(QStringLiteral("Tự bắt đầu phân tích ngay sau khi thêm file nhạc."));
    _set_checked_silently(actions_ui.auto_analyze_check, _auto_analyze_preference);
    lower_ui.auto_fix_check->setEnabled(true);
    _set_checked_silently(lower_ui.auto_fix_check, _auto_fix_preference);
    _update_auto_fix_label(_auto_fix_preference);
    lower_ui.auto_fix_check->setToolTip(QStringLiteral(
        "Bật dấu ✓: sau khi phân tích, app tự ghi Key/BPM/Kivo Energy và đổi tên theo mẫu đang chọn. Tắt dấu ✓: "
        "app chỉ hiển thị kết quả, không sửa file."));
}

void DeckView::_on_auto_analyze_toggled(bool checked)
{
    _auto_analyze_preference = checked;
}

void DeckView::_on_auto_fix_toggled(bool checked)
{
    _auto_fix_preference = checked;
    _update_auto_fix_label(checked);
    _set_setting(AUTO_FIX_KEY, checked);
}

void DeckView::_update_write_tags_label(bool /*enabled*/)
{
    sidebar_ui.write_tags_check->setText(QStringLiteral("Ghi Key · BPM · Kivo Energy"));
}

void DeckView::_save_energy_target()
{
    _set_setting(ENERGY_TAG_TARGET_KEY, _energy_target());
}

void DeckView::_save_energy_format()
{
    _set_setting(ENERGY_FORMAT_SETTING, _energy_format());
    _refresh_energy_display();
}

void DeckView::_refresh_energy_display()
{
    // The energy text is not part of what the search matches, so the repaint leaves the
    // filter's verdict alone: it runs once per row otherwise.
    {
        QScopedValueRollback<bool> deferred(_defer_row_filter, true);
        for (const auto& [key, record] : results.entries()) _render_row_of(key, record);
    }
    show_selected_details();
}

void DeckView::_save_rename_pattern()
{
    _set_setting(RENAME_PATTERN_SETTING, sidebar_ui.pattern_combo->currentText());
}

void DeckView::_save_key_format()
{
    _set_setting(RENAME_KEY_FORMAT_KEY, _rename_key_format());
}

void DeckView::show_energy_help()
{
    _prompts.information(this, QStringLiteral("Nơi ghi Kivo Energy"), qs(ENERGY_HELP_TEXT));
}

// ======================================================================================
// Preview playback
// ======================================================================================

bool DeckView::play_track(const models::TrackResult& result)
{
    QString path = qs(result.path);
    if (!is_existing_regular_file(result.path)) {
        _relinking->_mark_missing(path);
        QString relocated = path;
        if (!_relinking->_offer_relocate(path, &relocated)) return false;
        const models::TrackResult* found = results.find(relocated);
        path = found ? qs(found->path) : relocated;
        if (!QFileInfo(path).isFile()) return false;
    }

    const QFileInfo info(path);
    QString resolved = info.canonicalFilePath();
    if (resolved.isEmpty()) resolved = info.absoluteFilePath();
    const QString new_key = _media_path_key(resolved);

    const bool same_file = _player_source_key() == new_key && _preview_source_key == new_key;
    // A file whose load failed is loaded afresh instead: stopped after its error, the player
    // keeps a source it could not read, and GStreamer's player then reports "playing" on
    // play() without playing anything (nor reporting an error again). So is a file played to
    // its end: play() on the ended stream sometimes reports playing and runs its clock over
    // silence; a fresh load starts at 0 from a known state.
    const bool ended = player->mediaStatus() == QMediaPlayer::EndOfMedia;
    if (same_file && _last_player_error.isEmpty() && !ended) {
        // The same file goes on where it is; only a paused or stopped one is started again.
        if (player->playbackState() != QMediaPlayer::PlayingState) resume_current_track();
    } else {
        const int request_id = ++_play_request_id;
        _preview_source_key = new_key;
        _pending_play_request_id = request_id;
        _last_player_error.clear();
        player->stop();

        const int range = preview_seek_range_ms(result.duration);
        _preview_record_says_empty = result.duration.has_value() && range == 0;
        _preview_position_advanced = false;
        _preview_false_end_restarts = 0;
        seek_slider->setRange(0, range);
        seek_slider->setValue(0);
        seek_slider->setEnabled(range > 0);
        preview_position_label->setText(_format_playback_time(0));
        preview_duration_label->setText(_format_playback_time(range));

        const QUrl url = QUrl::fromLocalFile(resolved);
        // The player ignores the source it already holds; emptied first, it reads the file again.
        if (player->source() == url) player->setSource(QUrl());
        player->setSource(url);
        player->play();
        QTimer::singleShot(0, this, [this, request_id, new_key] { _start_pending_play(request_id, new_key); });
    }

    detail_ui.track_title->setText(last_component(resolved));
    _set_now_playing(resolved);
    status_label->setText(_playing_status(QStringLiteral("Đang phát")));
    return true;
}

QString DeckView::_playing_status(const QString& playing)
{
    // Without any output the backend plays into nothing and its clock runs all the same. The
    // player still starts: a backend may reach a device that the system's list does not show.
    return QMediaDevices::audioOutputs().isEmpty() ? qs(NO_AUDIO_OUTPUT_STATUS) : playing;
}

bool DeckView::_play_result(const models::TrackResult& result, bool toggle_if_current)
{
    if (toggle_if_current && _player_source_key() == _media_path_key(qs(result.path)) &&
        player->playbackState() == QMediaPlayer::PlayingState) {
        pause_current_track();
        return false;
    }
    return play_track(result);
}

void DeckView::toggle_playback()
{
    if (_defer_until_restored([this] { toggle_playback(); })) return;
    switch (player->playbackState()) {
        case QMediaPlayer::PlayingState:
            pause_current_track();
            return;
        case QMediaPlayer::PausedState:
            resume_current_track();
            return;
        case QMediaPlayer::StoppedState:
            break;
    }
    const auto selected = _selected_results();
    if (!selected.empty()) play_track(selected.front());
}

void DeckView::_play_double_clicked(QTableWidgetItem* item)
{
    if (!item) return;
    const int row = item->row();
    if (row < 0) return;
    if (_restore) {
        // By its track: rows still arrive, and the item's row is not where the track ends up.
        const QString key = item->data(Qt::UserRole).toString();
        _defer_until_restored([this, key] {
            if (const auto it = row_by_path.constFind(key); it != row_by_path.constEnd())
                _play_double_clicked(table->item(*it, TRACK_COLUMN_INDEX));
        });
        return;
    }
    table->selectRow(row);
    QString key = item->data(Qt::UserRole).toString();
    if (key.isEmpty()) key = _row_key(row);
    const models::TrackResult* found = results.find(key);
    if (!found) return;
    const models::TrackResult record = *found;  // the missing-file box may change the list
    _play_result(record, false);
}

void DeckView::play_next_track()
{
    if (_defer_until_restored([this] { play_next_track(); })) return;
    if (results.empty()) return;
    const int rows = table->rowCount();
    const QString source_key = _player_source_key();
    int current = -1;
    // Without a source no row is "the loaded one" (a row without a key would match "").
    if (!source_key.isEmpty()) {
        for (int row = 0; row < rows; ++row) {
            if (_media_path_key(_row_key(row)) == source_key) {
                current = row;
                break;
            }
        }
    }
    if (current < 0) {
        // The first selected row; selectedRows() would test every row against every range.
        const std::vector<int> selected =
            widgets::fully_selected_rows(table->selectionModel()->selection(), table->columnCount());
        if (!selected.empty()) current = selected.front();
    }
    const int next = next_preview_row(current, rows);
    if (next < 0) return;

    table->clearSelection();
    table->selectRow(next);
    if (QTableWidgetItem* item = table->item(next, TRACK_COLUMN_INDEX))
        table->scrollToItem(item, QAbstractItemView::PositionAtCenter);
    const models::TrackResult* found = results.find(_row_key(next));
    if (!found) return;
    const models::TrackResult record = *found;
    if (_play_result(record)) {
        status_label->setText(_playing_status(QStringLiteral("Đang phát")));
    } else if (!is_existing_regular_file(record.path)) {
        // The missing-file box was declined: nothing plays, and the line says why.
        status_label->setText(QStringLiteral("Không phát được bài đang chọn: Không tìm thấy file"));
    }
}

void DeckView::pause_current_track()
{
    _pending_play_request_id.reset();
    player->pause();
    _update_play_button(QMediaPlayer::PausedState);
    status_label->setText(QStringLiteral("Đã tạm dừng"));
}

void DeckView::resume_current_track()
{
    _pending_play_request_id.reset();
    player->play();
    _update_play_button(QMediaPlayer::PlayingState);
    status_label->setText(_playing_status(QStringLiteral("Đang phát tiếp")));
}

void DeckView::_start_pending_play(int request_id, const QString& source_key)
{
    if (request_id != _play_request_id) return;
    if (!_pending_play_request_id || request_id != *_pending_play_request_id) return;
    if (source_key != _preview_source_key || _player_source_key() != source_key) return;
    player->play();
}

void DeckView::_handle_media_status(QMediaPlayer::MediaStatus status)
{
    if (status == QMediaPlayer::EndOfMedia && !_preview_source_key.isEmpty() && _preview_source_matches() &&
        is_false_end_of_media({player->position(), _preview_position_advanced, _preview_record_says_empty,
                               player->duration(), _preview_false_end_restarts})) {
        _restart_after_false_end();
        return;
    }
    if (!_pending_play_request_id || !_preview_source_matches()) return;
    if (status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferedMedia) {
        _pending_play_request_id.reset();
        player->play();
    }
}

void DeckView::_restart_after_false_end()
{
    ++_preview_false_end_restarts;
    const int request_id = _play_request_id;
    _pending_play_request_id = request_id;
    const QUrl source = player->source();
    // Queued: the report comes from inside the backend's end-of-stream handling. A newer
    // request, a pause or an error in between cancels the restart.
    QTimer::singleShot(0, this, [this, request_id, source] {
        if (request_id != _play_request_id || _pending_play_request_id != request_id) return;
        if (player->source() != source) return;
        player->setSource(QUrl());
        player->setSource(source);
        player->play();
    });
}

void DeckView::_handle_player_error(QMediaPlayer::Error error, const QString& message)
{
    if (_preview_source_key.isEmpty()) return;
    const QString source_key = _player_source_key();
    if (!source_key.isEmpty() && source_key != _preview_source_key) return;
    if (source_key.isEmpty() && !_pending_play_request_id) return;

    _pending_play_request_id.reset();
    // One broken file reports several errors in a row ("Could not determine type of stream."
    // then "Internal data stream error." from GStreamer); the first one says what went wrong.
    if (_last_player_error.isEmpty()) {
        const char* name = QMetaEnum::fromType<QMediaPlayer::Error>().valueToKey(error);
        _last_player_error = playback_error_text(message, name ? QString::fromLatin1(name) : QString());
    }
    // The player stays "playing" after an error; stopped (its source kept) it takes the next
    // request for the same file as a fresh start instead of ignoring it.
    if (player->playbackState() != QMediaPlayer::StoppedState) player->stop();
    _update_play_button(QMediaPlayer::StoppedState);
    status_label->setText(QStringLiteral("Không phát được bài đang chọn: ") + _last_player_error);
    seek_slider->setEnabled(false);
}

void DeckView::_update_play_button(QMediaPlayer::PlaybackState state)
{
    const PlayButtonLook look = play_button_look(state);
    play_button->setIcon(look.pause_icon ? _pause_icon : _play_icon);
    play_button->setText(look.caption);
}

// ======================================================================================
// Media keys
// ======================================================================================

QString DeckView::_media_path_key(const QString& path)
{
    return media_path_key(path);
}

QString DeckView::_player_source_key() const
{
    if (!player) return {};
    const QUrl source = player->source();
    if (source.isEmpty() || !source.isLocalFile()) return {};
    return _media_path_key(source.toLocalFile());
}

bool DeckView::_preview_source_matches() const
{
    return _preview_source_key.isEmpty() || _player_source_key() == _preview_source_key;
}

// ======================================================================================
// Seek bar, times and the now-playing line
// ======================================================================================

QString DeckView::_format_playback_time(double milliseconds)
{
    return format_playback_time(milliseconds);
}

void DeckView::_update_preview_duration(qint64 duration_ms)
{
    if (!_preview_source_matches()) return;
    seek_slider->setRange(0, slider_milliseconds(duration_ms));
    seek_slider->setEnabled(duration_ms > 0);
    preview_duration_label->setText(_format_playback_time(static_cast<double>(duration_ms)));
}

void DeckView::_update_preview_position(qint64 position_ms)
{
    if (!_preview_source_matches()) return;
    if (position_ms > 0) _preview_position_advanced = true;
    preview_position_label->setText(_format_playback_time(static_cast<double>(position_ms)));
    if (!seek_slider->isSliderDown()) seek_slider->setValue(slider_milliseconds(position_ms));
}

void DeckView::_preview_seek_position(int position_ms)
{
    preview_position_label->setText(_format_playback_time(position_ms));
}

void DeckView::seek_preview()
{
    if (seek_slider->isEnabled()) player->setPosition(seek_slider->value());
}

void DeckView::_set_now_playing(const QString& path)
{
    _now_playing_path = path;
    _now_playing_full_name = path.isEmpty() ? QString() : last_component(path);
    _refresh_now_playing_label();
    // Once more after the events already queued: a layout pass may still change the width.
    QTimer::singleShot(0, this, &DeckView::_refresh_now_playing_label);
}

bool DeckView::_now_playing_names(const QString& path) const
{
    return !_now_playing_path.isEmpty() && _media_path_key(_now_playing_path) == _media_path_key(path);
}

void DeckView::_refresh_now_playing_label()
{
    if (!now_playing_name) return;
    if (_now_playing_full_name.isEmpty()) {
        now_playing_name->setText(QStringLiteral("Chưa có bài đang phát"));
        now_playing_name->setToolTip(QStringLiteral("Chưa có bài đang phát."));
        return;
    }
    const std::optional<int> width = now_playing_elide_width(now_playing_name->width());
    now_playing_name->setText(
        width ? QFontMetrics(now_playing_name->font()).elidedText(_now_playing_full_name, Qt::ElideRight, *width)
              : _now_playing_full_name);
    now_playing_name->setToolTip(plain_tooltip(_now_playing_full_name));
}

// ======================================================================================
// Audio outputs and volume
// ======================================================================================

int DeckView::_saved_preview_volume() const
{
    return stored_preview_volume(_setting(PREVIEW_VOLUME_KEY, DEFAULT_PREVIEW_VOLUME));
}

void DeckView::_set_preview_volume(int value)
{
    const int volume = clamp_preview_volume(value);
    audio_output->setVolume(static_cast<float>(volume) / 100.0f);
    volume_label->setText(QString::number(volume) + QStringLiteral("%"));
    _set_setting(PREVIEW_VOLUME_KEY, volume);
}

void DeckView::_refresh_audio_outputs()
{
    const QVariant stored = _setting(PREVIEW_OUTPUT_DEVICE_KEY, qs(SYSTEM_DEFAULT_OUTPUT_SETTING));
    const QString wanted = stored.toString();
    const QList<QAudioDevice> devices = QMediaDevices::audioOutputs();
    _audio_outputs.assign(devices.begin(), devices.end());
    const std::vector<OutputEntry> entries =
        output_entries(QMediaDevices::defaultAudioOutput().description(), descriptions_of(_audio_outputs));
    {
        // Blocked so that a rebuild never counts as the user's pick: nothing is stored.
        const QSignalBlocker blocker(output_device_combo);
        output_device_combo->clear();
        for (const OutputEntry& entry : entries) {
            output_device_combo->addItem(entry.text, entry.data);
            // Device names come from the system: shown as they are, never read as markup.
            output_device_combo->setItemData(output_device_combo->count() - 1, plain_tooltip(entry.text),
                                             Qt::ToolTipRole);
        }
        output_device_combo->setCurrentIndex(wanted_output_entry(
            wanted, entries, _setting(PREVIEW_OUTPUT_DEVICE_ID_KEY).toByteArray(), ids_of(_audio_outputs)));
    }
    _apply_audio_output(output_device_combo->currentIndex(), false);
}

void DeckView::_select_audio_output(int combo_index)
{
    _apply_audio_output(combo_index, true);
}

void DeckView::_apply_audio_output(int combo_index, bool remember)
{
    std::optional<int> data;
    if (combo_index >= 0 && combo_index < output_device_combo->count()) {
        bool ok = false;
        const int value = output_device_combo->itemData(combo_index).toInt(&ok);
        if (ok) data = value;
    }
    const OutputChoice choice = output_choice(data, descriptions_of(_audio_outputs));
    audio_output->setDevice(choice.device ? _audio_outputs[static_cast<std::size_t>(*choice.device)]
                                          : QMediaDevices::defaultAudioOutput());
    const QString shown = QStringLiteral("Loa nghe thử: ") + choice.name;
    output_device_combo->setToolTip(plain_tooltip(shown));
    if (!remember) return;
    _set_setting(PREVIEW_OUTPUT_DEVICE_KEY, choice.setting_value);
    // The id tells a device without a description apart from the others at the next rebuild.
    if (choice.device)
        _set_setting(PREVIEW_OUTPUT_DEVICE_ID_KEY, _audio_outputs[static_cast<std::size_t>(*choice.device)].id());
    else
        _remove_setting(PREVIEW_OUTPUT_DEVICE_ID_KEY);
    status_label->setText(shown);
}

}  // namespace deck_view
