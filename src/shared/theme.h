#pragma once
// The one dark application style sheet and the interface font zoom. Widgets get their look
// from the object names and dynamic properties the sheet matches ("title", "primary",
// [compact="true"], ...), so those names are shared with every window, dialog and widget.

#include <string_view>

#include <QString>

namespace theme {

// Font size of the all-widgets rule and of the track table; the zoom scale is measured against it.
inline constexpr int BASE_UI_FONT_SIZE_PX = 17;
// Point size of the application font at zoom step 0.
inline constexpr double BASE_UI_FONT_POINT_SIZE = 11.5;
// Zoom step bounds: 0 is the sheet as written.
inline constexpr int UI_FONT_ZOOM_MIN_STEPS = 0;
inline constexpr int UI_FONT_ZOOM_MAX_STEPS = 5;
// One pixel font-size declaration (matched case-insensitively): group 1 is the property name,
// colon and blanks as written, group 2 the number before "px".
inline constexpr std::string_view _FONT_SIZE_DECLARATION = R"((font-size\s*:\s*)(\d+(?:\.\d+)?)px)";

// Colour of links in rich-text labels: style sheets cannot reach an anchor inside a label,
// and the toolkit's default link blue is unreadable on the dark background.
inline constexpr std::string_view LINK_COLOR = "#d8bb80";

// The face that stands in for "Segoe UI" and "Segoe UI Variable Text" where they are not
// installed (Linux): Roboto, packaged by Debian with every Vietnamese letter, is the nearest
// of those faces to Segoe UI in average letter width (0.440 against 0.443 em) and line height
// (1.32 against 1.33 em), so texts take the room the layout was designed with. The fontconfig
// default (DejaVu Sans) sets them about 14 % wider.
inline constexpr std::string_view SEGOE_UI_SUBSTITUTE = "Roboto";

// Registers SEGOE_UI_SUBSTITUTE for both Segoe UI families named by the style sheet and the
// application font. Process-wide (no application object needed); call before the first widget
// is made. Calling it again changes nothing. The sheet and every family name stay as written.
void install_font_substitutes();

// The style sheet at zoom step 0 (ASCII). Apply with qApp->setStyleSheet(QString::fromUtf8(...)).
extern const std::string_view APP_STYLE;

// The zoom step a requested value stands for: truncated toward zero, clamped to 0..5
// (NaN gives 0).
int clamp_font_zoom_steps(double steps);

// Scale factor of a zoom step: (17 + step) / 17 after clamping.
double font_zoom_scale(double steps);

// Point size of the application font for a zoom step: 11.5 × scale, not rounded.
double font_point_size_for_zoom(double steps);

// APP_STYLE with every pixel font size scaled for the zoom step (see scale_font_sizes); step 0
// (and anything clamped to it) returns APP_STYLE unchanged. Pure.
QString style_for_font_zoom(double steps);

// `sheet` with every _FONT_SIZE_DECLARATION replaced by its first group as written, then
// max(1, round_half_even(N × scale)) and "px"; step 0 returns `sheet` unchanged. Other units,
// ".5px", "12 px" and every other length are left alone. Pure.
QString scale_font_sizes(const QString& sheet, double steps);

}  // namespace theme
