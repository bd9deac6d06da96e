#pragma once
// The dialog in which the user edits one track: its ten tag fields and cover (first tab) and
// a manual BPM, wheel key and Kivo Energy (second tab).
//
// It reads the file's tags and cover once, in its constructor, and never writes the file:
// after exec() returned QDialog::Accepted the caller writes what the dialog hands back.
// GUI thread only.
//
// Typical use by the track editing action:
//   tag_sheet::TrackMetadataDialog dialog(record.path, {.bpm = record.bpm, .camelot = record.camelot,
//                                          .energy = record.energy, .energy_target_label = label}, this);
//   if (dialog.exec() != QDialog::Accepted) return;
//   if (!dialog.changed_fields().empty() || dialog.cover_changed())
//       metadata::write_editable_metadata(path, dialog.values(), dialog.cover_changed(), dialog.changed_fields());
//   const auto analysis = dialog.analysis_changes();  // only what the user changed, unless
//                                                     // write_analysis_check asks for the values shown

#include <optional>
#include <set>
#include <string>

#include <QDialog>

#include "dialogs/edit_kit.h"
#include "tags/metadata.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class QTextEdit;
class QWidget;

namespace tag_sheet {

// What the analysis tab opens with.
struct TrackAnalysis {
    std::optional<double> bpm;        // none or 0 opens at 120.0; kept within 40..260, one decimal
    std::string camelot;              // empty opens at "8A"; a code no item matches opens at "1A"
    std::optional<int> energy;        // none or 0 opens at 5; kept within 1..10
    std::string energy_target_label;  // where the window writes Kivo Energy, quoted in the note
};

class TrackMetadataDialog : public QDialog {
    Q_OBJECT

public:
    static constexpr qint64 MAX_COVER_BYTES = edit_kit::MAX_COVER_BYTES;

    // `path`: the track's file (UTF-8). Reads its tags with metadata::read_editable_metadata
    // and throws that function's errors unchanged (errors::ValueError "Không đọc được
    // metadata của .xyz." for a file no tag reader takes, errors::RuntimeError when it cannot
    // be opened); then no dialog exists.
    TrackMetadataDialog(const std::string& path, const TrackAnalysis& analysis, QWidget* parent = nullptr);

    // The ten text fields, trimmed (inner line breaks of the comment kept), and the current
    // cover, changed or not. Nothing is validated.
    metadata::EditableMetadata values() const;

    // Names (as in metadata::EDITABLE_TEXT_FIELDS) of the text fields whose trimmed text
    // differs from what the file held. Hand it to write_editable_metadata so that untouched
    // fields (second artists, the title fallback from the file name) are not rewritten.
    std::set<std::string> changed_fields() const;

    // The analysis values the user changed since opening (a value set and set back still
    // counts; choosing the key shown counts). A save that keeps the analysis in the record
    // alone applies these rather than the raw widgets, so an unanalysed track gets no
    // invented 120 / 8A / 5 and a tempo is not rounded to the spin box's one decimal; with
    // write_analysis_check ticked the three values shown are what gets written.
    edit_kit::AnalysisChanges analysis_changes() const;

    // The cover: as read (false, the file's bytes), chosen (true, bytes, "image/png" or
    // "image/jpeg" as told by the bytes) or removed (true, none, "").
    bool cover_changed() const { return _cover_changed; }
    const std::optional<metadata::Bytes>& cover_data() const { return _cover_data; }
    const std::string& cover_mime() const { return _cover_mime; }

    const std::string& path() const { return _path; }
    // The tags as read when the dialog opened; never changed.
    const metadata::EditableMetadata& original() const { return _original; }

    // Test hooks: the file chooser and the warning boxes of the cover picker.
    void set_file_picker(edit_kit::FilePicker picker) { _file_picker = std::move(picker); }
    void set_warning_sink(edit_kit::WarningSink sink) { _warning_sink = std::move(sink); }

    // Widgets, owned by the dialog.
    QLabel* cover_preview = nullptr;  // 220 × 220
    QLineEdit* title_input = nullptr;
    QLineEdit* artist_input = nullptr;
    QLineEdit* remixer_input = nullptr;
    QLineEdit* album_input = nullptr;
    QLineEdit* album_artist_input = nullptr;
    QLineEdit* genre_input = nullptr;
    QLineEdit* label_input = nullptr;
    QLineEdit* year_input = nullptr;
    QLineEdit* track_input = nullptr;
    QTextEdit* comment_input = nullptr;  // plain text
    QDoubleSpinBox* bpm_input = nullptr;  // 40.0 .. 260.0, one decimal
    QComboBox* camelot_input = nullptr;   // the 24 wheel codes, not editable
    QSpinBox* energy_input = nullptr;     // 1 .. 10
    QCheckBox* write_analysis_check = nullptr;  // also write BPM / key / energy tags

public slots:
    void _choose_cover();
    void _remove_cover();

private:
    QWidget* _build_info_tab();
    QWidget* _build_analysis_tab(std::optional<double> bpm, const std::string& camelot, std::optional<int> energy,
                                 const std::string& energy_target_label);
    void _show_cover();

    std::string _path;
    metadata::EditableMetadata _original;
    std::optional<metadata::Bytes> _cover_data;
    std::string _cover_mime;
    bool _cover_changed = false;
    bool _bpm_touched = false;
    bool _key_touched = false;
    bool _energy_touched = false;
    edit_kit::FilePicker _file_picker = edit_kit::default_file_picker();
    edit_kit::WarningSink _warning_sink = edit_kit::default_warning_sink();
};

}  // namespace tag_sheet
