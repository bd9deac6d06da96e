#include "base/path_text.h"

#include <fstream>

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace {

namespace fs = std::filesystem;

TEST(PathText, VietnameseNamesRoundTripAsUtf8)
{
    // Written as UTF-8 bytes so the test means the same whatever the source charset.
    const std::string folder = "Nh\xe1\xba\xa1" "c \xc4\x90\xc4\xa9" "a m\xe1\xbb\x9bi";  // "Nhạc Đĩa mới"
    const std::string name = "Zelvar-2.6.0 b\xe1\xba\xa3n \xc4\x91\xe1\xba\xa7u.zip.part";
    const fs::path path = path_text::from_utf8(folder) / path_text::from_utf8(name);
    EXPECT_EQ(path_text::utf8(path), folder + "/" + name);
    EXPECT_EQ(path_text::from_utf8(path_text::utf8(path)), path);
    EXPECT_TRUE(path.filename().u8string() == std::u8string(name.begin(), name.end()));

    QTemporaryDir temp;
    const fs::path root = path_text::from_utf8(temp.path().toStdString());
    fs::create_directories(root / path_text::from_utf8(folder));
    std::FILE* file = path_text::open_file(root / path, "wb");
    ASSERT_NE(file, nullptr);
    std::fputs("x", file);
    std::fclose(file);
    // Found again through Qt's own UTF-8 view of the same name.
    const QString through_qt = temp.path() + "/" + QString::fromStdString(folder + "/" + name);
    EXPECT_TRUE(QFile::exists(through_qt));
    EXPECT_EQ(path_text::open_file(root / "missing" / "x", "rb"), nullptr);
}

}  // namespace
