// The track table's view side: rows, sort, filter, selection and details, the context menu
// and reveal, column widths and order, and the window state.

#include <QAction>
#include <QComboBox>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFileInfo>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QHeaderView>
#include <QItemSelection>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QSettings>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <memory>
#include <span>

#include "shared/branding.h"
#include "widgets/widgets.h"
#include "window/deck_view.h"

namespace deck_view {

namespace {

// Fonts and brushes are shared by every cell; building them per cell dominates a large render.
struct RowLook {
    QFont bold{QStringLiteral("Segoe UI"), 14, QFont::Bold};
    QFont demi_bold{QStringLiteral("Segoe UI"), 14, QFont::DemiBold};
    QBrush text{QColor(QStringLiteral("#f2f5f7"))};
    QBrush energy{QColor(QStringLiteral("#ffe0a3"))};
    QBrush ambiguous{QColor(QStringLiteral("#e0c690"))};
    QBrush confident{QColor(QStringLiteral("#b8c7d9"))};
    QBrush transparent{QColor(QStringLiteral("#00000000"))};
    QBrush quality_low{QColor(QStringLiteral("#ff6b6b"))};
    QBrush quality_good{QColor(QStringLiteral("#72e2c2"))};
    QBrush quality_other{QColor(QStringLiteral("#aeb8c6"))};
    QBrush error{QColor(QStringLiteral("#ff8b8b"))};
};

const RowLook& row_look()
{
    static const RowLook look;
    return look;
}

// The face a column's cells are drawn in instead of the table's, or none: the energy and
// quality columns bold, the confidence column demi-bold. The rows and the column fit both
// follow it, so a column is measured in the face it shows.
const QFont* column_face(const RowLook& look, int column)
{
    if (column == 7 || column == 9) return &look.bold;
    if (column == 6) return &look.demi_bold;
    return nullptr;
}

// The TRACK item also carries the folded search text of its record (file name, key, code,
// codec, quality label), made when the row is drawn: a filter keystroke then only compares.
constexpr int SEARCH_TEXT_ROLE = Qt::UserRole + 2;

// Up to this many runs of removed rows go one by one: each costs a shift of the rows below it
// (a few ms among 20 000 rows with a search hiding some), about what one move of all rows
// costs for eight.
constexpr std::size_t FEW_REMOVED_RUNS = 8;

// Below this many rows the model's sort moves them all in a few milliseconds.
constexpr int FEW_ROWS_TO_SORT = 2000;

// Items of removed rows deleted per turn of the event loop: a removal of thousands of rows
// would otherwise spend tens of milliseconds freeing their texts, tooltips and looks in the
// turn that removes them.
constexpr std::size_t ITEMS_DELETED_PER_TURN = 4000;

// Owns items no table holds any more and deletes them a slice per turn, then itself; what is
// left goes with its parent.
class ItemDisposal : public QObject {
   public:
    ItemDisposal(QObject* parent, std::vector<std::unique_ptr<QTableWidgetItem>> items)
        : QObject(parent), items_(std::move(items))
    {
        QTimer::singleShot(0, this, &ItemDisposal::delete_slice);
    }

   private:
    void delete_slice()
    {
        const std::size_t keep = items_.size() - std::min(items_.size(), ITEMS_DELETED_PER_TURN);
        items_.resize(keep);
        if (items_.empty())
            deleteLater();
        else
            QTimer::singleShot(0, this, &ItemDisposal::delete_slice);
    }

    std::vector<std::unique_ptr<QTableWidgetItem>> items_;
};

void dispose_items_later(QObject* owner, std::vector<std::unique_ptr<QTableWidgetItem>> items)
{
    if (!items.empty()) new ItemDisposal(owner, std::move(items));
}

// Rows past the longest run of rows already in their order (rows just added, a few records
// that changed) are taken out and put back at their places, in at most FEW_REMOVED_RUNS
// blocks, each block one insert. The rows before them keep their items and need no move:
// the model's sort would move all 21 500 rows and their indexes for 1 500 new ones. False,
// with nothing changed, when the rows would need more blocks or are most of the table.
bool insert_trailing_rows_at_targets(QTableWidget& table, const std::vector<int>& targets)
{
    const int rows = static_cast<int>(targets.size());
    int kept = 1;
    while (kept < rows && targets[static_cast<std::size_t>(kept - 1)] < targets[static_cast<std::size_t>(kept)])
        ++kept;
    const int moving = rows - kept;
    if (rows < FEW_ROWS_TO_SORT || moving <= 0 || moving > rows / 2) return false;
    std::vector<int> by_target(static_cast<std::size_t>(moving));
    for (int i = 0; i < moving; ++i) by_target[static_cast<std::size_t>(i)] = kept + i;
    std::sort(by_target.begin(), by_target.end(), [&targets](int a, int b) {
        return targets[static_cast<std::size_t>(a)] < targets[static_cast<std::size_t>(b)];
    });
    std::vector<std::pair<int, int>> blocks;  // first target, row count
    for (const int row : by_target) {
        const int target = targets[static_cast<std::size_t>(row)];
        if (!blocks.empty() && blocks.back().first + blocks.back().second == target)
            ++blocks.back().second;
        else
            blocks.emplace_back(target, 1);
    }
    if (blocks.size() > FEW_REMOVED_RUNS) return false;
    const int columns = table.columnCount();
    std::vector<QTableWidgetItem*> items;
    items.reserve(static_cast<std::size_t>(moving) * static_cast<std::size_t>(columns));
    std::vector<char> hidden;
    hidden.reserve(static_cast<std::size_t>(moving));
    QAbstractItemModel& model = *table.model();
    {
        // The rows go and come back with the same items: no view needs to hear of each cell.
        const QSignalBlocker quiet(&model);
        for (const int row : by_target) {
            hidden.push_back(table.isRowHidden(row) ? 1 : 0);
            for (int column = 0; column < columns; ++column) items.push_back(table.takeItem(row, column));
        }
    }
    // The current cell follows its row as it would through the sort.
    const QModelIndex current = table.currentIndex();
    const int current_target =
        current.isValid() && current.row() >= kept ? targets[static_cast<std::size_t>(current.row())] : -1;
    model.removeRows(kept, moving);
    std::size_t next = 0;
    for (const auto& [first, count] : blocks) {
        model.insertRows(first, count);
        const QSignalBlocker quiet(&model);
        for (int row = first; row < first + count; ++row) {
            for (int column = 0; column < columns; ++column)
                table.setItem(row, column, items[next * static_cast<std::size_t>(columns) + static_cast<std::size_t>(column)]);
            if (hidden[next]) table.setRowHidden(row, true);
            ++next;
        }
    }
    if (current_target >= 0)
        table.selectionModel()->setCurrentIndex(model.index(current_target, current.column()),
                                                QItemSelectionModel::NoUpdate);
    return true;
}

// The (hidden) status cell of each row carries the row's place in the wanted order: the model's
// own sort then moves the rows' items, with their texts, tooltips and looks, to their places in
// one layout change, instead of every row being built again.
class OrderedItem : public QTableWidgetItem {
   public:
    static constexpr int TYPE = QTableWidgetItem::UserType + 1;
    OrderedItem() : QTableWidgetItem(TYPE) {}
    bool operator<(const QTableWidgetItem& other) const override
    {
        if (other.type() != TYPE) return QTableWidgetItem::operator<(other);
        return rank < static_cast<const OrderedItem&>(other).rank;
    }
    int rank = 0;
};

// The TRACK cell keeps its row's path key and folded search text as plain members too, so a
// filter pass reads them directly rather than through a search of the item's role list and
// two variant copies per row. The roles read as before.
class TrackNameItem : public QTableWidgetItem {
   public:
    static constexpr int TYPE = QTableWidgetItem::UserType + 2;
    TrackNameItem() : QTableWidgetItem(TYPE) {}
    QVariant data(int role) const override
    {
        if (role == SEARCH_TEXT_ROLE) return search_text.isNull() ? QVariant() : QVariant(search_text);
        return QTableWidgetItem::data(role);
    }
    void setData(int role, const QVariant& value) override
    {
        // Never shown, so no view needs to hear of it.
        if (role == SEARCH_TEXT_ROLE) {
            search_text = value.toString();
            return;
        }
        QTableWidgetItem::setData(role, value);
        if (role == Qt::UserRole) key = value.toString();
    }
    QString key;
    QString search_text;
};

QTableWidgetItem* new_cell_item(int column)
{
    if (column == STATUS_COLUMN_INDEX) return new OrderedItem();
    if (column == TRACK_COLUMN_INDEX) return new TrackNameItem();
    return new QTableWidgetItem();
}

// Suspends painting of a widget for a scope, resumed on every way out. A table whose updates
// are off also skips the per-row position work of hiding rows and the repaint of each changed
// cell; it lays out and paints once when updates come back. Nested holds resume only at the
// outermost one.
class UpdatesSuspended {
   public:
    explicit UpdatesSuspended(QWidget* widget) : widget_(widget), was_enabled_(widget->updatesEnabled())
    {
        if (was_enabled_) widget_->setUpdatesEnabled(false);
    }
    ~UpdatesSuspended()
    {
        if (was_enabled_) widget_->setUpdatesEnabled(true);
    }
    UpdatesSuspended(const UpdatesSuspended&) = delete;
    UpdatesSuspended& operator=(const UpdatesSuspended&) = delete;

   private:
    QWidget* widget_;
    bool was_enabled_;
};

// The width the style asks for a cell of `table` showing `text` in `font`: the sheet's item
// padding, the style's text margins and the text, as the row delegate's size hint has it.
int cell_width_for(const QTableWidget& table, const QFont& font, const QString& text)
{
    QStyleOptionViewItem option;
    option.initFrom(&table);
    option.widget = &table;
    option.font = font;
    option.fontMetrics = QFontMetrics(font);
    option.features = QStyleOptionViewItem::HasDisplay;
    option.text = text;
    option.displayAlignment = Qt::AlignCenter;
    option.textElideMode = Qt::ElideNone;
    return table.style()->sizeFromContents(QStyle::CT_ItemViewItem, &option, QSize(), &table).width();
}

// The width column `column` needs for the widest text its cells can show, in the font its
// cells are drawn with at the current zoom (the table's, or the row look's faces over it).
int cell_text_need(const QTableWidget& table, int column)
{
    const QStringList texts = fixed_column_sample_texts(column);
    if (texts.isEmpty()) return 0;
    const RowLook& look = row_look();
    QFont font = table.font();
    if (const QFont* face = column_face(look, column)) {
        font = face->resolve(table.font());
    } else if (column == CAMELOT_COLUMN_INDEX) {
        // The chip: its own face and size, inset from the cell's text area (the padding of an
        // empty cell less the style's text margins), its text a little clear of the border.
        QFont chip = font;
        chip.setFamily(QStringLiteral("Segoe UI"));
        chip.setPixelSize(widgets::TrackTableItemDelegate::CHIP_FONT_PIXEL_SIZE);
        chip.setWeight(QFont::Bold);
        const int margins = 2 * (table.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &table) + 1);
        const int padding = std::max(0, cell_width_for(table, font, QString()) - margins);
        const QFontMetricsF metrics(chip);
        double widest = 0.0;
        for (const QString& text : texts) widest = std::max(widest, metrics.horizontalAdvance(text));
        return static_cast<int>(std::ceil(widest)) + padding + 2 * widgets::TrackTableItemDelegate::CHIP_MARGIN_X +
               2 * widgets::TrackTableItemDelegate::CHIP_BORDER_WIDTH + 4;
    }
    int widest = 0;
    for (const QString& text : texts) widest = std::max(widest, cell_width_for(table, font, text));
    return widest;
}

}  // namespace

// ======================================================================================
// Rows
// ======================================================================================

QString DeckView::_format_bpm(std::optional<double> value)
{
    return format_bpm_text(value);
}
QString DeckView::_format_duration(std::optional<double> seconds)
{
    return format_duration(seconds);
}
QString DeckView::_format_added_date(double timestamp)
{
    return format_added_date(timestamp);
}

QString DeckView::_row_key(int row) const
{
    if (!table) return {};
    const QTableWidgetItem* item = table->item(row, TRACK_COLUMN_INDEX);
    if (item && item->type() == TrackNameItem::TYPE) return static_cast<const TrackNameItem*>(item)->key;
    return item ? item->data(Qt::UserRole).toString() : QString();
}

void DeckView::_append_row(const models::TrackResult& result)
{
    const int row = table->rowCount();
    table->insertRow(row);
    row_by_path.insert(qs(result.path), row);
    for (int column = 0; column < table->columnCount(); ++column) table->setItem(row, column, new_cell_item(column));
    _render_row(row, result);
}

void DeckView::_append_rows(std::span<const QString> keys, std::span<const char> present)
{
    std::vector<std::size_t> wanted;
    wanted.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (results.contains(keys[i]) && !row_by_path.contains(keys[i])) wanted.push_back(i);
    if (wanted.empty()) return;
    UpdatesSuspended suspended(table);
    int row = table->rowCount();
    // One insert for the whole batch: every insert makes the view lay its rows out again.
    table->setRowCount(row + static_cast<int>(wanted.size()));
    std::array<QTableWidgetItem*, TABLE_COLUMN_COUNT> items{};
    for (const std::size_t i : wanted) {
        const models::TrackResult& result = *results.find(keys[i]);
        row_by_path.insert(keys[i], row);
        // Filled before they join the table, each item is one change instead of one per field.
        for (int column = 0; column < TABLE_COLUMN_COUNT; ++column) items[column] = new_cell_item(column);
        _fill_row_items(items, result, i < present.size() ? std::optional<bool>(present[i] != 0) : std::nullopt);
        for (int column = 0; column < TABLE_COLUMN_COUNT; ++column) table->setItem(row, column, items[column]);
        ++row;
    }
}

void DeckView::_append_missing_rows()
{
    QStringList keys;
    for (const auto& entry : results.entries())
        if (!row_by_path.contains(entry.first)) keys << entry.first;
    _append_rows({keys.constData(), static_cast<std::size_t>(keys.size())});
}

std::vector<int> DeckView::_place_rows_in_record_order()
{
    _append_missing_rows();
    const int rows = table->rowCount();
    std::vector<int> targets;
    // Each row's entry in row_by_path, by the row's place before the move, while every row is
    // found there: its new place is then written straight in (a second look-up of every key
    // after the move cost a sort of 21 500 rows some 7 ms). No key comes or goes meanwhile.
    std::vector<QHash<QString, int>::iterator> entries_of_rows;
    if (row_by_path.size() == rows) {
        // Each row is found through the rows' own index, checked against its cell: the same
        // places as row_targets gives, without two lists and a map of every key.
        targets.assign(static_cast<std::size_t>(rows), -1);
        entries_of_rows.assign(static_cast<std::size_t>(rows), row_by_path.end());
        int next = 0;
        for (const auto& entry : results.entries()) {
            const auto row = row_by_path.find(entry.first);
            if (row == row_by_path.end() || *row < 0 || *row >= rows) continue;
            int& target = targets[static_cast<std::size_t>(*row)];
            if (target < 0 && _row_key(*row) == entry.first) {
                target = next++;
                entries_of_rows[static_cast<std::size_t>(*row)] = row;
            }
        }
        if (next < rows) entries_of_rows.clear();
        for (int& target : targets)
            if (target < 0) target = next++;
    } else {
        QStringList row_keys;
        row_keys.reserve(rows);
        for (int row = 0; row < rows; ++row) row_keys << _row_key(row);
        QStringList order;
        order.reserve(static_cast<qsizetype>(results.size()));
        for (const auto& entry : results.entries()) order << entry.first;
        targets = row_targets(row_keys, order);
    }
    bool moved = false;
    for (int row = 0; row < rows; ++row) {
        // Every row is made here, its status cell an OrderedItem.
        static_cast<OrderedItem*>(table->item(row, STATUS_COLUMN_INDEX))->rank = targets[static_cast<std::size_t>(row)];
        moved = moved || targets[static_cast<std::size_t>(row)] != row;
    }
    if (moved) {
        UpdatesSuspended suspended(table);
        if (!insert_trailing_rows_at_targets(*table, targets))
            table->model()->sort(STATUS_COLUMN_INDEX, Qt::AscendingOrder);
    }
    if (!entries_of_rows.empty()) {
        for (std::size_t row = 0; row < entries_of_rows.size(); ++row) *entries_of_rows[row] = targets[row];
        return targets;
    }
    // The rows keep their keys: their places are written over, with no new map to build.
    qsizetype found = 0;
    for (int row = 0; row < rows; ++row) {
        const QString key = _row_key(row);
        if (key.isEmpty()) continue;
        if (const auto it = row_by_path.find(key); it != row_by_path.end()) {
            *it = row;
            ++found;
        }
    }
    if (found == rows && row_by_path.size() == rows) return targets;
    row_by_path.clear();
    row_by_path.reserve(rows);
    for (int row = 0; row < rows; ++row)
        if (QString key = _row_key(row); !key.isEmpty()) row_by_path.insert(std::move(key), row);
    return targets;
}

void DeckView::_remove_table_rows(std::vector<int> rows)
{
    const auto runs = widgets::merged_row_runs(std::move(rows));
    if (runs.empty()) return;
    UpdatesSuspended suspended(table);
    QAbstractItemModel& model = *table->model();
    const int columns = table->columnCount();
    std::vector<std::unique_ptr<QTableWidgetItem>> taken;
    // A removal shifts every row below it, with its items, header section and hidden state:
    // run by run that is runs × rows, seconds for thousands of scattered rows. A few runs go
    // one by one, last first.
    if (runs.size() <= FEW_REMOVED_RUNS) {
        for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
            {
                // The rows go: no view needs to hear of their cells emptied first.
                const QSignalBlocker quiet(&model);
                for (int row = run->first; row <= run->second; ++row)
                    for (int column = 0; column < columns; ++column)
                        if (QTableWidgetItem* item = table->takeItem(row, column)) taken.emplace_back(item);
            }
            model.removeRows(run->first, run->second - run->first + 1);
        }
        dispose_items_later(this, std::move(taken));
        return;
    }
    // More runs: within the stretch from the first removed row to the last one, each kept row's
    // items move up to its new place, its hidden state with them; the removed rows then stand
    // as one block at the stretch's end and leave in one removal, which shifts the rows below
    // as a whole. The model's sort over the rows' ranks moved every row of the table instead,
    // and carried each hidden row's header section through a persistent index of its own:
    // 200 ms with a search that shows few of 20 000 rows.
    const int last = runs.back().second;
    const QModelIndex current = table->currentIndex();
    int current_target = -1;
    int next = runs.front().first;
    {
        const QSignalBlocker quiet(&model);
        auto run = runs.begin();
        for (int row = next; row <= last; ++row) {
            while (run->second < row) ++run;
            if (run->first <= row) {
                for (int column = 0; column < columns; ++column)
                    if (QTableWidgetItem* item = table->takeItem(row, column)) taken.emplace_back(item);
                continue;
            }
            // Every row above has been emptied or moved up already: the new place is free.
            const int target = next++;
            if (current.isValid() && current.row() == row) current_target = target;
            for (int column = 0; column < columns; ++column)
                if (QTableWidgetItem* item = table->takeItem(row, column)) table->setItem(target, column, item);
            const bool hide = table->isRowHidden(row);
            if (table->isRowHidden(target) != hide) table->setRowHidden(target, hide);
        }
    }
    model.removeRows(next, last - next + 1);
    // The current cell follows its row, as it would through a sort.
    if (current_target >= 0)
        table->selectionModel()->setCurrentIndex(model.index(current_target, current.column()),
                                                 QItemSelectionModel::NoUpdate);
    dispose_items_later(this, std::move(taken));
}

void DeckView::_renew_item_places(int first_row, int last_row)
{
    const int columns = table->columnCount();
    first_row = std::max(first_row, 0);
    last_row = std::min(last_row, table->rowCount() - 1);
    if (first_row > last_row) return;
    // The same item back in the same cell changes nothing anyone sees: the model stays silent.
    const QSignalBlocker quiet(table->model());
    for (int row = first_row; row <= last_row; ++row)
        for (int column = 0; column < columns; ++column)
            if (QTableWidgetItem* item = table->takeItem(row, column)) table->setItem(row, column, item);
}

void DeckView::_select_keys(const QStringList& keys)
{
    std::vector<int> rows;
    rows.reserve(static_cast<std::size_t>(keys.size()));
    for (const QString& key : keys)
        if (const auto row = row_by_path.constFind(key); row != row_by_path.constEnd()) rows.push_back(*row);
    // Every row selected: the one range a select-all makes.
    widgets::replace_selection(
        *table->selectionModel(),
        widgets::whole_rows(*table->model(), widgets::merged_row_runs(std::move(rows)), table->columnCount()));
}

void DeckView::_render_row_of(const QString& key, const models::TrackResult& result)
{
    if (const auto row = row_by_path.constFind(key); row != row_by_path.constEnd()) _render_row(*row, result);
}

void DeckView::_render_row(int row, const models::TrackResult& result)
{
    // After a sort each change of an item would first look for it among all items.
    _renew_item_places(row, row);
    std::array<QTableWidgetItem*, TABLE_COLUMN_COUNT> items{};
    for (int column = 0; column < TABLE_COLUMN_COUNT; ++column) items[column] = table->item(row, column);
    _fill_row_items(items, result);
    if (!_defer_row_filter) _refilter_row(row);
    // The detail card follows every change of the track it shows.
    if (!_details_key.isEmpty() && _details_key == qs(result.path)) _show_details(result);
}

void DeckView::_fill_row_items(const std::array<QTableWidgetItem*, TABLE_COLUMN_COUNT>& items,
                               const models::TrackResult& result, std::optional<bool> known_present) const
{
    const RowLook& look = row_look();
    const QString key = qs(result.path);
    const bool present = known_present ? *known_present : is_existing_regular_file(result.path);
    const QString file_name = display_file_name(result.path);
    const QString missing_note =
        present ? QString()
                : QStringLiteral(
                      "\n⚠ Cảnh báo: không tìm thấy file ở đường dẫn đã lưu. Chọn Tìm lại file để liên kết "
                      "đúng file trên máy.");
    const QString status = qs(result.status);
    const bool analyzed = result.analyzed();
    const QString musical_key = qs(result.musical_key);
    const QString camelot = qs(result.camelot);
    const QString duration = _format_duration(result.duration);

    QString confidence_line = result.confidence
                                  ? QStringLiteral("Confidence: ") + confidence_percent(*result.confidence) + u'%'
                                  : QStringLiteral("Confidence: chưa có");
    if (result.confidence && result.key_ambiguous) confidence_line += QStringLiteral(" · Ambiguous");
    const QString error = record_error_line(result.error);
    const QString track_tooltip = file_name + u'\n' + key + u'\n' + QStringLiteral("Trạng thái: ") + status + u'\n' +
                                  (error.isEmpty() ? QString() : error + u'\n') + QStringLiteral("Ngày thêm: ") +
                                  _format_added_date(result.added_at) + missing_note + u'\n' + confidence_line + u'\n' +
                                  QStringLiteral("Engine: ") + qs(result.analysis_engine_version);

    const ProgressCell progress = progress_cell(analyzed, _analysis_queue->active_workers.contains(key), result.error);
    const std::array<QString, TABLE_COLUMN_COUNT> texts{
        status,
        shown_file_name(file_name, present),
        progress.text,
        _format_bpm(result.bpm),
        musical_key.isEmpty() ? QStringLiteral("—") : musical_key,
        camelot.isEmpty() ? QStringLiteral("—") : camelot,
        confidence_text(result.confidence),
        _format_energy_display(result.energy),
        duration,
        qs(result.quality.indicator()),
    };
    // Each cell's value is chosen whole before it is set: setting a cell to one value and then
    // to another would report two changes of an unchanged row on every render.
    std::array<QString, TABLE_COLUMN_COUNT> tooltips{
        result.error.empty() ? QStringLiteral("Trạng thái: ") + status : qs(result.error),
        track_tooltip,
        progress.tooltip,
        bpm_tooltip(result.bpm_note),
        QStringLiteral("Musical Key: ") + (musical_key.isEmpty() ? QStringLiteral("chưa có") : musical_key),
        QStringLiteral("Deckmark: ") + (camelot.isEmpty() ? QStringLiteral("chưa có") : camelot),
        confidence_tooltip(result.confidence),
        energy_tooltip(result.energy),
        QStringLiteral("Thời lượng: ") + duration,
        qs(result.quality.tooltip()),
    };
    for (QString& tooltip : tooltips) tooltip = plain_tooltip(tooltip);

    std::array<QBrush, TABLE_COLUMN_COUNT> foregrounds;
    foregrounds.fill(look.text);
    if (!result.error.empty()) foregrounds[STATUS_COLUMN_INDEX] = look.error;
    if (progress.failed) foregrounds[PROGRESS_COLUMN_INDEX] = look.error;
    foregrounds[6] = result.key_ambiguous ? look.ambiguous : look.confident;
    foregrounds[7] = look.energy;
    const std::string quality_status = result.quality.quality_status();
    foregrounds[9] = quality_status == "low"    ? look.quality_low
                     : quality_status == "good" ? look.quality_good
                                                : look.quality_other;
    QBrush chip_background = look.transparent;
    const bool chip = !camelot.isEmpty();
    if (chip) {
        const auto [background, foreground] = camelot_chip_palette(camelot);
        chip_background = background;
        foregrounds[CAMELOT_COLUMN_INDEX] = foreground;
    }

    for (int column = 0; column < TABLE_COLUMN_COUNT; ++column) {
        QTableWidgetItem* item = items[column];
        if (!item) continue;
        item->setText(texts[column]);
        item->setData(Qt::UserRole, key);
        item->setToolTip(tooltips[column]);
        item->setForeground(foregrounds[column]);
        if (column >= 2) item->setTextAlignment(Qt::AlignCenter);
        if (column == TRACK_COLUMN_INDEX) item->setData(SEARCH_TEXT_ROLE, searchable_text(track_haystack(result)));
        if (const QFont* face = column_face(look, column)) {
            item->setFont(*face);
        } else if (column == CAMELOT_COLUMN_INDEX) {
            item->setBackground(chip_background);
            // The row delegate paints the code as a chip in these two colours.
            item->setData(widgets::TrackTableItemDelegate::CHIP_ROLE, chip);
        }
    }
}

void DeckView::_refilter_row(int row)
{
    const QString query = search_ui.search_input ? search_ui.search_input->text().trimmed() : QString();
    const bool low_only =
        search_ui.quality_filter_combo && search_ui.quality_filter_combo->currentData().toString() == u"low";
    if (query.isEmpty() && !low_only) return;
    // Only this row's texts changed: it alone is matched again, then the shown rows counted.
    const bool shown = _row_matches(row, searchable_text(query), low_only);
    if (table->isRowHidden(row) == shown) table->setRowHidden(row, !shown);
    _show_search_count();
}

void DeckView::_show_search_count()
{
    const int rows = table->rowCount();
    int visible = 0;
    for (int r = 0; r < rows; ++r)
        if (!table->isRowHidden(r)) ++visible;
    search_ui.search_count_label->setText(QString::number(visible) + QStringLiteral(" / ") + QString::number(rows) +
                                QStringLiteral(" bài"));
}

void DeckView::_refilter_rows()
{
    const QString query = search_ui.search_input ? search_ui.search_input->text().trimmed() : QString();
    // A render can change whether a row is low quality (a finished quality scan does), so
    // with the low-quality filter on the rows are filtered again even without a query.
    const bool low_only =
        search_ui.quality_filter_combo && search_ui.quality_filter_combo->currentData().toString() == u"low";
    if (!query.isEmpty() || low_only) filter_tracks(query);
}

// ======================================================================================
// Sorting
// ======================================================================================

void DeckView::_update_table_sort_indicators()
{
    if (!table) return;
    const table_columns::TableColumns& sort = *_table_columns;
    for (int column = 0; column < TABLE_COLUMN_COUNT; ++column) {
        QTableWidgetItem* item = table->horizontalHeaderItem(column);
        if (!item) continue;
        QString caption = qs(TABLE_HEADER_LABELS[column]);
        if (column == sort._table_sort_column)
            caption += sort._table_sort_descending ? QStringLiteral(" ▼") : QStringLiteral(" ▲");
        item->setText(caption);
    }
}

void DeckView::_sort_tracks(bool persist)
{
    // The selection goes with its rows to their new places: the rows' moves say where, with
    // no look-up of each selected key before and after (tens of ms with 20 000 selected).
    std::vector<int> selected_rows;
    if (table && table->selectionModel())
        selected_rows = widgets::fully_selected_rows(table->selectionModel()->selection(), table->columnCount());

    std::vector<const models::TrackResult*> records;
    records.reserve(results.size());
    for (const auto& entry : results.entries()) records.push_back(&entry.second);
    const std::vector<std::size_t> order =
        sorted_record_order(records, _table_columns->_table_sort_column, _table_columns->_table_sort_descending);
    results.reorder(order);
    {
        UpdatesSuspended suspended(table);
        // The rows move under an empty selection: the model would otherwise carry every
        // selected row through the move as a range of its own.
        if (!selected_rows.empty()) table->clearSelection();
        const std::vector<int> moves = _place_rows_in_record_order();
        std::erase_if(selected_rows, [&moves](int row) { return row < 0 || row >= static_cast<int>(moves.size()); });
        for (int& row : selected_rows) row = moves[static_cast<std::size_t>(row)];
    }
    // Every row selected: the one range a select-all makes.
    widgets::replace_selection(
        *table->selectionModel(),
        widgets::whole_rows(*table->model(), widgets::merged_row_runs(std::move(selected_rows)), table->columnCount()));
    filter_tracks(search_ui.search_input->text());
    if (persist) _save_history();
}

void DeckView::_handle_table_header_click(int logical_index)
{
    if (!is_sortable_column(logical_index)) return;
    table_columns::TableColumns& sort = *_table_columns;
    if (logical_index == sort._table_sort_column) {
        if (sort._sort_interaction_started) sort._table_sort_descending = !sort._table_sort_descending;
    } else {
        sort._table_sort_column = logical_index;
        sort._table_sort_descending = logical_index == TRACK_COLUMN_INDEX;
    }
    sort._sort_interaction_started = true;
    sort._save_table_sort_state();
    _update_table_sort_indicators();
    _sort_tracks(false);
    status_label->setText(QStringLiteral("Đã sắp xếp ") + qs(TABLE_HEADER_LABELS[logical_index]) +
                          QStringLiteral(" · ") +
                          (sort._table_sort_descending ? QStringLiteral("giảm dần") : QStringLiteral("tăng dần")));
}

void DeckView::sort_tracks(int /*index*/)
{
    if (results.empty()) return;
    table_columns::TableColumns& sort = *_table_columns;
    sort._table_sort_column = TRACK_COLUMN_INDEX;
    sort._table_sort_descending = actions_ui.sort_order_combo->currentIndex() == 0;
    sort._sort_interaction_started = true;
    sort._save_table_sort_state();
    _update_table_sort_indicators();
    _sort_tracks(true);
    status_label->setText(QStringLiteral("Đã sắp xếp: ") + (sort._table_sort_descending
                                                                ? QStringLiteral("mới thêm lên trên")
                                                                : QStringLiteral("cũ thêm lên trên")));
}

// ======================================================================================
// Filter
// ======================================================================================

bool DeckView::_row_matches(int row, const QString& needle, bool low_only) const
{
    // Nothing to match: every row shows, without a look-up of its record (every sort and
    // every hand-over of new files ends with this pass over all rows).
    if (needle.isEmpty() && !low_only) return true;
    const QTableWidgetItem* item = table->item(row, TRACK_COLUMN_INDEX);
    const auto* named = item && item->type() == TrackNameItem::TYPE ? static_cast<const TrackNameItem*>(item) : nullptr;
    const models::TrackResult* record =
        named ? results.find(named->key) : item ? results.find(item->data(Qt::UserRole).toString()) : nullptr;
    bool shown = !low_only || (record && record->quality.low_quality());
    if (shown && !needle.isEmpty()) {
        // The record's folded text as its last drawing made it; a row without a record is
        // matched by what its TRACK cell shows.
        if (!record)
            shown = searchable_text(item ? item->text() : QString()).contains(needle);
        else if (named)
            shown = named->search_text.contains(needle);
        else
            shown = item->data(SEARCH_TEXT_ROLE).toString().contains(needle);
    }
    return shown;
}

void DeckView::filter_tracks(const QString& query)
{
    if (!table) return;
    const QString needle = searchable_text(query.trimmed());
    const QString quality = search_ui.quality_filter_combo ? search_ui.quality_filter_combo->currentData().toString()
                                                           : QStringLiteral("all");
    const bool low_only = quality == u"low";
    const int rows = table->rowCount();
    int visible = 0;
    // Hiding rows of a shown table costs a position pass per row; suspended, the pass runs
    // once when updates come back.
    UpdatesSuspended suspended(table);
    for (int row = 0; row < rows; ++row) {
        const bool shown = _row_matches(row, needle, low_only);
        // Only real changes reach the header: re-hiding a hidden row still costs a relayout.
        if (table->isRowHidden(row) == shown) table->setRowHidden(row, !shown);
        if (shown) ++visible;
    }
    search_ui.search_count_label->setText(QString::number(visible) + QStringLiteral(" / ") + QString::number(rows) +
                                QStringLiteral(" bài"));
}

// ======================================================================================
// Selection and details
// ======================================================================================

QStringList DeckView::_selected_keys() const
{
    QStringList keys;
    if (!table || !table->selectionModel()) return keys;
    // selectedRows() tests every row against every range: a filtered select-all holds one range
    // per shown run, which made that quadratic.
    for (int row : widgets::fully_selected_rows(table->selectionModel()->selection(), table->columnCount())) {
        // The TRACK cell's own copy of the key: no look through its roles.
        QString key = _row_key(row);
        if (!key.isEmpty() && results.contains(key)) keys << std::move(key);
    }
    return keys;
}

std::vector<models::TrackResult> DeckView::_selected_results(bool analyzed_only) const
{
    std::vector<models::TrackResult> selected;
    for (const QString& key : _selected_keys()) {
        const models::TrackResult* record = results.find(key);
        if (analyzed_only && !record->analyzed()) continue;
        selected.push_back(*record);
    }
    return selected;
}

QString DeckView::_first_selected_key() const
{
    if (!table || !table->selectionModel()) return {};
    const QItemSelection selection = table->selectionModel()->selection();
    // The table selects whole rows: then the first selected row is the top of the highest
    // range, found without listing every selected row (a finished analysis asks, with every
    // row selected). Other ranges, or a first row without a record, take the full walk.
    const int last_column = table->columnCount() - 1;
    int top = -1;
    bool whole_rows_only = true;
    for (const QItemSelectionRange& range : selection) {
        if (range.left() != 0 || range.right() != last_column) whole_rows_only = false;
        if (top < 0 || range.top() < top) top = range.top();
    }
    if (top < 0) return {};
    if (whole_rows_only)
        if (QString key = _row_key(top); results.contains(key)) return key;
    for (int row : widgets::fully_selected_rows(selection, table->columnCount()))
        if (QString key = _row_key(row); results.contains(key)) return key;
    return {};
}

void DeckView::_selection_changed()
{
    // A select-all of 20 000 rows runs this too: while every row holds a listed record (the
    // map of rows names as many records as there are rows, and it names only listed ones),
    // the count is the number of selected rows and no row's key needs to be read.
    qsizetype count = 0;
    if (row_by_path.size() == table->rowCount() && static_cast<qsizetype>(results.size()) == table->rowCount())
        count = static_cast<qsizetype>(
            widgets::fully_selected_rows(table->selectionModel()->selection(), table->columnCount()).size());
    else
        count = _selected_keys().size();
    player_ui.selected_count_label->setText(QStringLiteral("Đã chọn: ") + QString::number(count) +
                                            QStringLiteral(" bài"));
    const bool enabled = count > 0 && _analysis_queue->active_workers.isEmpty();
    for (QPushButton* button : {lower_ui.batch_tag_button, lower_ui.batch_cover_button, lower_ui.batch_rename_button,
                                lower_ui.clear_selection_button})
        button->setEnabled(enabled);
    if (count > 0) show_selected_details();
}

void DeckView::show_selected_details()
{
    if (const QString key = _first_selected_key(); !key.isEmpty()) _show_details(*results.find(key));
}

void DeckView::_show_details(const models::TrackResult& r)
{
    _details_key = qs(r.path);
    detail_ui.track_title->setText(shown_file_name(display_file_name(r.path), is_existing_regular_file(r.path)));
    detail_ui.track_title->setToolTip(plain_tooltip(qs(r.path)));
    const QString camelot = qs(r.camelot);
    detail_ui.key_chip->setText(camelot.isEmpty() ? QStringLiteral("—") : camelot);
    detail_ui.key_chip->setToolTip(plain_tooltip(QStringLiteral("Deckmark: ") +
                                       (camelot.isEmpty() ? QStringLiteral("chưa có") : camelot) +
                                       QStringLiteral(" — màu sắc giúp nhận diện nhanh nhóm hòa âm.")));
    const QString musical_key = qs(r.musical_key);
    detail_ui.key_name->setText(musical_key.isEmpty() ? QStringLiteral("—") : musical_key);
    detail_ui.key_name->setToolTip(plain_tooltip(QStringLiteral("Musical Key: ") +
                                       (musical_key.isEmpty() ? QStringLiteral("chưa có") : musical_key) +
                                       QStringLiteral(".")));
    detail_ui.bpm_value->setText(_format_bpm(r.bpm));
    detail_ui.bpm_value->setToolTip(plain_tooltip(bpm_tooltip(r.bpm_note)));
    detail_ui.energy_value->setText(_format_energy_display(r.energy, true));
    detail_ui.energy_value->setToolTip(energy_tooltip(r.energy));
    detail_ui.confidence_value->setText(confidence_text(r.confidence));
    detail_ui.confidence_value->setToolTip(confidence_tooltip(r.confidence));
    sidebar_ui.camelot_wheel->set_current(camelot);
}

// ======================================================================================
// Context menu and reveal
// ======================================================================================

void DeckView::show_track_context_menu(const QPoint& position)
{
    // Its actions change the list, which the restore is still laying out.
    if (restoring()) return;
    const int row = table->rowAt(position.y());
    if (row < 0) return;
    if (!table->selectionModel()->isRowSelected(row, QModelIndex())) {
        table->clearSelection();
        table->selectRow(row);
    }

    QMenu menu(this);
    menu.setToolTipsVisible(true);
    struct Entry {
        QString caption;
        void (DeckView::*handler)();
    };
    const std::array<Entry, 17> entries{{
        {QStringLiteral("Mở thư mục chứa bài"), &DeckView::open_selected_folder},
        {QStringLiteral("Tìm lại file…"), &DeckView::relocate_selected_missing_file},
        {QStringLiteral("Tự động tìm file trong thư mục…"), &DeckView::relink_selected_missing_files},
        {QStringLiteral("Mở thư mục cũ"), &DeckView::open_old_selected_folder},
        {QStringLiteral("Lưu bản sao thành…"), &DeckView::save_selected_copy_as},
        {QStringLiteral("Sao chép bài tới thư mục…"), &DeckView::copy_selected_to_folder},
        {QStringLiteral("Di chuyển bài tới thư mục…"), &DeckView::move_selected_to_folder},
        {QStringLiteral("Phân tích lại nhạc"), &DeckView::reanalyze_selected},
        {QStringLiteral("Sửa tên bài…"), &DeckView::edit_selected_filename},
        {QStringLiteral("Sửa Key / BPM / Kivo Energy…"), &DeckView::edit_selected_tag},
        {QStringLiteral("Ghi lại tag (Re-tag)"), &DeckView::tag_selected},
        {QStringLiteral("Sửa TAG hàng loạt…"), &DeckView::batch_edit_tags},
        {QStringLiteral("Thay Cover hàng loạt…"), &DeckView::batch_change_cover},
        {QStringLiteral("Đổi tên hàng loạt…"), &DeckView::batch_rename},
        {QStringLiteral("Xóa khỏi danh sách app"), &DeckView::remove_selected_from_app},
        {QStringLiteral("Xóa toàn bộ tag…"), &DeckView::remove_all_tags_selected},
        {QStringLiteral("Xóa hẳn file khỏi máy…"), &DeckView::delete_selected_files},
    }};
    std::array<QAction*, 17> actions{};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i == 7 || i == 11 || i == 14) menu.addSeparator();
        actions[i] = menu.addAction(entries[i].caption);
    }
    actions[16]->setObjectName(QStringLiteral("dangerAction"));
    actions[16]->setToolTip(QStringLiteral("Xóa vĩnh viễn khỏi máy; thao tác này không thể hoàn tác."));

    const bool busy = !_analysis_queue->active_workers.isEmpty();
    const auto selected = _selected_results();
    for (int index : {7, 8, 9, 10, 11, 12, 13, 4, 5, 6, 14, 15, 16}) actions[index]->setEnabled(!busy);
    const bool missing = std::any_of(selected.begin(), selected.end(),
                                     [](const models::TrackResult& r) { return !is_existing_regular_file(r.path); });
    actions[1]->setEnabled(!busy && selected.size() == 1 && missing);
    actions[2]->setEnabled(!busy && missing);
    actions[3]->setEnabled(missing);
    actions[1]->setToolTip(QStringLiteral("Chọn đúng một file mới để thay cho file đang mất."));
    actions[2]->setToolTip(QStringLiteral("Quét một thư mục, lập chỉ mục một lần rồi ghép các file đang mất."));
    for (std::size_t i = 0; i < entries.size(); ++i) connect(actions[i], &QAction::triggered, this, entries[i].handler);
    if (_menu_runner) {
        _menu_runner(menu);
        return;
    }
    menu.exec(table->viewport()->mapToGlobal(position));
}

void DeckView::open_selected_folder()
{
    const auto selected = _selected_results();
    if (selected.empty()) return;
    const QString path = qs(selected.front().path);
    if (!QFileInfo::exists(path)) {
        _prompts.warning(this, QStringLiteral("Không tìm thấy file"), path);
        return;
    }
    const RevealOutcome outcome = _reveal_launcher(path);
    if (!outcome.started) _prompts.warning(this, QStringLiteral("Không mở được thư mục"), outcome.error);
}

RevealOutcome default_reveal_launcher(const QString& path)
{
#if !defined(Q_OS_MACOS) && !defined(Q_OS_WIN)
    // The desktop's file manager interface selects the file itself; the opener can only show
    // its folder. The call is asynchronous: the window does not wait for the file manager.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected() && bus.interface() &&
        bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.FileManager1"))) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
        call << QStringList{QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString()} << QString();
        if (bus.send(call)) return {true, {}};
    }
#endif
    const RevealCommand command = explorer_select_command(path);
    if (command.program.isEmpty() || !QFileInfo(command.program).isAbsolute())
        return {false, QStringLiteral("Không tìm thấy chương trình mở thư mục trên máy.")};
    QProcess process;
    process.setProgram(command.program);
    process.setArguments(command.arguments);
    QString error;
    if (!process.startDetached()) {
        error = process.errorString();
        if (error.isEmpty()) error = QStringLiteral("Không khởi chạy được ") + command.program;
        return {false, error};
    }
    return {true, {}};
}

// ======================================================================================
// Column widths and fitting
// ======================================================================================

int DeckView::_fit_table_columns()
{
    if (!table || _table_columns->_table_fit_guard) return 0;
    QHeaderView* header = table->horizontalHeader();
    QFont font = header->font();
    font.setPixelSize(12);
    font.setWeight(QFont::DemiBold);
    header->setFont(font);
    // The section right of TRACK also keeps its caption clear of the TRACK grip's handle,
    // which reaches into it; the caption is centred, so it gets the reach on both sides.
    const int after_track = header->logicalIndex(header->visualIndex(TRACK_COLUMN_INDEX) + 1);
    int fixed_sum = 0;
    for (const auto& fixed : TABLE_FIXED_COLUMN_WIDTHS) {
        int header_need = header->sectionSizeHint(fixed.column);
        if (fixed.column == after_track) header_need += 2 * widgets::TrackTableHeader::HANDLE_REACH;
        const int target = std::max({fixed.width, header_need, cell_text_need(*table, fixed.column)});
        if (table->columnWidth(fixed.column) != target) table->setColumnWidth(fixed.column, target);
        fixed_sum += table->columnWidth(fixed.column);
    }
    const auto track = fitted_track_width(table->viewport()->width(), fixed_sum, width());
    if (!track || table->columnWidth(TRACK_COLUMN_INDEX) == *track) return fixed_sum;
    QScopedValueRollback<bool> guard(_table_columns->_table_fit_guard, true);
    table->setColumnWidth(TRACK_COLUMN_INDEX, *track);
    return fixed_sum;
}

void DeckView::show_column_layout_menu(const QPoint& position)
{
    QHeaderView* header = table->horizontalHeader();
    QMenu menu(header);
    menu.setObjectName(QStringLiteral("columnLayoutMenu"));
    QAction* reset = menu.addAction(QStringLiteral("Khôi phục thứ tự cột"));
    reset->setToolTip(QStringLiteral("Đưa thứ tự và độ rộng cột về mặc định"));
    connect(reset, &QAction::triggered, this, &DeckView::reset_track_column_layout);
    if (_menu_runner) {
        _menu_runner(menu);
        return;
    }
    menu.exec(header->mapToGlobal(position));
}

void DeckView::reset_track_column_layout()
{
    _table_columns->reset_track_column_layout();
    _fit_table_columns();
    table->horizontalHeader()->viewport()->update();
    status_label->setText(QStringLiteral("Đã khôi phục thứ tự cột mặc định"));
}

// ======================================================================================
// Window state
// ======================================================================================

void DeckView::_save_window_state()
{
    _set_setting(WINDOW_GEOMETRY_SETTING, saveGeometry());
    _set_setting(WINDOW_STATE_SETTING, saveState());
    _set_setting(WINDOW_MAXIMIZED_SETTING, isMaximized());
    _set_setting(TABLE_HEADER_STATE_SETTING, table->horizontalHeader()->saveState());
    _set_setting(TABLE_WIDTH_SETTING, table->width());
    _set_setting(TABLE_COLUMN_WIDTHS_SETTING, _table_columns->_column_widths_text());
    settings->sync();
}

void DeckView::_restore_window_state()
{
    if (const auto geometry = table_columns::TableColumns::_settings_byte_array(_setting(WINDOW_GEOMETRY_SETTING)))
        if (!restoreGeometry(*geometry)) _remove_setting(WINDOW_GEOMETRY_SETTING);
    if (const auto state = table_columns::TableColumns::_settings_byte_array(_setting(WINDOW_STATE_SETTING)))
        if (!restoreState(*state)) _remove_setting(WINDOW_STATE_SETTING);
    const int w = std::max(minimumWidth(), width());
    const int h = std::max(minimumHeight(), height());
    if (w != width() || h != height()) resize(w, h);
    if (setting_enabled(_setting(WINDOW_MAXIMIZED_SETTING, false), false))
        setWindowState(windowState() | Qt::WindowMaximized);
}

}  // namespace deck_view
