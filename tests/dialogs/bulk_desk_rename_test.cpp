// The batch rename dialog: its form, the rows each mode shows, presets, token chips, the live
// preview through a builder over the real batch rename planner, Enter, and the rule it hands
// back. Runs offscreen.

#include <stdexcept>
#include <string>
#include <vector>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <gtest/gtest.h>

#include "dialog_fixtures.h"
#include "dialogs/bulk_desk.h"
#include "records/models.h"
#include "support/qt_app.h"
#include "tags/metadata.h"

namespace {

using bulk_desk::BatchRenameDialog;
using bulk_desk::PreviewPair;

// Fixture for the rename dialog's tests. Its helpers are static and keep no state, so a test
// depends just on the dialog it builds. Tests drive the dialog in two ways: setting widget values
// directly, which works while the dialog is hidden, or sending keys to the focused widget, which
// needs the dialog shown and active first. Results are read back from the dialog's public widgets,
// from spec() and from its accepted and rejected signals.
class BatchRenameDialogTest : public ::testing::Test {
protected:
    // Qt widgets can't be constructed before a QApplication exists. The tests build their dialogs
    // in their bodies, which run after this.
    void SetUp() override { test_support::qt_app(); }

    // Visible once the dialog is shown: isVisibleTo ignores that the dialog itself is hidden.
    static bool row_shown(const BatchRenameDialog& dialog, const std::string& key)
    {
        // at() throws for a key the dialog has no row for, so a misspelt name fails the test
        // instead of passing as a hidden row.
        const auto& row = dialog.field_rows().at(key);
        const bool label = row.label->isVisibleTo(&dialog);
        // EXPECT rather than ASSERT, because ASSERT needs a function returning void. On
        // disagreement the label's state is returned and the failure is already recorded.
        EXPECT_EQ(label, row.field->isVisibleTo(&dialog)) << key << ": label and field disagree";
        return label;
    }

    // Lists the visible rows in the fixed order of the keys below, not in the order of the layout.
    // Expected lists must follow the same order, so "key_format" stands before "prefix". The token
    // box isn't among these keys and has to be checked separately.
    static std::vector<std::string> shown_rows(const BatchRenameDialog& dialog)
    {
        std::vector<std::string> shown;
        for (const char* key : {"mode", "preset", "key_format", "prefix", "suffix", "find", "replace", "start_number",
                                "number_width", "template"}) {
            if (row_shown(dialog, key)) shown.push_back(key);
        }
        return shown;
    }

    // Each key goes to the widget that has the keyboard focus when it is pressed, as on a
    // keyboard: keys pressed after a field lost the focus never reach it.
    static void type_keys(const QString& keys)
    {
        // Goes through the text one UTF-16 unit at a time. A character outside the Basic
        // Multilingual Plane would arrive as two halves, so the typed texts have to stay within
        // it.
        for (const QChar key : keys) {
            QWidget* target = QApplication::focusWidget();
            // ASSERT in a helper ends the helper, not the test that called it. The caller carries
            // on and may report follow-up failures of its own.
            ASSERT_NE(target, nullptr) << "no widget has the focus";
            // Control characters take this branch as well: the "\b" in "x\b" goes out as Backspace
            // and erases the x.
            if (key.unicode() < 0x80) {
                QTest::keyClicks(target, QString(key));
            } else {
                // Beyond ASCII a keyboard sends no key code of its own, only the text.
                QTest::sendKeyEvent(QTest::Click, target, Qt::Key_unknown, QString(key), Qt::NoModifier);
            }
        }
    }

    // Sends one key to whatever has the focus at that moment. If the focus has slipped to another
    // widget, Enter goes there too, and the test sees the same result a user would.
    static void press(Qt::Key key)
    {
        QWidget* target = QApplication::focusWidget();
        ASSERT_NE(target, nullptr) << "no widget has the focus";
        QTest::keyClick(target, key);
    }

    // QApplication::focusWidget() is null unless one of the application's windows is active, so
    // type_keys() and press() depend on this call having been made for the dialog.
    static void show_active(BatchRenameDialog& dialog)
    {
        dialog.show();
        QApplication::setActiveWindow(&dialog);
    }
};

TEST_F(BatchRenameDialogTest, CountShowsInHeadingAndButton)
{
    // Heading and button take the number as it is, with the same wording for 1 and for 12.
    const struct {
        int count;
        const char* heading;
        const char* button;
    } cases[] = {{1, "Đổi tên 1 bài đã chọn", "Đổi tên 1 bài"}, {12, "Đổi tên 12 bài đã chọn", "Đổi tên 12 bài"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        BatchRenameDialog dialog(c.count);
        QStringList labels;
        // The heading is searched for among the texts of all labels in the dialog, so the test
        // doesn't depend on its place in the layout.
        for (auto* label : dialog.findChildren<QLabel*>()) labels << label->text();
        EXPECT_TRUE(labels.contains(QString::fromUtf8(c.heading)));
        EXPECT_EQ(dialog.apply_button->text(), QString::fromUtf8(c.button));
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Đổi tên hàng loạt"));
        EXPECT_EQ(dialog.minimumWidth(), 700);
    }
}

TEST_F(BatchRenameDialogTest, OpensInPrefixModeWithDefaults)
{
    BatchRenameDialog dialog(3);
    EXPECT_EQ(dialog.mode_combo->count(), 5);
    EXPECT_EQ(dialog.mode_combo->currentIndex(), 0);
    EXPECT_EQ(dialog.mode_combo->itemData(4, Qt::ToolTipRole).toString(), QStringLiteral("Chọn cách đổi tên: Mẫu tên."));
    EXPECT_EQ(dialog.preset_combo->currentText(), QStringLiteral("Tự nhập mẫu"));
    EXPECT_EQ(dialog.preset_combo->currentData().toString(), QStringLiteral("custom"));
    EXPECT_EQ(dialog.preset_combo->itemData(1, Qt::ToolTipRole).toString(),
              QStringLiteral("Dùng mẫu Tên bài gốc: {filename}"));
    EXPECT_EQ(dialog.key_format_combo->currentData().toString(), QStringLiteral("camelot"));
    EXPECT_EQ(dialog.template_input->text(), QStringLiteral("{artist} - {title}"));
    EXPECT_EQ(dialog.suffix_input->placeholderText(), QStringLiteral("Ví dụ:  - ZELVAR"));
    // Five modes exist but the first one needs just its own text field. The key format row is
    // absent because the prefix has no {key} in it yet.
    EXPECT_EQ(shown_rows(dialog), (std::vector<std::string>{"mode", "prefix"}));
    EXPECT_FALSE(dialog.token_box->isVisibleTo(&dialog));
    // No builder: the fixed text, and the dialog is otherwise complete.
    EXPECT_EQ(dialog.preview_text->toPlainText(),
              QStringLiteral("Xem trước sẽ xuất hiện khi mở từ danh sách bài đã chọn."));

    // The rule carries values from hidden rows too: in prefix mode it still holds the template and
    // the numbering defaults. Code that uses it has to go by the mode, not by which fields are
    // filled.
    const metadata::BatchRenameSpec spec = dialog.spec();
    EXPECT_EQ(spec.mode, "prefix");
    EXPECT_EQ(spec.template_, "{artist} - {title}");
    EXPECT_EQ(spec.start_number, 1);
    EXPECT_EQ(spec.number_width, 3);
    EXPECT_EQ(spec.key_format, "camelot");
    EXPECT_EQ(spec.energy_format, "numeric");
}

TEST_F(BatchRenameDialogTest, SpinBoxesKeepTheirRanges)
{
    BatchRenameDialog dialog(2);
    // QSpinBox moves a value outside its range to the nearest bound: a start of 0 becomes 1 and
    // 2000000 becomes 1000000, while a width of 9 becomes 6. The width of 4 lies inside 1 to 6 and
    // must pass unchanged.
    const struct {
        QSpinBox* box;
        int set;
        int expected;
    } cases[] = {{dialog.start_number, 0, 1},       {dialog.start_number, 2000000, 1000000},
                 {dialog.number_width, 0, 1},       {dialog.number_width, 9, 6},
                 {dialog.number_width, 4, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        c.box->setValue(c.set);
        EXPECT_EQ(c.box->value(), c.expected);
    }
}

TEST_F(BatchRenameDialogTest, EachModeShowsItsRows)
{
    // The mode numbers are positions in the mode combo box, so reordering its entries means
    // changing this table and the other tests that select a mode by index.
    const struct {
        int mode;
        std::vector<std::string> rows;
        bool tokens;
    } cases[] = {
        {0, {"mode", "prefix"}, false},
        {1, {"mode", "suffix"}, false},
        {2, {"mode", "find", "replace"}, false},
        {3, {"mode", "start_number", "number_width"}, false},
        {4, {"mode", "preset", "key_format", "template"}, true},
    };
    // One dialog passes through all the modes in turn, so each step also proves that the rows of
    // the mode before were hidden again.
    BatchRenameDialog dialog(2);
    // A {key} in the hidden prefix must not show the key format in the other modes.
    dialog.prefix_input->setText(QStringLiteral("{key} - "));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // For mode 0 this changes nothing, as the dialog opens there and Qt sends no signal for an
        // unchanged index. The rows seen then come from the prefix text set above.
        dialog.mode_combo->setCurrentIndex(c.mode);
        std::vector<std::string> expected = c.rows;
        // The table gives the mode's rows for a prefix without a key token. The prefix here holds
        // one, so the key format row joins them, at its place in the order of shown_rows().
        if (c.mode == 0) expected = {"mode", "key_format", "prefix"};
        EXPECT_EQ(shown_rows(dialog), expected);
        EXPECT_EQ(dialog.token_box->isVisibleTo(&dialog), c.tokens);
    }
}

TEST_F(BatchRenameDialogTest, KeyTokenInPrefixOrSuffixShowsKeyFormat)
{
    BatchRenameDialog dialog(2);
    // "{KEY}" here and "{Key}" below show that the token is recognised whatever its letter case.
    dialog.prefix_input->setText(QStringLiteral("{KEY} "));
    EXPECT_TRUE(row_shown(dialog, "key_format"));
    // Removing the token has to hide the row again, so the text must be looked at on each change
    // and not just until the first match.
    dialog.prefix_input->clear();
    EXPECT_FALSE(row_shown(dialog, "key_format"));

    // The prefix has been cleared by now, so in suffix mode the key format row can come from the
    // suffix text alone.
    dialog.mode_combo->setCurrentIndex(1);
    dialog.suffix_input->setText(QStringLiteral(" - {Key}"));
    EXPECT_TRUE(row_shown(dialog, "key_format"));
}

TEST_F(BatchRenameDialogTest, PresetSwitchesToTemplateAndReplacesText)
{
    BatchRenameDialog dialog(2);
    dialog.template_input->setText(QStringLiteral("typed by hand"));
    // The dialog is still in prefix mode here. Choosing a preset has two effects: it moves the
    // mode to 4, the template mode, and it overwrites the template text, even one typed by hand.
    dialog.preset_combo->setCurrentIndex(4);
    EXPECT_EQ(dialog.mode_combo->currentIndex(), 4);
    EXPECT_EQ(dialog.template_input->text(), QStringLiteral("{key} - {bpm} - E{energy} - {filename}"));
    EXPECT_TRUE(dialog.token_box->isVisibleTo(&dialog));
    EXPECT_TRUE(row_shown(dialog, "template"));

    // Editing afterwards keeps the preset chosen; "Tự nhập mẫu" changes neither mode nor text.
    dialog.template_input->setText(QStringLiteral("{title}"));
    EXPECT_EQ(dialog.preset_combo->currentIndex(), 4);
    dialog.mode_combo->setCurrentIndex(4);
    // Index 0 is the entry whose data is "custom". It has no template of its own, so the text
    // "{title}" has to survive the choice.
    dialog.preset_combo->setCurrentIndex(0);
    EXPECT_EQ(dialog.template_input->text(), QStringLiteral("{title}"));
    EXPECT_EQ(dialog.mode_combo->currentIndex(), 4);
}

TEST_F(BatchRenameDialogTest, ChipsStandInTwoRowsAndInsertTheirOwnToken)
{
    BatchRenameDialog dialog(2);
    // The loop uses a chip's position to index TOKEN_CHIPS, so the sizes must match before it
    // starts. ASSERT stops the test here instead of letting it read past the end of the table.
    ASSERT_EQ(dialog.chips.size(), bulk_desk::TOKEN_CHIPS.size());
    auto* grid = dialog.chips.front()->parentWidget()->findChild<QGridLayout*>();
    ASSERT_NE(grid, nullptr);
    for (std::size_t n = 0; n < dialog.chips.size(); ++n) {
        SCOPED_TRACE(n);
        QPushButton* chip = dialog.chips[n];
        // Just the pointer is passed on, without a length, so the texts in the table have to end
        // in a null character.
        const QString token = QString::fromUtf8(bulk_desk::TOKEN_CHIPS[n].token.data());
        EXPECT_EQ(chip->text(), token);
        EXPECT_EQ(chip->toolTip(), QString::fromUtf8(bulk_desk::TOKEN_CHIPS[n].tooltip.data()));
        // Push buttons inside a QDialog are auto-default unless told otherwise, and such a button
        // can take over Enter from the apply button. The chips have to switch this off.
        EXPECT_FALSE(chip->autoDefault());
        // Five chips fill a row, so chip 7 stands in row 1, column 2 (7 / 5 = 1, 7 % 5 = 2).
        EXPECT_EQ(grid->itemAtPosition(static_cast<int>(n) / 5, static_cast<int>(n) % 5)->widget(), chip);

        // A chip inserts into the text that is there. Clearing first makes its token the whole
        // text, so that each chip can be compared on its own.
        dialog.template_input->clear();
        chip->click();
        EXPECT_EQ(dialog.template_input->text(), token);
    }
}

TEST_F(BatchRenameDialogTest, ChipReplacesSelectionAndLeavesCursorBehindToken)
{
    BatchRenameDialog dialog(2);
    dialog.mode_combo->setCurrentIndex(4);
    dialog.show();
    // hasFocus() is true only in the active window, so showing the dialog isn't enough for the
    // focus check below.
    QApplication::setActiveWindow(&dialog);
    dialog.template_input->setText(QStringLiteral("{artist} - {title}"));
    dialog.template_input->setSelection(0, 8);  // "{artist}"
    dialog.chips[6]->click();                  // "{bpm}"
    EXPECT_EQ(dialog.template_input->text(), QStringLiteral("{bpm} - {title}"));
    // "{bpm}" has five characters and replaced the selection at position 0, so the cursor stands
    // at 0 + 5, ready for text behind the token.
    EXPECT_EQ(dialog.template_input->cursorPosition(), 5);
    // click() from code doesn't move the focus by itself, and this test doesn't focus the field
    // either. The chip's handler has to put it there, so that the user can go on typing.
    EXPECT_TRUE(dialog.template_input->hasFocus());
    EXPECT_EQ(dialog.mode_combo->currentIndex(), 4);
}

TEST_F(BatchRenameDialogTest, BuilderRunsOncePerChangeAsWired)
{
    // Declared before the dialog because the builder holds a reference to it and the dialog calls
    // the builder while it is being constructed.
    int calls = 0;
    BatchRenameDialog dialog(2, nullptr, [&calls](const metadata::BatchRenameSpec&) {
        ++calls;
        return std::vector<PreviewPair>{{"a.mp3", "b.mp3"}};
    });
    EXPECT_EQ(calls, 1) << "opening builds one preview, not one per widget filled";

    // The cases run in order on one dialog, and each must really change its value, since Qt sends
    // no change signal for the value already set: 7 replaces 1, a width of 2 replaces 3. The mode
    // change comes last, so the rest are counted in prefix mode, with most of their rows hidden.
    const struct {
        const char* label;
        std::function<void()> act;
        int calls;
    } cases[] = {
        // The prefix refreshes the preview, then re-applies the mode, which refreshes again.
        {"prefix", [&] { dialog.prefix_input->setText("x"); }, 2},
        {"suffix", [&] { dialog.suffix_input->setText("x"); }, 2},
        {"find", [&] { dialog.find_input->setText("x"); }, 1},
        {"replace", [&] { dialog.replace_input->setText("x"); }, 1},
        {"template", [&] { dialog.template_input->setText("x"); }, 1},
        {"start number", [&] { dialog.start_number->setValue(7); }, 1},
        {"width", [&] { dialog.number_width->setValue(2); }, 1},
        {"key format", [&] { dialog.key_format_combo->setCurrentIndex(1); }, 1},
        {"mode", [&] { dialog.mode_combo->setCurrentIndex(2); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Reset before each action, so that the expected number is the calls caused by that action
        // and not a running total.
        calls = 0;
        c.act();
        EXPECT_EQ(calls, c.calls);
    }
}

TEST_F(BatchRenameDialogTest, PreviewLayoutAndFailures)
{
    // Numbers the pairs from 1, so that the preview text shows which pairs were kept and in which
    // order.
    auto pairs_of = [](int n) {
        std::vector<PreviewPair> pairs;
        for (int i = 1; i <= n; ++i) pairs.emplace_back("old " + std::to_string(i), "new " + std::to_string(i));
        return pairs;
    };
    // Builds the expected text for five pairs: two lines for each pair and a blank line between
    // pairs. The loop ends each pair with a line break, and the one after the fifth pair is taken
    // off again below.
    std::string five;
    for (int i = 1; i <= 5; ++i) {
        five += "Tên hiện tại: old " + std::to_string(i) + "\nTên mới:      new " + std::to_string(i) + "\n";
        if (i < 5) five += "\n";
    }
    five.pop_back();  // no trailing line break
    // The preview shows five pairs at most. Of seven pairs the first five appear, then a blank
    // line and a closing line with the rest, 7 - 5 = 2. An exception thrown by the builder doesn't
    // leave the dialog: its message becomes part of the preview. File names must appear letter for
    // letter, while a preview set as HTML would lose the tags and turn "&amp;" into "&".
    const struct {
        const char* label;
        bulk_desk::PreviewBuilder builder;
        std::string expected;
    } cases[] = {
        {"five pairs", [&](const auto&) { return pairs_of(5); }, five},
        {"seven pairs", [&](const auto&) { return pairs_of(7); }, five + "\n\n… và 2 bài khác"},
        {"none", [](const auto&) { return std::vector<PreviewPair>{}; }, "Không có bài để xem trước."},
        {"failure",
         [](const auto&) -> std::vector<PreviewPair> { throw std::runtime_error("Mã Deckmark không hợp lệ: 13C"); },
         "Không tạo được phần xem trước: Mã Deckmark không hợp lệ: 13C"},
        {"failure without message", [](const auto&) -> std::vector<PreviewPair> { throw std::runtime_error(""); },
         "Không tạo được phần xem trước: "},
        {"file names with markup",
         [](const auto&) { return std::vector<PreviewPair>{{"<b>Bold</b> &amp; co.mp3", "<i>x</i>.mp3"}}; },
         "Tên hiện tại: <b>Bold</b> &amp; co.mp3\nTên mới:      <i>x</i>.mp3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The builder already runs in the constructor, so in the failure cases this line also
        // proves that a throwing builder doesn't stop the dialog from opening.
        BatchRenameDialog dialog(2, nullptr, c.builder);
        EXPECT_EQ(dialog.preview_text->toPlainText().toStdString(), c.expected);
        // A failing builder leaves the dialog usable (with a rule that adds something).
        dialog.mode_combo->setCurrentIndex(4);
        // The mode change has called the builder a second time. The text must be the same as
        // before, neither appended to nor left half cleared.
        EXPECT_EQ(dialog.preview_text->toPlainText().toStdString(), c.expected);
        EXPECT_TRUE(dialog.apply_button->isEnabled());
    }
}

TEST_F(BatchRenameDialogTest, SpecCarriesEveryFieldAsTyped)
{
    BatchRenameDialog dialog(2);
    // The spaces around the texts are part of the rule and must not be trimmed: " - end" without
    // its leading space would stick to the name.
    dialog.prefix_input->setText(QStringLiteral(" [DJ] "));
    dialog.suffix_input->setText(QStringLiteral(" - end"));
    dialog.find_input->setText(QStringLiteral("feat."));
    dialog.replace_input->setText(QStringLiteral("ft."));
    dialog.template_input->setText(QStringLiteral("   "));
    dialog.start_number->setValue(12);
    dialog.number_width->setValue(2);
    dialog.key_format_combo->setCurrentIndex(1);

    // Starts from the defaults of BatchRenameSpec and sets just what was changed above. The
    // comparison covers the entire rule, so a field the dialog fills differently from its default
    // shows up too.
    metadata::BatchRenameSpec expected;
    expected.mode = "prefix";
    expected.prefix = " [DJ] ";
    expected.suffix = " - end";
    expected.find = "feat.";
    expected.replace = "ft.";
    expected.template_ = "   ";
    expected.start_number = 12;
    expected.number_width = 2;
    expected.key_format = "musical";
    EXPECT_EQ(dialog.spec(), expected);

    // Entry i of the combo box must give the id of entry i of MODES. If the two orders drift
    // apart, the user picks one mode and gets another.
    for (int i = 0; i < 5; ++i) {
        dialog.mode_combo->setCurrentIndex(i);
        EXPECT_EQ(dialog.spec().mode, std::string(bulk_desk::MODES[i].id));
    }
}

// The preview the window builds: the real planner over files on disk, with tags read from them.
TEST_F(BatchRenameDialogTest, PreviewShowsThePlannersNames)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    std::vector<models::TrackResult> records;
    // Seven files are two more than the preview shows, so the closing line appears as well.
    for (int i = 1; i <= 7; ++i) {
        const QString path = QDir(dir.path()).filePath(QStringLiteral("Song %1.wav").arg(i));
        ASSERT_TRUE(dialog_fixtures::write_silent_wav(path));
        ASSERT_TRUE(dialog_fixtures::tag_wav(path, {.title = "Title " + std::to_string(i), .artist = "Artist"}));
        records.push_back(models::TrackResult{.path = path.toStdString(), .original_path = path.toStdString()});
        // The analysis values live in the record, while title and artist were written to the
        // file's tags. A name with {bpm} and one with {title} therefore draw on different sources.
        records.back().bpm = 128.0;
        records.back().camelot = "8A";
        records.back().musical_key = "A Minor";
        records.back().energy = 7;
    }
    std::vector<models::TrackResult*> pointers;
    // Pointers are taken only now that the vector is complete. A push_back after that could move
    // the records and leave the pointers dangling.
    for (auto& record : records) pointers.push_back(&record);
    // Keeps a reference to the pointers, which is valid because both vectors are declared before
    // the dialog and so outlive it.
    auto builder = [&pointers](const metadata::BatchRenameSpec& spec) {
        std::vector<PreviewPair> pairs;
        for (const auto& planned : metadata::plan_batch_rename(pointers, spec)) {
            pairs.emplace_back(QFileInfo(QString::fromStdString(planned.track->path)).fileName().toStdString(),
                               QFileInfo(QString::fromStdString(planned.path)).fileName().toStdString());
        }
        return pairs;
    };

    BatchRenameDialog dialog(7, nullptr, builder);
    // Reads the new names back out of the preview text. "Tên mới:" is 8 characters and 6 spaces
    // follow, so the name begins at position 14; a change to that spacing in the dialog must be
    // repeated here. At most five names come back, since the preview shows no more.
    auto new_names = [&dialog] {
        QStringList names;
        for (const QString& line : dialog.preview_text->toPlainText().split('\n')) {
            if (line.startsWith(QStringLiteral("Tên mới:      "))) names << line.mid(14);
        }
        return names;
    };
    // Still prefix mode with no prefix typed, so the planner gives back the name the file already
    // has.
    const QString text_before = dialog.preview_text->toPlainText();
    EXPECT_TRUE(text_before.startsWith(QStringLiteral("Tên hiện tại: Song 1.wav\nTên mới:      Song 1.wav")))
        << text_before.toStdString();
    EXPECT_TRUE(text_before.endsWith(QStringLiteral("… và 2 bài khác")));

    // Choosing the preset also switches to template mode, so no separate mode change is needed.
    // The BPM of 128.0 appears as "128", and the file's extension stays at the end.
    dialog.preset_combo->setCurrentIndex(2);  // {key} - {bpm} - {filename}
    EXPECT_EQ(new_names().front(), QStringLiteral("8A - 128 - Song 1.wav"));
    dialog.key_format_combo->setCurrentIndex(1);
    // The template is unchanged; the other key format takes the record's musical key instead of
    // "8A".
    EXPECT_EQ(new_names().front(), QStringLiteral("A Minor - 128 - Song 1.wav"));

    dialog.template_input->setText(QStringLiteral("{artist} - {title}"));
    // Index 1 is the second track, which shows that tags are read for each file and not once for
    // the batch.
    EXPECT_EQ(new_names().at(1), QStringLiteral("Artist - Title 2.wav"));
    dialog.template_input->clear();
    dialog.template_input->setFocus();
    dialog.chips[1]->click();  // {title}
    EXPECT_EQ(new_names().at(0), QStringLiteral("Title 1.wav"));

    dialog.mode_combo->setCurrentIndex(3);
    dialog.start_number->setValue(9);
    dialog.number_width->setValue(2);
    // The numbers count up from 9 and are padded to two digits: 09, then 10. The template field
    // still holds "{title}" from the chip, and the names carry the title, not "Song 1".
    EXPECT_EQ(new_names().mid(0, 2), (QStringList{QStringLiteral("09 - Title 1.wav"), QStringLiteral("10 - Title 2.wav")}));
}

// Enter in a text field presses the apply button (the dialog's default), never a chip.
TEST_F(BatchRenameDialogTest, EnterInATextFieldAccepts)
{
    // Pointers to members let one table serve all cases, although each case builds a new dialog
    // whose widgets don't exist yet when the table is made.
    const struct {
        const char* label;
        int mode;
        QLineEdit* BatchRenameDialog::*field;
    } cases[] = {{"prefix", 0, &BatchRenameDialog::prefix_input},
                 {"find", 2, &BatchRenameDialog::find_input},
                 {"template", 4, &BatchRenameDialog::template_input}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        BatchRenameDialog dialog(2);
        dialog.mode_combo->setCurrentIndex(c.mode);
        dialog.show();
        QApplication::setActiveWindow(&dialog);
        QLineEdit* field = dialog.*c.field;
        field->setFocus();
        QTest::keyClicks(field, QStringLiteral("x"));  // a rule with nothing typed has nothing to apply
        // Taken after the x was typed, because in the template case that key changes this very
        // text. A difference after Enter can then come only from a chip.
        const QString template_before = dialog.template_input->text();
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        EXPECT_TRUE(dialog.apply_button->isDefault());
        QTest::keyClick(field, Qt::Key_Return);
        EXPECT_EQ(accepted.count(), 1);
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(dialog.template_input->text(), template_before) << "a chip took the Enter";
    }
}

// Every key typed into a field stays there, and the field keeps the focus while the rows
// around it follow the text (the key format row comes with "{key}"); Enter then accepts the
// whole text.
TEST_F(BatchRenameDialogTest, TypedKeysStayInTheFieldBeingTyped)
{
    // One text field with the mode that shows it and the member of the rule its text must arrive
    // in, so that the test can follow the keys from the widget to the result.
    struct Field {
        const char* label;
        int mode;
        QLineEdit* BatchRenameDialog::*field;
        std::string metadata::BatchRenameSpec::*rule;
        QLineEdit* BatchRenameDialog::*first;  // typed into before, so that the rule is whole
    };
    const Field fields[] = {
        {"prefix", 0, &BatchRenameDialog::prefix_input, &metadata::BatchRenameSpec::prefix, nullptr},
        {"suffix", 1, &BatchRenameDialog::suffix_input, &metadata::BatchRenameSpec::suffix, nullptr},
        {"find", 2, &BatchRenameDialog::find_input, &metadata::BatchRenameSpec::find, nullptr},
        {"replace", 2, &BatchRenameDialog::replace_input, &metadata::BatchRenameSpec::replace,
         &BatchRenameDialog::find_input},
        {"template", 4, &BatchRenameDialog::template_input, &metadata::BatchRenameSpec::template_, nullptr},
    };
    // Three kinds of text: plain ASCII, letters beyond ASCII, which take the other branch of
    // type_keys(), and tokens, whose "{Key}" makes a row appear in the middle of typing. All end
    // in a space, which has to reach the rule.
    const QString typed[] = {QStringLiteral("DJ Khoa - "), QStringLiteral("Sài Gòn Đêm (Remix) "),
                             QStringLiteral("{Key} - {bpm} - ")};
    for (const Field& f : fields) {
        for (const QString& keys : typed) {
            SCOPED_TRACE(std::string(f.label) + " ← " + keys.toStdString());
            BatchRenameDialog dialog(26);
            dialog.mode_combo->setCurrentIndex(f.mode);
            show_active(dialog);
            // A replacement without a text to find leaves the apply button off, and the Enter
            // below would then accept nothing.
            if (f.first != nullptr) {
                QTest::mouseClick(dialog.*f.first, Qt::LeftButton);
                type_keys(QStringLiteral("Đêm"));
            }
            QLineEdit* field = dialog.*f.field;
            QTest::mouseClick(field, Qt::LeftButton);
            ASSERT_EQ(QApplication::focusWidget(), field);
            // A mouse click puts the cursor where it lands, and the template field already holds
            // text. End moves the cursor behind it, so that the expected text is simply the old
            // text plus the keys.
            press(Qt::Key_End);
            const QString whole = field->text() + keys;
            type_keys(keys);
            EXPECT_EQ(field->text(), whole);
            EXPECT_EQ(QApplication::focusWidget(), field);
            // Only the prefix and suffix texts bring the key format row; the template always has it.
            const bool key_format = f.mode == 4 || (f.mode <= 1 && keys.contains(QStringLiteral("{Key}")));
            EXPECT_EQ(row_shown(dialog, "key_format"), key_format);

            QSignalSpy accepted(&dialog, &QDialog::accepted);
            press(Qt::Key_Return);
            EXPECT_EQ(accepted.count(), 1);
            // Read after the dialog was accepted: closing it must not lose or trim what was typed.
            EXPECT_EQ(dialog.spec().*f.rule, whole.toStdString());
        }
    }
}

// A rule that adds nothing renames nothing: the apply button is off and Enter does not accept.
TEST_F(BatchRenameDialogTest, ApplyIsOffWhileTheRuleAddsNothing)
{
    using FieldOf = QWidget* (*)(BatchRenameDialog&);
    // Lambdas without captures turn into plain function pointers and return QWidget*, so the line
    // edits and the spin box fit in one table.
    const FieldOf prefix = [](BatchRenameDialog& d) -> QWidget* { return d.prefix_input; };
    const FieldOf suffix = [](BatchRenameDialog& d) -> QWidget* { return d.suffix_input; };
    const FieldOf find = [](BatchRenameDialog& d) -> QWidget* { return d.find_input; };
    const FieldOf replace = [](BatchRenameDialog& d) -> QWidget* { return d.replace_input; };
    const FieldOf start = [](BatchRenameDialog& d) -> QWidget* { return d.start_number; };
    const FieldOf templ = [](BatchRenameDialog& d) -> QWidget* { return d.template_input; };
    const struct {
        const char* label;
        int mode;
        FieldOf field;
        QString keys;
        bool on;
        bool pasted = false;  // text no key types: put on the clipboard and pasted with Ctrl+V
    } cases[] = {
        {"empty prefix", 0, prefix, "", false},
        {"blank prefix", 0, prefix, "  ", false},
        {"prefix", 0, prefix, "[DJ]", true},
        {"prefix typed and erased", 0, prefix, "x\b", false},
        {"invisible prefix", 0, prefix, QStringLiteral("\u200B\u2060\uFEFF"), false, true},
        {"invisible text around a prefix", 0, prefix, QStringLiteral("\u200B[DJ]"), true, true},
        {"prefix of the name alone", 0, prefix, "{filename}", false},
        {"prefix around the name", 0, prefix, "DJ Khoa - {filename}", true},
        {"empty suffix", 1, suffix, "", false},
        {"suffix", 1, suffix, " - ZELVAR", true},
        {"suffix of the name alone", 1, suffix, " {Filename} ", false},
        {"nothing to find", 2, replace, "Mix", false},
        {"find", 2, find, "Remix", true},
        {"number", 3, start, "", true},
        {"template", 4, templ, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        BatchRenameDialog dialog(1);
        dialog.mode_combo->setCurrentIndex(c.mode);
        show_active(dialog);
        QTest::mouseClick(c.field(dialog), Qt::LeftButton);
        if (c.pasted) {
            QApplication::clipboard()->setText(c.keys);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_V, Qt::ControlModifier);
            // The cast holds because the pasted cases all use the prefix field, a QLineEdit. The
            // check makes sure that the characters did arrive; if the field had dropped them, the
            // case would test an ordinary empty prefix.
            ASSERT_EQ(static_cast<QLineEdit*>(c.field(dialog))->text(), c.keys);
        } else {
            type_keys(c.keys);
        }
        EXPECT_EQ(dialog.apply_button->isEnabled(), c.on);
        EXPECT_EQ(dialog.apply_button->text(), QStringLiteral("Đổi tên 1 bài"));
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        // Enter goes to the field just clicked. With the button off the dialog must stay open, so
        // no accepted signal may come.
        press(Qt::Key_Return);
        EXPECT_EQ(accepted.count(), c.on ? 1 : 0);
    }
}

TEST_F(BatchRenameDialogTest, EscapeAndCancelReject)
{
    for (const bool escape : {true, false}) {
        SCOPED_TRACE(escape);
        BatchRenameDialog dialog(2);
        dialog.show();
        QApplication::setActiveWindow(&dialog);
        QSignalSpy rejected(&dialog, &QDialog::rejected);
        if (escape) {
            // The line edit doesn't use Escape itself, so the key passes up to the dialog, which
            // rejects. This covers the usual case of a user leaving while in a text field.
            QTest::keyClick(dialog.prefix_input, Qt::Key_Escape);
        } else {
            dialog.cancel_button->click();
        }
        EXPECT_EQ(rejected.count(), 1);
        EXPECT_EQ(dialog.cancel_button->text(), QStringLiteral("Hủy"));
    }
}

}  // namespace
