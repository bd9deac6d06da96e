#pragma once
// Small files for the dialog tests, made in the test's own temporary folder: a short silent
// WAVE file (libsndfile), its tags and cover written with TagLib directly, and cover images
// of several kinds made with Qt's image writers.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QSize>
#include <QString>
#include <QTemporaryDir>
#include <sndfile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/wavfile.h>

// Readable failure output for Qt text.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QSize& size, std::ostream* os)
{
    *os << size.width() << " × " << size.height();
}

namespace dialog_fixtures {

// Tenth of a second of silence as 16-bit mono WAVE; false on failure.
inline bool write_silent_wav(const QString& path)
{
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (file == nullptr) return false;
    std::vector<short> samples(800, 0);
    const bool ok = sf_write_short(file, samples.data(), static_cast<sf_count_t>(samples.size())) ==
                    static_cast<sf_count_t>(samples.size());
    return sf_close(file) == 0 && ok;
}

struct WavTags {
    std::string title;
    std::string artist;
    std::string comment;
    QByteArray cover;        // empty: no picture
    std::string cover_mime;  // stored beside the picture
};

// Writes an ID3v2 tag into a WAVE file's "id3 " chunk.
inline bool tag_wav(const QString& path, const WavTags& tags)
{
    TagLib::RIFF::WAV::File file(QFile::encodeName(path).constData());
    if (!file.isValid()) return false;
    TagLib::ID3v2::Tag* tag = file.ID3v2Tag();
    if (!tags.title.empty()) tag->setTitle(TagLib::String(tags.title, TagLib::String::UTF8));
    if (!tags.artist.empty()) tag->setArtist(TagLib::String(tags.artist, TagLib::String::UTF8));
    if (!tags.comment.empty()) tag->setComment(TagLib::String(tags.comment, TagLib::String::UTF8));
    if (!tags.cover.isEmpty()) {
        auto* picture = new TagLib::ID3v2::AttachedPictureFrame();
        picture->setMimeType(TagLib::String(tags.cover_mime, TagLib::String::UTF8));
        picture->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
        picture->setPicture(TagLib::ByteVector(tags.cover.constData(), static_cast<unsigned>(tags.cover.size())));
        tag->addFrame(picture);
    }
    return file.save();
}

// A 40 × 30 picture of one colour, encoded by Qt in `format` ("PNG", "JPEG", "BMP").
inline QByteArray image_bytes(const char* format, QColor colour = QColor(200, 140, 40))
{
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// A 1 × 1 GIF, written by hand: Qt reads GIF but has no GIF writer.
inline QByteArray gif_bytes()
{
    static const char data[] =
        "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00"
        "!\xf9\x04\x01\x00\x00\x00\x00"
        ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02" "D\x01\x00;";
    return QByteArray(data, sizeof(data) - 1);
}

// `bytes` padded with zero bytes after the image's end to exactly `size` bytes; decoders stop
// at the image's end marker, so the padded file still decodes.
inline QByteArray padded(QByteArray bytes, qsizetype size)
{
    if (bytes.size() < size) bytes.append(QByteArray(size - bytes.size(), '\0'));
    return bytes;
}

inline QString write_file(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
{
    const QString path = QDir(dir.path()).filePath(name);
    QFile file(path);
    if (file.open(QIODevice::WriteOnly)) file.write(bytes);
    return path;
}

inline QByteArray read_file(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline QByteArray to_qbytes(const std::vector<std::uint8_t>& bytes)
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

}  // namespace dialog_fixtures
