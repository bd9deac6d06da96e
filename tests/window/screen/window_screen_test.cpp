// Opens the real main window on an X server at two sizes and saves what it shows.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include "support/qt_app.h"
#include "widgets/widgets.h"
#include "window/deck_view.h"

namespace {

// Settings and data in `sandbox`, the application made, the screenshot folder ready; false
// when the application runs without a real display.
bool prepare(const QTemporaryDir& sandbox)
{
    qputenv("XDG_CONFIG_HOME", sandbox.path().toUtf8() + "/config");
    qputenv("XDG_DATA_HOME", sandbox.path().toUtf8() + "/data");
    qputenv("HOME", sandbox.path().toUtf8() + "/home");
    test_support::qt_app();
    QDir().mkpath(QStringLiteral(ZELVAR_SCREENSHOT_DIR));
    return QGuiApplication::platformName() != QStringLiteral("offscreen");
}

TEST(WindowScreen, RealWindowAtTwoSizes)
{
    QTemporaryDir sandbox;
    ASSERT_TRUE(prepare(sandbox));

    deck_view::DeckView view(sandbox.path() + QStringLiteral("/history.json"));
    QStringList files;
    for (int i = 0; i < 6; ++i) {
        const QString path = sandbox.path() + QStringLiteral("/Bài hát số %1 - Hà Nội.mp3").arg(i + 1);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
        files << path;
    }
    view.add_paths(files);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));

    const struct {
        const char* name;
        QSize size;
    } sizes[] = {{"window_1380x800.png", QSize(1380, 800)}, {"window_1900x1040.png", QSize(1900, 1040)}};
    for (const auto& shot : sizes) {
        view.resize(shot.size);
        QTest::qWait(400);  // the coalesced reflow runs 40 ms after the last resize; let it settle
        const QPixmap pixmap = view.grab();
        ASSERT_FALSE(pixmap.isNull());
        EXPECT_TRUE(pixmap.save(QStringLiteral(ZELVAR_SCREENSHOT_DIR "/") + QString::fromLatin1(shot.name)));
        // The sidebar follows the window: 304 px at 1380, 360 px from 1635.
        EXPECT_EQ(view.sidebar->width(), deck_view::sidebar_width_for_window(view.width()));
    }
    view.close();
}

// The key column of `rows` rows as the viewport shows it.
QImage key_column(const deck_view::DeckView& view, int rows)
{
    const QRect first = view.table->visualRect(view.table->model()->index(0, deck_view::CAMELOT_COLUMN_INDEX));
    const QRect last = view.table->visualRect(view.table->model()->index(rows - 1, deck_view::CAMELOT_COLUMN_INDEX));
    return view.table->viewport()->grab(first.united(last)).toImage().convertToFormat(QImage::Format_RGB32);
}

// The painted key chip against the label chip the table used to place in every key cell
// (the same style sheet, laid out by the view as a cell widget): same pixels, up to
// antialiasing of the rounded border and of the text.
TEST(WindowScreen, PaintedKeyChipMatchesTheLabelChip)
{
    QTemporaryDir sandbox;
    ASSERT_TRUE(prepare(sandbox));

    deck_view::DeckView view(sandbox.path() + QStringLiteral("/history.json"));
    // Both letters, one- and two-digit numbers, a track without a code and a selected row.
    const QStringList codes{"8A", "12B", "1A", "11B", "", "5A", "10A"};
    for (int i = 0; i < codes.size(); ++i) {
        const std::string path = sandbox.path().toStdString() + "/Bài " + std::to_string(i) + ".mp3";
        models::TrackResult r{.path = path, .original_path = path};
        r.added_at = 1.7e9 - i;
        r.camelot = codes[i].toStdString();
        r.musical_key = codes[i].isEmpty() ? "" : "A Minor";
        view.results.insert(QString::fromStdString(path), r);
    }
    view._rebuild_rows();
    view.table->selectRow(2);
    view.resize(1600, 900);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    view._perform_layout_reflow();
    view.table->doItemsLayout();
    const int rows = static_cast<int>(codes.size());
    const QImage painted = key_column(view, rows);
    const QPixmap painted_window = view.grab();

    // The label chip: the cell paints its text as a plain cell and a label covers it.
    for (int row = 0; row < rows; ++row) {
        QTableWidgetItem* item = view.table->item(row, deck_view::CAMELOT_COLUMN_INDEX);
        if (!item->data(widgets::TrackTableItemDelegate::CHIP_ROLE).toBool()) continue;
        item->setData(widgets::TrackTableItemDelegate::CHIP_ROLE, false);
        const QColor background = item->background().color();
        const QColor foreground = item->foreground().color();
        auto* label = new QLabel(item->text());
        label->setAlignment(Qt::AlignCenter);
        label->setAttribute(Qt::WA_TransparentForMouseEvents, true);
        label->setStyleSheet(QStringLiteral("QLabel { background: ") + background.name() + QStringLiteral("; color: ") +
                             foreground.name() +
                             QStringLiteral("; border: 1px solid rgba(9,18,23,0.28); border-radius: 8px; "
                                            "font-family: 'Segoe UI'; font-weight: 700; font-size: 13px; "
                                            "margin: 4px 6px; }"));
        view.table->setCellWidget(row, deck_view::CAMELOT_COLUMN_INDEX, label);
    }
    view.table->doItemsLayout();  // places the labels as the view places cell widgets
    const QImage labelled = key_column(view, rows);
    const QPixmap labelled_window = view.grab();

    EXPECT_TRUE(painted.save(QStringLiteral(ZELVAR_SCREENSHOT_DIR "/key_chips_painted.png")));
    EXPECT_TRUE(labelled.save(QStringLiteral(ZELVAR_SCREENSHOT_DIR "/key_chips_label.png")));
    EXPECT_TRUE(painted_window.save(QStringLiteral(ZELVAR_SCREENSHOT_DIR "/window_key_chips_painted.png")));
    EXPECT_TRUE(labelled_window.save(QStringLiteral(ZELVAR_SCREENSHOT_DIR "/window_key_chips_label.png")));
    ASSERT_EQ(painted.size(), labelled.size());
    ASSERT_FALSE(painted.isNull());

    // Tolerance: a channel may differ by up to CLOSE on edge pixels (the two draw the rounded
    // border and the glyphs with their own antialiasing); a chip drawn in another place,
    // size, colour or font differs on far more than MAX_FAR_SHARE of the pixels.
    constexpr int CLOSE = 60;
    constexpr double MAX_FAR_SHARE = 0.01;
    constexpr double MAX_MEAN_DIFFERENCE = 2.0;
    long far = 0;
    double total = 0.0;
    QImage difference(painted.size(), QImage::Format_RGB32);
    for (int y = 0; y < painted.height(); ++y)
        for (int x = 0; x < painted.width(); ++x) {
            const QRgb a = painted.pixel(x, y);
            const QRgb b = labelled.pixel(x, y);
            const int d =
                std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
            total += d;
            if (d > CLOSE) ++far;
            difference.setPixel(x, y, qRgb(d, d, d));
        }
    EXPECT_TRUE(difference.save(QStringLiteral(ZELVAR_SCREENSHOT_DIR "/key_chips_difference.png")));
    const double pixels = static_cast<double>(painted.width()) * painted.height();
    EXPECT_LE(far / pixels, MAX_FAR_SHARE) << far << " of " << pixels << " pixels differ by more than " << CLOSE;
    EXPECT_LE(total / pixels, MAX_MEAN_DIFFERENCE);
    view.close();
}

}  // namespace
