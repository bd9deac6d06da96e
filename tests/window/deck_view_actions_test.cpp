// The file actions of the offscreen window on generated audio files, with stand-ins for the
// message boxes, file choosers and editing dialogs. Tags are read back with ffprobe. A failure
// in the middle of a multi-file action is made by a file that cannot take the step (a damaged
// file, a folder where a file should be) or through the file operations' fault hook; either
// way each file must end untouched or completely handled.

#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMediaPlayer>
#include <QMessageBox>
#include <QMap>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "dialogs/bulk_desk.h"
#include "dialogs/tag_sheet.h"
#include "jobs/worker.h"
#include "records/history.h"
#include "scan/quality.h"
#include "tags/file_ops.h"
#include "tags/tag_fixtures.h"
#include "widgets/widgets.h"
#include "support/wait.h"
#include "window/deck_view.h"
#include "window_fixture.h"

namespace {

using deck_view::DeckView;

// One question the window asked, with the button that Enter would press, so a test can check that
// a destructive question defaults to No.
struct Asked {
    QString title;
    QString text;
    QMessageBox::StandardButton default_button;
};

// Runs the real window on real files while each box, chooser and editing dialog is answered from
// the fields at the end of the class. A test sets the answers, calls an action, then compares the
// list, the files and the logs. `warnings` and `infos` come from the base fixture. Several tests
// depend on `answer` starting as Yes.
class ActionsTest : public window_test::WindowTest {
   protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        ASSERT_TRUE(folder.isValid());
        // Adding saves the list; each test starts on an empty one, not the last test's.
        const QString saved_list = window_test::sandbox().path() + QStringLiteral("/history.json");
        for (const QString& file : {saved_list, saved_list + QStringLiteral(".bak")}) QFile::remove(file);
        open_window();
    }
    // The hook is set through a free function and so is not tied to one window. A test that stops
    // early at an ASSERT would otherwise leave its injected failure to the next one.
    void TearDown() override { file_ops::_set_fault_hook({}); }

    // A window whose questions, choosers and missing-file boxes are answered by the fields below.
    void open_window()
    {
        view = make_window();
        // The saved list has to be in before a test adds tracks or reads records; list_as_restored
        // looks for its keys straight after this.
        view->wait_for_restore();
        // No analysis run may start under an action: the records here are set by hand.
        view->actions_ui.auto_analyze_check->setChecked(false);
        DeckView::ActionDialogs dialogs;
        dialogs.ask = [this](QWidget*, QMessageBox::Icon, const QString& title, const QString& text,
                             QMessageBox::StandardButton default_button) {
            // The question is logged first, then `while_asked` runs, and `answer` is read last.
            // Changes made in `while_asked` therefore come after the question's text was drawn up
            // but before the action goes on, and they can even change the answer.
            asked.append({title, text, default_button});
            if (while_asked) while_asked();
            return answer;
        };
        dialogs.critical = [this](QWidget*, const QString& title, const QString& text) {
            criticals.append({title, text});
        };
        dialogs.get_text = [this](QWidget*, const QString&, const QString& label,
                                  const QString& text) -> std::optional<QString> {
            // Label and suggested text are kept joined by "|". An unset `typed` stands for a
            // cancelled input.
            text_labels << label + QStringLiteral("|") + text;
            return typed;
        };
        dialogs.choose_folder = [this](QWidget*, const QString&, const QString&) { return chosen_path; };
        dialogs.save_file = [this](QWidget*, const QString&, const QString&, const QString&) { return chosen_path; };
        // With no `run_dialog` set a dialog counts as cancelled, so an unexpected one changes
        // nothing and does not block the test.
        dialogs.run_dialog = [this](QDialog& dialog) { return run_dialog ? run_dialog(dialog) : QDialog::Rejected; };
        view->set_action_dialogs(dialogs);
        DeckView::ImportDialogs import_dialogs;
        import_dialogs.question = [](QWidget*, const QString&, const QString&, QMessageBox::StandardButtons,
                                     QMessageBox::StandardButton) { return QMessageBox::No; };
        import_dialogs.relocate_choice = [this](QWidget*, const QString& path) {
            relocation_offers << path;
            return -1;  // cancel: the file is not looked for
        };
        import_dialogs.open_files = [](QWidget*, const QString&, const QString&, const QString&) {
            return QStringList();
        };
        import_dialogs.open_file = [](QWidget*, const QString&, const QString&, const QString&) { return QString(); };
        import_dialogs.choose_folder = [](QWidget*, const QString&, const QString&) { return QString(); };
        view->set_import_dialogs(import_dialogs);
    }
    // Lists `paths` as a track kept from an earlier session comes back: under the path it was
    // saved with, so a link stays a link (adding resolves it to its target). The window is
    // opened again on the saved list with these records after its own.
    void list_as_restored(const QStringList& paths)
    {
        // The records and the history path are copied out while the window still exists. It is
        // closed before the file is written, so that no save of the old window can land on top of
        // the added records.
        std::vector<models::TrackResult> records = view->_list_saving->_history_records();
        const std::string history_file = view->history_path.toStdString();
        for (const QString& path : paths)
            records.push_back(models::TrackResult{.path = path.toStdString(), .original_path = path.toStdString()});
        view.reset();
        history::save_history(history_file, records);
        open_window();
        for (const QString& path : paths) ASSERT_TRUE(view->results.contains(path)) << path.toStdString();
    }

    // A short MP3 with a title tag, named `name` in the test folder.
    QString audio(const QString& name, const QString& title = QStringLiteral("Original Title"))
    {
        const QString path = folder.filePath(name);
        // A test that uses the same name again gets a new file, not one with the tags left by an
        // earlier case.
        QFile::remove(path);
        const std::string made = tag_fixtures::make_audio(folder.path(), name, "-c:a libmp3lame -b:a 64k", 0.3);
        EXPECT_FALSE(made.empty());
        // An empty `title` leaves the file without a title tag, which the track editor test needs
        // to tell a shown file name from a stored title.
        if (!title.isEmpty()) metadata::write_metadata_patch(path.toStdString(), {{"title", title.toStdString()}});
        return path;
    }
    // Has an audio file's name but no audio in it, so writing tags into it fails. The tests
    // compare the exact text afterwards to see that a failed action did not change a byte.
    QString damaged(const QString& name)
    {
        const QString path = folder.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write("this is no audio at all");
        return path;
    }
    // A missing file gives "<missing>" and not an empty array, so a file that was lost does not
    // pass for one that is empty.
    static QByteArray bytes(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    void add(const QStringList& paths) { view->add_paths(paths); }
    // A listed track whose file is not on disk, under `name` in the test folder.
    QString list_missing(const QString& name)
    {
        const QString path = folder.filePath(name);
        EXPECT_FALSE(QFileInfo::exists(path));
        // Stored in the list and then drawn as a row, by hand and in that order, because the row
        // is made from the stored record. No file is made, so its key is the one trace of the
        // name.
        view->results.insert(path,
                             models::TrackResult{.path = path.toStdString(), .original_path = path.toStdString()});
        view->_append_row(*view->results.find(path));
        return path;
    }
    // Gives the list's own record, so assigning to it changes the track. An unknown key fails the
    // test but returns a shared blank record, so the remaining checks run without a null pointer.
    models::TrackResult& record(const QString& key)
    {
        models::TrackResult* found = view->results.find(key);
        EXPECT_NE(found, nullptr) << key.toStdString();
        static models::TrackResult none;
        return found ? *found : none;
    }
    // Fills in by hand what an analysis would leave. The musical key is "A Minor" whatever the
    // code, so tests should compare `camelot`. Changing the record does not draw it, hence the
    // explicit redraw of its row.
    void analyse(const QString& key, double bpm = 128.0, const char* code = "8A", int energy = 7)
    {
        models::TrackResult& r = record(key);
        r.bpm = bpm;
        r.bpm_type = "Straight";
        r.camelot = code;
        r.musical_key = "A Minor";
        r.energy = energy;
        view->_render_row(view->row_by_path.value(key), r);
    }
    // Each row is added to the selection through the selection model, so several keys end up
    // selected together, hidden rows included. An empty list clears the selection.
    void select(const QStringList& keys)
    {
        view->table->clearSelection();
        for (const QString& key : keys) {
            ASSERT_TRUE(view->row_by_path.contains(key)) << key.toStdString();
            const int row = view->row_by_path.value(key);
            view->table->selectionModel()->select(view->table->model()->index(row, 0),
                                                  QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }
    // Every row's key maps to its row number, and every key is listed.
    void expect_consistent_rows()
    {
        // Equal sizes together with each row mapping back to its own number rule out stale keys
        // and two keys on one row, which is what a wrong renumbering after a removal would leave.
        EXPECT_EQ(view->row_by_path.size(), view->table->rowCount());
        for (int row = 0; row < view->table->rowCount(); ++row) {
            const QString key = view->_row_key(row);
            EXPECT_EQ(view->row_by_path.value(key, -1), row) << key.toStdString();
            EXPECT_TRUE(view->results.contains(key)) << key.toStdString();
        }
    }
    QString status() const { return view->status_label->text(); }
    // The names are alternatives, tried in order, because containers store the same value under
    // different keys: the musical key may be read back as "tkey" or as "initialkey". The empty
    // result does not tell a missing tag from an empty one.
    static std::string tag(const QString& path, std::initializer_list<const char*> names)
    {
        const auto tags = tag_fixtures::probe_tags(path.toStdString());
        for (const char* name : names)
            if (const auto it = tags.find(name); it != tags.end()) return it->second;
        return "";
    }

    // Declared before the window so that it is destroyed after it: the files are still there while
    // the window closes.
    QTemporaryDir folder;
    std::unique_ptr<DeckView> view;
    QList<Asked> asked;
    QList<std::pair<QString, QString>> criticals;
    QStringList text_labels;
    QMessageBox::StandardButton answer = QMessageBox::Yes;
    std::function<void()> while_asked;  // runs while a question is open, as the user could act
    std::optional<QString> typed;
    QString chosen_path;
    std::function<int(QDialog&)> run_dialog;
    QStringList relocation_offers;  // paths the missing-file box was shown for
};

TEST_F(ActionsTest, RetagWritesEachAnalysedTrackAndReportsTheOneThatFails)
{
    const QString a = audio("a.mp3"), b = damaged("b.mp3"), c = audio("c.mp3");
    const QString plain = audio("unanalysed.mp3");
    add({a, b, c, plain});
    for (const QString& key : {a, b, c}) analyse(key);
    select({a, b, c, plain});

    // Four rows are selected but the question counts 3, since `plain` has no analysis to write.
    // This first pass answers No and checks that a.mp3 got no key.
    answer = QMessageBox::No;
    view->tag_selected();
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].title, "Xác nhận ghi tag");
    EXPECT_EQ(asked[0].text,
              "Ghi Key/BPM và Kivo Energy vào " + view->sidebar_ui.energy_target_combo->currentText() + " của 3 file?");
    EXPECT_EQ(tag(a, {"tkey", "initialkey"}), "") << "No writes nothing";

    answer = QMessageBox::Yes;
    view->tag_selected();
    EXPECT_EQ(status(), "Đã ghi tag 2 file");
    // The failure of b.mp3, which is between these two in the selection, must not stop the batch:
    // c.mp3 is written as well, and both lose their pending mark.
    for (const QString& key : {a, c}) {
        EXPECT_EQ(tag(key, {"tkey", "initialkey"}), "8A");
        EXPECT_EQ(tag(key, {"tbpm", "bpm"}), "128");
        EXPECT_EQ(record(key).status, "Da ghi tag");
        EXPECT_FALSE(view->_pending_file_changes.contains(key));
    }
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_EQ(warnings[0].first, "Một số file chưa xử lý được");
    EXPECT_TRUE(warnings[0].second.startsWith("b.mp3: ")) << warnings[0].second.toStdString();
    // No line break means a single error line: the unanalysed track is left out silently and is
    // not reported as a failure.
    EXPECT_FALSE(warnings[0].second.contains('\n'));
    // The change that could not be written stays marked, so it can be tried again, and the file
    // keeps its exact bytes.
    EXPECT_TRUE(view->_pending_file_changes.contains(b));
    EXPECT_EQ(bytes(b), "this is no audio at all");

    select({plain});
    view->tag_selected();
    EXPECT_EQ(infos.last().second, "Hãy chọn ít nhất một bài đã phân tích.");
}

TEST_F(ActionsTest, RemovingAllTagsAsksWithNoAsDefault)
{
    const QString a = audio("a.mp3");
    add({a});
    analyse(a);
    select({a});
    answer = QMessageBox::No;
    view->remove_all_tags_selected();
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].default_button, QMessageBox::No);
    EXPECT_EQ(asked[0].text,
              "Xóa toàn bộ metadata (Title, Artist, Artwork, Key, BPM, Kivo Energy…) khỏi 1 "
              "file?\nWaveform không bị thay đổi.");
    EXPECT_EQ(tag(a, {"title"}), "Original Title");
    answer = QMessageBox::Yes;
    view->remove_all_tags_selected();
    EXPECT_EQ(tag(a, {"title"}), "");
    EXPECT_EQ(record(a).status, "Đã xóa toàn bộ tag");
    EXPECT_EQ(record(a).camelot, "8A") << "the record keeps its analysis";
    EXPECT_EQ(status(), "Đã xóa tag 1 file");
    // With nothing selected the action returns before it asks; an empty selection must not lead to
    // a question about 0 files.
    view->table->clearSelection();
    asked.clear();
    view->remove_all_tags_selected();
    EXPECT_TRUE(asked.isEmpty());
}

TEST_F(ActionsTest, TypedFileNames)
{
    // On disk but not in the list, so the "name taken" case is decided by the file system. The
    // test of listed names further down covers the other side.
    audio("Taken.mp3");
    // The suffix is added to whatever is typed, so "Two.mp3" ends as "Two.mp3.mp3". "Song" for
    // song.mp3 differs in letter case alone and must not be refused as a clash with itself. In the
    // refused cases `expected_file` is the old name.
    struct Case {
        const char* label;
        QString file;
        QString typed;
        QString expected_file;  // the record's file name afterwards
        QString warning;        // empty: none
    } cases[] = {
        {"blanks trimmed", "Old.mp3", "  My Song  ", "My Song.mp3", ""},
        {"suffix always added", "Two.mp3", "Two.mp3", "Two.mp3.mp3", ""},
        {"letter case only", "song.mp3", "Song", "Song.mp3", ""},
        {"name taken", "Three.mp3", "Taken", "Three.mp3", "Đã có file trùng tên: Taken.mp3"},
        {"forbidden character", "Four.mp3", "a/b", "Four.mp3",
         "Tên file không được chứa < > : \" / \\ | ? * hoặc kết thúc bằng dấu chấm."},
        {"empty", "Five.mp3", "   ", "Five.mp3", "Tên bài nhạc không được để trống."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const QString path = audio(c.file);
        add({path});
        select({path});
        warnings.clear();
        typed = c.typed;
        view->edit_selected_filename();
        const QString now = folder.filePath(c.expected_file);
        EXPECT_TRUE(view->results.contains(now)) << now.toStdString();
        EXPECT_TRUE(QFileInfo(now).isFile());
        if (c.warning.isEmpty()) {
            EXPECT_TRUE(warnings.isEmpty());
            EXPECT_EQ(status(), "Đã sửa tên: " + c.expected_file);
            EXPECT_EQ(view->detail_ui.track_title->text(), c.expected_file);
        } else {
            ASSERT_EQ(warnings.size(), 1);
            EXPECT_EQ(warnings[0].first, "Không sửa được tên");
            EXPECT_EQ(warnings[0].second, c.warning);
        }
        expect_consistent_rows();
    }
    // The input offers the stem without the suffix, as its label says, so the user does not type
    // the suffix a second time.
    EXPECT_EQ(text_labels.first(), "Tên file mới (giữ nguyên .mp3):|Old");

    // A link in the list is renamed as the link; the record follows the link's new name.
    const QString target = audio("Target.mp3");
    const QString link = folder.filePath("Link.mp3");
    ASSERT_EQ(::symlink(target.toUtf8().constData(), link.toUtf8().constData()), 0);
    list_as_restored({link});
    select({link});
    typed = QStringLiteral("Renamed Link");
    view->edit_selected_filename();
    const QString renamed = folder.filePath("Renamed Link.mp3");
    // Had the rename followed the link, Target.mp3 would be gone and the new name would be a plain
    // file. All three are checked: the key, the link and the untouched target.
    EXPECT_TRUE(view->results.contains(renamed));
    EXPECT_TRUE(QFileInfo(renamed).isSymLink());
    EXPECT_TRUE(QFileInfo(target).isFile());
}

TEST_F(ActionsTest, PatternRenameWritesTagsAndUndoGoesBack)
{
    const QString a = audio("A.mp3");
    // Takes the name the pattern gives A.mp3 at 8A and 128. The question still shows the plain
    // name, as a preview; the free number is settled by the rename itself, which ends at "(2)".
    audio("A - 8A - 128.mp3");
    add({a});
    analyse(a);
    select({a});
    view->rename_selected();
    ASSERT_EQ(asked.size(), 1);
    EXPECT_TRUE(asked[0].text.contains("• A - 8A - 128.mp3\n")) << asked[0].text.toStdString();
    const QString renamed = folder.filePath("A - 8A - 128 (2).mp3");
    EXPECT_TRUE(view->results.contains(renamed));
    EXPECT_EQ(tag(renamed, {"tkey", "initialkey"}), "8A");
    EXPECT_EQ(status(), "Đã đổi tên 1 file");
    EXPECT_FALSE(view->_pending_file_changes.contains(renamed));

    select({renamed});
    // Undo goes back to the record's first name. The second call below finds the track already
    // there and reports 0 files, without a warning or another rename.
    view->undo_selected();
    EXPECT_TRUE(view->results.contains(a));
    EXPECT_TRUE(QFileInfo(a).isFile());
    EXPECT_EQ(record(a).status, "Da khoi phuc ten");
    EXPECT_EQ(status(), "Đã khôi phục 1 file");
    view->undo_selected();
    EXPECT_EQ(status(), "Đã khôi phục 0 file");
    expect_consistent_rows();
}

TEST_F(ActionsTest, PatternRenameTakesTheOptionsAsTheyAreWhenTheQuestionCloses)
{
    const QString a = audio("A.mp3");
    add({a});
    analyse(a);
    select({a});
    // The question runs events: options changed under it are the ones the rename uses.
    while_asked = [this] {
        view->sidebar_ui.zero_pad_check->setChecked(true);
        view->sidebar_ui.write_tags_check->setChecked(false);
    };
    view->rename_selected();
    ASSERT_EQ(asked.size(), 1);
    // The question was drawn up before the options changed, so it shows "8A" while the file ends
    // with "08A". With tag writing switched off meanwhile, the file has no key tag and the change
    // stays pending.
    EXPECT_TRUE(asked[0].text.contains("• A - 8A - 128.mp3\n")) << asked[0].text.toStdString();
    const QString renamed = folder.filePath("A - 08A - 128.mp3");
    ASSERT_TRUE(view->results.contains(renamed));
    EXPECT_EQ(tag(renamed, {"tkey", "initialkey"}), "");
    EXPECT_TRUE(view->_pending_file_changes.contains(renamed));
    EXPECT_EQ(status(), "Đã đổi tên 1 file");
}

// Accepts the batch rename dialog with a prefix.
std::function<int(QDialog&)> rename_with_prefix(const QString& prefix)
{
    // `prefix` is captured by value because the returned function is run long after this call.
    // Casting to a reference throws when the window opens another dialog, so a wrong dialog cannot
    // pass unnoticed.
    return [prefix](QDialog& dialog) {
        auto& rename = dynamic_cast<bulk_desk::BatchRenameDialog&>(dialog);
        rename.mode_combo->setCurrentIndex(0);
        rename.prefix_input->setText(prefix);
        return int(QDialog::Accepted);
    };
}

TEST_F(ActionsTest, BatchRenameFailureMidwayLeavesThatFileAsItWas)
{
    const QString a = audio("a.mp3"), b = audio("b.mp3"), c = audio("c.mp3");
    add({a, b, c});
    select({a, b, c});
    run_dialog = rename_with_prefix("X ");
    // The second rename fails before it touches its file.
    file_ops::_set_fault_hook([calls = 0](std::string_view step, const std::string&) mutable {
        if (step == "renaming" && ++calls == 2) throw std::runtime_error("injected failure");
    });
    view->batch_rename();
    file_ops::_set_fault_hook({});
    EXPECT_EQ(status(), "Đã đổi tên 2 file");
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].second.endsWith(": injected failure"));
    // Which of the three files comes second is left open. The loop therefore counts how many were
    // renamed and checks for each that the list agrees with the disk.
    int renamed = 0, untouched = 0;
    for (const char* name : {"a.mp3", "b.mp3", "c.mp3"}) {
        const QString old_path = folder.filePath(name), new_path = folder.filePath("X " + QString(name));
        // Exactly one of the two names exists, and the list follows it.
        EXPECT_NE(QFileInfo::exists(old_path), QFileInfo::exists(new_path)) << name;
        if (QFileInfo::exists(new_path)) {
            ++renamed;
            EXPECT_EQ(record(new_path).status, "Đã đổi tên hàng loạt");
        } else {
            ++untouched;
            EXPECT_TRUE(view->results.contains(old_path));
        }
    }
    EXPECT_EQ(renamed, 2);
    EXPECT_EQ(untouched, 1);
    expect_consistent_rows();

    // Busy: refused before anything else.
    view->_analysis_queue->active_workers.insert(QStringLiteral("x"), nullptr);
    view->batch_rename();
    EXPECT_EQ(infos.last().second, "Hãy chờ phân tích xong trước khi đổi tên.");
    view->_analysis_queue->active_workers.clear();
}

// A new name too long for a file name is shortened, and the result tells which names were.
TEST_F(ActionsTest, BatchRenameTellsWhichNamesItShortened)
{
    QString prefix;
    for (int i = 0; i < 17; ++i) prefix += QStringLiteral("Đặc Biệt ");
    prefix += QStringLiteral("Mix ");
    // "Đặc Biệt " takes 14 bytes in UTF-8, so 17 of them and "Mix " make 238 + 4 = 242. With
    // "a.mp3" that is 247 bytes; with "longer name.mp3" it is 257, over the 255 a file name may
    // have.
    ASSERT_EQ(prefix.toUtf8().size(), 242);  // with "a.mp3" it fits; with "longer name.mp3" not
    const QString a = audio("a.mp3"), b = audio("longer name.mp3");
    add({a, b});
    select({a, b});
    run_dialog = rename_with_prefix(prefix);
    view->batch_rename();
    EXPECT_TRUE(warnings.isEmpty());
    EXPECT_EQ(status(), "Đã đổi tên 2 file · 1 tên được rút gọn");
    QStringList names = QDir(folder.path()).entryList(QDir::Files);
    // Taking out the name that fitted leaves the shortened one as the single entry. This also
    // shows that neither old name is still there.
    EXPECT_EQ(names.removeAll(prefix + "a.mp3"), 1);
    ASSERT_EQ(names.size(), 1) << names.join(", ").toStdString();
    const QString cut = names.front();
    EXPECT_LE(cut.toUtf8().size(), 255);
    // Without its ".mp3" and with a space after it, the cut name must be the start of the full
    // one, so the cut fell between two words. A cut after "longer" passes with 252 bytes; one
    // inside "name" would not.
    EXPECT_TRUE((prefix + QStringLiteral("longer name.mp3")).startsWith(cut.chopped(4) + u' ')) << cut.toStdString();
    ASSERT_FALSE(infos.isEmpty());
    EXPECT_EQ(infos.last().first, "Tên được rút gọn");
    EXPECT_EQ(infos.last().second,
              QStringLiteral("1 tên mới dài quá 255 byte nên được rút gọn ở ranh giới từ, giữ nguyên phần mở rộng và "
                             "Key/BPM/Kivo Energy:\n\n• ") +
                  cut);
}

// A file deleted while the dialog is open stops the whole run before any file is renamed.
TEST_F(ActionsTest, BatchRenameChecksTheFilesAgainOnceTheDialogCloses)
{
    const QString a = audio("a.mp3"), b = audio("b.mp3"), c = audio("c.mp3");
    add({a, b, c});
    select({a, b, c});
    // A marker text: if it is still there at the end, the stopped run reported no result of its
    // own.
    view->status_label->setText(QStringLiteral("before"));
    // The file is removed before the dialog is accepted, so the check made before the dialog
    // opened still passed. A second check after it has to find the loss.
    run_dialog = [b, accept = rename_with_prefix("X ")](QDialog& dialog) {
        QFile::remove(b);
        return accept(dialog);
    };
    view->batch_rename();
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_EQ(warnings[0].first, "Không thể đổi tên");
    EXPECT_EQ(warnings[0].second, "Một số file không còn tồn tại:\nb.mp3: không tìm thấy file");
    for (const QString& path : {a, c}) {
        EXPECT_TRUE(QFileInfo(path).isFile());
        EXPECT_TRUE(view->results.contains(path));
    }
    // Neither a.mp3 nor c.mp3 was renamed, so the check covers every chosen file before the first
    // rename and not each file as its turn comes.
    EXPECT_EQ(QDir(folder.path()).entryList({"X *"}, QDir::Files), QStringList());
    EXPECT_EQ(status(), "before");
}

// The player lets go of a file before it is renamed, and ends empty; a file it holds that is
// not renamed keeps its place in the player.
TEST_F(ActionsTest, BatchRenameEmptiesThePlayerBeforeRenamingItsFile)
{
    const QString a = audio("a.mp3"), b = audio("b.mp3"), c = audio("c.mp3"), other = audio("other.mp3");
    add({a, b, c, other});
    ASSERT_NE(view->_preview_player->player, nullptr);
    QMap<QString, std::pair<QString, QMediaPlayer::PlaybackState>> at_rename;  // file -> player source, state
    // The hook runs as a file is about to be renamed, so it catches what the player held at that
    // moment. Looking after the batch could not tell whether the player was emptied before or
    // after the rename.
    file_ops::_set_fault_hook([&](std::string_view step, const std::string& path) {
        if (step == "renaming")
            at_rename.insert(QString::fromStdString(path),
                             {view->_preview_player->player->source().toLocalFile(), view->_preview_player->player->playbackState()});
    });
    run_dialog = rename_with_prefix("X ");

    view->_preview_player->player->setSource(QUrl::fromLocalFile(a));
    select({a, b});
    view->batch_rename();
    // This has to come first: indexing the map with a missing key would add a blank entry with an
    // empty source and the stopped state, and the two checks below would pass without a rename.
    ASSERT_TRUE(at_rename.contains(a));
    EXPECT_EQ(at_rename[a].first, QString()) << "emptied before the rename";
    EXPECT_EQ(at_rename[a].second, QMediaPlayer::StoppedState);
    EXPECT_TRUE(view->_preview_player->player->source().isEmpty());
    EXPECT_EQ(status(), "Đã đổi tên 2 file");

    // The player now holds a file outside the batch. Renaming c.mp3 must leave that source alone.
    view->_preview_player->player->setSource(QUrl::fromLocalFile(other));
    select({c});
    view->batch_rename();
    EXPECT_EQ(view->_preview_player->player->source().toLocalFile(), other);
    EXPECT_TRUE(QFileInfo(folder.filePath("X c.mp3")).isFile());
}

// A listed track whose file is missing still holds its name: every rename and move checks the
// list before it touches a file, so the file is never renamed onto a key the list then
// refuses, and the missing track keeps pointing at nothing rather than at another's audio.
TEST_F(ActionsTest, ListedNamesAreTakenBeforeAnyFileIsTouched)
{
    QDir(folder.path()).mkdir("crate");
    // The actions answer a held name in two ways. A typed name and an undo ask for one exact name,
    // so they are refused with a warning and the file stays. The pattern rename, the batch rename
    // and the move may choose, so they go on to "(2)".
    struct Case {
        const char* label;
        QString file;     // the track acted on
        QString missing;  // a listed track without a file
        std::function<void(const QString& path)> act;
        QString ends_at;  // where the track's file is afterwards
        QString warning;  // empty: none
        QString status;   // empty: not looked at
    } cases[] = {
        {"typed name", "Song.mp3", "Held.mp3",
         [this](const QString&) {
             typed = QStringLiteral("Held");
             view->edit_selected_filename();
         },
         "Song.mp3", "Đã có file trùng tên: Held.mp3", ""},
        {"pattern rename", "A.mp3", "A - 8A - 128.mp3",
         [this](const QString& path) {
             analyse(path);
             view->rename_selected();
         },
         "A - 8A - 128 (2).mp3", "", "Đã đổi tên 1 file"},
        {"batch rename", "b.mp3", "X b.mp3",
         [this](const QString&) {
             run_dialog = rename_with_prefix("X ");
             view->batch_rename();
         },
         "X b (2).mp3", "", "Đã đổi tên 1 file"},
        {"undo", "Renamed.mp3", "Orig.mp3",
         [this](const QString& path) {
             // Makes the track look like one renamed from Orig.mp3, the name the missing track
             // holds, so the undo has to choose between going back and leaving that name alone.
             record(path).original_path = folder.filePath("Orig.mp3").toStdString();
             view->undo_selected();
         },
         "Renamed.mp3", "Renamed.mp3: Khong the khoi phuc vi file da ton tai: Orig.mp3", "Đã khôi phục 0 file"},
        {"move", "c.mp3", "crate/c.mp3",
         [this](const QString&) {
             chosen_path = folder.filePath("crate");
             view->move_selected_to_folder();
         },
         "crate/c (2).mp3", "", "Đã di chuyển 1 file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const QString path = audio(c.file);
        add({path});
        const QString missing = list_missing(c.missing);
        select({path});
        warnings.clear();
        c.act(path);
        const QString now = folder.filePath(c.ends_at);
        EXPECT_TRUE(QFileInfo(now).isFile()) << now.toStdString();
        // After a move the key may be the canonical path, which differs from the plain one when
        // the test folder is itself reached through a link. Either form is accepted.
        EXPECT_TRUE(view->results.contains(now) || view->results.contains(QFileInfo(now).canonicalFilePath()));
        EXPECT_FALSE(QFileInfo::exists(missing)) << "nothing was renamed onto the missing track's name";
        EXPECT_EQ(record(missing).path, missing.toStdString());
        if (c.warning.isEmpty()) {
            EXPECT_TRUE(warnings.isEmpty()) << (warnings.isEmpty() ? "" : warnings[0].second.toStdString());
        } else {
            ASSERT_EQ(warnings.size(), 1);
            EXPECT_EQ(warnings[0].second, c.warning);
        }
        if (!c.status.isEmpty()) EXPECT_EQ(status(), c.status);
        expect_consistent_rows();
    }
}

TEST_F(ActionsTest, BatchTagsWriteOnlyTickedFieldsAndCheckValuesFirst)
{
    const QString a = audio("a.mp3"), b = damaged("b.mp3"), c = audio("c.mp3");
    add({a, b, c});
    select({a, b, c});
    run_dialog = [](QDialog& dialog) {
        auto& tags = dynamic_cast<bulk_desk::BatchTagDialog&>(dialog);
        // The dialog keeps its boxes and inputs as pairs of a field name and a widget. The box
        // decides what is written; the text alone would be ignored, which is why both are set.
        for (auto& [key, box] : tags.checks)
            if (key == "artist") box->setChecked(true);
        for (auto& [key, input] : tags.inputs)
            if (key == "artist") static_cast<QLineEdit*>(input)->setText("New Artist");
        return int(QDialog::Accepted);
    };
    view->batch_edit_tags();
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].default_button, QMessageBox::No);
    EXPECT_EQ(status(), "Đã sửa TAG hàng loạt cho 2 file");
    for (const QString& key : {a, c}) {
        EXPECT_EQ(tag(key, {"artist"}), "New Artist");
        EXPECT_EQ(tag(key, {"title"}), "Original Title") << "unticked fields stay";
        EXPECT_EQ(record(key).status, "Đã sửa TAG hàng loạt");
    }
    EXPECT_EQ(bytes(b), "this is no audio at all");
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].second.startsWith("b.mp3: "));
    // A text-only edit that failed leaves the track marked as unwritten; the written ones
    // gain no mark.
    EXPECT_TRUE(view->_pending_file_changes.contains(b));
    EXPECT_FALSE(view->_pending_file_changes.contains(a));
    EXPECT_FALSE(view->_pending_file_changes.contains(c));

    // BPM over an analysed and an unanalysed track, with a text field: the unanalysed one
    // fails before anything is written into its file.
    analyse(a, 127.96, "5A", 7);
    // The genre alone could have been written into c.mp3. Comparing all its bytes shows that the
    // missing key and energy are found before the text fields are written, so no half of the edit
    // goes in.
    const QByteArray c_before = bytes(c);
    warnings.clear();
    select({a, c});
    run_dialog = [](QDialog& dialog) {
        auto& tags = dynamic_cast<bulk_desk::BatchTagDialog&>(dialog);
        for (auto& [key, box] : tags.checks)
            if (key == "genre") box->setChecked(true);
        for (auto& [key, input] : tags.inputs)
            if (key == "genre") static_cast<QLineEdit*>(input)->setText("House");
        for (auto& [key, box] : tags.analysis_checks)
            if (key == "bpm") box->setChecked(true);
        for (auto& [key, input] : tags.analysis_inputs)
            if (key == "bpm") static_cast<QDoubleSpinBox*>(input)->setValue(124.0);
        return int(QDialog::Accepted);
    };
    view->batch_edit_tags();
    EXPECT_EQ(status(), "Đã sửa TAG + phân tích hàng loạt cho 1 file");
    // The ticked 124 replaces 127.96 and makes the tempo "Manual"; the key 5A comes from the
    // record's analysis and is written along with it.
    EXPECT_EQ(record(a).bpm, 124.0);
    EXPECT_EQ(record(a).bpm_type, "Manual");
    EXPECT_EQ(record(a).camelot, "5A");
    EXPECT_EQ(tag(a, {"tbpm", "bpm"}), "124");
    EXPECT_EQ(tag(a, {"genre"}), "House");
    EXPECT_EQ(bytes(c), c_before);
    EXPECT_TRUE(view->_pending_file_changes.contains(c));
    EXPECT_FALSE(view->_pending_file_changes.contains(a));
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_EQ(warnings[0].second,
              "c.mp3: Key/BPM/Kivo Energy chưa đủ để ghi. Hãy phân tích trước hoặc tick đủ cả ba trường.");

    // A manual BPM kept in the record though its tags cannot be written: the row shows it.
    const QString d = damaged("d.mp3");
    add({d});
    analyse(d, 127.96, "5A", 7);
    warnings.clear();
    select({d});
    run_dialog = [](QDialog& dialog) {
        auto& tags = dynamic_cast<bulk_desk::BatchTagDialog&>(dialog);
        for (auto& [key, box] : tags.analysis_checks)
            if (key == "bpm") box->setChecked(true);
        for (auto& [key, input] : tags.analysis_inputs)
            if (key == "bpm") static_cast<QDoubleSpinBox*>(input)->setValue(124.0);
        return int(QDialog::Accepted);
    };
    view->batch_edit_tags();
    ASSERT_EQ(warnings.size(), 1);
    // The value the user typed is not lost with the failed write: it stays in the record, marked
    // as pending, and the table must show 124 rather than the analysed tempo.
    EXPECT_EQ(record(d).bpm, 124.0);
    EXPECT_TRUE(view->_pending_file_changes.contains(d));
    EXPECT_EQ(view->table->item(view->row_by_path.value(d), 3)->text(), deck_view::format_bpm_text(124.0));

    // Nothing ticked.
    run_dialog = [](QDialog&) { return int(QDialog::Accepted); };
    view->batch_edit_tags();
    EXPECT_EQ(infos.last().second, "Chưa chọn trường TAG, Key/BPM/Kivo Energy hoặc Cover nào để lưu.");
}

// A bare AAC stream has no place for tags: every tag edit on it is refused with a box that
// says so, the file stays as it was, and nothing is left as a change to save, so the close
// does not ask about a change that can never be written.
TEST_F(ActionsTest, ATagEditRefusedByABareAacStreamLeavesNothingToSave)
{
    const std::string made = tag_fixtures::make_audio(folder.path(), "raw.adts", "-c:a aac -b:a 64k -f adts", 0.5);
    ASSERT_FALSE(made.empty());
    const QString bare = folder.filePath("bare.aac");
    // Encoded as a plain ADTS stream under another suffix and then given the .aac name the window
    // lists it by. The bytes are kept so each refused edit can be compared with the start.
    ASSERT_TRUE(QFile::rename(QString::fromStdString(made), bare));
    const QByteArray original = bytes(bare);
    add({bare});
    ASSERT_TRUE(view->results.contains(bare));
    // Builds the dialog answer for one edit. `fields` is captured by value because the returned
    // function is kept in the table below and run later. Without `with_bpm` the analysis boxes
    // stay unticked, so a text edit and a tempo edit can be tried apart.
    const auto tick = [](std::vector<std::string> fields, bool with_bpm) {
        return [fields, with_bpm](QDialog& dialog) {
            auto& tags = dynamic_cast<bulk_desk::BatchTagDialog&>(dialog);
            for (const std::string& field : fields) {
                for (auto& [key, box] : tags.checks)
                    if (key == field) box->setChecked(true);
                for (auto& [key, input] : tags.inputs)
                    if (key == field) static_cast<QLineEdit*>(input)->setText("New Text");
            }
            for (auto& [key, box] : tags.analysis_checks)
                if (with_bpm && key == "bpm") box->setChecked(true);
            for (auto& [key, input] : tags.analysis_inputs)
                if (with_bpm && key == "bpm") static_cast<QDoubleSpinBox*>(input)->setValue(124.0);
            return int(QDialog::Accepted);
        };
    };
    const struct {
        const char* label;
        std::function<int(QDialog&)> dialog;
        // The last entry has no dialog: writing key and tempo again asks a question, answered Yes,
        // but opens no editor.
        std::function<void()> edit;
    } edits[] = {
        {"batch tags, a text field", tick({"artist"}, false), [&] { view->batch_edit_tags(); }},
        {"batch tags, a tempo only", tick({}, true), [&] { view->batch_edit_tags(); }},
        {"key and tempo written again", {}, [&] { view->tag_selected(); }},
    };
    // Whether or not the analysis left the file's key and tempo as a change to write.
    for (const auto& edit : edits)
        for (const bool pending_before : {false, true}) {
            SCOPED_TRACE(std::string(edit.label) + (pending_before ? ", pending before" : ""));
            // Sets the analysis afresh each round, since the tempo edit may have left 124 in the
            // record. A round must not depend on the one before it.
            analyse(bare);
            if (pending_before)
                view->_pending_file_changes.insert(bare);
            else
                view->_pending_file_changes.remove(bare);
            warnings.clear();
            select({bare});
            run_dialog = edit.dialog;
            edit.edit();
            ASSERT_EQ(warnings.size(), 1);
            EXPECT_TRUE(warnings[0].second.contains(QStringLiteral("AAC trần"))) << warnings[0].second.toStdString();
            EXPECT_EQ(bytes(bare), original);
            // Holds from both starting states: a refused edit adds no mark, and a mark set before
            // is taken off, because this format will not accept the tags later either. The next
            // check asks the same of the question shown on closing.
            EXPECT_FALSE(view->_pending_file_changes.contains(bare));
            EXPECT_TRUE(view->_pending_file_changes.close_question_names(view->results).isEmpty());
        }
}

TEST_F(ActionsTest, BatchTagsRefilterTheSearchOnceTheBatchIsDone)
{
    const QString a = audio("a.mp3"), b = audio("b.mp3"), c = audio("c.mp3");
    add({a, b, c});
    for (const QString& key : {a, b, c}) analyse(key, 128.0, "5A", 7);
    // All three tracks are at 5A, so the search for "9a" hides every row. The batch below runs on
    // hidden rows, which become matches through the edit itself.
    view->search_ui.search_input->setText("9a");
    EXPECT_EQ(view->search_ui.search_count_label->text(), "0 / 3 bài");
    select({a, b});
    run_dialog = [](QDialog& dialog) {
        auto& tags = dynamic_cast<bulk_desk::BatchTagDialog&>(dialog);
        for (auto& [key, box] : tags.analysis_checks)
            if (key == "key") box->setChecked(true);
        for (auto& [key, input] : tags.analysis_inputs)
            if (key == "key") static_cast<QComboBox*>(input)->setCurrentText("9A");
        return int(QDialog::Accepted);
    };
    view->batch_edit_tags();
    EXPECT_EQ(record(a).camelot, "9A");
    // a.mp3 and b.mp3 now match the search text and c.mp3 does not. A batch that did not filter
    // again would still show 0 of 3.
    EXPECT_EQ(view->search_ui.search_count_label->text(), "2 / 3 bài");
    EXPECT_FALSE(view->table->isRowHidden(view->row_by_path.value(a)));
    EXPECT_FALSE(view->table->isRowHidden(view->row_by_path.value(b)));
    EXPECT_TRUE(view->table->isRowHidden(view->row_by_path.value(c)));
}

TEST_F(ActionsTest, BatchCoverRemovesOrAsksForAChoice)
{
    const QString a = audio("a.mp3");
    add({a});
    select({a});
    run_dialog = [](QDialog&) { return int(QDialog::Accepted); };
    view->batch_change_cover();
    // An accepted cover dialog with neither a picture nor a removal changes nothing. The later
    // count of one question shows that this attempt did not ask for confirmation.
    EXPECT_EQ(infos.last().second, "Hãy chọn ảnh mới hoặc bấm Xóa cover.");
    run_dialog = [](QDialog& dialog) {
        dynamic_cast<bulk_desk::BatchTagDialog&>(dialog)._remove_cover();
        return int(QDialog::Accepted);
    };
    view->batch_change_cover();
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].default_button, QMessageBox::No);
    EXPECT_EQ(record(a).status, "Đã thay Cover hàng loạt");
    EXPECT_EQ(status(), "Đã thay Cover cho 1 file");
    // Removing the cover rewrites the file's tags, so the title is read back to see that the
    // others came through.
    EXPECT_EQ(tag(a, {"title"}), "Original Title");
}

// A failed analysis is no write's to undo: whatever file action follows, the track keeps its
// failure mark and reason (and counts as failed after a restart and in the export); only the
// error of an earlier write is cleared by a write that succeeds.
TEST_F(ActionsTest, AFailedAnalysisOutlivesEveryFileAction)
{
    const QString elsewhere = folder.filePath("elsewhere");
    QDir().mkpath(elsewhere);
    // Serves two dialogs. The pointer cast gives null for the track editor, which leads to the
    // other branch, so one function fits both the batch and the single edit.
    const auto set_artist = [](QDialog& dialog) {
        if (auto* tags = dynamic_cast<bulk_desk::BatchTagDialog*>(&dialog)) {
            for (auto& [key, box] : tags->checks)
                if (key == "artist") box->setChecked(true);
            for (auto& [key, input] : tags->inputs)
                if (key == "artist") static_cast<QLineEdit*>(input)->setText("New Artist");
        } else {
            static_cast<tag_sheet::TrackMetadataDialog&>(dialog).artist_input->setText("New Artist");
        }
        return int(QDialog::Accepted);
    };
    struct Case {
        const char* label;
        // Set for the two actions that need an analysis to work with, the tag write and the
        // pattern rename. The others run on a track whose first analysis failed and which has no
        // values.
        bool analysed;                       // the failure was that of a new analysis
        std::function<void()> act;
    };
    const std::vector<Case> cases = {
        {"tag write", true, [&] { view->tag_selected(); }},
        {"tag removal", false, [&] { view->remove_all_tags_selected(); }},
        {"batch tags", false, [&] { run_dialog = set_artist; view->batch_edit_tags(); }},
        {"batch cover", false,
         [&] {
             run_dialog = [](QDialog& dialog) {
                 dynamic_cast<bulk_desk::BatchTagDialog&>(dialog)._remove_cover();
                 return int(QDialog::Accepted);
             };
             view->batch_change_cover();
         }},
        {"batch rename", false, [&] { run_dialog = rename_with_prefix("X "); view->batch_rename(); }},
        {"track dialog", false, [&] { run_dialog = set_artist; view->edit_selected_tag(); }},
        {"pattern rename", true, [&] { view->rename_selected(); }},
        {"typed name", false, [&] { typed = QStringLiteral("Typed"); view->edit_selected_filename(); }},
        {"move", false, [&] { chosen_path = elsewhere; view->move_selected_to_folder(); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const QString path = audio(QStringLiteral("failed%1.mp3").arg(++n));
        // Several of the actions change the track's key, each in its own way. The keys listed
        // before the track was added are noted, so that afterwards the one key not among them is
        // the track, whatever it is called by then.
        QSet<QString> before;
        for (const auto& entry : view->results.entries()) before.insert(entry.first);
        add({path});
        if (c.analysed) analyse(path);
        record(path).status = c.analysed ? "Lỗi phân tích lại" : "Lỗi";
        record(path).error = "Không giải mã được audio.";
        view->_render_row_of(path, record(path));
        select({path});
        warnings.clear();
        c.act();
        EXPECT_TRUE(warnings.isEmpty()) << (warnings.isEmpty() ? "" : warnings[0].second.toStdString());
        QString now;
        for (const auto& [key, r] : view->results.entries())
            if (!before.contains(key)) now = key;
        ASSERT_FALSE(now.isEmpty());
        EXPECT_EQ(record(now).status, c.analysed ? "Lỗi phân tích lại" : "Lỗi");
        EXPECT_EQ(record(now).error, "Không giải mã được audio.");
        // A failed new analysis still has its earlier values and shows 100%; a track that never
        // had any shows the error word.
        EXPECT_EQ(view->table->item(view->row_by_path.value(now), deck_view::PROGRESS_COLUMN_INDEX)->text(),
                  c.analysed ? "100%" : "Lỗi");
    }

    // The error of a write that did not succeed goes with the next write that does.
    const QString path = audio("half written.mp3");
    add({path});
    analyse(path);
    // This status and error come from a write, not from an analysis. The successful batch edit
    // below replaces the status and empties the error, in contrast to the cases above.
    record(path).status = "Đã phân tích · Tự động sửa chưa đủ";
    record(path).error = "Tag: ổ đĩa đầy";
    select({path});
    run_dialog = set_artist;
    view->batch_edit_tags();
    EXPECT_EQ(record(path).status, "Đã sửa TAG hàng loạt");
    EXPECT_EQ(record(path).error, "");
}

TEST_F(ActionsTest, TrackEditorWritesWhatChangedAndInventsNothing)
{
    // No title tag: the dialog shows the file name, which must not be written back.
    const QString a = audio("Untitled Song.mp3", QString());
    add({a});
    select({a});
    run_dialog = [](QDialog& dialog) {
        static_cast<tag_sheet::TrackMetadataDialog&>(dialog).artist_input->setText("Someone");
        return int(QDialog::Accepted);
    };
    view->edit_selected_tag();
    EXPECT_EQ(tag(a, {"artist"}), "Someone");
    EXPECT_EQ(tag(a, {"title"}), "");
    EXPECT_FALSE(record(a).bpm) << "no BPM 120 for an unanalysed track";
    EXPECT_EQ(record(a).camelot, "");
    EXPECT_FALSE(view->_pending_file_changes.contains(a));
    EXPECT_EQ(status(), "Đã cập nhật metadata: Untitled Song.mp3");

    // A key edit kept in the record alone keeps the tempo analysis and its exact BPM; written
    // into the file, the analysis is the three values the tab shows.
    const struct {
        const char* label;
        bool write;
        double bpm;
        const char* bpm_type;
        const char* key_tag;  // the key tag afterwards
        bool pending;
    } edits[] = {
        {"kept in the record", false, 127.96, "Straight", "", true},
        {"written into the file", true, 128.0, "Manual", "8B", false},
    };
    for (const auto& edit : edits) {
        SCOPED_TRACE(edit.label);
        // Both cases start from the same tempo, key and energy with no pending mark, so the second
        // does not build on the 8B left by the first.
        analyse(a, 127.96, "5A", 7);
        view->_pending_file_changes.remove(a);
        run_dialog = [&edit](QDialog& dialog) {
            auto& editor = static_cast<tag_sheet::TrackMetadataDialog&>(dialog);
            editor.camelot_input->setCurrentText("8B");
            editor.write_analysis_check->setChecked(edit.write);
            return int(QDialog::Accepted);
        };
        view->edit_selected_tag();
        EXPECT_EQ(record(a).camelot, "8B");
        EXPECT_EQ(record(a).bpm, edit.bpm);
        EXPECT_EQ(record(a).bpm_type, edit.bpm_type);
        EXPECT_EQ(record(a).energy, 7);
        EXPECT_EQ(tag(a, {"tkey", "initialkey"}), edit.key_tag);
        // The written tempo is the whole number the tab shows, so 127.96 reaches the file as 128
        // and the record takes 128.0 with it. An `energy` the user did not touch stays at 7 in
        // both cases.
        if (edit.write) EXPECT_EQ(tag(a, {"tbpm", "bpm"}), "128");
        EXPECT_EQ(view->_pending_file_changes.contains(a), edit.pending);
    }

    // Unreadable tags: the dialog is never shown.
    const QString b = damaged("b.mp3");
    add({b});
    select({b});
    // A flag set from inside the dialog function, since a dialog that opened and was cancelled
    // would otherwise look the same as one never opened.
    bool shown = false;
    run_dialog = [&](QDialog&) {
        shown = true;
        return int(QDialog::Rejected);
    };
    view->edit_selected_tag();
    EXPECT_FALSE(shown);
    EXPECT_EQ(warnings.last().first, "Không đọc được metadata");
}

TEST_F(ActionsTest, CopyFailureMidwayLeavesNoPartialCopy)
{
    const QString a = audio("a.mp3"), b = audio("b.mp3"), c = audio("c.mp3");
    add({a, b, c});
    select({a, b, c});
    QTemporaryDir target;
    chosen_path = target.path();
    // The step is "copied", so the second file's data is already in the target folder when the
    // failure comes. The action has to take that copy away again.
    file_ops::_set_fault_hook([calls = 0](std::string_view step, const std::string&) mutable {
        if (step == "copied" && ++calls == 2) throw std::runtime_error("injected failure");
    });
    view->copy_selected_to_folder();
    file_ops::_set_fault_hook({});
    EXPECT_EQ(status(), "Đã sao chép 2 file");
    ASSERT_EQ(warnings.size(), 1);
    // QDir::Hidden matters: a temporary file left under a dotted name would not be in the plain
    // listing. Two entries for three files means no trace of the failed copy.
    const QStringList copied = QDir(target.path()).entryList(QDir::Files | QDir::Hidden);
    EXPECT_EQ(copied.size(), 2) << copied.join(',').toStdString();
    for (const QString& name : copied) EXPECT_EQ(bytes(target.filePath(name)), bytes(folder.filePath(name)));
    EXPECT_EQ(view->results.size(), 3u);

    // Into the track's own folder: a numbered copy beside it; a folder under a regular file fails.
    select({a});
    // Copying into the track's own folder must not touch the original, so the copy takes the next
    // free number, "a (2).mp3".
    chosen_path = folder.path();
    view->copy_selected_to_folder();
    EXPECT_TRUE(QFileInfo(folder.filePath("a (2).mp3")).isFile());
    chosen_path = a;  // a "folder" that is a regular file
    warnings.clear();
    view->copy_selected_to_folder();
    EXPECT_EQ(status(), "Đã sao chép 0 file");
    EXPECT_EQ(warnings.size(), 1);
}

TEST_F(ActionsTest, MoveAcrossFileSystemsFollowsEachFileOrLeavesItWhereItWas)
{
    struct stat here {
    }, shm{};
    // Compares device numbers. When both folders are on one device a move is a plain rename, and
    // the copy-then-remove path this test is about would not run, so the test is skipped.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(folder.path().toUtf8().constData(), &here) != 0 ||
        here.st_dev == shm.st_dev)
        GTEST_SKIP() << "no second file system";
    QTemporaryDir target(QStringLiteral("/dev/shm/zelvar-actions-XXXXXX"));
    const QString a = audio("a.mp3"), b = audio("b.mp3"), c = audio("c.mp3");
    add({a, b, c});
    // Marked before the move, to see below that the pending change goes with the track to its new
    // key.
    view->_pending_file_changes.insert(a);
    select({a, b, c});
    chosen_path = target.path();
    // Throws at the second "placed" step, in the middle of a move. Whatever has been done for that
    // file by then must be undone, so that it ends in one folder and not in both or neither.
    file_ops::_set_fault_hook([calls = 0](std::string_view step, const std::string&) mutable {
        if (step == "placed" && ++calls == 2) throw std::runtime_error("injected failure");
    });
    view->move_selected_to_folder();
    file_ops::_set_fault_hook({});
    EXPECT_EQ(status(), "Đã di chuyển 2 file");
    ASSERT_EQ(warnings.size(), 1);
    int moved = 0;
    for (const char* name : {"a.mp3", "b.mp3", "c.mp3"}) {
        const QString old_path = folder.filePath(name);
        const QString new_path = QFileInfo(target.path()).canonicalFilePath() + "/" + name;
        EXPECT_NE(QFileInfo::exists(old_path), QFileInfo::exists(new_path)) << name;
        if (QFileInfo::exists(new_path)) {
            ++moved;
            // A move also sets the first name to the new path, so a later undo does not try to
            // bring the file back to the folder it left.
            EXPECT_EQ(record(new_path).original_path, new_path.toStdString());
            EXPECT_EQ(record(new_path).status, "Đã di chuyển");
        } else {
            EXPECT_TRUE(view->results.contains(old_path));
        }
    }
    EXPECT_EQ(moved, 2);
    EXPECT_EQ(QDir(target.path()).entryList(QDir::Files | QDir::Hidden).size(), 2) << "no temporary file left";
    const QString moved_a = QFileInfo(target.path()).canonicalFilePath() + "/a.mp3";
    // Conditional because the failing file might be a.mp3 itself; then it has not moved and there
    // is no new key to look for.
    if (QFileInfo::exists(moved_a)) EXPECT_TRUE(view->_pending_file_changes.contains(moved_a));
    expect_consistent_rows();

    // Moving into the folder the files are in moves nothing.
    warnings.clear();
    // Row 0 may be a moved track or the one that stayed, so the folder is taken from its own key.
    // Nothing to do here is neither an error nor a numbered copy.
    select({view->_row_key(0)});
    chosen_path = QFileInfo(view->_row_key(0)).absolutePath();
    view->move_selected_to_folder();
    EXPECT_EQ(status(), "Đã di chuyển 0 file");
    EXPECT_TRUE(warnings.isEmpty());
}

// A track moved while its quality scan runs ends with the facts of a scan of the moved file,
// not with the pending placeholder (which the low-quality filter does not count) nor with what
// a scan read of a file that was moving away.
TEST_F(ActionsTest, AMovedTrackGetsTheFactsOfItsQualityScan)
{
    enum class ScanEnds { after_the_move, before_the_file_moves, once_the_file_has_moved };
    const struct {
        const char* label;
        ScanEnds ends;
    } cases[] = {
        {"scan still running after the move", ScanEnds::after_the_move},
        {"scan reports while the file moves", ScanEnds::before_the_file_moves},
        {"scan ends on the file gone from its old name", ScanEnds::once_the_file_has_moved},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        QTemporaryDir target;
        // Atomic because the scan function runs on a worker thread while the test waits on its
        // own. `started` and `ended` count scans, and `release` lets the held ones go on.
        std::atomic<bool> release{false};
        std::atomic<int> started{0};
        std::atomic<int> ended{0};
        // Scans hold until released (a bound guards against a hang only).
        view->set_job_functions({}, [&](const std::string& path) {
            ++started;
            const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!release && std::chrono::steady_clock::now() < guard)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The file is read after the release, under the path the scan was started with. In the
            // last case that name is already empty by then, so this scan reads a file that is gone
            // and its result must not stand.
            models::AudioQuality quality = worker::default_read_quality()(path);
            ++ended;
            return quality;
        });
        const QString a = audio(QStringLiteral("scan%1.mp3").arg(++n));
        add({a});
        ASSERT_TRUE(test_support::wait_until([&] { return started == 1; }, 60000));
        ASSERT_EQ(record(a).quality.state, "pending");
        // The move runs on the file writer: the scan is let go before or after it moved the file,
        // and has ended when the writer hands back.
        const auto let_scan_end = [&] {
            release = true;
            const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (ended == 0 && std::chrono::steady_clock::now() < guard)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        // The first hook runs before the writer's step and the second after it. In the case where
        // the scan outlasts the move neither does anything, and the scan is let go further down.
        view->_writes->writer().set_write_hooks(
            [&] {
                if (c.ends == ScanEnds::before_the_file_moves) let_scan_end();
            },
            [&] {
                if (c.ends == ScanEnds::once_the_file_has_moved) let_scan_end();
            });
        select({a});
        chosen_path = target.path();
        view->move_selected_to_folder();
        // The hooks refer to locals of this round, so they are taken out before the round ends;
        // the job functions at the end of the loop are reset for the same reason.
        view->_writes->writer().set_write_hooks({}, {});
        release = true;
        EXPECT_EQ(status(), "Đã di chuyển 1 file");
        const QString moved = QFileInfo(target.path()).canonicalFilePath() + "/" + QFileInfo(a).fileName();
        ASSERT_TRUE(view->results.contains(moved));
        // No worker left means the scans are over, but a result may still be queued for the
        // window. Events are processed once more before the record is read.
        ASSERT_TRUE(test_support::wait_until([&] { return view->_quality_scans->quality_workers.isEmpty(); }, 60000));
        QCoreApplication::processEvents();
        const models::AudioQuality& quality = record(moved).quality;
        EXPECT_NE(quality.state, "pending");
        EXPECT_NE(quality.state, "error") << quality.error;
        EXPECT_EQ(quality.error, "");
        EXPECT_EQ(quality.quality_analysis_version.value_or(-1), quality::QUALITY_ANALYSIS_VERSION);
        // The size is that of the file at its new place, so the facts belong to the moved file and
        // are not the leftovers of a scan of the old name.
        EXPECT_EQ(quality.source_size.value_or(-1), QFileInfo(moved).size());
        view->set_job_functions({}, {});
    }
}

TEST_F(ActionsTest, SaveCopyComparesIdentityAndAsksBeforeReplacing)
{
    const QString a = audio("a.mp3");
    const QString other = audio("other.mp3", QStringLiteral("Other"));
    add({a});
    select({a});
    const QString link = folder.filePath("alias.mp3");
    // Another name for the same file. Comparing path texts would let it through, and the copy
    // would then write over its own source; the action has to compare the files themselves.
    ASSERT_EQ(::symlink(a.toUtf8().constData(), link.toUtf8().constData()), 0);
    chosen_path = link;
    view->save_selected_copy_as();
    EXPECT_EQ(warnings.last().second, "Hãy chọn tên hoặc vị trí khác file gốc.");

    // A crafted name reaches the question as text.
    const QString crafted = folder.filePath("<b>bold<b>.mp3");
    QFile::copy(other, crafted);
    chosen_path = crafted;
    answer = QMessageBox::No;
    ASSERT_TRUE(QFile::exists(crafted));
    view->save_selected_copy_as();
    ASSERT_FALSE(asked.isEmpty());
    EXPECT_EQ(asked.last().title, "Ghi đè file?");
    EXPECT_EQ(asked.last().text, "<b>bold<b>.mp3 đã tồn tại. Ghi đè?");
    // After No the existing file still has the other track's content; after Yes, below, it is byte
    // for byte the selected one.
    EXPECT_EQ(bytes(crafted), bytes(other));
    answer = QMessageBox::Yes;
    view->save_selected_copy_as();
    EXPECT_EQ(bytes(crafted), bytes(a));
    EXPECT_EQ(status(), "Đã lưu bản sao: <b>bold<b>.mp3");

    // A regular file cannot hold another, so the copy cannot be made. This failure is shown in the
    // critical box and not through `warnings`.
    chosen_path = a + "/inside.mp3";  // under a regular file
    view->save_selected_copy_as();
    ASSERT_EQ(criticals.size(), 1);
    EXPECT_EQ(criticals[0].first, "Không lưu được bản sao");
}

TEST_F(ActionsTest, DeletionRemovesLinksNotTargetsAndKeepsWhatFailed)
{
    const QString target = audio("target.mp3");
    const QString link = folder.filePath("link.mp3");
    ASSERT_EQ(::symlink(target.toUtf8().constData(), link.toUtf8().constData()), 0);
    const QString plain = audio("plain.mp3");
    list_as_restored({link});
    add({plain});
    // A folder where the record's file should be: deleting it fails, the rest goes on.
    const QString folder_track = folder.filePath("folder.mp3");
    QDir(folder.path()).mkdir("folder.mp3");
    // Put into the list by hand, as a folder is no track to add. Its name ends in .mp3 but
    // deleting it as a file fails, which gives the batch its failing member.
    view->results.insert(folder_track, models::TrackResult{.path = folder_track.toStdString()});
    view->_append_row(*view->results.find(folder_track));
    select({link, plain, folder_track});

    answer = QMessageBox::No;
    view->delete_selected_files();
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].default_button, QMessageBox::No);
    EXPECT_EQ(view->results.size(), 3u);

    answer = QMessageBox::Yes;
    view->delete_selected_files();
    // isSymLink() looks at the link itself, while exists() would follow it. Together with the next
    // check it shows that the link was deleted and its target was not.
    EXPECT_FALSE(QFileInfo(link).isSymLink());
    EXPECT_TRUE(QFileInfo(target).isFile()) << "the link's target stays";
    EXPECT_FALSE(QFileInfo::exists(plain));
    EXPECT_TRUE(QFileInfo(folder_track).isDir());
    EXPECT_EQ(status(), "Đã xóa vĩnh viễn 2 file");
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].second.startsWith("folder.mp3: "));
    // The two deleted tracks leave the list; the one whose deletion failed stays, since its entry
    // on disk is still there.
    EXPECT_EQ(view->results.size(), 1u);
    EXPECT_TRUE(view->results.contains(folder_track));
    expect_consistent_rows();
}

// The detail card and the now-playing line follow the actions that change or remove the track
// they name: a file found again loses its missing mark, a renamed one shows its new name, a
// deleted one is no longer shown.
TEST_F(ActionsTest, DetailsAndNowPlayingFollowTheirTrack)
{
    const QString gone = list_missing("Night Drive.mp3");
    select({gone});
    EXPECT_TRUE(view->detail_ui.track_title->text().startsWith("⚠"))
        << view->detail_ui.track_title->text().toStdString();
    const QString found = audio("Night Drive (found).mp3");
    // Replaces the import dialogs set by the fixture: from here the question is answered Yes and
    // the file chooser returns the found file, so the missing track is linked to it.
    DeckView::ImportDialogs dialogs;
    dialogs.question = [](QWidget*, const QString&, const QString&, QMessageBox::StandardButtons,
                          QMessageBox::StandardButton) { return QMessageBox::Yes; };
    dialogs.open_file = [found](QWidget*, const QString&, const QString&, const QString&) { return found; };
    view->set_import_dialogs(dialogs);
    view->relocate_selected_missing_file();
    ASSERT_TRUE(view->results.contains(found));
    EXPECT_EQ(view->detail_ui.track_title->text(), "Night Drive (found).mp3");

    view->_set_now_playing(found);  // as a preview of it sets it
    run_dialog = rename_with_prefix("X ");
    view->batch_rename();
    const QString renamed = folder.filePath("X Night Drive (found).mp3");
    ASSERT_TRUE(view->results.contains(renamed));
    EXPECT_EQ(view->detail_ui.track_title->text(), "X Night Drive (found).mp3");
    // The now-playing line is checked by its tooltip, which holds the full name. Both places must
    // follow the key when a batch rename changes it, or they would name a file that no longer
    // exists.
    EXPECT_EQ(view->player_ui.now_playing_name->toolTip(), "X Night Drive (found).mp3");

    // A second track keeps the list from being empty, so the placeholder texts below come from the
    // deletion of the shown track and not from an emptied list.
    const QString other = audio("other.mp3");
    add({other});
    select({renamed});
    answer = QMessageBox::Yes;
    view->delete_selected_files();
    EXPECT_EQ(view->detail_ui.track_title->text(), "Chọn một bài nhạc để xem chi tiết");
    EXPECT_EQ(view->player_ui.now_playing_name->text(), "Chưa có bài đang phát");
}

TEST_F(ActionsTest, RemovalKeepsRowsNumberedAndClearingAsksFirst)
{
    QStringList paths;
    for (int i = 0; i < 5; ++i) paths << audio(QStringLiteral("t%1.mp3").arg(i), QString());
    add(paths);
    // Taken from the table and not from `paths`, because the row order need not be the order of
    // adding.
    const QString middle = view->_row_key(2);
    view->_pending_file_changes.insert(middle);
    select({middle});
    view->remove_selected_from_app();
    EXPECT_EQ(view->table->rowCount(), 4);
    EXPECT_FALSE(view->_pending_file_changes.contains(middle));
    // Five rows were numbered 0 to 4. Once row 2 is gone the last track is at row 3, and the map
    // from key to row has to say so.
    EXPECT_EQ(view->row_by_path.value(view->_row_key(3)), 3);
    EXPECT_TRUE(QFileInfo::exists(middle)) << "the file stays";
    expect_consistent_rows();
    EXPECT_EQ(status(), "Đã xóa khỏi danh sách app");

    answer = QMessageBox::No;
    view->clear_tracks();
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].title, "Xác nhận xóa danh sách");
    EXPECT_EQ(asked[0].text,
              "Bạn có chắc muốn xóa toàn bộ 4 bài khỏi danh sách?\n\nFile nhạc trên máy sẽ không bị xóa.");
    // This question sets no default button of its own, unlike the deletions and the tag removal,
    // since clearing the list leaves the music files on disk.
    EXPECT_EQ(asked[0].default_button, QMessageBox::NoButton);
    EXPECT_EQ(view->table->rowCount(), 4);
    answer = QMessageBox::Yes;
    view->clear_tracks();
    EXPECT_EQ(view->table->rowCount(), 0);
    EXPECT_TRUE(view->results.empty());
    EXPECT_EQ(status(), "Đã xóa danh sách");
    EXPECT_EQ(view->detail_ui.track_title->text(), "Chọn một bài nhạc để xem chi tiết");
    asked.clear();
    view->clear_tracks();
    EXPECT_TRUE(asked.isEmpty()) << "an empty list is cleared without a question";
}

TEST_F(ActionsTest, AnExceptionInsideASlotIsShownNotThrown)
{
    const QString a = audio("a.mp3");
    add({a});
    select({a});
    DeckView::ActionDialogs throwing = DeckView::default_action_dialogs();
    throwing.ask = [](QWidget*, QMessageBox::Icon, const QString&, const QString&,
                      QMessageBox::StandardButton) -> QMessageBox::StandardButton {
        throw std::runtime_error("box failed");
    };
    view->set_action_dialogs(throwing);
    // Runs three slots that each ask a question first, with a question box that throws. The
    // exception must end inside the slot, because Qt does not support one passing through its
    // event loop; it is shown as a warning with its text instead.
    for (const auto slot :
         {&DeckView::delete_selected_files, &DeckView::remove_all_tags_selected, &DeckView::clear_tracks}) {
        warnings.clear();
        EXPECT_NO_THROW((view.get()->*slot)());
        ASSERT_EQ(warnings.size(), 1);
        EXPECT_EQ(warnings[0].second, "box failed");
    }
    // The question comes before the deletion, so an exception from it leaves the file in place.
    EXPECT_TRUE(QFileInfo::exists(a));
}

TEST_F(ActionsTest, DefaultQuestionBoxShowsPlainText)
{
    const DeckView::ActionDialogs dialogs = DeckView::default_action_dialogs();
    // Starts at a value other than the expected one, so the check below fails if the box was never
    // inspected.
    Qt::TextFormat format = Qt::AutoText;
    QString default_text;
    // Has to be queued before the box opens: ask() returns only when the box is closed, and this
    // timer fires inside the box's own event loop. Clicking No there is what lets ask() return.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        format = box->textFormat();
        if (box->defaultButton()) default_text = box->defaultButton()->text();
        box->button(QMessageBox::No)->click();
    });
    const auto pressed = dialogs.ask(view.get(), QMessageBox::Warning, QStringLiteral("Xóa hẳn file khỏi máy?"),
                                     QStringLiteral("<b>crafted</b>.mp3"), QMessageBox::No);
    EXPECT_EQ(pressed, QMessageBox::No);
    EXPECT_EQ(format, Qt::PlainText);
    EXPECT_FALSE(default_text.isEmpty());
}

TEST_F(ActionsTest, DefaultNameInputShowsItsLabelAsPlainText)
{
    const DeckView::ActionDialogs dialogs = DeckView::default_action_dialogs();
    QList<Qt::TextFormat> formats;
    QTimer::singleShot(0, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal) return;
        // Collects every label in the dialog, so one added later is checked too. With an automatic
        // format the "<b>" in the label would be taken as markup.
        for (QLabel* label : modal->findChildren<QLabel*>()) formats << label->textFormat();
        static_cast<QDialog*>(modal)->reject();
    });
    const auto typed_name = dialogs.get_text(view.get(), QStringLiteral("Sửa tên bài nhạc"),
                                             QStringLiteral("Tên file mới (giữ nguyên .<b>x):"), QStringLiteral("a"));
    EXPECT_FALSE(typed_name);
    // An empty list would let the loop below pass without checking a single label.
    ASSERT_FALSE(formats.isEmpty());
    for (const Qt::TextFormat format : formats) EXPECT_EQ(format, Qt::PlainText);
}

TEST_F(ActionsTest, MovedLinkStaysALinkAndMissingFilesAreSkipped)
{
    const QString target = audio("target.mp3");
    const QString link = folder.filePath("link.mp3");
    ASSERT_EQ(::symlink(target.toUtf8().constData(), link.toUtf8().constData()), 0);
    // A relative link moved into a subfolder must still reach its file from there.
    const QString relative = folder.filePath("rel.mp3");
    // The link's text is just "target.mp3", read from the folder the link is in. Moved unchanged
    // into crate/ it would point at crate/target.mp3, which does not exist, so the move has to
    // adapt it.
    ASSERT_EQ(::symlink("target.mp3", relative.toUtf8().constData()), 0);
    list_as_restored({link, relative});
    select({link, relative});
    QDir(folder.path()).mkdir("crate");
    chosen_path = folder.filePath("crate");
    view->move_selected_to_folder();
    EXPECT_EQ(status(), "Đã di chuyển 2 file");
    for (const char* name : {"link.mp3", "rel.mp3"}) {
        SCOPED_TRACE(name);
        // Built from the canonical folder and the link's own name. The canonical path of the moved
        // link itself would resolve to the target and could not serve as its key.
        const QString moved = QFileInfo(folder.path()).canonicalFilePath() + "/crate/" + name;
        EXPECT_TRUE(view->results.contains(moved)) << "the record follows the link, not its target";
        EXPECT_TRUE(QFileInfo(moved).isSymLink());
        EXPECT_EQ(QFileInfo(moved).canonicalFilePath(), QFileInfo(target).canonicalFilePath());
    }
    EXPECT_TRUE(QFileInfo(target).isFile());

    // Re-tag over files that are all gone: marked missing, the file is offered to be looked
    // for (declined here), and the re-tag itself asks nothing.
    const QString gone = audio("gone.mp3");
    add({gone});
    analyse(gone);
    // The file goes after the track was analysed, so the re-tag has values to write but no file to
    // write them into. The track is marked missing and the tag question is never reached.
    QFile::remove(gone);
    select({gone});
    asked.clear();
    view->tag_selected();
    EXPECT_TRUE(asked.isEmpty());
    EXPECT_EQ(relocation_offers, QStringList{gone});
    EXPECT_EQ(status(), "Ghi tag: không có file còn tồn tại");
    EXPECT_EQ(record(gone).status, "Không tìm thấy file");
}

// Copies, moves, saved copies and deletions are file writes like the others: each waits for
// the writes of the file handed to the writer before it, and the window turns meanwhile.
TEST_F(ActionsTest, FileCopiesMovesAndDeletionsWaitForEarlierWritesWhileTheWindowTurns)
{
    struct Case {
        const char* name;
        std::function<void(DeckView&)> act;
        const char* report;
        bool source_stays;
        const char* made;  // the file the action leaves in the crate ("" = none)
    };
    const std::vector<Case> cases = {
        {"copy", [](DeckView& v) { v.copy_selected_to_folder(); }, "Đã sao chép 1 file", true, "song.mp3"},
        {"move", [](DeckView& v) { v.move_selected_to_folder(); }, "Đã di chuyển 1 file", false, "song.mp3"},
        {"saved copy", [](DeckView& v) { v.save_selected_copy_as(); }, "Đã lưu bản sao: copy.mp3", true, "copy.mp3"},
        {"delete", [](DeckView& v) { v.delete_selected_files(); }, "Đã xóa vĩnh viễn 1 file", false, ""},
    };
    const QString crate = folder.filePath("crate");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The crate is made anew for each case, because a copy or a move leaves song.mp3 in it,
        // which would give the next case a numbered name.
        QDir(crate).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(crate));
        const QString song = audio("song.mp3");
        add({song});
        select({song});
        // Saving a copy asks for a full file name while the others ask for a folder. string_view
        // compares the text; two plain `const char*` would be compared by address.
        chosen_path = std::string_view(c.name) == "saved copy" ? crate + "/copy.mp3" : crate;
        answer = QMessageBox::Yes;
        // An earlier write of the file, which the writer holds on to until the window turns.
        std::atomic<bool> released{false};
        // This job keeps the writer busy until `released` is set. Whatever the action hands over
        // next has to queue behind it.
        view->_writes->writer().submit(
            [&released]() -> file_writer::FileWriter::Done {
                while (!released.load()) std::this_thread::yield();
                return {};
            },
            [](const QString&) {});
        bool turned = false;
        bool untouched_while_held = false;
        // Fires only if the action lets events run while it waits. At that moment the earlier
        // write is still held, so the song must be in place and the crate empty; then the write is
        // let go.
        QTimer::singleShot(0, view.get(), [&] {
            turned = true;
            untouched_while_held = QFileInfo::exists(song) && QDir(crate).isEmpty();
            released = true;
        });
        c.act(*view);
        EXPECT_TRUE(turned) << "the window did not turn during the action";
        EXPECT_TRUE(untouched_while_held) << "the file was touched before the earlier write ended";
        released = true;  // whatever happened, the writer goes on
        // The held job refers to `released`, a local of this round, so the writer must be idle
        // before the round ends.
        view->_writes->writer().wait_idle();
        EXPECT_EQ(status(), c.report);
        EXPECT_EQ(QFileInfo::exists(song), c.source_stays);
        if (*c.made) EXPECT_TRUE(QFileInfo::exists(crate + "/" + c.made));
        // The next case starts from an empty list.
        QStringList listed;
        for (const auto& entry : view->results.entries()) listed << entry.first;
        view->_remove_results_from_table(listed);
        QFile::remove(song);
    }
}

// The file actions one after another on one track of each container the actions meet most:
// each step's tags read back with ffprobe, and the decoded audio the same as at the start.
class ActionsPerContainer : public ActionsTest, public ::testing::WithParamInterface<const char*> {
   protected:
    // The MD5 of the decoded audio stream; "" when it does not decode.
    static QByteArray audio_md5(const QString& path)
    {
        QByteArray out;
        // Maps the audio streams alone and hashes what they decode to. Tags, covers and the layout
        // of the container do not enter into it, so two hashes differ only if the sound does.
        if (!tag_fixtures::run(
                "ffmpeg", {"-hide_banner", "-loglevel", "error", "-i", path, "-map", "0:a", "-f", "md5", "-"}, &out))
            return {};
        return out.trimmed();
    }
};

TEST_P(ActionsPerContainer, EveryActionKeepsTheAudio)
{
    const QString suffix = QString::fromUtf8(GetParam());
    const tag_fixtures::Container* container = nullptr;
    for (const auto& c : tag_fixtures::containers())
        if (suffix == QString::fromUtf8(c.extension)) container = &c;
    ASSERT_NE(container, nullptr);
    QString path = QString::fromStdString(tag_fixtures::make_audio(folder.path(), *container, "Track", 0.3));
    ASSERT_FALSE(path.isEmpty());
    // Taken before the first action and compared after each step, so the first step that alters
    // the audio is the one that fails.
    const QByteArray pcm = audio_md5(path);
    ASSERT_FALSE(pcm.isEmpty());
    add({path});
    // Several steps give the file a new name. This takes the new key over into `path`, which the
    // steps share by reference, and selects the track again for the next action.
    const auto follow = [&](const QString& now) {
        ASSERT_TRUE(view->results.contains(now)) << now.toStdString();
        path = now;
        select({path});
    };
    follow(path);
    const auto edit_text = [](const char* field, const char* value) {
        return [field, value](QDialog& dialog) {
            auto& tags = dynamic_cast<bulk_desk::BatchTagDialog&>(dialog);
            for (auto& [key, box] : tags.checks)
                if (key == field) box->setChecked(true);
            for (auto& [key, input] : tags.inputs)
                if (key == field) static_cast<QLineEdit*>(input)->setText(QString::fromUtf8(value));
            return int(QDialog::Accepted);
        };
    };
    // The steps build on each other and cannot be reordered freely: the batch rename starts from
    // the typed name "Renamed", the copy and the move expect "X Renamed", and the editor's check
    // looks for the artist written by the batch tag step.
    const struct Step {
        const char* label;
        std::function<void()> act;
        std::function<void()> check;
    } steps[] = {
        {"re-tag",
         [&] {
             analyse(path);
             view->tag_selected();
         },
         [&] {
             EXPECT_EQ(status(), "Đã ghi tag 1 file");
             EXPECT_EQ(tag(path, {"tkey", "initialkey"}), "8A");
         }},
        {"batch tag",
         [&] {
             run_dialog = edit_text("artist", "New Artist");
             view->batch_edit_tags();
         },
         [&] {
             EXPECT_EQ(status(), "Đã sửa TAG hàng loạt cho 1 file");
             EXPECT_EQ(tag(path, {"artist"}), "New Artist");
         }},
        {"track editor",
         [&] {
             run_dialog = [](QDialog& dialog) {
                 auto& editor = static_cast<tag_sheet::TrackMetadataDialog&>(dialog);
                 editor.title_input->setText("Edited Title");
                 editor.camelot_input->setCurrentText("9B");
                 editor.write_analysis_check->setChecked(true);
                 return int(QDialog::Accepted);
             };
             view->edit_selected_tag();
         },
         [&] {
             EXPECT_TRUE(warnings.isEmpty()) << (warnings.isEmpty() ? "" : warnings[0].second.toStdString());
             EXPECT_EQ(tag(path, {"title"}), "Edited Title");
             EXPECT_EQ(tag(path, {"artist"}), "New Artist");
             EXPECT_EQ(tag(path, {"tkey", "initialkey"}), "9B");
         }},
        {"batch cover",
         [&] {
             run_dialog = [](QDialog& dialog) {
                 dynamic_cast<bulk_desk::BatchTagDialog&>(dialog)._remove_cover();
                 return int(QDialog::Accepted);
             };
             view->batch_change_cover();
         },
         [&] {
             EXPECT_EQ(status(), "Đã thay Cover cho 1 file");
             EXPECT_EQ(tag(path, {"title"}), "Edited Title");
         }},
        {"typed name",
         [&] {
             typed = QStringLiteral("Renamed");
             view->edit_selected_filename();
         },
         [&] { follow(folder.filePath("Renamed" + suffix)); }},
        {"batch rename",
         [&] {
             // From the name the file has now, the one typed above.
             run_dialog = rename_with_prefix("X ");
             view->batch_rename();
         },
         [&] {
             EXPECT_EQ(status(), "Đã đổi tên 1 file");
             follow(QFileInfo(folder.path()).canonicalFilePath() + "/X Renamed" + suffix);
         }},
        {"copy",
         [&] {
             chosen_path = folder.filePath("copies");
             QDir(folder.path()).mkdir("copies");
             view->copy_selected_to_folder();
         },
         [&] {
             EXPECT_EQ(status(), "Đã sao chép 1 file");
             EXPECT_EQ(bytes(folder.filePath("copies/X Renamed" + suffix)), bytes(path));
         }},
        {"move",
         [&] {
             chosen_path = folder.filePath("crate");
             QDir(folder.path()).mkdir("crate");
             view->move_selected_to_folder();
         },
         [&] {
             EXPECT_EQ(status(), "Đã di chuyển 1 file");
             follow(QFileInfo(folder.path()).canonicalFilePath() + "/crate/X Renamed" + suffix);
         }},
        {"remove all tags", [&] { view->remove_all_tags_selected(); },
         [&] {
             EXPECT_EQ(status(), "Đã xóa tag 1 file");
             EXPECT_EQ(tag(path, {"title"}), "");
         }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.label);
        warnings.clear();
        step.act();
        EXPECT_TRUE(warnings.isEmpty()) << (warnings.isEmpty() ? "" : warnings[0].second.toStdString());
        // Comes before the audio comparison because the check of a renaming step is what moves
        // `path` on to the new name.
        step.check();
        EXPECT_EQ(audio_md5(path), pcm) << "the audio is the same";
    }
    view->delete_selected_files();
    EXPECT_EQ(status(), "Đã xóa vĩnh viễn 1 file");
    EXPECT_FALSE(QFileInfo::exists(path));
    // The copy was made before the tags were removed and the track was deleted. It still decodes
    // to the same audio, so neither action reached it.
    EXPECT_EQ(audio_md5(folder.filePath("copies/X Renamed" + suffix)), pcm) << "the copy stays";
    expect_consistent_rows();
}

// The suite is named by the suffix without its dot: gtest allows only letters, digits and
// underscores there, so "mp3" and not ".mp3".
INSTANTIATE_TEST_SUITE_P(Containers, ActionsPerContainer, ::testing::Values(".mp3", ".flac", ".wav", ".m4a"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param + 1); });

TEST_F(ActionsTest, HiddenLegacyButtonsStayWired)
{
    // These buttons have no parent, so Qt will not delete them with a widget; the window holds
    // them through its own pointers. They are on no screen, but a click must still reach the
    // action.
    for (const auto* button : {view->edit_filename_button.get(), view->rename_button.get(), view->undo_button.get(),
                               view->tag_button.get()}) {
        ASSERT_NE(button, nullptr);
        EXPECT_TRUE(button->isHidden());
        EXPECT_EQ(button->parent(), nullptr);
    }
    // Nothing is selected, so each click ends in the message its action gives for an empty
    // selection, which is enough to show that the button is connected to it.
    view->tag_button->click();
    EXPECT_EQ(infos.last().second, "Hãy chọn ít nhất một bài đã phân tích.");
    view->edit_filename_button->click();
    EXPECT_EQ(infos.last().second, "Hãy chọn một bài nhạc.");
    view->undo_button->click();
    EXPECT_EQ(status(), "Đã khôi phục 0 file");
}

}  // namespace
