// Construction of the main window: run state, timers, settings store, pools and player, the
// frame (header, promotion banner, body), the content column, and the one wiring method.

#include "window/deck_view.h"

#include <QAbstractItemView>
#include <QAudioOutput>
#include <QBoxLayout>
#include <QComboBox>
#include <QFrame>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMediaDevices>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSignalBlocker>
#include <QSlider>
#include <QStyle>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>

#include "shared/branding.h"
#include "shared/cross_thread.h"
#include "updates/public_setup.h"
#include "widgets/widgets.h"

namespace deck_view {

namespace {

// The product name and the version text shown beside it (the public configuration's display
// version, marked as a development run outside packaged builds).
QString app_name()
{
    return qs(branding::BRAND_NAME);
}
QString app_display_version()
{
    return QString::fromStdString(public_setup::APP_DISPLAY_VERSION());
}

}  // namespace

void show_plain_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text)
{
    // File names and paths reach these boxes; plain text keeps a crafted name from being read as markup.
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

Prompts default_prompts()
{
    Prompts prompts;
    prompts.warning = [](QWidget* parent, const QString& title, const QString& text) {
        show_plain_box(parent, QMessageBox::Warning, title, text);
    };
    prompts.information = [](QWidget* parent, const QString& title, const QString& text) {
        show_plain_box(parent, QMessageBox::Information, title, text);
    };
    return prompts;
}

DeckView::DeckView(std::optional<QString> history_path_argument, StartupServices services)
    : QMainWindow(nullptr),
      startup_services(std::move(services)),
      _reveal_launcher(default_reveal_launcher),
      _prompts(default_prompts())
{
    _table_fit_guard = false;
    _column_layout_guard = false;
    setWindowTitle(app_name() + QStringLiteral(" v") + app_display_version() + QStringLiteral(" — Key & BPM Analysis"));
    setWindowIcon(branding::zelvar_icon());
    _configure_responsive_window_geometry();
    setAcceptDrops(true);

    results.clear();
    _pending_file_changes.clear();
    row_by_path.clear();
    history_path = history_path_argument ? *history_path_argument : _default_history_path();

    _build_list_saving();
    _writes = new track_writes::TrackWrites(this);
    // A close asked for during a batch goes on once the batch is written.
    connect(_writes, &track_writes::TrackWrites::close_due, this, [this] { close(); });
    connect(_writes, &track_writes::TrackWrites::input_held_changed, this, &DeckView::_show_input_held);
    // The pause's look at the journal: a line of a held track's record as it stands, which is
    // what a rename would journal first. With none held nothing needs the journal now.
    _writes->set_rename_pause_steps([this](std::size_t step) { return _list_saving->saved_list->retry_delay_ms(step); },
                                    [this] {
                                        const QStringList held = _held_rename_keys();
                                        return held.isEmpty() ||
                                               _list_saving->saved_list->journal(history_path, held.front(),
                                                                                 *results.find(held.front()));
                                    });
    connect(_writes, &track_writes::TrackWrites::held_renames_due, this, &DeckView::_resume_held_renames);
    connect(_writes, &track_writes::TrackWrites::renames_held, this, [this] { _auto_fix->_tell_renames_held(); });
    _progress_hide_timer = new QTimer(this);
    _progress_hide_timer->setSingleShot(true);
    connect(_progress_hide_timer, &QTimer::timeout, this, [this] { progress->hide(); });
    _import_dialogs = default_import_dialogs();
    _layout_reflow_timer = new QTimer(this);
    _layout_reflow_timer->setSingleShot(true);
    _layout_reflow_timer->setInterval(40);
    connect(_layout_reflow_timer, &QTimer::timeout, this, &DeckView::_perform_layout_reflow);
    _sidebar_finalize_timer = new QTimer(this);
    _sidebar_finalize_timer->setSingleShot(true);
    connect(_sidebar_finalize_timer, &QTimer::timeout, this, &DeckView::_finalize_sidebar_geometry);

    // Named explicitly: the application object carries another name than the store.
    settings = new QSettings(QSettings::NativeFormat, QSettings::UserScope, qs(SETTINGS_ORGANIZATION),
                             qs(SETTINGS_APPLICATION), this);
    _font_zoom_steps = _load_font_zoom_steps();
    _table_sort_column = TRACK_COLUMN_INDEX;
    _table_sort_descending = true;
    _sort_interaction_started = false;
    _load_table_sort_state();

    thread_pool = new QThreadPool(this);
    thread_pool->setMaxThreadCount(recommended_analysis_workers(QThread::idealThreadCount()));
    quality_thread_pool = new QThreadPool(this);
    quality_thread_pool->setMaxThreadCount(2);
    promotion_thread_pool = new QThreadPool(this);
    promotion_thread_pool->setMaxThreadCount(1);
    _restore_thread_pool = new QThreadPool(this);
    _restore_thread_pool->setMaxThreadCount(1);

    _promotion_worker = nullptr;
    _active_promotion = QVariant();

    audio_output = new QAudioOutput(this);
    media_devices = new QMediaDevices(this);
    _audio_outputs.clear();
    audio_output->setVolume(static_cast<float>(_saved_preview_volume()) / 100.0f);
    player = new QMediaPlayer(this);
    player->setAudioOutput(audio_output);
    _play_request_id = 0;
    _pending_play_request_id.reset();
    _preview_source_key.clear();
    _last_player_error.clear();
    _now_playing_full_name.clear();

    _build_rooms();
    _build_ui();
    _connect_events();
    _build_action_buttons();
    _fit_opening_size();
    _restore_window_state();
    _apply_auto_feature_state();
    _restore_history();

    if (startup_services.security_context) QTimer::singleShot(0, this, &DeckView::_show_brand_migration_notice);
    if (startup_services.security_context || startup_services.promotion_service)
        QTimer::singleShot(100, this, &DeckView::_start_promotion_fetch);
}

DeckView::~DeckView()
{
    // The restore job posts to this window: it must have ended before the window goes. It only
    // reads, so a close during the restore leaves the saved list as it was.
    if (_restore_thread_pool) _restore_thread_pool->waitForDone();
    // Jobs report to holders that live on this thread; let queued work go before the pools die.
    for (QThreadPool* pool : {thread_pool, quality_thread_pool, promotion_thread_pool}) {
        if (!pool) continue;
        pool->clear();
        pool->waitForDone(2500);
    }
    // Reports still queued for this window are destroyed with it, undelivered.
    cross_thread::before_discarding_posts();
}

void DeckView::_configure_responsive_window_geometry()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const WindowGeometry geometry = responsive_window_geometry(screen->availableGeometry().size());
    _screen_minimum_size = geometry.minimum;
    setMinimumSize(geometry.minimum);
    resize(geometry.initial);
}

void DeckView::_fit_opening_size()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen || !_frame) return;
    // The frame is not shown yet: its layouts give their minimums from the forms set here. The
    // sidebar counts at its smallest forms, the compact player among them, as the layout passes
    // will give it in a window at its need.
    _update_player_layout(0);
    // The table's columns count too: the fixed ones as wide as their captions and cells need,
    // TRACK at its smallest fitted width, and the vertical scroll bar a full list shows. The
    // widths the fit gives are read and put back unsignalled: nothing is stored, and the first
    // pass after the window is shown fits them as before.
    int columns = TRACK_COLUMN_MIN_SAVED_WIDTH + 2 * table->frameWidth() +
                  table->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, table->verticalScrollBar());
    {
        const QSignalBlocker blocker(table->horizontalHeader());
        std::vector<int> widths;
        for (int column = 0; column < table->columnCount(); ++column) widths.push_back(table->columnWidth(column));
        columns += _fit_table_columns();
        for (int column = 0; column < table->columnCount(); ++column)
            if (table->columnWidth(column) != widths[column]) table->setColumnWidth(column, widths[column]);
    }
    const QSize size = opening_window_size(screen->availableGeometry().size(), [this, columns](QSize candidate) {
        _apply_frame_forms(frame_forms_for_window(candidate));
        QSize need = _frame_minimum_size(sidebar_width_for_window(candidate.width()));
        if (!need.isEmpty()) need.rwidth() += std::max(0, columns - content->minimumSize().width());
        return need;
    });
    _apply_frame_forms(frame_forms_for_window(size));
    resize(size);
}

// ---- Settings ----

QVariant DeckView::_setting(std::string_view key, const QVariant& default_value) const
{
    return settings->value(qs(key), default_value);
}

void DeckView::_set_setting(std::string_view key, const QVariant& value)
{
    settings->setValue(qs(key), value);
}

void DeckView::_remove_setting(std::string_view key)
{
    settings->remove(qs(key));
}

// ---- Frame ----

void DeckView::_build_ui()
{
    auto* central = new QWidget();
    auto* root = new QVBoxLayout(central);
    root->setContentsMargins(FRAME_MARGINS);
    root->setSpacing(16);

    auto* header = new QHBoxLayout();
    _header_row = header;
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(6);

    auto* logo = new QLabel();
    logo->setFixedSize(38, 38);
    logo->setPixmap(branding::zelvar_icon(38).pixmap(38, 38));
    logo->setToolTip(app_name());

    auto* title = new QLabel(QStringLiteral("ZEL•VAR v") + app_display_version());
    title->setObjectName(QStringLiteral("title"));
    auto* subtitle = new QLabel(QStringLiteral("Key & BPM Analysis for DJs & Producers"));
    subtitle->setObjectName(QStringLiteral("muted"));
    subtitle->setWordWrap(true);

    auto* privacy = new QLabel(QStringLiteral("🔒  KHÔNG TẢI FILE LÊN MẠNG"));
    privacy->setObjectName(QStringLiteral("privacyNotice"));
    privacy->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    privacy->setToolTip(
        QStringLiteral("File nhạc được phân tích hoàn toàn trên máy này; app không tải waveform lên máy chủ."));

    auto* title_row = new QHBoxLayout();
    title_row->setSpacing(10);
    title_row->addWidget(title);
    title_row->addStretch();
    auto* title_block = new QVBoxLayout();
    title_block->setSpacing(3);
    title_block->addLayout(title_row);
    title_block->addWidget(subtitle);

    support_button = new QPushButton(QStringLiteral("Hỗ trợ Zalo"));
    support_button->setObjectName(QStringLiteral("supportButton"));
    support_button->setProperty("compact", true);
    support_button->setToolTip(QStringLiteral("Mở nhóm hỗ trợ ZELVAR trên Zalo: ") + _support_url());
    support_button->setCursor(Qt::PointingHandCursor);
    support_button->setMinimumWidth(112);
    support_button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    website_button = new QPushButton(QStringLiteral("Trang chủ ZELVAR"));
    website_button->setObjectName(QStringLiteral("websiteButton"));
    website_button->setProperty("compact", true);
    website_button->setToolTip(QStringLiteral("Mở trang chủ chính thức: ") + _website_url());
    website_button->setCursor(Qt::PointingHandCursor);
    website_button->setMinimumWidth(140);
    website_button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    // "&&": a single ampersand would mark a keyboard mnemonic.
    security_button = new QPushButton(QStringLiteral("Phiên bản && cập nhật"));
    security_button->setToolTip(QStringLiteral("Xem phiên bản đang chạy và trạng thái cập nhật của ") + app_name() +
                                QStringLiteral("."));
    security_button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    security_button->setMinimumWidth(std::max(178, security_button->sizeHint().width() + 10));

    header->addWidget(logo, 0, Qt::AlignVCenter);
    header->addLayout(title_block, 1);
    header->addWidget(privacy, 0, Qt::AlignVCenter);
    header->addWidget(support_button, 0, Qt::AlignVCenter);
    header->addWidget(website_button, 0, Qt::AlignVCenter);
    header->addWidget(security_button, 0, Qt::AlignVCenter);

    status_label = new StatusLabel(QStringLiteral("Sẵn sàng"));
    status_label->setObjectName(QStringLiteral("muted"));
    status_label->setToolTip(QStringLiteral("Trạng thái hiện tại của thao tác đang chạy trong app."));

    root->addLayout(header);
    root->addWidget(_build_promotion_banner());

    auto* body = new QHBoxLayout();
    _body_row = body;
    body->setSpacing(FRAME_BODY_SPACING);
    QVBoxLayout* content_column = _build_content();
    QFrame* sidebar_frame = _build_sidebar();
    body->addWidget(sidebar_frame, 0);
    body->addLayout(content_column, 1);
    root->addLayout(body, 1);
    // A window smaller than the frame needs (a laptop screen, a large zoom step) scrolls the
    // frame: its controls keep their room instead of being squeezed over each other. The
    // scroll area would give a widget whose layout holds word-wrapped labels its preferred
    // height for its width, not its minimum; so it holds a plain widget that carries the
    // frame's minimum, and the frame fills that one. The area takes no focus of its own (Tab
    // still scrolls to the control it reaches).
    _frame = central;
    _frame_scroll = new QScrollArea();
    _frame_scroll->setObjectName(QStringLiteral("frameScroll"));
    _frame_scroll->setFrameShape(QFrame::NoFrame);
    _frame_scroll->setFocusPolicy(Qt::NoFocus);
    _frame_scroll->setWidgetResizable(true);
    auto* holder = new QWidget();
    central->setParent(holder);
    _frame_scroll->setWidget(holder);
    setCentralWidget(_frame_scroll);

    _build_font_zoom_controls();
    _apply_font_zoom(_font_zoom_steps, false);
    _frame->installEventFilter(this);
    holder->installEventFilter(this);
    table->viewport()->installEventFilter(this);

    QTimer::singleShot(0, this, &DeckView::_fit_table_columns);
    QTimer::singleShot(0, this, &DeckView::_synchronize_sidebar_layout);
}

QFrame* DeckView::_build_promotion_banner()
{
    auto* banner = new QFrame();
    banner->setObjectName(QStringLiteral("promotionBanner"));
    banner->setMaximumHeight(0);
    banner->hide();
    auto* layout = new QHBoxLayout(banner);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(12);

    promotion_badge = new QLabel(QStringLiteral("🔥  ƯU ĐÃI"));
    promotion_badge->setObjectName(QStringLiteral("promotionBadge"));
    promotion_title = new QLabel();
    promotion_title->setObjectName(QStringLiteral("promotionTitle"));
    promotion_title->setMaximumWidth(260);
    promotion_title->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    // Promotion texts come from the web service: shown as plain text, never as markup.
    promotion_title->setTextFormat(Qt::PlainText);
    promotion_message = new QLabel();
    promotion_message->setObjectName(QStringLiteral("promotionMessage"));
    promotion_message->setWordWrap(false);
    promotion_message->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    promotion_message->setTextFormat(Qt::PlainText);
    // An unwrapped label asks for its whole text's width; a long message would otherwise set
    // the window's minimum width. An explicit minimum replaces that hint, and the text is
    // elided to the room the label gets (_elide_promotion_message).
    promotion_message->setMinimumWidth(1);
    promotion_open_button = new QPushButton();
    promotion_open_button->setObjectName(QStringLiteral("promotionButton"));
    promotion_open_button->setProperty("compact", true);
    promotion_open_button->setCursor(Qt::PointingHandCursor);
    connect(promotion_open_button, &QPushButton::clicked, this, &DeckView::open_promotion);

    layout->addWidget(promotion_badge);
    layout->addWidget(promotion_title);
    layout->addWidget(promotion_message, 1);
    layout->addWidget(promotion_open_button);

    promotion_banner = banner;
    promotion_banner->setToolTip(QStringLiteral("Thông tin ưu đãi do website ZELVAR cung cấp."));
    return banner;
}

QLabel* DeckView::_metric_pair(const QString& label, const QString& initial, QBoxLayout* parent_layout)
{
    auto* box = new QVBoxLayout();
    box->setAlignment(Qt::AlignCenter);
    auto* caption = new QLabel(label);
    caption->setObjectName(QStringLiteral("muted"));
    auto* value = new QLabel(initial);
    value->setObjectName(QStringLiteral("metric"));
    value->setAlignment(Qt::AlignCenter);
    // Values come from tags and file names.
    value->setTextFormat(Qt::PlainText);
    box->addWidget(caption, 0, Qt::AlignCenter);
    box->addWidget(value, 0, Qt::AlignCenter);
    parent_layout->addLayout(box);
    return value;
}

// ---- Content column ----

QVBoxLayout* DeckView::_build_content()
{
    content = new QVBoxLayout();
    content->setSpacing(12);

    // Action bar.
    primary_actions = new QFrame();
    primary_actions->setObjectName(QStringLiteral("actionBar"));
    auto* primary_layout = new QVBoxLayout(primary_actions);
    primary_layout->setContentsMargins(BAR_MARGINS);
    primary_layout->setSpacing(8);

    top_add_button = new QPushButton(QStringLiteral("＋  THÊM NHẠC"));
    top_add_button->setToolTip(QStringLiteral("Chọn một hoặc nhiều file nhạc để thêm vào danh sách."));
    top_analyze_button = new QPushButton(QStringLiteral("⚡  PHÂN TÍCH"));
    top_analyze_button->setObjectName(QStringLiteral("primary"));
    top_analyze_button->setMinimumWidth(170);
    top_analyze_button->setToolTip(
        QStringLiteral("Phân tích các track đang chờ; kết quả gồm BPM, Key, Deckmark và Kivo Energy."));
    auto_analyze_check = new widgets::CheckmarkBox(QStringLiteral("Tự phân tích"));
    auto_analyze_check->setObjectName(QStringLiteral("autoAnalyzeCheck"));
    auto_analyze_check->setMinimumWidth(170);
    auto_analyze_check->setMinimumHeight(std::max(48, top_analyze_button->sizeHint().height()));
    auto_analyze_check->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto_analyze_check->setChecked(true);
    _auto_analyze_preference = auto_analyze_check->isChecked();
    auto_analyze_check->setToolTip(QStringLiteral("Tự bắt đầu phân tích ngay sau khi thêm file nhạc."));

    sort_order_combo = std::make_unique<QComboBox>();
    sort_order_combo->addItem(QStringLiteral("Mới lên trên"));
    sort_order_combo->addItem(QStringLiteral("Cũ lên trên"));
    sort_order_combo->setItemData(0, QStringLiteral("Đưa track mới thêm lên đầu danh sách."), Qt::ToolTipRole);
    sort_order_combo->setItemData(1, QStringLiteral("Đưa track cũ thêm lên đầu danh sách."), Qt::ToolTipRole);
    sort_order_combo->setMinimumWidth(122);
    sort_order_combo->setToolTip(QStringLiteral("Sắp xếp thứ tự hiển thị các bài nhạc."));
    sort_order_combo->hide();

    auto* action_row = new QHBoxLayout();
    _primary_action_row = action_row;
    action_row->setSpacing(8);
    action_row->addWidget(top_add_button);
    action_row->addWidget(top_analyze_button);
    action_row->addWidget(auto_analyze_check);
    action_row->addStretch(1);
    auto* status_row = new QHBoxLayout();
    _status_row = status_row;
    status_row->setContentsMargins(0, 0, 0, 0);
    status_row->addStretch(1);
    // As wide as its text where the bar has the room, elided (the tooltip whole) where not.
    status_label->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    // Status texts quote file names.
    status_label->setTextFormat(Qt::PlainText);
    status_row->addWidget(status_label);
    primary_layout->addLayout(action_row);
    primary_layout->addLayout(status_row);
    content->addWidget(primary_actions);

    // Detail card.
    detail_card = new QFrame();
    detail_card->setObjectName(QStringLiteral("detailCard"));
    auto* detail_layout = new QHBoxLayout(detail_card);
    detail_layout->setContentsMargins(DETAIL_CARD_MARGINS);
    detail_layout->setSpacing(12);
    track_title = new QLabel(QStringLiteral("Chọn bài để xem chi tiết"));
    track_title->setObjectName(QStringLiteral("title"));
    track_title->setWordWrap(false);
    // 1, not 0: a minimum of 0 counts as none, and the unwrapped title would ask for its whole
    // text's width, setting the window's minimum by a file name.
    track_title->setMinimumWidth(1);
    track_title->setTextFormat(Qt::PlainText);
    track_title->setToolTip(QStringLiteral("Tên và đường dẫn của track đang được chọn."));
    detail_card->setMaximumHeight(96);
    key_chip = new QLabel(QStringLiteral("—"));
    key_chip->setObjectName(QStringLiteral("keyChip"));
    key_chip->setTextFormat(Qt::PlainText);
    key_chip->setToolTip(QStringLiteral("Mã Deckmark của track đang chọn; màu sắc giúp nhận diện nhanh nhóm hòa âm."));
    key_name = _metric_pair(QStringLiteral("KEY"), QStringLiteral("—"), detail_layout);
    bpm_value = _metric_pair(QStringLiteral("BPM"), QStringLiteral("—"), detail_layout);
    energy_value = _metric_pair(qs(branding::KIVO_ENERGY_LABEL).toUpper(), QStringLiteral("—"), detail_layout);
    confidence_value = _metric_pair(QStringLiteral("CONF."), QStringLiteral("—"), detail_layout);
    key_name->setMinimumWidth(96);
    bpm_value->setMinimumWidth(66);
    energy_value->setMinimumWidth(122);
    confidence_value->setMinimumWidth(64);
    key_name->setToolTip(QStringLiteral("Musical Key của track đang chọn."));
    bpm_value->setToolTip(QStringLiteral("BPM được làm tròn khi hiển thị; rê chuột để xem ghi chú beatgrid."));
    energy_value->setToolTip(
        QStringLiteral("Kivo Energy của track đang chọn: A- · LOWEST, A+ · LOW, AA · HIGH hoặc AAA · VERY HIGH."));
    confidence_value->setToolTip(QStringLiteral("Độ tin cậy của kết quả Key/Deckmark."));
    detail_layout->insertWidget(0, track_title, 1);
    detail_layout->insertWidget(1, key_chip, 0);
    content->addWidget(detail_card);

    // Search bar.
    search_bar = new QFrame();
    search_bar->setObjectName(QStringLiteral("actionBar"));
    auto* search_layout = new QHBoxLayout(search_bar);
    search_layout->setContentsMargins(12, 8, 12, 8);
    search_layout->setSpacing(8);
    auto* search_label = new QLabel(QStringLiteral("TÌM"));
    search_label->setObjectName(QStringLiteral("sectionTitle"));
    search_label->setToolTip(QStringLiteral("Tìm theo tên file, tên bài, nghệ sĩ hoặc Key."));
    search_input = new QLineEdit();
    search_input->setPlaceholderText(QStringLiteral("Nhập tên bài hát, ca sĩ hoặc key…"));
    search_input->setClearButtonEnabled(true);
    search_input->setToolTip(QStringLiteral("Nhập từ khóa để lọc danh sách track ngay khi gõ."));
    quality_filter_combo = new QComboBox();
    quality_filter_combo->addItem(QStringLiteral("Tất cả"), QStringLiteral("all"));
    quality_filter_combo->addItem(QStringLiteral("Chỉ chất lượng thấp"), QStringLiteral("low"));
    quality_filter_combo->setItemData(0, QStringLiteral("Hiển thị toàn bộ track."), Qt::ToolTipRole);
    quality_filter_combo->setItemData(1, QStringLiteral("Chỉ hiển thị file có phổ đo được dưới ngưỡng 18.5 kHz."),
                                      Qt::ToolTipRole);
    quality_filter_combo->setToolTip(QStringLiteral("Lọc các file có dải phổ đo được dưới 18.5 kHz."));
    quality_filter_combo->setFixedWidth(128);
    search_count_label = new QLabel(QStringLiteral("0 / 0 bài"));
    search_count_label->setObjectName(QStringLiteral("muted"));
    search_count_label->setMinimumWidth(76);
    search_count_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    search_count_label->setToolTip(QStringLiteral("Số track đang hiển thị trên tổng số track trong danh sách."));
    search_layout->addWidget(search_label);
    search_layout->addWidget(search_input, 1);
    search_layout->addWidget(quality_filter_combo);
    search_layout->addWidget(search_count_label);
    content->addWidget(search_bar);

    // Track table.
    table = new widgets::DropTable(0, TABLE_COLUMN_COUNT);
    table_header = new widgets::TrackTableHeader(Qt::Horizontal, table);
    table->setHorizontalHeader(table_header);
    QStringList labels;
    for (int column = 0; column < table->columnCount(); ++column) labels << qs(TABLE_HEADER_LABELS[column]);
    table->setHorizontalHeaderLabels(labels);
    for (int column = 0; column < TABLE_COLUMN_COUNT; ++column) {
        QTableWidgetItem* item = table->horizontalHeaderItem(column);
        if (!item) continue;
        item->setToolTip(qs(TABLE_COLUMN_TOOLTIPS[column]));
        item->setTextAlignment(column == TRACK_COLUMN_INDEX ? Qt::AlignLeft : Qt::AlignCenter);
    }
    table->setAlternatingRowColors(true);
    table->setShowGrid(false);
    table->setWordWrap(false);
    table->setTextElideMode(Qt::ElideRight);
    table->setItemDelegate(new widgets::TrackTableItemDelegate(table));
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setContextMenuPolicy(Qt::CustomContextMenu);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    table->setColumnHidden(STATUS_COLUMN_INDEX, true);
    table->verticalHeader()->hide();
    table->verticalHeader()->setDefaultSectionSize(TABLE_ROW_HEIGHT);
    table->setMinimumHeight(300);

    table_header->setProperty("trackLogicalIndex", TRACK_COLUMN_INDEX);
    table_header->setSectionsMovable(true);
    table_header->setSectionsClickable(true);
    table_header->setHighlightSections(true);
    table_header->setMouseTracking(true);
    table_header->setCursor(Qt::OpenHandCursor);
    table_header->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(table_header, &QHeaderView::sectionClicked, this, &DeckView::_handle_table_header_click);
    _update_table_sort_indicators();
    table_header->setSectionResizeMode(TRACK_COLUMN_INDEX, QHeaderView::Interactive);
    table_header->setMinimumSectionSize(TABLE_MIN_SECTION_SIZE);
    table_header->setStretchLastSection(false);
    table_header->setToolTip(QStringLiteral(
        "Nhấp TRACK, KEY hoặc DECKMARK để sắp xếp. Kéo tiêu đề để đổi vị trí cột; kéo đường biên TRACK để chỉnh "
        "độ rộng."));
    table->setToolTip(QStringLiteral(
        "Rê chuột vào ô hoặc tiêu đề để xem hướng dẫn. Tên Track dài có thể hiện dấu …; BPM, Key, Deckmark, Kivo "
        "Energy và Quality luôn ưu tiên hiển thị đầy đủ. Kéo biên cột TRACK để chỉnh độ rộng."));
    for (const auto& fixed : TABLE_FIXED_COLUMN_WIDTHS) {
        table_header->setSectionResizeMode(fixed.column, QHeaderView::Fixed);
        table->setColumnWidth(fixed.column, fixed.width);
    }
    _track_width_user_set = setting_enabled(_setting(TRACK_COLUMN_WIDTH_CUSTOMIZED_KEY, false), false);
    table->setColumnWidth(TRACK_COLUMN_INDEX,
                          track_width_from_setting(_setting(TRACK_COLUMN_WIDTH_KEY, TRACK_COLUMN_DEFAULT_WIDTH)));
    _restore_track_column_layout(table_header);
    if (!_restore_track_table_header_state(table_header)) _restore_track_column_widths();
    _normalize_fixed_table_columns();
    content->addWidget(table, 1);

    // Selection count, shown at the right end of the player's volume row.
    selected_count_label = new QLabel(QStringLiteral("Đã chọn: 0 bài"));
    selected_count_label->setObjectName(QStringLiteral("selectionCount"));
    selected_count_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    selected_count_label->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    selected_count_label->setToolTip(QStringLiteral("Số track hiện đang được chọn trong danh sách."));

    // Player bar: built here, placed by the sidebar.
    player_bar = new QFrame();
    player_bar->setObjectName(QStringLiteral("playerBar"));
    player_bar->setProperty("sidebarPlayer", true);
    player_bar->setMinimumWidth(0);
    player_bar->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    _preview_layout = new QVBoxLayout(player_bar);
    _preview_layout->setContentsMargins(12, 12, 12, 12);
    _preview_layout->setSpacing(8);

    _player_header = new QVBoxLayout();
    _player_header->setContentsMargins(2, 0, 2, 0);
    _player_header->setSpacing(4);
    auto* header_row = new QHBoxLayout();
    header_row->setContentsMargins(0, 0, 0, 0);
    header_row->setSpacing(6);
    auto* player_title = new QLabel(QStringLiteral("NGHE THỬ"));
    player_title->setObjectName(QStringLiteral("groupTitle"));
    player_title->setToolTip(QStringLiteral("Điều khiển phát thử track trong danh sách."));
    now_playing_caption = new QLabel(QStringLiteral("ĐANG PHÁT"));
    now_playing_caption->setObjectName(QStringLiteral("nowPlayingCaption"));
    now_playing_caption->setToolTip(QStringLiteral("Bài đang được phát trong player."));
    header_row->addWidget(player_title, 0, Qt::AlignVCenter);
    header_row->addStretch(1);
    header_row->addWidget(now_playing_caption, 0, Qt::AlignVCenter);
    now_playing_name = new QLabel(QStringLiteral("Chưa có bài đang phát"));
    now_playing_name->setObjectName(QStringLiteral("nowPlayingName"));
    now_playing_name->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    now_playing_name->setMinimumWidth(0);
    now_playing_name->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    now_playing_name->setTextFormat(Qt::PlainText);
    now_playing_name->setToolTip(QStringLiteral("Chưa có bài đang phát."));
    _player_header->addLayout(header_row);
    _player_header->addWidget(now_playing_name);

    _player_controls = new QVBoxLayout();
    _player_controls->setSpacing(6);
    play_button = new QPushButton(QStringLiteral("Nghe thử"));
    play_button->setObjectName(QStringLiteral("previewPrimaryButton"));
    play_button->setProperty("compact", true);
    play_button->setFixedWidth(96);
    play_button->setIconSize(QSize(19, 19));
    play_button->setToolTip(
        QStringLiteral("Phát / tạm dừng track hiện tại. Nhấp đúp một track để phát ngay track đó."));
    next_button = new QPushButton(QStringLiteral("Bài tiếp"));
    next_button->setProperty("compact", true);
    next_button->setFixedWidth(82);
    next_button->setIconSize(QSize(19, 19));
    next_button->setToolTip(QStringLiteral("Phát track tiếp theo trong danh sách."));
    _play_icon = style()->standardIcon(QStyle::SP_MediaPlay);
    _pause_icon = style()->standardIcon(QStyle::SP_MediaPause);
    _next_icon = style()->standardIcon(QStyle::SP_MediaSkipForward);
    play_button->setIcon(_play_icon);
    next_button->setIcon(_next_icon);

    _output_device_caption = new QLabel(QStringLiteral("Thiết bị phát"));
    _output_device_caption->setObjectName(QStringLiteral("groupCaption"));
    _output_device_caption->setToolTip(QStringLiteral("Loa hoặc tai nghe dùng để phát nghe thử."));
    output_device_combo = new DeviceCombo();
    output_device_combo->setFixedWidth(136);
    output_device_combo->setMinimumContentsLength(10);
    output_device_combo->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    output_device_combo->setToolTip(QStringLiteral("Chọn loa hoặc tai nghe để phát nghe thử."));
    output_device_combo->view()->setTextElideMode(Qt::ElideRight);

    preview_position_label = new QLabel(QStringLiteral("0:00"));
    preview_position_label->setObjectName(QStringLiteral("muted"));
    preview_position_label->setFixedWidth(30);
    preview_position_label->setToolTip(QStringLiteral("Vị trí hiện tại trong track đang nghe thử."));
    seek_slider = new QSlider(Qt::Horizontal);
    seek_slider->setMinimumWidth(100);
    seek_slider->setToolTip(QStringLiteral("Kéo thanh này để tua tới vị trí mong muốn."));
    seek_slider->setRange(0, 0);
    seek_slider->setEnabled(false);
    preview_duration_label = new QLabel(QStringLiteral("0:00"));
    preview_duration_label->setObjectName(QStringLiteral("muted"));
    preview_duration_label->setFixedWidth(30);
    preview_duration_label->setToolTip(QStringLiteral("Tổng thời lượng track đang nghe thử."));
    auto* volume_icon = new QLabel(QStringLiteral("🔊"));
    volume_icon->setFixedWidth(16);
    volume_icon->setToolTip(QStringLiteral("Âm lượng nghe thử"));
    volume_icon->setAlignment(Qt::AlignCenter);
    volume_slider = new QSlider(Qt::Horizontal);
    volume_slider->setFixedWidth(72);
    volume_slider->setToolTip(QStringLiteral("Kéo để tăng hoặc giảm âm lượng nghe thử."));
    volume_slider->setRange(0, 100);
    volume_slider->setValue(_saved_preview_volume());
    volume_label = new QLabel(QString::number(volume_slider->value()) + QStringLiteral("%"));
    volume_label->setObjectName(QStringLiteral("muted"));
    volume_label->setMinimumWidth(30);
    volume_label->setToolTip(QStringLiteral("Mức âm lượng nghe thử hiện tại."));

    auto* transport_row = new QHBoxLayout();
    transport_row->setSpacing(6);
    transport_row->addWidget(play_button, 1);
    transport_row->addWidget(next_button, 1);
    auto* device_row = new QHBoxLayout();
    device_row->setSpacing(6);
    device_row->addWidget(_output_device_caption, 0);
    device_row->addWidget(output_device_combo, 1);
    auto* timeline_row = new QHBoxLayout();
    timeline_row->setSpacing(5);
    timeline_row->addWidget(preview_position_label, 0);
    timeline_row->addWidget(seek_slider, 1);
    timeline_row->addWidget(preview_duration_label, 0);
    auto* volume_row = new QHBoxLayout();
    volume_row->setSpacing(5);
    volume_row->addWidget(volume_icon, 0);
    volume_row->addWidget(volume_slider, 1);
    volume_row->addWidget(volume_label, 0);
    volume_row->addWidget(selected_count_label, 0);
    _player_controls->addLayout(transport_row);
    _player_controls->addLayout(device_row);
    _player_controls->addLayout(timeline_row);
    _player_controls->addLayout(volume_row);
    _preview_layout->addLayout(_player_header);
    _preview_layout->addLayout(_player_controls);

    QTimer::singleShot(0, this, &DeckView::_refresh_now_playing_label);

    // Lower action bar: workflow group and selection group.
    lower_actions = new QFrame();
    lower_actions->setObjectName(QStringLiteral("actionBar"));
    auto* lower_layout = new QVBoxLayout(lower_actions);
    lower_layout->setContentsMargins(BAR_MARGINS);
    lower_layout->setSpacing(8);

    auto_fix_check = new widgets::CheckmarkBox();
    auto_fix_check->setObjectName(QStringLiteral("autoFixCheck"));
    _auto_fix_preference = _load_auto_fix_setting();
    auto_fix_check->setChecked(_auto_fix_preference);
    _update_auto_fix_label(auto_fix_check->isChecked());
    auto_fix_check->setToolTip(QStringLiteral(
        "Bật dấu ✓: sau khi phân tích, app tự ghi Key/BPM/Kivo Energy và đổi tên theo mẫu đang chọn. Tắt dấu ✓: "
        "app chỉ hiển thị kết quả, không sửa file."));

    save_all_button = new QPushButton(QStringLiteral("LƯU THAY ĐỔI"));
    save_all_button->setObjectName(QStringLiteral("saveAllButton"));
    save_all_button->setProperty("compact", true);
    save_all_button->setFixedWidth(118);
    save_all_button->setToolTip(
        QStringLiteral("Ghi BPM/Key/Kivo Energy và đổi tên các bài đã phân tích đang được chọn."));
    clear_button = new QPushButton(QStringLiteral("Xóa danh sách"));
    clear_button->setObjectName(QStringLiteral("danger"));
    clear_button->setProperty("compact", true);
    clear_button->setFixedWidth(110);
    clear_button->setToolTip(QStringLiteral("Xóa các track khỏi danh sách app; không xóa file nhạc trên máy."));
    auto_fix_check->setFixedWidth(172);

    const auto selection_button = [](const QString& text, const QString& tooltip) {
        auto* button = new QPushButton(text);
        button->setProperty("compact", true);
        button->setToolTip(tooltip);
        button->setEnabled(false);
        return button;
    };
    batch_tag_button = selection_button(
        QStringLiteral("Sửa thẻ"), QStringLiteral("Sửa metadata, Key, BPM và Kivo Energy cho các track đang chọn."));
    batch_cover_button =
        selection_button(QStringLiteral("Thay ảnh bìa"), QStringLiteral("Thay cover JPG/PNG cho các track đang chọn."));
    batch_rename_button = selection_button(QStringLiteral("Đổi tên hàng loạt"),
                                           QStringLiteral("Xem Tên hiện tại → Tên mới rồi mới đổi tên nhiều bài."));
    clear_selection_button =
        selection_button(QStringLiteral("Bỏ chọn"), QStringLiteral("Bỏ chọn tất cả track đang được chọn."));
    clear_selection_button->setObjectName(QStringLiteral("secondaryAction"));

    workflow_group = new QFrame();
    workflow_group->setObjectName(QStringLiteral("workflowGroup"));
    auto* workflow_layout = new QVBoxLayout(workflow_group);
    workflow_layout->setContentsMargins(BAR_MARGINS);
    workflow_layout->setSpacing(8);
    auto* workflow_title = new QLabel(QStringLiteral("QUY TRÌNH & DANH SÁCH"));
    workflow_title->setObjectName(QStringLiteral("groupTitle"));
    auto* workflow_row = new QHBoxLayout();
    workflow_row->setSpacing(6);
    workflow_row->addWidget(auto_fix_check, 0);
    workflow_row->addWidget(save_all_button, 0);
    workflow_row->addWidget(clear_button, 0);
    workflow_layout->addWidget(workflow_title);
    workflow_layout->addLayout(workflow_row);

    selection_group = new QFrame();
    selection_group->setObjectName(QStringLiteral("selectionGroup"));
    auto* selection_layout = new QVBoxLayout(selection_group);
    selection_layout->setContentsMargins(BAR_MARGINS);
    selection_layout->setSpacing(8);
    auto* selection_header = new QHBoxLayout();
    auto* selection_title = new QLabel(QStringLiteral("THAO TÁC TRÊN BÀI ĐÃ CHỌN"));
    selection_title->setObjectName(QStringLiteral("groupTitle"));
    selection_header->addWidget(selection_title);
    selection_header->addStretch(1);
    _selection_controls_layout = new QHBoxLayout();
    _selection_controls_layout->setSpacing(6);
    _selection_controls_layout->addWidget(batch_tag_button);
    _selection_controls_layout->addWidget(batch_cover_button);
    _selection_controls_layout->addWidget(batch_rename_button);
    _selection_controls_layout->addWidget(clear_selection_button);
    _selection_controls_layout->addStretch(1);
    selection_layout->addLayout(selection_header);
    selection_layout->addLayout(_selection_controls_layout);

    auto* lower_row = new QHBoxLayout();
    lower_row->setSpacing(LOWER_ROW_SPACING);
    lower_row->addWidget(workflow_group, 0);
    lower_row->addWidget(selection_group, 1);
    lower_layout->addLayout(lower_row);
    content->addWidget(lower_actions);

    progress = new QProgressBar();
    progress->hide();
    progress->setToolTip(QStringLiteral("Tiến độ thao tác phân tích hoặc xử lý hàng loạt."));
    // Its room is kept while it is hidden: a run that shows it moves nothing else.
    QSizePolicy progress_policy = progress->sizePolicy();
    progress_policy.setRetainSizeWhenHidden(true);
    progress->setSizePolicy(progress_policy);
    content->addWidget(progress);
    return content;
}

// ---- Wiring ----

void DeckView::_connect_events()
{
    connect(drop_zone, &widgets::DropZone::files_dropped, this, &DeckView::add_paths);
    connect(table, &widgets::DropTable::files_dropped, this, &DeckView::add_paths);
    connect(add_button, &QPushButton::clicked, this, &DeckView::choose_files);
    connect(top_add_button, &QPushButton::clicked, this, &DeckView::choose_files);
    connect(analyze_button, &QPushButton::clicked, this, &DeckView::analyze_pending);
    connect(top_analyze_button, &QPushButton::clicked, this, &DeckView::analyze_pending);
    connect(clear_button, &QPushButton::clicked, this, &DeckView::clear_tracks);
    connect(sort_order_combo.get(), &QComboBox::currentIndexChanged, this, &DeckView::sort_tracks);
    connect(search_input, &QLineEdit::textChanged, this, &DeckView::filter_tracks);
    connect(quality_filter_combo, &QComboBox::currentIndexChanged, this,
            [this](int) { filter_tracks(search_input->text()); });
    connect(table, &QTableWidget::itemSelectionChanged, this, &DeckView::_selection_changed);
    QHeaderView* header = table->horizontalHeader();
    connect(header, &QHeaderView::sectionResized, this, &DeckView::_remember_track_column_width);
    connect(header, &QHeaderView::sectionMoved, this, &DeckView::_remember_track_column_order);
    connect(header, &QHeaderView::customContextMenuRequested, this, &DeckView::show_column_layout_menu);
    // The sort mark just added to a caption may need a wider column.
    connect(header, &QHeaderView::sectionClicked, this, [this] { _fit_table_columns(); });
    connect(table, &QTableWidget::itemDoubleClicked, this, &DeckView::_play_double_clicked);
    connect(table, &QTableWidget::customContextMenuRequested, this, &DeckView::show_track_context_menu);
    connect(play_button, &QPushButton::clicked, this, &DeckView::toggle_playback);
    connect(next_button, &QPushButton::clicked, this, &DeckView::play_next_track);
    connect(save_all_button, &QPushButton::clicked, this, &DeckView::save_all_changes);
    connect(batch_tag_button, &QPushButton::clicked, this, &DeckView::batch_edit_tags);
    connect(batch_cover_button, &QPushButton::clicked, this, &DeckView::batch_change_cover);
    connect(batch_rename_button, &QPushButton::clicked, this, &DeckView::batch_rename);
    connect(clear_selection_button, &QPushButton::clicked, table, &QTableWidget::clearSelection);
    connect(energy_target_combo, &QComboBox::currentIndexChanged, this, &DeckView::_save_energy_target);
    connect(energy_format_combo, &QComboBox::currentIndexChanged, this, &DeckView::_save_energy_format);
    connect(pattern_combo, &QComboBox::currentIndexChanged, this, &DeckView::_save_rename_pattern);
    connect(key_format_combo, &QComboBox::currentIndexChanged, this, &DeckView::_save_key_format);
    connect(energy_help_button, &QToolButton::clicked, this, &DeckView::show_energy_help);
    connect(write_tags_check, &QCheckBox::toggled, this, &DeckView::_update_write_tags_label);
    connect(auto_analyze_check, &QCheckBox::toggled, this, &DeckView::_on_auto_analyze_toggled);
    connect(auto_fix_check, &QCheckBox::toggled, this, &DeckView::_on_auto_fix_toggled);
    connect(font_zoom_decrease, &QToolButton::clicked, this, &DeckView::_decrease_font_zoom);
    connect(font_zoom_increase, &QToolButton::clicked, this, &DeckView::_increase_font_zoom);
    connect(player, &QMediaPlayer::playbackStateChanged, this, &DeckView::_update_play_button);
    connect(player, &QMediaPlayer::mediaStatusChanged, this, &DeckView::_handle_media_status);
    connect(player, &QMediaPlayer::errorOccurred, this, &DeckView::_handle_player_error);
    connect(player, &QMediaPlayer::positionChanged, this, &DeckView::_update_preview_position);
    connect(player, &QMediaPlayer::durationChanged, this, &DeckView::_update_preview_duration);
    connect(seek_slider, &QSlider::sliderMoved, this, &DeckView::_preview_seek_position);
    connect(seek_slider, &QSlider::sliderReleased, this, &DeckView::seek_preview);
    connect(volume_slider, &QSlider::valueChanged, this, &DeckView::_set_preview_volume);
    connect(output_device_combo, &QComboBox::currentIndexChanged, this, &DeckView::_select_audio_output);
    connect(media_devices, &QMediaDevices::audioOutputsChanged, this, &DeckView::_refresh_audio_outputs);
    connect(output_device_combo, &DeviceCombo::popup_about_to_open, this, &DeckView::_refresh_audio_outputs);
    _refresh_audio_outputs();
    connect(security_button, &QPushButton::clicked, this, &DeckView::show_security_dialog);
    connect(support_button, &QPushButton::clicked, this, [] { DeckView::open_support(); });
    connect(website_button, &QPushButton::clicked, this, [] { DeckView::open_website(); });
}

}  // namespace deck_view
