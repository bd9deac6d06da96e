// The track table's header: the TRACK resize grip and its cursor zone.
#include "widgets/widgets.h"

#include <algorithm>
#include <cmath>

#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QStyle>
#include <QStyleOption>

namespace widgets {

namespace {

// Draws a resize grip over the far edge of one header section, feeds presses near that edge into
// QHeaderView's own resizing, and highlights sections from a selection the base class does not
// hold. A press or double click computes _resize_shift, moves with the left button held reuse it,
// and the left release clears it. Moves and leave events set the hover flag, which picks the look
// in paintEvent. setSelectionModel gives the base an empty selection model and watches the real
// one; changes mark a cached summary dirty, and the next _section_selected call rebuilds it for
// initStyleOptionForIndex.
struct GripLook {
    const char* accent;
    double edge_width;
    const char* fill;
};
constexpr GripLook AWAY_LOOK = {"#e8bd76", 1.8, "#293746"};
constexpr GripLook NEAR_LOOK = {"#fff0be", 2.2, "#3f4b59"};
constexpr double INNER_OUTLINE_WIDTH = 1.2;
constexpr const char* ARROW_COLOUR = "#fff5d6";
constexpr double ARROW_WIDTH = 1.5;
// The handle: 16 x 26 px centred on the edge line, corners of 4 px.
constexpr double HANDLE_HALF_WIDTH = TrackTableHeader::HANDLE_REACH;
constexpr double HANDLE_HALF_HEIGHT = 13.0;
constexpr double HANDLE_CORNER = 4.0;
// The double arrow: a 10 px bar whose barbs end 1.5 px either side of the centre, 3.5 px
// above and below the bar.
constexpr double ARROW_HALF_LENGTH = 5.0;
constexpr double BARB_END = 1.5;
constexpr double BARB_SPREAD = 3.5;
// The edge line stops this far from the top and bottom of the header.
constexpr int EDGE_LINE_INSET = 3;

QPen solid_pen(const char* colour, double width) { return QPen(QColor(QLatin1String(colour)), width, Qt::SolidLine); }

}  // namespace

TrackTableHeader::TrackTableHeader(Qt::Orientation orientation, QWidget* parent) : QHeaderView(orientation, parent)
{
    // Hover needs moves that arrive with no button held, which Qt sends only to widgets that track
    // the mouse.
    setMouseTracking(true);
    _set_resize_cursor(Qt::OpenHandCursor);
    _track_boundary_hover = false;
    setToolTip(QString::fromUtf8("↔ Kéo tay nắm giữa TRACK và TIẾN ĐỘ để đổi độ rộng TRACK"));
    setStatusTip(QString::fromUtf8("Kéo tay nắm ↔ giữa TRACK và TIẾN ĐỘ để mở rộng hoặc thu gọn tên track."));
}

// The "trackLogicalIndex" property overrides the constant; an unset or unparsable value falls back
// to it. Text is trimmed first, so " 3 " gives 3 and "abc" gives the constant. The range is not
// checked here: _track_boundary_x turns an index with no section into no edge.
int TrackTableHeader::_track_logical_index() const
{
    const QVariant value = property("trackLogicalIndex");
    if (!value.isValid()) return TRACK_LOGICAL_INDEX;
    bool ok = false;
    int index = 0;
    if (value.typeId() == QMetaType::QString || value.typeId() == QMetaType::QByteArray) {
        index = value.toString().trimmed().toInt(&ok);
    } else {
        index = value.toInt(&ok);
    }
    return ok ? index : TRACK_LOGICAL_INDEX;
}

// The edge in viewport coordinates, so it follows scrolling and moved sections. It is the first
// pixel past the section: position 40 and size 200 give 240, while the section's last pixel is
// 239. No value means no hover, no shifted press and no painted grip.
std::optional<double> TrackTableHeader::_track_boundary_x() const
{
    const int logical = _track_logical_index();
    if (visualIndex(logical) < 0) return std::nullopt;
    if (isSectionHidden(logical)) return std::nullopt;
    return static_cast<double>(sectionViewportPosition(logical) + sectionSize(logical));
}

bool TrackTableHeader::_near_track_boundary(double x_position) const
{
    const std::optional<double> boundary = _track_boundary_x();
    return boundary.has_value() && std::abs(x_position - *boundary) <= HANDLE_HIT_RADIUS;
}

// The viewport is a separate widget lying over the header, and a cursor set on it wins over the
// header's, so both get the same shape.
void TrackTableHeader::_set_resize_cursor(Qt::CursorShape shape)
{
    setCursor(shape);
    viewport()->setCursor(shape);
}

// The resize cursor shows within HANDLE_HIT_RADIUS of the TRACK edge, wider than the style's
// own grip margin, where the toolkit would start a section move instead. So a left press in
// that zone is handed to the toolkit as if it were just inside the edge, and so are the moves
// and the release of that drag, all shifted by the same distance: the toolkit sizes by the
// travel from the press, so TRACK follows the pointer without a jump. Returns the shift for a
// press in the zone, or nothing.
std::optional<int> TrackTableHeader::_grip_press_shift(const QMouseEvent& event) const
{
    if (orientation() != Qt::Horizontal || event.button() != Qt::LeftButton) return std::nullopt;
    if (!_near_track_boundary(event.position().x())) return std::nullopt;
    // In the other resize modes the user cannot drag the edge, so the press goes on unshifted.
    if (sectionResizeMode(_track_logical_index()) != QHeaderView::Interactive) return std::nullopt;
    // _near_track_boundary has just passed, so the edge has a value here.
    const int edge = static_cast<int>(*_track_boundary_x());
    const int grip = style()->pixelMetric(QStyle::PM_HeaderGripMargin, nullptr, this);
    // The last pixel of TRACK lies in the toolkit's grip for any margin of at least 2 px; with
    // a narrower one only the edge pixel itself does.
    const int target = grip >= 2 ? edge - 1 : edge;
    // With the edge at 240 and a margin of 4 the target is 239: a press at 243 gives -4, one at
    // 236 gives 3.
    return target - event.position().toPoint().x();
}

// Builds a copy with the local, scene and global positions moved alike, so they stay consistent; y
// is unchanged, and without a stored shift x is too. The base handler sets acceptance on the copy,
// so callers must carry it back to the real event.
QMouseEvent TrackTableHeader::_shifted(const QMouseEvent& event) const
{
    const QPointF shift(_resize_shift.value_or(0), 0.0);
    return QMouseEvent(event.type(), event.position() + shift, event.scenePosition() + shift,
                       event.globalPosition() + shift, event.button(), event.buttons(), event.modifiers(),
                       event.pointingDevice());
}

void TrackTableHeader::mousePressEvent(QMouseEvent* event)
{
    // Assigned on each press, so a press outside the zone also drops a shift left over from an
    // earlier drag.
    _resize_shift = _grip_press_shift(*event);
    if (_resize_shift) {
        QMouseEvent moved = _shifted(*event);
        QHeaderView::mousePressEvent(&moved);
        event->setAccepted(moved.isAccepted());
        return;
    }
    QHeaderView::mousePressEvent(event);
}

void TrackTableHeader::mouseDoubleClickEvent(QMouseEvent* event)
{
    // A double click in the zone acts on the TRACK edge as the toolkit's grip does.
    _resize_shift = _grip_press_shift(*event);
    if (_resize_shift) {
        QMouseEvent moved = _shifted(*event);
        QHeaderView::mouseDoubleClickEvent(&moved);
        event->setAccepted(moved.isAccepted());
        return;
    }
    QHeaderView::mouseDoubleClickEvent(event);
}

void TrackTableHeader::mouseMoveEvent(QMouseEvent* event)
{
    // A move event's button() is always NoButton; the held buttons are in buttons().
    const bool left_held = (event->buttons() & Qt::LeftButton) != 0;
    if (_resize_shift && left_held) {
        QMouseEvent moved = _shifted(*event);
        QHeaderView::mouseMoveEvent(&moved);
        event->setAccepted(moved.isAccepted());
    } else {
        // A move without the left button means the drag is over, even if its release never arrived
        // here.
        _resize_shift.reset();
        QHeaderView::mouseMoveEvent(event);
    }
    // During a drag the hover state and cursor stay as they were, so the grip does not flicker
    // when the pointer runs ahead of the edge.
    if (left_held) return;
    // Tested at the real pointer position, not the shifted one. The cursor is set after the base
    // handler, which chooses its own for its narrower grip.
    _track_boundary_hover = _near_track_boundary(event->position().x());
    _set_resize_cursor(_track_boundary_hover ? Qt::SizeHorCursor : Qt::OpenHandCursor);
    update();
    viewport()->update();
}

void TrackTableHeader::mouseReleaseEvent(QMouseEvent* event)
{
    // Releasing another button must not end the left drag, so the shift stays. It is cleared only
    // after _shifted has used it.
    if (_resize_shift && event->button() == Qt::LeftButton) {
        QMouseEvent moved = _shifted(*event);
        QHeaderView::mouseReleaseEvent(&moved);
        event->setAccepted(moved.isAccepted());
        _resize_shift.reset();
        return;
    }
    QHeaderView::mouseReleaseEvent(event);
}

void TrackTableHeader::leaveEvent(QEvent* event)
{
    _track_boundary_hover = false;
    _set_resize_cursor(Qt::OpenHandCursor);
    update();
    viewport()->update();
    QHeaderView::leaveEvent(event);
}

// Keeps the caller's model in _view_selection for highlighting and hands the base
// _painted_selection, in which nothing here selects. A null model, or _painted_selection itself,
// goes straight to the base and leaves the watched selection and its connections alone; otherwise
// the header would end up watching its own empty model.
void TrackTableHeader::setSelectionModel(QItemSelectionModel* selection_model)
{
    if (!selection_model || selection_model == _painted_selection) {
        QHeaderView::setSelectionModel(selection_model);
        return;
    }
    for (const QMetaObject::Connection& link : _selection_links) disconnect(link);
    _view_selection = selection_model;
    QAbstractItemModel* items = selection_model->model();
    QPointer<QItemSelectionModel> previous = _painted_selection;
    // Qt views reject a selection model built on a different item model, so the empty one is
    // reused only while the item model stays the same.
    if (!previous || previous->model() != items) {
        for (const QMetaObject::Connection& link : _model_links) disconnect(link);
        _model_links.clear();
        _painted_selection = new QItemSelectionModel(items, this);
        if (items) {
            // The summary depends on row and column counts as well as on the selection: with 3 of
            // 3 rows selected, inserting a fourth makes "all" false although the selected rows are
            // the same.
            const auto outdated = &TrackTableHeader::_selection_outdated;
            for (const auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved,
                                      &QAbstractItemModel::columnsInserted, &QAbstractItemModel::columnsRemoved})
                _model_links.push_back(connect(items, signal, this, outdated));
            _model_links.push_back(connect(items, &QAbstractItemModel::rowsMoved, this, outdated));
            _model_links.push_back(connect(items, &QAbstractItemModel::layoutChanged, this, outdated));
            _model_links.push_back(connect(items, &QAbstractItemModel::modelReset, this, outdated));
        }
    }
    _selection_links = {
        connect(selection_model, &QItemSelectionModel::selectionChanged, this, &TrackTableHeader::_selection_outdated),
        connect(selection_model, &QItemSelectionModel::modelChanged, this, &TrackTableHeader::_selection_outdated)};
    QHeaderView::setSelectionModel(_painted_selection);
    // Deleted only after the base has switched to the new model, so it is not left pointing at a
    // destroyed one.
    if (previous && previous != _painted_selection) previous->deleteLater();
    _selection_outdated();
}

// Only sets a flag and asks for a repaint, so a burst of signals costs one rebuild at the next
// query.
void TrackTableHeader::_selection_outdated()
{
    _summary_dirty = true;
    viewport()->update();
}

// Tells whether a whole section is selected, rebuilding the summary first if it is dirty. When the
// selection consists of full-width top-level ranges, one answer serves all columns, sparing a scan
// of the selection per column; otherwise Qt is asked section by section.
bool TrackTableHeader::_section_selected(int logical_index) const
{
    // Neighbour lookups pass -1 beyond the first and last section, which counts as not selected.
    if (logical_index < 0 || logical_index >= count() || !_view_selection) return false;
    if (_summary_dirty) {
        _summary_dirty = false;
        _summary = {};
        const QAbstractItemModel* items = _view_selection->model();
        const QItemSelection selection = _view_selection->selection();
        const int rows = items ? items->rowCount() : 0;
        const int last_column = items ? items->columnCount() - 1 : -1;
        std::vector<std::pair<int, int>> spans;
        spans.reserve(static_cast<std::size_t>(selection.size()));
        for (const QItemSelectionRange& range : selection) {
            // A single partial or nested range makes the shared answer invalid, so the scan stops
            // and the per-section queries take over.
            if (range.parent().isValid() || range.left() != 0 || range.right() != last_column) {
                _summary.whole_rows = false;
                break;
            }
            spans.emplace_back(range.top(), range.bottom());
        }
        if (_summary.whole_rows && !spans.empty()) {
            _summary.any = true;
            // Ranges come in no fixed order, and the sweep needs them by top row. With 6 rows, 4-5
            // and 0-3 sort to 0-3, 4-5 and cover up to 5, so all are selected; 0-1 and 3-5 stop at
            // 1 because row 2 is missing.
            std::sort(spans.begin(), spans.end());
            int covered_to = -1;  // rows 0 .. covered_to are selected
            for (const auto& [top, bottom] : spans)
                if (top <= covered_to + 1) covered_to = std::max(covered_to, bottom);
            // Without the rows > 0 test an empty model would count as fully selected, since -1 >=
            // -1 holds.
            _summary.all = rows > 0 && covered_to >= rows - 1;
        }
    }
    if (!_summary.whole_rows)
        return orientation() == Qt::Horizontal ? _view_selection->isColumnSelected(logical_index, rootIndex())
                                               : _view_selection->isRowSelected(logical_index, rootIndex());
    if (orientation() == Qt::Horizontal) return _summary.all;
    return _summary.any && _view_selection->isRowSelected(logical_index, rootIndex());
}

// Tells whether any part of a section is selected. It reads the summary only when that is current
// and never rebuilds it, so calling _section_selected first gives the quick path: a selected full
// row touches every column.
bool TrackTableHeader::_section_touched(int logical_index) const
{
    if (logical_index < 0 || logical_index >= count() || !_view_selection) return false;
    if (orientation() == Qt::Horizontal && !_summary_dirty && _summary.whole_rows) return _summary.any;
    return orientation() == Qt::Horizontal ? _view_selection->columnIntersectsSelection(logical_index, rootIndex())
                                           : _view_selection->rowIntersectsSelection(logical_index, rootIndex());
}

void TrackTableHeader::initStyleOptionForIndex(QStyleOptionHeader* option, int logical_index) const
{
    QHeaderView::initStyleOptionForIndex(option, logical_index);
    if (!option || !sectionsClickable() || !highlightSections() || !_view_selection) return;
    // Against the empty selection the base sets Sunken for the pressed section alone, which
    // then takes no highlight of the selection.
    if (!(option->state & QStyle::State_Sunken)) {
        // Asked before _section_touched because this call refreshes the summary. On marks a
        // section touched by the selection, Sunken one wholly selected.
        const bool selected = _section_selected(logical_index);
        if (_section_touched(logical_index)) option->state |= QStyle::State_On;
        if (selected) option->state |= QStyle::State_Sunken;
    }
    // Neighbours are taken in visual order, since sections can be moved: with logical order 2, 0,
    // 1 on screen, the neighbours of 0 are 2 and 1. If neither is selected, the base's value
    // stays.
    const int visual = visualIndex(logical_index);
    const bool previous_selected = _section_selected(logicalIndex(visual - 1));
    const bool next_selected = _section_selected(logicalIndex(visual + 1));
    if (previous_selected && next_selected)
        option->selectedPosition = QStyleOptionHeader::NextAndPreviousAreSelected;
    else if (previous_selected)
        option->selectedPosition = QStyleOptionHeader::PreviousIsSelected;
    else if (next_selected)
        option->selectedPosition = QStyleOptionHeader::NextIsSelected;
}

void TrackTableHeader::paintEvent(QPaintEvent* event)
{
    // The base paints first, so the grip lies on top of the section.
    QHeaderView::paintEvent(event);
    const std::optional<double> boundary = _track_boundary_x();
    // No grip when the edge is scrolled out or at the very border: in a header 300 px wide it is
    // drawn for edges 2 to 298.
    if (!boundary || *boundary <= 1.0 || *boundary >= width() - 1) return;
    const int center_x = static_cast<int>(*boundary);
    const double center_y = height() / 2.0;

    // A scroll area's contents are painted on its viewport, so the painter opens there and not on
    // the header.
    QPainter painter(viewport());
    painter.setRenderHint(QPainter::Antialiasing);
    const GripLook& look = _track_boundary_hover ? NEAR_LOOK : AWAY_LOOK;

    painter.setPen(solid_pen(look.accent, look.edge_width));
    painter.drawLine(center_x, EDGE_LINE_INSET, center_x, height() - EDGE_LINE_INSET);

    const QRectF handle(center_x - HANDLE_HALF_WIDTH, center_y - HANDLE_HALF_HEIGHT, 2.0 * HANDLE_HALF_WIDTH,
                        2.0 * HANDLE_HALF_HEIGHT);
    // The fill covers the middle of the edge line drawn before it, so the line shows only above
    // and below the handle.
    painter.setBrush(QColor(QLatin1String(look.fill)));
    painter.drawRoundedRect(handle, HANDLE_CORNER, HANDLE_CORNER);
    painter.setPen(solid_pen(look.accent, INNER_OUTLINE_WIDTH));
    // The brush is still set, so this fills again and lays a thinner outline half a pixel inside
    // the first.
    painter.drawRoundedRect(handle.adjusted(0.5, 0.5, -0.5, -0.5), HANDLE_CORNER, HANDLE_CORNER);

    painter.setPen(solid_pen(ARROW_COLOUR, ARROW_WIDTH));
    const QPointF left_tip(center_x - ARROW_HALF_LENGTH, center_y);
    const QPointF right_tip(center_x + ARROW_HALF_LENGTH, center_y);
    painter.drawLine(left_tip, right_tip);
    painter.drawLine(left_tip, QPointF(center_x - BARB_END, center_y - BARB_SPREAD));
    painter.drawLine(left_tip, QPointF(center_x - BARB_END, center_y + BARB_SPREAD));
    painter.drawLine(right_tip, QPointF(center_x + BARB_END, center_y - BARB_SPREAD));
    painter.drawLine(right_tip, QPointF(center_x + BARB_END, center_y + BARB_SPREAD));
}

}  // namespace widgets
