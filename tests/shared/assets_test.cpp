/*
 * Checks how the path of an asset is found, either below a packaged-files folder or, when that
 * folder is empty, below the third ancestor of a module file. The folder is state shared by the
 * whole process, so the fixture empties it after each test.
 */
#include "shared/assets.h"

#include <filesystem>

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

class AssetPath : public ::testing::Test {
protected:
    void TearDown() override { assets::set_packaged_files_folder(""); }
};

TEST_F(AssetPath, PackagedFolderIsTakenUnchanged)
{
    EXPECT_EQ(assets::asset_path_for("zelvar-logo.png", "/opt/app", "/src/proj/lib/pkg/assets"),
              fs::path("/opt/app/assets/zelvar-logo.png"));
    EXPECT_EQ(assets::asset_path_for("x.png", "relative/dir", "/src/proj/lib/pkg/assets"),
              fs::path("relative/dir/assets/x.png"));
    assets::set_packaged_files_folder("/opt/app");
    EXPECT_EQ(assets::asset_path("zelvar-logo.png"), fs::path("/opt/app/assets/zelvar-logo.png"));
}

TEST_F(AssetPath, DevelopmentRunUsesTheThirdAncestorOfTheModuleFile)
{
    // The ancestors of the module path are pkg, lib and proj, so the third one is /src/proj.
    EXPECT_EQ(assets::asset_path_for("zelvar-logo.png", "", "/src/proj/lib/pkg/assets"),
              fs::path("/src/proj/assets/zelvar-logo.png"));
    // This build: the repository root, where the logo is kept.
    const fs::path root = fs::path(ZELVAR_TEST_DATA_DIR).parent_path().parent_path();
    assets::set_packaged_files_folder("");
    EXPECT_EQ(assets::asset_path("zelvar-logo.png"), fs::weakly_canonical(root) / "assets" / "zelvar-logo.png");
    EXPECT_TRUE(fs::exists(assets::asset_path("zelvar-logo.png")));
}

TEST_F(AssetPath, LinkedModuleFileGivesTheRootOfItsTarget)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    // The temporary folder may itself lie behind a link; resolving it first keeps the comparison
    // below exact.
    const fs::path base = fs::canonical(temp.path().toStdString());
    const fs::path real_module_dir = base / "real" / "proj" / "src" / "shared";
    fs::create_directories(real_module_dir);
    fs::create_directories(base / "elsewhere");
    fs::create_directory_symlink(real_module_dir, base / "elsewhere" / "pkg");

    // The link leads to real/proj/src/shared, whose module file has real/proj as third ancestor.
    // Without resolving it, the count would start in elsewhere. The file itself does not exist,
    // only its folder.
    EXPECT_EQ(assets::asset_path_for("logo.png", "", base / "elsewhere" / "pkg" / "assets.cpp"),
              base / "real" / "proj" / "assets" / "logo.png");
}

}  // namespace
