#pragma once
// Settings store and data folders of the window tests live in a temporary folder made once
// per test process (CTest runs every test in its own process), never in the user's.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <memory>

#include "support/qt_app.h"
#include "window/deck_view.h"

namespace window_test {

// The folder goes when the process ends. GStreamer (the window's player) keeps its plugin
// registry in one file of the build folder shared by every test process, not under the fresh
// home, where each process would spend more than a second rebuilding it.
inline QTemporaryDir& sandbox()
{
    static QTemporaryDir dir;
    static const bool prepared = [] {
        const QByteArray root = dir.path().toUtf8();
        qputenv("XDG_CONFIG_HOME", root + "/config");
        qputenv("XDG_DATA_HOME", root + "/data");
        qputenv("HOME", root + "/home");
        // Private runtime folder: Qt wants one, and without it falls back to a fixed, shared name.
        QDir().mkpath(QString::fromUtf8(root + "/run"));
        QFile::setPermissions(QString::fromUtf8(root + "/run"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", root + "/run");
        if (qEnvironmentVariableIsEmpty("GST_REGISTRY")) qputenv("GST_REGISTRY", ZELVAR_GST_REGISTRY);
        return true;
    }();
    (void)prepared;
    return dir;
}

// The window's own store, opened the way the window opens it.
inline std::unique_ptr<QSettings> store()
{
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Olvane"),
                                       QStringLiteral("Tarnov"));
}

class WindowTest : public ::testing::Test {
   protected:
    void SetUp() override
    {
        sandbox();
        test_support::qt_app();
        auto s = store();
        s->clear();
        s->sync();
        // Each test starts on an empty list, also when one process runs several tests.
        QFile::remove(sandbox().path() + QStringLiteral("/history.json"));
        QFile::remove(sandbox().path() + QStringLiteral("/history.json.bak"));
        // A journal left by the test before would come back as a list that lost its file.
        QFile::remove(sandbox().path() + QStringLiteral("/history.json.journal"));
    }

    // A window with no start-up services; its history path lies in the sandbox.
    std::unique_ptr<deck_view::DeckView> make_window()
    {
        auto view = std::make_unique<deck_view::DeckView>(sandbox().path() + QStringLiteral("/history.json"));
        view->set_prompts(deck_view::Prompts{[this](QWidget*, const QString& title, const QString& text) {
                                                 warnings.append({title, text});
                                             },
                                             [this](QWidget*, const QString& title, const QString& text) {
                                                 infos.append({title, text});
                                             }});
        return view;
    }

    QList<std::pair<QString, QString>> warnings;
    QList<std::pair<QString, QString>> infos;
};

}  // namespace window_test
