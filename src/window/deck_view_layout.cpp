// The sidebar, the responsive layout passes and the font zoom.

#include <QAbstractButton>
#include <QApplication>
#include <QBoxLayout>
#include <QComboBox>
#include <QFontMetrics>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLayoutItem>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QSettings>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <utility>

#include "shared/branding.h"
#include "shared/theme.h"
#include "tags/metadata.h"
#include "widgets/widgets.h"
#include "window/deck_view.h"

namespace deck_view {

namespace {

// `icon` at `size` drawn in one colour per mode: the style's standard media icons are dark, made
// for light buttons, and all but vanish on the sheet's dark ones.
QIcon tinted_icon(const QIcon& icon, QSize size, qreal pixel_ratio, const QColor& normal, const QColor& disabled)
{
    QIcon tinted;
    for (const auto& [mode, colour] : {std::pair{QIcon::Normal, normal}, std::pair{QIcon::Disabled, disabled}}) {
        QPixmap pixmap = icon.pixmap(size, pixel_ratio);
        if (pixmap.isNull()) return icon;
        QPainter painter(&pixmap);
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(QRect(QPoint(0, 0), pixmap.size()), colour);
        painter.end();
        tinted.addPixmap(pixmap, mode);
    }
    return tinted;
}

// Width a button needs to show each of `captions` in turn: its size hint with the widest one.
// The hint grows with the text's advance alone, so it is measured once with the current text.
int widest_caption_width(const QAbstractButton* button, const QStringList& captions)
{
    const QFontMetrics metrics = button->fontMetrics();
    const int other = button->sizeHint().width() - metrics.horizontalAdvance(button->text());
    int widest = 0;
    for (const QString& caption : captions) widest = std::max(widest, other + metrics.horizontalAdvance(caption));
    return widest;
}

QLabel* section_title(const QString& text, const QString& tooltip)
{
    auto* label = new QLabel(text);
    label->setObjectName(QStringLiteral("sidebarSectionTitle"));
    label->setToolTip(tooltip);
    return label;
}

}  // namespace

// ---- Sidebar ----

QFrame* DeckView::_build_sidebar()
{
    sidebar_ui.sidebar = new QFrame();
    sidebar_ui.sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar_ui.sidebar->setFixedWidth(sidebar_width_for_window(width()));
    sidebar_ui.sidebar->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    auto* layout = new QVBoxLayout(sidebar_ui.sidebar);
    layout->setContentsMargins(SIDEBAR_MARGINS);
    layout->setSpacing(SIDEBAR_SPACING);

    sidebar_ui.camelot_wheel_title = new QLabel(qs(branding::KIVO_WHEEL_LABEL).toUpper());
    sidebar_ui.camelot_wheel_title->setObjectName(QStringLiteral("camelotWheelTitle"));
    sidebar_ui.camelot_wheel_title->setMinimumHeight(16);
    sidebar_ui.camelot_wheel_title->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    sidebar_ui.camelot_wheel = new widgets::KivoWheel();
    sidebar_ui.camelot_wheel->setObjectName(QStringLiteral("kivoWheel"));
    sidebar_ui.camelot_wheel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    sidebar_ui.camelot_wheel->setFixedSize(272, 272);
    layout->addWidget(sidebar_ui.camelot_wheel_title);
    layout->addWidget(sidebar_ui.camelot_wheel, 0, Qt::AlignHCenter);
    layout->addSpacing(12);

    // Kept for the wiring and the queue's enabling; never shown.
    sidebar_ui.drop_zone = new widgets::DropZone();
    sidebar_ui.drop_zone->setParent(this);
    sidebar_ui.drop_zone->hide();
    sidebar_ui.add_button = new QPushButton(QStringLiteral("＋  Thêm bài nhạc"), this);
    sidebar_ui.add_button->hide();
    sidebar_ui.analyze_button = new QPushButton(QStringLiteral("⚡  Phân tích tất cả"), this);
    sidebar_ui.analyze_button->hide();

    sidebar_ui.rename_pattern_label = new QLabel(QStringLiteral("MẪU ĐỔI TÊN"));
    sidebar_ui.rename_pattern_label->setObjectName(QStringLiteral("sidebarSectionTitle"));
    sidebar_ui.rename_pattern_label->setMinimumHeight(16);
    sidebar_ui.rename_pattern_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    sidebar_ui.rename_pattern_label->setToolTip(QStringLiteral("Chọn mẫu dùng khi app đổi tên file sau phân tích."));
    sidebar_ui.pattern_combo = new QComboBox();
    for (const auto& [name, template_text] : metadata::PATTERNS) sidebar_ui.pattern_combo->addItem(qs(name));
    const QString stored_pattern = setting_text(_setting(RENAME_PATTERN_SETTING, QString()));
    if (const int index = sidebar_ui.pattern_combo->findText(stored_pattern, Qt::MatchExactly);
        index >= 0 && !stored_pattern.isEmpty())
        sidebar_ui.pattern_combo->setCurrentIndex(index);
    for (int i = 0; i < sidebar_ui.pattern_combo->count(); ++i)
        sidebar_ui.pattern_combo->setItemData(i,
                                   QStringLiteral("Dùng mẫu '") + sidebar_ui.pattern_combo->itemText(i) +
                                       QStringLiteral("' để tạo tên file sau khi lưu thay đổi."),
                                   Qt::ToolTipRole);
    sidebar_ui.pattern_combo->setToolTip(
        QStringLiteral("Chọn thứ tự Key, BPM, Kivo Energy và tên file trong tên mới."));

    sidebar_ui.key_format_combo = new QComboBox();
    sidebar_ui.key_format_combo->addItem(qs(branding::DECKMARK_LABEL) + QStringLiteral(" (8A)"),
                                         QStringLiteral("camelot"));
    sidebar_ui.key_format_combo->addItem(QStringLiteral("Musical Key (A Minor)"), QStringLiteral("musical"));
    sidebar_ui.key_format_combo->setItemData(0, QStringLiteral("Ghi mã Deckmark, ví dụ 8A."), Qt::ToolTipRole);
    sidebar_ui.key_format_combo->setItemData(1, QStringLiteral("Ghi tên nốt và mode, ví dụ A Minor."), Qt::ToolTipRole);
    const int key_format_index =
        sidebar_ui.key_format_combo->findData(_setting(RENAME_KEY_FORMAT_KEY, QStringLiteral("camelot")).toString());
    sidebar_ui.key_format_combo->setCurrentIndex(std::max(0, key_format_index));
    sidebar_ui.key_format_combo->setToolTip(
        QStringLiteral("Chọn cách ghi Key trong tên file: mã Deckmark hoặc tên nốt Musical Key."));

    sidebar_ui.zero_pad_check = new widgets::CheckmarkBox(QStringLiteral("Thêm số 0: 05A thay vì 5A"));
    sidebar_ui.zero_pad_check->setToolTip(
        QStringLiteral("Bật để thêm số 0 trước mã Deckmark 1–9, ví dụ 05A thay vì 5A."));
    sidebar_ui.write_tags_check = new widgets::CheckmarkBox();
    sidebar_ui.write_tags_check->setChecked(true);
    _display_settings->_update_write_tags_label(true);
    sidebar_ui.write_tags_check->setToolTip(
        QStringLiteral("Tự ghi Key, BPM và Kivo Energy vào tag của file sau khi phân tích."));
    sidebar_ui.zero_pad_check->hide();
    sidebar_ui.write_tags_check->hide();

    auto* energy_target_title = section_title(QStringLiteral("NƠI GHI KIVO ENERGY"),
                                              QStringLiteral("Chọn trường metadata dùng để lưu Kivo Energy."));
    sidebar_ui.energy_help_button = new QToolButton();
    sidebar_ui.energy_help_button->setObjectName(QStringLiteral("helpButton"));
    sidebar_ui.energy_help_button->setText(QStringLiteral("?"));
    sidebar_ui.energy_help_button->setFixedSize(20, 20);
    sidebar_ui.energy_help_button->setToolTip(qs(ENERGY_HELP_TEXT));
    auto* energy_target_row = new QHBoxLayout();
    energy_target_row->setSpacing(6);
    energy_target_row->addWidget(energy_target_title);
    energy_target_row->addWidget(sidebar_ui.energy_help_button);
    energy_target_row->addStretch();

    sidebar_ui.energy_target_combo = new QComboBox();
    sidebar_ui.energy_target_combo->addItem(QStringLiteral("Tag KIVO ENERGY riêng (khuyên dùng)"),
                                            QStringLiteral("energy"));
    sidebar_ui.energy_target_combo->addItem(QStringLiteral("Comment"), QStringLiteral("comment"));
    sidebar_ui.energy_target_combo->addItem(QStringLiteral("Artist"), QStringLiteral("artist"));
    sidebar_ui.energy_target_combo->addItem(QStringLiteral("Label"), QStringLiteral("label"));
    sidebar_ui.energy_target_combo->setItemData(
        0, QStringLiteral("Lưu Kivo Energy ở tag riêng, không ghi đè metadata khác."), Qt::ToolTipRole);
    sidebar_ui.energy_target_combo->setItemData(1, QStringLiteral("Lưu Kivo Energy vào Comment của file."),
                                                Qt::ToolTipRole);
    sidebar_ui.energy_target_combo->setItemData(
        2, QStringLiteral("Lưu Kivo Energy vào Artist; có thể thay giá trị Artist hiện tại."), Qt::ToolTipRole);
    sidebar_ui.energy_target_combo->setItemData(
        3, QStringLiteral("Lưu Kivo Energy vào Label; có thể thay giá trị Label hiện tại."), Qt::ToolTipRole);
    // One-time step of a store that never had it: a fresh store gets the dedicated energy tag,
    // and a valid stored choice (Artist included, which the user picked with its warning) is
    // kept. Writing "artist" here would replace every analysed file's artist without asking.
    if (!setting_enabled(_setting(ENERGY_TARGET_INITIALIZED_KEY, false), false)) {
        const QString stored = setting_text(_setting(ENERGY_TAG_TARGET_KEY));
        const bool valid = std::any_of(metadata::ENERGY_TARGETS.begin(), metadata::ENERGY_TARGETS.end(),
                                       [&](std::string_view target) { return stored == qs(target); });
        if (!valid) _set_setting(ENERGY_TAG_TARGET_KEY, qs(ENERGY_TARGET_DEFAULT));
        _set_setting(ENERGY_TARGET_INITIALIZED_KEY, true);
    }
    const int target_index = sidebar_ui.energy_target_combo->findData(
        setting_text(_setting(ENERGY_TAG_TARGET_KEY, qs(ENERGY_TARGET_DEFAULT))));
    sidebar_ui.energy_target_combo->setCurrentIndex(std::max(0, target_index));
    sidebar_ui.energy_target_combo->setToolTip(
        QStringLiteral("Kivo Energy sẽ được ghi vào mục đang chọn. Khuyên dùng 'Tag KIVO ENERGY riêng' để không ghi "
                       "đè Artist/Comment/Label."));

    auto* energy_format_title =
        section_title(QStringLiteral("ĐỊNH DẠNG KIVO ENERGY"),
                      QStringLiteral("Chọn cách hiển thị và ghi Kivo Energy: điểm số hoặc ký hiệu A-/A+/AA/AAA."));
    sidebar_ui.energy_format_combo = new QComboBox();
    sidebar_ui.energy_format_combo->setObjectName(QStringLiteral("energyFormatCombo"));
    sidebar_ui.energy_format_combo->addItem(QStringLiteral("Số (1–10)"), QStringLiteral("numeric"));
    sidebar_ui.energy_format_combo->addItem(QStringLiteral("Chữ (A-/A+/AA/AAA)"), QStringLiteral("letter"));
    sidebar_ui.energy_format_combo->setItemData(0, QStringLiteral("Hiển thị và ghi điểm Kivo Energy gốc từ 1 đến 10."),
                                     Qt::ToolTipRole);
    sidebar_ui.energy_format_combo->setItemData(
        1, QStringLiteral("Hiển thị mã A-, A+, AA hoặc AAA; không thay đổi điểm phân tích bên trong."),
        Qt::ToolTipRole);
    QString energy_format;
    if (!settings->contains(qs(ENERGY_FORMAT_SETTING))) {
        energy_format = QStringLiteral("letter");
        _set_setting(ENERGY_FORMAT_SETTING, energy_format);
    } else {
        energy_format = setting_text(_setting(ENERGY_FORMAT_SETTING));
        if (energy_format.isEmpty()) energy_format = QStringLiteral("letter");
    }
    sidebar_ui.energy_format_combo->setCurrentIndex(
        std::max(0, sidebar_ui.energy_format_combo->findData(energy_format)));
    sidebar_ui.energy_format_combo->setToolTip(
        QStringLiteral("Chọn cách hiển thị và ghi Kivo Energy. Hồ sơ mới mặc định dùng A-/A+/AA/AAA."));

    layout->addWidget(sidebar_ui.rename_pattern_label);
    layout->addWidget(sidebar_ui.pattern_combo);
    layout->addWidget(sidebar_ui.key_format_combo);
    layout->addWidget(sidebar_ui.zero_pad_check);
    layout->addWidget(sidebar_ui.write_tags_check);
    layout->addLayout(energy_target_row);
    layout->addWidget(sidebar_ui.energy_target_combo);
    layout->addWidget(energy_format_title);
    layout->addWidget(sidebar_ui.energy_format_combo);

    sidebar_ui.energy_guide = new QFrame();
    sidebar_ui.energy_guide->setObjectName(QStringLiteral("energyGuide"));
    sidebar_ui.energy_guide->setMaximumHeight(QWIDGETSIZE_MAX);
    sidebar_ui.energy_guide->setAccessibleName(QStringLiteral("Hướng dẫn xếp danh sách theo Kivo Energy"));
    sidebar_ui.energy_guide->setAccessibleDescription(
        QStringLiteral("Các mức Kivo Energy từ 1 đến 10 và vai trò của từng mức trong một set nhạc."));
    auto* guide_layout = new QVBoxLayout(sidebar_ui.energy_guide);
    guide_layout->setContentsMargins(12, 10, 12, 10);
    guide_layout->setSpacing(4);
    auto* guide_title_row = new QHBoxLayout();
    guide_title_row->setContentsMargins(0, 0, 0, 0);
    guide_title_row->setSpacing(6);
    sidebar_ui.energy_guide_title = new QLabel(QStringLiteral("KIVO ENERGY"));
    sidebar_ui.energy_guide_title->setObjectName(QStringLiteral("energyGuideTitle"));
    sidebar_ui.energy_guide_title->setToolTip(qs(ENERGY_GUIDE_TOOLTIP));
    sidebar_ui.energy_guide_help_button = new QToolButton();
    sidebar_ui.energy_guide_help_button->setObjectName(QStringLiteral("energyGuideHelpButton"));
    sidebar_ui.energy_guide_help_button->setText(QStringLiteral("?"));
    sidebar_ui.energy_guide_help_button->setFixedSize(20, 20);
    sidebar_ui.energy_guide_help_button->setToolTip(qs(ENERGY_GUIDE_TOOLTIP));
    guide_title_row->addWidget(sidebar_ui.energy_guide_title);
    guide_title_row->addWidget(sidebar_ui.energy_guide_help_button);
    guide_title_row->addStretch();
    guide_layout->addLayout(guide_title_row);
    sidebar_ui.energy_guide_rows.clear();
    for (const QString& line : {QStringLiteral("A- · LOWEST 1–3 — Thư giãn · Chill"),
                                QStringLiteral("A+ · LOW 4–5 — Tropical · Deep · Underground"),
                                QStringLiteral("AA · HIGH 6–8 — Dễ nhảy bar · House · EDM"),
                                QStringLiteral("AAA · VERY HIGH 9–10 — Lễ hội · Club · Peak")}) {
        auto* row = new QLabel(line);
        row->setObjectName(QStringLiteral("energyGuideRow"));
        row->setWordWrap(true);
        row->setToolTip(qs(ENERGY_GUIDE_TOOLTIP));
        guide_layout->addWidget(row);
        sidebar_ui.energy_guide_rows.push_back(row);
    }
    sidebar_ui.energy_guide_tip = new QLabel(qs(ENERGY_GUIDE_TOOLTIP));
    sidebar_ui.energy_guide_tip->setObjectName(QStringLiteral("energyGuideTip"));
    sidebar_ui.energy_guide_tip->setWordWrap(true);
    sidebar_ui.energy_guide_tip->setToolTip(qs(ENERGY_GUIDE_TOOLTIP));
    guide_layout->addWidget(sidebar_ui.energy_guide_tip);
    sidebar_ui.energy_guide_compact = new QLabel(QStringLiteral("KIVO ENERGY: A- 1–3 · A+ 4–5 · AA 6–8 · AAA 9–10"));
    sidebar_ui.energy_guide_compact->setObjectName(QStringLiteral("energyGuideCompact"));
    sidebar_ui.energy_guide_compact->setWordWrap(true);
    guide_layout->addWidget(sidebar_ui.energy_guide_compact);
    layout->addWidget(sidebar_ui.energy_guide);

    if (player_ui.player_bar) layout->addWidget(player_ui.player_bar, 0);

    _update_energy_guide_layout();
    return sidebar_ui.sidebar;
}

// ---- Responsive layout ----

void DeckView::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    // At once, not with the coalesced passes: the frame's need, and so its scrolling, follows
    // the forms, and a need computed from the old ones would scroll the frame for a moment.
    _apply_frame_forms(_frame_forms_for(event->size()));
    _request_layout_reflow();
}

void DeckView::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    _update_minimum_window_size();
}

void DeckView::_request_layout_reflow()
{
    if (_layout_reflow_timer) _layout_reflow_timer->start();
}

void DeckView::_perform_layout_reflow()
{
    // A zoom step changes the designed forms' need and the text the rows hold.
    _apply_frame_forms(_frame_forms_for(size()));
    _update_table_rows();
    _synchronize_sidebar_layout();
    _fit_table_columns();
    // The sidebar's synchronisation ends by eliding the label itself.
    if (!sidebar_ui.sidebar) _refresh_now_playing_label();
    _promotion->_elide_promotion_message();
    _update_minimum_window_size();
}

bool DeckView::eventFilter(QObject* watched, QEvent* event)
{
    // The minimum update and the column fit run on the next turn of the event loop, once the
    // layouts have placed everything; a burst of events gives one run.
    if (event->type() == QEvent::LayoutRequest && watched == frame_ui._frame && !_minimum_size_update_posted) {
        _minimum_size_update_posted = true;
        QTimer::singleShot(0, this, [this] {
            _minimum_size_update_posted = false;
            _update_minimum_window_size();
        });
    } else if (event->type() == QEvent::Resize && frame_ui._frame_scroll &&
               watched == frame_ui._frame_scroll->widget()) {
        if (frame_ui._frame) frame_ui._frame->setGeometry(frame_ui._frame_scroll->widget()->rect());
    } else if (event->type() == QEvent::Resize && watched == frame_ui._frame) {
        // A window smaller than the frame's need keeps its size while the frame grows or
        // shrinks with that need (zoom, progress bar, banner): the sidebar's height changes
        // without a resize of the window.
        _request_layout_reflow();
    } else if (event->type() == QEvent::Resize && table && watched == table->viewport() && !_table_fit_posted) {
        // The viewport changes width with the window, the sidebar and the vertical scroll bar.
        _table_fit_posted = true;
        QTimer::singleShot(0, this, [this] {
            _table_fit_posted = false;
            _fit_table_columns();
        });
    }
    return QMainWindow::eventFilter(watched, event);
}

QSize DeckView::_frame_minimum_size(int sidebar_width, int window_width) const
{
    QLayout* root = frame_ui._frame ? frame_ui._frame->layout() : nullptr;
    if (!root || !frame_ui._header_row || !frame_ui._body_row || !frame_ui.content || !sidebar_ui.sidebar ||
        !sidebar_ui.sidebar->layout())
        return {};
    // The sidebar adapts to the height it gets (the wheel shrinks to 96 px, the energy guide
    // hides), so it counts at its smallest forms; the content column does not adapt.
    int sidebar_height = sidebar_ui.sidebar->minimumSizeHint().height();
    if (sidebar_ui.camelot_wheel) sidebar_height -= std::max(0, sidebar_ui.camelot_wheel->height() - 96);
    if (sidebar_ui.energy_guide && !sidebar_ui.energy_guide->isHidden())
        sidebar_height -=
            QWidgetItem(sidebar_ui.energy_guide).minimumSize().height() + sidebar_ui.sidebar->layout()->spacing();
    const QSize column = frame_ui.content->minimumSize();
    const QMargins margins = root->contentsMargins();
    const bool banner = header_ui.promotion_banner && !header_ui.promotion_banner->isHidden();
    // The header's subtitle wraps: at the frame's width it may take more lines than at the
    // width its minimum assumes.
    const int frame_width = window_width >= 0 ? window_width : frame_ui._frame->width();
    const int header = _header_height_at(std::max(1, frame_width - margins.left() - margins.right()));
    int height =
        margins.top() + margins.bottom() + header + root->spacing() + std::max(sidebar_height, column.height());
    if (banner) height += header_ui.promotion_banner->minimumSizeHint().height() + root->spacing();
    int inner = std::max(frame_ui._header_row->minimumSize().width(),
                         sidebar_width + frame_ui._body_row->spacing() + column.width());
    if (banner) inner = std::max(inner, header_ui.promotion_banner->minimumSizeHint().width());
    return {margins.left() + margins.right() + inner, height};
}

void DeckView::_update_minimum_window_size()
{
    if (!frame_ui._frame || !sidebar_ui.sidebar) return;
    // A banner shown or hidden changes the designed forms' need.
    _apply_frame_forms(_frame_forms_for(size()));
    // The frame needs its room with the sidebar it has now (its width follows the window's).
    const QSize frame = _frame_minimum_size(sidebar_ui.sidebar->minimumWidth());
    if (frame.isEmpty()) return;
    if (QWidget* holder = frame_ui._frame_scroll ? frame_ui._frame_scroll->widget() : nullptr;
        holder && holder->minimumSize() != frame) {
        holder->setMinimumSize(frame);
        // The scroll area sizes what it holds and its scroll bars again on a layout request.
        QCoreApplication::postEvent(frame_ui._frame_scroll, new QEvent(QEvent::LayoutRequest));
    }
    // The window's own minimum stays the screen-derived one whatever the frame needs: a user
    // who keeps a file manager beside the window can make it that small, and the frame scrolls.
    if (minimumSize() != _screen_minimum_size) setMinimumSize(_screen_minimum_size);
}

void DeckView::_invalidate_layouts(QLayout* layout)
{
    if (!layout) return;
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (QLayout* inner = item->layout()) {
            _invalidate_layouts(inner);
        } else if (QWidget* widget = item->widget()) {
            _invalidate_layouts(widget->layout());
            // The item keeps the widget's hints it read last until the widget says they changed.
            widget->updateGeometry();
        }
    }
    layout->invalidate();
}

FrameForms DeckView::_frame_forms_for(QSize window)
{
    return frame_forms_for_window(window, _designed_need_height(window.width()));
}

int DeckView::_header_height_at(int width) const
{
    const int least = frame_ui._header_row->minimumSize().height();
    return frame_ui._header_row->hasHeightForWidth() ? std::max(least, frame_ui._header_row->heightForWidth(width))
                                                     : least;
}

int DeckView::_designed_need_height(int window_width)
{
    if (!frame_ui._frame || !sidebar_ui.sidebar || !frame_ui._header_row) return 0;
    const bool narrow = window_width < NARROW_FRAME_BELOW_WIDTH;
    const bool banner = header_ui.promotion_banner && !header_ui.promotion_banner->isHidden();
    // The subtitle's lines at this width, with the side margins of the designed forms there.
    const int side = narrow ? NARROW_FRAME_SIDE_MARGIN : FRAME_MARGINS.left();
    const int header = _header_height_at(std::max(1, window_width - 2 * side));
    if (_designed_need.zoom == _font_zoom_steps && _designed_need.narrow == narrow && _designed_need.banner == banner &&
        _designed_need.header == header)
        return _designed_need.height;
    // Measured in those forms: the caller puts the frame in the forms it picks right after, in
    // the same turn of the event loop, so the measuring forms are never shown.
    _apply_frame_forms(FrameForms{.compact = false, .narrow = narrow});
    _invalidate_layouts(frame_ui._frame->layout());
    const QSize need = _frame_minimum_size(sidebar_ui.sidebar->minimumWidth(), window_width);
    if (need.isEmpty()) return 0;
    _designed_need = {
        .zoom = _font_zoom_steps, .narrow = narrow, .banner = banner, .header = header, .height = need.height()};
    return _designed_need.height;
}

void DeckView::_update_table_rows()
{
    if (!table || !_frame_forms) return;
    QHeaderView* rows = table->verticalHeader();
    const int row = _frame_forms->compact ? compact_table_row_height(QFontMetrics(table->font()).height())
                                          : TABLE_ROW_HEIGHT;
    if (rows->defaultSectionSize() != row) rows->setDefaultSectionSize(row);
    // The designed floor, or the header and the whole rows the compact forms keep.
    const int floor = _frame_forms->compact ? table->horizontalHeader()->sizeHint().height() +
                                                  COMPACT_TABLE_LEAST_ROWS * row + 2 * table->frameWidth()
                                            : TABLE_DESIGNED_MINIMUM_HEIGHT;
    if (table->minimumHeight() != floor) table->setMinimumHeight(floor);
}

void DeckView::_apply_frame_forms(const FrameForms& forms)
{
    if (!frame_ui._frame || !table || !actions_ui.primary_actions || !detail_ui.detail_card || !search_ui.search_bar ||
        !lower_ui.lower_actions || !lower_ui.workflow_group || !lower_ui.selection_group ||
        !frame_ui._primary_action_row || !frame_ui._status_row || !frame_ui._status_stack || !status_label ||
        !progress || !frame_ui.content || !frame_ui._header_row || !frame_ui._body_row)
        return;
    if (_frame_forms == forms) return;
    _frame_forms = forms;
    const bool compact = forms.compact;
    const bool narrow = forms.narrow;

    _update_table_rows();

    // The status line: its own row below the buttons, or a box at the button row's end with the
    // progress bar below it; there the bar's room is kept inside the top bar, and the strip it
    // keeps below the lower bar in the designed forms goes.
    const bool in_stack = frame_ui._status_stack->indexOf(status_label) >= 0;
    if (in_stack != compact) {
        // Moving the bar gives it another parent; it keeps whether it is shown.
        const bool progress_hidden = progress->isHidden();
        if (compact) {
            frame_ui._status_row->removeWidget(status_label);
            frame_ui.content->removeWidget(progress);
            frame_ui._status_stack->addWidget(status_label, 0, Qt::AlignRight);
            frame_ui._status_stack->addWidget(progress);
        } else {
            frame_ui._status_stack->removeWidget(status_label);
            frame_ui._status_stack->removeWidget(progress);
            frame_ui._status_row->addWidget(status_label);
            frame_ui.content->addWidget(progress);
        }
        progress->setVisible(!progress_hidden);
    }
    // A thin bar without its text under the status line; the designed bar otherwise.
    progress->setTextVisible(!compact);
    progress->setMinimumHeight(compact ? COMPACT_PROGRESS_HEIGHT : 0);
    progress->setMaximumHeight(compact ? COMPACT_PROGRESS_HEIGHT : QWIDGETSIZE_MAX);
    progress->setMinimumWidth(compact ? COMPACT_PROGRESS_WIDTH : 0);
    // The zoom buttons: at the right end of the selection group's row, or of the header row,
    // which has room where the lower action bar has none.
    if (header_ui.font_zoom_controls && lower_ui._selection_controls_layout) {
        QBoxLayout* zoom_home =
            narrow ? static_cast<QBoxLayout*>(frame_ui._header_row) : lower_ui._selection_controls_layout;
        if (zoom_home->indexOf(header_ui.font_zoom_controls) < 0) {
            (narrow ? static_cast<QBoxLayout*>(lower_ui._selection_controls_layout) : frame_ui._header_row)
                ->removeWidget(header_ui.font_zoom_controls);
            zoom_home->addWidget(header_ui.font_zoom_controls, 0, Qt::AlignVCenter);
        }
    }
    // The group titles of the lower bar go in the compact forms; each group keeps its title as
    // its tooltip then.
    for (QFrame* group : {lower_ui.workflow_group, lower_ui.selection_group}) {
        for (QLabel* title : group->findChildren<QLabel*>(QStringLiteral("groupTitle"), Qt::FindDirectChildrenOnly)) {
            title->setVisible(!compact);
            group->setToolTip(compact ? title->text() : QString());
        }
    }

    // Margins: the designed ones, less in height for the compact forms and in width for the narrow.
    const auto set_margins = [](QLayout* layout, QMargins designed, int vertical, int horizontal) {
        if (!layout) return;
        const QMargins margins(
            horizontal >= 0 ? horizontal : designed.left(), vertical >= 0 ? vertical : designed.top(),
            horizontal >= 0 ? horizontal : designed.right(), vertical >= 0 ? vertical : designed.bottom());
        if (layout->contentsMargins() != margins) layout->setContentsMargins(margins);
    };
    const int bar_vertical = compact ? 6 : -1;
    const int bar_horizontal = narrow ? 6 : -1;
    set_margins(actions_ui.primary_actions->layout(), BAR_MARGINS, bar_vertical, -1);
    set_margins(detail_ui.detail_card->layout(), DETAIL_CARD_MARGINS, compact ? 4 : -1, -1);
    set_margins(search_ui.search_bar->layout(), SEARCH_BAR_MARGINS, compact ? 4 : -1, -1);
    set_margins(lower_ui.lower_actions->layout(), BAR_MARGINS, bar_vertical, bar_horizontal);
    set_margins(lower_ui.workflow_group->layout(), BAR_MARGINS, bar_vertical, bar_horizontal);
    set_margins(lower_ui.selection_group->layout(), BAR_MARGINS, bar_vertical, bar_horizontal);
    set_margins(frame_ui._frame->layout(), FRAME_MARGINS, compact ? 8 : -1, narrow ? NARROW_FRAME_SIDE_MARGIN : -1);
    frame_ui.content->setSpacing(compact ? 6 : CONTENT_SPACING);
    // The sidebar's compact form gives the wheel the room its margins and gaps had.
    if (sidebar_ui.sidebar && sidebar_ui.sidebar->layout()) {
        set_margins(sidebar_ui.sidebar->layout(), SIDEBAR_MARGINS, compact ? 10 : -1, -1);
        sidebar_ui.sidebar->layout()->setSpacing(compact ? 5 : SIDEBAR_SPACING);
    }
    // The narrow forms give the table what they take from the margins and gaps: at 1280 px and
    // the larger zoom steps the fixed columns leave TRACK only a few dozen pixels.
    frame_ui._body_row->setSpacing(narrow ? 6 : FRAME_BODY_SPACING);
    if (QLayout* lower = lower_ui.lower_actions->layout(); lower && lower->count() > 0)
        if (auto* row = qobject_cast<QBoxLayout*>(lower->itemAt(0)->layout()))
            row->setSpacing(narrow ? 6 : LOWER_ROW_SPACING);
    // The buttons of the two groups, a little closer in the narrow forms.
    for (QHBoxLayout* controls : lower_ui.workflow_group->findChildren<QHBoxLayout*>())
        if (controls->indexOf(lower_ui.auto_fix_check) >= 0) controls->setSpacing(narrow ? 4 : LOWER_CONTROL_SPACING);
    if (lower_ui._selection_controls_layout)
        lower_ui._selection_controls_layout->setSpacing(narrow ? 4 : LOWER_CONTROL_SPACING);
}

void DeckView::_fit_fixed_width_controls()
{
    // The fixed widths are the designed ones; a wider font (or the zoom) gets the room it needs.
    const struct {
        QAbstractButton* button;
        int width;
        QStringList captions;
    } controls[] = {
        {player_ui.play_button,
         96,
         {QStringLiteral("Nghe thử"), QStringLiteral("Tạm dừng"), QStringLiteral("Phát tiếp")}},
        {player_ui.next_button, 82, {QStringLiteral("Bài tiếp")}},
        {lower_ui.save_all_button, 118, {QStringLiteral("LƯU THAY ĐỔI")}},
        {lower_ui.clear_button, 110, {QStringLiteral("Xóa danh sách")}},
        {lower_ui.auto_fix_check, 172, {QStringLiteral("Tự động sửa: Bật"), QStringLiteral("Tự động sửa: Tắt")}},
    };
    const auto set_width = [](QWidget* widget, int width) {
        if (widget->minimumWidth() != width || widget->maximumWidth() != width) widget->setFixedWidth(width);
    };
    for (const auto& control : controls)
        if (control.button)
            set_width(control.button, std::max(control.width, widest_caption_width(control.button, control.captions)));
    // The time labels are 30 px wide for "m:ss"; at the larger zoom steps that text needs more.
    for (QLabel* label : {player_ui.preview_position_label, player_ui.preview_duration_label}) {
        if (!label) continue;
        const QMargins margins = label->contentsMargins();
        const int text = label->fontMetrics().horizontalAdvance(QStringLiteral("0:00"));
        set_width(label, std::max(30, text + margins.left() + margins.right()));
    }
}

void DeckView::_synchronize_sidebar_layout()
{
    if (!sidebar_ui.sidebar) return;
    if (_layout_reflow_timer && _layout_reflow_timer->isActive()) _layout_reflow_timer->stop();
    _update_sidebar_width();
    _update_player_layout();
    _update_energy_guide_layout();
    _update_camelot_wheel_layout(true);
    if (QLayout* layout = sidebar_ui.sidebar->layout()) {
        for (int iteration = 0; iteration < 3; ++iteration) {
            layout->invalidate();
            layout->activate();
            const int before = sidebar_ui.camelot_wheel ? sidebar_ui.camelot_wheel->width() : 0;
            _update_camelot_wheel_layout(false);
            if (!sidebar_ui.camelot_wheel || sidebar_ui.camelot_wheel->width() == before) break;
        }
        layout->invalidate();
        layout->activate();
        _update_camelot_wheel_layout(false);
        layout->invalidate();
        layout->activate();
    }
    _refresh_now_playing_label();
    if (_sidebar_finalize_timer) _sidebar_finalize_timer->start();
}

void DeckView::_finalize_sidebar_geometry()
{
    if (!sidebar_ui.sidebar || !sidebar_ui.camelot_wheel || !sidebar_ui.sidebar->layout()) return;
    _update_camelot_wheel_layout(false);
    sidebar_ui.sidebar->layout()->invalidate();
    sidebar_ui.sidebar->layout()->activate();
    _refresh_now_playing_label();
}

void DeckView::_update_sidebar_width()
{
    if (!sidebar_ui.sidebar) return;
    const int target = sidebar_width_for_window(width());
    if (sidebar_ui.sidebar->width() != target || sidebar_ui.sidebar->minimumWidth() != target ||
        sidebar_ui.sidebar->maximumWidth() != target)
        sidebar_ui.sidebar->setFixedWidth(target);
}

void DeckView::_update_player_layout(int sidebar_height)
{
    if (!player_ui.player_bar || !player_ui._preview_layout) return;
    const int height = sidebar_height >= 0 ? sidebar_height : sidebar_ui.sidebar ? sidebar_ui.sidebar->height() : 0;
    const PlayerForm form = player_form_for_height(height);
    const QVariant current = player_ui.player_bar->property("compactPlayer");
    if (!current.isValid() || current.toBool() != form.compact) {
        player_ui.player_bar->setProperty("compactPlayer", form.compact);
        player_ui.player_bar->style()->unpolish(player_ui.player_bar);
        player_ui.player_bar->style()->polish(player_ui.player_bar);
    }
    if (player_ui._output_device_caption) player_ui._output_device_caption->setVisible(!form.compact);
    if (player_ui.output_device_combo) player_ui.output_device_combo->setVisible(!form.compact);
    if (player_ui.preview_position_label) player_ui.preview_position_label->show();
    if (player_ui.preview_duration_label) player_ui.preview_duration_label->show();
    player_ui._preview_layout->setContentsMargins(form.margins, form.margins, form.margins, form.margins);
    player_ui._preview_layout->setSpacing(form.spacing);
    if (player_ui._player_header) player_ui._player_header->setSpacing(form.header_spacing);
    if (player_ui._player_controls) player_ui._player_controls->setSpacing(form.controls_spacing);
    for (QPushButton* button : {player_ui.play_button, player_ui.next_button}) {
        if (!button) continue;
        if (form.button_height) {
            button->setFixedHeight(*form.button_height);
        } else {
            button->setMinimumHeight(0);
            button->setMaximumHeight(QWIDGETSIZE_MAX);
        }
        button->setIconSize(QSize(form.button_icon, form.button_icon));
    }
    if (player_ui.next_button) {
        // The next mark in the button's own text colour (the play button is gold, where the
        // dark icon reads). Drawn again only when the size or the sheet's colours change.
        player_ui.next_button->ensurePolished();
        const QPalette palette = player_ui.next_button->palette();
        const QColor normal = palette.color(QPalette::Active, QPalette::ButtonText);
        const QColor disabled = palette.color(QPalette::Disabled, QPalette::ButtonText);
        const QSize size = player_ui.next_button->iconSize();
        const QString look = QStringLiteral("%1 %2 %3 %4")
                                 .arg(normal.name(QColor::HexArgb), disabled.name(QColor::HexArgb))
                                 .arg(size.width())
                                 .arg(devicePixelRatioF());
        if (look != player_ui._next_icon_look) {
            player_ui._next_icon_look = look;
            player_ui.next_button->setIcon(
                tinted_icon(player_ui._next_icon, size, devicePixelRatioF(), normal, disabled));
        }
    }
    _fit_fixed_width_controls();
    // The designed heights, unless the controls of this form need more with the fonts at hand
    // (a wider face than the one they were chosen for, or the zoom): then that height, so the
    // seek row never covers the buttons. The layout is activated first, since its nested rows
    // keep the sizes of the old icons and spacings until then.
    player_ui._preview_layout->invalidate();
    player_ui._preview_layout->activate();
    player_ui.player_bar->setFixedHeight(std::max(form.bar_height, player_ui.player_bar->minimumSizeHint().height()));
}

void DeckView::_update_energy_guide_layout()
{
    if (!sidebar_ui.energy_guide_compact) return;
    const int sidebar_height = sidebar_ui.sidebar ? sidebar_ui.sidebar->height() : 0;
    // Before the window is shown the sidebar has its construction size; use the window then.
    const int effective = sidebar_ui.sidebar && sidebar_ui.sidebar->isVisible() ? sidebar_height : 0;
    EnergyGuideForm form = energy_guide_form(effective, height());
    // The compact guide goes too where it would leave the wheel less than its smallest size (a
    // short window at a large zoom step): the sidebar's other parts come first.
    if (form == EnergyGuideForm::Compact && effective > 0 && sidebar_ui.camelot_wheel && sidebar_ui.sidebar->layout()) {
        QLayout* layout = sidebar_ui.sidebar->layout();
        int others = layout->minimumSize().height() - std::max(0, sidebar_ui.camelot_wheel->height() - 96);
        if (sidebar_ui.energy_guide && !sidebar_ui.energy_guide->isHidden())
            others -= QWidgetItem(sidebar_ui.energy_guide).minimumSize().height() + layout->spacing();
        // 72 px: the compact guide's largest height.
        if (others + layout->spacing() + 72 > effective) form = EnergyGuideForm::Hidden;
    }
    const bool full = form == EnergyGuideForm::Full;
    if (sidebar_ui.energy_guide) sidebar_ui.energy_guide->setVisible(form != EnergyGuideForm::Hidden);
    if (sidebar_ui.energy_guide_title) sidebar_ui.energy_guide_title->setVisible(full);
    if (sidebar_ui.energy_guide_help_button) sidebar_ui.energy_guide_help_button->setVisible(full);
    if (sidebar_ui.energy_guide_tip) sidebar_ui.energy_guide_tip->setVisible(full);
    for (QLabel* row : sidebar_ui.energy_guide_rows) row->setVisible(full);
    sidebar_ui.energy_guide_compact->setVisible(!full);
    if (!sidebar_ui.energy_guide) return;
    if (full) {
        sidebar_ui.energy_guide->setMaximumHeight(QWIDGETSIZE_MAX);
        sidebar_ui.energy_guide->setMinimumHeight(std::max(204, sidebar_ui.energy_guide->sizeHint().height()));
    } else {
        sidebar_ui.energy_guide->setMinimumHeight(0);
        sidebar_ui.energy_guide->setMaximumHeight(72);
    }
}

void DeckView::_update_camelot_wheel_layout(bool allow_expand)
{
    if (!sidebar_ui.camelot_wheel) return;
    WheelLayoutInput in;
    in.has_sidebar = sidebar_ui.sidebar != nullptr;
    in.allow_expand = allow_expand;
    in.wheel_width = sidebar_ui.camelot_wheel->width();
    in.wheel_height = sidebar_ui.camelot_wheel->height();
    if (sidebar_ui.sidebar) {
        in.sidebar_width = sidebar_ui.sidebar->width();
        in.sidebar_height = sidebar_ui.sidebar->height();
        in.sidebar_has_layout = sidebar_ui.sidebar->layout() != nullptr;
        if (sidebar_ui.sidebar->layout())
            in.layout_minimum_height = sidebar_ui.sidebar->layout()->minimumSize().height();
    }
    in.has_rename_title = sidebar_ui.rename_pattern_label != nullptr;
    if (sidebar_ui.rename_pattern_label) {
        in.rename_title_top =
            sidebar_ui.rename_pattern_label
                ->mapTo(sidebar_ui.sidebar ? static_cast<QWidget*>(sidebar_ui.sidebar) : static_cast<QWidget*>(this),
                        QPoint(0, 0))
                .y();
        in.wheel_top =
            sidebar_ui.camelot_wheel
                ->mapTo(sidebar_ui.sidebar ? static_cast<QWidget*>(sidebar_ui.sidebar) : static_cast<QWidget*>(this),
                        QPoint(0, 0))
                .y();
    }
    const int size = camelot_wheel_size(in);
    if (sidebar_ui.camelot_wheel->width() != size) sidebar_ui.camelot_wheel->setFixedSize(size, size);
}

// ---- Font zoom ----

int DeckView::_load_font_zoom_steps() const
{
    return font_zoom_steps_from_setting(_setting(FONT_ZOOM_SETTING, theme::UI_FONT_ZOOM_MIN_STEPS));
}

void DeckView::_build_font_zoom_controls()
{
    header_ui.font_zoom_controls = new QFrame();
    header_ui.font_zoom_controls->setObjectName(QStringLiteral("fontZoomControls"));
    header_ui.font_zoom_controls->setAttribute(Qt::WA_StyledBackground, true);
    header_ui.font_zoom_controls->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    header_ui.font_zoom_controls->setToolTip(
        QStringLiteral("Điều chỉnh cỡ chữ giao diện; lựa chọn được lưu trên thiết bị này."));
    auto* layout = new QHBoxLayout(header_ui.font_zoom_controls);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(3);
    const auto zoom_button = [this](const QString& text, const QString& accessible, const QString& tooltip) {
        auto* button = new QToolButton(header_ui.font_zoom_controls);
        button->setObjectName(QStringLiteral("fontZoomButton"));
        button->setText(text);
        button->setAccessibleName(accessible);
        button->setToolTip(tooltip);
        button->setCursor(Qt::PointingHandCursor);
        button->setAutoRaise(false);
        button->setFixedWidth(44);
        button->setMinimumHeight(30);
        return button;
    };
    header_ui.font_zoom_decrease =
        zoom_button(QStringLiteral("A-"), QStringLiteral("Giảm cỡ chữ"), QStringLiteral("Giảm cỡ chữ giao diện"));
    header_ui.font_zoom_increase =
        zoom_button(QStringLiteral("A+"), QStringLiteral("Tăng cỡ chữ"), QStringLiteral("Tăng cỡ chữ giao diện"));
    layout->addWidget(header_ui.font_zoom_decrease);
    layout->addWidget(header_ui.font_zoom_increase);
    if (lower_ui._selection_controls_layout)
        lower_ui._selection_controls_layout->addWidget(header_ui.font_zoom_controls, 0, Qt::AlignVCenter);
}

void DeckView::_apply_font_zoom(int steps, bool persist)
{
    const int s = theme::clamp_font_zoom_steps(steps);
    _font_zoom_steps = s;
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        QFont font(QStringLiteral("Segoe UI"));
        font.setPointSizeF(theme::font_point_size_for_zoom(s));
        font.setStyleStrategy(QFont::PreferAntialias);
        font.setHintingPreference(QFont::PreferFullHinting);
        QApplication::setFont(font);
        // A sheet set over another one makes Qt restyle each widget once more for every level
        // of parents above it (about six times here, each with its font and palette events);
        // set over none, it styles each widget once. Clearing the sheet first gets that single
        // pass and a third of the events, with the same result on screen.
        const QString sheet = theme::style_for_font_zoom(s);
        if (!app->styleSheet().isEmpty() && app->styleSheet() != sheet) app->setStyleSheet(QString());
        app->setStyleSheet(sheet);
        if (actions_ui.auto_analyze_check && actions_ui.top_analyze_button)
            actions_ui.auto_analyze_check->setMinimumHeight(
                std::max(48, actions_ui.top_analyze_button->sizeHint().height()));
    }
    if (header_ui.font_zoom_decrease) {
        if (lower_ui.clear_selection_button) {
            const int h = std::max(30, lower_ui.clear_selection_button->sizeHint().height());
            header_ui.font_zoom_decrease->setFixedHeight(h);
            header_ui.font_zoom_increase->setFixedHeight(h);
        }
        header_ui.font_zoom_decrease->setEnabled(s > theme::UI_FONT_ZOOM_MIN_STEPS);
        header_ui.font_zoom_increase->setEnabled(s < theme::UI_FONT_ZOOM_MAX_STEPS);
        const QString level = QString::number(s) + QStringLiteral("/") +
                              QString::number(theme::UI_FONT_ZOOM_MAX_STEPS) + QStringLiteral(")");
        header_ui.font_zoom_decrease->setToolTip(QStringLiteral("Giảm cỡ chữ giao diện (mức ") + level);
        header_ui.font_zoom_increase->setToolTip(QStringLiteral("Tăng cỡ chữ giao diện (mức ") + level);
    }
    _fit_fixed_width_controls();
    if (persist) {
        _set_setting(FONT_ZOOM_SETTING, s);
        settings->sync();
    }
    _request_layout_reflow();
}

void DeckView::_increase_font_zoom()
{
    _apply_font_zoom(_font_zoom_steps + 1, true);
}

void DeckView::_decrease_font_zoom()
{
    _apply_font_zoom(_font_zoom_steps - 1, true);
}

}  // namespace deck_view
