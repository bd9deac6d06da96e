#pragma once
// The questions, choosers and editing dialogs the window raises, replaceable so tests can
// answer them (DeckView::set_import_dialogs, DeckView::set_action_dialogs).

#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class QDialog;
class QWidget;

namespace deck_view {

// Questions and file choosers of adding, relinking, saving and closing. The defaults show
// plain-text QMessageBox objects and the toolkit's file dialogs.
struct ImportDialogs {
    // Returns the button pressed (Cancel/No when the box is dismissed).
    std::function<QMessageBox::StandardButton(QWidget* parent, const QString& title, const QString& text,
                                              QMessageBox::StandardButtons buttons,
                                              QMessageBox::StandardButton default_button)>
        question;
    // The missing-file box: 0 "Tìm file", 1 "Tự động tìm", anything else cancels.
    std::function<int(QWidget* parent, const QString& path)> relocate_choice;
    std::function<QStringList(QWidget* parent, const QString& caption, const QString& folder, const QString& filter)>
        open_files;
    std::function<QString(QWidget* parent, const QString& caption, const QString& folder, const QString& filter)>
        open_file;
    std::function<QString(QWidget* parent, const QString& caption, const QString& folder)> choose_folder;
};
ImportDialogs default_import_dialogs();

// Questions, choosers and editing dialogs of the file actions. The defaults show plain-text
// QMessageBox objects (a file name or system reason is never read as markup), the toolkit's
// input and file dialogs, and exec().
struct ActionDialogs {
    // A Yes/No box; returns the button pressed (No when dismissed). `default_button`
    // NoButton: the box chooses none.
    std::function<QMessageBox::StandardButton(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                              const QString& text, QMessageBox::StandardButton default_button)>
        ask;
    std::function<void(QWidget* parent, const QString& title, const QString& text)> critical;
    // A one-line text; none when cancelled.
    std::function<std::optional<QString>(QWidget* parent, const QString& title, const QString& label,
                                         const QString& text)>
        get_text;
    // A folder; "" when cancelled.
    std::function<QString(QWidget* parent, const QString& caption, const QString& folder)> choose_folder;
    // A file name to save to; "" when cancelled.
    std::function<QString(QWidget* parent, const QString& caption, const QString& initial, const QString& filter)>
        save_file;
    // Runs an editing dialog modally; returns its result code.
    std::function<int(QDialog& dialog)> run_dialog;
};
ActionDialogs default_action_dialogs();

}  // namespace deck_view
