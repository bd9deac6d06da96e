// Preview player and display settings. The display and workflow settings are complete; the
// playback slots hold the behaviour the preview needs at its simplest and are finished with
// the preview player's own work (audio output choice, seek and error handling in full).

#include <QAudioDevice>
#include <QAudioOutput>
#include <QComboBox>
#include <QFileInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMediaDevices>
#include <QPushButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QSlider>
#include <QTableWidget>
#include <QUrl>

#include "widgets/widgets.h"
#include "window/deck_view.h"

namespace deck_view {

namespace {

QString qs(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

int DeckView::_saved_preview_volume() const
{
    const auto volume = whole_number_setting(_setting(PREVIEW_VOLUME_KEY, 75));
    if (!volume) return 75;
    return static_cast<int>(std::clamp<long long>(*volume, 0, 100));
}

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
    auto_fix_check->setText(checked ? QStringLiteral("Tự động sửa: Bật") : QStringLiteral("Tự động sửa: Tắt"));
}

void DeckView::_refresh_now_playing_label()
{
    if (!now_playing_name) return;
    if (_now_playing_full_name.isEmpty()) {
        now_playing_name->setText(QStringLiteral("Chưa có bài đang phát"));
        now_playing_name->setToolTip(QStringLiteral("Chưa có bài đang phát."));
        return;
    }
    const int width = now_playing_name->width();
    now_playing_name->setText(width > 0 ? now_playing_name->fontMetrics().elidedText(
                                              _now_playing_full_name, Qt::ElideRight, std::max(20, width))
                                        : _now_playing_full_name);
    now_playing_name->setToolTip(plain_tooltip(_now_playing_full_name));
}

void DeckView::_set_checked_silently(QCheckBox* box, bool checked)
{
    const QSignalBlocker blocker(box);
    box->setChecked(checked);
}

void DeckView::_apply_auto_feature_state()
{
    auto_analyze_check->setEnabled(true);
    auto_analyze_check->setText(QStringLiteral("Tự phân tích"));
    auto_analyze_check->setToolTip(QStringLiteral("Tự bắt đầu phân tích ngay sau khi thêm file nhạc."));
    _set_checked_silently(auto_analyze_check, _auto_analyze_preference);
    auto_fix_check->setEnabled(true);
    _set_checked_silently(auto_fix_check, _auto_fix_preference);
    _update_auto_fix_label(_auto_fix_preference);
    auto_fix_check->setToolTip(QStringLiteral(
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
    write_tags_check->setText(QStringLiteral("Ghi Key · BPM · Kivo Energy"));
}

void DeckView::play_track(const models::TrackResult& result)
{
    const QString path = QString::fromStdString(result.path);
    ++_play_request_id;
    _pending_play_request_id = _play_request_id;
    _preview_path = path;
    _preview_source_key = QFileInfo(path).absoluteFilePath();
    _last_player_error.clear();
    _now_playing_full_name = display_file_name(result.path);
    track_title->setText(_now_playing_full_name);
    _refresh_now_playing_label();
    player->setSource(QUrl::fromLocalFile(path));
    player->play();
}

void DeckView::_play_double_clicked(QTableWidgetItem* item)
{
    if (!item) return;
    table->selectRow(item->row());
    if (const models::TrackResult* record = results.find(_row_key(item->row()))) play_track(*record);
}

void DeckView::toggle_playback()
{
    switch (player->playbackState()) {
        case QMediaPlayer::PlayingState:
            player->pause();
            return;
        case QMediaPlayer::PausedState:
            player->play();
            return;
        case QMediaPlayer::StoppedState:
            break;
    }
    const auto selected = _selected_results();
    if (!selected.empty()) play_track(selected.front());
}

void DeckView::play_next_track()
{
    if (table->rowCount() == 0) return;
    const auto current = row_by_path.constFind(_preview_path);
    const int next = current == row_by_path.constEnd() ? 0 : (*current + 1) % table->rowCount();
    table->selectRow(next);
    table->scrollToItem(table->item(next, TRACK_COLUMN_INDEX), QAbstractItemView::PositionAtCenter);
    if (const models::TrackResult* record = results.find(_row_key(next))) play_track(*record);
}

void DeckView::_update_play_button(QMediaPlayer::PlaybackState state)
{
    if (state == QMediaPlayer::PlayingState) {
        play_button->setIcon(_pause_icon);
        play_button->setText(QStringLiteral("Tạm dừng"));
    } else if (state == QMediaPlayer::PausedState) {
        play_button->setIcon(_play_icon);
        play_button->setText(QStringLiteral("Phát tiếp"));
    } else {
        play_button->setIcon(_play_icon);
        play_button->setText(QStringLiteral("Nghe thử"));
    }
}

void DeckView::_handle_media_status(QMediaPlayer::MediaStatus status)
{
    if (!_pending_play_request_id) return;
    if (status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferedMedia) {
        _pending_play_request_id.reset();
        player->play();
    }
}

void DeckView::_handle_player_error(QMediaPlayer::Error /*error*/, const QString& error_text)
{
    _pending_play_request_id.reset();
    if (_last_player_error.isEmpty()) _last_player_error = error_text;
    // A failed source must not leave the player "playing": the next request starts afresh.
    player->stop();
    _update_play_button(QMediaPlayer::StoppedState);
    status_label->setText(QStringLiteral("Không phát được bài đang chọn: ") + _last_player_error);
    seek_slider->setEnabled(false);
}

QString DeckView::_format_playback_time(qint64 milliseconds)
{
    const qint64 seconds = std::max<qint64>(0, milliseconds / 1000);
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

void DeckView::_update_preview_position(qint64 position_ms)
{
    preview_position_label->setText(_format_playback_time(position_ms));
    if (!seek_slider->isSliderDown()) {
        const QSignalBlocker blocker(seek_slider);
        seek_slider->setValue(static_cast<int>(position_ms));
    }
}

void DeckView::_update_preview_duration(qint64 duration_ms)
{
    seek_slider->setRange(0, static_cast<int>(std::max<qint64>(0, duration_ms)));
    seek_slider->setEnabled(duration_ms > 0);
    preview_duration_label->setText(_format_playback_time(duration_ms));
}

void DeckView::_preview_seek_position(int value)
{
    preview_position_label->setText(_format_playback_time(value));
}

void DeckView::seek_preview()
{
    if (seek_slider->isEnabled()) player->setPosition(seek_slider->value());
}

void DeckView::_set_preview_volume(int value)
{
    const int volume = std::clamp(value, 0, 100);
    audio_output->setVolume(static_cast<float>(volume) / 100.0f);
    volume_label->setText(QString::number(volume) + QStringLiteral("%"));
    _set_setting(PREVIEW_VOLUME_KEY, volume);
}

void DeckView::_select_audio_output(int index)
{
    if (index <= 0 || index > static_cast<int>(_audio_outputs.size())) {
        audio_output->setDevice(QMediaDevices::defaultAudioOutput());
        _set_setting(PREVIEW_OUTPUT_DEVICE_KEY, QString());
        return;
    }
    const QAudioDevice& device = _audio_outputs[static_cast<std::size_t>(index - 1)];
    audio_output->setDevice(device);
    _set_setting(PREVIEW_OUTPUT_DEVICE_KEY, QString::fromUtf8(device.id()));
}

void DeckView::_refresh_audio_outputs()
{
    const QString stored = setting_text(_setting(PREVIEW_OUTPUT_DEVICE_KEY));
    int selected = 0;
    {
        const QSignalBlocker blocker(output_device_combo);
        output_device_combo->clear();
        _audio_outputs.clear();
        output_device_combo->addItem(QStringLiteral("Mặc định hệ thống"));
        for (const QAudioDevice& device : QMediaDevices::audioOutputs()) {
            _audio_outputs.push_back(device);
            output_device_combo->addItem(device.description());
            if (!stored.isEmpty() && QString::fromUtf8(device.id()) == stored)
                selected = static_cast<int>(_audio_outputs.size());
        }
        output_device_combo->setCurrentIndex(selected);
    }
    audio_output->setDevice(selected > 0 ? _audio_outputs[static_cast<std::size_t>(selected - 1)]
                                         : QMediaDevices::defaultAudioOutput());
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
    const bool was_deferred = _defer_row_filter;
    _defer_row_filter = true;
    for (const auto& [key, record] : results.entries()) {
        const auto row = row_by_path.constFind(key);
        if (row != row_by_path.constEnd()) _render_row(*row, record);
    }
    _defer_row_filter = was_deferred;
    if (!search_input->text().trimmed().isEmpty()) filter_tracks(search_input->text().trimmed());
    show_selected_details();
}

void DeckView::_save_rename_pattern()
{
    _set_setting(RENAME_PATTERN_SETTING, pattern_combo->currentText());
}

void DeckView::_save_key_format()
{
    _set_setting(RENAME_KEY_FORMAT_KEY, _rename_key_format());
}

void DeckView::show_energy_help()
{
    _prompts.information(this, QStringLiteral("Nơi ghi Kivo Energy"), qs(ENERGY_HELP_TEXT));
}

}  // namespace deck_view
