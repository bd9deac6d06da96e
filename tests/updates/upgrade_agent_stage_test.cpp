#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

#include <QTemporaryDir>
#include <csignal>
#include <fstream>
#include <iostream>

#include "loopback_service.h"
#include "updates/public_setup.h"
#include "updates/upgrade_agent.h"
#include "zip_fixtures.h"

namespace {

namespace fs = std::filesystem;
using upgrade_agent::Json;
using upgrade_agent::UpdateManifest;
using upgrade_agent::UpgradeAgent;
using zip_fixtures::Entry;

std::string read(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

class ExtractTest : public ::testing::Test {
protected:
    fs::path root() const { return temp.path().toStdString(); }
    fs::path stage() const { return root() / "stage"; }
    void SetUp() override { fs::create_directories(stage()); }
    QTemporaryDir temp;
};

TEST_F(ExtractTest, ExtractsFoldersFilesModesAndInnerLinks)
{
    const fs::path zip = root() / "ok.zip";
    zip_fixtures::write_zip(zip, {{"./", ""},
                                  {"Zelvar.app/", ""},
                                  {"Zelvar.app/Contents/MacOS/Zelvar", "#!/bin/sh\n", 04777},
                                  {"Zelvar.app/Contents/Info.plist", "<plist/>", 0666},
                                  {"Zelvar.app/Contents/Frameworks/Current", "../MacOS", 0777, true}});
    upgrade_agent::safe_extract_zip(zip, stage());
    const fs::path exe = stage() / "Zelvar.app/Contents/MacOS/Zelvar";
    EXPECT_EQ(read(exe), "#!/bin/sh\n");
    // setuid and world-write never survive; the executable bit does.
    EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(fs::status(stage() / "Zelvar.app/Contents/Info.plist").permissions() & fs::perms::all, fs::perms(0644));
    EXPECT_TRUE(fs::is_symlink(stage() / "Zelvar.app/Contents/Frameworks/Current"));
    EXPECT_TRUE(fs::exists(stage() / "Zelvar.app/Contents/Frameworks/Current/Zelvar"));
}

TEST_F(ExtractTest, RefusesHostileNamesBeforeWritingAnything)
{
    struct Case {
        const char* label;
        std::string name;
    };
    const Case cases[] = {
        {"climbs out", "../evil.sh"},
        {"climbs out from inside", "a/../../evil.sh"},
        {"absolute", "/tmp/evil.sh"},
        {"drive letter", "C:evil.exe"},
        {"backslash", "a\\..\\..\\evil.exe"},
        {"control character", "a\x01.txt"},
        {"dot-dot alone", ".."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path zip = root() / "bad.zip";
        zip_fixtures::write_zip(zip, {{"first.txt", "written?"}, {c.name, "x"}});
        try {
            upgrade_agent::safe_extract_zip(zip, stage());
            ADD_FAILURE() << "extracted";
        } catch (const errors::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), "Gói update chứa đường dẫn không an toàn.");
        }
        EXPECT_TRUE(fs::is_empty(stage()));
    }
}

TEST_F(ExtractTest, RefusesLinksOutOfTheFolderAndWritesThroughLinks)
{
    fs::create_directories(root() / "outside");
    struct Case {
        const char* label;
        std::vector<Entry> entries;
    };
    const Case cases[] = {
        {"absolute link", {{"l", "/etc", 0777, true}}},
        {"relative link out", {{"l", "../outside", 0777, true}}},
        {"link to the folder itself, then climbing through it",
         {{"self", ".", 0777, true}, {"d/", ""}, {"d/up", "../self/..", 0777, true}}},
        {"write through a link named like a folder", {{"d", "../outside", 0777, true}, {"d/x.txt", "x"}}},
        {"one file under two spellings", {{"x.txt", "1"}, {"./x.txt", "2"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(stage());
        fs::create_directories(stage());
        const fs::path zip = root() / "links.zip";
        zip_fixtures::write_zip(zip, c.entries);
        EXPECT_ANY_THROW(upgrade_agent::safe_extract_zip(zip, stage()));
        EXPECT_TRUE(fs::is_empty(root() / "outside"));
    }
}

TEST_F(ExtractTest, BoundsTheUnpackedSize)
{
    // 8 MiB of zeros compresses to a few kilobytes.
    const fs::path zip = root() / "bomb.zip";
    zip_fixtures::write_zip(zip, {{"zeros.bin", std::string(8u << 20, '\0')}});
    EXPECT_LT(fs::file_size(zip), 100000u);
    upgrade_agent::ExtractLimits limits;
    limits.max_total_bytes = 1u << 20;
    try {
        upgrade_agent::safe_extract_zip(zip, stage(), limits);
        ADD_FAILURE() << "extracted";
    } catch (const errors::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "Gói update vượt quá kích thước cho phép.");
    }
    limits.max_entries = 1;
    zip_fixtures::write_zip(zip, {{"a", "1"}, {"b", "2"}});
    EXPECT_THROW(upgrade_agent::safe_extract_zip(zip, stage(), limits), errors::ValueError);
    std::ofstream(root() / "not.zip") << "plain text";
    EXPECT_THROW(upgrade_agent::safe_extract_zip(root() / "not.zip", stage()), std::runtime_error);
}

TEST(VersionText, FileNameSafety)
{
    for (const char* ok : {"2.6.0", "2.6.0+build_7", "2.6.0-rc1"}) EXPECT_TRUE(upgrade_agent::safe_version_text(ok)) << ok;
    for (const char* bad : {"", "../2.6", "2.6/x", "2.6\\x", ".hidden", "-rf", "2.6 0", "2.6\n", "vé"})
        EXPECT_FALSE(upgrade_agent::safe_version_text(bad)) << bad;
}

// ---- download_and_stage over the loopback service ---------------------------------------------

class StageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        loopback::shared().use("good");
        package = root() / "served.zip";
        zip_fixtures::write_zip(package, {{"ZELVAR.exe", std::string(3000, 'x')}, {"readme.txt", "hi"}}, true);
        content = read(package);
        digest = upgrade_agent::file_sha256(package);
    }
    fs::path root() const { return temp.path().toStdString(); }
    fs::path updates() const { return root() / "updates"; }

    UpgradeAgent agent(const std::string& platform = "windows", upgrade_agent::DownloadTiming timing = {}) const
    {
        return UpgradeAgent(web_link::WebLink("https://" + public_setup::OFFICIAL_WEB_HOST(), 2),
                            seal_box::SignatureVerifier(loopback::shared().public_key()),
                            seal_box::SecureStateStore(root() / "security", "m"), "2.5.3", "zelvar", platform, "x64",
                            "stable", updates(), upgrade_agent::system_clock_seconds, timing);
    }
    UpdateManifest manifest(std::uint64_t size_given = 0) const
    {
        UpdateManifest m;
        m.latest_version = "2.6.0";
        m.minimum_supported_version = "2.0";
        m.download_url = "https://" + public_setup::OFFICIAL_WEB_HOST() + "/dl/Zelvar-2.6.0.zip";
        m.sha256 = digest;
        m.size = size_given;
        return m;
    }
    void serve(Json route)
    {
        route["file"] = package.string();
        loopback::shared().routes({{"/dl/Zelvar-2.6.0.zip", route}});
    }
    // A download of the served package that must succeed: its staging folder, or an empty path
    // and the failure reported.
    fs::path stage_served()
    {
        serve({});
        Calls calls;
        try {
            return agent().download_and_stage(manifest(content.size()), recorder(calls));
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            return {};
        }
    }
    void write_partial(const std::string& name, const std::string& bytes) const
    {
        fs::create_directories(updates());
        std::ofstream(updates() / name, std::ios::binary) << bytes;
    }

    struct Calls {
        std::vector<std::uint64_t> downloaded;
        std::vector<std::uint64_t> total;
    };
    upgrade_agent::ProgressCallback recorder(Calls& calls) const
    {
        return [&calls](std::uint64_t d, std::uint64_t t, double speed) {
            EXPECT_GE(speed, 0.0);
            calls.downloaded.push_back(d);
            calls.total.push_back(t);
        };
    }

    QTemporaryDir temp;
    fs::path package;
    std::string content;
    std::string digest;
};

TEST_F(StageTest, FreshDownloadStagesAndMarks)
{
    serve({});
    Calls calls;
    const fs::path staging = agent().download_and_stage(manifest(content.size()), recorder(calls));
    EXPECT_EQ(staging, updates() / "stage-2.6.0");
    EXPECT_EQ(read(staging / "ZELVAR.exe"), std::string(3000, 'x'));
    EXPECT_EQ(read(staging / ".pellarin-update.json"), "{\"version\": \"2.6.0\", \"sha256\": \"" + digest + "\"}");
    EXPECT_EQ(read(updates() / "Zelvar-2.6.0.zip"), content);
    EXPECT_FALSE(fs::exists(updates() / "Zelvar-2.6.0.zip.part"));
    ASSERT_FALSE(calls.downloaded.empty());
    EXPECT_EQ(calls.downloaded.back(), content.size());
    EXPECT_EQ(calls.total.back(), content.size());
    const auto requests = loopback::shared().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["headers"]["range"], "bytes=0-");
    EXPECT_EQ(requests[0]["headers"]["user-agent"], "ZELVARUpdater");
    EXPECT_EQ(requests[0]["headers"]["accept-encoding"], "identity");

    // Again for the same version: whole download, staging rebuilt.
    std::ofstream(staging / "stale.txt") << "old";
    agent().download_and_stage(manifest(), recorder(calls));
    EXPECT_FALSE(fs::exists(staging / "stale.txt"));
}

TEST_F(StageTest, ResumeRules)
{
    enum class Left { File, LinkToAFileOutside, DanglingLink, SecondNameOfAFileOutside, AnotherUsersFile };
    struct Case {
        const char* label;
        Json route;
        std::string partial_name;
        std::size_t partial_bytes;
        bool corrupt_partial;
        Left left;  // what is at the partial name
        const char* package_name;
    };
    const Case cases[] = {
        {"206 appends", {}, "Zelvar-2.6.0.zip.part", 1000, false, Left::File, "Zelvar-2.6.0.zip"},
        {"200 restarts from zero",
         {{"ignore_range", true}},
         "Zelvar-2.6.0.zip.part",
         1000,
         true,
         Left::File,
         "Zelvar-2.6.0.zip"},
        {"206 at the wrong offset restarts",
         {{"range_start_shift", 7}},
         "Zelvar-2.6.0.zip.part",
         1000,
         true,
         Left::File,
         "Zelvar-2.6.0.zip"},
        {"former-name partial is resumed", {}, "TARNOV-2.6.0.zip.part", 500, false, Left::File, "TARNOV-2.6.0.zip"},
        // Never appended to, nor written, through a link: the download starts from byte 0.
        {"partial is a link to a file outside",
         {},
         "Zelvar-2.6.0.zip.part",
         1000,
         false,
         Left::LinkToAFileOutside,
         "Zelvar-2.6.0.zip"},
        {"partial is a dangling link", {}, "Zelvar-2.6.0.zip.part", 0, false, Left::DanglingLink, "Zelvar-2.6.0.zip"},
        // Neither is appended to nor becomes the package: whoever holds the other name, or owns
        // the file, could change its bytes after the digest.
        {"partial is a second name of a file outside",
         {},
         "Zelvar-2.6.0.zip.part",
         1000,
         false,
         Left::SecondNameOfAFileOutside,
         "Zelvar-2.6.0.zip"},
        {"partial is another user's file",
         {},
         "Zelvar-2.6.0.zip.part",
         1000,
         false,
         Left::AnotherUsersFile,
         "Zelvar-2.6.0.zip"},
    };
    const fs::path outside = root() / "outside.bin";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(updates());
        fs::remove(outside);
        std::string bytes = content.substr(0, c.partial_bytes);
        if (c.corrupt_partial) bytes.assign(c.partial_bytes, '#');
        if (c.left == Left::File) {
            write_partial(c.partial_name, bytes);
        } else if (c.left == Left::AnotherUsersFile) {
            // Only the superuser can give a file away.
            write_partial(c.partial_name, bytes);
            if (::geteuid() != 0 || ::chown((updates() / c.partial_name).c_str(), 65534, 65534) != 0) {
                std::cout << "not set up here (needs the superuser): " << c.label << "\n";
                continue;
            }
        } else {
            if (c.left != Left::DanglingLink) std::ofstream(outside, std::ios::binary) << bytes;
            fs::create_directories(updates());
            if (c.left == Left::SecondNameOfAFileOutside)
                fs::create_hard_link(outside, updates() / c.partial_name);
            else
                fs::create_symlink(outside, updates() / c.partial_name);
        }
        serve(c.route);
        Calls calls;
        agent().download_and_stage(manifest(content.size()), recorder(calls));
        EXPECT_EQ(read(updates() / c.package_name), content);
        EXPECT_EQ(fs::symlink_status(updates() / c.package_name).type(), fs::file_type::regular);
        struct stat st {};
        ASSERT_EQ(::lstat((updates() / c.package_name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_nlink, 1u);
        const auto requests = loopback::shared().requests();
        ASSERT_FALSE(requests.empty());
        const std::size_t resumed = c.left == Left::File ? c.partial_bytes : 0;
        EXPECT_EQ(requests[0]["headers"]["range"], "bytes=" + std::to_string(resumed) + "-");
        ASSERT_FALSE(calls.downloaded.empty());
        EXPECT_GT(calls.downloaded.front(), c.corrupt_partial ? 0u : resumed);
        if (c.left == Left::LinkToAFileOutside || c.left == Left::SecondNameOfAFileOutside) {
            EXPECT_EQ(read(outside), bytes);
        }
        if (c.left == Left::DanglingLink) {
            EXPECT_FALSE(fs::exists(outside));
        }
    }
    // Both partials: the current name is used, the former one stays untouched.
    fs::remove_all(updates());
    write_partial("Zelvar-2.6.0.zip.part", content.substr(0, 100));
    write_partial("TARNOV-2.6.0.zip.part", "legacy");
    serve({});
    Calls calls;
    agent().download_and_stage(manifest(), recorder(calls));
    EXPECT_EQ(read(updates() / "TARNOV-2.6.0.zip.part"), "legacy");
}

TEST_F(StageTest, LeftoverPartialAsLongAsThePackageDoesNotBlock)
{
    // A complete, correct leftover: no transfer at all.
    write_partial("Zelvar-2.6.0.zip.part", content);
    serve({});
    Calls calls;
    agent().download_and_stage(manifest(content.size()), recorder(calls));
    EXPECT_TRUE(loopback::shared().requests().empty());
    // A leftover longer than the package (or wrong at full length) starts from zero; the
    // server would otherwise refuse the range on every attempt.
    write_partial("Zelvar-2.6.0.zip.part", content + "trailing");
    serve({});
    agent().download_and_stage(manifest(content.size()), recorder(calls));
    EXPECT_EQ(loopback::shared().requests().at(0)["headers"]["range"], "bytes=0-");
    // Without a size in the manifest a leftover past the end meets 416 once, then restarts.
    write_partial("Zelvar-2.6.0.zip.part", content + "trailing");
    serve({});
    agent().download_and_stage(manifest(0), recorder(calls));
    const auto requests = loopback::shared().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["headers"]["range"], "bytes=0-");
}

TEST_F(StageTest, Failures)
{
    Calls calls;
    // Error status: transfer failure, partial kept.
    write_partial("Zelvar-2.6.0.zip.part", content.substr(0, 10));
    loopback::shared().routes({{"/dl/Zelvar-2.6.0.zip", {{"status", 500}, {"body", "x"}}}});
    try {
        agent().download_and_stage(manifest(), recorder(calls));
        ADD_FAILURE();
    } catch (const web_link::NetworkUnavailable& e) {
        EXPECT_EQ(e.message(), "Tải bản cập nhật thất bại; dữ liệu đã tải được giữ lại để tiếp tục.");
        EXPECT_FALSE(e.status_code());
    }
    EXPECT_EQ(fs::file_size(updates() / "Zelvar-2.6.0.zip.part"), 10u);

    // Size mismatch: partial stays. Digest mismatch: partial goes.
    const std::pair<const char*, std::uint64_t> wrong_sizes[] = {
        {"one byte more", content.size() + 1},
        // Its whole-transfer bound would lie past the clock's range.
        {"a huge signed size", std::uint64_t(1) << 62},
    };
    for (const auto& [label, size] : wrong_sizes) {
        SCOPED_TRACE(label);
        fs::remove_all(updates());
        serve({});
        try {
            agent().download_and_stage(manifest(size), recorder(calls));
            ADD_FAILURE();
        } catch (const errors::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), "Kích thước gói cập nhật không khớp manifest.");
        } catch (const std::exception& e) {
            ADD_FAILURE() << "ended otherwise: " << e.what();
        }
        EXPECT_TRUE(fs::exists(updates() / "Zelvar-2.6.0.zip.part"));
    }
    fs::remove_all(updates());
    UpdateManifest wrong = manifest();
    wrong.sha256 = std::string(64, '0');
    try {
        agent().download_and_stage(wrong, recorder(calls));
        ADD_FAILURE();
    } catch (const errors::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "Không thể xác minh gói cập nhật: SHA-256 không khớp.");
    }
    EXPECT_FALSE(fs::exists(updates() / "Zelvar-2.6.0.zip.part"));

    // A redirect off the official hosts is a transfer failure.
    loopback::shared().routes({{"/dl/Zelvar-2.6.0.zip", {{"redirect", "https://evil.example/x.zip"}}}});
    EXPECT_THROW(agent().download_and_stage(manifest(), recorder(calls)), web_link::NetworkUnavailable);

    // Local file failures say which file and why, in Vietnamese: not "kept for the resume".
    // Here the partial file cannot grow (a file size limit below the package's, as a full disk).
    {
        fs::remove_all(updates());
        serve({});
        rlimit before{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
        rlimit small = before;
        small.rlim_cur = 16;
        const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        std::string failure;
        try {
            agent().download_and_stage(manifest(), recorder(calls));
        } catch (const web_link::NetworkUnavailable& e) {
            failure = e.message();
        }
        ::setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, old_handler);
        EXPECT_EQ(failure.rfind("Không ghi được Zelvar-2.6.0.zip.part: ", 0), 0u) << failure;
    }

    // A version text that cannot be a file name is refused before anything is written.
    UpdateManifest odd = manifest();
    odd.latest_version = "../../2.6.0";
    fs::remove_all(updates());
    EXPECT_THROW(agent().download_and_stage(odd, recorder(calls)), errors::ValueError);
    EXPECT_FALSE(fs::exists(updates()));

    // The content checks of each platform.
    serve({});
    try {
        agent("macos").download_and_stage(manifest(), recorder(calls));
        ADD_FAILURE();
    } catch (const errors::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "Gói cập nhật không chứa Zelvar.app hợp lệ.");
    }
    zip_fixtures::write_zip(package, {{"sub/ZELVAR.exe", "x"}});
    digest = upgrade_agent::file_sha256(package);
    serve({});
    try {
        agent().download_and_stage(manifest(), recorder(calls));
        ADD_FAILURE();
    } catch (const errors::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "Gói cập nhật không chứa ZELVAR.exe hoặc tên tương thích ở thư mục gốc.");
    }
}

// The server sends more than the signed size and then holds the connection open: the
// transfer must end at the first byte past the size, not on the time-out.
TEST_F(StageTest, BodyPastTheSignedSizeIsCutOffAndDropped)
{
    struct Case {
        const char* label;
        Json route;
        std::size_t partial_bytes;  // a partial of this length is resumed
    };
    const Case cases[] = {
        {"endless body", {{"flood", 200000}}, 0},
        {"endless chunked body", {{"flood", 200000}, {"chunked", true}}, 0},
        {"resumed body that runs past the end", {{"flood", 200000}}, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(updates());
        if (c.partial_bytes) write_partial("Zelvar-2.6.0.zip.part", content.substr(0, c.partial_bytes));
        serve(c.route);
        Calls calls;
        try {
            agent().download_and_stage(manifest(content.size()), recorder(calls));
            ADD_FAILURE() << "staged";
        } catch (const errors::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), "Kích thước gói cập nhật không khớp manifest.");
        } catch (const std::exception& e) {
            ADD_FAILURE() << "ended otherwise: " << e.what();
        }
        for (const auto d : calls.downloaded) EXPECT_LE(d, content.size());
        EXPECT_FALSE(fs::exists(updates() / "Zelvar-2.6.0.zip.part"));
        EXPECT_FALSE(fs::exists(updates() / "Zelvar-2.6.0.zip"));
    }
}

TEST_F(StageTest, ProgressOncePerBlock)
{
    // Incompressible and stored: the package is a little over 2.5 MiB, three blocks.
    std::string noise(5u << 19, '\0');
    std::uint32_t x = 12345;
    for (char& ch : noise) ch = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    zip_fixtures::write_zip(package, {{"ZELVAR.exe", noise}}, true);
    content = read(package);
    digest = upgrade_agent::file_sha256(package);
    const std::uint64_t block = 1048576;
    // What the update dialog throws from its progress callback when the user closes it.
    struct Cancelled {};
    struct Case {
        const char* label;
        Json route;
        bool cancel_at_last_block;
    };
    const Case cases[] = {
        {"with a length", {}, false},
        {"chunked", {{"chunked", true}}, false},
        {"ended by the connection", {{"close_delimited", true}}, false},
        // The last block of such a body is handed on from the socket's close signal: the
        // handler's exception must reach the caller, not Qt's event dispatch, and the block
        // must not come again when the transfer ends.
        {"ended by the connection, cancelled at the last block", {{"close_delimited", true}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(updates());
        serve(c.route);
        Calls calls;
        const auto record = recorder(calls);
        const upgrade_agent::ProgressCallback progress = [&](std::uint64_t d, std::uint64_t t, double speed) {
            record(d, t, speed);
            if (c.cancel_at_last_block && d == content.size()) throw Cancelled{};
        };
        const int escaped_before = update_fixtures::escaped_exceptions();
        if (c.cancel_at_last_block) {
            EXPECT_THROW(agent().download_and_stage(manifest(content.size()), progress), Cancelled);
        } else {
            agent().download_and_stage(manifest(content.size()), progress);
        }
        EXPECT_EQ(update_fixtures::escaped_exceptions(), escaped_before);
        EXPECT_EQ(calls.downloaded, (std::vector<std::uint64_t>{block, 2 * block, content.size()}));
    }
}

TEST_F(StageTest, DripFedDownloadMeetsItsDeadline)
{
    // One byte each 20 ms: a few seconds per wait to spare, over a minute for the package.
    // At 4000 B/s at least, the whole transfer may take 1 s + size / 4000 B/s.
    serve({{"drip", 0.02}});
    Calls calls;
    try {
        agent("windows", {1, 4000.0}).download_and_stage(manifest(content.size()), recorder(calls));
        ADD_FAILURE() << "staged";
    } catch (const web_link::NetworkUnavailable& e) {
        EXPECT_EQ(e.message(), "Tải bản cập nhật thất bại; dữ liệu đã tải được giữ lại để tiếp tục.");
    }
}

TEST_F(StageTest, StalledTransferKeepsWhatArrivedForTheResume)
{
    serve({{"stall_after", 1000}});
    Calls calls;
    EXPECT_THROW(agent("windows", {1, 16384.0}).download_and_stage(manifest(content.size()), recorder(calls)),
                 web_link::NetworkUnavailable);
    EXPECT_EQ(read(updates() / "Zelvar-2.6.0.zip.part"), content.substr(0, 1000));
    serve({});
    agent().download_and_stage(manifest(content.size()), recorder(calls));
    EXPECT_EQ(loopback::shared().requests().at(0)["headers"]["range"], "bytes=1000-");
    EXPECT_EQ(read(updates() / "Zelvar-2.6.0.zip"), content);
}

TEST_F(StageTest, MacBundleRules)
{
    Calls calls;
    struct Case {
        const char* label;
        std::vector<Entry> entries;
        bool ok;
    };
    const Case cases[] = {
        {"any listed executable in any listed bundle", {{"ZELVAR.app/Contents/MacOS/Pellarin", "x", 0755}}, true},
        {"only the first bundle found is examined",
         {{"Zelvar.app/Contents/Info.plist", "x"}, {"TARNOV.app/Contents/MacOS/TARNOV", "x", 0755}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        zip_fixtures::write_zip(package, c.entries);
        digest = upgrade_agent::file_sha256(package);
        serve({});
        if (c.ok) {
            EXPECT_NO_THROW(agent("macos").download_and_stage(manifest(), recorder(calls)));
        } else {
            EXPECT_THROW(agent("macos").download_and_stage(manifest(), recorder(calls)), errors::ValueError);
        }
    }
}

// Marks a file immutable, or clears the mark; false where the file system or the rights do
// not allow it.
bool set_immutable(const fs::path& file, bool on)
{
#ifdef __linux__
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
#else
    (void)file;
    (void)on;
    return false;
#endif
}

// Undoes the fixtures below on every way out, so the temporary folder can go.
struct Releaser {
    fs::path folder;
    ~Releaser()
    {
        std::error_code ec;
        if (!fs::exists(folder, ec)) return;
        for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->is_symlink(ec)) continue;
            if (it->is_directory(ec))
                ::chmod(it->path().c_str(), 0755);
            else
                set_immutable(it->path(), false);
        }
    }
};

// While the updates folder was open to others, another user may have left a folder at the
// staging name, or one that cannot be emptied: it is set aside inside the updates folder,
// never emptied or followed, and the update stages.
TEST_F(StageTest, StagingFolderThatCannotBeRemovedIsSetAside)
{
    enum class Left { AnotherUsersFolder, ReadOnlyFolderInside, ImmutableFileInside };
    struct Case {
        const char* label;
        Left left;
    };
    const Case cases[] = {
        {"another user's folder", Left::AnotherUsersFolder},
        {"a read-only folder inside", Left::ReadOnlyFolderInside},
        {"an immutable file inside", Left::ImmutableFileInside},
    };
    const fs::path stage = updates() / "stage-2.6.0";
    const fs::path inner = stage / "inner";
    const fs::path theirs = inner / "theirs.txt";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Releaser release{updates()};
        fs::remove_all(updates());
        fs::create_directories(inner);
        std::ofstream(theirs) << "kept";
        bool set_up = false;
        switch (c.left) {
            case Left::AnotherUsersFolder:
                // Only the superuser can give a folder away.
                set_up = ::geteuid() == 0;
                for (const fs::path& p : {stage, inner, theirs})
                    set_up = set_up && ::chown(p.c_str(), 65534, 65534) == 0;
                break;
            case Left::ReadOnlyFolderInside:
                // Not for the superuser, who may remove what a read-only folder holds.
                ::chmod(inner.c_str(), 0555);
                set_up = ::unlink(theirs.c_str()) != 0;
                break;
            case Left::ImmutableFileInside:
                // For the superuser too, where the file system allows the mark.
                set_up = set_immutable(theirs, true) && ::unlink(theirs.c_str()) != 0;
                break;
        }
        if (!set_up) {
            std::cout << "not set up here: " << c.label << "\n";
            continue;
        }
        const fs::path staging = stage_served();
        EXPECT_EQ(staging, stage);
        EXPECT_EQ(read(stage / "ZELVAR.exe"), std::string(3000, 'x'));
        EXPECT_FALSE(fs::exists(stage / "inner"));
        // What was left is beside it in the updates folder, untouched.
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(updates()))
            if (fs::exists(entry.path() / "inner" / "theirs.txt")) aside.push_back(entry.path());
        EXPECT_EQ(aside.size(), 1u);
        if (!aside.empty()) EXPECT_EQ(read(aside[0] / "inner" / "theirs.txt"), "kept");
    }
}

// The same at the names the download writes: the partial file and the package. A folder (of
// ours or another user's) or another user's file there is set aside untouched, and the
// update goes through, this time and the next.
TEST_F(StageTest, EntriesNotOursAtThePackageNamesAreSetAside)
{
    struct Case {
        const char* label;
        const char* name;
        bool folder;
        bool another_users;
    };
    const Case cases[] = {
        {"a folder of ours at the partial name", "Zelvar-2.6.0.zip.part", true, false},
        {"a folder of ours at the package name", "Zelvar-2.6.0.zip", true, false},
        {"another user's folder at the partial name", "Zelvar-2.6.0.zip.part", true, true},
        {"another user's folder at the package name", "Zelvar-2.6.0.zip", true, true},
        {"another user's file at the package name", "Zelvar-2.6.0.zip", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Releaser release{updates()};
        fs::remove_all(updates());
        fs::create_directories(updates());
        const fs::path left = updates() / c.name;
        const fs::path theirs = c.folder ? left / "theirs.txt" : left;
        if (c.folder) fs::create_directories(left);
        std::ofstream(theirs) << "kept";
        bool set_up = true;
        if (c.another_users) {
            // Only the superuser can give an entry away.
            set_up = ::geteuid() == 0 && ::chown(left.c_str(), 65534, 65534) == 0 &&
                     ::chown(theirs.c_str(), 65534, 65534) == 0;
        }
        if (!set_up) {
            std::cout << "not set up here (needs the superuser): " << c.label << "\n";
            continue;
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt);
            EXPECT_EQ(stage_served(), updates() / "stage-2.6.0");
            EXPECT_EQ(read(updates() / "Zelvar-2.6.0.zip"), content);
            struct stat st {};
            ASSERT_EQ(::lstat((updates() / "Zelvar-2.6.0.zip").c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, ::geteuid());
        }
        // What was left is beside them in the updates folder, untouched.
        std::vector<fs::path> aside;
        const std::string prefix = "." + std::string(c.name) + "-";
        for (const auto& entry : fs::directory_iterator(updates())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(prefix, 0) == 0 && name.ends_with(".left")) aside.push_back(entry.path());
        }
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read(c.folder ? aside[0] / "theirs.txt" : aside[0]), "kept");
        struct stat st {};
        ASSERT_EQ(::lstat(aside[0].c_str(), &st), 0);
        EXPECT_EQ(S_ISDIR(st.st_mode), c.folder);
        if (c.another_users) EXPECT_EQ(st.st_uid, 65534u);
    }
}

// On a shared machine the updates folder itself may be another user's folder, or a link (to
// another folder of ours, or anywhere): it is set aside beside it untouched, never followed,
// and the update stages into a new folder of ours, this time and the next.
TEST_F(StageTest, UpdatesFolderNotOursIsSetAside)
{
    enum class Left { AnotherUsersFolder, LinkToOurFolder, LinkToOpenFolder, DanglingLink, File };
    struct Case {
        const char* label;
        Left left;
    };
    const Case cases[] = {
        {"another user's folder", Left::AnotherUsersFolder},
        {"a link to a private folder of ours", Left::LinkToOurFolder},
        {"a link to a folder open to all", Left::LinkToOpenFolder},
        {"a dangling link", Left::DanglingLink},
        {"a file", Left::File},
    };
    const fs::path elsewhere = root() / "elsewhere";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<fs::path> earlier;
        for (const auto& entry : fs::directory_iterator(root()))
            if (entry.path().filename().string().rfind(".updates", 0) == 0 || entry.path() == elsewhere ||
                entry.path() == updates())
                earlier.push_back(entry.path());
        for (const fs::path& p : earlier) fs::remove_all(p);
        fs::create_directories(elsewhere);
        std::ofstream(elsewhere / "theirs.txt") << "kept";
        bool set_up = true;
        switch (c.left) {
            case Left::AnotherUsersFolder:
                fs::create_directories(updates());
                std::ofstream(updates() / "theirs.txt") << "kept";
                // Only the superuser can give a folder away.
                set_up = ::geteuid() == 0 && ::chmod(updates().c_str(), 0700) == 0 &&
                         ::chown(updates().c_str(), 65534, 65534) == 0 &&
                         ::chown((updates() / "theirs.txt").c_str(), 65534, 65534) == 0;
                break;
            case Left::LinkToOurFolder:
                set_up = ::chmod(elsewhere.c_str(), 0700) == 0 && ::symlink(elsewhere.c_str(), updates().c_str()) == 0;
                break;
            case Left::LinkToOpenFolder:
                set_up = ::chmod(elsewhere.c_str(), 0777) == 0 && ::symlink(elsewhere.c_str(), updates().c_str()) == 0;
                break;
            case Left::DanglingLink:
                set_up = ::symlink((root() / "nowhere").c_str(), updates().c_str()) == 0;
                break;
            case Left::File:
                std::ofstream(updates()) << "kept";
                break;
        }
        if (!set_up) {
            std::cout << "not set up here (needs the superuser): " << c.label << "\n";
            continue;
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt);
            EXPECT_EQ(stage_served(), updates() / "stage-2.6.0");
            EXPECT_EQ(read(updates() / "stage-2.6.0" / "ZELVAR.exe"), std::string(3000, 'x'));
            struct stat st {};
            ASSERT_EQ(::lstat(updates().c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_uid, ::geteuid());
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        }
        // Nothing went into the folder a link named.
        std::vector<std::string> there;
        for (const auto& entry : fs::directory_iterator(elsewhere)) there.push_back(entry.path().filename().string());
        EXPECT_EQ(there, std::vector<std::string>{"theirs.txt"});
        EXPECT_EQ(read(elsewhere / "theirs.txt"), "kept");
        // What was at the name is beside it, untouched.
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(root())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(".updates-", 0) == 0 && name.ends_with(".left")) aside.push_back(entry.path());
        }
        ASSERT_EQ(aside.size(), 1u);
        struct stat st {};
        ASSERT_EQ(::lstat(aside[0].c_str(), &st), 0);
        switch (c.left) {
            case Left::AnotherUsersFolder:
                EXPECT_TRUE(S_ISDIR(st.st_mode));
                EXPECT_EQ(st.st_uid, 65534u);
                EXPECT_EQ(read(aside[0] / "theirs.txt"), "kept");
                break;
            case Left::LinkToOurFolder:
            case Left::LinkToOpenFolder:
            case Left::DanglingLink:
                EXPECT_TRUE(S_ISLNK(st.st_mode));
                break;
            case Left::File:
                EXPECT_TRUE(S_ISREG(st.st_mode));
                EXPECT_EQ(read(aside[0]), "kept");
                break;
        }
    }
}

// A full disk, or any other write failure, in the middle of the unpack: nothing it leaves
// holds room for the retry, which succeeds once the room is back.
TEST_F(StageTest, FailedUnpackLeavesNothingForTheRetry)
{
    // 4 MiB of zeros compress to a few kilobytes: the package stays below a 1 MiB file-size
    // limit, its unpacked member does not.
    zip_fixtures::write_zip(package, {{"ZELVAR.exe", "x"}, {"data.bin", std::string(4u << 20, '\0')}});
    content = read(package);
    digest = upgrade_agent::file_sha256(package);
    ASSERT_LT(content.size(), 1u << 20);
    serve({});
    Calls calls;
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit small = before;
    small.rlim_cur = 1u << 20;
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string failure;
    try {
        agent().download_and_stage(manifest(content.size()), recorder(calls));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(failure.rfind("Không giải nén được", 0), 0u) << failure;
    EXPECT_FALSE(fs::exists(updates() / "stage-2.6.0"));
    EXPECT_FALSE(fs::exists(updates() / "Zelvar-2.6.0.zip"));
    EXPECT_FALSE(fs::exists(updates() / "Zelvar-2.6.0.zip.part"));

    serve({});
    const fs::path staging = agent().download_and_stage(manifest(content.size()), recorder(calls));
    EXPECT_EQ(fs::file_size(staging / "data.bin"), 4u << 20);
    EXPECT_EQ(read(updates() / "Zelvar-2.6.0.zip"), content);
}

}  // namespace
