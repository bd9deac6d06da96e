#pragma once
// The rules of the preview player that need no widget and no running player: time texts,
// media keys, the seek range of a record, the stored volume, the output device choice, the
// error text and the play button's look. DeckView's player slots call these; tests call them
// directly. All are pure and safe on any thread.

#include <QByteArray>
#include <QList>
#include <QMediaPlayer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>
#include <string_view>
#include <vector>

namespace deck_view {

// ---- Times ----

// "m:ss" of a playback time: the fraction is dropped toward zero, a negative time counts as
// 0, and there is no hour field (3 600 000 ms gives "60:00"). NaN counts as 0.
QString format_playback_time(double milliseconds);

// Seek range in ms preset from a record's duration in seconds: the product with 1000 in
// double precision, truncated toward zero; none, negative and NaN give 0, and a duration
// beyond what a slider holds gives the largest int.
int preview_seek_range_ms(std::optional<double> duration_seconds);

// A player's signed 64-bit ms count as a slider value: clamped to 0..INT_MAX.
int slider_milliseconds(qint64 milliseconds);

// ---- Media keys ----

// The text by which two references to one audio file are compared: "" for "", else the
// path made absolute against the current working folder and normalised lexically (repeated
// separators, "." parts, ".." parts with the part before, a trailing separator). Nothing is
// looked up on disk, so symbolic links stay as written; case is kept.
QString media_path_key(const QString& path);

// ---- Volume ----

inline constexpr int DEFAULT_PREVIEW_VOLUME = 75;  // percent, when nothing usable is stored

// Stored "preview_volume" as a percentage: a number loses its fraction, a text must be a
// whole decimal number; the result is clamped to 0..100; anything unreadable gives 75.
int stored_preview_volume(const QVariant& value);

// A slider value as a percentage 0..100.
int clamp_preview_volume(int value);

// ---- Output devices ----

// Stored "preview_output_device" value of the default entry.
inline constexpr std::string_view SYSTEM_DEFAULT_OUTPUT_SETTING = "system_default";

// One entry of the device choice: its text (also its tooltip) and its data (-1 for the
// system default entry, else the device's position in the device list).
struct OutputEntry {
    QString text;
    int data = -1;
    bool operator==(const OutputEntry&) const = default;
};

// Entries for the default output's description and the devices' descriptions in system
// order: "Mặc định hệ thống · <default>" (or "· Loa mặc định hệ thống" when empty) with -1,
// then each device by its description, or "Thiết bị âm thanh <n>" (n from 1) when empty.
std::vector<OutputEntry> output_entries(const QString& default_description, const QStringList& device_descriptions);

// Stored value of a device without a description; it names no entry of the list.
inline constexpr std::string_view NAMELESS_OUTPUT_SETTING = "Thiết bị âm thanh";

// Entry to make current for the stored choice: the last device entry whose text equals
// `wanted` exactly, unless `wanted` is "system_default"; else 0 (the default entry). A
// device without a description is stored by its id as well (`wanted_id`): when `wanted` is
// the nameless value, the last device whose id (`device_ids`, in device order) is `wanted_id`
// is chosen, so rebuilding the list keeps that device.
int wanted_output_entry(const QString& wanted, const std::vector<OutputEntry>& entries,
                        const QByteArray& wanted_id = {}, const QList<QByteArray>& device_ids = {});

// What applying an entry means: which device, the name shown ("Mặc định hệ thống" or the
// device's description, "Thiết bị âm thanh" when it has none) and the value remembered.
struct OutputChoice {
    std::optional<int> device;  // index into the device list; none: the system default now
    QString name;
    QString setting_value;
    bool operator==(const OutputChoice&) const = default;
};
// `entry_data`: the entry's data, none when there is no such entry. Data below 0 or beyond
// the device list chooses the system default.
OutputChoice output_choice(std::optional<int> entry_data, const QStringList& device_descriptions);

// ---- Playback ----

// Status line of a track that plays while the system offers no audio output at all.
inline constexpr std::string_view NO_AUDIO_OUTPUT_STATUS =
    "Không tìm thấy thiết bị phát âm thanh: bài đang phát không nghe được";

// Text of a player error: the player's message, else the error code's name, else
// "Không rõ lỗi".
QString playback_error_text(const QString& message, const QString& error_name);

// The play button for a playback state: whether it shows the pause icon, and its caption.
struct PlayButtonLook {
    bool pause_icon = false;
    QString caption;
    bool operator==(const PlayButtonLook&) const = default;
};
PlayButtonLook play_button_look(QMediaPlayer::PlaybackState state);

// Qt 6.4's GStreamer backend ends a load with a seek to 0 that runs to the duration known at
// that moment; when the new file's duration is not known yet, that is a seek from 0 to 0 and
// the backend reports the end of the file before a sound was played. An end of media is that
// false end when it comes at position 0 before any later position was reported for the file,
// and nothing says the file is empty (the record's length is 0 and the player knows none);
// the window then starts the file again, at most this many times per request.
inline constexpr int MAX_FALSE_END_RESTARTS = 2;
struct EndOfMediaReport {
    qint64 position_ms = 0;          // the player's position at the report
    bool position_advanced = false;  // a position above 0 was reported for this request
    bool record_says_empty = false;  // the record's duration is known and 0
    qint64 player_duration_ms = 0;   // what the player knows of the length, 0 for nothing
    int restarts = 0;                // false ends already restarted for this request
};
bool is_false_end_of_media(const EndOfMediaReport& report);

// Row played by "next": the row after `current_row` (-1 for none), wrapping to 0; -1 when
// the table has no rows.
int next_preview_row(int current_row, int row_count);

// Width the now-playing name is shortened to for a label `label_width` px wide: at least
// 20 px; none (show it whole) while the label has no width.
std::optional<int> now_playing_elide_width(int label_width);

}  // namespace deck_view
