// The track table: file drops, horizontal drag-panning with a glide, selection memory.
#include "widgets/widgets.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFocusEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMimeData>
#include <QMouseEvent>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTimer>
#include <QWheelEvent>

#include "base/numeric.h"

namespace widgets {

namespace {

// A move whose vertical travel exceeds this many times its horizontal travel is a vertical
// gesture (drag selection, vertical scroll), never a pan.
constexpr double VERTICAL_CANCEL_RATIO = 1.2;
// Velocity samples: at most this many, cut to the last window, but never fewer than two.
constexpr std::size_t MAX_VELOCITY_SAMPLES = 12;
constexpr double VELOCITY_WINDOW_SECONDS = 0.14;
// Samples closer together than this measure no speed.
constexpr double MIN_SAMPLE_SPAN_SECONDS = 0.0001;
// A glide step uses the real elapsed time, bounded so the first step moves and a stalled
// event loop causes at most a 50 ms jump.
constexpr double MIN_STEP_SECONDS = 0.001;
constexpr double MAX_STEP_SECONDS = 0.05;
// Below this speed, px/s, the glide no longer visibly moves and ends.
constexpr double STOP_VELOCITY = 15.0;

double steady_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool carries_urls(const QMimeData* mime) { return mime != nullptr && mime->hasUrls(); }

int rounded(double value) { return static_cast<int>(numeric::round_half_even(value)); }

}  // namespace

DropTable::DropTable(int rows, int columns) : QTableWidget(rows, columns, nullptr), _clock(steady_seconds)
{
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);

    _momentum_timer = new QTimer(this);
    _momentum_timer->setTimerType(Qt::PreciseTimer);
    _momentum_timer->setInterval(FRAME_INTERVAL);
    _momentum_timer->setSingleShot(false);
    connect(_momentum_timer, &QTimer::timeout, this, &DropTable::_advance_momentum);

    // Any user action on the scroll bar takes over from a glide. setValue (pan, glide) does
    // not trigger these.
    connect(horizontalScrollBar(), &QScrollBar::sliderPressed, this, &DropTable::cancel_momentum);
    connect(horizontalScrollBar(), &QScrollBar::actionTriggered, this, [this](int) { cancel_momentum(); });

    // A change the toolkit reports while a candidate waits (its drag selection below the
    // threshold) is one the window has heard; a pan that silently puts the old selection
    // back must then tell it again.
    connect(this, &QTableWidget::itemSelectionChanged, this, [this] {
        if (_pan_candidate && !_panning) _candidate_reported_change = true;
    });
}

void DropTable::cancel_momentum()
{
    _momentum_timer->stop();
    _momentum_velocity = 0.0;
}

void DropTable::set_clock(MonotonicClock clock) { _clock = clock ? std::move(clock) : MonotonicClock(steady_seconds); }

double DropTable::_now() const { return _clock(); }

// ---------------------------------------------------------------------------------------
// Pointer gesture

void DropTable::mousePressEvent(QMouseEvent* event)
{
    cancel_momentum();
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    const bool can_pan = event->button() == Qt::LeftButton && _horizontal_overflow() &&
                         !(modifiers & (Qt::ControlModifier | Qt::ShiftModifier));
    if (!can_pan) {
        // Another button during a candidate ends it; its silent change must not be lost.
        if (_pan_candidate && !_panning) _report_unrestored_selection_change();
        _pan_candidate = false;
        _panning = false;
        _candidate_changed_selection = false;
        QTableWidget::mousePressEvent(event);
        return;
    }

    _pan_candidate = true;
    _panning = false;
    _candidate_reported_change = false;
    _press_x = event->position().x();
    _press_y = event->position().y();
    _press_scroll = horizontalScrollBar()->value();
    _remember_selection();
    _velocity_samples.clear();
    _record_velocity_sample(_press_x);
    {
        // The press may still become a pan, which puts the old selection back: keep the
        // window from hearing of a selection that may not last.
        const QSignalBlocker blocker(selectionModel());
        QTableWidget::mousePressEvent(event);
        _candidate_changed_selection = _selected_rows() != _selection_rows_before_pan;
    }
    // The view repaints selection changes from the model's signals, which were silent.
    _repaint_selection();
}

void DropTable::mouseMoveEvent(QMouseEvent* event)
{
    if (!_pan_candidate || !(event->buttons() & Qt::LeftButton)) {
        QTableWidget::mouseMoveEvent(event);
        return;
    }
    const double delta_x = event->position().x() - _press_x;
    const double delta_y = event->position().y() - _press_y;
    if (!_panning && std::abs(delta_y) > VERTICAL_CANCEL_RATIO * std::abs(delta_x)) {
        // From here on the gesture is the toolkit's; the press's selection stands.
        _pan_candidate = false;
        _report_unrestored_selection_change();
        QTableWidget::mouseMoveEvent(event);
        return;
    }
    if (!_panning && std::abs(delta_x) >= DRAG_THRESHOLD) {
        _panning = true;
        // The base class will not see this press's release: end its drag selection and
        // auto-scroll now, or it would go on selecting and scrolling after the pan.
        stopAutoScroll();
        setState(QAbstractItemView::NoState);
        _restore_selection_after_pan();
        _candidate_changed_selection = false;
        if (_candidate_reported_change) {
            _candidate_reported_change = false;
            emit itemSelectionChanged();
        }
        viewport()->setCursor(Qt::ClosedHandCursor);
    }
    if (_panning) {
        horizontalScrollBar()->setValue(_press_scroll - rounded(delta_x));
        _record_velocity_sample(event->position().x());
        event->accept();
        return;
    }
    QTableWidget::mouseMoveEvent(event);
}

void DropTable::mouseReleaseEvent(QMouseEvent* event)
{
    const bool was_panning = _panning;
    if (was_panning && event->button() == Qt::LeftButton) {
        _record_velocity_sample(event->position().x());
        const double velocity = _release_velocity();
        _restore_selection_after_pan();
        _pan_candidate = false;
        _panning = false;
        _candidate_changed_selection = false;
        viewport()->setCursor(_horizontal_overflow() ? Qt::OpenHandCursor : Qt::ArrowCursor);
        event->accept();
        _start_momentum(velocity);
        return;
    }
    _pan_candidate = false;
    _panning = false;
    QTableWidget::mouseReleaseEvent(event);
    // A click's press changed the selection silently: report it now, once.
    _report_unrestored_selection_change();
}

void DropTable::mouseDoubleClickEvent(QMouseEvent* event)
{
    cancel_momentum();
    if (_pan_candidate && !_panning) _report_unrestored_selection_change();
    _pan_candidate = false;
    _panning = false;
    QTableWidget::mouseDoubleClickEvent(event);
}

void DropTable::wheelEvent(QWheelEvent* event)
{
    cancel_momentum();
    QTableWidget::wheelEvent(event);
}

void DropTable::enterEvent(QEnterEvent* event)
{
    if (!_panning) viewport()->setCursor(_horizontal_overflow() ? Qt::OpenHandCursor : Qt::ArrowCursor);
    QTableWidget::enterEvent(event);
}

void DropTable::leaveEvent(QEvent* event)
{
    if (!_panning) viewport()->unsetCursor();
    QTableWidget::leaveEvent(event);
}

void DropTable::focusOutEvent(QFocusEvent* event)
{
    cancel_momentum();
    if (_pan_candidate && !_panning) _report_unrestored_selection_change();
    _pan_candidate = false;
    _panning = false;
    viewport()->unsetCursor();
    QTableWidget::focusOutEvent(event);
}

// ---------------------------------------------------------------------------------------
// Selection over filtered rows

std::vector<std::pair<int, int>> shown_row_runs(int first, int last, const std::function<bool(int row)>& hidden)
{
    std::vector<std::pair<int, int>> runs;
    int run_top = -1;
    for (int row = first; row <= last; ++row) {
        if (hidden(row)) {
            if (run_top >= 0) runs.emplace_back(run_top, row - 1);
            run_top = -1;
        } else if (run_top < 0) {
            run_top = row;
        }
    }
    if (run_top >= 0) runs.emplace_back(run_top, last);
    return runs;
}

std::vector<std::pair<int, int>> merged_row_runs(std::vector<int> rows)
{
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    std::vector<std::pair<int, int>> runs;
    for (const int row : rows) {
        if (!runs.empty() && runs.back().second + 1 == row)
            runs.back().second = row;
        else
            runs.emplace_back(row, row);
    }
    return runs;
}

std::vector<int> fully_selected_rows(const QItemSelection& selection, int columns)
{
    struct Stretch {
        int row, left, right;
    };
    std::vector<Stretch> stretches;
    for (const QItemSelectionRange& range : selection) {
        if (!range.isValid() || range.parent().isValid()) continue;
        for (int row = range.top(); row <= range.bottom(); ++row)
            stretches.push_back({row, range.left(), range.right()});
    }
    std::sort(stretches.begin(), stretches.end(),
              [](const Stretch& a, const Stretch& b) { return a.row != b.row ? a.row < b.row : a.left < b.left; });
    std::vector<int> rows;
    for (std::size_t i = 0; i < stretches.size();) {
        const int row = stretches[i].row;
        // Columns 0 .. covered-1 are selected so far; a gap ends the row's chance.
        int covered = 0;
        for (; i < stretches.size() && stretches[i].row == row; ++i)
            if (stretches[i].left <= covered) covered = std::max(covered, stretches[i].right + 1);
        if (columns > 0 && covered >= columns) rows.push_back(row);
    }
    return rows;
}

namespace {

// The toolkit's own selection covers every row between two ends, hidden ones included. The
// narrowing below assumes what the track table is: whole rows, rows in model order, no spans
// (the table never sets one).
bool selects_shown_rows_only(const QTableWidget& table)
{
    return table.selectionBehavior() == QAbstractItemView::SelectRows && table.selectionModel() != nullptr &&
           !table.verticalHeader()->sectionsMoved() && table.columnCount() > 0;
}

// Up to this many ranges on both sides, the model's own replacement (its range-by-range
// difference) costs less than a second change would.
constexpr qsizetype DIRECT_REPLACE_MAX_RANGES = 64;

}  // namespace

void replace_selection(QItemSelectionModel& model, const QItemSelection& wanted)
{
    const QItemSelection current = model.selection();
    if (current == wanted) return;
    if (current.size() > DIRECT_REPLACE_MAX_RANGES || wanted.size() > DIRECT_REPLACE_MAX_RANGES) {
        if (!current.isEmpty()) model.clearSelection();
        // The ranges span every column already; widening them to rows would compare each with all.
        model.select(wanted, QItemSelectionModel::Select);
        return;
    }
    model.select(wanted, QItemSelectionModel::ClearAndSelect);
}

QItemSelection whole_rows(const QAbstractItemModel& model, const std::vector<std::pair<int, int>>& runs, int columns)
{
    QItemSelection selection;
    selection.reserve(static_cast<qsizetype>(runs.size()));
    for (const auto& [top, bottom] : runs)
        selection.append(QItemSelectionRange(model.index(top, 0), model.index(bottom, columns - 1)));
    return selection;
}

void DropTable::selectAll()
{
    const SelectionMode mode = selectionMode();
    if (!selects_shown_rows_only(*this) || (mode != ExtendedSelection && mode != MultiSelection)) {
        QTableWidget::selectAll();
        return;
    }
    auto runs = shown_row_runs(0, rowCount() - 1, [this](int row) { return isRowHidden(row); });
    // A row selected before the filter hid it keeps its place in the selection. The union is
    // made here and set whole: selecting over a selection of many ranges (every other row
    // clicked) makes the model compare and split the two range lists range by range.
    if (runs.size() != 1 || runs.front().first != 0 || runs.front().second != rowCount() - 1) {
        std::vector<int> rows = fully_selected_rows(selectionModel()->selection(), columnCount());
        for (const auto& [top, bottom] : runs)
            for (int row = top; row <= bottom; ++row) rows.push_back(row);
        runs = merged_row_runs(std::move(rows));
    }
    replace_selection(*selectionModel(), whole_rows(*model(), runs, columnCount()));
}

void DropTable::setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command)
{
    if (!selects_shown_rows_only(*this)) {
        QTableWidget::setSelection(rect, command);
        return;
    }
    // The ends as the toolkit finds them: the cells under the rectangle's leading-top and
    // trailing-bottom corners, both enabled, or no selection at all.
    const int left = std::min(rect.left(), rect.right());
    const int right = std::max(rect.left(), rect.right());
    const QModelIndex start = indexAt(QPoint(isRightToLeft() ? right : left, std::min(rect.top(), rect.bottom())));
    const QModelIndex end = indexAt(QPoint(isRightToLeft() ? left : right, std::max(rect.top(), rect.bottom())));
    if (!start.isValid() || !end.isValid() || !(start.flags() & Qt::ItemIsEnabled) ||
        !(end.flags() & Qt::ItemIsEnabled))
        return;
    const auto runs = shown_row_runs(std::min(start.row(), end.row()), std::max(start.row(), end.row()),
                                     [this](int row) { return isRowHidden(row); });
    selectionModel()->select(whole_rows(*model(), runs, columnCount()), command | QItemSelectionModel::Rows);
}

// ---------------------------------------------------------------------------------------
// Drops

void DropTable::dragEnterEvent(QDragEnterEvent* event)
{
    if (carries_urls(event->mimeData())) {
        event->acceptProposedAction();
        return;
    }
    QTableWidget::dragEnterEvent(event);
}

void DropTable::dragMoveEvent(QDragMoveEvent* event)
{
    if (carries_urls(event->mimeData())) {
        event->acceptProposedAction();
        return;
    }
    QTableWidget::dragMoveEvent(event);
}

void DropTable::dropEvent(QDropEvent* event)
{
    const QStringList paths = paths_from_drop(event);
    if (paths.isEmpty()) {
        QTableWidget::dropEvent(event);
        return;
    }
    emit files_dropped(paths);
    event->acceptProposedAction();
}

// ---------------------------------------------------------------------------------------
// Gesture steps

bool DropTable::_horizontal_overflow() const
{
    const QScrollBar* bar = horizontalScrollBar();
    return bar->maximum() > bar->minimum();
}

QList<int> DropTable::_selected_rows() const
{
    const std::vector<int> rows = fully_selected_rows(selectionModel()->selection(), columnCount());
    return QList<int>(rows.begin(), rows.end());
}

void DropTable::_remember_selection()
{
    _selection_rows_before_pan = _selected_rows();
    _current_row_before_pan = currentRow();
}

void DropTable::_restore_selection_after_pan()
{
    {
        QItemSelectionModel* selection = selectionModel();
        const QSignalBlocker blocker(selection);
        selection->clearSelection();
        const int row_count = rowCount();
        for (const int row : _selection_rows_before_pan) {
            if (row >= 0 && row < row_count) {
                selection->select(model()->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
            }
        }
        if (_current_row_before_pan >= 0 && _current_row_before_pan < row_count) {
            selection->setCurrentIndex(model()->index(_current_row_before_pan, std::max(0, currentColumn())),
                                       QItemSelectionModel::NoUpdate);
        }
    }
    _repaint_selection();
}

void DropTable::_repaint_selection()
{
    viewport()->update();
    horizontalHeader()->viewport()->update();
    verticalHeader()->viewport()->update();
}

void DropTable::_report_unrestored_selection_change()
{
    if (!_candidate_changed_selection) return;
    _candidate_changed_selection = false;
    emit itemSelectionChanged();
}

void DropTable::_record_velocity_sample(double x_position)
{
    const double now = _now();
    _velocity_samples.emplace_back(now, x_position);
    if (_velocity_samples.size() > MAX_VELOCITY_SAMPLES) _velocity_samples.pop_front();
    while (_velocity_samples.size() > 2 && _velocity_samples.front().first < now - VELOCITY_WINDOW_SECONDS) {
        _velocity_samples.pop_front();
    }
}

double DropTable::_release_velocity() const
{
    if (_velocity_samples.size() < 2) return 0.0;
    const auto& [oldest_time, oldest_x] = _velocity_samples.front();
    const auto& [newest_time, newest_x] = _velocity_samples.back();
    const double elapsed = newest_time - oldest_time;
    if (elapsed <= MIN_SAMPLE_SPAN_SECONDS) return 0.0;
    // Content follows the pointer: a pointer moving left raises the scroll value.
    return numeric::clip((oldest_x - newest_x) / elapsed, -MAX_VELOCITY, MAX_VELOCITY);
}

void DropTable::_start_momentum(double velocity)
{
    if (std::abs(velocity) < VELOCITY_THRESHOLD) {
        cancel_momentum();
        return;
    }
    _momentum_velocity = numeric::clip(velocity, -MAX_VELOCITY, MAX_VELOCITY);
    _momentum_position = horizontalScrollBar()->value();
    _momentum_last_time = _now();
    _momentum_timer->start();
    // The first step does not wait for the timer.
    _advance_momentum();
}

void DropTable::_advance_momentum()
{
    const double now = _now();
    const double elapsed = numeric::clip(now - _momentum_last_time, MIN_STEP_SECONDS, MAX_STEP_SECONDS);
    _momentum_last_time = now;
    QScrollBar* bar = horizontalScrollBar();
    const double proposed = _momentum_position + _momentum_velocity * elapsed;
    const double clamped = numeric::clip(proposed, bar->minimum(), bar->maximum());
    // The glide keeps its own fractional position, so slow speeds still move over steps.
    bar->setValue(rounded(clamped));
    _momentum_position = clamped;
    const bool at_outward_edge = (bar->value() >= bar->maximum() && _momentum_velocity > 0.0) ||
                                 (bar->value() <= bar->minimum() && _momentum_velocity < 0.0);
    if (clamped != proposed || at_outward_edge) {
        cancel_momentum();
        return;
    }
    const double frame_ratio = elapsed * 1000.0 / FRAME_INTERVAL;
    _momentum_velocity *= std::pow(FRICTION, frame_ratio);
    if (std::abs(_momentum_velocity) < STOP_VELOCITY) cancel_momentum();
}

}  // namespace widgets
