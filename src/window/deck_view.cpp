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
    // The configuration holds the version as a std::string, which fromStdString decodes as UTF-8
    // into the QString the title, the header and the tooltips are joined from.
    return QString::fromStdString(public_setup::APP_DISPLAY_VERSION());
}

}  // namespace

// Shows a modal message box with an OK button and returns once it is closed. It is the common body
// of both default prompts, so the text format is fixed in one place.
void show_plain_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text)
{
    // File names and paths reach these boxes; plain text keeps a crafted name from being read as markup.
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    // Left at its default, Qt::AutoText, the box would guess the format from the text: a message
    // quoting a file named "<b>x</b>.mp3" could come out as a bold x, with the tags gone. The
    // setting must be made before exec() shows the box.
    box.setTextFormat(Qt::PlainText);
    // exec() turns an event loop of its own, so timers, finished jobs and posted reports still run
    // while the box is open. A caller must not assume that the list is the same after the box as
    // it was before.
    box.exec();
}

// The prompts are function objects in a struct, so a caller can put others in their place without
// touching the code that asks. Both defaults take the parent at call time and differ just in the
// icon.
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

// Builds the window in a fixed order: list saving and file writes, timers, settings store, thread
// pools, the helper objects, the widgets, the signal wiring, the opening size, and last the
// restore of the saved list. Later steps use what earlier ones made, so moving a step means
// checking which members it dereferences.
DeckView::DeckView(std::optional<QString> history_path_argument, StartupServices services)
    : QMainWindow(nullptr),
      startup_services(std::move(services)),
      _reveal_launcher(default_reveal_launcher),
      _prompts(default_prompts())
{
    setWindowTitle(app_name() + QStringLiteral(" v") + app_display_version() + QStringLiteral(" — Key & BPM Analysis"));
    setWindowIcon(branding::zelvar_icon());
    // Gives a first size and minimum from the screen alone, as there are no widgets to measure
    // yet. _fit_opening_size replaces the size once the frame is built.
    _configure_responsive_window_geometry();
    setAcceptDrops(true);

    results.clear();
    _pending_file_changes.clear();
    row_by_path.clear();
    // The test is on the optional, not on the string: a missing argument selects the default path,
    // while an empty string that was passed is taken as it is. The journal step below reads the
    // member when it runs, so it follows a later change of the path.
    history_path = history_path_argument ? *history_path_argument : _default_history_path();

    _build_list_saving();
    // The window is the parent and so deletes this object. The lambdas connected to it capture the
    // window and look up _change_writing, _auto_fix and _list_saving when they run, so these need
    // not exist yet, but must by the time the first signal comes.
    _writes = new track_writes::TrackWrites(this);
    // A close asked for during a batch goes on once the batch is written.
    connect(_writes, &track_writes::TrackWrites::close_due, this, [this] { close(); });
    connect(_writes, &track_writes::TrackWrites::input_held_changed, this,
            [this](bool held) { _change_writing->_show_input_held(held); });
    // The pause's look at the journal: a line of a held track's record as it stands, which is
    // what a rename would journal first. With none held nothing needs the journal now.
    _writes->set_rename_pause_steps([this](std::size_t step) { return _list_saving->saved_list->retry_delay_ms(step); },
                                    [this] {
                                        // One held track stands for the rest: the step asks
                                        // whether the journal takes a line, so the first key is
                                        // enough. The empty check comes first because front() on
                                        // an empty list is undefined, and it makes the step
                                        // succeed with nothing held. The held keys must be keys of
                                        // `results`, since the record found is dereferenced
                                        // directly.
                                        const QStringList held = _change_writing->_held_rename_keys();
                                        return held.isEmpty() ||
                                               _list_saving->saved_list->journal(history_path, held.front(),
                                                                                 *results.find(held.front()));
                                    });
    // The second half of the pause: once the held renames are due, the change writing collects the
    // held tracks again and hands them to the writer, so a track that is no longer held by then is
    // not taken from an old list.
    connect(_writes, &track_writes::TrackWrites::held_renames_due, this,
            [this] { _change_writing->_resume_held_renames(); });
    connect(_writes, &track_writes::TrackWrites::renames_held, this, [this] { _auto_fix->_tell_renames_held(); });
    // Starting a running QTimer restarts it, so a new start before the timeout puts the hiding off
    // instead of adding a second one. The slot uses `progress`, which _build_content creates, so
    // the timer must not be started before that.
    _progress_hide_timer = new QTimer(this);
    _progress_hide_timer->setSingleShot(true);
    connect(_progress_hide_timer, &QTimer::timeout, this, [this] { progress->hide(); });
    _import_dialogs = default_import_dialogs();
    // Gathers a burst of layout requests into one pass. Being single-shot with 40 ms and restarted
    // by each start(), starts at 0, 15 and 30 ms give one reflow at about 70 ms, not three.
    _layout_reflow_timer = new QTimer(this);
    _layout_reflow_timer->setSingleShot(true);
    _layout_reflow_timer->setInterval(40);
    connect(_layout_reflow_timer, &QTimer::timeout, this, &DeckView::_perform_layout_reflow);
    // No interval is set here, and a QTimer's default is 0: unless a start gives a time, the slot
    // runs on the next turn of the event loop, after the events already being handled.
    _sidebar_finalize_timer = new QTimer(this);
    _sidebar_finalize_timer->setSingleShot(true);
    connect(_sidebar_finalize_timer, &QTimer::timeout, this, &DeckView::_finalize_sidebar_geometry);

    // Named explicitly: the application object carries another name than the store.
    settings = new QSettings(QSettings::NativeFormat, QSettings::UserScope, qs(SETTINGS_ORGANIZATION),
                             qs(SETTINGS_APPLICATION), this);
    // Loaded ahead of _build_ui, which applies these steps to the finished frame. Loaded later,
    // the frame would first be built and measured at another zoom.
    _font_zoom_steps = _load_font_zoom_steps();

    thread_pool = new QThreadPool(this);
    // idealThreadCount() returns 1 when the number of cores cannot be found out, so the
    // recommendation has to give a usable count for 1 as well.
    thread_pool->setMaxThreadCount(recommended_analysis_workers(QThread::idealThreadCount()));
    // A second pool with two threads of its own: the work queued here does not wait behind the
    // jobs of thread_pool, and does not take threads away from them.
    quality_thread_pool = new QThreadPool(this);
    quality_thread_pool->setMaxThreadCount(2);


    // Must come before _build_ui: the content column already dereferences _display_settings,
    // _preview_player and _table_columns while it is being built, and _connect_events takes the
    // media player out of _preview_player.
    _build_rooms();
    _build_ui();
    // Wired after the widgets have their first values. Filling a combo box, setting a check box or
    // resizing a column emits the same signals as the user's action, and with the handlers
    // connected earlier the building itself could be stored as if the user had chosen it.
    _connect_events();
    _build_action_buttons();
    // Needs the whole frame, since it measures the layouts, and comes before _restore_window_state
    // so that a size set by that call is not overwritten by this one.
    _fit_opening_size();
    _restore_window_state();
    _apply_auto_feature_state();
    // Comes last, when the table, the columns and the handlers are ready for rows. The restore
    // works in a job on its own pool and reports back to this window, which is why the destructor
    // waits for that pool first. The sort column and direction are passed as they stand after the
    // header was restored.
    _list_restore->_restore_history(_table_columns->_table_sort_column, _table_columns->_table_sort_descending);

    // A zero timer runs when the event loop first turns, so the notice does not hold up the
    // constructor. With `this` as its context, a shot still pending when the window is destroyed
    // is dropped.
    if (startup_services.security_context) QTimer::singleShot(0, this, &DeckView::_show_brand_migration_notice);
    // Either service is enough to start the fetch. The 100 ms let the first events of the window
    // be handled before the request begins.
    if (startup_services.security_context || startup_services.promotion_service)
        QTimer::singleShot(100, this, &DeckView::_start_promotion_fetch);
}

// Ends the background work while the window's members are still whole: this body runs before the
// members are destroyed, and the child objects go later still, in QObject's destructor. The order
// matters: first wait for the jobs, then discard what they posted, since a job still running could
// post again after the discard.
DeckView::~DeckView()
{
    // The restore job posts to this window: it must have ended before the window goes. It only
    // reads, so a close during the restore leaves the saved list as it was.
    if (_list_restore) _list_restore->_restore_thread_pool->waitForDone();
    // Jobs report to holders that live on this thread; let queued work go before the pools die.
    for (QThreadPool* pool : {thread_pool, quality_thread_pool, _promotion->promotion_thread_pool}) {
        // A pool that was not created is skipped, so the loop needs no knowledge of which services
        // the window was started with.
        if (!pool) continue;
        // Takes out the jobs that have not started. Without this the wait below would work through
        // the whole queue, and closing during a long analysis would take as long as the tracks
        // left in it.
        pool->clear();
        // Waits for the jobs already running, at most 2.5 s for each pool and one pool after
        // another, so up to 7.5 s for the three. A pool's own destructor waits again, without a
        // limit, for a job that outlasts this.
        pool->waitForDone(2500);
    }
    // Reports still queued for this window are destroyed with it, undelivered.
    cross_thread::before_discarding_posts();
}

void DeckView::_configure_responsive_window_geometry()
{
    // availableGeometry() leaves out the taskbar and docks, so the sizes are worked out from the
    // room a window can really take.
    const QScreen* screen = QGuiApplication::primaryScreen();
    // With no screen nothing is set: the window keeps Qt's own size and no minimum, and
    // _screen_minimum_size keeps the value it had.
    if (!screen) return;
    const WindowGeometry geometry = responsive_window_geometry(screen->availableGeometry().size());
    // The minimum is remembered as well as set on the window, so code that later changes the
    // window's minimum can still tell what the screen asked for.
    _screen_minimum_size = geometry.minimum;
    setMinimumSize(geometry.minimum);
    resize(geometry.initial);
}

// Finds the size the window opens at. It works out the width the table's columns need, then lets
// opening_window_size propose sizes and answers for each how much room the frame would need in it.
// The need has to be asked per size because the frame takes other forms, and the sidebar another
// width, in a smaller window.
void DeckView::_fit_opening_size()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    // The frame exists only after _build_ui. Without it or without a screen, the size from
    // _configure_responsive_window_geometry stays.
    if (!screen || !frame_ui._frame) return;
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
        // sectionResized is what _remember_track_column_width listens to, so the trial widths must
        // not be signalled. The widths are put back inside this scope, so when the blocker ends
        // the header is as its listeners last saw it.
        const QSignalBlocker blocker(table->horizontalHeader());
        std::vector<int> widths;
        // A snapshot by logical column, taken before the fit changes the widths. A hidden column
        // reads as 0 before and after, so the comparison in the second loop leaves it alone.
        for (int column = 0; column < table->columnCount(); ++column) widths.push_back(table->columnWidth(column));
        // The call both resizes the columns and returns the width to count for them, which is
        // added to TRACK's minimum, the frame and the scroll bar already in `columns`.
        columns += _fit_table_columns();
        for (int column = 0; column < table->columnCount(); ++column)
            if (table->columnWidth(column) != widths[column]) table->setColumnWidth(column, widths[column]);
    }
    // The callback changes the real frame while it measures, so after the search the frame has the
    // forms of the last size tried, which need not be the size returned.
    const QSize size = opening_window_size(screen->availableGeometry().size(), [this, columns](QSize candidate) {
        _apply_frame_forms(_frame_forms_for(candidate));
        // Layouts cache their size hints and minimums. Without dropping these caches the next line
        // could return the minimum that belonged to the forms of the previous candidate.
        _invalidate_layouts(frame_ui._frame->layout());
        QSize need = _frame_minimum_size(sidebar_width_for_window(candidate.width()), candidate.width());
        // Adds what the columns need beyond the content column's own minimum. With columns of 900
        // and a content minimum of 780 the need grows by 120; with columns of 700 it stays, as the
        // difference is cut at 0. An empty size is passed on unchanged, so it still reads as no
        // measurement.
        if (!need.isEmpty()) need.rwidth() += std::max(0, columns - frame_ui.content->minimumSize().width());
        return need;
    });
    // Puts the frame into the forms of the size chosen, undoing those left by the last candidate
    // measured. It comes before the resize so that the first layout at this size already works
    // with the right forms.
    _apply_frame_forms(_frame_forms_for(size));
    resize(size);
}

// ---- Settings ----

QVariant DeckView::_setting(std::string_view key, const QVariant& default_value) const
{
    return settings->value(qs(key), default_value);
}

void DeckView::_set_setting(std::string_view key, const QVariant& value)
{
    // QSettings keeps the value in memory and writes it to the store a little later, from the
    // event loop or on destruction. A read through _setting sees the new value at once.
    settings->setValue(qs(key), value);
}

void DeckView::_remove_setting(std::string_view key)
{
    // QSettings::remove also deletes the keys below the given one, and an empty key deletes
    // everything in the current group. The key passed here must therefore be a full, non-empty
    // name.
    settings->remove(qs(key));
}

// ---- Frame ----

void DeckView::_build_ui()
{
    // Created without a parent, like the widgets that follow. `root` is installed on it, so
    // widgets whose layouts are added under `root` become its children and are deleted with it; a
    // widget left out of the layouts would need another owner.
    auto* central = new QWidget();
    auto* root = new QVBoxLayout(central);
    root->setContentsMargins(FRAME_MARGINS);
    root->setSpacing(16);

    auto* header = new QHBoxLayout();
    frame_ui._header_row = header;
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
    // Maximum lets the notice become narrower than its size hint but not wider, so spare room in
    // the header goes to the title block, the one item there with a stretch.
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

    header_ui.support_button = new QPushButton(QStringLiteral("Hỗ trợ Zalo"));
    header_ui.support_button->setObjectName(QStringLiteral("supportButton"));
    // A dynamic property, which a style sheet can select on just as on the object name. It is set
    // before the widget is first shown because such rules are applied when the widget is polished;
    // a later change needs a repolish to show.
    header_ui.support_button->setProperty("compact", true);
    header_ui.support_button->setToolTip(QStringLiteral("Mở nhóm hỗ trợ ZELVAR trên Zalo: ") + _support_url());
    header_ui.support_button->setCursor(Qt::PointingHandCursor);
    header_ui.support_button->setMinimumWidth(112);
    header_ui.support_button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    header_ui.website_button = new QPushButton(QStringLiteral("Trang chủ ZELVAR"));
    header_ui.website_button->setObjectName(QStringLiteral("websiteButton"));
    header_ui.website_button->setProperty("compact", true);
    header_ui.website_button->setToolTip(QStringLiteral("Mở trang chủ chính thức: ") + _website_url());
    header_ui.website_button->setCursor(Qt::PointingHandCursor);
    header_ui.website_button->setMinimumWidth(140);
    header_ui.website_button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    // "&&": a single ampersand would mark a keyboard mnemonic.
    header_ui.security_button = new QPushButton(QStringLiteral("Phiên bản && cập nhật"));
    header_ui.security_button->setToolTip(QStringLiteral("Xem phiên bản đang chạy và trạng thái cập nhật của ") +
                                          app_name() + QStringLiteral("."));
    header_ui.security_button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // Ten pixels of slack over the text's own width, but not below 178: a hint of 150 gives 178, a
    // hint of 190 gives 200. The hint is taken at this point, before the font zoom is applied.
    header_ui.security_button->setMinimumWidth(std::max(178, header_ui.security_button->sizeHint().width() + 10));

    header->addWidget(logo, 0, Qt::AlignVCenter);
    header->addLayout(title_block, 1);
    header->addWidget(privacy, 0, Qt::AlignVCenter);
    header->addWidget(header_ui.support_button, 0, Qt::AlignVCenter);
    header->addWidget(header_ui.website_button, 0, Qt::AlignVCenter);
    header->addWidget(header_ui.security_button, 0, Qt::AlignVCenter);

    // Made here but placed by _build_content, which sets its policy and adds it to the action bar.
    // It has to exist before that call below.
    status_label = new StatusLabel(QStringLiteral("Sẵn sàng"));
    status_label->setObjectName(QStringLiteral("muted"));
    status_label->setToolTip(QStringLiteral("Trạng thái hiện tại của thao tác đang chạy trong app."));

    root->addLayout(header);
    root->addWidget(_build_promotion_banner());

    auto* body = new QHBoxLayout();
    frame_ui._body_row = body;
    body->setSpacing(FRAME_BODY_SPACING);
    // The content is built before the sidebar although it stands to the right of it: it creates
    // the player bar, which the sidebar then places. The order on screen comes from the two add
    // calls that follow, not from the order of building.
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
    frame_ui._frame = central;
    frame_ui._frame_scroll = new QScrollArea();
    frame_ui._frame_scroll->setObjectName(QStringLiteral("frameScroll"));
    frame_ui._frame_scroll->setFrameShape(QFrame::NoFrame);
    frame_ui._frame_scroll->setFocusPolicy(Qt::NoFocus);
    // The scroll area stretches the holder to the viewport but does not press it below its minimum
    // size, and that is the point where the scroll bars appear. Without this the holder would keep
    // its own size while the window grows.
    frame_ui._frame_scroll->setWidgetResizable(true);
    // The holder has no layout, so Qt does not size the frame inside it. The window has to do that
    // itself, and to carry the frame's minimum over to the holder whenever it changes.
    auto* holder = new QWidget();
    // Done before the holder is shown, so the frame appears together with it. A child given to a
    // parent that is already visible stays hidden until show() is called on it.
    central->setParent(holder);
    frame_ui._frame_scroll->setWidget(holder);
    setCentralWidget(frame_ui._frame_scroll);

    _build_font_zoom_controls();
    // Applied at the end, when the header, sidebar, table and zoom controls are all there to take
    // the new font size.
    _apply_font_zoom(_font_zoom_steps, false);
    frame_ui._frame->installEventFilter(this);
    holder->installEventFilter(this);
    // The filter goes on the viewport, not on the table: in a scroll area the mouse, paint and
    // resize events of the cells are delivered to the viewport widget.
    table->viewport()->installEventFilter(this);

    // Put off to the first turn of the event loop, because the table has not been laid out yet and
    // its present width says nothing about the room the columns will get. The sidebar pass below
    // waits for the same reason.
    QTimer::singleShot(0, this, &DeckView::_fit_table_columns);
    QTimer::singleShot(0, this, &DeckView::_synchronize_sidebar_layout);
}

QFrame* DeckView::_build_promotion_banner()
{
    auto* banner = new QFrame();
    banner->setObjectName(QStringLiteral("promotionBanner"));
    // The banner starts both hidden and with no height. To open it both must be changed: show()
    // alone would give a banner 0 pixels high.
    banner->setMaximumHeight(0);
    banner->hide();
    auto* layout = new QHBoxLayout(banner);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(12);

    header_ui.promotion_badge = new QLabel(QStringLiteral("🔥  ƯU ĐÃI"));
    header_ui.promotion_badge->setObjectName(QStringLiteral("promotionBadge"));
    header_ui.promotion_title = new QLabel();
    header_ui.promotion_title->setObjectName(QStringLiteral("promotionTitle"));
    header_ui.promotion_title->setMaximumWidth(260);
    header_ui.promotion_title->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    // Promotion texts come from the web service: shown as plain text, never as markup.
    header_ui.promotion_title->setTextFormat(Qt::PlainText);
    header_ui.promotion_message = new QLabel();
    header_ui.promotion_message->setObjectName(QStringLiteral("promotionMessage"));
    header_ui.promotion_message->setWordWrap(false);
    header_ui.promotion_message->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    header_ui.promotion_message->setTextFormat(Qt::PlainText);
    // An unwrapped label asks for its whole text's width; a long message would otherwise set
    // the window's minimum width. An explicit minimum replaces that hint, and the text is
    // elided to the room the label gets (_elide_promotion_message).
    header_ui.promotion_message->setMinimumWidth(1);
    header_ui.promotion_open_button = new QPushButton();
    header_ui.promotion_open_button->setObjectName(QStringLiteral("promotionButton"));
    header_ui.promotion_open_button->setProperty("compact", true);
    header_ui.promotion_open_button->setCursor(Qt::PointingHandCursor);
    // _promotion is looked up when the button is clicked, not captured here, so the banner can be
    // built without asking whether the promotion object exists yet.
    connect(header_ui.promotion_open_button, &QPushButton::clicked, this, [this] { _promotion->open_promotion(); });

    layout->addWidget(header_ui.promotion_badge);
    layout->addWidget(header_ui.promotion_title);
    layout->addWidget(header_ui.promotion_message, 1);
    layout->addWidget(header_ui.promotion_open_button);

    header_ui.promotion_banner = banner;
    header_ui.promotion_banner->setToolTip(QStringLiteral("Thông tin ưu đãi do website ZELVAR cung cấp."));
    return banner;
}

// Adds a centred caption with its value below it to the end of `parent_layout`, so the order of
// the calls is the order on screen. Just the value label is returned, for the caller to keep and
// update; the caption stays with the layout's widget.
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
    frame_ui.content = new QVBoxLayout();
    frame_ui.content->setSpacing(CONTENT_SPACING);

    // Action bar.
    actions_ui.primary_actions = new QFrame();
    actions_ui.primary_actions->setObjectName(QStringLiteral("actionBar"));
    auto* primary_layout = new QVBoxLayout(actions_ui.primary_actions);
    primary_layout->setContentsMargins(BAR_MARGINS);
    primary_layout->setSpacing(8);

    actions_ui.top_add_button = new QPushButton(QStringLiteral("＋  THÊM NHẠC"));
    actions_ui.top_add_button->setToolTip(QStringLiteral("Chọn một hoặc nhiều file nhạc để thêm vào danh sách."));
    actions_ui.top_analyze_button = new QPushButton(QStringLiteral("⚡  PHÂN TÍCH"));
    actions_ui.top_analyze_button->setObjectName(QStringLiteral("primary"));
    actions_ui.top_analyze_button->setMinimumWidth(170);
    actions_ui.top_analyze_button->setToolTip(
        QStringLiteral("Phân tích các track đang chờ; kết quả gồm BPM, Key, Deckmark và Kivo Energy."));
    actions_ui.auto_analyze_check = new widgets::CheckmarkBox(QStringLiteral("Tự phân tích"));
    actions_ui.auto_analyze_check->setObjectName(QStringLiteral("autoAnalyzeCheck"));
    actions_ui.auto_analyze_check->setMinimumWidth(170);
    // As tall as the analyze button beside it, but at least 48: a button hint of 36 gives 48, one
    // of 56 gives 56.
    actions_ui.auto_analyze_check->setMinimumHeight(std::max(48, actions_ui.top_analyze_button->sizeHint().height()));
    actions_ui.auto_analyze_check->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    actions_ui.auto_analyze_check->setChecked(true);
    // The toggled signal is not connected yet, so checking the box does not reach
    // _on_auto_analyze_toggled. The preference is therefore copied by hand, or it could differ
    // from the box until the first click.
    _display_settings->_auto_analyze_preference = actions_ui.auto_analyze_check->isChecked();
    actions_ui.auto_analyze_check->setToolTip(QStringLiteral("Tự bắt đầu phân tích ngay sau khi thêm file nhạc."));

    // Not added to a layout, so it gets no parent to delete it; the unique_ptr does that instead.
    // It must stay hidden, since a parentless widget that is shown becomes a window of its own.
    // Its index still drives sort_tracks through the wiring.
    actions_ui.sort_order_combo = std::make_unique<QComboBox>();
    actions_ui.sort_order_combo->addItem(QStringLiteral("Mới lên trên"));
    actions_ui.sort_order_combo->addItem(QStringLiteral("Cũ lên trên"));
    actions_ui.sort_order_combo->setItemData(0, QStringLiteral("Đưa track mới thêm lên đầu danh sách."),
                                             Qt::ToolTipRole);
    actions_ui.sort_order_combo->setItemData(1, QStringLiteral("Đưa track cũ thêm lên đầu danh sách."),
                                             Qt::ToolTipRole);
    actions_ui.sort_order_combo->setMinimumWidth(122);
    actions_ui.sort_order_combo->setToolTip(QStringLiteral("Sắp xếp thứ tự hiển thị các bài nhạc."));
    actions_ui.sort_order_combo->hide();

    auto* action_row = new QHBoxLayout();
    frame_ui._primary_action_row = action_row;
    action_row->setSpacing(8);
    action_row->addWidget(actions_ui.top_add_button);
    action_row->addWidget(actions_ui.top_analyze_button);
    action_row->addWidget(actions_ui.auto_analyze_check);
    action_row->addStretch(1);
    auto* status_row = new QHBoxLayout();
    frame_ui._status_row = status_row;
    status_row->setContentsMargins(0, 0, 0, 0);
    status_row->addStretch(1);
    // As wide as its text where the bar has the room, elided (the tooltip whole) where not.
    status_label->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    // Status texts quote file names.
    status_label->setTextFormat(Qt::PlainText);
    status_row->addWidget(status_label);
    // Left empty here, at the right end of the action row. The status label starts in the row
    // below; both layouts are kept in frame_ui so that later code can fill or rearrange them.
    frame_ui._status_stack = new QVBoxLayout();
    frame_ui._status_stack->setContentsMargins(0, 0, 0, 0);
    frame_ui._status_stack->setSpacing(3);
    action_row->addLayout(frame_ui._status_stack);
    primary_layout->addLayout(action_row);
    primary_layout->addLayout(status_row);
    frame_ui.content->addWidget(actions_ui.primary_actions);

    // Detail card.
    detail_ui.detail_card = new QFrame();
    detail_ui.detail_card->setObjectName(QStringLiteral("detailCard"));
    auto* detail_layout = new QHBoxLayout(detail_ui.detail_card);
    detail_layout->setContentsMargins(DETAIL_CARD_MARGINS);
    detail_layout->setSpacing(12);
    detail_ui.track_title = new QLabel(QStringLiteral("Chọn bài để xem chi tiết"));
    detail_ui.track_title->setObjectName(QStringLiteral("title"));
    detail_ui.track_title->setWordWrap(false);
    // 1, not 0: a minimum of 0 counts as none, and the unwrapped title would ask for its whole
    // text's width, setting the window's minimum by a file name.
    detail_ui.track_title->setMinimumWidth(1);
    detail_ui.track_title->setTextFormat(Qt::PlainText);
    detail_ui.track_title->setToolTip(QStringLiteral("Tên và đường dẫn của track đang được chọn."));
    detail_ui.detail_card->setMaximumHeight(96);
    detail_ui.key_chip = new QLabel(QStringLiteral("—"));
    detail_ui.key_chip->setObjectName(QStringLiteral("keyChip"));
    detail_ui.key_chip->setTextFormat(Qt::PlainText);
    detail_ui.key_chip->setToolTip(
        QStringLiteral("Mã Deckmark của track đang chọn; màu sắc giúp nhận diện nhanh nhóm hòa âm."));
    detail_ui.key_name = _metric_pair(QStringLiteral("KEY"), QStringLiteral("—"), detail_layout);
    detail_ui.bpm_value = _metric_pair(QStringLiteral("BPM"), QStringLiteral("—"), detail_layout);
    detail_ui.energy_value =
        _metric_pair(qs(branding::KIVO_ENERGY_LABEL).toUpper(), QStringLiteral("—"), detail_layout);
    detail_ui.confidence_value = _metric_pair(QStringLiteral("CONF."), QStringLiteral("—"), detail_layout);
    // The values start as "—" and later hold longer texts. A fixed least width for each keeps the
    // neighbours from shifting whenever another track is selected.
    detail_ui.key_name->setMinimumWidth(96);
    detail_ui.bpm_value->setMinimumWidth(66);
    detail_ui.energy_value->setMinimumWidth(122);
    detail_ui.confidence_value->setMinimumWidth(64);
    detail_ui.key_name->setToolTip(QStringLiteral("Musical Key của track đang chọn."));
    detail_ui.bpm_value->setToolTip(
        QStringLiteral("BPM được làm tròn khi hiển thị; rê chuột để xem ghi chú beatgrid."));
    detail_ui.energy_value->setToolTip(
        QStringLiteral("Kivo Energy của track đang chọn: A- · LOWEST, A+ · LOW, AA · HIGH hoặc AAA · VERY HIGH."));
    detail_ui.confidence_value->setToolTip(QStringLiteral("Độ tin cậy của kết quả Key/Deckmark."));
    // The metric pairs have already been appended, so the title and the chip are inserted before
    // them at 0 and 1. The row then reads title, key chip, KEY, BPM, energy, confidence, with the
    // title taking the spare width through its stretch of 1.
    detail_layout->insertWidget(0, detail_ui.track_title, 1);
    detail_layout->insertWidget(1, detail_ui.key_chip, 0);
    frame_ui.content->addWidget(detail_ui.detail_card);

    // Search bar.
    search_ui.search_bar = new QFrame();
    search_ui.search_bar->setObjectName(QStringLiteral("actionBar"));
    auto* search_layout = new QHBoxLayout(search_ui.search_bar);
    search_layout->setContentsMargins(SEARCH_BAR_MARGINS);
    search_layout->setSpacing(8);
    auto* search_label = new QLabel(QStringLiteral("TÌM"));
    search_label->setObjectName(QStringLiteral("sectionTitle"));
    search_label->setToolTip(QStringLiteral("Tìm theo tên file, tên bài, nghệ sĩ hoặc Key."));
    search_ui.search_input = new QLineEdit();
    search_ui.search_input->setPlaceholderText(QStringLiteral("Nhập tên bài hát, ca sĩ hoặc key…"));
    search_ui.search_input->setClearButtonEnabled(true);
    search_ui.search_input->setToolTip(QStringLiteral("Nhập từ khóa để lọc danh sách track ngay khi gõ."));
    search_ui.quality_filter_combo = new QComboBox();
    // The second argument is stored as the item's data: a value that stays the same if the visible
    // caption is reworded or the entries are reordered.
    search_ui.quality_filter_combo->addItem(QStringLiteral("Tất cả"), QStringLiteral("all"));
    search_ui.quality_filter_combo->addItem(QStringLiteral("Chỉ chất lượng thấp"), QStringLiteral("low"));
    search_ui.quality_filter_combo->setItemData(0, QStringLiteral("Hiển thị toàn bộ track."), Qt::ToolTipRole);
    search_ui.quality_filter_combo->setItemData(
        1, QStringLiteral("Chỉ hiển thị file có phổ đo được dưới ngưỡng 18.5 kHz."), Qt::ToolTipRole);
    search_ui.quality_filter_combo->setToolTip(QStringLiteral("Lọc các file có dải phổ đo được dưới 18.5 kHz."));
    search_ui.quality_filter_combo->setFixedWidth(128);
    search_ui.search_count_label = new QLabel(QStringLiteral("0 / 0 bài"));
    search_ui.search_count_label->setObjectName(QStringLiteral("muted"));
    search_ui.search_count_label->setMinimumWidth(76);
    search_ui.search_count_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    search_ui.search_count_label->setToolTip(
        QStringLiteral("Số track đang hiển thị trên tổng số track trong danh sách."));
    search_layout->addWidget(search_label);
    search_layout->addWidget(search_ui.search_input, 1);
    search_layout->addWidget(search_ui.quality_filter_combo);
    search_layout->addWidget(search_ui.search_count_label);
    frame_ui.content->addWidget(search_ui.search_bar);

    // Track table.
    table = new widgets::DropTable(0, TABLE_COLUMN_COUNT);
    table_header = new widgets::TrackTableHeader(Qt::Horizontal, table);
    // Must come before the labels, resize modes and connections below: QTableView deletes the
    // header it had, and with it whatever was set on that one.
    table->setHorizontalHeader(table_header);
    QStringList labels;
    // The label and tooltip tables are indexed by logical column, so a new column needs an entry
    // at the same position in both as well as a higher TABLE_COLUMN_COUNT.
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
    // A view does not take ownership of its delegate, so the table is passed as the parent to have
    // it deleted along with the table.
    table->setItemDelegate(new widgets::TrackTableItemDelegate(table));
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Instead of opening a menu itself, the table emits customContextMenuRequested, which
    // _connect_events ties to show_track_context_menu. The header below works the same way with
    // its own menu.
    table->setContextMenuPolicy(Qt::CustomContextMenu);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Hidden, not removed: the column keeps its logical index, so the index constants of the other
    // columns and the cells stored in it stay valid.
    table->setColumnHidden(STATUS_COLUMN_INDEX, true);
    table->verticalHeader()->hide();
    table->verticalHeader()->setDefaultSectionSize(TABLE_ROW_HEIGHT);
    table->setMinimumHeight(TABLE_DESIGNED_MINIMUM_HEIGHT);

    // The logical index stays with the column when the user drags it elsewhere, while its visual
    // position changes. That makes it the right number to hand over, given that the sections can
    // be moved.
    table_header->setProperty("trackLogicalIndex", TRACK_COLUMN_INDEX);
    table_header->setSectionsMovable(true);
    // Without this the header does not emit sectionClicked and sorting by caption would stop.
    // QTableView turns it on for the header it creates itself, not for one passed in, and the same
    // goes for the highlighting below.
    table_header->setSectionsClickable(true);
    table_header->setHighlightSections(true);
    table_header->setMouseTracking(true);
    table_header->setCursor(Qt::OpenHandCursor);
    table_header->setContextMenuPolicy(Qt::CustomContextMenu);
    // Connected here, ahead of the second sectionClicked slot in _connect_events. Qt calls slots
    // in the order they were connected, so the sort and its mark are done first and the column fit
    // then measures the caption with the mark.
    connect(table_header, &QHeaderView::sectionClicked, this, &DeckView::_handle_table_header_click);
    _update_table_sort_indicators();
    table_header->setSectionResizeMode(TRACK_COLUMN_INDEX, QHeaderView::Interactive);
    table_header->setMinimumSectionSize(TABLE_MIN_SECTION_SIZE);
    // Otherwise the last visible column would be stretched over the leftover width, whatever size
    // was set for it, and which column that is would change as the user moves them.
    table_header->setStretchLastSection(false);
    table_header->setToolTip(QStringLiteral(
        "Nhấp TRACK, KEY hoặc DECKMARK để sắp xếp. Kéo tiêu đề để đổi vị trí cột; kéo đường biên TRACK để chỉnh "
        "độ rộng."));
    table->setToolTip(QStringLiteral(
        "Rê chuột vào ô hoặc tiêu đề để xem hướng dẫn. Tên Track dài có thể hiện dấu …; BPM, Key, Deckmark, Kivo "
        "Energy và Quality luôn ưu tiên hiển thị đầy đủ. Kéo biên cột TRACK để chỉnh độ rộng."));
    for (const auto& fixed : TABLE_FIXED_COLUMN_WIDTHS) {
        // Fixed stops the user from dragging the border, but setColumnWidth still works from code.
        // That is how these columns can be fitted to their captions and cells later on.
        table_header->setSectionResizeMode(fixed.column, QHeaderView::Fixed);
        table->setColumnWidth(fixed.column, fixed.width);
    }
    _table_columns->set_header(table_header);
    _table_columns->_track_width_user_set = setting_enabled(_setting(TRACK_COLUMN_WIDTH_CUSTOMIZED_KEY, false), false);
    // A stored width passes through track_width_from_setting before it is used, and the default
    // width stands in when nothing is stored. The restore steps below come after this, so they can
    // replace the value.
    table->setColumnWidth(TRACK_COLUMN_INDEX,
                          track_width_from_setting(_setting(TRACK_COLUMN_WIDTH_KEY, TRACK_COLUMN_DEFAULT_WIDTH)));
    _table_columns->_restore_track_column_layout(table_header);
    // The stored header state is tried first; the separately stored widths are read just when that
    // state could not be used, so they do not overwrite a good state.
    if (!_table_columns->_restore_track_table_header_state(table_header))
        _table_columns->_restore_track_column_widths();
    // Comes after both ways of restoring, because stored widths may not suit the fixed columns.
    // Moved above them, its result could be overwritten by what was stored.
    _table_columns->_normalize_fixed_table_columns();
    // The one stretch in this column: extra height goes to the table, while the bars above and
    // below it keep their own.
    frame_ui.content->addWidget(table, 1);

    // Selection count, shown at the right end of the player's volume row.
    player_ui.selected_count_label = new QLabel(QStringLiteral("Đã chọn: 0 bài"));
    player_ui.selected_count_label->setObjectName(QStringLiteral("selectionCount"));
    player_ui.selected_count_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    player_ui.selected_count_label->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    player_ui.selected_count_label->setToolTip(QStringLiteral("Số track hiện đang được chọn trong danh sách."));

    // Player bar: built here, placed by the sidebar.
    player_ui.player_bar = new QFrame();
    player_ui.player_bar->setObjectName(QStringLiteral("playerBar"));
    player_ui.player_bar->setProperty("sidebarPlayer", true);
    player_ui.player_bar->setMinimumWidth(0);
    player_ui.player_bar->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    player_ui._preview_layout = new QVBoxLayout(player_ui.player_bar);
    player_ui._preview_layout->setContentsMargins(12, 12, 12, 12);
    player_ui._preview_layout->setSpacing(8);

    player_ui._player_header = new QVBoxLayout();
    player_ui._player_header->setContentsMargins(2, 0, 2, 0);
    player_ui._player_header->setSpacing(4);
    auto* header_row = new QHBoxLayout();
    header_row->setContentsMargins(0, 0, 0, 0);
    header_row->setSpacing(6);
    auto* player_title = new QLabel(QStringLiteral("NGHE THỬ"));
    player_title->setObjectName(QStringLiteral("groupTitle"));
    player_title->setToolTip(QStringLiteral("Điều khiển phát thử track trong danh sách."));
    player_ui.now_playing_caption = new QLabel(QStringLiteral("ĐANG PHÁT"));
    player_ui.now_playing_caption->setObjectName(QStringLiteral("nowPlayingCaption"));
    player_ui.now_playing_caption->setToolTip(QStringLiteral("Bài đang được phát trong player."));
    header_row->addWidget(player_title, 0, Qt::AlignVCenter);
    header_row->addStretch(1);
    header_row->addWidget(player_ui.now_playing_caption, 0, Qt::AlignVCenter);
    player_ui.now_playing_name = new QLabel(QStringLiteral("Chưa có bài đang phát"));
    player_ui.now_playing_name->setObjectName(QStringLiteral("nowPlayingName"));
    player_ui.now_playing_name->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    player_ui.now_playing_name->setMinimumWidth(0);
    player_ui.now_playing_name->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    player_ui.now_playing_name->setTextFormat(Qt::PlainText);
    player_ui.now_playing_name->setToolTip(QStringLiteral("Chưa có bài đang phát."));
    player_ui._player_header->addLayout(header_row);
    player_ui._player_header->addWidget(player_ui.now_playing_name);

    player_ui._player_controls = new QVBoxLayout();
    player_ui._player_controls->setSpacing(6);
    player_ui.play_button = new QPushButton(QStringLiteral("Nghe thử"));
    player_ui.play_button->setObjectName(QStringLiteral("previewPrimaryButton"));
    player_ui.play_button->setProperty("compact", true);
    player_ui.play_button->setFixedWidth(96);
    player_ui.play_button->setIconSize(QSize(19, 19));
    player_ui.play_button->setToolTip(
        QStringLiteral("Phát / tạm dừng track hiện tại. Nhấp đúp một track để phát ngay track đó."));
    player_ui.next_button = new QPushButton(QStringLiteral("Bài tiếp"));
    player_ui.next_button->setProperty("compact", true);
    player_ui.next_button->setFixedWidth(82);
    player_ui.next_button->setIconSize(QSize(19, 19));
    player_ui.next_button->setToolTip(QStringLiteral("Phát track tiếp theo trong danh sách."));
    // Taken from the style once and kept, so the play button can change between play and pause
    // without asking the style again on each change of playback state.
    player_ui._play_icon = style()->standardIcon(QStyle::SP_MediaPlay);
    player_ui._pause_icon = style()->standardIcon(QStyle::SP_MediaPause);
    player_ui._next_icon = style()->standardIcon(QStyle::SP_MediaSkipForward);
    player_ui.play_button->setIcon(player_ui._play_icon);
    player_ui.next_button->setIcon(player_ui._next_icon);

    player_ui._output_device_caption = new QLabel(QStringLiteral("Thiết bị phát"));
    player_ui._output_device_caption->setObjectName(QStringLiteral("groupCaption"));
    player_ui._output_device_caption->setToolTip(QStringLiteral("Loa hoặc tai nghe dùng để phát nghe thử."));
    player_ui.output_device_combo = new DeviceCombo();
    player_ui.output_device_combo->setFixedWidth(136);
    player_ui.output_device_combo->setMinimumContentsLength(10);
    player_ui.output_device_combo->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    player_ui.output_device_combo->setToolTip(QStringLiteral("Chọn loa hoặc tai nghe để phát nghe thử."));
    player_ui.output_device_combo->view()->setTextElideMode(Qt::ElideRight);

    player_ui.preview_position_label = new QLabel(QStringLiteral("0:00"));
    player_ui.preview_position_label->setObjectName(QStringLiteral("muted"));
    player_ui.preview_position_label->setFixedWidth(30);
    player_ui.preview_position_label->setToolTip(QStringLiteral("Vị trí hiện tại trong track đang nghe thử."));
    player_ui.seek_slider = new QSlider(Qt::Horizontal);
    player_ui.seek_slider->setMinimumWidth(100);
    player_ui.seek_slider->setToolTip(QStringLiteral("Kéo thanh này để tua tới vị trí mong muốn."));
    // With a range of 0 to 0 and the slider disabled there is nothing to drag until a track is
    // loaded. The slider counts in milliseconds, as its moves are passed on as a position in ms: a
    // track of 3:25 corresponds to 205000.
    player_ui.seek_slider->setRange(0, 0);
    player_ui.seek_slider->setEnabled(false);
    player_ui.preview_duration_label = new QLabel(QStringLiteral("0:00"));
    player_ui.preview_duration_label->setObjectName(QStringLiteral("muted"));
    player_ui.preview_duration_label->setFixedWidth(30);
    player_ui.preview_duration_label->setToolTip(QStringLiteral("Tổng thời lượng track đang nghe thử."));
    auto* volume_icon = new QLabel(QStringLiteral("🔊"));
    volume_icon->setFixedWidth(16);
    volume_icon->setToolTip(QStringLiteral("Âm lượng nghe thử"));
    volume_icon->setAlignment(Qt::AlignCenter);
    player_ui.volume_slider = new QSlider(Qt::Horizontal);
    player_ui.volume_slider->setFixedWidth(72);
    player_ui.volume_slider->setToolTip(QStringLiteral("Kéo để tăng hoặc giảm âm lượng nghe thử."));
    player_ui.volume_slider->setRange(0, 100);
    // The range must be set first, because setValue cuts the value to the range in force: a new
    // slider goes from 0 to 99, so a saved 100 would become 99. valueChanged is not connected yet,
    // so the volume is not saved again here.
    player_ui.volume_slider->setValue(_preview_player->_saved_preview_volume());
    // Reads the number back from the slider instead of using the saved one, so the label shows the
    // value after it was cut to 0 to 100.
    player_ui.volume_label = new QLabel(QString::number(player_ui.volume_slider->value()) + QStringLiteral("%"));
    player_ui.volume_label->setObjectName(QStringLiteral("muted"));
    player_ui.volume_label->setMinimumWidth(30);
    player_ui.volume_label->setToolTip(QStringLiteral("Mức âm lượng nghe thử hiện tại."));

    auto* transport_row = new QHBoxLayout();
    transport_row->setSpacing(6);
    transport_row->addWidget(player_ui.play_button, 1);
    transport_row->addWidget(player_ui.next_button, 1);
    auto* device_row = new QHBoxLayout();
    device_row->setSpacing(6);
    device_row->addWidget(player_ui._output_device_caption, 0);
    device_row->addWidget(player_ui.output_device_combo, 1);
    auto* timeline_row = new QHBoxLayout();
    timeline_row->setSpacing(5);
    timeline_row->addWidget(player_ui.preview_position_label, 0);
    timeline_row->addWidget(player_ui.seek_slider, 1);
    timeline_row->addWidget(player_ui.preview_duration_label, 0);
    auto* volume_row = new QHBoxLayout();
    volume_row->setSpacing(5);
    volume_row->addWidget(volume_icon, 0);
    volume_row->addWidget(player_ui.volume_slider, 1);
    volume_row->addWidget(player_ui.volume_label, 0);
    volume_row->addWidget(player_ui.selected_count_label, 0);
    player_ui._player_controls->addLayout(transport_row);
    player_ui._player_controls->addLayout(device_row);
    player_ui._player_controls->addLayout(timeline_row);
    player_ui._player_controls->addLayout(volume_row);
    player_ui._preview_layout->addLayout(player_ui._player_header);
    player_ui._preview_layout->addLayout(player_ui._player_controls);

    // Left to the first turn of the event loop, when the player bar has been placed in the
    // sidebar; at this point it has no parent and the label no real width.
    QTimer::singleShot(0, this, &DeckView::_refresh_now_playing_label);

    // Lower action bar: workflow group and selection group.
    lower_ui.lower_actions = new QFrame();
    lower_ui.lower_actions->setObjectName(QStringLiteral("actionBar"));
    auto* lower_layout = new QVBoxLayout(lower_ui.lower_actions);
    lower_layout->setContentsMargins(BAR_MARGINS);
    lower_layout->setSpacing(8);

    lower_ui.auto_fix_check = new widgets::CheckmarkBox();
    lower_ui.auto_fix_check->setObjectName(QStringLiteral("autoFixCheck"));
    // Load, remember, set the box, then update the caption by hand: toggled is connected later, so
    // checking the box here does not run _on_auto_fix_toggled. This also means that loading the
    // choice does not store it again.
    _display_settings->_auto_fix_preference = _display_settings->_load_auto_fix_setting();
    lower_ui.auto_fix_check->setChecked(_display_settings->_auto_fix_preference);
    _display_settings->_update_auto_fix_label(lower_ui.auto_fix_check->isChecked());
    lower_ui.auto_fix_check->setToolTip(QStringLiteral(
        "Bật dấu ✓: sau khi phân tích, app tự ghi Key/BPM/Kivo Energy và đổi tên theo mẫu đang chọn. Tắt dấu ✓: "
        "app chỉ hiển thị kết quả, không sửa file."));

    lower_ui.save_all_button = new QPushButton(QStringLiteral("LƯU THAY ĐỔI"));
    lower_ui.save_all_button->setObjectName(QStringLiteral("saveAllButton"));
    lower_ui.save_all_button->setProperty("compact", true);
    lower_ui.save_all_button->setFixedWidth(118);
    lower_ui.save_all_button->setToolTip(
        QStringLiteral("Ghi BPM/Key/Kivo Energy và đổi tên các bài đã phân tích đang được chọn."));
    lower_ui.clear_button = new QPushButton(QStringLiteral("Xóa danh sách"));
    lower_ui.clear_button->setObjectName(QStringLiteral("danger"));
    lower_ui.clear_button->setProperty("compact", true);
    lower_ui.clear_button->setFixedWidth(110);
    lower_ui.clear_button->setToolTip(
        QStringLiteral("Xóa các track khỏi danh sách app; không xóa file nhạc trên máy."));
    lower_ui.auto_fix_check->setFixedWidth(172);

    // Makes the buttons that act on selected tracks. They start disabled because the table opens
    // with nothing selected, and a click would have no track to work on.
    const auto selection_button = [](const QString& text, const QString& tooltip) {
        auto* button = new QPushButton(text);
        button->setProperty("compact", true);
        button->setToolTip(tooltip);
        button->setEnabled(false);
        return button;
    };
    lower_ui.batch_tag_button = selection_button(
        QStringLiteral("Sửa thẻ"), QStringLiteral("Sửa metadata, Key, BPM và Kivo Energy cho các track đang chọn."));
    lower_ui.batch_cover_button =
        selection_button(QStringLiteral("Thay ảnh bìa"), QStringLiteral("Thay cover JPG/PNG cho các track đang chọn."));
    lower_ui.batch_rename_button = selection_button(QStringLiteral("Đổi tên hàng loạt"),
                                           QStringLiteral("Xem Tên hiện tại → Tên mới rồi mới đổi tên nhiều bài."));
    lower_ui.clear_selection_button =
        selection_button(QStringLiteral("Bỏ chọn"), QStringLiteral("Bỏ chọn tất cả track đang được chọn."));
    lower_ui.clear_selection_button->setObjectName(QStringLiteral("secondaryAction"));

    lower_ui.workflow_group = new QFrame();
    lower_ui.workflow_group->setObjectName(QStringLiteral("workflowGroup"));
    auto* workflow_layout = new QVBoxLayout(lower_ui.workflow_group);
    workflow_layout->setContentsMargins(BAR_MARGINS);
    workflow_layout->setSpacing(8);
    auto* workflow_title = new QLabel(QStringLiteral("QUY TRÌNH & DANH SÁCH"));
    workflow_title->setObjectName(QStringLiteral("groupTitle"));
    auto* workflow_row = new QHBoxLayout();
    workflow_row->setSpacing(LOWER_CONTROL_SPACING);
    workflow_row->addWidget(lower_ui.auto_fix_check, 0);
    workflow_row->addWidget(lower_ui.save_all_button, 0);
    workflow_row->addWidget(lower_ui.clear_button, 0);
    workflow_layout->addWidget(workflow_title);
    workflow_layout->addLayout(workflow_row);

    lower_ui.selection_group = new QFrame();
    lower_ui.selection_group->setObjectName(QStringLiteral("selectionGroup"));
    auto* selection_layout = new QVBoxLayout(lower_ui.selection_group);
    selection_layout->setContentsMargins(BAR_MARGINS);
    selection_layout->setSpacing(8);
    auto* selection_header = new QHBoxLayout();
    auto* selection_title = new QLabel(QStringLiteral("THAO TÁC TRÊN BÀI ĐÃ CHỌN"));
    selection_title->setObjectName(QStringLiteral("groupTitle"));
    selection_header->addWidget(selection_title);
    selection_header->addStretch(1);
    lower_ui._selection_controls_layout = new QHBoxLayout();
    lower_ui._selection_controls_layout->setSpacing(LOWER_CONTROL_SPACING);
    lower_ui._selection_controls_layout->addWidget(lower_ui.batch_tag_button);
    lower_ui._selection_controls_layout->addWidget(lower_ui.batch_cover_button);
    lower_ui._selection_controls_layout->addWidget(lower_ui.batch_rename_button);
    lower_ui._selection_controls_layout->addWidget(lower_ui.clear_selection_button);
    lower_ui._selection_controls_layout->addStretch(1);
    selection_layout->addLayout(selection_header);
    selection_layout->addLayout(lower_ui._selection_controls_layout);

    auto* lower_row = new QHBoxLayout();
    lower_row->setSpacing(LOWER_ROW_SPACING);
    lower_row->addWidget(lower_ui.workflow_group, 0);
    // The workflow group keeps the width its fixed-size controls need, and the selection group
    // takes the rest of the row through its stretch of 1.
    lower_row->addWidget(lower_ui.selection_group, 1);
    lower_layout->addLayout(lower_row);
    frame_ui.content->addWidget(lower_ui.lower_actions);

    progress = new QProgressBar();
    progress->hide();
    progress->setToolTip(QStringLiteral("Tiến độ thao tác phân tích hoặc xử lý hàng loạt."));
    // Its room is kept while it is hidden: a run that shows it moves nothing else.
    QSizePolicy progress_policy = progress->sizePolicy();
    progress_policy.setRetainSizeWhenHidden(true);
    // sizePolicy() returns a copy, so the changed policy has to be set again; altering the copy
    // alone would leave the progress bar as it was.
    progress->setSizePolicy(progress_policy);
    frame_ui.content->addWidget(progress);
    return frame_ui.content;
}

// ---- Wiring ----

void DeckView::_connect_events()
{
    // Files dropped on the zone and files dropped on the table take the same way into the list,
    // through add_paths, so a rule for new files has to be kept in one place.
    connect(sidebar_ui.drop_zone, &widgets::DropZone::files_dropped, this, &DeckView::add_paths);
    connect(table, &widgets::DropTable::files_dropped, this, &DeckView::add_paths);
    connect(sidebar_ui.add_button, &QPushButton::clicked, this, &DeckView::choose_files);
    connect(actions_ui.top_add_button, &QPushButton::clicked, this, &DeckView::choose_files);
    connect(sidebar_ui.analyze_button, &QPushButton::clicked, this, &DeckView::analyze_pending);
    connect(actions_ui.top_analyze_button, &QPushButton::clicked, this, &DeckView::analyze_pending);
    connect(lower_ui.clear_button, &QPushButton::clicked, this, &DeckView::clear_tracks);
    connect(actions_ui.sort_order_combo.get(), &QComboBox::currentIndexChanged, this, &DeckView::sort_tracks);
    connect(search_ui.search_input, &QLineEdit::textChanged, this, &DeckView::filter_tracks);
    // filter_tracks takes the search text, so a change of the quality filter passes the text
    // already in the field. The combo's index is ignored here; passing an empty text would drop
    // the user's search.
    connect(search_ui.quality_filter_combo, &QComboBox::currentIndexChanged, this,
            [this](int) { filter_tracks(search_ui.search_input->text()); });
    connect(table, &QTableWidget::itemSelectionChanged, this, &DeckView::_selection_changed);
    QHeaderView* header = table->horizontalHeader();
    // Connected after the stored layout was restored, so those widths are not taken for the
    // user's. From here on a width set by code is signalled too, which is why _fit_opening_size
    // blocks the header's signals during its trial.
    connect(header, &QHeaderView::sectionResized, this, [this](int logical_index, int old_size, int new_size) {
        _table_columns->_remember_track_column_width(logical_index, old_size, new_size);
    });
    connect(header, &QHeaderView::sectionMoved, this, [this](int logical_index, int old_visual, int new_visual) {
        _table_columns->_remember_track_column_order(logical_index, old_visual, new_visual);
    });
    connect(header, &QHeaderView::customContextMenuRequested, this, &DeckView::show_column_layout_menu);
    // The sort mark just added to a caption may need a wider column.
    connect(header, &QHeaderView::sectionClicked, this, [this] { _fit_table_columns(); });
    connect(table, &QTableWidget::itemDoubleClicked, this, &DeckView::_play_double_clicked);
    connect(table, &QTableWidget::customContextMenuRequested, this, &DeckView::show_track_context_menu);
    connect(player_ui.play_button, &QPushButton::clicked, this, &DeckView::toggle_playback);
    connect(player_ui.next_button, &QPushButton::clicked, this, &DeckView::play_next_track);
    connect(lower_ui.save_all_button, &QPushButton::clicked, this, &DeckView::save_all_changes);
    connect(lower_ui.batch_tag_button, &QPushButton::clicked, this, &DeckView::batch_edit_tags);
    connect(lower_ui.batch_cover_button, &QPushButton::clicked, this, &DeckView::batch_change_cover);
    connect(lower_ui.batch_rename_button, &QPushButton::clicked, this, &DeckView::batch_rename);
    // Goes straight to the table. Clearing the selection makes it emit itemSelectionChanged, so
    // _selection_changed runs and the window follows without a call of its own.
    connect(lower_ui.clear_selection_button, &QPushButton::clicked, table, &QTableWidget::clearSelection);
    // The lambdas below keep this raw pointer, not the window. The object behind _display_settings
    // must therefore stay the same one for as long as the connections live; exchanging it would
    // need a new wiring.
    display_settings::DisplaySettings* display = _display_settings.get();
    connect(sidebar_ui.energy_target_combo, &QComboBox::currentIndexChanged, this,
            [display] { display->_save_energy_target(); });
    connect(sidebar_ui.energy_format_combo, &QComboBox::currentIndexChanged, this,
            [display] { display->_save_energy_format(); });
    connect(sidebar_ui.pattern_combo, &QComboBox::currentIndexChanged, this,
            [display] { display->_save_rename_pattern(); });
    connect(sidebar_ui.key_format_combo, &QComboBox::currentIndexChanged, this,
            [display] { display->_save_key_format(); });
    connect(sidebar_ui.energy_help_button, &QToolButton::clicked, this, [display] { display->show_energy_help(); });
    connect(sidebar_ui.write_tags_check, &QCheckBox::toggled, this,
            [display](bool enabled) { display->_update_write_tags_label(enabled); });
    // toggled is emitted for a change made by code as well as for a click. Code that sets this box
    // without meaning a choice of the user has to block its signals or allow for the handler.
    connect(actions_ui.auto_analyze_check, &QCheckBox::toggled, this,
            [display](bool checked) { display->_on_auto_analyze_toggled(checked); });
    connect(lower_ui.auto_fix_check, &QCheckBox::toggled, this,
            [display](bool checked) { display->_on_auto_fix_toggled(checked); });
    connect(header_ui.font_zoom_decrease, &QToolButton::clicked, this, &DeckView::_decrease_font_zoom);
    connect(header_ui.font_zoom_increase, &QToolButton::clicked, this, &DeckView::_increase_font_zoom);
    // As with the display settings, the lambdas hold the raw pointer, so the preview player and
    // its media player must not be exchanged after this point.
    preview_player::PreviewPlayer* preview = _preview_player.get();
    QMediaPlayer* player = preview->player;
    connect(player, &QMediaPlayer::playbackStateChanged, this,
            [preview](QMediaPlayer::PlaybackState state) { preview->_update_play_button(state); });
    connect(player, &QMediaPlayer::mediaStatusChanged, this,
            [preview](QMediaPlayer::MediaStatus status) { preview->_handle_media_status(status); });
    connect(player, &QMediaPlayer::errorOccurred, this, [preview](QMediaPlayer::Error error, const QString& message) {
        preview->_handle_player_error(error, message);
    });
    connect(player, &QMediaPlayer::positionChanged, this,
            [preview](qint64 position_ms) { preview->_update_preview_position(position_ms); });
    connect(player, &QMediaPlayer::durationChanged, this,
            [preview](qint64 duration_ms) { preview->_update_preview_duration(duration_ms); });
    // sliderMoved comes from the user's drag, not from setValue. With valueChanged instead, the
    // slider following the playback would be read as a seek at each position update. The drag
    // previews the position; the release below goes to seek_preview.
    connect(player_ui.seek_slider, &QSlider::sliderMoved, this,
            [preview](int position_ms) { preview->_preview_seek_position(position_ms); });
    connect(player_ui.seek_slider, &QSlider::sliderReleased, this, &DeckView::seek_preview);
    connect(player_ui.volume_slider, &QSlider::valueChanged, this,
            [preview](int value) { preview->_set_preview_volume(value); });
    connect(player_ui.output_device_combo, &QComboBox::currentIndexChanged, this,
            [preview](int index) { preview->_select_audio_output(index); });
    // The device list is refreshed on two occasions: when the system reports a change, and just
    // before the popup opens, so the user chooses from a current list even if no report came.
    connect(preview->media_devices, &QMediaDevices::audioOutputsChanged, this,
            [preview] { preview->_refresh_audio_outputs(); });
    connect(player_ui.output_device_combo, &DeviceCombo::popup_about_to_open, this,
            [preview] { preview->_refresh_audio_outputs(); });
    // The first filling of the device list. It comes after the connections, so an index change it
    // signals is handled by _select_audio_output like a later one.
    preview->_refresh_audio_outputs();
    connect(header_ui.security_button, &QPushButton::clicked, this, &DeckView::show_security_dialog);
    // open_support and open_website are static, so the lambdas capture nothing. They also drop the
    // `checked` argument that clicked carries.
    connect(header_ui.support_button, &QPushButton::clicked, this, [] { DeckView::open_support(); });
    connect(header_ui.website_button, &QPushButton::clicked, this, [] { DeckView::open_website(); });
}

}  // namespace deck_view
