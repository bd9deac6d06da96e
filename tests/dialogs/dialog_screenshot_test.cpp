// Screenshots of every dialog in the application style, kept in the build tree as test
// artefacts for a look against the layout. Runs offscreen; checks only that each picture was
// made at the dialog's size.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextEdit>
#include <gtest/gtest.h>

#include "dialog_fixtures.h"
#include "dialogs/bulk_desk.h"
#include "dialogs/tag_sheet.h"
#include "shared/theme.h"
#include "support/qt_app.h"

namespace {

void save_screenshot(QWidget& dialog, const QString& name)
{
    dialog.show();
    QApplication::processEvents();
    const QImage picture = dialog.grab().toImage();
    ASSERT_TRUE(QDir().mkpath(DIALOG_ARTEFACT_DIR));
    const QString path = QDir(DIALOG_ARTEFACT_DIR).filePath(name + ".png");
    ASSERT_TRUE(picture.save(path, "PNG")) << path.toStdString();
    EXPECT_EQ(QImage(path).size(), dialog.size() * picture.devicePixelRatio());
}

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

class DialogScreenshotTest : public ::testing::Test {
protected:
    // The application style is set before any dialog is made, as the application does, and
    // taken away again so that other tests in this process see the plain style.
    void SetUp() override
    {
        test_support::qt_app();
        qApp->setStyleSheet(QString::fromUtf8(theme::APP_STYLE.data(), static_cast<qsizetype>(theme::APP_STYLE.size())));
        ASSERT_TRUE(dir.isValid());
    }
    void TearDown() override { qApp->setStyleSheet(QString()); }
    QTemporaryDir dir;
};

TEST_F(DialogScreenshotTest, BatchRename)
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
    bulk_desk::BatchRenameDialog dialog(7, nullptr, builder);
    dialog.prefix_input->setText(QStringLiteral("{key} - "));
    save_screenshot(dialog, "batch_rename_prefix");
    dialog.preset_combo->setCurrentIndex(2);
    save_screenshot(dialog, "batch_rename_template");
}

TEST_F(DialogScreenshotTest, BatchTag)
{
    bulk_desk::BatchTagDialog dialog(12, {.bpm = 124.0, .camelot = "5A", .energy = 6});
    dialog.checks[1].second->setChecked(true);
    qobject_cast<QLineEdit*>(dialog.inputs[1].second)->setText(QStringLiteral("Dravik"));
    dialog.analysis_checks[0].second->setChecked(true);
    const QString cover = dialog_fixtures::write_file(dir, "cover.png", cover_art());
    dialog.set_file_picker([cover](QWidget*, const QString&, const QString&, const QString&) { return cover; });
    dialog.choose_button->click();
    save_screenshot(dialog, "batch_tag");
}

TEST_F(DialogScreenshotTest, BatchCover)
{
    bulk_desk::BatchTagDialog dialog(3, {.cover_only = true});
    save_screenshot(dialog, "batch_cover");
}

TEST_F(DialogScreenshotTest, TrackMetadata)
{
    const QString path = QDir(dir.path()).filePath("Dravik - Night Drive (Extended Mix).wav");
    ASSERT_TRUE(dialog_fixtures::write_silent_wav(path));
    ASSERT_TRUE(dialog_fixtures::tag_wav(path, {.title = "Night Drive", .artist = "Dravik",
                                                .comment = "Peak time\nwarm-up <intro>", .cover = cover_art(),
                                                .cover_mime = "image/png"}));
    tag_sheet::TrackMetadataDialog dialog(path.toStdString(), {.bpm = 126.0, .camelot = "9A", .energy = 7,
                                                               .energy_target_label = "Tag KIVO ENERGY riêng (khuyên dùng)"});
    save_screenshot(dialog, "track_metadata_info");
    dialog.findChild<QTabWidget*>()->setCurrentIndex(1);
    save_screenshot(dialog, "track_metadata_analysis");
}

}  // namespace
