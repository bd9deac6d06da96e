// Shared test entry: a QGuiApplication-free main. Tests that need a QApplication make
// their own through support/qt_app.h, under QT_QPA_PLATFORM=offscreen.
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
