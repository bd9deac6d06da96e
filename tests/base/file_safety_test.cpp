#include "base/file_safety.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// The saved list keys its files by this form: one file must give one key however its path
// was written, and no link may be resolved on the way (the list names the link).
TEST(FileSafety, AbsoluteFormIsCleanedButNotResolved)
{
    const std::string here = std::filesystem::current_path().string();
    struct Case {
        const char* label;
        std::string path;
        std::string expected;
    };
    const Case cases[] = {
        {"relative name", "history.json", here + "/history.json"},
        {"dot and dot-dot steps", "/data/./list/../history.json", "/data/history.json"},
        {"repeated separators", "/data//zelvar///history.json", "/data/zelvar/history.json"},
        {"above the root stays at the root", "/../history.json", "/history.json"},
        {"trailing separator kept", "/data/zelvar/", "/data/zelvar/"},
        {"empty stays empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(file_safety::absolute(c.path), c.expected);
    }
}

}  // namespace
