#pragma once
// The main window's own widgets: the drop zone, the track table with drag-panning and
// momentum, its header with the TRACK resize grip, the row delegate, the checkmark box and
// the painted key wheel. GUI thread only; nothing here keeps state outside its objects.
//
// Only two classes declare a signal, the same one: files_dropped(paths), the ordered list
// of local paths that paths_from_drop makes from a drop (duplicates and folders included).

#include <array>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <QCheckBox>
#include <QColor>
#include <QFont>
#include <QFrame>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMouseEvent>
#include <QPainterPath>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QWidget>

class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QEnterEvent;
class QFocusEvent;
class QPaintEvent;
class QPainter;
class QTimer;
class QWheelEvent;

namespace widgets {

// ---------------------------------------------------------------------------------------
// Drops

// The local paths of a drop's URLs, in the order the drag source listed them: one path per
// local file URL (files and folders alike, duplicates kept, a folder's trailing separator
// dropped). Other schemes, file URLs naming another host than "localhost" and file URLs
// without an absolute path are skipped.
// Neither accepts nor ignores the event. A null event or one without mime data gives an
// empty list. Never throws.
QStringList paths_from_drop(const QDropEvent* event);

// A framed hint area (at least 104 px high, dashed gold border) that takes drops of files
// and folders and reports them. Made without a parent; a layout parents it.
class DropZone : public QFrame {
    Q_OBJECT
public:
    DropZone();

signals:
    // Emitted only with a non-empty list, before the drop is accepted.
    void files_dropped(const QStringList& paths);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
};

// ---------------------------------------------------------------------------------------
// Track table

// The runs of consecutive shown rows among rows `first`..`last` (inclusive), ascending, each
// as (top, bottom) inclusive; `hidden(row)` tells a hidden row. Empty when first > last or
// every row is hidden. What a user's selection gesture over those rows may select.
std::vector<std::pair<int, int>> shown_row_runs(int first, int last, const std::function<bool(int row)>& hidden);

// The runs of consecutive rows that `rows` (any order, repeats allowed) make, ascending, each
// as (top, bottom) inclusive: {9, 2, 3, 4, 7} gives (2, 4), (7, 7), (9, 9).
std::vector<std::pair<int, int>> merged_row_runs(std::vector<int> rows);

// The rows of a flat table that `selection` holds in every one of `columns` columns, each
// once, ascending: what QItemSelectionModel::selectedRows() gives for a table whose cells are
// all selectable, in time that grows with the selected rows rather than with rows times
// ranges (a filtered select-all is one range per shown run).
std::vector<int> fully_selected_rows(const QItemSelection& selection, int columns);

// Whole rows of a flat table, one range per run of `runs` ((top, bottom) inclusive) across
// `columns` columns: a selection of few ranges, where one range per row would make every
// later selection change compare range lists pairwise.
QItemSelection whole_rows(const QAbstractItemModel& model, const std::vector<std::pair<int, int>>& runs, int columns);

// Makes `wanted` (whole-row ranges, as whole_rows gives) the selection of `model`: in one
// change while the old and the new selection are both a few ranges, else emptied first and
// then set (two changes), since replacing many ranges, or by many, makes the model split one
// list by the other range by range to report the difference. Nothing when they are equal.
void replace_selection(QItemSelectionModel& model, const QItemSelection& wanted);

// The track table: a QTableWidget that takes file drops and, when its columns overflow
// horizontally, pans them with a left-button drag and lets a fast pan glide on. A press that
// may become a pan does not disturb the selection; the table reports a click's selection
// change at its release. Made without a parent.
class DropTable : public QTableWidget {
    Q_OBJECT
public:
    // Horizontal travel from the press, in px, at which a pan starts (exactly 7 counts).
    static constexpr int DRAG_THRESHOLD = 7;
    // Smallest release speed, px/s, that starts a glide (180 exactly does).
    static constexpr double VELOCITY_THRESHOLD = 180.0;
    // Glide speed factor per 16 ms of elapsed time.
    static constexpr double FRICTION = 0.9;
    // Bound of the release and glide speed, px/s, both directions.
    static constexpr double MAX_VELOCITY = 2600.0;
    // Glide timer interval, ms; also the time unit of FRICTION.
    static constexpr int FRAME_INTERVAL = 16;

    // A monotonic clock in real seconds with sub-millisecond resolution.
    using MonotonicClock = std::function<double()>;

    // `rows` x `columns` cells (both >= 0), no parent.
    DropTable(int rows, int columns);

    // Stops a running glide; harmless when none runs.
    void cancel_momentum();

    // Select all (Ctrl+A) adds every shown row to the selection. Rows the filter hid are
    // neither added nor dropped: one selected before it was hidden stays selected.
    void selectAll() override;

    // Replaces the clock that times the velocity samples and the glide steps (tests drive
    // the gesture tick by tick with a fake one). An empty function restores the steady clock.
    void set_clock(MonotonicClock clock);

signals:
    // Emitted only with a non-empty list, from the drop handler, before the drop is accepted.
    void files_dropped(const QStringList& paths);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    // A click, Shift+click, drag or Shift+arrow selects the shown rows between its ends, never
    // the hidden rows among them.
    void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) override;

    // Gesture steps, protected so a test probe can drive the glide one step at a time.
    bool _horizontal_overflow() const;
    void _remember_selection();
    void _restore_selection_after_pan();
    void _record_velocity_sample(double x_position);
    double _release_velocity() const;
    void _start_momentum(double velocity);
    void _advance_momentum();

private:
    double _now() const;
    QList<int> _selected_rows() const;
    void _repaint_selection();
    void _report_unrestored_selection_change();

    MonotonicClock _clock;
    bool _pan_candidate = false;
    bool _panning = false;
    double _press_x = 0.0;
    double _press_y = 0.0;
    int _press_scroll = 0;
    QList<int> _selection_rows_before_pan;
    int _current_row_before_pan = -1;
    bool _candidate_changed_selection = false;
    // The toolkit reported a selection change of its own while the candidate waited (its drag
    // selection below the threshold); a pan that puts the old selection back must say so.
    bool _candidate_reported_change = false;
    std::deque<std::pair<double, double>> _velocity_samples;  // (seconds, viewport x)
    double _momentum_velocity = 0.0;
    double _momentum_position = 0.0;
    double _momentum_last_time = 0.0;
    QTimer* _momentum_timer = nullptr;  // child of the table
};

// ---------------------------------------------------------------------------------------
// Track table header

// The table's horizontal header: the toolkit's header (clickable, movable, resizable
// sections) plus a gold grip painted on the TRACK section's right edge and a resize cursor
// within HANDLE_HIT_RADIUS of that edge, where a press resizes TRACK. The window names the
// TRACK section through the dynamic property "trackLogicalIndex".
class TrackTableHeader : public QHeaderView {
    Q_OBJECT
public:
    // Logical index of TRACK when "trackLogicalIndex" is missing or not a whole number.
    static constexpr int TRACK_LOGICAL_INDEX = 1;
    // Pixels on each side of the TRACK edge that count as the grip (inclusive).
    static constexpr int HANDLE_HIT_RADIUS = 8;
    // Pixels the painted handle reaches past the TRACK edge on each side.
    static constexpr int HANDLE_REACH = 8;

    explicit TrackTableHeader(Qt::Orientation orientation, QWidget* parent = nullptr);

    // The view hands the header its selection model; the header reads it (below) but paints
    // against one of its own.
    void setSelectionModel(QItemSelectionModel* selection_model) override;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    // The base's option, with the highlight of the view's selection (see below).
    void initStyleOptionForIndex(QStyleOptionHeader* option, int logical_index) const override;

    // x of the TRACK section's right edge in viewport coordinates (not clipped), or nothing
    // when TRACK has no visible section.
    std::optional<double> _track_boundary_x() const;
    // Whether `x_position` (viewport px) lies within HANDLE_HIT_RADIUS of the TRACK edge.
    bool _near_track_boundary(double x_position) const;
    // Sets `shape` on the header and on its viewport.
    void _set_resize_cursor(Qt::CursorShape shape);

private:
    int _track_logical_index() const;
    std::optional<int> _grip_press_shift(const QMouseEvent& event) const;
    // A copy of `event` moved by _resize_shift.
    QMouseEvent _shifted(const QMouseEvent& event) const;

    // The toolkit's header finds a section's highlight by walking every row of its
    // selection model, section by section, on each paint: 200 000 cell checks with a full
    // table of 20 000 rows selected. The header therefore paints against an empty selection
    // model of its own and sets the highlight itself (initStyleOptionForIndex), from the view's
    // selection: for whole rows, a section is selected exactly when every row is and touched
    // when any row is, which one pass over the ranges tells. Renewed before a paint once the
    // view's selection or its rows changed.
    void _selection_outdated();
    bool _section_selected(int logical_index) const;
    bool _section_touched(int logical_index) const;
    QPointer<QItemSelectionModel> _view_selection;
    QPointer<QItemSelectionModel> _painted_selection;
    std::vector<QMetaObject::Connection> _model_links;
    std::vector<QMetaObject::Connection> _selection_links;
    struct SelectionSummary {
        bool whole_rows = true;
        bool any = false;
        bool all = false;
    };
    mutable SelectionSummary _summary;
    mutable bool _summary_dirty = true;

    bool _track_boundary_hover = false;
    // While a press inside the grip zone resizes TRACK, the events of that drag reach the
    // base class moved by this many pixels, onto the toolkit's own (narrower) grip.
    std::optional<int> _resize_shift;
};

// ---------------------------------------------------------------------------------------
// Row delegate and checkmark box

// Item delegate of the track table: only the track-name column elides (on the right); every
// other column is painted without an ellipsis, whatever the view's elide mode.
//
// A cell whose CHIP_ROLE is true shows its text as a key-code chip instead: the cell is painted
// as any other (its background brush, selection, focus) without its text, and over it a
// rounded chip in the cell's background colour with a thin dark border and the text centred
// in the cell's foreground colour, bold CHIP_FONT_PIXEL_SIZE px "Segoe UI". The chip is
// painted, not a widget: thousands of rows cost nothing to lay out or scroll, and the pointer
// and the tooltip are the cell's own.
class TrackTableItemDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    // Model column of the track name.
    static constexpr int TRACK_COLUMN = 1;
    // Data role (bool) that turns a cell's text into a chip.
    static constexpr int CHIP_ROLE = Qt::UserRole + 1;
    // Chip inset from the cell's text area (px, each side), corner radius and border width (px).
    static constexpr int CHIP_MARGIN_X = 6;
    static constexpr int CHIP_MARGIN_Y = 4;
    static constexpr double CHIP_RADIUS = 8.0;
    static constexpr int CHIP_BORDER_WIDTH = 1;
    static constexpr int CHIP_FONT_PIXEL_SIZE = 13;
    // rgba(9, 18, 23, 0.28): a border that reads on every chip colour.
    static const QColor CHIP_BORDER;
    // Laid over every cell of a disabled table.
    static const QColor DISABLED_VEIL;

    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The chip's outer rectangle (border included) in a cell laid out as `option` says (its
    // rect, font and style); empty when the cell is too small for one.
    QRect chip_rect(const QStyleOptionViewItem& option, const QModelIndex& index) const;

private:
    void paint_chip(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                    const QFont& cell_font, const QString& text) const;
};

// A check box that paints a dark tick over its indicator when checked, so the state stays
// plain on the light-gold checked indicator of the application style sheet.
class CheckmarkBox : public QCheckBox {
    Q_OBJECT
public:
    using QCheckBox::QCheckBox;

    // Tick colour and stroke width in px.
    static constexpr std::string_view TICK_COLOR = "#3a2208";
    static constexpr double TICK_WIDTH = 2.2;

    // The tick's three points (start, low point, end) for an indicator rectangle: from
    // (left + 4, centre y) to (centre x - 1, bottom - 4) to (right - 3, top + 4), where
    // right/bottom are the last pixel column/row and the centre is floored. Pure.
    static std::array<QPoint, 3> _tick_points(const QRect& indicator);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// ---------------------------------------------------------------------------------------
// Key wheel

// Layout of the key wheel for one widget size, in floating-point pixels: the card disc, the
// inner ring (A codes, minor) from hub_radius to inner_radius, the outer ring (B codes,
// major) from inner_radius to radius, and the hub. Painting and hit-testing both read it, so
// what is drawn is what is hit. Angles in degrees, 0 at 3 o'clock, clockwise (screen y down).
struct WheelGeometry {
    double size = 0.0;    // smaller of width and height
    double margin = 0.0;  // max(8, 0.03 size)
    QRectF target;        // square of side size - 2 margin, centred
    QPointF center;
    double radius = 0.0;        // R: outer edge of ring B and of the card
    double inner_radius = 0.0;  // 0.57 R: boundary between the rings
    double hub_radius = 0.0;    // 0.275 R: inner edge of ring A, radius of the hub
    QRectF hub;                 // square bounding the hub circle
    QRectF inner_hub;           // hub shrunk by 3 px on every side
    double diameter = 0.0;      // width of hub

    // Degrees trimmed from each side of a sector's 30-degree cell (leaves 2.3 between neighbours).
    static constexpr double SECTOR_TRIM_DEGREES = 1.15;

    // Geometry of a widget `width` x `height` px.
    static WheelGeometry for_size(int width, int height);

    // (x, y) of the point at `radius` px and `angle_degrees` from `center`.
    static QPointF point(QPointF center, double radius, double angle_degrees);
    // Closed outline of a ring sector: an outer polyline arc from `start` to `end`, the inner
    // one back, max(4, trunc(|end - start| / 4)) segments each. Either direction works.
    static QPainterPath sector_path(QPointF center, double outer, double inner, double start, double end);

    // (start, end) angles of number 1..12's sector: centred on 30 number - 90, 27.7 wide.
    static std::pair<double, double> sector_span(int number);
    // (outer, inner) radius of the ring of `letter` ('A' inner ring, anything else outer).
    std::pair<double, double> ring_radii(QChar letter) const;
    // Outline of the sector of a code's number and letter (number 1..12).
    QPainterPath code_sector(int number, QChar letter) const;
    // Upright label area of a sector: max(20, 0.82 band) wide, one band high, centred on the
    // middle of the band on the sector's centre line.
    QRectF label_rect(int number, QChar letter) const;
    // The code ("8A", "12B") whose painted sector contains `point`, or the empty text for the
    // gaps, the hub, the card rim and outside the wheel.
    QString code_at(QPointF point) const;
};

// The Camelot key wheel: 24 codes in two rings, one selected code shown in the hub. It holds
// no key table of its own: codes, notes and key names come from the camelot module.
class KivoWheel : public QWidget {
    Q_OBJECT
public:
    // Number colours, indexed by number modulo 12 (12 uses index 0). Ring A fills are
    // darker(112), ring B lighter(116); the selected sector once more lighter(134).
    static constexpr std::array<std::string_view, 12> COLORS = {
        "#2faaa8", "#3aaf91", "#68b26f", "#94ab63", "#b59555", "#bd8150",
        "#bd656d", "#b96989", "#986caa", "#777fb2", "#608eb5", "#479cab",
    };
    static const QColor _TEXT;             // sector label text
    static const QColor _SELECTED_TEXT;    // label text of the selected sector
    static const QColor _CARD;             // card disc
    static const QColor _GOLD;             // selected outline; hub code text
    static const QColor _HUB;              // hub fill
    static const QColor _CENTER_KEY_TEXT;  // key name in the hub

    // Tooltip while nothing is selected.
    static const QString IDLE_TOOLTIP;

    // Nothing selected, idle tooltip, minimum 110 x 110 px, not opaque. No parent.
    KivoWheel();

    // Selects a code given in any loose form (" 08a " -> "8A"); any text that is not one of
    // the 24 codes after trimming, upper-casing and removing leading zeros clears the
    // selection, silently. Sets the tooltip and repaints on every call. Never throws.
    void set_current(const QString& camelot);

    // The selection: empty, or one of the 24 codes in normal form ("8A", "12B").
    const QString& current() const { return _current; }

    // The code itself, the previous and next number with the same letter (wrapping 1 <-> 12)
    // and the same number with the other letter. `code` must be a valid normal-form code.
    static std::array<QString, 4> _compatible_codes(const QString& code);
    // (root, "Minor" | "Major") of a code. Throws errors::ValueError for an invalid code.
    static std::pair<QString, QString> _label_for(const QString& code);
    // The application's default font at max(1, round_half_even(pixel_size)) px and `weight`.
    static QFont _make_font(double pixel_size, QFont::Weight weight);
    // Three centred rows (code, root, mode) as one block centred on `rect`; leaves the
    // painter's pen and font as last used.
    static void _draw_sector_label(QPainter& painter, const QRectF& rect, const QString& code, const QString& root,
                                   const QString& mode, bool compact, bool selected);
    // How a sector label is drawn: its first `rows` rows of (code, root, mode), each row
    // its pixel size (as _make_font takes it) plus 2 px high, the block centred on the label's
    // rectangle and each row cut at the rectangle's width.
    struct LabelForm {
        int rows = 3;
        double code_size = 0.0;
        double root_size = 0.0;
        double mode_size = 0.0;
        bool operator==(const LabelForm&) const = default;
    };
    // The inner ring's labels for a wheel of geometry `g`: the three rows of _draw_sector_label
    // where they fit, else the code and root, else the code alone, lowered in half pixels down
    // to MIN_INNER_CODE_SIZE. A form fits when every label's rows lie within its ring band and
    // within its rectangle's width, and no label's rows reach a neighbour's. On a small wheel
    // the inner ring is too narrow for three rows: its labels would run into one another.
    // Needs a QGuiApplication (font metrics).
    static LabelForm _inner_ring_label_form(const WheelGeometry& g);
    static constexpr double MIN_INNER_CODE_SIZE = 6.0;
    // Draws a label in `form` (see LabelForm), in the colours of _draw_sector_label.
    static void _draw_label_form(QPainter& painter, const QRectF& rect, const QString& code, const QString& root,
                                 const QString& mode, const LabelForm& form, bool selected);
    // Polar point and sector outline of the painting (see WheelGeometry).
    static QPointF _point(QPointF center, double radius, double angle_degrees);
    static QPainterPath _sector_path(QPointF center, double outer, double inner, double start, double end);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString _current;
};

}  // namespace widgets
