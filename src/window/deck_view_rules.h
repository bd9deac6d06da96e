#pragma once
// The rules of the main window that need no widget: reading stored settings values, the
// responsive layout numbers, column fitting, sort keys, the search folding, the display
// texts of a row and the reveal command. The window calls these; tests call them directly.
// All are pure and safe on any thread unless noted.

#include <QByteArray>
#include <QColor>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/models.h"

namespace deck_view {

// The records' UTF-8 texts as Qt strings and back.
inline QString qs(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
inline std::string ss(const QString& text)
{
    return text.toStdString();
}

// ---- Stored settings values ----
// QSettings gives back what was put in while the process runs (typed values) and text after
// a round trip through the INI file on Linux; every reader accepts both.

// Boolean reading of a stored value: invalid (absent) gives `default_value`; a bool passes;
// anything else is true exactly when its text, trimmed and lower-cased, is "1", "true",
// "yes" or "on".
bool setting_enabled(const QVariant& value, bool default_value = true);

// Whole number the way the stored value reads as one: an integer passes, a bool is 0 or 1, a
// finite real is cut toward zero, a text must be a whole decimal number with an optional
// sign and blanks around it ("250", " -3 "; not "250.5", "", "1e3"). Anything else: none.
std::optional<long long> whole_number_setting(const QVariant& value);

// As whole_number_setting, but a text that reads as a finite decimal number is cut toward
// zero too ("2.7" -> 2, "-0.5" -> 0); NaN, infinities and other texts give none.
std::optional<long long> truncated_number_setting(const QVariant& value);

// Text of a stored value; absent, false, 0 and the empty text give "" (a stored false
// counts as no choice, as the sidebar readers expect).
QString setting_text(const QVariant& value);

// Zoom step from the stored value: absent or unreadable gives 0; clamped to 0..5.
int font_zoom_steps_from_setting(const QVariant& value);

// TRACK width from "track_column_width": a whole number in 180..1200, else 320.
int track_width_from_setting(const QVariant& value);

struct SortState {
    int column = 1;  // a member of TABLE_SORTABLE_COLUMNS
    bool descending = true;
    bool interaction_started = false;  // a stored choice existed
    bool operator==(const SortState&) const = default;
};
// Sort state from the two stored values (invalid QVariant = absent key).
SortState sort_state_from_settings(const QVariant& column, const QVariant& direction);

// Column keys of a stored order: a string list element-wise, else text split at ","; each
// item trimmed, empty items dropped; order and duplicates kept.
QStringList column_layout_values(const QVariant& raw_value);

// True when `keys` names every key of TABLE_COLUMN_KEYS exactly once (case-sensitive).
bool column_order_accepted(const QStringList& keys);

// Byte array of a stored blob: a QByteArray (none when empty); text is base64 of one
// (non-ASCII dropped, characters outside the alphabet skipped; blank text gives none);
// anything else gives none.
std::optional<QByteArray> settings_byte_array(const QVariant& raw_value);

// What to do with a stored widths list.
struct ColumnWidthsPlan {
    enum class Action { Ignore, Remove, Apply };
    Action action = Action::Ignore;
    std::vector<int> widths;  // Apply: one per column, TRACK clamped to 180..1200
};
// The fallback restore of "track_table_column_widths_v1". Wrong count or an unreadable
// piece: Ignore (the key stays). A shown column outside 44..1200: Remove. Hidden columns
// are skipped in that check, since the table reports 0 for them and writes that 0 itself.
ColumnWidthsPlan column_widths_plan(const QVariant& raw_value, int column_count, const std::vector<bool>& hidden);

// "0,320,88,..." from the widths in logical order.
QString join_column_widths(const std::vector<int>& widths);

// ---- Construction ----

// Analysis pool size: half the processors (4 assumed when none is reported), clamped to 2..6.
int recommended_analysis_workers(int processor_count);

struct WindowGeometry {
    QSize minimum;
    QSize initial;
    bool operator==(const WindowGeometry&) const = default;
};
// Minimum and initial window size from the screen's available size (px).
WindowGeometry responsive_window_geometry(QSize available);

// Pixels kept clear of the screen's edges by the initial geometry.
inline constexpr int WINDOW_SCREEN_MARGIN = 24;

// Size the window opens at on a screen whose work area is `available` (px): the designed
// initial size, grown to what the frame needs at that size (`need_at`, which may differ with
// the forms the size gives) as far as the work area less WINDOW_SCREEN_MARGIN allows. A need
// beyond that is left to the frame's scrolling.
QSize opening_window_size(QSize available, const std::function<QSize(QSize)>& need_at);

// ---- Responsive layout ----

// The forms of the frame for a window size. Where the window has the height the designed forms
// need (`designed_need_height`, what the frame's layout asks for in them), they stay; a shorter
// window gets the compact forms, which take their room from everything but the table: the
// progress bar moves under the status line in the top bar, the detail card, the action bars and
// the margins get tighter, the bars lose their titles and the rows get shorter, and the table
// keeps at least COMPACT_TABLE_LEAST_ROWS whole rows. A window too narrow for the lower action
// bar takes the narrow forms (tighter margins, the zoom buttons in the header row).
struct FrameForms {
    bool compact = false;  // window height below the designed forms' need
    bool narrow = false;   // window width below NARROW_FRAME_BELOW_WIDTH
    bool operator==(const FrameForms&) const = default;
};
// The lower action bar of the designed forms needs about 1391 px of window width.
inline constexpr int NARROW_FRAME_BELOW_WIDTH = 1400;
// `designed_need_height` 0 or less: not known yet, the designed forms.
FrameForms frame_forms_for_window(QSize window, int designed_need_height);
// Whole rows the table of the compact forms has room for at least (its minimum height).
inline constexpr int COMPACT_TABLE_LEAST_ROWS = 6;
// Row height of the compact table for the height of the table's text line (px): the text with
// 6 px above and below, and never below 32 px, where the key chips keep their room.
int compact_table_row_height(int text_height);

// Sidebar width for the window width: min(360, max(304, round_half_even(max(1, w) * 0.22))).
int sidebar_width_for_window(int window_width);

// Below this sidebar height the preview player takes its compact form.
inline constexpr int PLAYER_COMPACT_BELOW_HEIGHT = 820;
struct PlayerForm {
    bool compact = false;
    int bar_height = 196;  // fixed height of the player bar
    int margins = 12;      // of the player's own layout, every side
    int spacing = 8;       // of the player's own layout
    int header_spacing = 4;
    int controls_spacing = 6;
    int button_icon = 19;              // square icon size of play and next
    std::optional<int> button_height;  // fixed height of play and next; none: free
    bool operator==(const PlayerForm&) const = default;
};
PlayerForm player_form_for_height(int sidebar_height);

enum class EnergyGuideForm { Full, Compact, Hidden };
// Form of the energy guide; a sidebar not laid out yet (height <= 0) counts as the window
// height less 96.
EnergyGuideForm energy_guide_form(int sidebar_height, int window_height);

// What the wheel pass sees.
struct WheelLayoutInput {
    bool has_sidebar = true;
    int sidebar_width = 0;
    int sidebar_height = 0;
    bool sidebar_has_layout = true;
    int layout_minimum_height = 0;  // the sidebar layout's minimum height
    int wheel_width = 272;
    int wheel_height = 272;
    bool has_rename_title = true;
    int rename_title_top = 0;  // in sidebar coordinates
    int wheel_top = 0;         // in sidebar coordinates
    bool allow_expand = true;
};
// Side of the square key wheel after the pass (never below 96 from the height rules).
int camelot_wheel_size(const WheelLayoutInput& in);

// ---- Column fitting ----

// Windows at least this wide leave 24 px free and let TRACK shrink to 128 px.
inline constexpr int WIDE_WINDOW_WIDTH = 1400;
// In narrower windows TRACK gives way before any other column goes out of the viewport, down
// to the header's smallest section: the name shows in the detail card and the cell's tooltip.
inline constexpr int TRACK_COLUMN_FIT_FLOOR = 44;
// TRACK width for the viewport, the summed fixed widths and the window width; none when
// the viewport has no width yet.
std::optional<int> fitted_track_width(int viewport_width, int fixed_columns_width, int window_width);

// ---- Sorting ----

// (number, 0 for A / 1 for B) of a wheel code written "(1[0-2]|[1-9])([AB])" after trimming
// and upper-casing; (99, 9) for anything else.
std::pair<int, int> camelot_sort_key(const QString& value);
inline constexpr std::pair<int, int> NO_CAMELOT_SORT_KEY{99, 9};

// New order (indexes into `records`) for a sort column and direction: a stable sort with
// the comparison reversed for descending; records without a key keep their order at the end.
std::vector<std::size_t> sorted_record_order(const std::vector<const models::TrackResult*>& records, int column,
                                             bool descending);

// ---- Row order and selection ----

// Where each row of the table goes when the rows take the order `order` (path keys, first row
// first): for each row, in the table's present order (its key in `row_keys`), its new row.
// Rows whose key `order` does not hold (or holds for an earlier row already) follow all
// others, in their present order. Rows appended for new records at the end of the table
// thereby move into their places among the listed ones in one step.
std::vector<int> row_targets(const QStringList& row_keys, const QStringList& order);

// ---- Search ----

// Full Unicode case folding, canonical decomposition, then every code point with a
// non-zero combining class removed ("Hà Nội" -> "ha noi", "Straße" -> "strasse"; "Đ" folds
// to "đ" and stays "đ").
QString searchable_text(const QString& value);

// File name, musical key, wheel code, codec and quality label joined by single blanks.
QString track_haystack(const models::TrackResult& result);

// ---- Row texts ----

// Last path component ("/a/b.mp3" -> "b.mp3").
QString display_file_name(const std::string& path);
// True when the path names an existing regular file (links followed).
bool is_existing_regular_file(const std::string& path);
// "m:ss" with unlimited minutes; none gives "—".
QString format_duration(std::optional<double> seconds);
// Local "%d/%m/%Y"; a timestamp below 1000000000 gives "—".
QString format_added_date(double timestamp);
// Key confidence as a whole percentage (ties to even), without the "%".
QString confidence_percent(double confidence);
// BPM text through the shared formatter.
QString format_bpm_text(std::optional<double> bpm);

// "letter" for "letter", "code" or "letters" in any case, else "numeric" (empty too).
QString energy_format_from_data(const QString& data);
// "—" for none; in the letter format the band code (or "AA · HIGH" when detailed); in the
// numeric format the score in decimal.
QString format_energy_display(std::optional<int> score, const QString& energy_format, bool detailed = false);
// Tooltip of an energy value (table cell and detail card).
QString energy_tooltip(std::optional<int> score);
// The texts below are also shared by the table cell and the detail card; the tooltips are
// plain text, to be passed through plain_tooltip where a record's own text may hold markup.
// The file name, behind the missing-file mark ("⚠  ") when the file is not there.
QString shown_file_name(const QString& file_name, bool present);
// Tooltip of a tempo: the beat-grid note, or the hint to analyse when there is none.
QString bpm_tooltip(const std::string& note);
// Key confidence as "62%", or "—" when there is none.
QString confidence_text(std::optional<double> confidence);
// Tooltip of the key confidence.
QString confidence_tooltip(std::optional<double> confidence);
// Progress cell of a row. "100%" for an analysed track and "0%" while its analysis runs;
// otherwise "Lỗi" when the record carries an error (its analysis failed, or it could not
// be analysed), else "—". `failed` (shown in the error colour) holds whenever an error is
// there and no analysis runs, so an analysed track whose later step failed (the automatic
// fix, a new analysis) is marked too; the tooltip then ends with the error.
struct ProgressCell {
    QString text;
    QString tooltip;
    bool failed = false;
};
ProgressCell progress_cell(bool analyzed, bool running, const std::string& error);
// The line of the TRACK tooltip that gives a record's error ("Lỗi: " and the error); empty
// when there is none.
QString record_error_line(const std::string& error);

// Texts that stand for the widest a fixed column's cells (columns 2 to 9) can show: every
// kind of value the column holds, each at its widest (both energy formats, every key name,
// the low-quality mark with a two-digit cutoff). Empty for any other column.
QStringList fixed_column_sample_texts(int column);

// Chip (background, text colour) of a wheel code: the wheel's sector colour, lighter(112)
// for minor codes, with CAMELOT_CHIP_FOREGROUND; the neutral pair for anything unreadable.
std::pair<QColor, QColor> camelot_chip_palette(const QString& camelot);

// Tooltip text that shows `text` exactly: Qt reads a tooltip as rich text when it looks like
// markup, so a file name, tag or promotion text holding tags is escaped inside a rich-text
// wrapper that keeps its blanks and line breaks and wraps nothing else (a tooltip shown as
// rich text is word-wrapped otherwise); other texts pass unchanged.
QString plain_tooltip(const QString& text);

// ---- Import ----

// True when the file name's lower-cased suffix is one of AUDIO_EXTENSIONS.
bool has_audio_extension(const QString& file_name);

// ---- Reveal ----

// A program with its arguments, started without a shell.
struct RevealCommand {
    QString program;  // absolute path of the program
    QStringList arguments;
    bool operator==(const RevealCommand&) const = default;
};
// The command that shows `path` in the file manager: "open -R <path>" on macOS,
// "explorer.exe /select,<path>" on Windows, and on other systems the desktop's opener
// (xdg-open) on the folder that holds the file. The program is looked up on PATH and
// given as an absolute path; an empty program means none was found. The path is one
// argument, unchanged.
RevealCommand explorer_select_command(const QString& path);

}  // namespace deck_view
