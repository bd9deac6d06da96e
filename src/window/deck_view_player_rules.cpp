/*
 * Turns raw player times, stored settings and device descriptions into the values and texts the
 * preview player works with, bringing out-of-range input to a bound or a default. No function
 * keeps state between calls, though media_path_key depends on the current working folder. The
 * output functions form a round trip: output_entries builds the list, wanted_output_entry finds a
 * stored choice in it, and output_choice turns an entry's data into a device and a setting value
 * in the form wanted_output_entry matches.
 */
#include "window/deck_view_player_rules.h"

#include <QByteArray>
#include <QDir>
#include <QList>
#include <algorithm>
#include <cmath>
#include <limits>

#include "window/deck_view_rules.h"

namespace deck_view {

QString format_playback_time(double milliseconds)
{
    // Values past what 64 bits hold cannot come from a player; they are capped instead of
    // overflowing the integer conversion.
    constexpr double largest = static_cast<double>(std::numeric_limits<qint64>::max() / 2);
    // NaN is tested first because clamp would pass it through, and converting it to an integer is
    // undefined. 65 999.7 ms becomes 65 999, then 65 s, shown as "1:05".
    const double whole = std::isnan(milliseconds) ? 0.0 : std::trunc(std::clamp(milliseconds, 0.0, largest));
    const qint64 seconds = static_cast<qint64>(whole) / 1000;
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

int preview_seek_range_ms(std::optional<double> duration_seconds)
{
    if (!duration_seconds || std::isnan(*duration_seconds) || *duration_seconds <= 0.0) return 0;
    const double product = *duration_seconds * 1000.0;
    constexpr double largest = static_cast<double>(std::numeric_limits<int>::max());
    // The bound is checked before the cast, since converting a double beyond the int range is
    // undefined. 2.5 s gives 2500.
    return product >= largest ? std::numeric_limits<int>::max() : static_cast<int>(std::trunc(product));
}

int slider_milliseconds(qint64 milliseconds)
{
    // Clamping happens in 64 bits, before the narrowing: 5 000 000 000 ms gives the largest int
    // instead of a wrapped value.
    return static_cast<int>(std::clamp<qint64>(milliseconds, 0, std::numeric_limits<int>::max()));
}

QString media_path_key(const QString& path)
{
    if (path.isEmpty()) return {};
    return QDir::cleanPath(QDir::current().absoluteFilePath(path));
}

int stored_preview_volume(const QVariant& value)
{
    const auto volume = whole_number_setting(value);
    if (!volume) return DEFAULT_PREVIEW_VOLUME;
    return static_cast<int>(std::clamp<long long>(*volume, 0, 100));
}

int clamp_preview_volume(int value)
{
    return std::clamp(value, 0, 100);
}

namespace {

QString device_name(const QStringList& descriptions, int index)
{
    const QString& description = descriptions.at(index);
    return description.isEmpty() ? QStringLiteral("Thiết bị âm thanh ") + QString::number(index + 1) : description;
}

}  // namespace

std::vector<OutputEntry> output_entries(const QString& default_description, const QStringList& device_descriptions)
{
    std::vector<OutputEntry> entries;
    entries.reserve(static_cast<std::size_t>(device_descriptions.size()) + 1);
    const QString default_name =
        default_description.isEmpty() ? QStringLiteral("Loa mặc định hệ thống") : default_description;
    // The default entry must stay first: wanted_output_entry returns 0 for it and searches devices
    // from 1, so device i sits at entry i + 1.
    entries.push_back({QStringLiteral("Mặc định hệ thống · ") + default_name, -1});
    for (int i = 0; i < device_descriptions.size(); ++i) entries.push_back({device_name(device_descriptions, i), i});
    return entries;
}

int wanted_output_entry(const QString& wanted, const std::vector<OutputEntry>& entries, const QByteArray& wanted_id,
                        const QList<QByteArray>& device_ids)
{
    if (wanted == QLatin1String(SYSTEM_DEFAULT_OUTPUT_SETTING.data(), SYSTEM_DEFAULT_OUTPUT_SETTING.size())) return 0;
    int selected = 0;
    // Entry 0 is the default entry; only device entries match, and a later one wins.
    for (std::size_t i = 1; i < entries.size(); ++i)
        if (entries[i].text == wanted) selected = static_cast<int>(i);
    // The id decides only when no text matched. A nameless device is listed with a number, so its
    // stored value, which has none, cannot match that text.
    if (selected != 0 || wanted_id.isEmpty() || wanted != qs(NAMELESS_OUTPUT_SETTING)) return selected;
    for (std::size_t i = 1; i < entries.size(); ++i) {
        const int device = entries[i].data;
        // The range check also covers the default empty id list, where no device matches and entry
        // 0 stays selected.
        if (device >= 0 && device < device_ids.size() && device_ids.at(device) == wanted_id)
            selected = static_cast<int>(i);
    }
    return selected;
}

OutputChoice output_choice(std::optional<int> entry_data, const QStringList& device_descriptions)
{
    if (!entry_data || *entry_data < 0 || *entry_data >= device_descriptions.size()) {
        return {std::nullopt, QStringLiteral("Mặc định hệ thống"),
                QString::fromLatin1(SYSTEM_DEFAULT_OUTPUT_SETTING.data(),
                                    static_cast<qsizetype>(SYSTEM_DEFAULT_OUTPUT_SETTING.size()))};
    }
    const QString& description = device_descriptions.at(*entry_data);
    // The number shown in the list is left out of the setting, because it follows the device's
    // position.
    const QString name = description.isEmpty() ? qs(NAMELESS_OUTPUT_SETTING) : description;
    return {*entry_data, name, name};
}

QString playback_error_text(const QString& message, const QString& error_name)
{
    if (!message.isEmpty()) return message;
    if (!error_name.isEmpty()) return error_name;
    return QStringLiteral("Không rõ lỗi");
}

PlayButtonLook play_button_look(QMediaPlayer::PlaybackState state)
{
    switch (state) {
        case QMediaPlayer::PlayingState:
            return {true, QStringLiteral("Tạm dừng")};
        case QMediaPlayer::PausedState:
            return {false, QStringLiteral("Phát tiếp")};
        case QMediaPlayer::StoppedState:
            break;
    }
    return {false, QStringLiteral("Nghe thử")};
}

bool is_false_end_of_media(const EndOfMediaReport& report)
{
    if (report.restarts >= MAX_FALSE_END_RESTARTS) return false;
    if (report.position_ms > 0 || report.position_advanced) return false;
    // A record length of 0 is not enough alone: if the player reports a positive duration, the end
    // still counts as false.
    const bool known_empty = report.record_says_empty && report.player_duration_ms <= 0;
    return !known_empty;
}

int next_preview_row(int current_row, int row_count)
{
    if (row_count <= 0) return -1;
    // A row left over from a longer table is pulled back to the last one: row 9 of 5 becomes 4,
    // and next wraps to 0. With -1, next is also 0.
    const int current = std::clamp(current_row, -1, row_count - 1);
    return (current + 1) % row_count;
}

std::optional<int> now_playing_elide_width(int label_width)
{
    if (label_width <= 0) return std::nullopt;
    return std::max(20, label_width);
}

}  // namespace deck_view
