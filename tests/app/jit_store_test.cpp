#include "app/jit_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QTemporaryDir>
#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;

namespace {

using jit_store::PackagedKernelCacheLocator;

// Points the per-user cache folder and the temporary folder of this process into one
// test folder, and restores them afterwards.
class KernelCache : public ::testing::Test {
   protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        root_ = fs::path(dir_.path().toStdString());
        fs::create_directories(root_ / "cache");
        fs::create_directories(root_ / "tmp");
        save("XDG_CACHE_HOME");
        save("TMPDIR");
        set("XDG_CACHE_HOME", root_ / "cache");
        set("TMPDIR", root_ / "tmp");
    }
    void TearDown() override
    {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    void save(const std::string& name)
    {
        const char* value = std::getenv(name.c_str());
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    static void set(const char* name, const fs::path& value) { setenv(name, value.c_str(), 1); }
    static void touch(const fs::path& file) { std::ofstream(file) << "x"; }

    QTemporaryDir dir_;
    fs::path root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(KernelCache, UsablePerUserFolderIsUsedAndNothingGoesToTemp)
{
    // The source file does not exist, as in a packaged build: the locator still answers.
    auto locator = PackagedKernelCacheLocator::from_function("onset_kernel", "/build/src/dsp/onset.cpp");
    ASSERT_TRUE(locator);
    EXPECT_EQ(locator->cache_path(), root_ / "cache" / "zelvar-kernels" / "dsp_onset.cpp");
    EXPECT_TRUE(fs::is_directory(locator->cache_path()));
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

TEST_F(KernelCache, UnusablePerUserFolderFallsBackUnderTemp)
{
    // A file where the cache folder should be: the per-user folder cannot be made.
    touch(root_ / "not-a-folder");
    set("XDG_CACHE_HOME", root_ / "not-a-folder");
    auto locator = PackagedKernelCacheLocator::from_function("chroma_kernel", "/build/src/dsp/chroma.cpp");
    ASSERT_TRUE(locator);
    EXPECT_EQ(locator->cache_path(), root_ / "tmp" / "TARNOV" / "jit-store" / "dsp_chroma.cpp");
    EXPECT_TRUE(fs::is_directory(locator->cache_path()));
}

TEST_F(KernelCache, BothFoldersUnusableDeclinesWithoutError)
{
    touch(root_ / "not-a-folder");
    set("XDG_CACHE_HOME", root_ / "not-a-folder");
    touch(root_ / "tmp" / "TARNOV");  // blocks the fallback folder too
    std::unique_ptr<PackagedKernelCacheLocator> locator;
    EXPECT_NO_THROW(locator = PackagedKernelCacheLocator::from_function("mel_kernel", "mel.cpp"));
    EXPECT_FALSE(locator);
}

TEST_F(KernelCache, StampIsTheExecutablesWhateverTheKernel)
{
    auto a = PackagedKernelCacheLocator::from_function("a", "/nowhere/a.cpp");
    auto b = PackagedKernelCacheLocator::from_function("b", "/elsewhere/b.cpp");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->source_stamp(), b->source_stamp());
    struct stat status {};
    ASSERT_EQ(::stat("/proc/self/exe", &status), 0);
    EXPECT_EQ(a->source_stamp().second, static_cast<std::uintmax_t>(status.st_size));
    const double seconds = static_cast<double>(status.st_mtim.tv_sec) + status.st_mtim.tv_nsec / 1e9;
    EXPECT_NEAR(a->source_stamp().first, seconds, 1e-6);

    // The plain per-user locator stamps by the source file instead: another file, another stamp.
    const fs::path source = root_ / "kernel.cpp";
    touch(source);
    jit_store::UserKernelCacheLocator plain("k", source.string());
    EXPECT_EQ(plain.source_stamp().second, 1u);
    EXPECT_NE(plain.source_stamp(), a->source_stamp());
}

}  // namespace
