// Every dialog in the application style, at the smallest and the largest font zoom, on the
// screens of screens.json: the room a 1366 × 768 laptop screen leaves beside a 40 px panel
// (1366 × 728, the primary) and a small 800 × 480 screen. A dialog opens inside the screen's available
// geometry, and in every tab and at every scroll position its controls lie inside the area
// that shows them, keep the height their text needs and never lie over each other.
// Screenshots of each state are kept in the build tree as test artefacts for a look against
// the layout.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFont>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextEdit>
#include <map>
#include <string>
#include <vector>

#include "dialog_fixtures.h"
#include "dialogs/bulk_desk.h"
#include "dialogs/tag_sheet.h"
#include "shared/theme.h"
#include "support/qt_app.h"

namespace {

QByteArray cover_art()
{
    QImage image(300, 300, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, qRgb(40 + x / 2, 60 + y / 3, 150));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// What a user reads or works with. A tab widget and a scroll area count as one control of
// the area around them; what they hold is checked on its own.
bool is_control(const QWidget* widget)
{
    return qobject_cast<const QLabel*>(widget) || qobject_cast<const QAbstractButton*>(widget) ||
           qobject_cast<const QLineEdit*>(widget) || qobject_cast<const QComboBox*>(widget) ||
           qobject_cast<const QAbstractSpinBox*>(widget) || qobject_cast<const QAbstractScrollArea*>(widget) ||
           qobject_cast<const QTabWidget*>(widget);
}

// The widget whose rectangle shows `widget`: the content of the scroll area it sits in, or
// the dialog. None for a part of another control (a spin box's line edit, a tab bar).
const QWidget* shown_in(const QWidget* widget, const QWidget* dialog)
{
    for (const QWidget* up = widget->parentWidget(); up != nullptr && up != dialog; up = up->parentWidget()) {
        const QWidget* viewport = up->parentWidget();
        const auto* area = qobject_cast<const QScrollArea*>(viewport ? viewport->parentWidget() : nullptr);
        if (area != nullptr && area->widget() == up) return up;
        if (is_control(up)) return nullptr;
    }
    return dialog;
}

std::string describe(const QWidget* widget)
{
    QString text;
    if (const auto* label = qobject_cast<const QLabel*>(widget)) text = label->text();
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) text = button->text();
    return std::string(widget->metaObject()->className()) + " \"" + text.left(30).toStdString() + "\"";
}

// The height the control needs to show its text whole; a fixed height is the height meant.
int needed_height(const QWidget* widget)
{
    if (widget->minimumHeight() == widget->maximumHeight()) return widget->height();
    if (const auto* label = qobject_cast<const QLabel*>(widget); label && label->wordWrap())
        return label->heightForWidth(label->width());
    return widget->minimumSizeHint().height();
}

// The visible controls, by the widget that shows them.
void expect_laid_out(const QWidget& dialog)
{
    std::map<const QWidget*, std::vector<const QWidget*>> by_area;
    for (const QWidget* widget : dialog.findChildren<QWidget*>()) {
        if (widget->isWindow() || !widget->isVisible() || !is_control(widget)) continue;
        if (const QWidget* area = shown_in(widget, &dialog)) by_area[area].push_back(widget);
    }
    ASSERT_FALSE(by_area.empty());
    for (const auto& [area, widgets] : by_area) {
        const auto rect_of = [area = area](const QWidget* widget) {
            return QRect(widget->mapTo(area, QPoint(0, 0)), widget->size());
        };
        for (std::size_t i = 0; i < widgets.size(); ++i) {
            const QRect rect = rect_of(widgets[i]);
            EXPECT_TRUE(area->rect().contains(rect)) << describe(widgets[i]) << " lies outside its area";
            if (!qobject_cast<const QAbstractScrollArea*>(widgets[i]) && !qobject_cast<const QTabWidget*>(widgets[i]))
                EXPECT_GE(rect.height(), needed_height(widgets[i])) << describe(widgets[i]) << " is squeezed";
            for (std::size_t j = i + 1; j < widgets.size(); ++j)
                EXPECT_FALSE(rect.intersects(rect_of(widgets[j])))
                    << describe(widgets[i]) << " overlaps " << describe(widgets[j]);
        }
    }
}

void save_screenshot(QWidget& dialog, const QString& name)
{
    const QImage picture = dialog.grab().toImage();
    ASSERT_TRUE(QDir().mkpath(DIALOG_ARTEFACT_DIR));
    const QString path = QDir(DIALOG_ARTEFACT_DIR).filePath(name + ".png");
    ASSERT_TRUE(picture.save(path, "PNG")) << path.toStdString();
}

// Shows the dialog and checks it at the top and the bottom of each of its scroll areas, in
// each tab; a screenshot of each state is saved as `name`, "_scrolled" added at the bottom.
void check_shown(QDialog& dialog, const QString& name, QScreen* screen)
{
    dialog.show();
    QApplication::processEvents();
    EXPECT_TRUE(screen->availableGeometry().contains(dialog.frameGeometry()))
        << "the window reaches past the screen at " << dialog.width() << " × " << dialog.height();
    auto* tabs = dialog.findChild<QTabWidget*>();
    const int pages = tabs ? tabs->count() : 1;
    for (int page = 0; page < pages; ++page) {
        QString shot = name;
        if (tabs) {
            tabs->setCurrentIndex(page);
            shot += page == 0 ? QStringLiteral("_info") : QStringLiteral("_analysis");
        }
        QApplication::processEvents();
        for (const bool bottom : {false, true}) {
            SCOPED_TRACE((shot + (bottom ? " at the bottom" : " at the top")).toStdString());
            bool scrolls = false;
            for (auto* area : dialog.findChildren<QScrollArea*>()) {
                if (!area->isVisible()) continue;
                QScrollBar* bar = area->verticalScrollBar();
                scrolls = scrolls || bar->maximum() > 0;
                bar->setValue(bottom ? bar->maximum() : bar->minimum());
            }
            if (bottom && !scrolls) break;
            QApplication::processEvents();
            expect_laid_out(dialog);
            save_screenshot(dialog, bottom ? shot + QStringLiteral("_scrolled") : shot);
        }
    }
}

// The font zoom step of a run, as the window applies it.
class DialogScreenTest : public ::testing::TestWithParam<int> {
   protected:
    // The application style and font are set before any dialog is made, as the application
    // does, and taken away again so that other tests in this process see the plain style.
    void SetUp() override
    {
        test_support::qt_app();
        plain_font = QApplication::font();
        QFont font(QStringLiteral("Segoe UI"));
        font.setPointSizeF(theme::font_point_size_for_zoom(GetParam()));
        QApplication::setFont(font);
        const QList<QScreen*> screens = QGuiApplication::screens();
        ASSERT_EQ(screens.size(), 2) << "run with QT_QPA_PLATFORM=offscreen:configfile=" DIALOG_SCREENS;
        laptop = screens[0];
        small = screens[1];
        ASSERT_EQ(laptop->availableGeometry().size(), QSize(1366, 728));
        ASSERT_EQ(small->availableGeometry().size(), QSize(800, 480));
        qApp->setStyleSheet(theme::style_for_font_zoom(GetParam()));
        ASSERT_TRUE(dir.isValid());
        track_path = QDir(dir.path()).filePath("Dravik - Night Drive (Extended Mix).wav");
        ASSERT_TRUE(dialog_fixtures::write_silent_wav(track_path));
        ASSERT_TRUE(dialog_fixtures::tag_wav(track_path, {.title = "Night Drive",
                                                          .artist = "Dravik",
                                                          .comment = "Peak time\nwarm-up <intro>",
                                                          .cover = cover_art(),
                                                          .cover_mime = "image/png"}));
    }
    void TearDown() override
    {
        qApp->setStyleSheet(QString());
        QApplication::setFont(plain_font);
    }

    // A screenshot name of this zoom step.
    QString shot(const char* name) const
    {
        return QStringLiteral("zoom%1_%2").arg(GetParam()).arg(QString::fromUtf8(name));
    }

    // The window a dialog opens over, on `screen`.
    std::unique_ptr<QWidget> window_on(QScreen* screen)
    {
        auto window = std::make_unique<QWidget>();
        window->setScreen(screen);
        window->setGeometry(QRect(screen->geometry().topLeft() + QPoint(20, 20), QSize(400, 300)));
        window->show();
        return window;
    }

    std::unique_ptr<tag_sheet::TrackMetadataDialog> track_dialog(QWidget* parent)
    {
        return std::make_unique<tag_sheet::TrackMetadataDialog>(
            track_path.toStdString(),
            tag_sheet::TrackAnalysis{.bpm = 126.0,
                                     .camelot = "9A",
                                     .energy = 7,
                                     .energy_target_label = "Tag KIVO ENERGY riêng (khuyên dùng)"},
            parent);
    }

    QFont plain_font;
    QScreen* laptop = nullptr;
    QScreen* small = nullptr;
    QTemporaryDir dir;
    QString track_path;
};

TEST_P(DialogScreenTest, BatchRename)
{
    auto builder = [](const metadata::BatchRenameSpec& spec) {
        std::vector<bulk_desk::PreviewPair> pairs;
        for (int i = 1; i <= 7; ++i) {
            const std::string stem = "Track " + std::to_string(i);
            const std::string prefix = spec.mode == "template" ? "8A - 128 - " : spec.prefix.empty() ? "" : "8A - ";
            pairs.emplace_back(stem + ".mp3", prefix + stem + ".mp3");
        }
        return pairs;
    };
    // As the user meets it: opened in prefix mode, then switched to a preset while shown.
    const auto window = window_on(laptop);
    bulk_desk::BatchRenameDialog dialog(7, window.get(), builder);
    dialog.prefix_input->setText(QStringLiteral("{key} - "));
    check_shown(dialog, shot("batch_rename_prefix"), laptop);
    dialog.preset_combo->setCurrentIndex(2);
    check_shown(dialog, shot("batch_rename_template"), laptop);
    for (int i = 0; i < static_cast<int>(bulk_desk::MODES.size()); ++i)
        if (bulk_desk::MODES[i].id == "number") dialog.mode_combo->setCurrentIndex(i);
    check_shown(dialog, shot("batch_rename_number"), laptop);
}

// The sizes as given while the screen has room for them.
TEST_P(DialogScreenTest, BatchTagAndCoverOnLaptopScreen)
{
    const auto window = window_on(laptop);
    {
        bulk_desk::BatchTagDialog dialog(12, {.bpm = 124.0, .camelot = "5A", .energy = 6}, window.get());
        EXPECT_EQ(dialog.minimumSize(), QSize(680, 520));
        EXPECT_EQ(dialog.size(), QSize(760, 580));
        dialog.checks[1].second->setChecked(true);
        qobject_cast<QLineEdit*>(dialog.inputs[1].second)->setText(QStringLiteral("Dravik"));
        dialog.analysis_checks[0].second->setChecked(true);
        const QString cover = dialog_fixtures::write_file(dir, "cover.png", cover_art());
        dialog.set_file_picker([cover](QWidget*, const QString&, const QString&, const QString&) { return cover; });
        dialog.choose_button->click();
        check_shown(dialog, shot("batch_tag"), laptop);
        EXPECT_EQ(dialog.size(), QSize(760, 580)) << "showing it keeps its size";
    }
    bulk_desk::BatchTagDialog dialog(3, {.cover_only = true}, window.get());
    EXPECT_EQ(dialog.minimumSize(), QSize(680, 360));
    EXPECT_EQ(dialog.size(), QSize(760, 400));
    check_shown(dialog, shot("batch_cover"), laptop);
}

TEST_P(DialogScreenTest, TrackMetadataOnLaptopScreen)
{
    const auto window = window_on(laptop);
    const auto dialog = track_dialog(window.get());
    EXPECT_EQ(dialog->minimumSize(), QSize(760, 590));
    EXPECT_EQ(dialog->size(), QSize(820, 640));
    check_shown(*dialog, shot("track_metadata"), laptop);
    EXPECT_EQ(dialog->size(), QSize(820, 640)) << "showing it keeps its size";
}

// On a screen smaller than the given sizes a dialog takes the screen's room, no more, and its
// form scrolls; the buttons stay in reach.
TEST_P(DialogScreenTest, SmallScreenBoundsEveryDialog)
{
    const auto window = window_on(small);
    // Room for the dialog's frame is left as the parent window's frame takes it.
    const QSize room = QSize(800, 480) - (window->frameGeometry().size() - window->size());
    {
        bulk_desk::BatchTagDialog dialog(12, {}, window.get());
        EXPECT_EQ(dialog.minimumSize(), QSize(680, 520).boundedTo(room));
        EXPECT_EQ(dialog.size(), QSize(760, 580).boundedTo(room));
        check_shown(dialog, shot("small_batch_tag"), small);
    }
    {
        bulk_desk::BatchTagDialog dialog(12, {.cover_only = true}, window.get());
        EXPECT_EQ(dialog.size(), QSize(760, 400)) << "what fits stays as given";
        check_shown(dialog, shot("small_batch_cover"), small);
    }
    const auto dialog = track_dialog(window.get());
    EXPECT_EQ(dialog->minimumSize(), QSize(760, 590).boundedTo(room));
    EXPECT_EQ(dialog->size(), QSize(820, 640).boundedTo(room));
    check_shown(*dialog, shot("small_track_metadata"), small);
}

INSTANTIATE_TEST_SUITE_P(FontZoom, DialogScreenTest, ::testing::Values(0, 5),
                         [](const ::testing::TestParamInfo<int>& info) { return "Zoom" + std::to_string(info.param); });

}  // namespace
