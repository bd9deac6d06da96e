/*
 * Checks that the data folder follows XDG_DATA_HOME and that asking for it creates nothing.
 */
#include "shared/data_root.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

namespace {

TEST(DataRoot, IsTheFormerMakersFolderUnderTheUsersDataLocationAndCreatesNothing)
{
    QTemporaryDir dir;
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", dir.path().toLocal8Bit());
    EXPECT_EQ(data_root::user_data_root(), dir.path() + QStringLiteral("/Velmora/Pellarin"));
    EXPECT_TRUE(QDir(dir.path()).isEmpty());
    // A null value means the variable was unset, which differs from set but empty.
    if (saved.isNull())
        qunsetenv("XDG_DATA_HOME");
    else
        qputenv("XDG_DATA_HOME", saved);
}

}  // namespace
