#pragma once
// The preview player: the file last asked for and the requests that load it, the backend's
// late and false reports, the now-playing name, the output device and the volume, and the
// player bar they show in. The player's reports arrive asynchronously, so every step that
// acts on them first checks that they belong to the file last asked for. It reads the
// window's records and asks the window for the table's rows, the missing-file box, the
// settings, the title and the status line. GUI thread only.

#include <QAudioDevice>
#include <QIcon>
#include <QMediaPlayer>
#include <QString>
#include <QVariant>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "records/models.h"
#include "window/deck_view_track_list.h"

class QAudioOutput;
class QFrame;
class QLabel;
class QMediaDevices;
class QObject;
class QPushButton;
class QSlider;
class QVBoxLayout;

namespace deck_view {
class DeviceCombo;
}

namespace preview_player {

// The player bar's widgets (placed in the sidebar; owned by Qt's parent chain). The window
// builds and lays them out; the player sets what they show.
struct PlayerUi {
    QLabel* selected_count_label = nullptr;
    QFrame* player_bar = nullptr;
    QVBoxLayout* _preview_layout = nullptr;
    QVBoxLayout* _player_header = nullptr;
    QVBoxLayout* _player_controls = nullptr;
    QLabel* now_playing_caption = nullptr;
    QLabel* now_playing_name = nullptr;
    QPushButton* play_button = nullptr;
    QPushButton* next_button = nullptr;
    QIcon _play_icon;
    QIcon _pause_icon;
    QIcon _next_icon;
    QString _next_icon_look;  // colours and size the next button's icon was last drawn in
    QLabel* _output_device_caption = nullptr;
    deck_view::DeviceCombo* output_device_combo = nullptr;
    QLabel* preview_position_label = nullptr;
    QSlider* seek_slider = nullptr;
    QLabel* preview_duration_label = nullptr;
    QSlider* volume_slider = nullptr;
    QLabel* volume_label = nullptr;
};

// What the player asks of the window. The window fills every one.
struct Window {
    // While the saved list is restored: keeps `request` (the player's latest, replacing an
    // earlier one) to run when it ends, and returns true; false when no restore runs.
    std::function<bool(std::function<void()> request)> defer_until_restored;
    std::function<std::vector<models::TrackResult>()> selected_results;
    // Marks the track missing (its row drawn).
    std::function<void(const QString& key)> mark_missing;
    // The missing-file box for one track; true (and its key now in `relocated_key`) when it
    // was found again.
    std::function<bool(const QString& key, QString* relocated_key)> offer_relocate;
    // The table's rows in their shown order: how many, the track key of one ("" for none),
    // the first fully selected one (-1 for none), and the one "next" selects alone and
    // scrolls to the middle.
    std::function<int()> row_count;
    std::function<QString(int row)> row_key;
    std::function<int()> first_selected_row;
    std::function<void(int row)> select_row;
    // The detail card's title for a track that starts playing.
    std::function<void(const QString& text)> show_title;
    std::function<void(const QString& text)> show_status;
    std::function<QVariant(std::string_view key, const QVariant& default_value)> setting;
    std::function<void(std::string_view key, const QVariant& value)> set_setting;
    std::function<void(std::string_view key)> remove_setting;
};

class PreviewPlayer {
   public:
    // The media objects are children of `context` (a QObject on the GUI thread that outlives
    // every report of the player; the deferred steps run under it). `ui` is read at each step:
    // the window may build its widgets after this.
    PreviewPlayer(const deck_view::TrackList& results, const PlayerUi& ui, QObject& context, Window window);

    // A request that loads a new file raises _play_request_id; late signals and the deferred
    // start are matched to the latest request by that id and by media keys, never by locks.
    // False when the track's file is missing and was not found again (nothing plays); true
    // when the player was started or goes on.
    bool play_track(const models::TrackResult& result);
    bool _play_result(const models::TrackResult& result, bool toggle_if_current = false);
    void toggle_playback();
    void play_next_track();
    void pause_current_track();
    void resume_current_track();
    void _start_pending_play(int request_id, const QString& source_key);
    void _handle_media_status(QMediaPlayer::MediaStatus status);
    // Starts the requested file again after the backend's false end (is_false_end_of_media):
    // the source is loaded afresh and the request waits for its load once more.
    void _restart_after_false_end();
    // An accepted error stops the player (its source stays) and the next request for the file
    // loads it afresh; the status line keeps the first error text of the request.
    void _handle_player_error(QMediaPlayer::Error error, const QString& message);
    void _update_play_button(QMediaPlayer::PlaybackState state);
    // The status line for a track that starts or goes on: `playing`, or the notice that the
    // system offers no audio output at all.
    static QString _playing_status(const QString& playing);

    // Media keys: see media_path_key. The player's key is "" when it holds no source.
    static QString _media_path_key(const QString& path);
    QString _player_source_key() const;
    // True before the first request, else when the player holds the file last asked for.
    bool _preview_source_matches() const;

    // Seek bar, times and the now-playing line. Times are whole ms.
    static QString _format_playback_time(double milliseconds);
    void _update_preview_duration(qint64 duration_ms);
    void _update_preview_position(qint64 position_ms);
    void _preview_seek_position(int position_ms);
    void seek_preview();
    // `path` empty: no track.
    void _set_now_playing(const QString& path);
    // Whether the now-playing line names the file at `path`.
    bool _now_playing_names(const QString& path) const;
    void _refresh_now_playing_label();

    // Audio outputs and volume ("preview_volume" 0..100, "preview_output_device").
    int _saved_preview_volume() const;
    void _set_preview_volume(int value);
    // Rebuilds the device choice without its signals, reselects the stored device and
    // applies it without storing. Runs on device-change reports and whenever the list opens.
    void _refresh_audio_outputs();
    void _select_audio_output(int combo_index);
    // `remember`: store the choice and show it in the status line (the user's pick only).
    void _apply_audio_output(int combo_index, bool remember);

    QAudioOutput* audio_output = nullptr;
    QMediaDevices* media_devices = nullptr;
    QMediaPlayer* player = nullptr;
    std::vector<QAudioDevice> _audio_outputs;
    int _play_request_id = 0;
    std::optional<int> _pending_play_request_id;
    QString _preview_source_key;
    QString _last_player_error;
    // What the end-of-media check knows of the latest request (reset by each new file).
    bool _preview_record_says_empty = false;
    bool _preview_position_advanced = false;
    int _preview_false_end_restarts = 0;
    QString _now_playing_full_name;
    QString _now_playing_path;  // the file the now-playing line names; empty for none

   private:
    const deck_view::TrackList& results_;
    const PlayerUi& ui_;
    QObject& context_;
    Window window_;
};

}  // namespace preview_player
