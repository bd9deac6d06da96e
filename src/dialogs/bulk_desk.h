#pragma once
// The two dialogs the main window opens on its selection: the batch rename dialog (one
// renaming rule for all selected tracks, with presets, token chips and a live preview) and
// the batch tag dialog (ticked tag fields, analysis values and a cover for all selected
// tracks, or the cover alone).
//
// Both only collect what the user wants: they touch no file and no track record. The caller
// runs them modally with exec() and reads their results only after it returned
// QDialog::Accepted. GUI thread only. Construction never throws.
//
// Typical use by the batch actions:
//   bulk_desk::BatchRenameDialog rename(count, this, [&](const metadata::BatchRenameSpec& spec) { ... });
//   if (rename.exec() == QDialog::Accepted) { auto spec = rename.spec(); spec.energy_format = ...; }
//
//   bulk_desk::BatchTagDialog tags(count, {.bpm = first.bpm, .camelot = first.camelot,
//                                          .energy = first.energy, .energy_target_label = caption}, this);
//   if (tags.exec() == QDialog::Accepted) { tags.changes(); tags.analysis_changes(); tags.cover_changed(); ... }
//   bulk_desk::BatchTagDialog covers(count, {.cover_only = true}, this);

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QDialog>

#include "dialogs/edit_kit.h"
#include "shared/branding.h"
#include "tags/metadata.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QSpinBox;
class QTextEdit;
class QWidget;

namespace bulk_desk {

// The product name shown in the suffix example. The package constants have no module of
// their own yet; the product's name is its brand name.
inline constexpr std::string_view APP_NAME = branding::BRAND_NAME;

// ---------------------------------------------------------------------------------------
// Batch rename dialog

struct ModeRow {
    std::string_view id;  // a BatchRenameSpec::mode value
    std::string_view label;
};
// The ways of renaming, in combo order; a mode is identified by its combo position.
inline constexpr std::array<ModeRow, 5> MODES{{
    {"prefix", "Thêm vào đầu tên"},
    {"suffix", "Thêm vào cuối tên"},
    {"replace", "Tìm và thay thế"},
    {"number", "Đánh số tự động"},
    {"template", "Mẫu tên"},
}};

struct PresetRow {
    std::string_view id;
    std::string_view label;
    std::string_view template_;
};
// Ready-made name templates, after the combo's first entry "Tự nhập mẫu".
inline constexpr std::array<PresetRow, 4> PRESETS{{
    {"original", "Tên bài gốc", "{filename}"},
    {"camelot_bpm", "Deckmark + BPM + Tên bài", "{key} - {bpm} - {filename}"},
    {"bpm_camelot", "BPM + Deckmark + Tên bài", "{bpm} - {key} - {filename}"},
    {"camelot_bpm_energy", "Deckmark + BPM + Kivo Energy + Tên bài", "{key} - {bpm} - E{energy} - {filename}"},
}};

struct TokenChip {
    std::string_view token;
    std::string_view tooltip;
};
// The tokens the batch rename planner fills in, in chip order (two rows of five).
inline constexpr std::array<TokenChip, 10> TOKEN_CHIPS{{
    {"{filename}", "Tên file gốc, ổn định qua các lần đổi tên."},
    {"{title}", "Tiêu đề từ metadata."},
    {"{artist}", "Tên nghệ sĩ từ metadata."},
    {"{album}", "Tên album từ metadata."},
    {"{genre}", "Thể loại từ metadata."},
    {"{year}", "Năm phát hành từ metadata."},
    {"{bpm}", "BPM đã phân tích."},
    {"{key}", "Key theo định dạng đã chọn."},
    {"{energy}", "Kivo Energy đã phân tích."},
    {"{number}", "Số thứ tự của track trong danh sách."},
}};

// (current file name, new file name), UTF-8.
using PreviewPair = std::pair<std::string, std::string>;
// Plans the names of the first selected tracks for a rule. May throw; the dialog shows the
// exception's message in the preview. It runs synchronously on every change of the form.
using PreviewBuilder = std::function<std::vector<PreviewPair>(const metadata::BatchRenameSpec&)>;

// Texts of the preview area.
inline constexpr std::string_view PREVIEW_NO_BUILDER = "Xem trước sẽ xuất hiện khi mở từ danh sách bài đã chọn.";
inline constexpr std::string_view PREVIEW_FAILED = "Không tạo được phần xem trước: ";
inline constexpr std::string_view PREVIEW_EMPTY = "Không có bài để xem trước.";
// At most this many pairs are shown; the rest are counted.
inline constexpr int PREVIEW_PAIRS = 5;

class BatchRenameDialog : public QDialog {
    Q_OBJECT

public:
    struct FieldRow {
        QLabel* label = nullptr;
        QWidget* field = nullptr;
    };

    // `count`: number of selected tracks (heading and accept button). `preview_builder`
    // plans the preview; without one the preview shows PREVIEW_NO_BUILDER. The dialog opens
    // in mode "prefix" with one preview already built. Enter in a text field presses the
    // accept button, which is the dialog's default; the chips never take Enter. The accept
    // button is off while the rule changes no name (metadata::batch_rename_changes_nothing).
    explicit BatchRenameDialog(int count, QWidget* parent = nullptr, PreviewBuilder preview_builder = {});

    // The rule of the current form: every mode's fields, hidden rows included, texts exactly
    // as typed; key_format "camelot" or "musical"; energy_format left at its default
    // ("numeric"): the caller puts in its own energy display format before planning.
    metadata::BatchRenameSpec spec() const;

    // The form rows by key ("mode", "preset", "key_format", "prefix", "suffix", "find",
    // "replace", "start_number", "number_width", "template").
    const std::map<std::string, FieldRow>& field_rows() const { return _field_rows; }

    // Widgets, owned by the dialog (read after acceptance, or driven by tests).
    QComboBox* mode_combo = nullptr;        // MODES labels, no item data
    QComboBox* preset_combo = nullptr;      // "Tự nhập mẫu" (data "custom"), then PRESETS (data [id, template])
    QComboBox* key_format_combo = nullptr;  // data "camelot" / "musical"
    QLineEdit* prefix_input = nullptr;
    QLineEdit* suffix_input = nullptr;
    QLineEdit* find_input = nullptr;
    QLineEdit* replace_input = nullptr;
    QSpinBox* start_number = nullptr;  // 1 .. 1000000
    QSpinBox* number_width = nullptr;  // 1 .. 6
    QLineEdit* template_input = nullptr;
    QWidget* token_box = nullptr;  // caption and chips; shown in template mode only
    std::vector<QPushButton*> chips;  // in TOKEN_CHIPS order
    QTextEdit* preview_text = nullptr;  // read-only, plain text
    QPushButton* apply_button = nullptr;
    QPushButton* cancel_button = nullptr;

   protected:
    void showEvent(QShowEvent* event) override;

   private:
    void _add_field(QGridLayout* layout, const std::string& key, const QString& label, QWidget* widget);
    std::string _mode() const;
    void _set_field_visible(const std::string& key, bool visible);
    void _update_mode();
    void _fit_form();
    void _apply_preset(int index);
    void _insert_token(const QString& token);
    void _refresh_preview();

    int _count;
    PreviewBuilder _preview_builder;
    std::map<std::string, FieldRow> _field_rows;
    QWidget* _form_body = nullptr;      // the form, the chips and the preview
    QScrollArea* _form_area = nullptr;  // scrolls _form_body
};

// The preview text for the builder's pairs: per pair "Tên hiện tại: …", "Tên mới:      …"
// and an empty line for the first five, then "… và N bài khác" for the rest; trailing white
// space cut. Pure.
std::string preview_text_for(const std::vector<PreviewPair>& pairs);

// ---------------------------------------------------------------------------------------
// Batch tag dialog

// The ticked analysis values; a value is absent when its box is not ticked.
using AnalysisChanges = edit_kit::AnalysisChanges;

// Ticked text fields, in form order (keys from metadata::EDITABLE_METADATA_FIELDS); an empty
// value asks for the field's removal. std::map(changes.begin(), changes.end()) is the
// argument metadata::write_metadata_patch takes.
using FieldChanges = std::vector<std::pair<std::string, std::string>>;

struct BatchTagOptions {
    bool cover_only = false;         // the cover area alone (batch cover change)
    std::optional<double> bpm;       // opening BPM; none or 0 opens at 120.0
    std::string camelot = "8A";      // opening code; empty opens at "8A", unknown at "1A"
    std::optional<int> energy;       // opening energy; none or 0 opens at 5
    std::string energy_target_label = "Tag KIVO ENERGY riêng (khuyên dùng)";  // quoted in the note
};

class BatchTagDialog : public QDialog {
    Q_OBJECT

public:
    static constexpr qint64 MAX_COVER_BYTES = edit_kit::MAX_COVER_BYTES;

    // `count`: number of tracks (heading and apply button). The analysis options matter in
    // the full form only.
    explicit BatchTagDialog(int count, const BatchTagOptions& options = {}, QWidget* parent = nullptr);

    // One entry per ticked text field, in form order, trimmed (inner line breaks of the
    // comment kept), empty values included. Empty in the cover-only form.
    FieldChanges changes() const;
    // The ticked analysis values. Empty in the cover-only form.
    AnalysisChanges analysis_changes() const;

    // The cover choice: left alone (false, none, ""), replace (true, bytes, "image/png" or
    // "image/jpeg" as told by the bytes) or remove (true, none, "").
    bool cover_changed() const { return _cover_changed; }
    const std::optional<metadata::Bytes>& cover_data() const { return _cover_data; }
    const std::string& cover_mime() const { return _cover_mime; }

    // Test hooks: the file chooser and the warning shown when a chosen file cannot be read.
    void set_file_picker(edit_kit::FilePicker picker) { _file_picker = std::move(picker); }
    void set_warning_sink(edit_kit::WarningSink sink) { _warning_sink = std::move(sink); }

    int count() const { return _count; }
    bool cover_only() const { return _cover_only; }

    // Widgets, owned by the dialog; maps keep form order. Empty maps in the cover-only form.
    std::vector<std::pair<std::string, QWidget*>> inputs;    // QLineEdit, or QTextEdit for "comment"
    std::vector<std::pair<std::string, QCheckBox*>> checks;  // same keys as inputs
    std::vector<std::pair<std::string, QWidget*>> analysis_inputs;  // "bpm" QDoubleSpinBox, "key" QComboBox, "energy" QSpinBox
    std::vector<std::pair<std::string, QCheckBox*>> analysis_checks;
    QLabel* cover_preview = nullptr;  // 150 × 150
    QPushButton* choose_button = nullptr;
    QPushButton* remove_button = nullptr;
    QPushButton* apply_button = nullptr;

public slots:
    void _choose_cover();
    void _remove_cover();

private:
    int _count;
    bool _cover_only;
    std::optional<metadata::Bytes> _cover_data;
    std::string _cover_mime;
    bool _cover_changed = false;
    edit_kit::FilePicker _file_picker = edit_kit::default_file_picker();
    edit_kit::WarningSink _warning_sink = edit_kit::default_warning_sink();
};

}  // namespace bulk_desk
