// The table's stored column state without a window: a track table's header wired to the column
// state as the window wires it, over a settings map. What the user's drags and resizes store,
// what the program's own moves and widths leave alone, and what a start reads back.

#include "window/table_columns.h"

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QMap>
#include <QTableWidget>
#include <memory>

#include "support/qt_app.h"
#include "window/deck_view_rules.h"

namespace {

using deck_view::qs;

const QString ORDER = qs(deck_view::TABLE_COLUMN_ORDER_SETTING);
const QString WIDTHS = qs(deck_view::TABLE_COLUMN_WIDTHS_SETTING);
const QString TRACK_WIDTH = qs(deck_view::TRACK_COLUMN_WIDTH_KEY);
const QString CUSTOMIZED = qs(deck_view::TRACK_COLUMN_WIDTH_CUSTOMIZED_KEY);
const QString HEADER_STATE = qs(deck_view::TABLE_HEADER_STATE_SETTING);
const QString DEFAULT_ORDER = "status,track,progress,bpm,key,camelot,confidence,energy,duration,quality";

// A table of the window's ten columns (the first hidden), its header wired to the column state.
struct Table {
    QApplication& app = test_support::qt_app();  // before the table
    QMap<QString, QVariant> store;
    QTableWidget table{0, deck_view::TABLE_COLUMN_COUNT};
    std::unique_ptr<table_columns::TableColumns> columns;

    explicit Table(QMap<QString, QVariant> stored = {}) : store(std::move(stored))
    {
        table.setColumnHidden(0, true);
        table.horizontalHeader()->setSectionsMovable(true);
        table_columns::Settings settings;
        settings.value = [this](std::string_view key, const QVariant& fallback) {
            return store.value(qs(key), fallback);
        };
        settings.set_value = [this](std::string_view key, const QVariant& value) { store.insert(qs(key), value); };
        settings.remove = [this](std::string_view key) { store.remove(qs(key)); };
        columns = std::make_unique<table_columns::TableColumns>(std::move(settings));
        QHeaderView* header = table.horizontalHeader();
        columns->set_header(header);
    }
    // The window restores before it connects the slots: the restore's own moves reach none.
    void connect_slots()
    {
        QHeaderView* header = table.horizontalHeader();
        QObject::connect(header, &QHeaderView::sectionResized, &table, [this](int logical, int old_size, int size) {
            columns->_remember_track_column_width(logical, old_size, size);
        });
        QObject::connect(header, &QHeaderView::sectionMoved, &table, [this](int logical, int from, int to) {
            columns->_remember_track_column_order(logical, from, to);
        });
    }
    QString order() const { return columns->_current_track_column_order().join(u','); }
};

TEST(TableColumns, StoredOrderIsRestoredAndOnlyTheUsersMovesAreStored)
{
    const QString stored = "status,track,bpm,progress,key,camelot,confidence,energy,duration,quality";
    Table t({{ORDER, " status, track,bpm , progress,key,camelot,,confidence,energy,duration,quality"}});
    t.columns->_restore_track_column_layout(t.table.horizontalHeader());
    EXPECT_EQ(t.order(), stored);
    t.connect_slots();

    // A drag stores the new order; dragging back to the default order removes it.
    QHeaderView* header = t.table.horizontalHeader();
    header->moveSection(3, 2);
    EXPECT_EQ(t.order(), DEFAULT_ORDER);
    EXPECT_FALSE(t.store.contains(ORDER));
    header->moveSection(9, 1);
    EXPECT_EQ(t.store.value(ORDER).toString(),
              "status,quality,track,progress,bpm,key,camelot,confidence,energy,duration");

    // The reset's moves and widths are the program's: no order is stored, the TRACK width the
    // resize slot stored goes, and the width is no longer the user's.
    header->resizeSection(deck_view::TRACK_COLUMN_INDEX, 500);
    ASSERT_TRUE(t.columns->_track_width_user_set);
    t.columns->reset_track_column_layout();
    EXPECT_EQ(t.order(), DEFAULT_ORDER);
    EXPECT_FALSE(t.store.contains(ORDER));
    EXPECT_FALSE(t.store.contains(TRACK_WIDTH));
    EXPECT_FALSE(t.store.value(CUSTOMIZED).toBool());
    EXPECT_FALSE(t.columns->_track_width_user_set);
    EXPECT_EQ(header->sectionSize(deck_view::TRACK_COLUMN_INDEX), deck_view::TRACK_COLUMN_DEFAULT_WIDTH);
}

TEST(TableColumns, RefusedStoredLayoutsAreDroppedAndTheDefaultsKept)
{
    struct Case {
        const char* label;
        QVariant order;
        bool kept;  // stays in the store
    };
    const Case cases[] = {
        {"a key missing", "status,track,bpm,key,camelot,confidence,energy,duration,quality", false},
        {"a key twice", "status,track,bpm,key,camelot,confidence,energy,duration,quality,track", false},
        {"a key in capitals", "status,TRACK,progress,bpm,key,camelot,confidence,energy,duration,quality", false},
        {"nothing but separators", " , ,", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Table t({{ORDER, c.order}, {HEADER_STATE, QByteArray("not a header state")}});
        QHeaderView* header = t.table.horizontalHeader();
        t.columns->_restore_track_column_layout(header);
        EXPECT_EQ(t.order(), DEFAULT_ORDER);
        EXPECT_EQ(t.store.contains(ORDER), c.kept);
        EXPECT_FALSE(t.columns->_restore_track_table_header_state(header));
        EXPECT_FALSE(t.store.contains(HEADER_STATE));
    }
}

TEST(TableColumns, WidthsAreStoredOutsideTheFitAndReadBack)
{
    Table t;
    t.connect_slots();
    QHeaderView* header = t.table.horizontalHeader();

    // Only a TRACK width within the stored range is the user's; every resize stores the list.
    header->resizeSection(deck_view::TRACK_COLUMN_INDEX, 179);
    EXPECT_FALSE(t.store.contains(TRACK_WIDTH));
    EXPECT_FALSE(t.columns->_track_width_user_set);
    header->resizeSection(deck_view::TRACK_COLUMN_INDEX, 1200);
    EXPECT_EQ(t.store.value(TRACK_WIDTH).toInt(), 1200);
    EXPECT_TRUE(t.store.value(CUSTOMIZED).toBool());
    EXPECT_TRUE(t.columns->_track_width_user_set);
    header->resizeSection(3, 91);
    const QString widths = t.store.value(WIDTHS).toString();
    EXPECT_EQ(widths.split(u',').size(), deck_view::TABLE_COLUMN_COUNT);
    EXPECT_EQ(widths, t.columns->_column_widths_text());

    // The fit's TRACK width is not stored at all.
    t.store.clear();
    t.columns->_table_fit_guard = true;
    header->resizeSection(deck_view::TRACK_COLUMN_INDEX, 640);
    t.columns->_table_fit_guard = false;
    EXPECT_TRUE(t.store.isEmpty());

    // Read back into a new table: the hidden column keeps its hidden width, the fixed columns
    // are forced back to their widths afterwards.
    Table next({{WIDTHS, widths}});
    next.columns->_restore_track_column_widths();
    QHeaderView* restored = next.table.horizontalHeader();
    EXPECT_EQ(restored->sectionSize(deck_view::TRACK_COLUMN_INDEX), 1200);
    EXPECT_EQ(restored->sectionSize(3), 91);
    EXPECT_TRUE(restored->isSectionHidden(0));
    next.columns->_normalize_fixed_table_columns();
    for (const auto& fixed : deck_view::TABLE_FIXED_COLUMN_WIDTHS)
        EXPECT_EQ(restored->sectionSize(fixed.column), fixed.width) << fixed.column;
}

}  // namespace
