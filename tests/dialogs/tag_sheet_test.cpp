// The track metadata dialog: what it opens with from a real file, the fields and analysis
// values it hands back (only what the user changed), the cover picker with the type told
// from the bytes, and its warning boxes. Runs offscreen.

#include <string>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "dialog_fixtures.h"
#include "dialogs/tag_sheet.h"
#include "support/qt_app.h"

namespace {

using dialog_fixtures::image_bytes;
using dialog_fixtures::write_file;
using tag_sheet::TrackAnalysis;
using tag_sheet::TrackMetadataDialog;

// Every value here lies within its input's range and fits its precision, so the dialog shows it
// unaltered. It serves the tests in which the analysis is not the subject.
const TrackAnalysis ANALYSED{.bpm = 128.0, .camelot = "8A", .energy = 7,
                             .energy_target_label = "Tag KIVO ENERGY riêng (khuyên dùng)"};

// GoogleTest makes a new fixture for each test, so the folder and the recorded warnings start
// empty. The dialogs are locals of the test bodies and end before the fixture does, which the
// callbacks installed by choose() depend on, because they hold its `this`.
class TrackMetadataDialogTest : public ::testing::Test {
protected:
    // Widgets cannot be built before the application exists. A failed ASSERT here also keeps the
    // test body from running without a folder.
    void SetUp() override
    {
        test_support::qt_app();
        ASSERT_TRUE(dir.isValid());
    }

    // A silent WAVE file; tagged when `tags` holds anything.
    std::string track(const QString& name, const dialog_fixtures::WavTags& tags = {})
    {
        const QString path = QDir(dir.path()).filePath(name);
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and this
        // function returns a string.
        EXPECT_TRUE(dialog_fixtures::write_silent_wav(path));
        // A cover_mime alone does not count, since tag_wav uses it only beside a picture. With
        // nothing to store the file is left as sndfile wrote it, which is the untagged case some
        // tests need.
        if (!tags.title.empty() || !tags.artist.empty() || !tags.comment.empty() || !tags.cover.isEmpty())
            EXPECT_TRUE(dialog_fixtures::tag_wav(path, tags));
        return path.toStdString();
    }

    // One call of the warning sink, kept so that a test can compare both texts afterwards.
    struct Warning {
        QString title, text;
    };
    // Stands in for the chooser and the warning boxes.
    void choose(TrackMetadataDialog& dialog, const QString& path)
    {
        // The picker answers with the given path at once and notes the folder it was asked to
        // start in. The path is captured by value because the dialog keeps the picker after this
        // function has returned. An empty path plays the part of a cancelled chooser.
        dialog.set_file_picker([this, path](QWidget*, const QString&, const QString& folder, const QString&) {
            picker_folder = folder;
            return path;
        });
        // Recording the call also keeps a modal box from opening, which would block the test until
        // somebody closed it.
        dialog.set_warning_sink(
            [this](QWidget*, const QString& title, const QString& text) { warnings.push_back({title, text}); });
        // The button is found by its caption, so a changed caption must be changed here too.
        // click() runs the connected slots before it returns, hence both callbacks are installed
        // first and the outcome can be checked right after choose().
        for (auto* button : dialog.findChildren<QPushButton*>())
            if (button->text() == QStringLiteral("＋ Chọn ảnh")) button->click();
    }
    // Needs neither a picker nor a sink, so it can be used on a dialog that choose() has not
    // touched.
    static void remove(TrackMetadataDialog& dialog)
    {
        for (auto* button : dialog.findChildren<QPushButton*>())
            if (button->text() == QStringLiteral("Xóa ảnh")) button->click();
    }

    // Deletes the folder and the files in it when the fixture ends.
    QTemporaryDir dir;
    QString picker_folder;
    // Grows across the dialogs of one test, so the table tests clear it before each row.
    std::vector<Warning> warnings;
};

// The title is suggested from the file name without its extension, but it counts as an opening
// value and not as an edit. Saving an untouched dialog therefore has no title to write.
TEST_F(TrackMetadataDialogTest, UntaggedFileOpensWithTheFileNameAsTitle)
{
    const std::string path = track("My Song.wav");
    TrackMetadataDialog dialog(path, ANALYSED);
    EXPECT_EQ(dialog.title_input->text(), QStringLiteral("My Song"));
    // The tooltip in the failure message tells which of the eight fields was not empty.
    for (QLineEdit* edit : {dialog.artist_input, dialog.remixer_input, dialog.album_input, dialog.album_artist_input,
                            dialog.genre_input, dialog.label_input, dialog.year_input, dialog.track_input}) {
        EXPECT_TRUE(edit->text().isEmpty()) << edit->toolTip().toStdString();
    }
    EXPECT_TRUE(dialog.comment_input->toPlainText().isEmpty());
    EXPECT_EQ(dialog.cover_preview->text(), QStringLiteral("CHƯA CÓ ẢNH BÌA\nJPG · PNG"));
    EXPECT_FALSE(dialog.cover_data().has_value());
    EXPECT_FALSE(dialog.cover_changed());
    EXPECT_EQ(dialog.year_input->placeholderText(), QStringLiteral("2026"));
    EXPECT_EQ(dialog.values().year, "");
    // Nothing touched: nothing to write, the file-name title included.
    EXPECT_TRUE(dialog.changed_fields().empty());
    EXPECT_TRUE(dialog.analysis_changes().empty());
}

TEST_F(TrackMetadataDialogTest, WindowFrame)
{
    // Long and with blanks, so the heading has places to wrap. The next test covers a name that
    // has none.
    const std::string path = track("A rather long file name that will not fit on one line of the heading.wav");
    TrackMetadataDialog dialog(path, ANALYSED);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Chỉnh sửa bài nhạc"));
    EXPECT_EQ(dialog.minimumSize(), QSize(760, 590));
    EXPECT_EQ(dialog.size(), QSize(820, 640));
    // The heading has no member of its own in the dialog, so it is looked up by its object name.
    QLabel* heading = nullptr;
    for (auto* label : dialog.findChildren<QLabel*>())
        if (label->objectName() == QStringLiteral("title")) heading = label;
    ASSERT_NE(heading, nullptr);
    // The heading shows the name with its extension, unlike the title field, which drops it.
    EXPECT_EQ(heading->text(), QFileInfo(QString::fromStdString(path)).fileName());
    // A file name may contain characters that look like markup. Under automatic format detection
    // the label could render them as rich text instead of showing the name.
    EXPECT_EQ(heading->textFormat(), Qt::PlainText);
    EXPECT_TRUE(heading->wordWrap());
    EXPECT_EQ(heading->toolTip(), QStringLiteral("Track đang chỉnh sửa:\n") + QString::fromStdString(path));

    auto* tabs = dialog.findChild<QTabWidget*>();
    ASSERT_NE(tabs, nullptr);
    EXPECT_EQ(tabs->currentIndex(), 0);
    // Doubled, because a single "&" would be taken as a mnemonic and not drawn.
    EXPECT_EQ(tabs->tabText(0), QStringLiteral("THÔNG TIN && ẢNH BÌA"));
    EXPECT_EQ(tabs->tabText(1), QStringLiteral("BPM · KEY · KIVO ENERGY"));
    EXPECT_EQ(tabs->tabBar()->tabToolTip(1), QStringLiteral("Chỉnh BPM, Deckmark và Kivo Energy của track."));
    // Looked up by its standard role, so the Vietnamese caption can be checked without being used
    // to find the button.
    auto* save = dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save);
    EXPECT_EQ(save->text(), QStringLiteral("LƯU THAY ĐỔI"));
    EXPECT_EQ(dialog.cover_preview->size(), QSize(220, 220));
}

// A wrapping label breaks a line at blanks or similar places, and a run of 200 letters offers
// none. Its width hint could then push the dialog wider, so both the opening and the minimum width
// are compared with their usual values.
TEST_F(TrackMetadataDialogTest, NameWithoutBlanksKeepsTheDialogWidth)
{
    const std::string path = track(QString(200, QLatin1Char('x')) + ".wav");
    TrackMetadataDialog dialog(path, ANALYSED);
    EXPECT_EQ(dialog.width(), 820);
    EXPECT_EQ(dialog.minimumWidth(), 760);
}

TEST_F(TrackMetadataDialogTest, TagsAndCoverShowAsStored)
{
    const QByteArray cover = image_bytes("PNG");
    // Parsed as HTML, this text would lose its line breaks, the double space and the tags, and
    // "&amp;" would turn into "&". Getting it back exactly shows that the field takes it as plain
    // text.
    const std::string comment = "first line\nsecond  line <b>&amp;</b>\nthird & <i>";
    const std::string title = "<b>Bold</b> title";
    const std::string path = track("tagged.wav", {.title = title, .artist = "Artist A", .comment = comment,
                                                  .cover = cover, .cover_mime = "image/png"});
    TrackMetadataDialog dialog(path, ANALYSED);
    EXPECT_EQ(dialog.title_input->text().toStdString(), title);
    EXPECT_EQ(dialog.artist_input->text(), QStringLiteral("Artist A"));
    EXPECT_EQ(dialog.comment_input->toPlainText().toStdString(), comment);
    EXPECT_FALSE(dialog.cover_changed());
    ASSERT_TRUE(dialog.cover_data().has_value());
    // Compares the encoded bytes and not the pixels, so a cover that was decoded and encoded again
    // would fail.
    EXPECT_EQ(dialog_fixtures::to_qbytes(*dialog.cover_data()), cover);
    EXPECT_EQ(dialog.cover_mime(), "image/png");
    // The preview label shows either a message or a picture, so a picture means an empty text.
    EXPECT_TRUE(dialog.cover_preview->text().isEmpty());
    EXPECT_FALSE(dialog.cover_preview->pixmap().isNull());
    EXPECT_TRUE(dialog.changed_fields().empty());
    EXPECT_EQ(dialog.values().cover_data, dialog.cover_data());
}

TEST_F(TrackMetadataDialogTest, UndecodableStoredCoverKeepsItsBytes)
{
    // Starts with the JPEG marker but has no image behind it, so the type can be told and the
    // decoding still fails. A stored cover like this is kept with a message in the preview,
    // whereas load_cover_file refuses a chosen file of that kind.
    const QByteArray junk("\xff\xd8\xff not really a picture");
    const std::string path = track("junk cover.wav", {.title = "t", .cover = junk, .cover_mime = "image/jpeg"});
    TrackMetadataDialog dialog(path, ANALYSED);
    EXPECT_EQ(dialog.cover_preview->text(), QStringLiteral("KHÔNG ĐỌC ĐƯỢC ẢNH"));
    EXPECT_EQ(dialog_fixtures::to_qbytes(dialog.cover_data().value()), junk);
    EXPECT_FALSE(dialog.cover_changed());
}

// The constructor itself throws, so FAIL() is reached only if it returns. The message names the
// extension, here ".xyz".
TEST_F(TrackMetadataDialogTest, UnknownFileKindOpensNoDialog)
{
    const QString path = write_file(dir, "noise.xyz", QByteArray(256, 'x'));
    try {
        TrackMetadataDialog dialog(path.toStdString(), ANALYSED);
        FAIL() << "a dialog opened";
    } catch (const errors::ValueError& e) {
        EXPECT_STREQ(e.what(), "Không đọc được metadata của .xyz.");
    }
}

TEST_F(TrackMetadataDialogTest, OpeningAnalysisValuesAndNote)
{
    const std::string path = track("values.wav");
    // A missing, zero or empty value opens as 120 BPM, 8A and energy 5. Others are fitted to the
    // input: 128.46 rounds to 128.5, 300 is cut to 260 and 11 to 10. The key is matched with its
    // case, so "8a" is not found and the list stays at its first entry, 1A, not at the 8A used for
    // an empty key.
    const struct {
        const char* label;
        TrackAnalysis analysis;
        double bpm;
        const char* key;
        int energy;
    } cases[] = {
        {"unanalysed", {}, 120.0, "8A", 5},
        {"zero tempo", {.bpm = 0.0, .camelot = "", .energy = 0}, 120.0, "8A", 5},
        {"analysed", {.bpm = 128.46, .camelot = "12B", .energy = 10}, 128.5, "12B", 10},
        {"out of range", {.bpm = 300.0, .camelot = "8a", .energy = 11}, 260.0, "1A", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TrackMetadataDialog dialog(path, c.analysis);
        EXPECT_DOUBLE_EQ(dialog.bpm_input->value(), c.bpm);
        EXPECT_EQ(dialog.camelot_input->currentText(), QString::fromUtf8(c.key));
        EXPECT_EQ(dialog.energy_input->value(), c.energy);
        EXPECT_FALSE(dialog.write_analysis_check->isChecked());
        EXPECT_EQ(dialog.camelot_input->count(), 24);
        EXPECT_EQ(dialog.camelot_input->itemText(18), QStringLiteral("10A"));
        // Holds for the fitted rows as well: 300 shown as 260 differs from the analysis, yet the
        // user has not touched it.
        EXPECT_TRUE(dialog.analysis_changes().empty()) << "opening values are no manual values";
    }

    // Only the target label is given, since the note quotes it and the other values do not matter
    // here.
    TrackMetadataDialog dialog(path, {.energy_target_label = "Artist"});
    QStringList labels;
    for (auto* label : dialog.findChildren<QLabel*>()) labels << label->text();
    EXPECT_TRUE(labels.contains(QStringLiteral(
        "Kivo Energy hiện đang ghi vào: Artist. Nếu chọn Artist/Label/Comment, giá trị ở trường đó có thể được thay "
        "bằng Kivo Energy khi bạn tích ghi phân tích.")));
}

// Only what the user changed comes back, so an untouched field or analysis value is never
// rewritten (second artists, a file-name title, a finer tempo stay as they are).
TEST_F(TrackMetadataDialogTest, OnlyChangedValuesComeBack)
{
    const std::string path = track("changes.wav", {.title = " Padded ", .artist = "A1; A2"});
    // 127.96 shows as 128.0 in a box with one decimal. That difference, like the blanks around the
    // stored title, must not count as a change.
    TrackMetadataDialog dialog(path, {.bpm = 127.96, .camelot = "", .energy = std::nullopt});
    EXPECT_TRUE(dialog.changed_fields().empty());

    dialog.title_input->setText(QStringLiteral("  Intro  "));
    dialog.genre_input->setText(QStringLiteral("House"));
    // Blanks and line breaks are trimmed at both ends only; the break between the two lines stays.
    dialog.comment_input->setPlainText(QStringLiteral("\n line one\nline two \n"));
    dialog.artist_input->setText(QStringLiteral("A1; A2 "));  // blanks alone are no change
    EXPECT_EQ(dialog.changed_fields(), (std::set<std::string>{"title", "genre", "comment"}));
    const metadata::EditableMetadata values = dialog.values();
    EXPECT_EQ(values.title, "Intro");
    EXPECT_EQ(values.comment, "line one\nline two");
    EXPECT_EQ(values.artist, "A1; A2");

    // The energy opened as 5 because none was given, so 8 is a real change and the tempo and key
    // stay unset.
    dialog.energy_input->setValue(8);
    EXPECT_EQ(dialog.analysis_changes(), (edit_kit::AnalysisChanges{.energy = 8}));
    // The box already shows 128.0, and setting a spin box to the value it holds emits no change
    // signal. The detour through 130.0 makes the box report a change. What counts is that the
    // value was touched, not that it differs from the opening one.
    dialog.bpm_input->setValue(130.0);
    dialog.bpm_input->setValue(128.0);  // set and set back: the user chose it
    EXPECT_EQ(dialog.analysis_changes(), (edit_kit::AnalysisChanges{.bpm = 128.0, .energy = 8}));
    // Choosing the key already shown is a choice too (the way to confirm 8A for an unanalysed track).
    emit dialog.camelot_input->activated(dialog.camelot_input->currentIndex());
    // The empty key opened as 8A and the index did not move, so the choice is taken from activated
    // and not from a change of index.
    EXPECT_EQ(dialog.analysis_changes().key, "8A");
}

TEST_F(TrackMetadataDialogTest, CoverTypeComesFromTheBytes)
{
    const std::string path = track("cover.wav");
    // Two rows carry an extension that contradicts their bytes, and the last has exactly the
    // largest size allowed.
    const struct {
        const char* label;
        const char* name;
        QByteArray bytes;
        const char* mime;
    } cases[] = {
        {"png named .jpg", "p.jpg", image_bytes("PNG"), "image/png"},
        {"jpeg named .png", "j.png", image_bytes("JPEG"), "image/jpeg"},
        {"jpeg at the limit", "big.jpg", dialog_fixtures::padded(image_bytes("JPEG"), edit_kit::MAX_COVER_BYTES),
         "image/jpeg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new dialog for each row, so cover_changed() starts out false and no earlier choice can
        // stand in for this one.
        TrackMetadataDialog dialog(path, ANALYSED);
        warnings.clear();
        choose(dialog, write_file(dir, QString::fromUtf8(c.name), c.bytes));
        EXPECT_TRUE(warnings.empty());
        EXPECT_TRUE(dialog.cover_changed());
        EXPECT_EQ(dialog.cover_mime(), c.mime);
        // The chosen file is handed on byte for byte, with the padding of the last row included.
        EXPECT_EQ(dialog_fixtures::to_qbytes(dialog.cover_data().value()), c.bytes);
        EXPECT_EQ(dialog.values().cover_mime, c.mime);
        EXPECT_FALSE(dialog.cover_preview->pixmap().isNull());
        // The chooser starts in the folder that holds the track.
        EXPECT_EQ(picker_folder, dir.path());
    }
}

TEST_F(TrackMetadataDialogTest, RefusedChoiceWarnsAndKeepsTheCover)
{
    const QByteArray stored = image_bytes("PNG", Qt::blue);
    const std::string path = track("refuse.wav", {.title = "t", .cover = stored, .cover_mime = "image/png"});
    // Size has a warning of its own. The other rows share one text, whether the bytes are no image
    // at all or a readable image of a type that is not accepted.
    const struct {
        const char* label;
        const char* name;
        QByteArray bytes;
        const char* title;
        const char* text;
    } cases[] = {
        {"one byte over", "big.jpg", dialog_fixtures::padded(image_bytes("JPEG"), edit_kit::MAX_COVER_BYTES + 1),
         "Ảnh quá lớn", "Ảnh bìa tối đa 15 MB."},
        {"no image", "x.png", QByteArray("plain text"), "Ảnh không hợp lệ", "Hãy chọn file JPG hoặc PNG đọc được."},
        {"gif named .png", "g.png", dialog_fixtures::gif_bytes(), "Ảnh không hợp lệ",
         "Hãy chọn file JPG hoặc PNG đọc được."},
        {"bmp", "b.bmp", image_bytes("BMP"), "Ảnh không hợp lệ", "Hãy chọn file JPG hoặc PNG đọc được."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TrackMetadataDialog dialog(path, ANALYSED);
        warnings.clear();
        choose(dialog, write_file(dir, QString::fromUtf8(c.name), c.bytes));
        // ASSERT, because the next lines read the first entry and must not run on an empty list.
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].title, QString::fromUtf8(c.title));
        EXPECT_EQ(warnings[0].text, QString::fromUtf8(c.text));
        EXPECT_FALSE(dialog.cover_changed());
        // A refusal leaves the cover from the file in place, not an empty one.
        EXPECT_EQ(dialog_fixtures::to_qbytes(dialog.cover_data().value()), stored);
    }
}

TEST_F(TrackMetadataDialogTest, RemoveAndChooseSequences)
{
    const QByteArray stored = image_bytes("JPEG");
    const std::string path = track("seq.wav", {.title = "t", .cover = stored, .cover_mime = "image/jpeg"});
    {
        // Removing counts as a change although no data is left, which is how a caller tells
        // "delete the cover" from "leave it alone". A picture chosen afterwards takes the place of
        // the removal.
        TrackMetadataDialog dialog(path, ANALYSED);
        remove(dialog);
        EXPECT_TRUE(dialog.cover_changed());
        EXPECT_EQ(dialog.cover_preview->text(), QStringLiteral("CHƯA CÓ ẢNH BÌA\nJPG · PNG"));
        EXPECT_FALSE(dialog.values().cover_data.has_value());
        EXPECT_EQ(dialog.values().cover_mime, "");
        const QByteArray png = image_bytes("PNG");
        choose(dialog, write_file(dir, "new.png", png));
        EXPECT_TRUE(dialog.cover_changed());
        EXPECT_EQ(dialog_fixtures::to_qbytes(dialog.cover_data().value()), png);
    }
    {
        TrackMetadataDialog dialog(path, ANALYSED);
        const QByteArray png = image_bytes("PNG");
        choose(dialog, write_file(dir, "first.png", png));
        // A cancelled chooser neither warns nor drops the picture chosen before it.
        choose(dialog, QString());  // second choice cancelled
        EXPECT_TRUE(dialog.cover_changed());
        EXPECT_EQ(dialog_fixtures::to_qbytes(dialog.cover_data().value()), png);
        EXPECT_TRUE(warnings.empty());
    }
}

TEST_F(TrackMetadataDialogTest, OpeningAndCancellingLeavesTheFileAlone)
{
    const std::string path = track("alone.wav", {.title = "Keep", .cover = image_bytes("PNG"), .cover_mime = "image/png"});
    const QByteArray before = dialog_fixtures::read_file(QString::fromStdString(path));
    {
        // The inner block ends the dialog's life before the file is read again, so a write made
        // while closing or in the destructor would show up too.
        TrackMetadataDialog dialog(path, ANALYSED);
        dialog.title_input->setText(QStringLiteral("Changed"));
        remove(dialog);
        dialog.reject();
    }
    EXPECT_EQ(dialog_fixtures::read_file(QString::fromStdString(path)), before);
}

// The real warning box reads its text as plain text, so a file name cannot restyle it.
TEST_F(TrackMetadataDialogTest, DefaultWarningIsAPlainTextBox)
{
    QWidget parent;
    bool seen = false;
    // Starts as something other than the expected PlainText, so the check passes only if the value
    // was read from the box.
    Qt::TextFormat format = Qt::AutoText;
    QString text;
    // The box blocks its caller in an event loop of its own, so the timer is set beforehand and
    // fires inside that loop. The lambda may hold the locals by reference because the call below
    // does not return until the box is closed.
    QTimer::singleShot(0, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            seen = true;
            format = box->textFormat();
            text = box->text();
            // Ends the box's event loop, which lets the sink return and the checks run.
            box->done(QMessageBox::Ok);
        }
    });
    edit_kit::default_warning_sink()(&parent, QStringLiteral("Không đọc được ảnh"), QStringLiteral("<b>cover</b>.jpg"));
    EXPECT_TRUE(seen);
    EXPECT_EQ(format, Qt::PlainText);
    EXPECT_EQ(text, QStringLiteral("<b>cover</b>.jpg"));
}

}  // namespace
