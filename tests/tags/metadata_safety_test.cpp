// Writes never damage a file or report a success they did not have: hostile and damaged
// files in every container, a full disk (simulated with RLIMIT_FSIZE in a child process),
// and files that are not regular files at all.

#include "tags/metadata.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "base/errors.h"
#include "records/models.h"
#include "tag_fixtures.h"
#include "tags/metadata_internal.h"

namespace {

using metadata::Bytes;
using tag_fixtures::Container;

QByteArray bytes_of(const std::string& path)
{
    QFile f(QString::fromStdString(path));
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

void put(const std::string& path, const QByteArray& bytes)
{
    QFile f(QString::fromStdString(path));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// The decoded audio as 16-bit PCM; empty when ffmpeg decodes nothing.
QByteArray pcm_of(const std::string& path)
{
    QByteArray out;
    tag_fixtures::run("ffmpeg", {"-hide_banner", "-loglevel", "quiet", "-i", QString::fromStdString(path), "-map",
                                 "0:a", "-f", "s16le", "-"},
                      &out);
    return out;
}

std::vector<std::string> temp_copies(const QString& dir)
{
    std::vector<std::string> names;
    for (const QString& n : QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System))
        if (n.contains(".tarnov-")) names.push_back(n.toStdString());
    return names;
}

models::TrackResult analysed(const std::string& path)
{
    models::TrackResult r{.path = path, .original_path = path};
    r.bpm = 128.0;
    r.camelot = "8A";
    r.musical_key = "A Minor";
    r.energy = 7;
    return r;
}

Bytes cover_of(std::size_t size)
{
    Bytes b(size);
    std::mt19937 rng(7);
    for (auto& x : b) x = static_cast<unsigned char>(rng());
    b[0] = 0xFF, b[1] = 0xD8, b[2] = 0xFF;  // looks like a JPEG
    return b;
}

// The four ways of writing a file, each returning normally only when it says it wrote, and
// what each must then read back.
struct Write {
    const char* label;
    std::function<void(const std::string&)> run;
    std::function<void(const std::string&)> read_back;
};

const std::vector<Write>& writes()
{
    static const std::vector<Write> all = {
        {"write_tags",
         [](const std::string& p) {
             auto r = analysed(p);
             metadata::write_tags(r);
             EXPECT_EQ(r.status, "Da ghi tag");
         },
         // MP4 keeps the energy in an atom the reader leaves alone; the tempo is read back.
         [](const std::string& p) { EXPECT_EQ(metadata::read_existing_analysis(p).bpm, 128); }},
        {"write_editable_metadata",
         [](const std::string& p) {
             metadata::EditableMetadata m;
             m.title = "Tiêu đề";
             m.cover_data = cover_of(200 * 1024);
             metadata::write_editable_metadata(p, m, true);
         },
         [](const std::string& p) {
             const auto read = metadata::read_editable_metadata(p);
             EXPECT_EQ(read.title, "Tiêu đề");
             EXPECT_EQ(read.cover_data, cover_of(200 * 1024));
         }},
        {"write_metadata_patch",
         [](const std::string& p) {
             metadata::write_metadata_patch(p, {{"artist", "Nghệ sĩ"}}, std::optional<Bytes>(cover_of(400 * 1024)),
                                            "image/jpeg");
         },
         [](const std::string& p) { EXPECT_EQ(metadata::read_editable_metadata(p).artist, "Nghệ sĩ"); }},
        {"remove_all_tags", [](const std::string& p) { metadata::remove_all_tags(p); },
         [](const std::string& p) {
             // An empty title reads as the file's name.
             const auto read = metadata::read_editable_metadata(p);
             EXPECT_EQ(read.title, QFileInfo(QString::fromStdString(p)).completeBaseName().toStdString());
             EXPECT_EQ(read.artist, "");
             EXPECT_FALSE(read.cover_data.has_value());
             EXPECT_EQ(metadata::read_existing_analysis(p), metadata::ExistingAnalysis{});
         }},
    };
    return all;
}

const Container& container(const char* label)
{
    for (const auto& c : tag_fixtures::containers())
        if (std::string(c.label) == label) return c;
    throw std::logic_error(label);
}

// Files that are not what their suffix says, or whose sizes point past their end.
struct Hostile {
    const char* label;
    const char* name;  // the file's name under test
    std::function<QByteArray(const QString& dir)> content;
    bool has_tags = false;  // so the remover has something to remove and must refuse too
    const char* writers_say = nullptr;   // words of every other write's refusal, when they matter
    const char* remover_says = nullptr;  // words of the remover's refusal, when they matter
};

QByteArray clean(const QString& dir, const char* label, bool tagged = false)
{
    const Container& c = container(label);
    const std::string path = tag_fixtures::make_audio(dir, c, QString("src_") + label, 1.0);
    if (tagged) {
        auto r = analysed(path);
        metadata::write_tags(r);
    }
    return bytes_of(path);
}

QByteArray first_part(const QByteArray& b, double fraction) { return b.left(static_cast<int>(b.size() * fraction)); }

// Half a second of a sine encoded by ffmpeg with `args`, titled "Kept" in the kind's own tag.
QByteArray encoded(const QString& dir, const char* name, const char* args)
{
    return bytes_of(tag_fixtures::make_audio(dir, name, std::string("-metadata title=Kept ") + args, 0.5));
}

const std::vector<Hostile>& hostile_files()
{
    static const std::vector<Hostile> all = {
        {"mp3 as wav", "x.wav", [](const QString& d) { return clean(d, "mp3"); }},
        {"flac as wav", "x.wav", [](const QString& d) { return clean(d, "flac"); }},
        {"aiff as wav", "x.wav", [](const QString& d) { return clean(d, "aiff"); }},
        {"mp3 as aiff", "x.aiff", [](const QString& d) { return clean(d, "mp3"); }},
        {"wav as aiff", "x.aiff", [](const QString& d) { return clean(d, "wav"); }},
        {"empty wav", "x.wav", [](const QString&) { return QByteArray(); }},
        {"empty aiff", "x.aiff", [](const QString&) { return QByteArray(); }},
        {"empty mp3", "x.mp3", [](const QString&) { return QByteArray(); }},
        {"empty flac", "x.flac", [](const QString&) { return QByteArray(); }},
        {"empty m4a", "x.m4a", [](const QString&) { return QByteArray(); }},
        {"random wav", "x.wav",
         [](const QString&) {
             QByteArray b(4096, '\0');
             std::mt19937 rng(1);
             for (auto& x : b) x = static_cast<char>(rng());
             return b;
         }},
        {"truncated wav", "x.wav", [](const QString& d) { return first_part(clean(d, "wav", true), 0.3); }},
        // ffmpeg puts its INFO chunk before the audio, so it survives the cut.
        {"truncated wav with INFO", "x.wav",
         [](const QString& d) {
             const std::string p = tag_fixtures::make_audio(d, "info.wav", "-c:a pcm_s16le -metadata title=Old", 1.0);
             return first_part(bytes_of(p), 0.3);
         },
         true},
        {"truncated aiff", "x.aiff", [](const QString& d) { return first_part(clean(d, "aiff", true), 0.3); }},
        {"truncated ogg", "x.ogg", [](const QString& d) { return first_part(clean(d, "ogg", true), 0.3); }},
        {"truncated m4a", "x.m4a", [](const QString& d) { return first_part(clean(d, "m4a", true), 0.3); }},
        {"bare adts as aac", "x.aac",
         [](const QString& d) {
             const std::string p = tag_fixtures::make_audio(d, "raw.adts", "-c:a aac -b:a 64k -f adts", 0.5);
             return bytes_of(p);
         },
         false, "luồng AAC trần (ADTS)"},
        // An ADIF header names the stream's form; no encoder at hand writes one.
        {"bare adif as aac", "x.aac", [](const QString&) { return QByteArray("ADIF") + QByteArray(252, '\x11'); },
         false, "luồng AAC trần (ADIF)"},
        // Kinds the program does not write under suffixes it imports: TagLib knows them by
        // their content, and the remover must not call them cleared.
        {"tagged wavpack as m4a", "x.m4a", [](const QString& d) { return encoded(d, "src.wv", "-c:a wavpack -f wv"); },
         true, nullptr, "Chua ho tro ghi tag cho .m4a; van co the doi ten va xuat ket qua."},
        // TagLib reads no APE tag of a TrueAudio file, so it even finds the file untagged.
        {"tagged tta as flac", "x.flac", [](const QString& d) { return encoded(d, "src.tta", "-c:a tta -f tta"); },
         true, nullptr, "Chua ho tro ghi tag cho .flac;"},
        {"tagged wma as aac", "x.aac", [](const QString& d) { return encoded(d, "src.wma", "-c:a wmav2 -f asf"); },
         true, nullptr, "Chua ho tro ghi tag cho .aac;"},
        // TagLib opens these bytes as a WAVE file without tags.
        {"tagged wma as wav", "x.wav", [](const QString& d) { return encoded(d, "src.wma", "-c:a wmav2 -f asf"); },
         true, nullptr, "nội dung không phải WAVE hợp lệ"},
        // An ID3v2 header that claims 2 MB in a file of a few KB.
        {"id3 longer than mp3", "x.mp3",
         [](const QString& d) {
             QByteArray b = clean(d, "mp3");
             const QByteArray header("ID3\x03\x00\x00\x00\x7f\x7f\x7f", 10);
             return header + QByteArray(64, '\0') + b;
         },
         true},
    };
    return all;
}

// Every write of a damaged or mislabelled file is refused and leaves the bytes as they were.
TEST(SafeWrites, HostileFilesAreRefusedAndLeftUntouched)
{
    QTemporaryDir dir;
    for (const Hostile& h : hostile_files()) {
        SCOPED_TRACE(h.label);
        const QByteArray content = h.content(dir.path());
        const std::string path = dir.filePath(h.name).toStdString();
        for (const Write& w : writes()) {
            SCOPED_TRACE(w.label);
            put(path, content);
            bool refused = false;
            try {
                w.run(path);
            } catch (const std::exception& e) {
                refused = true;
                const std::string message = e.what();
                // The remover's own refusal names the suffix only.
                if (std::string(w.label) != "remove_all_tags") {
                    EXPECT_NE(message.find(h.name), std::string::npos) << message;
                    // Only a bare AAC stream is refused as a file that holds no tags at all.
                    EXPECT_EQ(dynamic_cast<const metadata::NoTagsHeldError*>(&e) != nullptr,
                              std::string(h.label).starts_with("bare "))
                        << message;
                    if (h.writers_say != nullptr) EXPECT_NE(message.find(h.writers_say), std::string::npos) << message;
                } else if (h.remover_says != nullptr) {
                    EXPECT_NE(message.find(h.remover_says), std::string::npos) << message;
                }
            }
            // Removing the tags of a file that holds none may succeed by doing nothing.
            if (std::string(w.label) != "remove_all_tags" || h.has_tags) {
                EXPECT_TRUE(refused);
            }
            EXPECT_EQ(bytes_of(path), content);
            EXPECT_TRUE(temp_copies(dir.path()).empty());
        }
        QFile::remove(QString::fromStdString(path));
    }
}

// Writes that succeed leave the decoded audio exactly as it was, in every container and
// in an MP3 whose end is cut off (its structure still holds).
TEST(SafeWrites, SuccessfulWritesKeepTheDecodedAudio)
{
    QTemporaryDir dir;
    struct Case {
        std::string label;
        std::string name;
        QByteArray content;
    };
    std::vector<Case> cases;
    for (const Container& c : tag_fixtures::containers())
        cases.push_back({c.label, std::string("ok") + c.extension, clean(dir.path(), c.label)});
    cases.push_back({"truncated mp3", "cut.mp3", first_part(clean(dir.path(), "mp3"), 0.3)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = dir.filePath(QString::fromStdString(c.name)).toStdString();
        put(path, c.content);
        const QByteArray before = pcm_of(path);
        ASSERT_FALSE(before.isEmpty());
        for (const Write& w : writes()) {
            SCOPED_TRACE(w.label);
            w.run(path);
        }
        EXPECT_EQ(pcm_of(path), before);
        EXPECT_TRUE(temp_copies(dir.path()).empty());
    }
}

// An ID3v2.3 tag of one title frame, as another tagger writes it.
QByteArray id3v23_tag(const QByteArray& title)
{
    QByteArray frame("TIT2", 4);
    const int data = 1 + title.size();  // encoding byte (Latin-1), then the text
    for (int shift = 24; shift >= 0; shift -= 8) frame.append(static_cast<char>((data >> shift) & 0xff));
    frame += QByteArray(2, '\0') + QByteArray(1, '\0') + title;
    QByteArray tag("ID3\x03\x00\x00", 6);
    for (int shift = 21; shift >= 0; shift -= 7) tag.append(static_cast<char>((frame.size() >> shift) & 0x7f));
    return tag + frame;
}

// Bytes that are neither tag nor audio: no 0xFF and no "I", so no reader can take them for
// a frame or the start of a tag.
QByteArray junk(int size)
{
    QByteArray b(size, '\0');
    std::mt19937 rng(11);
    for (auto& x : b) {
        x = static_cast<char>(rng() % 0xFF);
        if (x == 'I') x = 'J';
    }
    return b;
}

// An iTunes-encoded M4A: its gapless data (encoder delay 2 112 samples, 448 of padding) in
// an iTunSMPB item, and no edit list, so the item alone tells players where the music starts.
QByteArray itunes_m4a(const QString& dir)
{
    const std::string path = tag_fixtures::make_audio(dir, "src_itunes.m4a", "-c:a aac -b:a 96k -use_editlist 0", 1.0);
    TagLib::MP4::File file(path.c_str());
    file.tag()->setItem("----:com.apple.iTunes:iTunSMPB",
                        TagLib::MP4::Item(TagLib::StringList(TagLib::String(
                            " 00000000 00000840 000001C0 000000000000AC44 00000000 00000000 00000000 00000000 "
                            "00000000 00000000 00000000 00000000"))));
    file.tag()->setTitle("Album Track");
    EXPECT_TRUE(file.save());
    return bytes_of(path);
}

// Files other programs made that hold together as their kind: every write succeeds, reads
// back what it wrote and leaves the decoded audio as it was, removal included (an iTunes
// file keeps its gapless data, or players would start it 48 ms later, behind silence).
TEST(SafeWrites, FilesOtherTaggersMadeAreWrittenWithTheirAudio)
{
    QTemporaryDir dir;
    const struct {
        const char* label;
        std::function<QByteArray(const QString&)> content;
    } cases[] = {
        // What a tagger that missed the first tag leaves.
        {"mp3 with a second ID3v2 tag in front",
         [](const QString& d) { return id3v23_tag("First") + clean(d, "mp3", true); }},
        {"mp3 with junk before its tag",
         [](const QString& d) { return junk(2048) + id3v23_tag("First") + clean(d, "mp3"); }},
        {"itunes m4a with gapless data", itunes_m4a},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const QByteArray content = c.content(dir.path());
        const std::string path = dir.filePath(QString(c.label).startsWith("mp3") ? "x.mp3" : "x.m4a").toStdString();
        put(path, content);
        const QByteArray pcm = pcm_of(path);
        ASSERT_FALSE(pcm.isEmpty());
        for (const Write& w : writes()) {
            SCOPED_TRACE(w.label);
            put(path, content);
            try {
                w.run(path);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
                continue;
            }
            w.read_back(path);
            EXPECT_EQ(pcm_of(path), pcm);
            EXPECT_TRUE(temp_copies(dir.path()).empty());
        }
    }
}

// Where TagLib finds a tag the container walk does not (behind more foreign bytes than any
// decoder searches), the write is refused in words true of the file: not a full disk.
TEST(SafeWrites, AWriteThatWouldChangeTheAudioSaysWhy)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("far.mp3").toStdString();
    const QByteArray content = junk(1536 * 1024) + id3v23_tag("First") + clean(dir.path(), "mp3");
    put(path, content);
    metadata::EditableMetadata m;
    m.title = "Một tiêu đề dài hơn tiêu đề cũ";
    const std::string message = tag_fixtures::message_of<std::exception>(
        [&] { metadata::write_editable_metadata(path, m, false, std::set<std::string>{"title"}); });
    EXPECT_NE(message.find("Không ghi được tag vào far.mp3: bản ghi thử không giữ nguyên dữ liệu âm thanh"),
              std::string::npos)
        << message;
    EXPECT_EQ(message.find("ổ đĩa đầy"), std::string::npos) << message;
    EXPECT_EQ(bytes_of(path), content);
    EXPECT_TRUE(temp_copies(dir.path()).empty());
}

// A rewrite that fits the room the first write left (the same energy length) is made in
// place: same inode, no copy of the audio. The other tags and the audio stay.
TEST(SafeWrites, TagsThatFitAreWrittenInPlace)
{
    QTemporaryDir dir;
    for (const Container& c : tag_fixtures::containers()) {
        SCOPED_TRACE(c.label);
        const std::string path = tag_fixtures::make_audio(dir.path(), c, "fit", 1.0);
        const QByteArray pcm = pcm_of(path);
        metadata::EditableMetadata m;
        m.title = "Kept";
        metadata::write_editable_metadata(path, m, false, std::set<std::string>{"title"});
        auto r = analysed(path);
        metadata::write_tags(r, "comment");
        struct stat first {};
        ::stat(path.c_str(), &first);
        r.energy = 8;
        metadata::write_tags(r, "comment");
        struct stat second {};
        ::stat(path.c_str(), &second);
        EXPECT_EQ(second.st_ino, first.st_ino);
        EXPECT_EQ(second.st_size, first.st_size);
        EXPECT_EQ(metadata::read_existing_analysis(path).energy, 8);
        EXPECT_EQ(metadata::read_editable_metadata(path).title, "Kept");
        EXPECT_EQ(pcm_of(path), pcm);
        EXPECT_TRUE(temp_copies(dir.path()).empty());
    }
}

// A full disk without mounting anything: a child process whose file-size limit is the
// file's own size, with SIGXFSZ ignored, so every write past it fails with EFBIG. TagLib
// reports success after such short writes; the write must report a failure instead, and
// the file must keep every byte.
TEST(SafeWrites, FullDiskIsAFailureAndTheFileKeepsItsAudio)
{
    QTemporaryDir dir;
    for (const Container& c : tag_fixtures::containers()) {
        SCOPED_TRACE(c.label);
        const std::string path = tag_fixtures::make_audio(dir.path(), c, "full", 1.0);
        const QByteArray before = bytes_of(path);
        const QByteArray pcm_before = pcm_of(path);
        for (const Write& w : writes()) {
            if (std::string(w.label) == "remove_all_tags") continue;  // only shrinks the file
            SCOPED_TRACE(w.label);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::signal(SIGXFSZ, SIG_IGN);
                const rlimit limit{static_cast<rlim_t>(before.size()), static_cast<rlim_t>(before.size())};
                if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
                ::alarm(60);
                try {
                    w.run(path);
                } catch (const std::exception&) {
                    ::_exit(0);
                }
                ::_exit(1);  // reported success
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            ASSERT_TRUE(WIFEXITED(status));
            // Analysis tags may fit the padding some containers keep, and then need no
            // more room; a cover never does, nor a first tag in a bare MP3.
            const bool must_fail = std::string(w.label) != "write_tags" || std::string(c.label) == "mp3";
            if (must_fail || WEXITSTATUS(status) == 0) {
                EXPECT_EQ(WEXITSTATUS(status), 0) << "a write past the disk's end was reported as done";
                EXPECT_EQ(bytes_of(path), before);
            } else {
                EXPECT_EQ(WEXITSTATUS(status), 1);
                EXPECT_EQ(pcm_of(path), pcm_before);
                put(path, before);
            }
            EXPECT_TRUE(temp_copies(dir.path()).empty());
        }
    }
}

// A tagged copy whose audio TagLib moved (a first ID3v2 tag, a cover before the audio) is
// compared with the original before it replaces it: with a byte of its audio damaged, the write
// is refused and the file keeps every byte.
TEST(SafeWrites, DamagedCopyIsRefusedWhereTagLibMovedTheAudio)
{
    QTemporaryDir dir;
    const struct {
        const char* container;
        const char* write;
    } cases[] = {
        {"mp3", "write_tags"},
        {"mp3", "write_metadata_patch"},
        {"flac", "write_metadata_patch"},
        {"ogg", "write_metadata_patch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.container) + " " + c.write);
        const Container& kind = container(c.container);
        const std::string path = tag_fixtures::make_audio(dir.path(), kind, "damaged", 1.0);
        const QByteArray before = bytes_of(path);
        const auto extension = metadata::internal::container_for_extension(kind.extension);
        ASSERT_TRUE(extension.has_value());
        bool damaged = false;
        metadata::internal::_set_copy_written_hook([&](const std::string& copy) {
            const auto payload = metadata::internal::checked_payload(copy, *extension, copy);
            if (payload.empty()) return;
            QFile file(QString::fromStdString(copy));
            if (!file.open(QIODevice::ReadWrite)) return;
            const qint64 at = static_cast<qint64>(payload.front().offset + payload.front().length / 2);
            file.seek(at);
            char byte = 0;
            file.getChar(&byte);
            file.seek(at);
            damaged = file.putChar(static_cast<char>(byte ^ 0x5A));
        });
        bool refused = false;
        for (const Write& w : writes())
            if (std::string(w.label) == c.write) {
                try {
                    w.run(path);
                } catch (const std::exception& e) {
                    refused = std::string(e.what()).find("không giữ nguyên dữ liệu âm thanh") != std::string::npos;
                }
            }
        metadata::internal::_set_copy_written_hook({});
        ASSERT_TRUE(damaged);
        EXPECT_TRUE(refused);
        EXPECT_EQ(bytes_of(path), before);
        EXPECT_TRUE(temp_copies(dir.path()).empty());
    }
}

// The gapless data is checked like the audio bytes: a tagged copy in which it changed (here
// the encoder delay, by the test's hook) never replaces the file.
TEST(SafeWrites, ACopyThatChangesTheGaplessDataIsRefused)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("gapless.m4a").toStdString();
    const QByteArray content = itunes_m4a(dir.path());
    put(path, content);
    bool changed = false;
    metadata::internal::_set_copy_written_hook([&](const std::string& copy) {
        QByteArray bytes = bytes_of(copy);
        const qsizetype at = bytes.indexOf(" 00000000 00000840 ");
        if (at < 0) return;
        bytes.replace(at, 19, " 00000000 00000000 ");
        put(copy, bytes);
        changed = true;
    });
    const std::string message = tag_fixtures::message_of<std::exception>([&] {
        metadata::write_metadata_patch(path, {{"title", "Khác"}});
    });
    metadata::internal::_set_copy_written_hook({});
    ASSERT_TRUE(changed);
    EXPECT_NE(message.find("không giữ nguyên thông tin phát của âm thanh (iTunSMPB)"), std::string::npos) << message;
    EXPECT_EQ(bytes_of(path), content);
    EXPECT_TRUE(temp_copies(dir.path()).empty());
}

// Runs `f` in a child process that is killed after a few seconds, so that a call that
// blocks fails the test instead of hanging the suite. True when `f` returned true in time.
bool in_time(const std::function<bool()>& f)
{
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        ::alarm(20);
        bool ok = false;
        try {
            ok = f();
        } catch (...) {
        }
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

template <typename F>
bool refuses(F f, const char* words)
{
    try {
        f();
    } catch (const std::exception& e) {
        return std::string(e.what()).find(words) != std::string::npos;
    }
    return false;
}

// A FIFO would block every reader for good (a pool thread lost), a device would never
// end: anything but a regular file, links followed, is refused before it is opened.
TEST(SafeReads, NonRegularFilesAreRefusedBeforeOpening)
{
    QTemporaryDir dir;
    const std::string fifo = dir.filePath("x.wav").toStdString();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string device = dir.filePath("noise.mp3").toStdString();
    ASSERT_EQ(::symlink("/dev/urandom", device.c_str()), 0);
    const std::string folder = dir.filePath("folder.flac").toStdString();
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder)));
    for (const std::string& path : {fifo, device, folder}) {
        SCOPED_TRACE(path);
        const char* words = path == folder ? "thư mục" : "không phải file thường";
        EXPECT_TRUE(in_time([&] { return refuses([&] { metadata::read_editable_metadata(path); }, words); }));
        EXPECT_TRUE(in_time([&] {
            auto r = analysed(path);
            return refuses([&] { metadata::write_tags(r); }, words);
        }));
        EXPECT_TRUE(in_time([&] { return refuses([&] { metadata::remove_all_tags(path); }, words); }));
        EXPECT_TRUE(in_time([&] { return refuses([&] { metadata::write_metadata_patch(path, {{"title", "x"}}); }, words); }));
        EXPECT_TRUE(in_time([&] { return metadata::read_existing_analysis(path) == metadata::ExistingAnalysis{}; }));
        EXPECT_TRUE(in_time([&] { return !metadata::read_audio_duration(path).has_value(); }));
        EXPECT_TRUE(in_time([&] {
            const auto q = metadata::read_audio_quality(path);
            return q.state == "unknown" && q.error.find(words) != std::string::npos;
        }));
    }
}

// A tag frame far beyond any music file is refused from its header, before anything is
// allocated for it. The file is sparse: its 80 MB cost no disk.
TEST(SafeReads, HugeTagFramesAreRefused)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("huge.mp3").toStdString();
    const QByteArray mp3 = clean(dir.path(), "mp3");
    constexpr long long TAG_BODY = 80LL * 1024 * 1024;
    {
        QByteArray header("ID3\x03\x00\x00", 6);
        for (int shift = 21; shift >= 0; shift -= 7) header.append(static_cast<char>((TAG_BODY >> shift) & 0x7f));
        const long long frame = TAG_BODY - 10;
        header += QByteArray("TXXX", 4);
        for (int shift = 24; shift >= 0; shift -= 8) header.append(static_cast<char>((frame >> shift) & 0xff));
        header += QByteArray(2, '\0');
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, header.data(), header.size()), header.size());
        ASSERT_EQ(::pwrite(fd, mp3.data(), mp3.size(), 10 + TAG_BODY), mp3.size());
        ::close(fd);
    }
    EXPECT_TRUE(refuses([&] { metadata::read_editable_metadata(path); }, "64 MB"));
    auto r = analysed(path);
    EXPECT_TRUE(refuses([&] { metadata::write_tags(r); }, "64 MB"));
    EXPECT_TRUE(metadata::read_existing_analysis(path) == metadata::ExistingAnalysis{});
    EXPECT_FALSE(metadata::read_audio_duration(path).has_value());
    EXPECT_NE(metadata::read_audio_quality(path).error.find("64 MB"), std::string::npos);
}

}  // namespace

namespace {

// The reference FLAC tools read back what was written: `flac -t` decodes the whole file
// and checks it against the MD5 sum the encoder stored, and metaflac lists the comment
// and picture blocks as another program sees them.
TEST(SafeWrites, FlacToolsReadBackWhatWasWritten)
{
    QTemporaryDir dir;
    const std::string path = tag_fixtures::make_audio(dir.path(), container("flac"), "ref", 1.0);
    const QString qpath = QString::fromStdString(path);
    metadata::EditableMetadata m;
    m.title = "Đêm Trắng";
    m.artist = "Nghệ Sĩ";
    m.cover_data = cover_of(64 * 1024);
    metadata::write_editable_metadata(path, m, true, std::set<std::string>{"title", "artist"});
    auto r = analysed(path);
    metadata::write_tags(r);
    metadata::write_metadata_patch(path, {{"genre", "House"}});

    EXPECT_TRUE(tag_fixtures::run("flac", {"-t", "-s", qpath}));
    QByteArray tags;
    ASSERT_TRUE(tag_fixtures::run("metaflac", {"--export-tags-to=-", qpath}, &tags));
    for (const char* line : {"TITLE=Đêm Trắng", "ARTIST=Nghệ Sĩ", "GENRE=House", "INITIALKEY=8A", "BPM=128", "ENERGY=7"})
        EXPECT_TRUE(QString::fromUtf8(tags).split('\n').contains(QString::fromUtf8(line))) << line << "\n"
                                                                                           << tags.toStdString();
    QByteArray pictures;
    ASSERT_TRUE(tag_fixtures::run("metaflac", {"--list", "--block-type=PICTURE", qpath}, &pictures));
    EXPECT_EQ(pictures.count("type: 3 (Cover (front))"), 1) << pictures.toStdString();
    EXPECT_NE(pictures.indexOf("data length: 65536"), -1) << pictures.toStdString();

    metadata::remove_all_tags(path);
    EXPECT_TRUE(tag_fixtures::run("flac", {"-t", "-s", qpath}));
    ASSERT_TRUE(tag_fixtures::run("metaflac", {"--export-tags-to=-", qpath}, &tags));
    EXPECT_TRUE(tags.trimmed().isEmpty()) << tags.toStdString();
}

// A kill during a write leaves its temporary copy beside the file; whatever name the writer
// or the copier made (long stems are shortened to fit), it is known as one, and names of
// other programs' hidden files are not.
TEST(SafeWrites, TemporaryCopiesAreKnownByTheirNames)
{
    QTemporaryDir dir;
    const std::string folder = dir.path().toStdString();
    for (const std::string_view infix : {metadata::internal::TEMP_WRITE_INFIX, metadata::internal::TEMP_COPY_INFIX})
        for (const std::string& target :
             {std::string("Artist 29 - Title 29.mp3"), std::string(300, 'x') + ".flac", std::string("no extension")}) {
            SCOPED_TRACE(std::string(infix) + " " + target);
            const std::string made = metadata::internal::fresh_hidden_name(
                folder, target, infix, "test", target, [](const std::string&) { return true; });
            EXPECT_TRUE(
                metadata::is_temporary_copy_name(QFileInfo(QString::fromStdString(made)).fileName().toStdString()));
        }
    for (const char* name : {".hidden.mp3", ".Song.tarnov-short.mp3", ".Song.tarnov-ABCDEFGH.mp3",
                             "Song.tarnov-abcd1234.mp3", ".Song.tarnov-abcd1234x.mp3", ".Song.tarnov-copy-abcd123.mp3",
                             ".tarnov-abcd1234"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(metadata::is_temporary_copy_name(name));
    }
}

}  // namespace
