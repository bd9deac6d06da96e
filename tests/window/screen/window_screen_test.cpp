// Opens the real main window on an X server at two sizes and saves what it shows.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFrame>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include "support/qt_app.h"
#include "window/deck_view.h"

namespace {

TEST(WindowScreen, RealWindowAtTwoSizes)
{
    QTemporaryDir sandbox;
    qputenv("XDG_CONFIG_HOME", sandbox.path().toUtf8() + "/config");
    qputenv("XDG_DATA_HOME", sandbox.path().toUtf8() + "/data");
    qputenv("HOME", sandbox.path().toUtf8() + "/home");
    test_support::qt_app();
    ASSERT_NE(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    QDir().mkpath(QStringLiteral(ZELVAR_SCREENSHOT_DIR));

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

}  // namespace
