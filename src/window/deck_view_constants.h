#pragma once
// Module constants and tables of the main window: the column model of the track table, the
// keys the window keeps in its settings store, the accepted audio suffixes, the chip colour,
// sidebar geometry and the energy texts. Made once, read everywhere, never changed.

#include <QColor>
#include <QMargins>
#include <array>
#include <optional>
#include <string_view>

namespace deck_view {

// ---- Table columns (logical indexes never change; users move only the visual position) ----

inline constexpr int TABLE_COLUMN_COUNT = 10;
// The one column whose width follows the user and the window.
inline constexpr int TRACK_COLUMN_INDEX = 1;
// Hidden processing-status column.
inline constexpr int STATUS_COLUMN_INDEX = 0;
inline constexpr int PROGRESS_COLUMN_INDEX = 2;
inline constexpr int CAMELOT_COLUMN_INDEX = 5;

// Stable column names: the stored visual order is written in these, never in captions or indexes.
inline constexpr std::array<std::string_view, TABLE_COLUMN_COUNT> TABLE_COLUMN_KEYS{
    "status", "track", "progress", "bpm", "key", "camelot", "confidence", "energy", "duration", "quality"};

// Plain captions; the sort mark is added to the shown caption only.
inline constexpr std::array<std::string_view, TABLE_COLUMN_COUNT> TABLE_HEADER_LABELS{
    "TRẠNG THÁI", "TRACK", "TIẾN ĐỘ", "BPM", "KEY", "DECKMARK", "CONF.", "KIVO ENERGY", "THỜI LƯỢNG", "QUALITY"};

inline constexpr std::array<std::string_view, TABLE_COLUMN_COUNT> TABLE_COLUMN_TOOLTIPS{
    "Trạng thái xử lý của track. Cột này được ẩn khỏi bảng chính.",
    "Tên file nhạc. Nhấp để sắp xếp mới/cũ; tên dài có thể hiện …; rê chuột để xem tên và đường dẫn đầy đủ.",
    "Tiến độ phân tích của track.",
    "BPM được phát hiện hoặc chỉnh thủ công; giao diện hiển thị số nguyên đã làm tròn. Rê chuột để xem ghi chú "
    "beatgrid.",
    "Musical Key của track. Nhấp để sắp xếp theo thứ tự chữ cái, ví dụ A Minor hoặc C Major.",
    "Deckmark tương ứng. Nhấp để sắp xếp từ 1A đến 12B; ví dụ 8A.",
    "Độ tin cậy của kết quả Key/Deckmark.",
    "Kivo Energy từ 1 đến 10: A- · LOWEST (1–3), A+ · LOW (4–5), AA · HIGH (6–8), AAA · VERY HIGH (9–10).",
    "Thời lượng track theo phút:giây.",
    "Quality đo từ phổ PCM ở sample rate gốc; rê chuột để xem dải tần và lý do.",
};

struct FixedColumnWidth {
    int column;
    int width;  // px
};
// Columns 2..9 only, in the order widths are set and summed (ascending column).
inline constexpr std::array<FixedColumnWidth, 8> TABLE_FIXED_COLUMN_WIDTHS{{
    {2, 88},
    {3, 72},
    {4, 88},
    {5, 78},
    {6, 66},
    {7, 106},
    {8, 104},
    {9, 76},
}};
// Fixed width of a column, none for 0 and 1 (and anything outside the table).
constexpr std::optional<int> fixed_column_width(int column)
{
    for (const auto& entry : TABLE_FIXED_COLUMN_WIDTHS)
        if (entry.column == column) return entry.width;
    return std::nullopt;
}

inline constexpr int TRACK_COLUMN_DEFAULT_WIDTH = 320;
// Inclusive bounds of a TRACK width remembered, restored or fitted.
inline constexpr int TRACK_COLUMN_MIN_SAVED_WIDTH = 180;
inline constexpr int TRACK_COLUMN_MAX_SAVED_WIDTH = 1200;
// Smallest width the header allows and the smallest accepted from a saved widths list.
inline constexpr int TABLE_MIN_SECTION_SIZE = 44;
// Columns that sort on a header click; the first is TRACK itself.
inline constexpr std::array<int, 3> TABLE_SORTABLE_COLUMNS{TRACK_COLUMN_INDEX, 4, 5};
constexpr bool is_sortable_column(int column)
{
    for (int c : TABLE_SORTABLE_COLUMNS)
        if (c == column) return true;
    return false;
}
// Row height of the table (vertical header default section size), px.
inline constexpr int TABLE_ROW_HEIGHT = 46;

// ---- Settings keys (organisation "Olvane", application "Tarnov") ----

inline constexpr std::string_view SETTINGS_ORGANIZATION = "Olvane";
inline constexpr std::string_view SETTINGS_APPLICATION = "Tarnov";

inline constexpr std::string_view WINDOW_GEOMETRY_SETTING = "ui/window_geometry_v1";
inline constexpr std::string_view WINDOW_STATE_SETTING = "ui/window_state_v1";
inline constexpr std::string_view WINDOW_MAXIMIZED_SETTING = "ui/window_maximized_v1";
inline constexpr std::string_view TABLE_HEADER_STATE_SETTING = "ui/track_table_header_state_v1";
// Written on close; nothing reads it back.
inline constexpr std::string_view TABLE_WIDTH_SETTING = "ui/track_table_width_v1";
inline constexpr std::string_view TABLE_COLUMN_WIDTHS_SETTING = "track_table_column_widths_v1";
inline constexpr std::string_view TABLE_COLUMN_ORDER_SETTING = "track_table_column_order_v1";
inline constexpr std::string_view TABLE_SORT_COLUMN_SETTING = "ui/track_table_sort_column_v1";
inline constexpr std::string_view TABLE_SORT_DIRECTION_SETTING = "ui/track_table_sort_descending_v1";
inline constexpr std::string_view FONT_ZOOM_SETTING = "ui/font_zoom_steps_v1";
inline constexpr std::string_view ENERGY_FORMAT_SETTING = "ui/energy_display_format_v1";
inline constexpr std::string_view RENAME_PATTERN_SETTING = "ui/rename_pattern_v1";

// Keys with one or two users each, kept here so every user spells them alike.
inline constexpr std::string_view TRACK_COLUMN_WIDTH_KEY = "track_column_width";
inline constexpr std::string_view TRACK_COLUMN_WIDTH_CUSTOMIZED_KEY = "track_column_width_customized";
inline constexpr std::string_view RENAME_KEY_FORMAT_KEY = "rename_key_format";
inline constexpr std::string_view ENERGY_TAG_TARGET_KEY = "energy_tag_target";
inline constexpr std::string_view ENERGY_TARGET_INITIALIZED_KEY = "energy_target_initialized_205";
inline constexpr std::string_view AUTO_FIX_KEY = "auto_fix_after_analysis";
inline constexpr std::string_view AUTO_FIX_INITIALIZED_KEY = "auto_fix_initialized_205";
inline constexpr std::string_view PREVIEW_VOLUME_KEY = "preview_volume";
inline constexpr std::string_view PREVIEW_OUTPUT_DEVICE_KEY = "preview_output_device";
inline constexpr std::string_view PREVIEW_OUTPUT_DEVICE_ID_KEY = "preview_output_device_id";

// ---- Import filter ----

// Lower case with the dot; a file is taken when its lower-cased suffix is one of these.
inline constexpr std::array<std::string_view, 11> AUDIO_EXTENSIONS{".aac", ".aif", ".aiff", ".flac", ".m4a", ".mp3",
                                                                   ".mp4", ".oga", ".ogg",  ".opus", ".wav"};

// ---- Key-code chip ----

// Text colour of a chip whose code is a valid wheel code (the background comes from the wheel).
inline const QColor CAMELOT_CHIP_FOREGROUND{0x09, 0x12, 0x17};
// Chip of an unreadable code.
inline constexpr std::string_view CAMELOT_CHIP_NEUTRAL_BACKGROUND = "#4a5360";
inline constexpr std::string_view CAMELOT_CHIP_NEUTRAL_FOREGROUND = "#f2f5f7";

// ---- Sidebar geometry (px) ----

// Free space between the bottom of the key wheel and the rename-pattern title below it.
inline constexpr int KIVO_WHEEL_RENAME_GAP = 16;
// Fixed height of the preview player bar in its full form.
inline constexpr int SIDEBAR_PLAYER_MIN_HEIGHT = 196;

// ---- Designed margins and spacings of the frame's boxes (px) ----
// The builders set these and the compact forms of small windows take from them, so the two
// never drift apart.

inline constexpr QMargins FRAME_MARGINS{24, 16, 24, 16};
// The frame's left and right margins in the narrow forms.
inline constexpr int NARROW_FRAME_SIDE_MARGIN = 8;
inline constexpr int FRAME_BODY_SPACING = 16;
// The action bars and the groups of the lower one.
inline constexpr QMargins BAR_MARGINS{12, 12, 12, 12};
inline constexpr int LOWER_ROW_SPACING = 12;
// Between the buttons of each group of the lower bar.
inline constexpr int LOWER_CONTROL_SPACING = 6;
inline constexpr QMargins DETAIL_CARD_MARGINS{22, 13, 20, 13};
inline constexpr QMargins SEARCH_BAR_MARGINS{12, 8, 12, 8};
// Between the items of the content column.
inline constexpr int CONTENT_SPACING = 12;
// The table's minimum height in the designed forms.
inline constexpr int TABLE_DESIGNED_MINIMUM_HEIGHT = 300;
// The progress bar under the status line in the compact forms: thin, without its text, and
// wide enough to read as a bar beside a short status text.
inline constexpr int COMPACT_PROGRESS_HEIGHT = 10;
inline constexpr int COMPACT_PROGRESS_WIDTH = 180;
inline constexpr QMargins SIDEBAR_MARGINS{16, 16, 16, 16};
inline constexpr int SIDEBAR_SPACING = 8;

// ---- Energy texts ----

inline constexpr std::string_view ENERGY_GUIDE_TOOLTIP =
    "Kivo Energy giúp DJ nhận biết độ mạnh của track để sắp xếp set nhạc hợp lý hơn.";
inline constexpr std::string_view ENERGY_HELP_TEXT =
    "Kivo Energy gồm A- · LOWEST (1–3), A+ · LOW (4–5), AA · HIGH (6–8) và AAA · VERY HIGH (9–10). Giúp DJ nhận "
    "biết độ mạnh của track để sắp xếp set nhạc hợp lý hơn. Gợi ý thể loại và không khí chỉ dùng để tham khảo. Chỉ "
    "là gợi ý tham khảo, không bắt buộc.";

// Energy tag target of a fresh settings store: the dedicated tag, which overwrites no other field.
inline constexpr std::string_view ENERGY_TARGET_DEFAULT = "energy";

}  // namespace deck_view
