// The cover rules both editing dialogs share: the type told from the bytes, and what a chosen
// file may be.

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "dialog_fixtures.h"
#include "dialogs/edit_kit.h"
#include "support/qt_app.h"

namespace {

using dialog_fixtures::image_bytes;

// Each row pairs some bytes with the MIME type expected for them, and an empty string means the
// type is not one a cover may have. A complete GIF and BMP therefore expect the same answer as
// plain text or no bytes.
TEST(EditKitTest, CoverTypeFromSignature)
{
    // Qt looks for its image format plugins through the application's library paths, so this comes
    // before the table encodes and decodes images.
    test_support::qt_app();
    const struct {
        const char* label;
        QByteArray bytes;
        const char* mime;
    } cases[] = {
        {"png", image_bytes("PNG"), "image/png"},
        {"jpeg", image_bytes("JPEG"), "image/jpeg"},
        {"gif", dialog_fixtures::gif_bytes(), ""},
        {"bmp", image_bytes("BMP"), ""},
        {"empty", QByteArray(), ""},
        // 0x89 "PNG" alone is not the whole signature; FF D8 alone is no JPEG marker pair.
        {"short png", QByteArray("\x89PNG", 4), ""},
        {"short jpeg", QByteArray("\xff\xd8", 2), ""},
        {"text", QByteArray("PNG image"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(edit_kit::cover_mime_from_bytes(c.bytes), c.mime);
    }
    // The hand-made GIF is a real image, so the dialogs refuse it for its type, not as garbage.
    EXPECT_FALSE(edit_kit::decode_image(dialog_fixtures::gif_bytes()).isNull());
}

TEST(EditKitTest, LoadCoverFileRefusals)
{
    test_support::qt_app();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // One JPEG serves several rows. The first stores it as "a.png" and still expects image/jpeg,
    // so the extension has no say.
    const QByteArray jpeg = image_bytes("JPEG");
    // The limit is inclusive: the same image padded to MAX_COVER_BYTES loads, and one more byte
    // turns it into TooLarge.
    const struct {
        const char* label;
        QString path;
        edit_kit::Refusal refusal;
        const char* mime;
    } cases[] = {
        {"jpeg", dialog_fixtures::write_file(dir, "a.png", jpeg), edit_kit::Refusal::None, "image/jpeg"},
        {"at the limit", dialog_fixtures::write_file(dir, "b.jpg", dialog_fixtures::padded(jpeg, edit_kit::MAX_COVER_BYTES)),
         edit_kit::Refusal::None, "image/jpeg"},
        {"over the limit",
         dialog_fixtures::write_file(dir, "c.jpg", dialog_fixtures::padded(jpeg, edit_kit::MAX_COVER_BYTES + 1)),
         edit_kit::Refusal::TooLarge, ""},
        {"jpeg marker, no image", dialog_fixtures::write_file(dir, "d.jpg", QByteArray("\xff\xd8\xff\xe0junk", 8)),
         edit_kit::Refusal::NotImage, ""},
        {"gif", dialog_fixtures::write_file(dir, "e.gif", dialog_fixtures::gif_bytes()), edit_kit::Refusal::Unsupported, ""},
        {"missing", QDir(dir.path()).filePath("none.jpg"), edit_kit::Refusal::Unreadable, ""},
        {"folder", dir.path(), edit_kit::Refusal::Unreadable, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const edit_kit::LoadedCover loaded = edit_kit::load_cover_file(c.path);
        EXPECT_EQ(loaded.refusal, c.refusal);
        EXPECT_EQ(loaded.mime, c.mime);
        // The decoded image and the refusal go together: a null image for a refused file, a real
        // one otherwise.
        EXPECT_EQ(loaded.image.isNull(), c.refusal != edit_kit::Refusal::None);
        if (c.refusal != edit_kit::Refusal::None) EXPECT_TRUE(loaded.bytes.isEmpty());
    }
}

// The order is by number and then letter, so a code sits at 2 * (number - 1), plus 1 for B: 10A is
// at 18 and 12B at 23. Sorting as text would put 10A ahead of 1A.
TEST(EditKitTest, WheelCodesInComboOrder)
{
    const auto codes = edit_kit::wheel_codes();
    ASSERT_EQ(codes.size(), 24u);
    EXPECT_EQ(codes[0], "1A");
    EXPECT_EQ(codes[1], "1B");
    EXPECT_EQ(codes[18], "10A");
    EXPECT_EQ(codes[23], "12B");
}

}  // namespace
