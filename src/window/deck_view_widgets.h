#pragma once
// The main window's widgets, one struct of pointers per bar. Each is plain state of the widget
// tree: the window builds the widgets, Qt's parent chain owns them (the one exception says so),
// and every pointer is null until the window's construction has made its widget.

#include <memory>
#include <vector>

class QComboBox;
class QFrame;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;
class QWidget;

namespace widgets {
class CheckmarkBox;
class DropZone;
class KivoWheel;
}  // namespace widgets

namespace deck_view {

// The frame: the scroll area that is the central widget and the rows it lays out.
struct FrameUi {
    // The central widget: scrolls the frame when the window is smaller than the frame's layout
    // needs. The widget it holds carries that need as its minimum; the frame fills it.
    QScrollArea* _frame_scroll = nullptr;
    QWidget* _frame = nullptr;  // header, banner, sidebar and content column
    QHBoxLayout* _header_row = nullptr;
    QHBoxLayout* _body_row = nullptr;
    // The top action bar's button row and the status line's own row below it: the status
    // line moves into the button row in the compact forms, in a box at the row's end with the
    // progress bar below it.
    QHBoxLayout* _primary_action_row = nullptr;
    QHBoxLayout* _status_row = nullptr;
    QVBoxLayout* _status_stack = nullptr;
    QVBoxLayout* content = nullptr;  // the content column beside the sidebar
};

// The header's links, the promotion banner below it and the font zoom buttons (which sit in
// the header row or in the lower action bar, by the frame's form).
struct HeaderUi {
    QPushButton* security_button = nullptr;
    QPushButton* support_button = nullptr;
    QPushButton* website_button = nullptr;
    QFrame* promotion_banner = nullptr;
    QLabel* promotion_badge = nullptr;
    QLabel* promotion_title = nullptr;
    QLabel* promotion_message = nullptr;
    QPushButton* promotion_open_button = nullptr;
    QFrame* font_zoom_controls = nullptr;
    QToolButton* font_zoom_decrease = nullptr;
    QToolButton* font_zoom_increase = nullptr;
};

// The top action bar.
struct ActionsUi {
    QFrame* primary_actions = nullptr;
    QPushButton* top_add_button = nullptr;
    QPushButton* top_analyze_button = nullptr;
    widgets::CheckmarkBox* auto_analyze_check = nullptr;
    std::unique_ptr<QComboBox> sort_order_combo;  // hidden, in no layout, never shown
};

// The detail card of the selected track.
struct DetailUi {
    QFrame* detail_card = nullptr;
    QLabel* track_title = nullptr;
    QLabel* key_chip = nullptr;
    QLabel* key_name = nullptr;
    QLabel* bpm_value = nullptr;
    QLabel* energy_value = nullptr;
    QLabel* confidence_value = nullptr;
};

// The search bar above the table.
struct SearchUi {
    QFrame* search_bar = nullptr;
    QLineEdit* search_input = nullptr;
    QComboBox* quality_filter_combo = nullptr;
    QLabel* search_count_label = nullptr;
};

// The lower action bar: the workflow group and the selection group.
struct LowerUi {
    QFrame* lower_actions = nullptr;
    widgets::CheckmarkBox* auto_fix_check = nullptr;
    QPushButton* save_all_button = nullptr;
    QPushButton* clear_button = nullptr;
    QPushButton* batch_tag_button = nullptr;
    QPushButton* batch_cover_button = nullptr;
    QPushButton* batch_rename_button = nullptr;
    QPushButton* clear_selection_button = nullptr;
    QFrame* workflow_group = nullptr;
    QFrame* selection_group = nullptr;
    QHBoxLayout* _selection_controls_layout = nullptr;
};

// The sidebar: the key wheel, the drop zone, the rename and energy choices, the energy guide.
struct SidebarUi {
    QFrame* sidebar = nullptr;
    QLabel* camelot_wheel_title = nullptr;
    widgets::KivoWheel* camelot_wheel = nullptr;
    widgets::DropZone* drop_zone = nullptr;
    QPushButton* add_button = nullptr;
    QPushButton* analyze_button = nullptr;
    QLabel* rename_pattern_label = nullptr;
    QComboBox* pattern_combo = nullptr;
    QComboBox* key_format_combo = nullptr;
    widgets::CheckmarkBox* zero_pad_check = nullptr;
    widgets::CheckmarkBox* write_tags_check = nullptr;
    QToolButton* energy_help_button = nullptr;
    QComboBox* energy_target_combo = nullptr;
    QComboBox* energy_format_combo = nullptr;
    QFrame* energy_guide = nullptr;
    QLabel* energy_guide_title = nullptr;
    QToolButton* energy_guide_help_button = nullptr;
    std::vector<QLabel*> energy_guide_rows;
    QLabel* energy_guide_tip = nullptr;
    QLabel* energy_guide_compact = nullptr;
};

}  // namespace deck_view
