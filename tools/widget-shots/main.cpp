// Renders the custom widgets offscreen to PNG files, set up as the main window sets them up:
// the key wheel at a few sizes and selections, the track table with a few rows, its header
// grip, the checkmark boxes and the drop zone. The application style sheet is applied, so
// the pictures show the widgets as users see them.
//
// Usage: zelvar_widget_shots <output folder>   (run with QT_QPA_PLATFORM=offscreen)

#include <cstdio>

#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QPainter>
#include <QTableWidgetItem>
#include <QVBoxLayout>

#include "shared/theme.h"
#include "widgets/widgets.h"

namespace {

// The window's sidebar background, behind the transparent corners of the wheel.
const QColor SIDEBAR_BACKGROUND("#10141a");

bool save(const QImage& image, const QDir& folder, const QString& name)
{
    const QString path = folder.filePath(name);
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

// The wheel painted over a transparent image (corners stay transparent) and, beside it,
// over the sidebar's colour.
QImage wheel_shot(const QString& code, QSize size, bool on_sidebar)
{
    widgets::KivoWheel wheel;
    wheel.set_current(code);
    wheel.resize(size);
    QImage image(size, QImage::Format_ARGB32);
    image.fill(on_sidebar ? SIDEBAR_BACKGROUND : QColor(Qt::transparent));
    wheel.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

struct Row {
    const char* track;
    const char* progress;
    const char* bpm;
    const char* key;
    const char* code;
    const char* confidence;
    const char* energy;
    const char* duration;
    const char* quality;
};

QImage table_shot()
{
    // Ten columns, TRACK at 1, the status column hidden, fixed widths as the window sets them.
    const QStringList captions = {"TRẠNG THÁI", "TRACK", "TIẾN ĐỘ", "BPM", "KEY", "DECKMARK",
                                  "CONF.", "KIVO ENERGY", "THỜI LƯỢNG", "QUALITY"};
    const int fixed_widths[] = {0, 0, 88, 72, 88, 78, 66, 106, 104, 76};
    widgets::DropTable table(0, 10);
    auto* header = new widgets::TrackTableHeader(Qt::Horizontal, &table);
    table.setHorizontalHeader(header);
    table.setHorizontalHeaderLabels(captions);
    for (int column = 0; column < 10; ++column) {
        if (QTableWidgetItem* item = table.horizontalHeaderItem(column)) {
            item->setTextAlignment(column == 1 ? Qt::AlignLeft : Qt::AlignCenter);
        }
    }
    table.setAlternatingRowColors(true);
    table.setShowGrid(false);
    table.setWordWrap(false);
    table.setTextElideMode(Qt::ElideRight);
    table.setItemDelegate(new widgets::TrackTableItemDelegate(&table));
    table.setSelectionBehavior(QAbstractItemView::SelectRows);
    table.setSelectionMode(QAbstractItemView::ExtendedSelection);
    table.setColumnHidden(0, true);
    table.verticalHeader()->hide();
    table.verticalHeader()->setDefaultSectionSize(46);
    header->setProperty("trackLogicalIndex", 1);
    header->setSectionsMovable(true);
    header->setSectionsClickable(true);
    header->setHighlightSections(true);
    header->setSectionResizeMode(1, QHeaderView::Interactive);
    header->setMinimumSectionSize(44);
    header->setStretchLastSection(false);
    for (int column = 2; column < 10; ++column) {
        header->setSectionResizeMode(column, QHeaderView::Fixed);
        table.setColumnWidth(column, fixed_widths[column]);
    }
    table.setColumnWidth(1, 320);

    const Row rows[] = {
        {"Lumen Drift - Night Ferry (Extended Mix) [Harbor Tapes]", "100%", "123", "A Minor", "8A", "92%", "AA", "6:41",
         "320 kbps"},
        {"Bài hát thử nghiệm với tên rất dài để thấy dấu ba chấm ở cột TRACK", "100%", "128", "E Major", "12B", "81%",
         "AAA", "5:02", "FLAC"},
        {"Short intro.wav", "45%", "—", "—", "—", "—", "—", "1:10", "WAV"},
        {"Deep cut.m4a", "100%", "118", "G# Minor", "1A", "67%", "A+", "7:15", "256 kbps"},
    };
    for (const Row& row : rows) {
        const int index = table.rowCount();
        table.insertRow(index);
        const char* cells[] = {"OK", row.track, row.progress, row.bpm, row.key, row.code,
                               row.confidence, row.energy, row.duration, row.quality};
        for (int column = 0; column < 10; ++column) {
            auto* item = new QTableWidgetItem(QString::fromUtf8(cells[column]));
            item->setTextAlignment(column == 1 ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignCenter);
            table.setItem(index, column, item);
        }
    }
    table.selectRow(1);
    table.resize(1000, 300);
    table.show();
    QApplication::processEvents();
    return table.grab().toImage();
}

QImage checkmark_shot()
{
    QWidget panel;
    panel.setStyleSheet(QStringLiteral("background:#161b22;"));
    auto* layout = new QHBoxLayout(&panel);
    auto* on = new widgets::CheckmarkBox(QString::fromUtf8("Tự phân tích"), &panel);
    on->setChecked(true);
    auto* off = new widgets::CheckmarkBox(QString::fromUtf8("Tự động sửa: Tắt"), &panel);
    layout->addWidget(on);
    layout->addWidget(off);
    panel.resize(360, 60);
    panel.show();
    QApplication::processEvents();
    return panel.grab().toImage();
}

// The zone with the pointer away from it or over it (its own sheet's :hover look).
QImage drop_zone_shot(bool hovered)
{
    widgets::DropZone zone;
    zone.resize(420, 120);
    zone.show();
    QApplication::processEvents();
    zone.setAttribute(Qt::WA_UnderMouse, hovered);
    return zone.grab().toImage();
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: zelvar_widget_shots <output folder>\n");
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    if (!QDir().mkpath(folder.path())) {
        std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }
    app.setStyleSheet(QString::fromUtf8(theme::APP_STYLE.data(), static_cast<qsizetype>(theme::APP_STYLE.size())));

    bool ok = true;
    ok &= save(wheel_shot("8A", {300, 300}, false), folder, "kivo_wheel_8A_300.png");
    ok &= save(wheel_shot("", {300, 300}, true), folder, "kivo_wheel_idle_300.png");
    ok &= save(wheel_shot("12B", {110, 110}, true), folder, "kivo_wheel_12B_110.png");
    ok &= save(wheel_shot("1A", {400, 200}, true), folder, "kivo_wheel_1A_400x200.png");
    ok &= save(table_shot(), folder, "track_table.png");
    ok &= save(checkmark_shot(), folder, "checkmark_boxes.png");
    ok &= save(drop_zone_shot(false), folder, "drop_zone.png");
    ok &= save(drop_zone_shot(true), folder, "drop_zone_hover.png");
    return ok ? 0 : 1;
}
