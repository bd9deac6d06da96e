#pragma once
// One QApplication per test process, made on first use (tests run with
// QT_QPA_PLATFORM=offscreen). Link Qt6::Widgets in the test area that includes this.

#include <QApplication>

namespace test_support {

inline QApplication& qt_app()
{
    static int argc = 1;
    static char name[] = "zelvar-tests";
    static char* argv[] = {name, nullptr};
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

}  // namespace test_support
