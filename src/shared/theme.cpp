/*
 * Holds the application's style sheet as one text and computes the zoomed sheet and the
 * application font size that goes with it. A requested zoom passes through one clamp to a whole
 * step, the step becomes a scale against the 17px base, and the scale is applied to the font-size
 * declarations found by pattern and to the point size. Colours, paddings, borders and minimum
 * sizes keep their written values at every step. The zoom functions do not remember the current
 * step. Font substitution is separate: it changes Qt's process-wide table and has to run before
 * widgets resolve their fonts.
 */
#include "shared/theme.h"

#include <algorithm>
#include <cmath>

#include <QFont>
#include <QRegularExpression>

#include "base/numeric.h"

namespace theme {

// Rule order matters: where two rules of equal specificity set one property, the later wins
// (the hover and pressed states of QPushButton come after the object-name colours they
// override, the sidebar player rules after the general button rules).
// Every font size is written in whole pixels directly before "px" so the zoom finds it.
// Titles keep room above the cap height: capitals with stacked Vietnamese marks (Ể, Ẫ) reach
// past the ascent of the fallback fonts (DejaVu Sans), up to the largest zoom; with that box
// of its own a label would indent its text by half an "x", hence the explicit indent 0.
// An object-name button has no disabled look of its own unless its own rule gives it one
// (an id selector outranks the plain :disabled rule).
// The zoom buttons are 44 px wide by design: a minimum width counts the content only, so
// their padding and border keep min-width + padding + border at 44 (a wider box would override
// the fixed width).
// Corners: 8px throughout, 6px on the zoom buttons, 5px on check-box indicators, 3px on the
// slider groove and its filled part.
const std::string_view APP_STYLE = R"css(QWidget {
    background: #121212;
    color: #f2f5f7;
    font-family: "Segoe UI Variable Text", "Segoe UI", sans-serif;
    font-size: 17px;
    font-weight: 400;
}
QLabel {
    background: transparent;
}
QMainWindow {
    background: #121212;
}
QFrame#sidebar, QFrame#detailCard, QFrame#actionBar {
    background: #1a1d24;
    border: 1px solid #2a303b;
    border-radius: 8px;
}
QFrame#detailCard {
    background: #1d2129;
    border-color: #303744;
}
QFrame#actionBar {
    background: #181b22;
}
QFrame#playerBar {
    background: #20242c;
    border: 1px solid #755836;
    border-radius: 8px;
}
QFrame#playerBar[sidebarPlayer="true"] {
    background: #1c2129;
    border-color: #80623c;
}
QFrame#promotionBanner {
    background: #1d2129;
    border: 1px solid #80623c;
    border-radius: 8px;
}
QFrame#workflowGroup, QFrame#selectionGroup {
    background: #15191f;
    border: 1px solid #303844;
    border-radius: 8px;
}
QLabel#groupTitle {
    color: #d8bb80;
    font-size: 11px;
    font-weight: 700;
    letter-spacing: 0.8px;
}
QLabel#groupCaption {
    color: #9ca8b7;
    font-size: 11px;
    font-weight: 700;
}
QLabel#selectionCount {
    color: #9ca8b7;
    font-size: 11px;
    font-weight: 600;
}
QLabel#nowPlayingCaption {
    color: #9ca8b7;
    font-size: 11px;
    font-weight: 700;
}
QLabel#nowPlayingName {
    color: #ffffff;
    font-size: 13px;
    font-weight: 700;
    padding: 1px 0 0;
}
QLabel#coverPreview {
    background: #161a20;
    border: 1px dashed #343e4c;
    border-radius: 8px;
    color: #a6b0bd;
    font-size: 12px;
    font-weight: 700;
}
QLabel#title {
    font-size: 23px;
    font-weight: 700;
    color: #ffffff;
    letter-spacing: 0.2px;
    padding: 7px 0 0;
    qproperty-indent: 0;
}
QLabel#sectionTitle {
    color: #c2cad5;
    font-size: 12px;
    font-weight: 700;
    letter-spacing: 0.8px;
}
QLabel#sidebarSectionTitle, QLabel#energyGuideTitle {
    color: #d8bb80;
    font-size: 12px;
    font-weight: 700;
    letter-spacing: 0.8px;
}
QLabel#camelotWheelTitle {
    color: #d8bb80;
    font-size: 13px;
    font-weight: 700;
    letter-spacing: 1px;
}
QLabel#muted {
    color: #a6b0bd;
}
QLabel#privacyNotice {
    color: #a6b0bd;
    font-size: 11px;
    font-weight: 700;
    letter-spacing: 0.5px;
}
QLabel#speedBadge {
    background: #1a1d24;
    border: 1px solid #80623c;
    border-radius: 8px;
    padding: 3px 8px;
    color: #d8bb80;
    font-size: 11px;
    font-weight: 700;
}
QPushButton#websiteButton, QPushButton#supportButton {
    padding: 6px 12px;
    font-size: 14px;
    font-weight: 700;
}
QPushButton#websiteButton:hover, QPushButton#supportButton:hover {
    background: #403329;
    border-color: #b89362;
    color: #ffffff;
}
QLabel#promotionBadge {
    background: #6a4a28;
    border: 1px solid #d8b16e;
    border-radius: 8px;
    padding: 2px 8px;
    color: #fff0ca;
    font-size: 11px;
    font-weight: 700;
    letter-spacing: 0.6px;
}
QLabel#promotionTitle {
    color: #ffffff;
    font-weight: 700;
}
QLabel#promotionMessage {
    color: #a6b0bd;
}
QPushButton#promotionButton {
    background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #e3c88f, stop:1 #c99b67);
    color: #251607;
    border: 1px solid #f4cf7a;
}
QPushButton#promotionButton:hover {
    background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #ecd7a8, stop:1 #d5ad7d);
    border-color: #ffe3a4;
}
QLabel#metric {
    color: #ffffff;
    font-size: 22px;
    font-weight: 700;
}
QLabel#keyChip {
    background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #e6cc96, stop:1 #c69a69);
    border: 1px solid #ffe0a0;
    border-radius: 8px;
    padding: 4px 10px;
    color: #2b1908;
    font-size: 18px;
    font-weight: 700;
}
QFrame#energyGuide {
    background: #171a20;
    border: 1px solid #2b323d;
    border-radius: 8px;
}
QLabel#energyGuideRow {
    color: #f2f5f7;
    font-size: 13px;
    font-weight: 700;
}
QLabel#energyGuideTip {
    color: #a6b0bd;
    font-size: 13px;
    font-weight: 600;
}
QLabel#energyGuideCompact {
    color: #f2f5f7;
    font-size: 13px;
    font-weight: 700;
}
QFrame#fontZoomControls {
    background: #1a1d24;
    border: 1px solid #80623c;
    border-radius: 8px;
}
QToolButton#fontZoomButton {
    background: #242a34;
    border: 1px solid #3a4453;
    border-radius: 6px;
    padding: 2px 4px;
    min-width: 34px;
    min-height: 28px;
    color: #eef4f7;
    font-size: 13px;
    font-weight: 700;
}
QToolButton#fontZoomButton:hover {
    background: #403329;
    border-color: #b89362;
    color: #ffffff;
}
QToolButton#fontZoomButton:pressed {
    background: #202630;
}
QToolButton#fontZoomButton:disabled {
    background: #1b1f26;
    border-color: #292f39;
    color: #6b7584;
}
QPushButton {
    background: #242a34;
    border: 1px solid #3a4453;
    border-radius: 8px;
    padding: 9px 14px;
    color: #eef4f7;
    font-weight: 700;
    min-height: 34px;
}
QPushButton[compact="true"] {
    padding: 6px 9px;
    font-size: 12px;
    min-height: 30px;
}
QPushButton#saveAllButton, QPushButton#danger {
    padding: 6px 9px;
    font-size: 12px;
}
QPushButton:hover {
    background: #403329;
    border-color: #b89362;
    color: #ffffff;
}
QPushButton#saveAllButton {
    background: #6a4a28;
    border-color: #d8b16e;
    color: #fff0ca;
    font-weight: 700;
}
QPushButton#saveAllButton:hover {
    background: #805b31;
    border-color: #f0ce8c;
}
QPushButton:pressed {
    background: #202630;
}
QPushButton:disabled {
    color: #6b7584;
    background: #1b1f26;
    border-color: #292f39;
}
QPushButton#previewPrimaryButton {
    background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #e3c88f, stop:1 #c99b67);
    color: #251607;
    border: 1px solid #f4cf7a;
    font-weight: 700;
}
QPushButton#previewPrimaryButton:hover {
    background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #ecd7a8, stop:1 #d5ad7d);
    border-color: #ffe3a4;
}
QPushButton#secondaryAction {
    color: #aeb8c6;
}
QPushButton#primary {
    background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #e3c88f, stop:1 #c99b67);
    color: #251607;
    border: 1px solid #f4cf7a;
}
QPushButton#primary:hover {
    background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #ecd7a8, stop:1 #d5ad7d);
    border-color: #ffe3a4;
}
QPushButton#primary:disabled, QPushButton#saveAllButton:disabled, QPushButton#previewPrimaryButton:disabled, QPushButton#secondaryAction:disabled, QPushButton#danger:disabled {
    background: #1b1f26;
    color: #6b7584;
    border-color: #292f39;
}
QPushButton#danger {
    color: #ff9fb0;
}
QPushButton#danger:hover {
    background: #39252d;
    border-color: #ff8ba2;
}
QToolButton#helpButton {
    background: #242a34;
    border: 1px solid #3a4453;
    border-radius: 8px;
    padding: 2px 7px;
    color: #d8bb80;
    font-size: 12px;
    font-weight: 700;
}
QToolButton#helpButton:hover {
    background: #403329;
    border-color: #b89362;
    color: #ffffff;
}
QToolButton#energyGuideHelpButton {
    background: #242a34;
    border: 1px solid #3a4453;
    border-radius: 8px;
    padding: 2px 7px;
    color: #d8bb80;
    font-size: 12px;
    font-weight: 700;
}
QToolButton#energyGuideHelpButton:hover {
    background: #403329;
    border-color: #b89362;
    color: #ffffff;
}
QComboBox, QLineEdit, QTextEdit, QDoubleSpinBox, QSpinBox {
    background: #161a20;
    border: 1px solid #343e4c;
    border-radius: 8px;
    padding: 7px 9px;
    selection-background-color: #70451f;
}
QComboBox:hover, QLineEdit:hover, QTextEdit:hover, QDoubleSpinBox:hover, QSpinBox:hover {
    border-color: #b89362;
}
QComboBox:disabled, QLineEdit:disabled, QTextEdit:disabled, QDoubleSpinBox:disabled, QSpinBox:disabled {
    color: #6b7584;
    background: #1b1f26;
    border-color: #292f39;
}
QDoubleSpinBox, QSpinBox {
    padding-right: 30px;
}
QDoubleSpinBox::up-button, QSpinBox::up-button, QDoubleSpinBox::down-button, QSpinBox::down-button {
    subcontrol-origin: border;
    width: 24px;
    background: #1d232c;
    border-left: 1px solid #343e4c;
}
QDoubleSpinBox::up-button, QSpinBox::up-button {
    subcontrol-position: top right;
    border-top-right-radius: 8px;
}
QDoubleSpinBox::down-button, QSpinBox::down-button {
    subcontrol-position: bottom right;
    border-bottom-right-radius: 8px;
}
QDoubleSpinBox::up-button:hover, QSpinBox::up-button:hover, QDoubleSpinBox::down-button:hover, QSpinBox::down-button:hover {
    background: #403329;
}
QDoubleSpinBox::up-arrow, QSpinBox::up-arrow {
    image: url(:/theme/spin-up.png);
    width: 11px;
    height: 7px;
}
QDoubleSpinBox::down-arrow, QSpinBox::down-arrow {
    image: url(:/theme/spin-down.png);
    width: 11px;
    height: 7px;
}
QDoubleSpinBox::up-arrow:disabled, QSpinBox::up-arrow:disabled, QDoubleSpinBox::up-arrow:off, QSpinBox::up-arrow:off {
    image: url(:/theme/spin-up-off.png);
}
QDoubleSpinBox::down-arrow:disabled, QSpinBox::down-arrow:disabled, QDoubleSpinBox::down-arrow:off, QSpinBox::down-arrow:off {
    image: url(:/theme/spin-down-off.png);
}
QComboBox QAbstractItemView {
    background: #1d222b;
    border: 1px solid #3b4655;
    selection-background-color: #5b3a20;
}
QMenu {
    background: #1b2028;
    color: #edf2f5;
    border: 1px solid #3d4857;
    padding: 4px;
}
QMenu::item {
    min-height: 30px;
    padding: 5px 14px;
    border-radius: 8px;
}
QMenu::item:selected {
    background: #5b3a20;
    color: #ffffff;
}
QMenu::item:disabled {
    color: #6f7a88;
}
QMenu::separator {
    height: 1px;
    background: #35404d;
    margin: 3px 8px;
}
QMenu::item#dangerAction {
    color: #ff9fae;
}
QMenu::item#dangerAction:selected {
    background: #64303a;
    color: #ffffff;
}
QTabWidget::pane {
    background: #1a1d24;
    border: 1px solid #2a303b;
    border-radius: 8px;
}
QTabBar::tab {
    background: #1a1d24;
    border: 1px solid #2a303b;
    border-radius: 8px;
    padding: 7px 14px;
    margin-right: 4px;
    color: #9ca8b7;
    font-size: 11px;
    font-weight: 700;
}
QTabBar::tab:selected {
    background: #403329;
    border-color: #b89362;
    color: #ffffff;
}
QSlider::groove:horizontal {
    height: 6px;
    background: #171a20;
    border-radius: 3px;
}
QSlider::sub-page:horizontal {
    background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #d8ba7a, stop:1 #b98555);
    border-radius: 3px;
}
QSlider::handle:horizontal {
    background: #eef4f7;
    border: 1px solid #b89362;
    width: 16px;
    margin: -6px 0;
    border-radius: 8px;
}
QSlider::handle:horizontal:hover {
    background: #ffffff;
    border-color: #f4cf7a;
}
QSlider:disabled::groove:horizontal {
    background: #1b1f26;
}
QCheckBox {
    spacing: 8px;
    background: transparent;
    color: #c8d0da;
}
QCheckBox::indicator {
    width: 17px;
    height: 17px;
    background: #161a20;
    border: 1px solid #455264;
    border-radius: 5px;
}
QCheckBox::indicator:hover {
    border-color: #b89362;
}
QCheckBox::indicator:checked {
    background: #d2ad72;
    border-color: #e7cf9d;
}
QCheckBox#autoFixCheck {
    color: #eef4f7;
    font-size: 12px;
    font-weight: 700;
}
QCheckBox#autoFixCheck:checked {
    color: #f3dfb3;
}
QCheckBox#autoFixCheck:disabled {
    color: #6b7584;
}
QCheckBox#autoAnalyzeCheck {
    background: #25263d;
    border: 1px solid #6c6ab2;
    border-radius: 8px;
    padding: 5px 10px;
    color: #dfe1ff;
    font-size: 13px;
    font-weight: 700;
}
QCheckBox#autoAnalyzeCheck:hover {
    background: #303154;
    border-color: #9e9be8;
}
QCheckBox#autoAnalyzeCheck:checked {
    background: #3b3a63;
    border-color: #b9b4ff;
}
QCheckBox#autoAnalyzeCheck:disabled {
    background: #1b1f26;
    border-color: #292f39;
    color: #6b7584;
}
QFrame#playerBar[sidebarPlayer="true"] QPushButton[compact="true"] {
    padding: 6px 5px;
    font-size: 13px;
    min-height: 34px;
}
QFrame#playerBar[sidebarPlayer="true"][compactPlayer="true"] QPushButton[compact="true"] {
    padding: 3px 4px;
    font-size: 13px;
    min-height: 30px;
}
QFrame#playerBar[sidebarPlayer="true"] QComboBox {
    padding-left: 7px;
    padding-right: 7px;
    font-size: 13px;
}
QFrame#playerBar[sidebarPlayer="true"] QLabel#nowPlayingName {
    font-size: 14px;
    line-height: 1.35;
}
QFrame#playerBar[sidebarPlayer="true"] QLabel#nowPlayingCaption, QFrame#playerBar[sidebarPlayer="true"] QLabel#groupTitle, QFrame#playerBar[sidebarPlayer="true"] QLabel#muted {
    font-size: 12px;
}
QTableWidget {
    background: #171a20;
    alternate-background-color: #1c2027;
    border: 1px solid #2b323d;
    border-radius: 8px;
    gridline-color: transparent;
    selection-background-color: #6b4a29;
    selection-color: #ffffff;
    outline: 0;
    font-size: 17px;
}
QTableWidget:disabled {
    border-color: #22272f;
}
QTableWidget::item {
    padding: 0 10px;
    border: none;
}
QTableWidget::item:selected {
    background: #6b4a29;
    color: #ffffff;
}
QHeaderView::section {
    background: #1f242d;
    color: #aeb9c8;
    padding: 10px 6px;
    border: none;
    font-size: 12px;
    font-weight: 700;
    letter-spacing: 0.7px;
}
QHeaderView::section:disabled {
    color: #5d6673;
}
QHeaderView::section:hover {
    background: #29313c;
    color: #f3dfb3;
    border-bottom: 2px solid #9b7444;
}
QHeaderView::section:pressed {
    background: #4b3623;
    color: #ffffff;
    border-bottom: 2px solid #e0b873;
}
QMenu#columnLayoutMenu {
    padding: 6px;
}
QMenu#columnLayoutMenu::item {
    min-height: 28px;
    padding: 5px 18px 5px 10px;
}
QMenu#columnLayoutMenu::item:selected {
    background: #5b3a20;
    color: #ffffff;
}
QScrollBar:vertical {
    background: #171a20;
    width: 12px;
    margin: 0;
    border: none;
    border-radius: 8px;
}
QScrollBar::handle:vertical {
    background: #3a4453;
    min-height: 32px;
    margin: 2px;
    border-radius: 8px;
}
QScrollBar::handle:vertical:hover {
    background: #b89362;
}
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical {
    height: 0px;
    border: none;
    background: transparent;
}
QScrollBar:horizontal {
    background: #171a20;
    height: 12px;
    margin: 0;
    border: none;
    border-radius: 8px;
}
QScrollBar::handle:horizontal {
    background: #3a4453;
    min-width: 32px;
    margin: 2px;
    border-radius: 8px;
}
QScrollBar::handle:horizontal:hover {
    background: #b89362;
}
QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal {
    width: 0px;
    border: none;
    background: transparent;
}
QProgressBar {
    background: #171a20;
    border: 1px solid #333d4a;
    border-radius: 8px;
    text-align: center;
    padding: 1px;
}
QProgressBar::chunk {
    background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #d8ba7a, stop:1 #b98555);
    border-radius: 8px;
}
QToolTip {
    background: #252b35;
    color: #ffffff;
    border: 1px solid #5a6a7d;
    border-radius: 8px;
    padding: 6px 8px;
    font-size: 12px;
    font-weight: 400;
}
)css";

void install_font_substitutes()
{
    // The list holds exactly one face, which is why front() below needs no check for an empty
    // list.
    const QStringList faces{QString::fromUtf8(SEGOE_UI_SUBSTITUTE.data(), SEGOE_UI_SUBSTITUTE.size())};
    // The table is read again for each family, so a family that already has the face is skipped
    // while the other is still filled in. The comparison ignores case, so an entry held in
    // different case counts as present. Substitutes registered earlier for a family are kept,
    // since insertion adds to the list.
    for (const QString& family : {QStringLiteral("Segoe UI Variable Text"), QStringLiteral("Segoe UI")})
        // Substitutes are consulted only where the family itself is missing; a second call
        // leaves one entry.
        if (!QFont::substitutes(family).contains(faces.front(), Qt::CaseInsensitive))
            QFont::insertSubstitutions(family, faces);
}

// Every zoom path goes through this function, so the bounds are enforced in one place and the
// other functions accept any double. Examples: 2.9 gives 2, -0.7 gives 0, 7 gives 5, and positive
// infinity gives 5. Clamping a result again returns the same step, so callers may pass either a
// raw value or a finished step.
int clamp_font_zoom_steps(double steps)
{
    // NaN has to leave before the clamp: every comparison with it is false, so std::clamp would
    // hand it back, and converting NaN to int is undefined behaviour.
    if (std::isnan(steps)) return UI_FONT_ZOOM_MIN_STEPS;
    // Truncation makes a step count only once it is reached in full: 1.99 is still step 1, where
    // rounding would give 2.
    const double whole = std::trunc(steps);
    // The clamp runs on doubles and the conversion comes last. A value such as 1e20 does not fit
    // in an int, so converting it first would be undefined; clamped first, it is 5.
    return static_cast<int>(std::clamp(whole, double(UI_FONT_ZOOM_MIN_STEPS), double(UI_FONT_ZOOM_MAX_STEPS)));
}

// The scale grows evenly, by 1/17 for each step, so one step adds exactly one pixel to the base
// size. It runs from 1.0 at step 0 to 22/17, about 1.294, at step 5, and is never below 1, so zoom
// only enlarges.
double font_zoom_scale(double steps)
{
    // The cast turns the sum into a double before the division. With two ints, step 3 would give
    // 20 / 17 = 1 and no zoom at all.
    return static_cast<double>(BASE_UI_FONT_SIZE_PX + clamp_font_zoom_steps(steps)) / BASE_UI_FONT_SIZE_PX;
}

// Uses the same scale as the sheet, so text that takes the application font grows in step with
// text sized by a rule. Step 5 gives 11.5 × 22/17, about 14.88 points. The sheet's sizes are
// rounded to whole pixels and this one is not, so the two can differ by a fraction of a pixel.
double font_point_size_for_zoom(double steps) { return BASE_UI_FONT_POINT_SIZE * font_zoom_scale(steps); }

// Rebuilds the sheet in one pass from left to right: the text between matches is copied untouched
// and only the number in each match is replaced. For "QLabel { font-size: 11px; }" at step 3, the
// 9 characters before the match are copied, 11 × 20/17 = 12.94 becomes 13, and "; }" follows as
// the tail. Always pass a sheet at its written sizes: scaling a result again compounds the zoom,
// as 11px at step 1 gives 12px and a second pass gives 13px.
QString scale_font_sizes(const QString& sheet, double steps)
{
    const int step = clamp_font_zoom_steps(steps);
    // The early return is more than a shortcut: even at a scale of 1 the loop would rewrite a
    // fractional size such as 12.3px as 12px, so step 0 would not give the sheet back as written.
    if (step == UI_FONT_ZOOM_MIN_STEPS) return sheet;
    const double scale = font_zoom_scale(step);

    // Static, so the pattern is compiled on the first zoomed call and reused afterwards. Group 1
    // and group 2 are read by number below, so a change to the pattern that adds or moves a group
    // must be carried into the loop.
    static const QRegularExpression declaration(
        QString::fromUtf8(_FONT_SIZE_DECLARATION.data(), static_cast<qsizetype>(_FONT_SIZE_DECLARATION.size())),
        QRegularExpression::CaseInsensitiveOption);
    QString out;
    // An estimate only: a size that gains a digit, such as 9px becoming 10px, makes the result
    // longer, and the string then grows by itself.
    out.reserve(sheet.size());
    // Position in the input, not in the output, up to which text has already been handled. The two
    // drift apart as soon as a number changes its digit count, so the output length cannot be used
    // instead.
    qsizetype copied = 0;
    auto matches = declaration.globalMatch(sheet);
    while (matches.hasNext()) {
        const auto match = matches.next();
        // Copies what lies between the previous match and this one. The length is never negative
        // because matches come in order and do not overlap; it is 0 when two matches touch.
        out += QStringView(sheet).mid(copied, match.capturedStart() - copied);
        const double size = match.captured(2).toDouble();
        // Never below one pixel: a zero size would hide the text altogether.
        const double scaled = std::max(1.0, numeric::round_half_even(size * scale));
        // Writing the captured text back keeps the author's spelling and spacing, so "FONT-SIZE :
        // 12px" changes in its number alone.
        out += match.captured(1);
        // Format 'f' with no decimals writes plain digits without an exponent or fraction. The
        // result therefore still fits the pattern and stays a valid pixel length for Qt's style
        // sheet parser.
        out += QString::number(scaled, 'f', 0);
        out += QStringLiteral("px");
        // The end of the whole match lies past the old "px", which the loop has just written anew;
        // stopping at the end of group 2 would leave the unit in twice.
        copied = match.capturedEnd();
    }
    // Adds the text after the last match. A sheet without any pixel font size never enters the
    // loop, so copied is still 0 and the whole sheet is returned as it came.
    out += QStringView(sheet).mid(copied);
    return out;
}

// Starts from the written sheet on each call and not from the one now in use, so rounding never
// builds up and going back to an earlier step gives exactly the earlier sheet. Some results: at
// step 5 the 17px base becomes 22px, a 12px label 15.53 and so 16px, and the 23px title 29.76 and
// so 30px.
QString style_for_font_zoom(double steps)
{
    // The length is passed explicitly because a string_view does not promise a closing zero byte.
    // The raw step goes on unchanged, as the callee clamps it.
    return scale_font_sizes(QString::fromUtf8(APP_STYLE.data(), static_cast<qsizetype>(APP_STYLE.size())), steps);
}

}  // namespace theme
