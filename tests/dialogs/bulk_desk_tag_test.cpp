// The batch tag dialog in its full and cover-only forms: opening values, the ticked fields and
// analysis values it hands back, and the cover choice with its refusals. Runs offscreen.

#include <string>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTextEdit>
#include <gtest/gtest.h>

#include "dialog_fixtures.h"
#include "dialogs/bulk_desk.h"
#include "shared/theme.h"
#include "support/qt_app.h"

namespace {

using bulk_desk::BatchTagDialog;
using bulk_desk::BatchTagOptions;
using dialog_fixtures::image_bytes;
using dialog_fixtures::write_file;

// Fixture for the tag dialog's tests. input() and check() find widgets by their key, and choose()
// runs the cover choice through the dialog's real button with the file chooser replaced. The
// replacement keeps the arguments it was called with in the picker members, so a test can check
// them afterwards. Cover files are written to a temporary directory that belongs to the single
// test.
class BatchTagDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_support::qt_app();
        // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test runs without
        // a place for its files.
        ASSERT_TRUE(dir.isValid());
    }

    // Searches the tag fields first, then the analysis fields. The result is null for an unknown
    // key and also when the widget isn't a W, since qobject_cast checks the type. Most callers use
    // the pointer directly, so key and type have to match the dialog: "comment" is a QTextEdit,
    // "energy" a QSpinBox.
    template <typename W>
    static W* input(const BatchTagDialog& dialog, const std::string& key)
    {
        for (const auto& [name, widget] : dialog.inputs)
            if (name == key) return qobject_cast<W*>(widget);
        for (const auto& [name, widget] : dialog.analysis_inputs)
            if (name == key) return qobject_cast<W*>(widget);
        return nullptr;
    }
    // The same search for the tick boxes, which are kept apart from the editors: a value counts
    // only if its box here is ticked.
    static QCheckBox* check(const BatchTagDialog& dialog, const std::string& key)
    {
        for (const auto& [name, box] : dialog.checks)
            if (name == key) return box;
        for (const auto& [name, box] : dialog.analysis_checks)
            if (name == key) return box;
        return nullptr;
    }

    // Chooses `path` through the dialog's own button, with the chooser stood in for.
    void choose(BatchTagDialog& dialog, const QString& path)
    {
        // The path is captured by value and the picker is set anew on each call, so one dialog can
        // be given several choices in a row. A null path plays the part of a cancelled chooser.
        dialog.set_file_picker([this, path](QWidget* parent, const QString& caption, const QString& folder,
                                            const QString& filter) {
            picker_parent = parent;
            picker_caption = caption;
            picker_folder = folder;
            picker_filter = filter;
            return path;
        });
        dialog.choose_button->click();
    }

    QTemporaryDir dir;
    // Arguments of the latest chooser call. They stay null or empty until the dialog has really
    // opened the chooser.
    QWidget* picker_parent = nullptr;
    QString picker_caption, picker_folder, picker_filter;
};

TEST_F(BatchTagDialogTest, FullAndCoverOnlyForms)
{
    // Both forms come from one class. The cover-only form has no tag or analysis fields at all, so
    // the cover is the one thing it can change, and it is 180 px lower.
    const struct {
        bool cover_only;
        const char* title;
        QSize minimum;
        QSize size;
        std::size_t fields;
        const char* note;
    } cases[] = {
        {false, "Sửa TAG hàng loạt", {680, 520}, {760, 580}, 6,
         "Chỉ các trường được tick mới được ghi. Các trường còn lại và audio stream giữ nguyên."},
        {true, "Thay Cover hàng loạt", {680, 360}, {760, 400}, 0,
         "Ảnh mới sẽ được ghi vào toàn bộ track; không encode lại audio."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cover_only);
        BatchTagDialog dialog(1, {.cover_only = c.cover_only});
        EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8(c.title));
        EXPECT_EQ(dialog.minimumSize(), c.minimum);
        EXPECT_EQ(dialog.size(), c.size);
        EXPECT_EQ(dialog.inputs.size(), c.fields);
        EXPECT_EQ(dialog.checks.size(), c.fields);
        EXPECT_EQ(dialog.analysis_inputs.size(), c.cover_only ? 0u : 3u);
        EXPECT_EQ(dialog.apply_button->text(), QStringLiteral("Apply to 1 tracks"));
        QStringList labels;
        for (auto* label : dialog.findChildren<QLabel*>()) labels << label->text();
        EXPECT_TRUE(labels.contains(QStringLiteral("Đã chọn: 1 tracks")));
        EXPECT_TRUE(labels.contains(QString::fromUtf8(c.note)));
        EXPECT_EQ(dialog.cover_preview->text(), QStringLiteral("CHƯA CHỌN COVER\nJPG · PNG"));
        EXPECT_EQ(dialog.cover_preview->size(), QSize(150, 150));
        // A dialog just opened must report no changes, even though the full form's analysis fields
        // already show values.
        EXPECT_TRUE(dialog.changes().empty());
        EXPECT_TRUE(dialog.analysis_changes().empty());
        EXPECT_FALSE(dialog.cover_changed());
    }
}

// Under the application style (17 px fonts) the full form needs more than 580 px: it scrolls
// at that size rather than squeezing its rows to slivers over each other.
TEST_F(BatchTagDialogTest, StyledRowsKeepTheirHeight)
{
    // The style sheet belongs to the whole application and would reach the tests after this one.
    // The inner block destroys the dialog before the style is reset, and its checks are EXPECTs,
    // so a failure doesn't skip the reset.
    qApp->setStyleSheet(QString::fromUtf8(theme::APP_STYLE.data(), static_cast<qsizetype>(theme::APP_STYLE.size())));
    {
        BatchTagDialog dialog(2);
        dialog.show();
        // Lets the pending layout work happen; heights read before that needn't be the final ones.
        QApplication::processEvents();
        QWidget* previous = nullptr;
        for (const auto& [key, editor] : dialog.inputs) {
            SCOPED_TRACE(key);
            if (qobject_cast<QLineEdit*>(editor)) {
                EXPECT_GE(editor->height(), editor->fontMetrics().height()) << "a line of text fits";
            } else {
                EXPECT_GE(editor->height(), 2 * editor->fontMetrics().lineSpacing()) << "the comment shows two lines";
            }
            // Compares each editor with the one before it. Squeezed rows would overlap, which the
            // height checks alone might not show.
            if (previous) EXPECT_FALSE(previous->geometry().intersects(editor->geometry()));
            previous = editor;
        }
        for (const auto& [key, box] : dialog.checks) EXPECT_GE(box->height(), box->fontMetrics().height()) << key;
        EXPECT_GE(dialog.height(), 580);
        EXPECT_GE(dialog.width(), 760);
    }
    qApp->setStyleSheet(QString());
}

TEST_F(BatchTagDialogTest, OpeningAnalysisValues)
{
    const struct {
        const char* label;
        BatchTagOptions options;
        double bpm;
        const char* key;
        int energy;
    } cases[] = {
        {"defaults", {}, 120.0, "8A", 5},
        {"zeros", {.bpm = 0.0, .camelot = "", .energy = 0}, 120.0, "8A", 5},
        {"rounded", {.bpm = 128.46, .camelot = "12B", .energy = 10}, 128.5, "12B", 10},
        {"clamped high", {.bpm = 300.0, .camelot = "5a", .energy = 12}, 260.0, "1A", 10},
        {"clamped low", {.bpm = 20.0, .camelot = "13A", .energy = -3}, 40.0, "1A", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        BatchTagDialog dialog(2, c.options);
        EXPECT_DOUBLE_EQ(input<QDoubleSpinBox>(dialog, "bpm")->value(), c.bpm);
        EXPECT_EQ(input<QComboBox>(dialog, "key")->currentText(), QString::fromUtf8(c.key));
        EXPECT_EQ(input<QSpinBox>(dialog, "energy")->value(), c.energy);
    }
    BatchTagDialog dialog(2);
    auto* key = input<QComboBox>(dialog, "key");
    ASSERT_EQ(key->count(), 24);
    // The keys run 1A, 1B, 2A, 2B and so on. Index 18 is 18 / 2 + 1 = 10 and even, so 10A; the
    // last, 23, is 12B.
    EXPECT_EQ(key->itemText(18), QStringLiteral("10A"));
    EXPECT_EQ(key->itemText(23), QStringLiteral("12B"));
    EXPECT_FALSE(key->isEditable());
}

TEST_F(BatchTagDialogTest, OnlyTickedFieldsComeBackTrimmed)
{
    BatchTagDialog dialog(3);
    input<QLineEdit>(dialog, "genre")->setText(QStringLiteral("House"));  // typed, not ticked
    EXPECT_TRUE(dialog.changes().empty());
    EXPECT_FALSE(check(dialog, "genre")->isChecked()) << "typing must not tick";

    check(dialog, "title")->setChecked(true);
    // Spaces at both ends are removed when the changes are read, so " Intro " comes back as
    // "Intro".
    input<QLineEdit>(dialog, "title")->setText(QStringLiteral("  Intro  "));
    check(dialog, "artist")->setChecked(true);  // empty: remove the field
    check(dialog, "comment")->setChecked(true);
    // Trimming covers line breaks at the ends of the comment, while the break between the two
    // lines stays.
    input<QTextEdit>(dialog, "comment")->setPlainText(QStringLiteral("\nline one\nline two "));
    const bulk_desk::FieldChanges expected{{"title", "Intro"}, {"artist", ""}, {"comment", "line one\nline two"}};
    EXPECT_EQ(dialog.changes(), expected);

    // Every key is one the metadata patch accepts.
    for (const auto& [key, widget] : dialog.inputs) {
        // Checks all the fields of the form, ticked or not, because a key unknown to the patch
        // would otherwise show up only when a user ticks that field.
        EXPECT_NE(std::find(metadata::EDITABLE_METADATA_FIELDS.begin(), metadata::EDITABLE_METADATA_FIELDS.end(), key),
                  metadata::EDITABLE_METADATA_FIELDS.end())
            << key;
    }
}

TEST_F(BatchTagDialogTest, OnlyTickedAnalysisValuesComeBack)
{
    BatchTagDialog dialog(3, {.camelot = "4B"});
    check(dialog, "bpm")->setChecked(true);
    input<QDoubleSpinBox>(dialog, "bpm")->setValue(128.0);
    check(dialog, "energy")->setChecked(true);
    input<QSpinBox>(dialog, "energy")->setValue(7);
    // Setting a value doesn't tick its box, so this change has to stay out of the result until the
    // box is ticked below.
    input<QComboBox>(dialog, "key")->setCurrentText(QStringLiteral("9A"));  // changed, not ticked
    // An unticked value comes back as nullopt, not as the opening value 4B. The caller can thus
    // tell "leave alone" from a value that was chosen.
    EXPECT_EQ(dialog.analysis_changes(), (bulk_desk::AnalysisChanges{.bpm = 128.0, .key = std::nullopt, .energy = 7}));
    check(dialog, "key")->setChecked(true);
    EXPECT_EQ(dialog.analysis_changes().key, "9A");
}

TEST_F(BatchTagDialogTest, NoteQuotesTheEnergyTargetAsPlainText)
{
    // The tags and the ampersand are there on purpose: they look different once a label treats its
    // text as markup.
    const std::string target = "<b>Artist</b> & co";
    BatchTagDialog dialog(2, {.energy_target_label = target});
    const QString expected = QStringLiteral("Chỉ trường được tick mới đổi. Kivo Energy sẽ ghi vào: ") +
                             QString::fromStdString(target) +
                             QStringLiteral(". Đổi vị trí tại mục NƠI GHI KIVO ENERGY ở thanh bên.");
    // The label is found by its exact text, which already proves that the target was put in
    // unescaped.
    QLabel* note = nullptr;
    for (auto* label : dialog.findChildren<QLabel*>())
        if (label->text() == expected) note = label;
    ASSERT_NE(note, nullptr);
    // QLabel guesses the format by default and would show this target in bold. Plain text has to
    // be set explicitly for the characters to appear as they are.
    EXPECT_EQ(note->textFormat(), Qt::PlainText);
    for (auto* label : dialog.findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
}

TEST_F(BatchTagDialogTest, CoverTypeComesFromTheBytes)
{
    const struct {
        const char* label;
        const char* name;
        QByteArray bytes;
        const char* mime;
    } cases[] = {
        {"png named .jpg", "cover.jpg", image_bytes("PNG"), "image/png"},
        {"jpeg named .png", "cover.png", image_bytes("JPEG"), "image/jpeg"},
        {"capital suffix", "COVER.PNG", image_bytes("PNG"), "image/png"},
        {"jpeg suffix", "cover.jpeg", image_bytes("JPEG"), "image/jpeg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        BatchTagDialog dialog(2);
        const QString path = write_file(dir, QString::fromUtf8(c.name), c.bytes);
        choose(dialog, path);
        EXPECT_TRUE(dialog.cover_changed());
        EXPECT_EQ(dialog.cover_mime(), c.mime);
        ASSERT_TRUE(dialog.cover_data().has_value());
        // The bytes are handed back exactly as they were in the file; the scaling is for the
        // preview and must not touch them.
        EXPECT_EQ(dialog_fixtures::to_qbytes(*dialog.cover_data()), c.bytes);
        // A QLabel shows either a text or a picture, so the prompt has to be gone once the cover
        // is displayed.
        EXPECT_TRUE(dialog.cover_preview->text().isEmpty());
        EXPECT_FALSE(dialog.cover_preview->pixmap().isNull());
        EXPECT_LE(dialog.cover_preview->pixmap().width(), 150);
    }
    BatchTagDialog dialog(2);
    choose(dialog, write_file(dir, "c.png", image_bytes("PNG")));
    // The chooser gets the dialog itself as its parent, so that it opens as a child window of it.
    EXPECT_EQ(picker_parent, &dialog);
    EXPECT_EQ(picker_caption, QStringLiteral("Chọn ảnh bìa"));
    EXPECT_EQ(picker_folder, QDir(QDir::homePath()).filePath("Pictures"));
    EXPECT_EQ(picker_filter, QStringLiteral("Ảnh (*.jpg *.jpeg *.png)"));
}

// A refused choice keeps the earlier choice and says why in the preview.
TEST_F(BatchTagDialogTest, RefusedChoicesKeepTheEarlierCover)
{
    const QByteArray jpeg = image_bytes("JPEG");
    const struct {
        const char* label;
        const char* name;
        QByteArray bytes;
        const char* preview;
    } cases[] = {
        {"too large", "big.jpg", dialog_fixtures::padded(jpeg, edit_kit::MAX_COVER_BYTES + 1),
         "ẢNH QUÁ LỚN\nTối đa 15 MB"},
        {"no image", "fake.png", QByteArray("not an image at all"), "ẢNH KHÔNG HỢP LỆ"},
        {"png header, no image", "broken.png", QByteArray("\x89PNG\r\n\x1a\nxxxx", 12), "ẢNH KHÔNG HỢP LỆ"},
        {"gif named .png", "anim.png", dialog_fixtures::gif_bytes(), "ẢNH KHÔNG HỢP LỆ\nChỉ nhận JPG · PNG"},
        {"bmp named .jpg", "bitmap.jpg", image_bytes("BMP"), "ẢNH KHÔNG HỢP LỆ\nChỉ nhận JPG · PNG"},
    };
    const QByteArray first = image_bytes("PNG");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        BatchTagDialog dialog(2);
        choose(dialog, write_file(dir, "first.png", first));
        choose(dialog, write_file(dir, QString::fromUtf8(c.name), c.bytes));
        // From here on the preview shows the refusal while the dialog still hands back the first
        // cover, so the preview text alone doesn't tell what will be applied.
        EXPECT_EQ(dialog.cover_preview->text(), QString::fromUtf8(c.preview));
        EXPECT_TRUE(dialog.cover_changed());
        EXPECT_EQ(dialog.cover_mime(), "image/png");
        EXPECT_EQ(dialog_fixtures::to_qbytes(dialog.cover_data().value()), first);

        // Refused as the first choice: the cover stays left alone.
        BatchTagDialog fresh(2);
        // Uses the file that the first dialog's choice has just written, so it must come after it.
        choose(fresh, QDir(dir.path()).filePath(QString::fromUtf8(c.name)));
        EXPECT_FALSE(fresh.cover_changed());
        EXPECT_FALSE(fresh.cover_data().has_value());
    }
}

// Only names ending in .jpg, .jpeg or .png are looked at; any other choice is passed over
// without a word, whatever the file holds.
TEST_F(BatchTagDialogTest, OtherSuffixesArePassedOverSilently)
{
    const struct {
        const char* label;
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"no suffix", "cover", image_bytes("JPEG")},
        {"gif", "anim.gif", dialog_fixtures::gif_bytes()},
        {"png data named .gif", "still.gif", image_bytes("PNG")},
        {"dot first: no suffix", ".png", image_bytes("PNG")},
        {"dot last: no suffix", "cover.", image_bytes("PNG")},
    };
    const QByteArray first = image_bytes("PNG");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const QString path = write_file(dir, QString::fromUtf8(c.name), c.bytes);
        BatchTagDialog fresh(2);
        choose(fresh, path);
        EXPECT_FALSE(fresh.cover_changed());
        // The opening prompt is still there: unlike the refusals in the test above, a choice
        // passed over leaves no message.
        EXPECT_EQ(fresh.cover_preview->text(), QStringLiteral("CHƯA CHỌN COVER\nJPG · PNG"));

        BatchTagDialog chosen(2);
        choose(chosen, write_file(dir, "first.png", first));
        // The second choice must leave both the data and the picture of the first in place.
        choose(chosen, path);
        EXPECT_EQ(dialog_fixtures::to_qbytes(chosen.cover_data().value()), first);
        EXPECT_TRUE(chosen.cover_preview->text().isEmpty()) << "the earlier picture stays";
        EXPECT_FALSE(chosen.cover_preview->pixmap().isNull());
    }
}

TEST_F(BatchTagDialogTest, LimitIsInclusive)
{
    BatchTagDialog dialog(2);
    // Exactly at the limit. Together with the refused file of one byte more, this pins the
    // comparison: a size equal to MAX_COVER_BYTES is accepted.
    const QByteArray exact = dialog_fixtures::padded(image_bytes("JPEG"), edit_kit::MAX_COVER_BYTES);
    choose(dialog, write_file(dir, "exact.jpg", exact));
    EXPECT_TRUE(dialog.cover_changed());
    EXPECT_EQ(dialog.cover_mime(), "image/jpeg");
    EXPECT_EQ(static_cast<qint64>(dialog.cover_data()->size()), edit_kit::MAX_COVER_BYTES);
}

TEST_F(BatchTagDialogTest, CancelledOrVanishedChoiceChangesNothing)
{
    BatchTagDialog dialog(2);
    int warnings = 0;
    QString warning_text;
    // Takes the place of the warning box, which would wait for a click and stall the test.
    dialog.set_warning_sink([&](QWidget*, const QString&, const QString& text) {
        ++warnings;
        warning_text = text;
    });
    // Cancelling is an ordinary outcome, so it must not raise a warning.
    choose(dialog, QString());
    EXPECT_FALSE(dialog.cover_changed());
    EXPECT_EQ(dialog.cover_preview->text(), QStringLiteral("CHƯA CHỌN COVER\nJPG · PNG"));
    EXPECT_EQ(warnings, 0);

    // This file was never written. Its suffix is accepted, so the dialog tries to read it and
    // fails; that is reported once through the warning sink and names the file, while the preview
    // keeps its prompt.
    choose(dialog, QDir(dir.path()).filePath("gone.jpg"));
    EXPECT_FALSE(dialog.cover_changed());
    EXPECT_EQ(dialog.cover_preview->text(), QStringLiteral("CHƯA CHỌN COVER\nJPG · PNG"));
    EXPECT_EQ(warnings, 1);
    EXPECT_TRUE(warning_text.contains(QStringLiteral("gone.jpg")));
}

TEST_F(BatchTagDialogTest, RemoveAndChooseInEitherOrder)
{
    const QByteArray png = image_bytes("PNG");
    BatchTagDialog dialog(2, {.cover_only = true});
    choose(dialog, write_file(dir, "a.png", png));
    dialog.remove_button->click();
    // Removal is a change without data. Callers need both answers: changed with no data means
    // delete the cover, not changed means leave it as it is.
    EXPECT_TRUE(dialog.cover_changed());
    EXPECT_FALSE(dialog.cover_data().has_value());
    EXPECT_EQ(dialog.cover_mime(), "");
    EXPECT_EQ(dialog.cover_preview->text(), QStringLiteral("SẼ XÓA COVER"));
    EXPECT_TRUE(dialog.cover_preview->pixmap().isNull());

    const QByteArray jpeg = image_bytes("JPEG");
    // A new choice after a removal replaces it; the last action wins in either order.
    choose(dialog, write_file(dir, "b.jpg", jpeg));
    EXPECT_TRUE(dialog.cover_changed());
    EXPECT_EQ(dialog.cover_mime(), "image/jpeg");
    EXPECT_EQ(dialog_fixtures::to_qbytes(*dialog.cover_data()), jpeg);
}

TEST_F(BatchTagDialogTest, ApplyAcceptsOnceEvenWithNothingTicked)
{
    BatchTagDialog dialog(4);
    QSignalSpy accepted(&dialog, &QDialog::accepted);
    // Unlike the rename dialog, this one doesn't turn its apply button off when there is nothing
    // to do. The caller has to expect an accepted dialog with no changes.
    dialog.apply_button->click();
    EXPECT_EQ(accepted.count(), 1);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

}  // namespace
