/*
 * Holds the application's style sheet to its rules, both as text and as Qt renders it. The text
 * tests split the sheet into selectors and declarations and check order, sizes, corners and font
 * zoom. The widget tests put the sheet on the shared application or on a window, let Qt polish
 * real widgets and measure them. Those that set the application's sheet clear it again, or it
 * would style the widgets of later tests. Some lookups go by a rule's position, so a newly
 * inserted rule moves both kSelectors and those indexes.
 */
#include "shared/theme.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFrame>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRawFont>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <cctype>
#include <gtest/gtest.h>

#include "support/qt_app.h"

namespace {

// One rule of the sheet as plain text. Nothing is normalised beyond trimming the ends, so
// comparisons depend on the exact blanks and separators of the sheet.
struct Rule {
    std::string selectors;     // as written, selectors joined by ", "
    std::string declarations;  // the text between the braces
};

// Splits a sheet (no comments, no braces inside values) into its rules.
std::vector<Rule> rules_of(const QString& sheet)
{
    std::vector<Rule> rules;
    const std::string text = sheet.toStdString();
    std::size_t pos = 0;
    while (true) {
        // Text from the end of the last rule up to the next opening brace is the selector list,
        // and text up to the closing brace is the declarations. For "A { x: 1; } B { y: 2; }" this
        // gives A with x: 1; and then B with y: 2;. Whatever follows the last rule is ignored.
        const auto open = text.find('{', pos);
        if (open == std::string::npos) break;
        const auto close = text.find('}', open);
        EXPECT_NE(close, std::string::npos);
        auto trim = [](std::string s) {
            const auto b = s.find_first_not_of(" \n\t");
            const auto e = s.find_last_not_of(" \n\t");
            // A string of blanks only has no first character to keep, and substr with npos would
            // throw, so it becomes empty.
            return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
        };
        rules.push_back({trim(text.substr(pos, open - pos)), trim(text.substr(open + 1, close - open - 1))});
        pos = close + 1;
    }
    return rules;
}

// The length is passed along with the pointer, so the text need not end in a null character.
QString app_style() { return QString::fromUtf8(theme::APP_STYLE.data(), theme::APP_STYLE.size()); }

// The selector of each of the 127 rules, in sheet order. Widgets are styled by these names,
// so a missing or reordered rule changes how some window looks.
const char* const kSelectors[] = {
    "QWidget",
    "QLabel",
    "QMainWindow",
    "QFrame#sidebar, QFrame#detailCard, QFrame#actionBar",
    "QFrame#detailCard",
    "QFrame#actionBar",
    "QFrame#playerBar",
    "QFrame#playerBar[sidebarPlayer=\"true\"]",
    "QFrame#promotionBanner",
    "QFrame#workflowGroup, QFrame#selectionGroup",
    // 11
    "QLabel#groupTitle",
    "QLabel#groupCaption",
    "QLabel#selectionCount",
    "QLabel#nowPlayingCaption",
    "QLabel#nowPlayingName",
    "QLabel#coverPreview",
    "QLabel#title",
    "QLabel#sectionTitle",
    "QLabel#sidebarSectionTitle, QLabel#energyGuideTitle",
    "QLabel#camelotWheelTitle",
    // 21
    "QLabel#muted",
    "QLabel#privacyNotice",
    "QLabel#speedBadge",
    "QPushButton#websiteButton, QPushButton#supportButton",
    "QPushButton#websiteButton:hover, QPushButton#supportButton:hover",
    "QLabel#promotionBadge",
    "QLabel#promotionTitle",
    "QLabel#promotionMessage",
    "QPushButton#promotionButton",
    "QPushButton#promotionButton:hover",
    // 31
    "QLabel#metric",
    "QLabel#keyChip",
    "QFrame#energyGuide",
    "QLabel#energyGuideRow",
    "QLabel#energyGuideTip",
    "QLabel#energyGuideCompact",
    "QFrame#fontZoomControls",
    "QToolButton#fontZoomButton",
    "QToolButton#fontZoomButton:hover",
    "QToolButton#fontZoomButton:pressed",
    // 41
    "QToolButton#fontZoomButton:disabled",
    "QPushButton",
    "QPushButton[compact=\"true\"]",
    "QPushButton#saveAllButton, QPushButton#danger",
    "QPushButton:hover",
    "QPushButton#saveAllButton",
    "QPushButton#saveAllButton:hover",
    "QPushButton:pressed",
    "QPushButton:disabled",
    "QPushButton#previewPrimaryButton",
    // 51
    "QPushButton#previewPrimaryButton:hover",
    "QPushButton#secondaryAction",
    "QPushButton#primary",
    "QPushButton#primary:hover",
    "QPushButton#primary:disabled, QPushButton#saveAllButton:disabled, QPushButton#previewPrimaryButton:disabled, "
    "QPushButton#secondaryAction:disabled, QPushButton#danger:disabled",
    "QPushButton#danger",
    "QPushButton#danger:hover",
    "QToolButton#helpButton",
    "QToolButton#helpButton:hover",
    "QToolButton#energyGuideHelpButton",
    // 61
    "QToolButton#energyGuideHelpButton:hover",
    "QComboBox, QLineEdit, QTextEdit, QDoubleSpinBox, QSpinBox",
    "QComboBox:hover, QLineEdit:hover, QTextEdit:hover, QDoubleSpinBox:hover, QSpinBox:hover",
    "QComboBox:disabled, QLineEdit:disabled, QTextEdit:disabled, QDoubleSpinBox:disabled, QSpinBox:disabled",
    // The spin box buttons and their arrows: without these rules the sheet drops the
    // platform's arrows and draws none.
    "QDoubleSpinBox, QSpinBox",
    "QDoubleSpinBox::up-button, QSpinBox::up-button, QDoubleSpinBox::down-button, QSpinBox::down-button",
    "QDoubleSpinBox::up-button, QSpinBox::up-button",
    "QDoubleSpinBox::down-button, QSpinBox::down-button",
    "QDoubleSpinBox::up-button:hover, QSpinBox::up-button:hover, QDoubleSpinBox::down-button:hover, "
    "QSpinBox::down-button:hover",
    "QDoubleSpinBox::up-arrow, QSpinBox::up-arrow",
    "QDoubleSpinBox::down-arrow, QSpinBox::down-arrow",
    "QDoubleSpinBox::up-arrow:disabled, QSpinBox::up-arrow:disabled, QDoubleSpinBox::up-arrow:off, "
    "QSpinBox::up-arrow:off",
    "QDoubleSpinBox::down-arrow:disabled, QSpinBox::down-arrow:disabled, QDoubleSpinBox::down-arrow:off, "
    "QSpinBox::down-arrow:off",
    "QComboBox QAbstractItemView",
    "QMenu",
    "QMenu::item",
    "QMenu::item:selected",
    "QMenu::item:disabled",
    "QMenu::separator",
    "QMenu::item#dangerAction",
    "QMenu::item#dangerAction:selected",
    // 71
    "QTabWidget::pane",
    "QTabBar::tab",
    "QTabBar::tab:selected",
    "QSlider::groove:horizontal",
    "QSlider::sub-page:horizontal",
    "QSlider::handle:horizontal",
    "QSlider::handle:horizontal:hover",
    "QSlider:disabled::groove:horizontal",
    "QCheckBox",
    "QCheckBox::indicator",
    // 81
    "QCheckBox::indicator:hover",
    "QCheckBox::indicator:checked",
    "QCheckBox#autoFixCheck",
    "QCheckBox#autoFixCheck:checked",
    "QCheckBox#autoFixCheck:disabled",
    "QCheckBox#autoAnalyzeCheck",
    "QCheckBox#autoAnalyzeCheck:hover",
    "QCheckBox#autoAnalyzeCheck:checked",
    "QCheckBox#autoAnalyzeCheck:disabled",
    "QFrame#playerBar[sidebarPlayer=\"true\"] QPushButton[compact=\"true\"]",
    // 91
    "QFrame#playerBar[sidebarPlayer=\"true\"][compactPlayer=\"true\"] QPushButton[compact=\"true\"]",
    "QFrame#playerBar[sidebarPlayer=\"true\"] QComboBox",
    "QFrame#playerBar[sidebarPlayer=\"true\"] QLabel#nowPlayingName",
    "QFrame#playerBar[sidebarPlayer=\"true\"] QLabel#nowPlayingCaption, QFrame#playerBar[sidebarPlayer=\"true\"] "
    "QLabel#groupTitle, QFrame#playerBar[sidebarPlayer=\"true\"] QLabel#muted",
    "QTableWidget",
    "QTableWidget:disabled",
    "QTableWidget::item",
    "QTableWidget::item:selected",
    "QHeaderView::section",
    "QHeaderView::section:disabled",
    "QHeaderView::section:hover",
    "QHeaderView::section:pressed",
    // 101
    "QMenu#columnLayoutMenu",
    "QMenu#columnLayoutMenu::item",
    "QMenu#columnLayoutMenu::item:selected",
    "QScrollBar:vertical",
    "QScrollBar::handle:vertical",
    "QScrollBar::handle:vertical:hover",
    "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical",
    "QScrollBar:horizontal",
    "QScrollBar::handle:horizontal",
    "QScrollBar::handle:horizontal:hover",
    // 111
    "QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal",
    "QProgressBar",
    "QProgressBar::chunk",
    "QToolTip",
};

TEST(Theme, SheetHasEveryRuleInItsPlace)
{
    const auto rules = rules_of(app_style());
    // Both counts are fatal checks because the loop uses one index for both lists. A rule added to
    // the sheet needs its selector at the same place in the table and a new total.
    ASSERT_EQ(std::size(kSelectors), 127u);
    ASSERT_EQ(rules.size(), 127u);
    for (std::size_t i = 0; i < rules.size(); ++i) {
        EXPECT_EQ(rules[i].selectors, kSelectors[i]) << "rule " << i + 1;
    }
    // Positions count from zero: 0 is QWidget, the base size for the other widgets, 16 is
    // QLabel#title and 105 is QTableWidget.
    EXPECT_NE(rules[0].declarations.find("font-size: 17px;"), std::string::npos);
    EXPECT_NE(rules[16].declarations.find("font-size: 23px;"), std::string::npos);
    EXPECT_NE(rules[105].declarations.find("font-size: 17px;"), std::string::npos);
}

// The declarations of one rule, found by its selectors as written.
std::string declarations_of(const std::string& selectors)
{
    // The whole selector text has to match, so asking for QCheckBox does not return the rule for
    // its indicator. The sheet is split anew on each call, which is slow but keeps no state
    // between tests.
    for (const auto& rule : rules_of(app_style())) {
        if (rule.selectors == selectors) return rule.declarations;
    }
    // The failure is recorded here because callers that check for the absence of a word would be
    // satisfied by the empty text returned below.
    ADD_FAILURE() << "no rule " << selectors;
    return {};
}

TEST(Theme, RulesThatOtherWidgetsRelyOn)
{
    // Widgets and dialogs depend on these looks and sizes (the check box tick is drawn for
    // the 17 px indicator, the zoom buttons keep a minimum size).
    struct Case {
        const char* selectors;
        const char* declaration;
    } cases[] = {
        {"QCheckBox", "spacing: 8px;"},
        {"QCheckBox", "color: #c8d0da;"},
        {"QCheckBox::indicator", "width: 17px;"},
        {"QCheckBox::indicator", "height: 17px;"},
        {"QCheckBox::indicator", "background: #161a20;"},
        {"QCheckBox::indicator", "border: 1px solid #455264;"},
        {"QCheckBox::indicator", "border-radius: 5px;"},
        {"QCheckBox::indicator:hover", "border-color: #b89362;"},
        {"QCheckBox::indicator:checked", "background: #d2ad72;"},
        {"QCheckBox::indicator:checked", "border-color: #e7cf9d;"},
        {"QToolButton#fontZoomButton", "min-width: 34px;"},
        {"QToolButton#fontZoomButton", "min-height: 28px;"},
        {"QToolButton#fontZoomButton", "font-size: 13px;"},
        {"QLabel#coverPreview", "border: 1px dashed #343e4c;"},
        {"QLabel#coverPreview", "font-weight: 700;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.selectors) + " / " + c.declaration);
        // The declaration is searched as written, with the blank after the colon and the closing
        // semicolon, so 17px cannot be met by a longer value.
        EXPECT_NE(declarations_of(c.selectors).find(c.declaration), std::string::npos);
    }
    // The word is searched on its own, so a border-image or a background-image would be caught as
    // well.
    for (const char* selectors : {"QCheckBox", "QCheckBox::indicator", "QCheckBox::indicator:checked"}) {
        EXPECT_EQ(declarations_of(selectors).find("image"), std::string::npos) << selectors;
    }
}

TEST(Theme, CornersAreEightPixelsExceptTheNamedControls)
{
    // The key is the full selector text of a rule. A control that is joined with others in one
    // selector list is looked up under that list, not under its own name.
    const std::map<std::string, std::string> exceptions = {
        {"QToolButton#fontZoomButton", "6px"},
        {"QCheckBox::indicator", "5px"},
        {"QSlider::groove:horizontal", "3px"},
        {"QSlider::sub-page:horizontal", "3px"},
    };
    // Captures everything up to the semicolon, so a value with several corners such as 8px 8px 0 0
    // fails the comparison too. Declarations for a single corner have other names and are not
    // matched.
    const QRegularExpression radius(QStringLiteral("border-radius\\s*:\\s*([^;]*);"));
    int count = 0;
    for (const auto& rule : rules_of(app_style())) {
        auto it = radius.globalMatch(QString::fromStdString(rule.declarations));
        while (it.hasNext()) {
            const std::string value = it.next().captured(1).toStdString();
            const auto exception = exceptions.find(rule.selectors);
            EXPECT_EQ(value, exception == exceptions.end() ? "8px" : exception->second) << rule.selectors;
            ++count;
        }
    }
    // Without this lower bound the test would pass if the pattern stopped matching anything.
    EXPECT_GT(count, 20);
}

// Exposes the option the box paints with, to ask the style for its indicator rectangle.
class ProbeCheckBox : public QCheckBox {
public:
    using QCheckBox::QCheckBox;
    using QCheckBox::initStyleOption;
};

TEST(Theme, CheckBoxTakesItsIndicatorAndColourFromTheSheet)
{
    auto& app = test_support::qt_app();
    // The sheet is set before the box exists and the events are processed after show(), so the box
    // is polished with these rules by the time it is measured.
    app.setStyleSheet(app_style());
    ProbeCheckBox box(QStringLiteral("Auto"));
    box.setChecked(true);
    box.show();
    QApplication::processEvents();
    QStyleOptionButton option;
    box.initStyleOption(&option);
    // The style is asked for the rectangle it would paint, which includes the effect of the sheet,
    // instead of reading the numbers back from the text.
    const QRect indicator = box.style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, &box);
    const QColor text = box.palette().color(box.foregroundRole());
    box.hide();
    // Rectangle and colour are copied into locals beforehand, because removing the sheet polishes
    // the box again and its palette would change.
    app.setStyleSheet(QString());
    // 17 px of content inside the 1 px border on each side.
    EXPECT_EQ(indicator.size(), QSize(19, 19));
    EXPECT_EQ(text, QColor("#c8d0da"));
}

// Capitals with two stacked marks reach higher than any other Vietnamese text; at every zoom
// step a title label must hold them whole (the fonts of scripts/deps stand in for Segoe UI).
TEST(Theme, TitleLabelsHoldStackedVietnameseMarks)
{
    auto& app = test_support::qt_app();
    const QString text = QStringLiteral("KHÔNG THỂ KIỂM TRA CẬP NHẬT · HƯỚNG DẪN · ẪỂẬẶỖỘ");
    for (int step = theme::UI_FONT_ZOOM_MIN_STEPS; step <= theme::UI_FONT_ZOOM_MAX_STEPS; ++step) {
        SCOPED_TRACE(step);
        app.setStyleSheet(theme::style_for_font_zoom(step));
        QLabel label(text);
        label.setObjectName(QStringLiteral("title"));
        // The font from the sheet arrives only with polishing. The size hint and the metrics below
        // would otherwise belong to the default font.
        label.ensurePolished();
        label.resize(label.sizeHint());
        const QFontMetrics metrics(label.font());
        // A top-aligned label draws the first line's baseline one ascent below its contents.
        const int baseline = label.contentsRect().top() + metrics.ascent();
        // The top of the tight rectangle is negative, measured upwards from the baseline, so the
        // sum is the row of the highest ink. With a baseline at 24, a top of -22 reaches row 2 and
        // fits, while -25 would reach row -1 and be cut off.
        EXPECT_GE(baseline + metrics.tightBoundingRect(text).top(), 0);
    }
    app.setStyleSheet(QString());
}

// An object-name button outranks the plain :disabled rule unless it has its own.
TEST(Theme, DisabledPrimaryButtonLooksLikeEveryDisabledButton)
{
    auto& app = test_support::qt_app();
    app.setStyleSheet(app_style());
    // Builds a fresh button per call, so that no state of an earlier name or of the enabled flag
    // carries over. grab() polishes and paints it without putting it on the screen.
    auto fill = [](const QString& name, bool enabled) {
        QPushButton button(QStringLiteral("CẬP NHẬT NGAY"));
        button.setObjectName(name);
        button.setEnabled(enabled);
        button.resize(240, 44);
        // Inside the border, left of the centred caption.
        return button.grab().toImage().pixelColor(6, 22);
    };
    // The brightest pixel: the caption's colour.
    auto caption = [](const QString& name) {
        // The brightest grey level is used because the exact position of the glyphs depends on the
        // font. It works as long as the caption is lighter than the fill and the border of a
        // disabled button.
        QPushButton button(QStringLiteral("CẬP NHẬT NGAY"));
        button.setObjectName(name);
        button.setEnabled(false);
        button.resize(240, 44);
        const QImage image = button.grab().toImage();
        int most = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) most = std::max(most, qGray(image.pixel(x, y)));
        return most;
    };
    // The buttons with colours of their own too: a window that holds its input greys them all.
    for (const char* name : {"primary", "saveAllButton", "previewPrimaryButton", "secondaryAction", "danger"}) {
        SCOPED_TRACE(name);
        const QColor disabled = fill(QString::fromLatin1(name), false);
        // A button with an empty object name matches none of the named rules, so it shows the
        // plain disabled look that the named buttons must share.
        EXPECT_EQ(disabled, fill(QString(), false));
        // Smoothed glyph edges make an exact match too strict, so the two captions may differ by 8
        // of 255 grey levels.
        EXPECT_NEAR(caption(QString::fromLatin1(name)), caption(QString()), 8);
    }
    // A counter-check: if the sampled pixel did not react to the state at all, the equalities
    // above would hold without proving anything.
    EXPECT_NE(fill(QStringLiteral("primary"), false), fill(QStringLiteral("primary"), true));
    app.setStyleSheet(QString());
}

TEST(Theme, EveryFontSizeIsWholePixelsFromTheZoomTable)
{
    const QRegularExpression any_font_size(QStringLiteral("font-size\\s*:\\s*([^;]*);"));
    // These are the eight sizes that form the first column of the zoom table tested further down.
    // A new size in the sheet belongs in both places.
    const QStringList allowed = {"11px", "12px", "13px", "14px", "17px", "18px", "22px", "23px"};
    auto it = any_font_size.globalMatch(app_style());
    int count = 0;
    while (it.hasNext()) {
        const QString value = it.next().captured(1);
        EXPECT_TRUE(allowed.contains(value)) << value.toStdString();
        ++count;
    }
    EXPECT_GT(count, 30);
}

// Qt reports a sheet it cannot parse only through its message handler, when a widget is
// polished; collect every style-sheet message while widgets of each styled kind are shown.
QStringList g_style_messages;
// Qt takes a plain function pointer as its handler, so the messages have to go into a global list
// and not into a captured one. While it is installed, other messages are swallowed without being
// printed.
void collect_style_messages(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (message.contains(QStringLiteral("stylesheet"), Qt::CaseInsensitive) ||
        message.contains(QStringLiteral("style sheet"), Qt::CaseInsensitive) ||
        message.contains(QStringLiteral("Unknown property"), Qt::CaseInsensitive)) {
        g_style_messages << message;
    }
}

// Builds one window with widgets that meet many of the sheet's selectors, then polishes and paints
// them so that Qt has to evaluate the rules. It checks nothing itself; problems show up only
// through the message handler.
void polish_every_styled_kind(QApplication& app, const QString& sheet)
{
    app.setStyleSheet(sheet);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* player = new QFrame(&window);
    // Names and dynamic properties are set before the window is shown, because the selectors are
    // matched when a widget is polished. A property changed later would not restyle the widget by
    // itself.
    player->setObjectName("playerBar");
    player->setProperty("sidebarPlayer", true);
    player->setProperty("compactPlayer", true);
    auto* player_layout = new QVBoxLayout(player);
    auto* compact = new QPushButton("Play", player);
    compact->setProperty("compact", true);
    player_layout->addWidget(compact);
    auto* name = new QLabel("Track", player);
    name->setObjectName("nowPlayingName");
    player_layout->addWidget(name);
    layout->addWidget(player);
    for (const char* label_name : {"title", "muted", "metric", "keyChip", "groupTitle", "privacyNotice"}) {
        auto* label = new QLabel(label_name, &window);
        label->setObjectName(label_name);
        layout->addWidget(label);
    }
    for (const char* button_name : {"primary", "danger", "saveAllButton", "previewPrimaryButton"}) {
        auto* button = new QPushButton(button_name, &window);
        button->setObjectName(button_name);
        layout->addWidget(button);
    }
    auto* zoom = new QToolButton(&window);
    zoom->setObjectName("fontZoomButton");
    layout->addWidget(zoom);
    auto* fix = new QCheckBox("Auto", &window);
    fix->setObjectName("autoAnalyzeCheck");
    layout->addWidget(fix);
    layout->addWidget(new QComboBox(&window));
    layout->addWidget(new QLineEdit(&window));
    layout->addWidget(new QSlider(Qt::Horizontal, &window));
    layout->addWidget(new QProgressBar(&window));
    auto* tabs = new QTabWidget(&window);
    tabs->addTab(new QWidget(tabs), "Tab");
    layout->addWidget(tabs);
    auto* table = new QTableWidget(3, 3, &window);
    layout->addWidget(table);
    // The menu lives on the stack although it has a parent. It is declared after the window, so it
    // is destroyed first and leaves the window's list of children before the window deletes them.
    QMenu menu(&window);
    menu.setObjectName("columnLayoutMenu");
    menu.addAction("Entry");
    window.show();
    // The menu is not opened, so it would not be polished along with the visible widgets.
    menu.ensurePolished();
    QApplication::processEvents();
    window.grab();  // paints every widget, so sub-control rules are evaluated too
}

TEST(Theme, QtParsesTheSheetAtEveryZoomStepWithoutWarnings)
{
    auto& app = test_support::qt_app();
    // The list is global and may hold messages from an earlier run of this test in the same
    // process.
    g_style_messages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collect_style_messages);
    for (int step = theme::UI_FONT_ZOOM_MIN_STEPS; step <= theme::UI_FONT_ZOOM_MAX_STEPS; ++step) {
        polish_every_styled_kind(app, theme::style_for_font_zoom(step));
    }
    // A broken sheet must be caught here, or the test proves nothing.
    polish_every_styled_kind(app, QStringLiteral("QWidget { color: red; "));
    app.setStyleSheet(QString());
    // The old handler comes back before the first assertion, because a fatal failure leaves the
    // test at once and would keep the collector installed for later tests.
    qInstallMessageHandler(previous);

    ASSERT_FALSE(g_style_messages.isEmpty()) << "Qt reported nothing for a broken sheet";
    // The broken sheet was applied last, so its message must be the last one. Removing just that
    // entry leaves the messages of the real sheets, of which there must be none; a broken sheet
    // that caused two messages would fail here as well.
    EXPECT_TRUE(g_style_messages.last().contains("Could not parse application stylesheet"))
        << g_style_messages.last().toStdString();
    g_style_messages.removeLast();
    EXPECT_TRUE(g_style_messages.isEmpty()) << g_style_messages.join('\n').toStdString();
}

TEST(Theme, ZoomStepsAreTruncatedAndClamped)
{
    const QString base = app_style();
    // Step 0 returns the sheet unchanged. Fractions are cut towards zero before the limits apply,
    // so -0.5 becomes 0 and 2.9 becomes 2, while -3 is raised to 0 and both 7 and 100 are lowered
    // to 5.
    EXPECT_EQ(theme::style_for_font_zoom(0), base);
    EXPECT_EQ(theme::style_for_font_zoom(-3), base);
    EXPECT_EQ(theme::style_for_font_zoom(-0.5), base);
    EXPECT_EQ(theme::style_for_font_zoom(7), theme::style_for_font_zoom(5));
    EXPECT_EQ(theme::style_for_font_zoom(100), theme::style_for_font_zoom(5));
    EXPECT_EQ(theme::style_for_font_zoom(2.9), theme::style_for_font_zoom(2));
    EXPECT_NE(theme::style_for_font_zoom(1), base);
    EXPECT_EQ(theme::style_for_font_zoom(3), theme::style_for_font_zoom(3));
    EXPECT_DOUBLE_EQ(theme::font_point_size_for_zoom(0), 11.5);
    // The point size follows the ratio (17 + step) / 17 without rounding: 11.5 * 19 / 17 is about
    // 12.85. Step 9 is limited to 5, which gives the factor 22 / 17 in the next line.
    EXPECT_DOUBLE_EQ(theme::font_point_size_for_zoom(2), 11.5 * 19.0 / 17.0);
    EXPECT_DOUBLE_EQ(theme::font_point_size_for_zoom(9), 11.5 * 22.0 / 17.0);
}

TEST(Theme, EverySheetSizeFollowsTheZoomTable)
{
    // Rows: the size at step 0, then steps 1..5.
    const int table[][6] = {
        {11, 12, 12, 13, 14, 14}, {12, 13, 13, 14, 15, 16}, {13, 14, 15, 15, 16, 17}, {14, 15, 16, 16, 17, 18},
        {17, 18, 19, 20, 21, 22}, {18, 19, 20, 21, 22, 23}, {22, 23, 25, 26, 27, 28}, {23, 24, 26, 27, 28, 30},
    };
    // The entries equal size * (17 + step) / 17, rounded to the nearest whole pixel. For 13 px at
    // step 2 this is 13 * 19 / 17 = 14.53, so 15; for 22 px at step 5 it is 22 * 22 / 17 = 28.47,
    // so 28. Each size is scaled from step 0, not from the step before, so rounding errors do not
    // add up.
    for (const auto& row : table) {
        const QString sheet = QStringLiteral("a { font-size: %1px; }").arg(row[0]);
        for (int step = 1; step <= 5; ++step) {
            SCOPED_TRACE(std::to_string(row[0]) + "px at step " + std::to_string(step));
            EXPECT_EQ(theme::scale_font_sizes(sheet, step), QStringLiteral("a { font-size: %1px; }").arg(row[step]));
        }
    }
    // Zooming keeps the number and order of the rules, so the same index names the same rule at
    // each step: 0 is QWidget, 16 the title label and 41 the plain QPushButton.
    const auto rules0 = rules_of(app_style());
    const auto rules1 = rules_of(theme::style_for_font_zoom(1));
    const auto rules5 = rules_of(theme::style_for_font_zoom(5));
    EXPECT_NE(rules1[0].declarations.find("font-size: 18px;"), std::string::npos);
    EXPECT_NE(rules1[16].declarations.find("font-size: 24px;"), std::string::npos);
    EXPECT_NE(rules5[0].declarations.find("font-size: 22px;"), std::string::npos);
    EXPECT_NE(rules5[16].declarations.find("font-size: 30px;"), std::string::npos);
    // Only font sizes change: paddings, minimum sizes and letter spacing stay as written.
    EXPECT_EQ(rules5[41].declarations, rules0[41].declarations);  // QPushButton has no font size
    EXPECT_NE(rules5[16].declarations.find("letter-spacing: 0.2px;"), std::string::npos);
}

TEST(Theme, OnlyPixelFontSizeDeclarationsAreScaled)
{
    // The number may have a fraction, but it needs a leading digit and px directly behind it. 10.5
    // at step 1 is 10.5 * 18 / 17 = 11.1 and becomes 11, written with a small px, while the
    // property name and the blanks before the number stay as they were. A scaled size does not
    // fall below 1, because text of 0 px would vanish.
    struct Case {
        const char* label;
        const char* sheet;
        int step;
        const char* expected;
    } cases[] = {
        {"capitals, blank before colon, fraction", "FONT-SIZE :10.5PX", 1, "FONT-SIZE :11px"},
        {"capitals at step 0", "FONT-SIZE :10.5PX", 0, "FONT-SIZE :10.5PX"},
        {"zero stays visible", "font-size: 0px", 1, "font-size: 1px"},
        {"zero at step 5", "font-size: 0px", 5, "font-size: 1px"},
        {"points", "font-size: 12pt", 5, "font-size: 12pt"},
        {"em", "font-size: 1.2em", 5, "font-size: 1.2em"},
        {"no digit before the point", "font-size: .5px", 5, "font-size: .5px"},
        {"blank before px", "font-size: 12 px", 5, "font-size: 12 px"},
        {"other lengths", "padding: 12px; min-height: 30px; letter-spacing: 1px", 5,
         "padding: 12px; min-height: 30px; letter-spacing: 1px"},
        {"several in a row", "font-size:11px;font-size:  23px", 5, "font-size:14px;font-size:  30px"},
        {"non-ASCII text around", "/* cỡ chữ */ font-size: 17px", 1, "/* cỡ chữ */ font-size: 18px"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(theme::scale_font_sizes(QString::fromUtf8(c.sheet), c.step), QString::fromUtf8(c.expected));
    }
}

}  // namespace

namespace {

// The sheet's declarations with the horizontal names swapped for the vertical ones.
std::string as_vertical(std::string text)
{
    // The replacements are in capitals to mark them as done. With small letters, width would
    // become height in one pass and turn back into width in a later one. So "min-width: 30px"
    // becomes "min-HEIGHT: 30px" and, after the final lowering, "min-height: 30px".
    const std::pair<std::string, std::string> swaps[] = {
        {"min-width", "min-HEIGHT"}, {"width", "HEIGHT"}, {"min-height", "min-WIDTH"}, {"height", "WIDTH"}};
    for (const auto& [from, to] : swaps)
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    // Lowering touches the whole text, not just the swapped names, so the vertical rules it is
    // compared with must contain no capitals, for instance in colour values. The cast is needed
    // because tolower is undefined for negative char values.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// A table or a frame that scrolls sideways shows the same dark bar as one that scrolls down,
// not the toolkit's light default.
TEST(Theme, HorizontalScrollBarLooksLikeTheVertical)
{
    const std::pair<const char*, const char*> pairs[] = {
        {"QScrollBar:horizontal", "QScrollBar:vertical"},
        {"QScrollBar::handle:horizontal", "QScrollBar::handle:vertical"},
        {"QScrollBar::handle:horizontal:hover", "QScrollBar::handle:vertical:hover"},
        {"QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal",
         "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical"},
    };
    for (const auto& [horizontal, vertical] : pairs) {
        SCOPED_TRACE(horizontal);
        // The declarations are compared as one string, so the horizontal rule must also list them
        // in the same order as the vertical one, and a change to one bar has to be repeated for
        // the other.
        EXPECT_EQ(as_vertical(declarations_of(horizontal)), declarations_of(vertical));
    }
}

// Where the Segoe UI families are missing (every Linux desktop) the sheet's text is set in the
// registered substitute, which has every Vietnamese letter; without it fontconfig's default
// sans-serif face sets the layout's texts much wider than designed.
TEST(Theme, SegoeUiFamiliesGetTheirSubstituteWithEveryVietnameseLetter)
{
    // The font database can be queried only once the application object exists.
    test_support::qt_app();
    const QString substitute = QString::fromUtf8(theme::SEGOE_UI_SUBSTITUTE.data(), theme::SEGOE_UI_SUBSTITUTE.size());
    // With the real family installed Qt uses it directly and the substitute does not come into
    // play, so the checks below would fail for no fault of the sheet.
    if (QFontDatabase::hasFamily(QStringLiteral("Segoe UI"))) GTEST_SKIP() << "Segoe UI itself is installed";
    ASSERT_TRUE(QFontDatabase::hasFamily(substitute)) << "scripts/deps installs it";
    theme::install_font_substitutes();
    theme::install_font_substitutes();  // twice, as a second window start would
    // One entry (the toolkit keeps it in lower case).
    const QStringList substitutes = QFont::substitutes(QStringLiteral("Segoe UI"));
    // Qt appends to the list of substitutes, so a second registration could leave a duplicate. The
    // count is fatal because front() needs an entry.
    ASSERT_EQ(substitutes.size(), 1);
    EXPECT_EQ(substitutes.front().compare(substitute, Qt::CaseInsensitive), 0);

    const QString letters =
        QString::fromUtf8("aàảãáạăằẳẵắặâầẩẫấậeèẻẽéẹêềểễếệiìỉĩíịoòỏõóọôồổỗốộơờởỡớợuùủũúụưừửữứựyỳỷỹýỵđ");
    for (const char* family : {"Segoe UI Variable Text", "Segoe UI"}) {
        SCOPED_TRACE(family);
        QFont font(QString::fromLatin1(family));
        font.setPixelSize(17);
        // QFontInfo reports the family that was really chosen, whereas the font itself would just
        // repeat the name that was asked for.
        EXPECT_EQ(QFontInfo(font).family(), substitute);
        // A style sheet's family list resolves the same way.
        QLabel label(QStringLiteral("Đã chọn"));
        label.setStyleSheet(
            QStringLiteral("QLabel { font-family: \"%1\", sans-serif; }").arg(QString::fromLatin1(family)));
        label.ensurePolished();
        EXPECT_EQ(QFontInfo(label.font()).family(), substitute);
        // A raw font stands for one physical face. It does not borrow glyphs from other fonts as
        // ordinary text drawing does, so a letter missing from the substitute cannot be hidden.
        const QRawFont raw = QRawFont::fromFont(font);
        QString missing;
        // Going through single QChar values is enough because each of these letters is one
        // precomposed character. The capitals are derived from the small letters, so the list has
        // to be maintained only once.
        for (const QChar letter : letters + letters.toUpper())
            if (!raw.supportsCharacter(letter)) missing += letter;
        EXPECT_TRUE(missing.isEmpty()) << missing.toStdString();
    }
}

// The zoom buttons have a fixed width of 44 px; the sheet's minimum counts the content only,
// so a rule whose minimum, padding and border add up to more widens them past the design and
// the lower action bar with them.
TEST(Theme, ZoomButtonsKeepTheirFixedWidth)
{
    test_support::qt_app();
    QWidget window;
    // The sheet is set on this window and not on the application, so it disappears with the window
    // and needs no reset.
    window.setStyleSheet(app_style());
    auto* zoom = new QToolButton(&window);
    zoom->setObjectName("fontZoomButton");
    zoom->setText("A+");
    zoom->setFixedWidth(44);
    // Polishing must follow setFixedWidth, since that is when the minimum from the sheet is
    // applied and could replace the fixed one. The sheet asks for 34 px of content, which leaves
    // 10 px for padding and border on both sides together before 44 is exceeded.
    zoom->ensurePolished();
    window.ensurePolished();
    EXPECT_EQ(zoom->minimumWidth(), 44);
    EXPECT_EQ(zoom->maximumWidth(), 44);
}
