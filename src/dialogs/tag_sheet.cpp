/*
 * Builds a two-tab editor for one track's tags, cover and analysis values, and turns what the user
 * did into results a caller can read after the dialog closes. The constructor reads the tags into
 * _original, copies the cover into separate working members, then builds both tabs from that
 * state. Text edits stay in the widgets until values() collects them, and changed_fields()
 * compares that result with _original. Cover edits go straight to the working members and raise
 * _cover_changed, while the analysis tab raises one touched flag per value. Nothing here writes to
 * the track, so Save simply closes the dialog with an accepted result.
 */
#include "dialogs/tag_sheet.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTextEdit>
#include <QVBoxLayout>

namespace tag_sheet {

using edit_kit::plain_label;

namespace {

// Reads the bytes as UTF-8; toStdString() in values() is the reverse step, so text nobody edits
// makes the round trip through the form.
QString u8(const std::string& text) { return QString::fromStdString(text); }

// Strips whitespace, line breaks included, from both ends and leaves inner whitespace alone.
// values() and changed_fields() must share this rule, or untouched fields would look edited.
QString trimmed(const QString& text) { return text.trimmed(); }

}  // namespace

// The public widget pointers are null until the two build methods have run. Both therefore have to
// be called here, because values() and analysis_changes() dereference the pointers without a
// check.
TrackMetadataDialog::TrackMetadataDialog(const std::string& path, const TrackAnalysis& analysis, QWidget* parent)
    // The read throws before any widget exists, so a file it rejects opens no dialog.
    : QDialog(parent), _path(path), _original(metadata::read_editable_metadata(path))
{
    // The working copy of the cover, which choosing and removing alter while _original keeps the
    // one read from the file. It must be filled before _build_info_tab(), whose first preview is
    // drawn from _cover_data.
    _cover_data = _original.cover_data;
    _cover_mime = _original.cover_mime;
    _cover_changed = false;

    setWindowTitle(QStringLiteral("Chỉnh sửa bài nhạc"));
    setMinimumSize(760, 590);
    resize(820, 640);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(18, 16, 18, 16);
    root->setSpacing(12);

    const QString path_text = u8(_path);
    auto* heading = plain_label(QFileInfo(path_text).fileName(), this);
    heading->setObjectName(QStringLiteral("title"));
    heading->setWordWrap(true);
    // Word wrap breaks only at blanks: a long name without any must not widen the dialog
    // past the screen. It is cut at the edge instead; the tooltip holds the whole path.
    heading->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    heading->setToolTip(QStringLiteral("Track đang chỉnh sửa:\n") + path_text);
    root->addWidget(heading);

    auto* tabs = new QTabWidget(this);
    // A single "&" in a tab title marks a keyboard mnemonic and is not drawn; doubled, the
    // title shows as written.
    // Each page scrolls: the ten rows of the info tab need more height than 640 px leave at
    // the style's font size, and a squeezed form draws its rows over each other.
    tabs->addTab(edit_kit::scrolling(_build_info_tab(), tabs), QStringLiteral("THÔNG TIN && ẢNH BÌA"));
    tabs->addTab(
        edit_kit::scrolling(
            _build_analysis_tab(analysis.bpm, analysis.camelot, analysis.energy, analysis.energy_target_label), tabs),
        QStringLiteral("BPM · KEY · KIVO ENERGY"));
    tabs->tabBar()->setTabToolTip(0, QStringLiteral("Chỉnh metadata cơ bản và ảnh cover của track."));
    tabs->tabBar()->setTabToolTip(1, QStringLiteral("Chỉnh BPM, Deckmark và Kivo Energy của track."));
    tabs->setToolTip(QStringLiteral("Chọn tab để chỉnh metadata hoặc kết quả phân tích."));
    tabs->setCurrentIndex(0);
    // The stretch factor of 1 gives the tabs any spare height, so the heading, note and buttons
    // keep their natural size when the dialog grows.
    root->addWidget(tabs, 1);

    auto* note = plain_label(QStringLiteral("Lưu tag không mã hóa lại âm thanh, nên chất lượng nhạc không thay đổi."), this);
    note->setObjectName(QStringLiteral("muted"));
    note->setToolTip(QStringLiteral("Thay đổi chỉ ghi metadata; waveform và chất lượng audio được giữ nguyên."));
    root->addWidget(note);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    QPushButton* save = buttons->button(QDialogButtonBox::Save);
    // Replacing the caption leaves the button's accept role as it is, so a click still emits
    // accepted().
    save->setText(QStringLiteral("LƯU THAY ĐỔI"));
    save->setToolTip(QStringLiteral("Lưu metadata và các trường phân tích đã chọn vào file."));
    buttons->button(QDialogButtonBox::Cancel)->setToolTip(QStringLiteral("Đóng mà không lưu thay đổi."));
    // QDialog::accept() sets the result and hides the dialog without destroying its widgets, so
    // the caller can still collect the values once exec() has returned. No input is checked on the
    // way.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    root->addWidget(buttons);

    edit_kit::keep_on_screen(*this);
}

// Builds the cover column and the ten-row form from _cover_data and _original. Everything is
// parented to the page, which the caller then places inside a scroll area.
QWidget* TrackMetadataDialog::_build_info_tab()
{
    auto* tab = new QWidget(this);
    auto* layout = new QHBoxLayout(tab);
    layout->setContentsMargins(14, 16, 14, 14);
    layout->setSpacing(18);

    auto* cover_column = new QVBoxLayout();
    cover_column->setSpacing(8);
    auto* caption = plain_label(QStringLiteral("ẢNH BÌA"), tab);
    caption->setObjectName(QStringLiteral("sectionTitle"));
    caption->setToolTip(QStringLiteral("Ảnh cover được nhúng trong file nhạc."));
    cover_preview = plain_label(QString(), tab);
    cover_preview->setObjectName(QStringLiteral("coverPreview"));
    // A fixed square keeps the column from jumping when the label switches between a picture and a
    // status text; word wrap lets the text fit that width.
    cover_preview->setFixedSize(220, 220);
    cover_preview->setAlignment(Qt::AlignCenter);
    cover_preview->setWordWrap(true);
    cover_preview->setToolTip(QStringLiteral("Rê chuột để xem: ảnh hiện tại, hoặc trạng thái chưa có ảnh cover."));
    // Needs cover_preview to exist already, since _show_cover() draws straight into it.
    _show_cover();
    auto* choose = new QPushButton(QStringLiteral("＋ Chọn ảnh"), tab);
    choose->setToolTip(QStringLiteral("Chọn ảnh JPG/PNG tối đa 15 MB làm cover mới."));
    auto* remove = new QPushButton(QStringLiteral("Xóa ảnh"), tab);
    remove->setObjectName(QStringLiteral("danger"));
    remove->setToolTip(QStringLiteral("Xóa ảnh cover khỏi file khi lưu."));
    connect(choose, &QPushButton::clicked, this, [this] { _choose_cover(); });
    connect(remove, &QPushButton::clicked, this, [this] { _remove_cover(); });
    cover_column->addWidget(caption);
    cover_column->addWidget(cover_preview);
    cover_column->addWidget(choose);
    cover_column->addWidget(remove);
    cover_column->addStretch();
    // The column was created without a parent; adding it here hands its ownership to the page's
    // layout.
    layout->addLayout(cover_column);

    auto* form = new QFormLayout();
    form->setSpacing(9);
    title_input = new QLineEdit(u8(_original.title), tab);
    artist_input = new QLineEdit(u8(_original.artist), tab);
    remixer_input = new QLineEdit(u8(_original.remixer), tab);
    album_input = new QLineEdit(u8(_original.album), tab);
    album_artist_input = new QLineEdit(u8(_original.album_artist), tab);
    genre_input = new QLineEdit(u8(_original.genre), tab);
    label_input = new QLineEdit(u8(_original.label), tab);
    year_input = new QLineEdit(u8(_original.year), tab);
    track_input = new QLineEdit(u8(_original.track_number), tab);
    comment_input = new QTextEdit(tab);
    // Pasted text loses its formatting, so the box holds nothing that toPlainText() would drop
    // later.
    comment_input->setAcceptRichText(false);
    // Plain text: line breaks, runs of blanks, "<" and "&" show exactly as stored.
    comment_input->setPlainText(u8(_original.comment));
    comment_input->setMaximumHeight(76);
    // Two lines at least: the form would otherwise squeeze it to one.
    comment_input->setMinimumHeight(60);

    remixer_input->setPlaceholderText(QStringLiteral("Ví dụ: Dravik Remix"));
    year_input->setPlaceholderText(QStringLiteral("2026"));
    track_input->setPlaceholderText(QStringLiteral("3 hoặc 3/12"));

    // The same ten widgets appear here and in the rows below. A new field needs an entry in both
    // tables, and also in values() and changed_fields(), or its edits are lost or go unreported.
    const std::array<std::pair<QWidget*, const char*>, 10> tooltips{{
        {title_input, "Tên bài hiển thị trong phần mềm DJ."},
        {artist_input, "Tên nghệ sĩ hoặc producer."},
        {remixer_input, "Tên người remix hoặc phiên bản phối lại."},
        {album_input, "Tên album hoặc release."},
        {album_artist_input, "Nghệ sĩ album, nếu khác nghệ sĩ của track."},
        {genre_input, "Thể loại nhạc của track."},
        {label_input, "Tên label hoặc hãng phát hành."},
        {year_input, "Năm phát hành, ví dụ 2026."},
        {track_input, "Số thứ tự track, ví dụ 3 hoặc 3/12."},
        {comment_input, "Ghi chú metadata của track."},
    }};
    for (const auto& [widget, tip] : tooltips) widget->setToolTip(QString::fromUtf8(tip));

    const std::array<std::pair<const char*, QWidget*>, 10> rows{{
        {"Tên bài", title_input},
        {"Nghệ sĩ", artist_input},
        {"Remix / Version", remixer_input},
        {"Album", album_input},
        {"Album Artist", album_artist_input},
        {"Thể loại", genre_input},
        {"Label", label_input},
        {"Năm", year_input},
        {"Track", track_input},
        {"Comment", comment_input},
    }};
    for (const auto& [label, widget] : rows) form->addRow(plain_label(QString::fromUtf8(label), tab), widget);
    // Factor 1 lets the form take the extra width while the cover column stays at the width it
    // needs.
    layout->addLayout(form, 1);
    return tab;
}

// Sets every opening value first and connects the change signals last, so that filling the widgets
// does not count as an edit.
QWidget* TrackMetadataDialog::_build_analysis_tab(std::optional<double> bpm, const std::string& camelot,
                                                  std::optional<int> energy, const std::string& energy_target_label)
{
    auto* tab = new QWidget(this);
    auto* layout = new QVBoxLayout(tab);
    layout->setContentsMargins(20, 18, 20, 18);
    auto* form = new QFormLayout();
    form->setSpacing(12);

    bpm_input = new QDoubleSpinBox(tab);
    // The range has to be set before the value: a QDoubleSpinBox starts with a maximum of 99.99,
    // so 128 set first would be cut to 99.99.
    bpm_input->setRange(40.0, 260.0);
    bpm_input->setDecimals(1);
    bpm_input->setSingleStep(0.1);
    // A missing or zero tempo opens at 120.0. Others are rounded and clamped by the box: 127.96
    // shows as 128.0, and 300 as 260.0.
    bpm_input->setValue(bpm && *bpm != 0.0 ? *bpm : 120.0);
    bpm_input->setToolTip(QStringLiteral("BPM mới, trong khoảng 40–260."));

    camelot_input = new QComboBox(tab);
    camelot_input->setEditable(false);
    for (const auto& code : edit_kit::wheel_codes()) camelot_input->addItem(u8(code));
    if (!camelot.empty()) {
        // findText() gives -1 for a code that is not in the list, and max() turns that into 0, the
        // first entry. Without it, index -1 would leave the box blank.
        camelot_input->setCurrentIndex(std::max(0, camelot_input->findText(u8(camelot))));
    } else {
        camelot_input->setCurrentIndex(camelot_input->findText(QStringLiteral("8A")));
    }
    camelot_input->setToolTip(QStringLiteral("Chọn Deckmark mới; Musical Key tương ứng sẽ được cập nhật."));

    energy_input = new QSpinBox(tab);
    energy_input->setRange(1, 10);
    // Zero is treated as missing and opens at 5; without that test the range would turn it into 1.
    // A value of 14 is clamped to 10.
    energy_input->setValue(energy && *energy != 0 ? *energy : 5);
    energy_input->setToolTip(
        QStringLiteral("Kivo Energy từ 1 đến 10: A- · LOWEST, A+ · LOW, AA · HIGH hoặc AAA · VERY HIGH."));

    // The opening values may be stand-ins (120 / 8A / 5 for an unanalysed track) or a
    // rounded tempo; only what the user changes afterwards counts as a manual value.
    connect(bpm_input, &QDoubleSpinBox::valueChanged, this, [this] { _bpm_touched = true; });
    // Two signals cover the key. activated fires when the user picks an entry, even the one
    // already shown; currentIndexChanged also catches a change made by code, but not a repeat
    // choice.
    connect(camelot_input, &QComboBox::activated, this, [this] { _key_touched = true; });
    connect(camelot_input, &QComboBox::currentIndexChanged, this, [this] { _key_touched = true; });
    connect(energy_input, &QSpinBox::valueChanged, this, [this] { _energy_touched = true; });

    form->addRow(plain_label(QStringLiteral("BPM"), tab), bpm_input);
    form->addRow(plain_label(QStringLiteral("Deckmark / Key"), tab), camelot_input);
    form->addRow(plain_label(QStringLiteral("Kivo Energy"), tab), energy_input);
    layout->addLayout(form);

    write_analysis_check = new QCheckBox(QStringLiteral("Ghi BPM / Key / Kivo Energy vào file"), tab);
    // The dialog never reads this box itself. It is up to the caller to check it after acceptance
    // and decide whether the shown values go into the file.
    write_analysis_check->setChecked(false);
    write_analysis_check->setToolTip(
        QStringLiteral("Bật để ghi các giá trị BPM, Key và Kivo Energy đang hiển thị vào file nhạc."));
    layout->addWidget(write_analysis_check);

    auto* note = plain_label(QStringLiteral("Kivo Energy hiện đang ghi vào: ") + u8(energy_target_label) +
                                 QStringLiteral(". Nếu chọn Artist/Label/Comment, giá trị ở trường đó có thể được thay "
                                                "bằng Kivo Energy khi bạn tích ghi phân tích."),
                             tab);
    note->setObjectName(QStringLiteral("muted"));
    note->setWordWrap(true);
    note->setToolTip(
        QStringLiteral("Nếu chọn Artist/Label/Comment, giá trị metadata ở trường đó có thể bị thay bằng Kivo Energy."));
    layout->addWidget(note);
    layout->addStretch();
    return tab;
}

// Collects the form into a fresh object on each call, so it reflects the widgets at that moment
// and leaves _original alone.
metadata::EditableMetadata TrackMetadataDialog::values() const
{
    metadata::EditableMetadata out;
    out.title = trimmed(title_input->text()).toStdString();
    out.artist = trimmed(artist_input->text()).toStdString();
    out.remixer = trimmed(remixer_input->text()).toStdString();
    out.album = trimmed(album_input->text()).toStdString();
    out.album_artist = trimmed(album_artist_input->text()).toStdString();
    out.genre = trimmed(genre_input->text()).toStdString();
    out.label = trimmed(label_input->text()).toStdString();
    out.year = trimmed(year_input->text()).toStdString();
    out.track_number = trimmed(track_input->text()).toStdString();
    // Trimming removes blank lines at the start and end of the comment, while line breaks between
    // its paragraphs survive.
    out.comment = trimmed(comment_input->toPlainText()).toStdString();
    // The cover is handed back even when it was not touched, so its presence says nothing about an
    // edit; cover_changed() does.
    out.cover_data = _cover_data;
    out.cover_mime = _cover_mime;
    return out;
}

// Compares the trimmed form with the trimmed original, field by field. The cover is not included:
// replacing only the picture gives an empty set, so callers must ask cover_changed() as well.
std::set<std::string> TrackMetadataDialog::changed_fields() const
{
    // Kept in a named local because the table below stores pointers into it, which would dangle if
    // they pointed into a temporary.
    const metadata::EditableMetadata now = values();
    const std::array<std::tuple<const char*, const std::string*, const std::string*>, 10> fields{{
        {"title", &now.title, &_original.title},
        {"artist", &now.artist, &_original.artist},
        {"remixer", &now.remixer, &_original.remixer},
        {"album", &now.album, &_original.album},
        {"album_artist", &now.album_artist, &_original.album_artist},
        {"genre", &now.genre, &_original.genre},
        {"label", &now.label, &_original.label},
        {"comment", &now.comment, &_original.comment},
        {"year", &now.year, &_original.year},
        {"track_number", &now.track_number, &_original.track_number},
    }};
    std::set<std::string> out;
    for (const auto& [name, current, read] : fields) {
        // Compared trimmed: the form trims what it hands back, so surrounding blanks in the
        // file alone are no change the user made.
        if (*current != trimmed(u8(*read)).toStdString()) out.insert(name);
    }
    return out;
}

edit_kit::AnalysisChanges TrackMetadataDialog::analysis_changes() const
{
    edit_kit::AnalysisChanges out;
    if (_bpm_touched) out.bpm = bpm_input->value();
    if (_key_touched) out.key = camelot_input->currentText().toStdString();
    if (_energy_touched) out.energy = energy_input->value();
    return out;
}

// Asks for a picture, has it checked, and replaces the working cover only on success. Each early
// return comes before the first assignment, so a cancelled or refused choice leaves the earlier
// cover and flag intact.
void TrackMetadataDialog::_choose_cover()
{
    const QString folder = QFileInfo(u8(_path)).absolutePath();
    const QString chosen =
        _file_picker(this, edit_kit::qs(edit_kit::CHOOSER_CAPTION), folder, edit_kit::qs(edit_kit::CHOOSER_FILTER));
    // An empty path means the chooser gave no file, which ends the action without a warning.
    if (chosen.isEmpty()) return;
    // The type comes from the bytes: a GIF or WebP (whatever its name) is refused, since the
    // tag writers would store it under a JPEG type.
    const edit_kit::LoadedCover loaded = edit_kit::load_cover_file(chosen);
    // Every refusal case has to return, because whatever leaves the switch is stored as the new
    // cover. A new refusal kind needs its own case here.
    switch (loaded.refusal) {
        case edit_kit::Refusal::None:
            break;
        case edit_kit::Refusal::TooLarge:
            _warning_sink(this, QStringLiteral("Ảnh quá lớn"), QStringLiteral("Ảnh bìa tối đa 15 MB."));
            return;
        case edit_kit::Refusal::NotImage:
        case edit_kit::Refusal::Unsupported:
            _warning_sink(this, QStringLiteral("Ảnh không hợp lệ"), QStringLiteral("Hãy chọn file JPG hoặc PNG đọc được."));
            return;
        case edit_kit::Refusal::Unreadable:
            _warning_sink(this, QStringLiteral("Không đọc được ảnh"),
                          QStringLiteral("Không đọc được ảnh %1: %2").arg(QFileInfo(chosen).fileName(), loaded.error));
            return;
    }
    // Bytes and type are replaced together, so the stored type keeps describing the stored
    // picture.
    _cover_data = metadata::Bytes(loaded.bytes.begin(), loaded.bytes.end());
    _cover_mime = loaded.mime;
    // Set without comparing the pictures, so choosing the same image again still counts as a
    // change.
    _cover_changed = true;
    _show_cover();
}

void TrackMetadataDialog::_remove_cover()
{
    // An unset optional stands for no cover, and the type is cleared with it. The flag is raised
    // even if the track had no cover to begin with.
    _cover_data.reset();
    _cover_mime.clear();
    _cover_changed = true;
    _show_cover();
}

// Redraws the preview from _cover_data alone, so it must be called after each change to that
// member. It alters no cover state.
void TrackMetadataDialog::_show_cover()
{
    // A cover that is present but has zero bytes is shown like a missing one.
    if (!_cover_data || _cover_data->empty()) {
        cover_preview->setPixmap(QPixmap());
        cover_preview->setText(QStringLiteral("CHƯA CÓ ẢNH BÌA\nJPG · PNG"));
        return;
    }
    // The length is passed explicitly because image data can contain zero bytes, at which a plain
    // C string would end.
    const QByteArray bytes(reinterpret_cast<const char*>(_cover_data->data()),
                           static_cast<qsizetype>(_cover_data->size()));
    const QImage image = edit_kit::decode_image(bytes);
    // Failing to decode affects just the preview: the bytes stay in _cover_data and values() still
    // returns them. setText() also replaces any picture the label was showing.
    if (image.isNull()) {
        cover_preview->setText(QStringLiteral("KHÔNG ĐỌC ĐƯỢC ẢNH"));
        return;
    }
    edit_kit::show_scaled(*cover_preview, image);
}

}  // namespace tag_sheet
