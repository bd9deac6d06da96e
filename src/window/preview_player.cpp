// The preview player. Every step that acts on a report of the backend first checks that it
// belongs to the file last asked for: reports of an earlier file arrive late.

#include "window/preview_player.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QFileInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QMediaDevices>
#include <QMetaEnum>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QTimer>
#include <QUrl>

#include "window/deck_view_constants.h"
#include "window/deck_view_device_combo.h"
#include "window/deck_view_player_rules.h"
#include "window/deck_view_rules.h"

namespace preview_player {

using namespace deck_view;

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

PreviewPlayer::PreviewPlayer(const deck_view::TrackList& results, const PlayerUi& ui, QObject& context, Window window)
    : results_(results), ui_(ui), context_(context), window_(std::move(window))
{
    audio_output = new QAudioOutput(&context_);
    media_devices = new QMediaDevices(&context_);
    audio_output->setVolume(static_cast<float>(_saved_preview_volume()) / 100.0f);
    player = new QMediaPlayer(&context_);
    player->setAudioOutput(audio_output);
}

// ======================================================================================
// Preview playback
// ======================================================================================

bool PreviewPlayer::play_track(const models::TrackResult& result)
{
    QString path = qs(result.path);
    if (!is_existing_regular_file(result.path)) {
        window_.mark_missing(path);
        QString relocated = path;
        if (!window_.offer_relocate(path, &relocated)) return false;
        const models::TrackResult* found = results_.find(relocated);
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
        ui_.seek_slider->setRange(0, range);
        ui_.seek_slider->setValue(0);
        ui_.seek_slider->setEnabled(range > 0);
        ui_.preview_position_label->setText(_format_playback_time(0));
        ui_.preview_duration_label->setText(_format_playback_time(range));

        const QUrl url = QUrl::fromLocalFile(resolved);
        // The player ignores the source it already holds; emptied first, it reads the file again.
        if (player->source() == url) player->setSource(QUrl());
        player->setSource(url);
        player->play();
        QTimer::singleShot(0, &context_, [this, request_id, new_key] { _start_pending_play(request_id, new_key); });
    }

    window_.show_title(last_component(resolved));
    _set_now_playing(resolved);
    window_.show_status(_playing_status(QStringLiteral("Đang phát")));
    return true;
}

QString PreviewPlayer::_playing_status(const QString& playing)
{
    // Without any output the backend plays into nothing and its clock runs all the same. The
    // player still starts: a backend may reach a device that the system's list does not show.
    return QMediaDevices::audioOutputs().isEmpty() ? qs(NO_AUDIO_OUTPUT_STATUS) : playing;
}

bool PreviewPlayer::_play_result(const models::TrackResult& result, bool toggle_if_current)
{
    if (toggle_if_current && _player_source_key() == _media_path_key(qs(result.path)) &&
        player->playbackState() == QMediaPlayer::PlayingState) {
        pause_current_track();
        return false;
    }
    return play_track(result);
}

void PreviewPlayer::toggle_playback()
{
    if (window_.defer_until_restored([this] { toggle_playback(); })) return;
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
    const auto selected = window_.selected_results();
    if (!selected.empty()) play_track(selected.front());
}

void PreviewPlayer::play_next_track()
{
    if (window_.defer_until_restored([this] { play_next_track(); })) return;
    if (results_.empty()) return;
    const int rows = window_.row_count();
    const QString source_key = _player_source_key();
    int current = -1;
    // Without a source no row is "the loaded one" (a row without a key would match "").
    if (!source_key.isEmpty()) {
        for (int row = 0; row < rows; ++row) {
            if (_media_path_key(window_.row_key(row)) == source_key) {
                current = row;
                break;
            }
        }
    }
    if (current < 0) current = window_.first_selected_row();
    const int next = next_preview_row(current, rows);
    if (next < 0) return;

    window_.select_row(next);
    const models::TrackResult* found = results_.find(window_.row_key(next));
    if (!found) return;
    const models::TrackResult record = *found;
    if (_play_result(record)) {
        window_.show_status(_playing_status(QStringLiteral("Đang phát")));
    } else if (!is_existing_regular_file(record.path)) {
        // The missing-file box was declined: nothing plays, and the line says why.
        window_.show_status(QStringLiteral("Không phát được bài đang chọn: Không tìm thấy file"));
    }
}

void PreviewPlayer::pause_current_track()
{
    _pending_play_request_id.reset();
    player->pause();
    _update_play_button(QMediaPlayer::PausedState);
    window_.show_status(QStringLiteral("Đã tạm dừng"));
}

void PreviewPlayer::resume_current_track()
{
    _pending_play_request_id.reset();
    player->play();
    _update_play_button(QMediaPlayer::PlayingState);
    window_.show_status(_playing_status(QStringLiteral("Đang phát tiếp")));
}

void PreviewPlayer::_start_pending_play(int request_id, const QString& source_key)
{
    if (request_id != _play_request_id) return;
    if (!_pending_play_request_id || request_id != *_pending_play_request_id) return;
    if (source_key != _preview_source_key || _player_source_key() != source_key) return;
    player->play();
}

void PreviewPlayer::_handle_media_status(QMediaPlayer::MediaStatus status)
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

void PreviewPlayer::_restart_after_false_end()
{
    ++_preview_false_end_restarts;
    const int request_id = _play_request_id;
    _pending_play_request_id = request_id;
    const QUrl source = player->source();
    // Queued: the report comes from inside the backend's end-of-stream handling. A newer
    // request, a pause or an error in between cancels the restart.
    QTimer::singleShot(0, &context_, [this, request_id, source] {
        if (request_id != _play_request_id || _pending_play_request_id != request_id) return;
        if (player->source() != source) return;
        player->setSource(QUrl());
        player->setSource(source);
        player->play();
    });
}

void PreviewPlayer::_handle_player_error(QMediaPlayer::Error error, const QString& message)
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
    window_.show_status(QStringLiteral("Không phát được bài đang chọn: ") + _last_player_error);
    ui_.seek_slider->setEnabled(false);
}

void PreviewPlayer::_update_play_button(QMediaPlayer::PlaybackState state)
{
    const PlayButtonLook look = play_button_look(state);
    ui_.play_button->setIcon(look.pause_icon ? ui_._pause_icon : ui_._play_icon);
    ui_.play_button->setText(look.caption);
}

// ======================================================================================
// Media keys
// ======================================================================================

QString PreviewPlayer::_media_path_key(const QString& path)
{
    return media_path_key(path);
}

QString PreviewPlayer::_player_source_key() const
{
    if (!player) return {};
    const QUrl source = player->source();
    if (source.isEmpty() || !source.isLocalFile()) return {};
    return _media_path_key(source.toLocalFile());
}

bool PreviewPlayer::_preview_source_matches() const
{
    return _preview_source_key.isEmpty() || _player_source_key() == _preview_source_key;
}

// ======================================================================================
// Seek bar, times and the now-playing line
// ======================================================================================

QString PreviewPlayer::_format_playback_time(double milliseconds)
{
    return format_playback_time(milliseconds);
}

void PreviewPlayer::_update_preview_duration(qint64 duration_ms)
{
    if (!_preview_source_matches()) return;
    ui_.seek_slider->setRange(0, slider_milliseconds(duration_ms));
    ui_.seek_slider->setEnabled(duration_ms > 0);
    ui_.preview_duration_label->setText(_format_playback_time(static_cast<double>(duration_ms)));
}

void PreviewPlayer::_update_preview_position(qint64 position_ms)
{
    if (!_preview_source_matches()) return;
    if (position_ms > 0) _preview_position_advanced = true;
    ui_.preview_position_label->setText(_format_playback_time(static_cast<double>(position_ms)));
    if (!ui_.seek_slider->isSliderDown()) ui_.seek_slider->setValue(slider_milliseconds(position_ms));
}

void PreviewPlayer::_preview_seek_position(int position_ms)
{
    ui_.preview_position_label->setText(_format_playback_time(position_ms));
}

void PreviewPlayer::seek_preview()
{
    if (ui_.seek_slider->isEnabled()) player->setPosition(ui_.seek_slider->value());
}

void PreviewPlayer::_set_now_playing(const QString& path)
{
    _now_playing_path = path;
    _now_playing_full_name = path.isEmpty() ? QString() : last_component(path);
    _refresh_now_playing_label();
    // Once more after the events already queued: a layout pass may still change the width.
    QTimer::singleShot(0, &context_, [this] { _refresh_now_playing_label(); });
}

bool PreviewPlayer::_now_playing_names(const QString& path) const
{
    return !_now_playing_path.isEmpty() && _media_path_key(_now_playing_path) == _media_path_key(path);
}

void PreviewPlayer::_refresh_now_playing_label()
{
    if (!ui_.now_playing_name) return;
    if (_now_playing_full_name.isEmpty()) {
        ui_.now_playing_name->setText(QStringLiteral("Chưa có bài đang phát"));
        ui_.now_playing_name->setToolTip(QStringLiteral("Chưa có bài đang phát."));
        return;
    }
    const std::optional<int> width = now_playing_elide_width(ui_.now_playing_name->width());
    ui_.now_playing_name->setText(
        width ? QFontMetrics(ui_.now_playing_name->font()).elidedText(_now_playing_full_name, Qt::ElideRight, *width)
              : _now_playing_full_name);
    ui_.now_playing_name->setToolTip(plain_tooltip(_now_playing_full_name));
}

// ======================================================================================
// Audio outputs and volume
// ======================================================================================

int PreviewPlayer::_saved_preview_volume() const
{
    return stored_preview_volume(window_.setting(PREVIEW_VOLUME_KEY, DEFAULT_PREVIEW_VOLUME));
}

void PreviewPlayer::_set_preview_volume(int value)
{
    const int volume = clamp_preview_volume(value);
    audio_output->setVolume(static_cast<float>(volume) / 100.0f);
    ui_.volume_label->setText(QString::number(volume) + QStringLiteral("%"));
    window_.set_setting(PREVIEW_VOLUME_KEY, volume);
}

void PreviewPlayer::_refresh_audio_outputs()
{
    const QVariant stored = window_.setting(PREVIEW_OUTPUT_DEVICE_KEY, qs(SYSTEM_DEFAULT_OUTPUT_SETTING));
    const QString wanted = stored.toString();
    const QList<QAudioDevice> devices = QMediaDevices::audioOutputs();
    _audio_outputs.assign(devices.begin(), devices.end());
    const std::vector<OutputEntry> entries =
        output_entries(QMediaDevices::defaultAudioOutput().description(), descriptions_of(_audio_outputs));
    {
        // Blocked so that a rebuild never counts as the user's pick: nothing is stored.
        const QSignalBlocker blocker(ui_.output_device_combo);
        ui_.output_device_combo->clear();
        for (const OutputEntry& entry : entries) {
            ui_.output_device_combo->addItem(entry.text, entry.data);
            // Device names come from the system: shown as they are, never read as markup.
            ui_.output_device_combo->setItemData(ui_.output_device_combo->count() - 1, plain_tooltip(entry.text),
                                                 Qt::ToolTipRole);
        }
        ui_.output_device_combo->setCurrentIndex(wanted_output_entry(
            wanted, entries, window_.setting(PREVIEW_OUTPUT_DEVICE_ID_KEY, QVariant()).toByteArray(),
            ids_of(_audio_outputs)));
    }
    _apply_audio_output(ui_.output_device_combo->currentIndex(), false);
}

void PreviewPlayer::_select_audio_output(int combo_index)
{
    _apply_audio_output(combo_index, true);
}

void PreviewPlayer::_apply_audio_output(int combo_index, bool remember)
{
    std::optional<int> data;
    if (combo_index >= 0 && combo_index < ui_.output_device_combo->count()) {
        bool ok = false;
        const int value = ui_.output_device_combo->itemData(combo_index).toInt(&ok);
        if (ok) data = value;
    }
    const OutputChoice choice = output_choice(data, descriptions_of(_audio_outputs));
    audio_output->setDevice(choice.device ? _audio_outputs[static_cast<std::size_t>(*choice.device)]
                                          : QMediaDevices::defaultAudioOutput());
    const QString shown = QStringLiteral("Loa nghe thử: ") + choice.name;
    ui_.output_device_combo->setToolTip(plain_tooltip(shown));
    if (!remember) return;
    window_.set_setting(PREVIEW_OUTPUT_DEVICE_KEY, choice.setting_value);
    // The id tells a device without a description apart from the others at the next rebuild.
    if (choice.device)
        window_.set_setting(PREVIEW_OUTPUT_DEVICE_ID_KEY,
                            _audio_outputs[static_cast<std::size_t>(*choice.device)].id());
    else
        window_.remove_setting(PREVIEW_OUTPUT_DEVICE_ID_KEY);
    window_.show_status(shown);
}

}  // namespace preview_player
