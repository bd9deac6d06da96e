// Numbers of the responsive layout: window size from the screen, sidebar width, player and
// energy-guide forms, the key wheel's square and the TRACK column fit.

#include <algorithm>
#include <cmath>

#include "base/numeric.h"
#include "window/deck_view_constants.h"
#include "window/deck_view_rules.h"

namespace deck_view {

namespace {

int nearest(double x)
{
    return static_cast<int>(numeric::round_half_even(x));
}

}  // namespace

int recommended_analysis_workers(int processor_count)
{
    const int processors = processor_count > 0 ? processor_count : 4;
    return std::min(6, std::max(2, processors / 2));
}

WindowGeometry responsive_window_geometry(QSize available)
{
    // The margin keeps the frame clear of the screen edges; 640 x 520 is the smallest usable window.
    const int usable_width = std::max(640, available.width() - WINDOW_SCREEN_MARGIN);
    const int usable_height = std::max(520, available.height() - WINDOW_SCREEN_MARGIN);
    const int min_width = std::min(usable_width, std::max(920, nearest(usable_width * 0.72)));
    const int min_height = std::min(usable_height, std::max(640, nearest(usable_height * 0.68)));
    const int initial_width = std::min(usable_width, std::max(min_width, nearest(usable_width * 0.84)));
    // Short screens give the window nearly all their height.
    const double height_ratio = usable_height < 900 ? 0.94 : 0.82;
    const int initial_height = std::min(usable_height, std::max(min_height, nearest(usable_height * height_ratio)));
    return {QSize(min_width, min_height), QSize(initial_width, initial_height)};
}

QSize opening_window_size(QSize available, const std::function<QSize(QSize)>& need_at)
{
    const QSize usable(std::max(640, available.width() - WINDOW_SCREEN_MARGIN),
                       std::max(520, available.height() - WINDOW_SCREEN_MARGIN));
    QSize size = responsive_window_geometry(available).initial;
    // A larger size may give larger forms and so a larger need: a few steps settle it, and the
    // forms only grow with the size, so the steps never go back.
    for (int step = 0; step < 4 && need_at; ++step) {
        const QSize next = size.expandedTo(need_at(size)).boundedTo(usable).expandedTo(size);
        if (next == size) break;
        size = next;
    }
    return size;
}

FrameForms frame_forms_for_window(QSize window, int designed_need_height)
{
    FrameForms forms;
    forms.compact = designed_need_height > 0 && window.height() < designed_need_height;
    forms.narrow = window.width() < NARROW_FRAME_BELOW_WIDTH;
    return forms;
}

int compact_table_row_height(int text_height)
{
    return std::max(32, text_height + 12);
}

int sidebar_width_for_window(int window_width)
{
    return std::min(360, std::max(304, nearest(std::max(1, window_width) * 0.22)));
}

PlayerForm player_form_for_height(int sidebar_height)
{
    PlayerForm form;
    if (sidebar_height >= PLAYER_COMPACT_BELOW_HEIGHT) {
        form.bar_height = SIDEBAR_PLAYER_MIN_HEIGHT;
        return form;
    }
    form.compact = true;
    form.bar_height = sidebar_height < 620 ? 110 : 120;
    form.margins = 6;
    form.spacing = 4;
    form.header_spacing = 2;
    form.controls_spacing = 3;
    form.button_icon = 16;
    form.button_height = 34;
    return form;
}

EnergyGuideForm energy_guide_form(int sidebar_height, int window_height)
{
    // Before the first layout the sidebar has no height; the window less its header and margins
    // (96 px) stands in for it.
    const int height = sidebar_height > 0 ? sidebar_height : std::max(0, window_height - 96);
    if (height >= 1120) return EnergyGuideForm::Full;
    if (height >= 640) return EnergyGuideForm::Compact;
    return EnergyGuideForm::Hidden;
}

int camelot_wheel_size(const WheelLayoutInput& in)
{
    // 96 px keeps the wheel's labels readable however little room is left.
    constexpr int smallest = 96;
    const int height = in.has_sidebar ? std::max(0, in.sidebar_height) : 0;
    const int base = in.has_sidebar ? std::max(220, in.sidebar_width - 32) : 272;
    int size = in.allow_expand ? base : in.wheel_width;
    if (in.allow_expand && height > 0 && in.has_sidebar && in.sidebar_has_layout) {
        const int current = std::max(1, in.wheel_height);
        const int reserved = std::max(0, in.layout_minimum_height - current);
        const int available = std::max(0, height - reserved);
        size = std::min(size, std::max(smallest, available));
    }
    if (in.has_rename_title) {
        const int room = in.rename_title_top - in.wheel_top - KIVO_WHEEL_RENAME_GAP;
        if (room < in.wheel_height) size = std::min(size, std::max(smallest, room));
    }
    return size;
}

std::optional<int> fitted_track_width(int viewport_width, int fixed_columns_width, int window_width)
{
    if (viewport_width <= 0) return std::nullopt;
    const bool wide = window_width >= WIDE_WINDOW_WIDTH;
    const int available = viewport_width - fixed_columns_width;
    int track = 0;
    // Wide windows leave 24 px for the scroll bar. TRACK gives way before any other column goes
    // out of the viewport (QUALITY, the last, would be the first); only below its floor does
    // the table scroll.
    if (available < TRACK_COLUMN_MIN_SAVED_WIDTH)
        track = wide ? std::max(128, available - 24) : std::max(TRACK_COLUMN_FIT_FLOOR, available);
    else
        track = wide ? available - 24 : available;
    return std::min(TRACK_COLUMN_MAX_SAVED_WIDTH, track);
}

}  // namespace deck_view
