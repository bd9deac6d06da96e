/*
 * Builds two Qt dialogs for work on many tracks at once: one sets a rule for renaming, the other
 * picks tag, analysis and cover changes. Neither writes to a track here; the choices come out
 * through spec(), changes() and analysis_changes(), and a chosen cover is held in three fields of
 * the dialog. In the rename dialog an edit ends in _refresh_preview(), which hands a fresh spec()
 * to the caller's preview builder and shows its pairs or its error as text. A change of mode first
 * goes through _update_mode(), which picks the visible rows and refits the form to the screen. The
 * tag dialog keeps its tick boxes and editors in parallel lists joined by index, so both must grow
 * together.
 */
#include "dialogs/bulk_desk.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QStringList>
#include <QStyle>
#include <QTextEdit>
#include <QVBoxLayout>
#include <algorithm>
#include <set>
#include <tuple>

namespace bulk_desk {

using edit_kit::qs;

using edit_kit::plain_label;

namespace {

// fromStdString reads the bytes as UTF-8, and toStdString, used on the way out, writes UTF-8
// again, so Vietnamese text passes through both dialogs unchanged.
QString u8(const std::string& text) { return QString::fromStdString(text); }

// The label texts of the preview, both 14 characters wide so the names line up.
constexpr std::string_view CURRENT_NAME_LABEL = "Tên hiện tại: ";
// Eight characters and six spaces make up the 14. The count is in characters, not bytes: the
// accented letters take more than one byte each in UTF-8, so the sizes of the two views differ.
constexpr std::string_view NEW_NAME_LABEL = "Tên mới:      ";

}  // namespace

// ---------------------------------------------------------------------------------------
// Batch rename dialog

std::string preview_text_for(const std::vector<PreviewPair>& pairs)
{
    // A pair gives three entries: the current name, the new name and an empty line that sets it
    // apart from the next pair.
    QStringList lines;
    // The size becomes an int before the comparison, so fewer pairs than PREVIEW_PAIRS, or none,
    // simply shorten the loop.
    const int shown = std::min<int>(PREVIEW_PAIRS, static_cast<int>(pairs.size()));
    for (int i = 0; i < shown; ++i) {
        lines << qs(CURRENT_NAME_LABEL) + u8(pairs[i].first);
        lines << qs(NEW_NAME_LABEL) + u8(pairs[i].second);
        lines << QString();
    }
    // The remainder counts the pairs passed in, not the tracks selected. If PREVIEW_PAIRS were 5,
    // a list of 7 would end with a line for 2 more, but a builder that returned just the first 5
    // would get no such line.
    if (static_cast<int>(pairs.size()) > PREVIEW_PAIRS) {
        lines << QStringLiteral("… và %1 bài khác").arg(static_cast<int>(pairs.size()) - PREVIEW_PAIRS);
    }
    QString text = lines.join(QLatin1Char('\n'));
    // Without the closing line the text ends in the last pair's empty entry, so white space is cut
    // from the end alone. Spaces at the end of the last name shown go with it; an empty list gives
    // an empty string.
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace()) --end;
    text.truncate(end);
    return text.toStdString();
}

// The count appears in the heading and on the apply button; it does not limit the preview. The
// preview builder may be empty, which _refresh_preview() answers with a fixed text. It is called
// before this constructor returns, through _update_mode() at the end, so whatever it captures must
// be ready by then.
BatchRenameDialog::BatchRenameDialog(int count, QWidget* parent, PreviewBuilder preview_builder)
    : QDialog(parent), _count(count), _preview_builder(std::move(preview_builder))
{
    setWindowTitle(QStringLiteral("Đổi tên hàng loạt"));
    setMinimumWidth(700);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(18, 16, 18, 16);
    root->setSpacing(10);

    auto* heading = plain_label(QStringLiteral("Đổi tên %1 bài đã chọn").arg(count), this);
    heading->setObjectName(QStringLiteral("title"));
    heading->setToolTip(QStringLiteral("Số bài sẽ được đổi tên sau khi bạn xem trước và xác nhận."));
    root->addWidget(heading);

    auto* note = plain_label(
        QStringLiteral("Phần mở rộng luôn được giữ nguyên. Tên trùng sẽ thêm (2), (3)… và không ghi đè file khác."),
        this);
    note->setObjectName(QStringLiteral("muted"));
    note->setWordWrap(true);
    note->setToolTip(QStringLiteral("%1 kiểm tra toàn bộ tên đích trước khi đổi và không ghi đè file hiện có.")
                         .arg(qs(APP_NAME)));
    root->addWidget(note);

    // The form, the chips and the preview scroll as one when the screen is too short for them
    // (a laptop with a large font zoom); the heading and the buttons stay in view.
    _form_body = new QWidget(this);
    auto* body = new QVBoxLayout(_form_body);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(10);

    auto* form = new QGridLayout();
    form->setHorizontalSpacing(12);
    form->setVerticalSpacing(8);
    form->setColumnStretch(1, 1);

    mode_combo = new QComboBox(this);
    for (int i = 0; i < static_cast<int>(MODES.size()); ++i) {
        mode_combo->addItem(qs(MODES[i].label));
        mode_combo->setItemData(i, QStringLiteral("Chọn cách đổi tên: %1.").arg(qs(MODES[i].label)), Qt::ToolTipRole);
    }
    // Connected after the items are in: the first addItem on an empty combo box makes item 0
    // current and emits this signal, which would run _update_mode() before the text fields it
    // reads exist.
    connect(mode_combo, &QComboBox::currentIndexChanged, this, [this] { _update_mode(); });
    mode_combo->setToolTip(QStringLiteral("Chọn cách đổi tên. Chỉ các ô liên quan sẽ được hiển thị."));
    _add_field(form, "mode", QStringLiteral("Cách đổi tên"), mode_combo);

    preset_combo = new QComboBox(this);
    // This item carries a plain string, while the presets below carry a list of two strings, id
    // and template. _apply_preset() tells the two kinds apart by that shape.
    preset_combo->addItem(QStringLiteral("Tự nhập mẫu"), QStringLiteral("custom"));
    for (const auto& preset : PRESETS) {
        preset_combo->addItem(qs(preset.label), QStringList{qs(preset.id), qs(preset.template_)});
        preset_combo->setItemData(preset_combo->count() - 1,
                                  QStringLiteral("Dùng mẫu %1: %2").arg(qs(preset.label), qs(preset.template_)),
                                  Qt::ToolTipRole);
    }
    connect(preset_combo, &QComboBox::currentIndexChanged, this, [this](int index) { _apply_preset(index); });
    preset_combo->setToolTip(QStringLiteral("Chọn một mẫu có sẵn để tự điền mẫu tên; bạn vẫn có thể sửa sau đó."));
    _add_field(form, "preset", QStringLiteral("Mẫu có sẵn"), preset_combo);

    key_format_combo = new QComboBox(this);
    // The data strings, not the labels, are what spec() returns as key_format, so a label can be
    // reworded freely but the data must stay what the rename code expects.
    key_format_combo->addItem(QStringLiteral("Deckmark (8A)"), QStringLiteral("camelot"));
    key_format_combo->addItem(QStringLiteral("Key nhạc (A Minor)"), QStringLiteral("musical"));
    key_format_combo->setItemData(0, QStringLiteral("Token {key} sẽ là mã Deckmark, ví dụ 8A."), Qt::ToolTipRole);
    key_format_combo->setItemData(1, QStringLiteral("Token {key} sẽ là Key nhạc, ví dụ A Minor."), Qt::ToolTipRole);
    key_format_combo->setToolTip(QStringLiteral("Token {key} sẽ dùng mã Deckmark hoặc tên Key nhạc."));
    connect(key_format_combo, &QComboBox::currentIndexChanged, this, [this] { _refresh_preview(); });
    _add_field(form, "key_format", QStringLiteral("Định dạng Key"), key_format_combo);

    prefix_input = new QLineEdit(this);
    prefix_input->setPlaceholderText(QStringLiteral("Ví dụ: [DJ]  hoặc {key} - "));
    prefix_input->setToolTip(QStringLiteral("Chuỗi thêm vào đầu tên. Có thể chèn token như {key}, {bpm}, {filename}."));
    _add_field(form, "prefix", QStringLiteral("Thêm vào đầu tên"), prefix_input);

    suffix_input = new QLineEdit(this);
    suffix_input->setPlaceholderText(QStringLiteral("Ví dụ:  - ") + qs(APP_NAME));
    suffix_input->setToolTip(QStringLiteral("Chuỗi thêm vào cuối tên. Có thể chèn token như {key}, {bpm}, {filename}."));
    _add_field(form, "suffix", QStringLiteral("Thêm vào cuối tên"), suffix_input);

    find_input = new QLineEdit(this);
    find_input->setPlaceholderText(QStringLiteral("Chuỗi cần tìm"));
    find_input->setToolTip(QStringLiteral("Nhập chuỗi cần tìm trong tên file."));
    replace_input = new QLineEdit(this);
    replace_input->setPlaceholderText(QStringLiteral("Chuỗi thay thế"));
    replace_input->setToolTip(QStringLiteral("Nhập chuỗi thay thế; để trống nếu muốn xóa chuỗi tìm thấy."));
    _add_field(form, "find", QStringLiteral("Tìm trong tên"), find_input);
    _add_field(form, "replace", QStringLiteral("Thay bằng"), replace_input);

    start_number = new QSpinBox(this);
    start_number->setRange(1, 1000000);
    start_number->setValue(1);
    start_number->setToolTip(QStringLiteral("Số bắt đầu khi dùng cách đánh số tự động."));
    _add_field(form, "start_number", QStringLiteral("Số bắt đầu"), start_number);

    number_width = new QSpinBox(this);
    number_width->setRange(1, 6);
    number_width->setValue(3);
    number_width->setToolTip(QStringLiteral("Số chữ số cho phần đánh số tự động, từ 1 đến 6."));
    _add_field(form, "number_width", QStringLiteral("Độ rộng số"), number_width);

    // The starting template is passed to the constructor, before textChanged is connected, so it
    // sets off no preview.
    template_input = new QLineEdit(QStringLiteral("{artist} - {title}"), this);
    template_input->setPlaceholderText(QStringLiteral("{key} - {bpm} - {filename}"));
    template_input->setToolTip(QStringLiteral("Mẫu tên mới. Dùng các chip trong mục Chèn thông tin."));
    _add_field(form, "template", QStringLiteral("Mẫu tên"), template_input);

    body->addLayout(form);

    token_box = new QWidget(this);
    auto* token_layout = new QVBoxLayout(token_box);
    token_layout->setContentsMargins(0, 0, 0, 0);
    token_layout->setSpacing(5);
    auto* token_label = plain_label(QStringLiteral("Chèn thông tin"), token_box);
    token_label->setObjectName(QStringLiteral("muted"));
    token_label->setToolTip(QStringLiteral("Bấm một chip để chèn token vào vị trí con trỏ trong mẫu tên."));
    token_layout->addWidget(token_label);
    auto* chip_layout = new QGridLayout();
    chip_layout->setContentsMargins(0, 0, 0, 0);
    chip_layout->setHorizontalSpacing(5);
    chip_layout->setVerticalSpacing(5);
    for (int n = 0; n < static_cast<int>(TOKEN_CHIPS.size()); ++n) {
        // The lambda below captures this string by value, since the loop variable is gone by the
        // time a chip is clicked.
        const QString token = qs(TOKEN_CHIPS[n].token);
        auto* chip = new QPushButton(token, token_box);
        chip->setCursor(Qt::PointingHandCursor);
        chip->setToolTip(qs(TOKEN_CHIPS[n].tooltip));
        // A chip must never take Enter from the text fields.
        chip->setAutoDefault(false);
        chip->setDefault(false);
        connect(chip, &QPushButton::clicked, this, [this, token] { _insert_token(token); });
        // Five chips to a row, filled from the left: chip 7 lands in row 1, column 2, both counted
        // from 0.
        chip_layout->addWidget(chip, n / 5, n % 5);
        chips.push_back(chip);
    }
    token_layout->addLayout(chip_layout);
    body->addWidget(token_box);

    auto* preview_label = plain_label(QStringLiteral("Xem trước trực tiếp · Tên hiện tại → Tên mới"), this);
    preview_label->setObjectName(QStringLiteral("sectionTitle"));
    preview_label->setToolTip(QStringLiteral("Xem trước tự cập nhật khi bạn đổi cách đổi tên, biến hoặc giá trị."));
    body->addWidget(preview_label);

    preview_text = new QTextEdit(this);
    preview_text->setReadOnly(true);
    preview_text->setAcceptRichText(false);
    preview_text->setMinimumHeight(130);
    preview_text->setMaximumHeight(190);
    preview_text->setPlaceholderText(QStringLiteral("Chọn file trong cửa sổ chính để xem Tên hiện tại → Tên mới."));
    // The 5 in this text is typed in by hand, while the number of pairs shown comes from
    // PREVIEW_PAIRS; a change to the constant needs the same change here.
    preview_text->setToolTip(QStringLiteral("Hiển thị tối đa 5 bài đầu tiên để kiểm tra tên hiện tại và tên mới."));
    body->addWidget(preview_text);
    // Room the form does not fill (a mode with fewer rows) stays below it.
    body->addStretch(1);
    _form_area = edit_kit::scrolling(_form_body, this);
    // The form never scrolls sideways: the dialog is as wide as its widest row.
    _form_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    root->addWidget(_form_area, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    apply_button = new QPushButton(QStringLiteral("Đổi tên %1 bài").arg(count), buttons);
    apply_button->setObjectName(QStringLiteral("primary"));
    apply_button->setToolTip(QStringLiteral("Dùng đúng phần xem trước đang hiển thị để đổi tên các bài đã chọn."));
    // The click goes straight to accept(), and the button box's own accepted signal is left
    // unconnected. Connecting both would call accept() twice for one click.
    connect(apply_button, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addButton(apply_button, QDialogButtonBox::AcceptRole);
    // Enter in any text field accepts: the apply button is the dialog's default. The box
    // would make it so when first shown; saying it here keeps it so before that too.
    apply_button->setDefault(true);
    cancel_button = buttons->button(QDialogButtonBox::Cancel);
    cancel_button->setText(QStringLiteral("Hủy"));
    cancel_button->setToolTip(QStringLiteral("Đóng mà không đổi tên file."));
    connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
    root->addWidget(buttons);

    // Connected after every widget holds its first value, so building the form calls nothing.
    for (QLineEdit* edit : {prefix_input, suffix_input, find_input, replace_input, template_input}) {
        connect(edit, &QLineEdit::textChanged, this, [this] { _refresh_preview(); });
    }
    // The prefix and suffix need _update_mode() on top of the refresh, because typing or deleting
    // {key} there shows or hides the key format row. The template field needs no such link: its
    // mode shows that row whatever the text is.
    connect(prefix_input, &QLineEdit::textChanged, this, [this] { _update_mode(); });
    connect(suffix_input, &QLineEdit::textChanged, this, [this] { _update_mode(); });
    connect(start_number, &QSpinBox::valueChanged, this, [this] { _refresh_preview(); });
    connect(number_width, &QSpinBox::valueChanged, this, [this] { _refresh_preview(); });

    // Gives the form its first state: it hides the rows the starting mode does not use, sizes the
    // form and fills the preview. It must stay last, as it reads the input fields and _form_area.
    _update_mode();
}

// Adds one label and field pair as a new grid row and records it under `key`. The key must be
// spelled as in _update_mode(), which shows a row by that name; a row whose key is missing there
// would stay hidden.
void BatchRenameDialog::_add_field(QGridLayout* layout, const std::string& key, const QString& label, QWidget* widget)
{
    auto* row_label = plain_label(label, this);
    // The first call sees one row and no items and takes row 0. The second sees one row but two
    // items and takes row 1, and later calls go on from there.
    const int row = layout->rowCount();
    // An empty grid still reports one row; start at row 0 so the rows follow on.
    const int target = (row == 1 && layout->count() == 0) ? 0 : row;
    layout->addWidget(row_label, target, 0);
    layout->addWidget(widget, target, 1);
    _field_rows[key] = FieldRow{row_label, widget};
}

// Turns the combo box index into the id that spec() and _update_mode() work with. With nothing
// selected the index is -1 and the last entry of MODES stands in, so MODES must not be empty.
std::string BatchRenameDialog::_mode() const
{
    const int index = mode_combo->currentIndex();
    if (index < 0 || index >= static_cast<int>(MODES.size())) return std::string(MODES.back().id);
    return std::string(MODES[index].id);
}

void BatchRenameDialog::_set_field_visible(const std::string& key, bool visible)
{
    const auto it = _field_rows.find(key);
    // A key with no row is passed over quietly, so a misspelled key shows nothing and raises no
    // error.
    if (it == _field_rows.end()) return;
    it->second.label->setVisible(visible);
    it->second.field->setVisible(visible);
}

// Collects the keys of the rows the current mode needs, then applies that set to the whole form in
// one pass. It runs on a change of mode and on edits of the prefix and suffix, because their text
// decides whether the key format row is needed.
void BatchRenameDialog::_update_mode()
{
    const std::string mode = _mode();
    std::set<std::string> shown{"mode"};
    // The text that may hold a {key} token in this mode. Replace and number modes leave it empty,
    // which keeps the key format row hidden for them.
    QString active;
    if (mode == "prefix") {
        shown.insert("prefix");
        active = prefix_input->text();
    } else if (mode == "suffix") {
        shown.insert("suffix");
        active = suffix_input->text();
    } else if (mode == "replace") {
        shown.insert({"find", "replace"});
    } else if (mode == "number") {
        shown.insert({"start_number", "number_width"});
    } else {
        shown.insert({"preset", "template"});
        active = template_input->text();
    }
    // Matches the else branch above: an id other than the four named is treated as a template. A
    // new mode therefore needs both its own branch and its name in this test.
    const bool is_template = mode != "prefix" && mode != "suffix" && mode != "replace" && mode != "number";
    // Case is folded before the search, so "{KEY} - " in the prefix brings up the key format row
    // just as "{key} - " does. Template mode shows the row even before a token is typed.
    if (is_template || active.toCaseFolded().contains(QStringLiteral("{key}"))) shown.insert("key_format");
    // Every row goes straight to its state, and a row that keeps it is not touched: this runs
    // on every key typed into the prefix and suffix fields, and hiding the field being typed
    // in, even for a moment, hands the keyboard focus on to the next widget, which then takes
    // the keys that follow.
    for (const auto& [key, row] : _field_rows) _set_field_visible(key, shown.count(key) != 0);
    token_box->setVisible(is_template);
    // Comes after the visibility changes, because the layout's size hints leave hidden rows out;
    // fitted earlier, the form would get the height of the previous mode.
    _fit_form();
    _refresh_preview();
}

// Works out how much height the other rows of the dialog leave on the screen and gives the scroll
// area what the form wants, up to that limit. It runs again whenever the visible rows may have
// changed and when the dialog is shown.
void BatchRenameDialog::_fit_form()
{
    // The scroll area asks for the whole form while the screen has room for it, and for the
    // room left beside the heading and the buttons when it has not.
    if (!_form_area) return;  // still being built
    // Heights as the style sheet makes them: a widget not yet polished reports the
    // platform's plain sizes.
    ensurePolished();
    const QSize room = edit_kit::screen_room(*this);
    // What the rows beside the form take at the dialog's width (the note wraps).
    QLayout* root = layout();
    const QMargins margins = root->contentsMargins();
    // Before the dialog is laid out its own width may be less than it will be shown at, so the
    // minimum width is the floor: 700 less the two side margins of 18 leaves 664 for the rows.
    const int width = std::max(minimumWidth(), this->width()) - margins.left() - margins.right();
    int beside = margins.top() + margins.bottom();
    int rows = 0;
    for (int i = 0; i < root->count(); ++i) {
        QLayoutItem* item = root->itemAt(i);
        // The form area is left out because its height is the result being worked out, and hidden
        // or empty items because the layout gives them no space.
        if (item->widget() == _form_area || item->isEmpty()) continue;
        // Wrapped text has no single height: the note takes more lines the narrower it is, so it
        // is asked for its height at the width found above.
        beside += item->hasHeightForWidth() ? item->heightForWidth(width) : item->sizeHint().height();
        ++rows;
    }
    // With the heading, the note and the buttons beside the form there are four rows and so three
    // gaps, 30 px at the spacing of 10. That equals the number of rows counted, since the form
    // itself was not.
    beside += root->spacing() * rows;  // one gap per row, the form's included
    const int wanted = _form_body->layout()->totalSizeHint().height();
    // With a form that wants 600 px, a screen room of 700 and 200 taken beside it, the area asks
    // for 500 and scrolls the rest. On a roomier screen it asks for the full 600. The floor of 1
    // keeps the value positive when the other rows alone fill the screen.
    _form_area->setMinimumHeight(std::max(1, std::min(wanted, room.height() - beside)));
    // Wide enough for the widest row beside a vertical scroll bar, should one be needed.
    _form_area->setMinimumWidth(
        _form_body->layout()->totalMinimumSize().width() +
        style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, _form_area->verticalScrollBar()));
    // Rows shown while the dialog is open need room: it grows, within the screen, rather than
    // squeezing every row below the height its text needs.
    if (isVisible()) resize(size().expandedTo(sizeHint()).boundedTo(room));
}

void BatchRenameDialog::showEvent(QShowEvent* event)
{
    // The screen is known for certain only now (the parent may have moved since).
    _fit_form();
    QDialog::showEvent(event);
    // boundedTo takes the smaller value of each side, so this can ask for a smaller size but not a
    // larger one; a dialog that already fits keeps its size.
    resize(size().boundedTo(edit_kit::screen_room(*this)));
}

// Copies a preset's template into the template field, where it can still be edited. The custom
// item, or no selection, leaves the text as it is and just refreshes the preview.
void BatchRenameDialog::_apply_preset(int index)
{
    const QVariant data = preset_combo->itemData(index);
    // The type is checked first because QVariant also converts a plain string to a list, of one
    // entry. Anything but a string list becomes an empty list here and fails the size test below.
    const QStringList pair = data.typeId() == QMetaType::QStringList ? data.toStringList() : QStringList();
    if (pair.size() != 2) {
        _refresh_preview();
        return;
    }
    for (int i = 0; i < static_cast<int>(MODES.size()); ++i) {
        if (MODES[i].id == "template") {
            // The mode is switched before the text is set, and the change of index runs
            // _update_mode(), which brings the template row into view. The preset row belongs to
            // that mode, so for a pick made by hand the index normally matches already.
            if (mode_combo->currentIndex() != i) mode_combo->setCurrentIndex(i);
            break;
        }
    }
    template_input->setText(pair.at(1));
    // setText emits textChanged only when the text differs. Choosing a preset whose template is
    // already in the field would otherwise leave the preview to chance, so it is refreshed here as
    // well.
    _refresh_preview();
}

void BatchRenameDialog::_insert_token(const QString& token)
{
    // insert() works at the cursor and replaces selected text, so a chip can also swap one token
    // for another.
    template_input->insert(token);
    // Clicking a chip can move the focus to it; handing it back lets the user go on typing right
    // after the token.
    template_input->setFocus(Qt::OtherFocusReason);
    _refresh_preview();
}

// Rebuilds the preview from the fields as they are now. The apply button is set first, from the
// rule alone, so its state does not depend on whether a builder is present, fails or returns no
// pairs.
void BatchRenameDialog::_refresh_preview()
{
    if (preview_text == nullptr) return;
    // A rule that adds nothing leaves nothing to confirm; with the default button off, Enter
    // in a field does nothing either.
    if (apply_button != nullptr) apply_button->setEnabled(!metadata::batch_rename_changes_nothing(spec()));
    // Calling an empty std::function throws std::bad_function_call, so a missing builder is caught
    // here and gets its own text instead of the failure message.
    if (!_preview_builder) {
        preview_text->setPlainText(qs(PREVIEW_NO_BUILDER));
        return;
    }
    std::vector<PreviewPair> pairs;
    try {
        // Whatever the builder throws ends in the preview as text. This runs from Qt signals, and
        // an exception must not travel back through Qt's event handling.
        pairs = _preview_builder(spec());
    } catch (const std::exception& e) {
        preview_text->setPlainText(qs(PREVIEW_FAILED) + QString::fromUtf8(e.what()));
        return;
    } catch (...) {
        // No message to show; the fixed part still says what happened.
        preview_text->setPlainText(qs(PREVIEW_FAILED));
        return;
    }
    if (pairs.empty()) {
        preview_text->setPlainText(qs(PREVIEW_EMPTY));
        return;
    }
    // Set as plain text, so a file name that contains something like <b> is shown letter by
    // letter.
    preview_text->setPlainText(u8(preview_text_for(pairs)));
}

// Reads every input whatever the mode, hidden rows included, so text typed for another mode is
// still in the result. The receiver has to go by `mode` to know which values count.
metadata::BatchRenameSpec BatchRenameDialog::spec() const
{
    metadata::BatchRenameSpec out;
    out.mode = _mode();
    // The texts are passed on untrimmed, because spaces matter here: a suffix such as " - " must
    // keep both of its own. The batch tag dialog, in contrast, trims its values.
    out.prefix = prefix_input->text().toStdString();
    out.suffix = suffix_input->text().toStdString();
    out.find = find_input->text().toStdString();
    out.replace = replace_input->text().toStdString();
    out.template_ = template_input->text().toStdString();
    // The spin boxes keep the start within 1 to 1000000 and the width within 1 to 6, so these two
    // values need no further range check here.
    out.start_number = start_number->value();
    out.number_width = number_width->value();
    const QString key_format = key_format_combo->currentData().toString();
    // An empty string means no item is selected; the result then uses the same format as the combo
    // box's first item.
    out.key_format = key_format.isEmpty() ? std::string("camelot") : key_format.toStdString();
    return out;
}

// ---------------------------------------------------------------------------------------
// Batch tag dialog

namespace {

// The key identifies the field in the result of changes(); the label is what the tick box and its
// tooltips show.
struct TextField {
    const char* key;
    const char* label;
};
// The order here is the order of the rows on screen and also of the entries changes() returns.
constexpr std::array<TextField, 6> TEXT_FIELDS{{
    {"title", "Title"},
    {"artist", "Artist"},
    {"album", "Album"},
    {"genre", "Genre"},
    {"year", "Year"},
    {"comment", "Comment"},
}};

QString cover_placeholder() { return QStringLiteral("CHƯA CHỌN COVER\nJPG · PNG"); }

// ".jpg", ".jpeg" or ".png" in any letter case, the suffix running from the name's last dot
// unless that dot is its first or last character (".png" alone has none).
bool has_cover_suffix(const QString& file_name)
{
    const qsizetype dot = file_name.lastIndexOf(QLatin1Char('.'));
    // lastIndexOf gives -1 for a name without a dot, which the first test covers along with a
    // leading dot. So "cover", ".png" and "cover." are turned down, while "front.old.PNG" passes
    // with the suffix ".png".
    if (dot <= 0 || dot == file_name.size() - 1) return false;
    const QString suffix = file_name.mid(dot).toLower();
    return suffix == QStringLiteral(".jpg") || suffix == QStringLiteral(".jpeg") || suffix == QStringLiteral(".png");
}

}  // namespace

// With cover_only the text and analysis rows are not built and their lists stay empty, so
// changes() and analysis_changes() return nothing to change. The cover part is built either way.
// The options are read during construction alone, to set starting values and texts.
BatchTagDialog::BatchTagDialog(int count, const BatchTagOptions& options, QWidget* parent)
    : QDialog(parent), _count(count), _cover_only(options.cover_only)
{
    setWindowTitle(_cover_only ? QStringLiteral("Thay Cover hàng loạt") : QStringLiteral("Sửa TAG hàng loạt"));
    setMinimumSize(680, _cover_only ? 360 : 520);
    resize(760, _cover_only ? 400 : 580);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(18, 16, 18, 16);
    root->setSpacing(12);

    auto* heading = plain_label(QStringLiteral("Đã chọn: %1 tracks").arg(count), this);
    heading->setObjectName(QStringLiteral("title"));
    heading->setToolTip(QStringLiteral("Số track sẽ nhận thay đổi khi bạn bấm Apply."));
    root->addWidget(heading);

    auto* note = plain_label(
        _cover_only ? QStringLiteral("Ảnh mới sẽ được ghi vào toàn bộ track; không encode lại audio.")
                    : QStringLiteral("Chỉ các trường được tick mới được ghi. Các trường còn lại và audio stream giữ nguyên."),
        this);
    note->setObjectName(QStringLiteral("muted"));
    note->setWordWrap(true);
    note->setToolTip(QStringLiteral("Chỉ những trường được chọn mới được ghi; audio stream không bị encode lại."));
    root->addWidget(note);

    // Everything between the note and the buttons scrolls: the full form holds more rows
    // than 580 px take at the style's font size, and the buttons must stay in reach.
    auto* content = new QWidget(this);
    auto* body = new QVBoxLayout(content);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(12);

    if (!_cover_only) {
        auto* form = new QGridLayout();
        form->setHorizontalSpacing(10);
        form->setVerticalSpacing(8);
        form->setColumnStretch(1, 1);  // the editors take the width the tick boxes leave
        for (int row = 0; row < static_cast<int>(TEXT_FIELDS.size()); ++row) {
            // Held as a std::string so that the comparison with "comment" below compares the text;
            // two const char pointers would be compared by address.
            const std::string key = TEXT_FIELDS[row].key;
            const QString label = QString::fromUtf8(TEXT_FIELDS[row].label);
            auto* check = new QCheckBox(label, this);
            QWidget* editor = nullptr;
            // The comment gets an editor with several lines and the other fields a single line.
            // changes() has to read the two by different calls, so another kind of editor here
            // needs a branch there too.
            if (key == "comment") {
                auto* text = new QTextEdit(this);
                text->setAcceptRichText(false);
                text->setMaximumHeight(80);
                // Two lines at least: the layout would otherwise squeeze it to one.
                text->setMinimumHeight(64);
                text->setPlaceholderText(QStringLiteral("Để trống nếu muốn xóa Comment"));
                check->setToolTip(QStringLiteral("Tick để thay Comment cho toàn bộ track đang chọn."));
                text->setToolTip(QStringLiteral("Nhập Comment mới. Để trống sẽ xóa Comment."));
                editor = text;
                // Aligned to the top so the tick box stands beside the first line of the tall
                // editor rather than halfway down.
                form->addWidget(check, row, 0, Qt::AlignTop);
            } else {
                auto* line = new QLineEdit(this);
                line->setPlaceholderText(QStringLiteral("Để trống nếu muốn xóa trường này"));
                check->setToolTip(QStringLiteral("Tick để áp dụng trường %1 cho toàn bộ track đang chọn.").arg(label));
                line->setToolTip(QStringLiteral("Nhập giá trị mới cho %1. Để trống sẽ xóa trường này.").arg(label));
                editor = line;
                form->addWidget(check, row, 0);
            }
            form->addWidget(editor, row, 1);
            // The tick box and its editor go into their lists together, at the same index.
            // changes() pairs them by that index, so a row must add to both or to neither.
            checks.emplace_back(key, check);
            inputs.emplace_back(key, editor);
        }
        body->addLayout(form);

        auto* analysis_title = plain_label(QStringLiteral("KEY · BPM · KIVO ENERGY"), this);
        analysis_title->setObjectName(QStringLiteral("sectionTitle"));
        analysis_title->setToolTip(QStringLiteral("Chỉnh nhanh các kết quả phân tích sẽ ghi vào track."));
        body->addWidget(analysis_title);

        auto* analysis_form = new QGridLayout();
        analysis_form->setHorizontalSpacing(10);
        analysis_form->setVerticalSpacing(8);
        analysis_form->setColumnStretch(1, 1);

        auto* bpm_check = new QCheckBox(QStringLiteral("BPM"), this);
        bpm_check->setToolTip(QStringLiteral("Tick để thay BPM của các track đang chọn."));
        auto* bpm_input = new QDoubleSpinBox(this);
        // The range and the decimals are set before the value, because a spin box fits a value to
        // the limits it has at that moment: with Qt's default upper limit of 99.99, a BPM of 120
        // would be cut down.
        bpm_input->setRange(40.0, 260.0);
        bpm_input->setDecimals(1);
        bpm_input->setSingleStep(0.1);
        // A BPM of 0 counts as none and gives 120, just as a missing one does. Values outside the
        // range are moved to its nearer end, so 300 shows as 260.0, and 127.96 is rounded to
        // 128.0.
        bpm_input->setValue(options.bpm && *options.bpm != 0.0 ? *options.bpm : 120.0);
        bpm_input->setToolTip(QStringLiteral("BPM mới, trong khoảng 40–260."));

        auto* key_check = new QCheckBox(QStringLiteral("Deckmark / Key"), this);
        key_check->setToolTip(QStringLiteral("Tick để thay Deckmark của các track đang chọn."));
        auto* key_input = new QComboBox(this);
        key_input->setEditable(false);
        for (const auto& code : edit_kit::wheel_codes()) key_input->addItem(u8(code));
        if (!options.camelot.empty()) {
            // findText gives -1 for a code the wheel does not list, and the max turns that into
            // the first entry. With no code given, the branch below starts at 8A instead.
            key_input->setCurrentIndex(std::max(0, key_input->findText(u8(options.camelot))));
        } else {
            key_input->setCurrentIndex(key_input->findText(QStringLiteral("8A")));
        }
        key_input->setToolTip(QStringLiteral("Chọn mã Deckmark mới; app tự đồng bộ Musical Key."));

        auto* energy_check = new QCheckBox(QStringLiteral("Kivo Energy"), this);
        energy_check->setToolTip(QStringLiteral("Tick để thay Kivo Energy của các track đang chọn."));
        auto* energy_input = new QSpinBox(this);
        energy_input->setRange(1, 10);
        // An energy of 0 is taken as not set and starts at 5, like a missing one. Others are held
        // to the range set above, so 12 would show as 10.
        energy_input->setValue(options.energy && *options.energy != 0 ? *options.energy : 5);
        energy_input->setToolTip(
            QStringLiteral("Kivo Energy từ 1 đến 10: A- · LOWEST, A+ · LOW, AA · HIGH hoặc AAA · VERY HIGH."));

        // The key decides in analysis_changes() which widget type the input is cast to, so a key
        // and its kind of widget must be changed together.
        const std::array<std::tuple<std::string, QCheckBox*, QWidget*>, 3> rows{{
            {"bpm", bpm_check, bpm_input}, {"key", key_check, key_input}, {"energy", energy_check, energy_input}}};
        for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
            const auto& [key, check, input] = rows[row];
            analysis_form->addWidget(check, row, 0);
            analysis_form->addWidget(input, row, 1);
            // Same rule as for the text rows: both lists grow by one in step, and the index joins
            // them.
            analysis_checks.emplace_back(key, check);
            analysis_inputs.emplace_back(key, input);
        }
        body->addLayout(analysis_form);

        auto* analysis_note =
            plain_label(QStringLiteral("Chỉ trường được tick mới đổi. Kivo Energy sẽ ghi vào: ") +
                            u8(options.energy_target_label) +
                            QStringLiteral(". Đổi vị trí tại mục NƠI GHI KIVO ENERGY ở thanh bên."),
                        this);
        analysis_note->setObjectName(QStringLiteral("muted"));
        analysis_note->setWordWrap(true);
        analysis_note->setToolTip(QStringLiteral("Nơi ghi Kivo Energy được chọn tại mục NƠI GHI KIVO ENERGY ở cửa sổ chính."));
        body->addWidget(analysis_note);
    }

    auto* cover_box = new QHBoxLayout();
    cover_preview = plain_label(cover_placeholder(), this);
    cover_preview->setObjectName(QStringLiteral("coverPreview"));
    cover_preview->setAlignment(Qt::AlignCenter);
    cover_preview->setFixedSize(150, 150);
    cover_preview->setToolTip(QStringLiteral("Ảnh cover sẽ được áp dụng cho toàn bộ track đang chọn."));
    cover_box->addWidget(cover_preview);

    auto* cover_actions = new QVBoxLayout();
    auto* cover_title = plain_label(QStringLiteral("COVER / ARTWORK"), this);
    cover_title->setObjectName(QStringLiteral("sectionTitle"));
    cover_title->setToolTip(QStringLiteral("Thay hoặc xóa ảnh bìa của các track đã chọn."));
    choose_button = new QPushButton(QStringLiteral("＋ Chọn ảnh"), this);
    choose_button->setToolTip(QStringLiteral("Chọn ảnh JPG/PNG tối đa 15 MB để ghi vào các track."));
    remove_button = new QPushButton(QStringLiteral("Xóa cover"), this);
    remove_button->setToolTip(QStringLiteral("Đánh dấu xóa ảnh cover khỏi các track khi áp dụng."));
    cover_actions->addWidget(cover_title);
    cover_actions->addWidget(choose_button);
    cover_actions->addWidget(remove_button);
    cover_actions->addStretch();
    connect(choose_button, &QPushButton::clicked, this, [this] { _choose_cover(); });
    connect(remove_button, &QPushButton::clicked, this, [this] { _remove_cover(); });
    cover_box->addLayout(cover_actions);
    body->addLayout(cover_box);

    body->addStretch();
    root->addWidget(edit_kit::scrolling(content, this), 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    apply_button = new QPushButton(QStringLiteral("Apply to %1 tracks").arg(count), buttons);
    apply_button->setObjectName(QStringLiteral("primary"));
    apply_button->setToolTip(QStringLiteral("Áp dụng các trường đã tick và thay đổi cover cho track đã chọn."));
    connect(apply_button, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addButton(apply_button, QDialogButtonBox::AcceptRole);
    buttons->button(QDialogButtonBox::Cancel)->setToolTip(QStringLiteral("Đóng mà không áp dụng thay đổi."));
    // The box's accepted signal stays unconnected: the apply button's own click accepts once.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    root->addWidget(buttons);

    edit_kit::keep_on_screen(*this);
}

// Returns key and value pairs for the ticked fields, in row order. An unticked field is absent,
// while a ticked one left blank is present with an empty value; that difference separates "leave
// alone" from "clear", so blank values must not be filtered out.
FieldChanges BatchTagDialog::changes() const
{
    FieldChanges out;
    for (std::size_t i = 0; i < checks.size(); ++i) {
        if (!checks[i].second->isChecked()) continue;
        QWidget* editor = inputs[i].second;
        QString value;
        if (auto* text = qobject_cast<QTextEdit*>(editor)) {
            value = text->toPlainText();
        } else if (auto* line = qobject_cast<QLineEdit*>(editor)) {
            value = line->text();
        }
        // White space at both ends is removed, so "  Trance " becomes "Trance" and a field holding
        // nothing but spaces counts as empty. Line breaks inside a comment are kept.
        out.emplace_back(checks[i].first, value.trimmed().toStdString());
    }
    return out;
}

// Fills in the members whose boxes are ticked and leaves the others as AnalysisChanges starts
// them. A starting value shown in an editor therefore has no effect until its box is ticked.
AnalysisChanges BatchTagDialog::analysis_changes() const
{
    AnalysisChanges out;
    for (std::size_t i = 0; i < analysis_checks.size(); ++i) {
        if (!analysis_checks[i].second->isChecked()) continue;
        const std::string& key = analysis_checks[i].first;
        QWidget* input = analysis_inputs[i].second;
        if (key == "key") {
            // The cast result is used without a null check because the constructor stored a combo
            // box under "key"; the two casts below rest on the same pairing.
            out.key = qobject_cast<QComboBox*>(input)->currentText().toStdString();
        } else if (key == "bpm") {
            out.bpm = qobject_cast<QDoubleSpinBox*>(input)->value();
        } else {
            // Reached by whatever is neither "key" nor "bpm", which today means "energy". A fourth
            // analysis row would need its own branch before this one.
            out.energy = qobject_cast<QSpinBox*>(input)->value();
        }
    }
    return out;
}

// Asks for an image, checks it and keeps its bytes until the dialog is accepted. Cancelling, a
// wrong suffix and each refusal return before the cover fields are set, so a file that is turned
// down changes none of them.
void BatchTagDialog::_choose_cover()
{
    const QString path =
        _file_picker(this, edit_kit::qs(edit_kit::CHOOSER_CAPTION), QDir(QDir::homePath()).filePath("Pictures"),
                     edit_kit::qs(edit_kit::CHOOSER_FILTER));
    if (path.isEmpty()) return;
    // A name without one of the three image suffixes is passed over without a word. The
    // suffix says nothing about the contents, though: the bytes decide the type, so a GIF
    // renamed to .png is refused rather than stored as a PNG cover.
    if (!has_cover_suffix(QFileInfo(path).fileName())) return;
    const edit_kit::LoadedCover loaded = edit_kit::load_cover_file(path);
    // Refusal::None is the one case that leaves the switch by break; the refusals return, so the
    // code after it may rely on a loaded image.
    switch (loaded.refusal) {
        case edit_kit::Refusal::None:
            break;
        case edit_kit::Refusal::TooLarge:
            cover_preview->setText(QStringLiteral("ẢNH QUÁ LỚN\nTối đa 15 MB"));
            return;
        case edit_kit::Refusal::NotImage:
            cover_preview->setText(QStringLiteral("ẢNH KHÔNG HỢP LỆ"));
            return;
        case edit_kit::Refusal::Unsupported:
            cover_preview->setText(QStringLiteral("ẢNH KHÔNG HỢP LỆ\nChỉ nhận JPG · PNG"));
            return;
        case edit_kit::Refusal::Unreadable:
            // The preview keeps what it showed; the reason goes to a box of its own.
            _warning_sink(this, QStringLiteral("Không đọc được ảnh"),
                          QStringLiteral("Không đọc được ảnh %1: %2").arg(QFileInfo(path).fileName(), loaded.error));
            return;
    }
    _cover_data = metadata::Bytes(loaded.bytes.begin(), loaded.bytes.end());
    // The type comes from the loader, not from the file's suffix, so a JPEG that is named .png is
    // not labelled by its name.
    _cover_mime = loaded.mime;
    // The flag separates three outcomes: unset means leave the covers alone, set with data means
    // replace them, and set without data means remove them. Empty data alone could not tell the
    // first from the last.
    _cover_changed = true;
    edit_kit::show_scaled(*cover_preview, loaded.image);
}

// Marks the covers for removal and drops an image chosen before; no track is touched at this
// point. Choosing an image afterwards overrides the mark, because the last action wins.
void BatchTagDialog::_remove_cover()
{
    _cover_data.reset();
    _cover_mime.clear();
    _cover_changed = true;
    // The order matters: a QLabel shows either a pixmap or a text, and setting the pixmap after
    // the text would wipe the message.
    cover_preview->setPixmap(QPixmap());
    cover_preview->setText(QStringLiteral("SẼ XÓA COVER"));
}

}  // namespace bulk_desk
