#include "base/file_safety.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>

#include "base/errors.h"
#include "support/open_holder.h"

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

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p)
{
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The folders of state and updates: whoever may write into one could put a link where the
// program is about to write.
TEST(FileSafety, PrivateFolders)
{
    QTemporaryDir temp;
    const fs::path base = temp.path().toStdString();
    constexpr unsigned REFUSED = 1;  // expected mode: the folder is refused
    struct Case {
        const char* label;
        std::function<bool(const fs::path&)> prepare;  // false: cannot be set up here
        unsigned mode_after;
    };
    const Case cases[] = {
        {"missing, with a missing parent: made private", [](const fs::path&) { return true; }, 0700},
        {"ours and open to all: repaired",
         [](const fs::path& p) { return fs::create_directories(p) && ::chmod(p.c_str(), 0777) == 0; }, 0700},
        {"ours and only readable by others: kept",
         [](const fs::path& p) { return fs::create_directories(p) && ::chmod(p.c_str(), 0755) == 0; }, 0755},
        {"another user's: refused",
         [](const fs::path& p) {
             // Only the superuser can give a folder away.
             return ::geteuid() == 0 && fs::create_directories(p) && ::chmod(p.c_str(), 0700) == 0 &&
                    ::chown(p.c_str(), 65534, 65534) == 0;
         },
         REFUSED},
        {"a link to a folder open to all: refused, the folder left alone",
         [](const fs::path& p) {
             const fs::path open = p.parent_path() / "open";
             fs::create_directories(open);
             fs::create_symlink(open, p);
             return ::chmod(open.c_str(), 0777) == 0;
         },
         REFUSED},
        {"a file in its place: refused",
         [](const fs::path& p) {
             fs::create_directories(p.parent_path());
             return static_cast<bool>(std::ofstream(p) << "x");
         },
         REFUSED},
        // Whoever may change the folder holding it could swap the private folder for another.
        {"inside another user's folder that all may write to: refused",
         [](const fs::path& p) {
             return ::geteuid() == 0 && fs::create_directories(p.parent_path()) &&
                    ::chmod(p.parent_path().c_str(), 0777) == 0 && ::chown(p.parent_path().c_str(), 65534, 65534) == 0;
         },
         REFUSED},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path folder = base / std::to_string(++n) / "parent" / "security";
        if (!c.prepare(folder)) {
            std::cout << "not set up here: " << c.label << "\n";
            continue;
        }
        const unsigned before = mode_of(folder);
        if (c.mode_after == REFUSED) {
            try {
                file_safety::make_private_folder(folder.string());
                ADD_FAILURE() << "used";
            } catch (const errors::RuntimeError& e) {
                EXPECT_NE(std::string(e.what()).find(folder.string()), std::string::npos) << e.what();
            }
            EXPECT_EQ(mode_of(folder), before);
            if (fs::is_directory(fs::symlink_status(folder)) || fs::is_symlink(folder)) {
                EXPECT_THROW(file_safety::private_folder_exists(folder.string()), errors::RuntimeError);
            }
            continue;
        }
        const bool existed = fs::exists(folder);
        EXPECT_EQ(file_safety::private_folder_exists(folder.string()), existed);
        file_safety::make_private_folder(folder.string());
        EXPECT_EQ(mode_of(folder), c.mode_after);
        EXPECT_TRUE(file_safety::private_folder_exists(folder.string()));
    }
}

std::string read(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A temporary or partial file is written into a file of its own, never through what was left
// at its name; an append goes only into a regular file that is there itself.
TEST(FileSafety, PrivateFilesNeverFollowALink)
{
    QTemporaryDir temp;
    const fs::path base = temp.path().toStdString();
    const fs::path outside = base / "outside.txt";
    const fs::path name = base / "state.tmp";
    struct Case {
        const char* label;
        std::function<bool()> leave;  // what is left at the name; false: cannot be set up here
        bool appendable;
    };
    const Case cases[] = {
        {"nothing", [] { return true; }, false},
        {"an old file", [&] { return static_cast<bool>(std::ofstream(name) << "old"); }, true},
        {"a link to another file",
         [&] {
             fs::create_symlink(outside, name);
             return true;
         },
         false},
        {"a dangling link",
         [&] {
             fs::create_symlink(base / "nowhere", name);
             return true;
         },
         false},
        {"a FIFO", [&] { return ::mkfifo(name.c_str(), 0600) == 0; }, false},
        // Its bytes can be changed through the other name.
        {"a second name of another file",
         [&] {
             fs::create_hard_link(outside, name);
             return true;
         },
         false},
        {"another user's file",
         [&] {
             // Only the superuser can give a file away.
             return ::geteuid() == 0 && static_cast<bool>(std::ofstream(name) << "old") &&
                    ::chown(name.c_str(), 65534, 65534) == 0;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(name);
        std::ofstream(outside) << "outside";
        if (!c.leave()) {
            std::cout << "not set up here: " << c.label << "\n";
            continue;
        }
        {
            // Never blocks on the FIFO, never writes through the link.
            const regular_file::Descriptor fd = file_safety::open_regular_for_append(name.string());
            EXPECT_EQ(fd.get() >= 0, c.appendable);
            if (fd.get() >= 0) file_safety::write_all(fd.get(), "+", 1, "write", name.string());
        }
        if (c.appendable) {
            EXPECT_EQ(read(name), "old+");
        }
        {
            const regular_file::Descriptor fd = file_safety::create_private_file(name.string());
            ASSERT_GE(fd.get(), 0) << std::strerror(errno);
            file_safety::write_all(fd.get(), "new", 3, "write", name.string());
        }
        EXPECT_EQ(fs::symlink_status(name).type(), fs::file_type::regular);
        EXPECT_EQ(mode_of(name), 0600u);
        EXPECT_EQ(read(name), "new");
        EXPECT_EQ(read(outside), "outside");
        EXPECT_FALSE(fs::exists(base / "nowhere"));
    }
}

std::string file_text(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A start removes what the journal names and a kill left there: entries that still carry a
// leftover's name, of this user, with no other name, that no process has open. One held open
// stays, and stays in the journal for the next start. A name made later is in the journal, on
// disk, before its entry is made, and leaves it once it is let go.
TEST(FileSafety, LeftoverJournal)
{
    QTemporaryDir temp;
    const fs::path base = temp.path().toStdString();
    const std::string journal = (base / "list.copies").string();
    const auto leftover = [](std::string_view name) {
        return name.starts_with('.') && name.find(".tmp-") != std::string_view::npos;
    };
    std::ofstream(base / "kept.wav") << "track";
    enum class How { Plain, HeldOpen, TwoNames, OtherUser, NotALeftoverName, Link, Missing };
    const struct {
        const char* name;
        How how;
        bool goes;
    } cases[] = {
        {".a.tmp-1.wav", How::Plain, true},
        {".b.tmp-2.wav", How::HeldOpen, false},
        {".c.tmp-3.wav", How::TwoNames, false},
        {".d.tmp-4.wav", How::OtherUser, false},
        {"e.wav", How::NotALeftoverName, false},
        {".f.tmp-5.wav", How::Link, true},  // the link goes, never what it names
        {".g.tmp-6.wav", How::Missing, false},
    };
    std::string listed;
    bool other_user = false;
    std::optional<test_support::OpenHolder> holder;
    for (const auto& c : cases) {
        const fs::path at = base / c.name;
        listed += at.string() + '\0';
        if (c.how == How::Missing) continue;
        if (c.how == How::Link) {
            fs::create_symlink(base / "kept.wav", at);
            continue;
        }
        std::ofstream(at) << "partial copy";
        if (c.how == How::TwoNames) fs::create_hard_link(at, base / "second name");
        if (c.how == How::OtherUser) other_user = ::chown(at.c_str(), 65534, 65534) == 0;
        if (c.how != How::HeldOpen) continue;
        holder.emplace(at.string());
        ASSERT_TRUE(holder->held());
    }
    // Not looked at: a relative name, and what a kill cut short while it was written.
    listed += std::string("rel/.h.tmp-7.wav") + '\0';
    std::ofstream(base / ".i.tmp-8.wav") << "partial copy";
    listed += (base / ".i.tmp-8.wav").string();
    std::ofstream(journal, std::ios::binary) << listed;

    EXPECT_EQ(file_safety::open_leftover_journal(journal, leftover), 2);
    for (const auto& c : cases) {
        if (c.how == How::OtherUser && !other_user) continue;
        EXPECT_EQ(fs::exists(fs::symlink_status(base / c.name)), !c.goes && c.how != How::Missing) << c.name;
    }
    EXPECT_TRUE(fs::exists(base / "kept.wav"));
    EXPECT_TRUE(fs::exists(base / ".i.tmp-8.wav"));
    const std::string carried = (base / ".b.tmp-2.wav").string() + '\0';
    EXPECT_EQ(file_text(journal), carried);

    // Twice: a name journalled after the cut-back follows the carried names at once.
    for (int round = 0; round < 2; ++round) {
        {
            file_safety::TempName name;
            name.set(file_safety::fresh_hidden_name(
                base.string(), "new.wav", ".tmp-", "step", "new.wav",
                [&](const std::string& candidate) {
                    EXPECT_EQ(file_text(journal), carried + candidate + '\0') << "journalled before it is made";
                    std::ofstream(candidate) << "copy";
                    return true;
                },
                file_safety::Journalled::Yes));
            EXPECT_TRUE(fs::exists(name.path()));
        }
        EXPECT_EQ(file_text(journal), carried);
    }
    file_safety::close_leftover_journal();
    {
        file_safety::TempName name;
        name.set(file_safety::fresh_hidden_name(
            base.string(), "new.wav", ".tmp-", "step", "new.wav",
            [&](const std::string& candidate) { return static_cast<bool>(std::ofstream(candidate) << "copy"); },
            file_safety::Journalled::Yes));
    }
    EXPECT_EQ(file_text(journal), carried);
    holder.reset();

    // The first start: the journal's folder is made later, by the first save, and the journal
    // with it at the first name.
    const fs::path later = base / "later" / "list.copies";
    EXPECT_EQ(file_safety::open_leftover_journal(later.string(), leftover), 0);
    EXPECT_FALSE(fs::exists(later));
    fs::create_directories(later.parent_path());
    file_safety::TempName name;
    name.set(file_safety::fresh_hidden_name(
        base.string(), "new.wav", ".tmp-", "step", "new.wav",
        [&](const std::string& candidate) { return static_cast<bool>(std::ofstream(candidate) << "copy"); },
        file_safety::Journalled::Yes));
    EXPECT_EQ(file_text(later), name.path() + '\0');
    file_safety::close_leftover_journal();
}

}  // namespace
