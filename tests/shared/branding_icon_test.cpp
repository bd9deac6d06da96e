/*
 * Checks the brand icon by its pixels: the logo file scaled into a box, or a painted fallback when
 * the file is missing or unreadable. The fixture points the asset lookup at a temporary folder,
 * and a test decides what lies there by writing a logo, a broken file or nothing. Icons are turned
 * into images of one pixel format before they are compared. The last test leaves the fixture aside
 * to load the logo of the repository.
 */
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "shared/assets.h"
#include "shared/branding.h"
#include "support/qt_app.h"

namespace {

QImage image_of(const QIcon& icon)
{
    const auto sizes = icon.availableSizes();
    // The expectation does not stop the helper, so the check for an empty list has to follow
    // before first() is called. Converting to RGB32 drops the alpha channel and lets images from
    // different sources be compared.
    EXPECT_EQ(sizes.size(), 1);
    if (sizes.isEmpty()) return {};
    return icon.pixmap(sizes.first()).toImage().convertToFormat(QImage::Format_RGB32);
}

// A packaged-files folder of its own holding (or lacking) the logo.
class BrandIcon : public ::testing::Test {
protected:
    void SetUp() override
    {
        // QPixmap and QIcon need a running Qt application, so it comes before anything else.
        test_support::qt_app();
        ASSERT_TRUE(temp_.isValid());
        ASSERT_TRUE(QDir(temp_.path()).mkpath("assets"));
        assets::set_packaged_files_folder(temp_.path().toStdString());
    }
    void TearDown() override { assets::set_packaged_files_folder(""); }

    // Only a pointer is passed to fromUtf8, which reads up to the terminating null, so the
    // constant must end in one.
    QString logo_path() const { return temp_.path() + "/assets/" + QString::fromUtf8(branding::ZELVAR_LOGO_ASSET.data()); }
    // Overwrites an earlier logo of the same name. A failed assertion here leaves only this
    // helper, not the calling test.
    void write_logo(int width, int height)
    {
        QImage logo(width, height, QImage::Format_ARGB32);
        logo.fill(QColor("#336699"));
        ASSERT_TRUE(logo.save(logo_path(), "PNG"));
    }

    QTemporaryDir temp_;
};

TEST_F(BrandIcon, LogoIsScaledToFitTheRequestedBox)
{
    write_logo(512, 512);
    // The size is cut to a whole number and raised to at least 16: 31.9 gives 31, while 10, 0 and
    // -5 give 16.
    struct Case {
        double size;
        QSize expected;
    } cases[] = {{64, {64, 64}}, {200, {200, 200}}, {10, {16, 16}}, {0, {16, 16}}, {-5, {16, 16}}, {31.9, {31, 31}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(branding::zelvar_icon(c.size).availableSizes(), QList<QSize>{c.expected});
    }
    EXPECT_EQ(branding::zelvar_icon().availableSizes(), QList<QSize>{QSize(64, 64)});
    EXPECT_EQ(image_of(branding::zelvar_icon(64)).pixelColor(32, 32), QColor("#336699"));

    // The longer side decides: 64 / 400 is 0.16, so 400 by 200 becomes 64 by 32. The size was
    // asked for before with another file, so an icon remembered by size alone would fail here.
    write_logo(400, 200);
    EXPECT_EQ(branding::zelvar_icon(64).availableSizes(), QList<QSize>{QSize(64, 32)});
    // Smaller logos are enlarged too, here from 20 to 64 pixels.
    write_logo(20, 20);
    EXPECT_EQ(branding::zelvar_icon(64).availableSizes(), QList<QSize>{QSize(64, 64)});
}

TEST_F(BrandIcon, MissingOrBrokenLogoGivesThePaintedFallback)
{
    // No logo has been written yet, so the first comparison covers the missing file and the later
    // one a file that exists but cannot be decoded.
    const QImage fallback = image_of(branding::_fallback_brand_icon(64));
    ASSERT_EQ(fallback.size(), QSize(64, 64));
    EXPECT_EQ(image_of(branding::zelvar_icon(64)), fallback);  // no file

    QFile broken(logo_path());
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("not an image");
    broken.close();
    EXPECT_EQ(image_of(branding::zelvar_icon(64)), fallback);
    EXPECT_EQ(image_of(branding::temporary_brand_icon()), fallback);
}

TEST_F(BrandIcon, FallbackPixels)
{
    const QColor background("#091217");
    const QColor accent("#49f5c8");
    const QImage image = image_of(branding::_fallback_brand_icon(64));
    // Outside the rounded outline the corners keep the background.
    for (QPoint corner : {QPoint(0, 0), QPoint(63, 0), QPoint(0, 63), QPoint(63, 63)}) {
        EXPECT_EQ(image.pixelColor(corner), background) << corner.x() << "," << corner.y();
    }
    // The 2-pixel outline around (1, 1, 62, 62) covers rows and columns 0 and 1 along the straight edges.
    for (QPoint edge : {QPoint(32, 0), QPoint(32, 1), QPoint(0, 32), QPoint(1, 32), QPoint(32, 62), QPoint(62, 32)}) {
        EXPECT_EQ(image.pixelColor(edge), accent) << edge.x() << "," << edge.y();
    }
    EXPECT_EQ(image.pixelColor(32, 4), background);  // inside, above the text
    EXPECT_EQ(image.pixelColor(4, 32), background);  // inside, left of the text

    // "KIVO" is drawn in the accent colour around the centre, and only there.
    int text_pixels = 0;
    // Rows and columns 8 to 55 lie inside the outline, its rounded corners included, so a pixel
    // that differs from the background belongs to the text. The limit of 20 is loose because the
    // glyphs depend on the installed font.
    for (int y = 8; y < 56; ++y) {
        for (int x = 8; x < 56; ++x) {
            if (image.pixelColor(x, y) != background) ++text_pixels;
        }
    }
    EXPECT_GT(text_pixels, 20);

    EXPECT_EQ(image_of(branding::_fallback_brand_icon(64)), image);  // the same on every call
    EXPECT_EQ(image_of(branding::_fallback_brand_icon(16)).size(), QSize(16, 16));
    EXPECT_EQ(image_of(branding::_fallback_brand_icon(-3)).size(), QSize(16, 16));
    EXPECT_EQ(image_of(branding::_fallback_brand_icon(128.7)).size(), QSize(128, 128));
}

TEST_F(BrandIcon, FallbackMatchesAnIndependentPainting)
{
    // The painting described for the fallback, redone here at a size where the pen (1 px)
    // and font (7 pt) take their minimums.
    const int d = 20;
    QPixmap expected(d, d);
    expected.fill(QColor("#091217"));
    QPainter painter(&expected);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor("#49f5c8"), 1));
    // At 20 pixels the rectangle is 18 by 18 with a corner radius of 0.18 * 20 = 3.6.
    painter.drawRoundedRect(QRectF(1, 1, d - 2, d - 2), 0.18 * d, 0.18 * d);
    painter.setPen(QColor("#49f5c8"));
    QFont font("Segoe UI");
    font.setPointSize(7);
    font.setWeight(QFont::Bold);
    painter.setFont(font);
    painter.drawText(expected.rect(), Qt::AlignCenter, "KIVO");
    // Painting must be finished before the pixmap is read.
    painter.end();
    EXPECT_EQ(image_of(branding::_fallback_brand_icon(d)), expected.toImage().convertToFormat(QImage::Format_RGB32));
}

}  // namespace

namespace {

TEST(BrandIconShipped, DevelopmentRunUsesTheRepositoryLogo)
{
    test_support::qt_app();
    assets::set_packaged_files_folder("");
    const QIcon icon = branding::zelvar_icon(64);
    EXPECT_EQ(icon.availableSizes(), QList<QSize>{QSize(64, 64)});
    // The fallback has the same size as the scaled logo, so only the differing pixels prove that
    // the file was loaded.
    EXPECT_NE(image_of(icon), image_of(branding::_fallback_brand_icon(64)));
}

}  // namespace
