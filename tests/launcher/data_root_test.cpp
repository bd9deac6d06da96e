/*
 * Points XDG_DATA_HOME at an empty temporary folder and checks the paths built from it.
 */
#include "launcher/data_root.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

TEST(DataRoot, IsTheFormerMakersFolderUnderTheUsersDataLocationAndCreatesNothing)
{
    QTemporaryDir dir;
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", dir.path().toLocal8Bit());
    // EXPECT, not ASSERT, so a failed check still reaches the restore below.
    EXPECT_EQ(data_root::user_data_root(), dir.path() + QStringLiteral("/Velmora/Pellarin"));
    EXPECT_EQ(data_root::security_folder(), dir.path() + QStringLiteral("/Velmora/Pellarin/security"));
    EXPECT_EQ(data_root::updates_folder(), dir.path() + QStringLiteral("/Velmora/Pellarin/updates"));
    EXPECT_TRUE(QDir(dir.path()).isEmpty());
    // Null means the variable was unset; one set but empty is put back as empty.
    if (saved.isNull())
        qunsetenv("XDG_DATA_HOME");
    else
        qputenv("XDG_DATA_HOME", saved);
}

}  // namespace
