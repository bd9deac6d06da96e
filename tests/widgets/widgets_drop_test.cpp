/*
 * Checks how dropped URLs become local file paths, first through the free function and then
 * through the widget that receives a drop. The table test wraps URL lists in synthetic drop events
 * and compares the paths returned, so the rules for hosts, separators and order are pinned without
 * a widget. The fixture then builds a real zone and records what it signals, and its tests send
 * enter and drop events to the zone and read back both the signal and the accepted flags. The last
 * test renders the zone off screen and compares pixels. A Qt application has to exist before the
 * zone is built.
 */
#include <QImage>
#include <QLabel>
#include <QUrl>
#include <gtest/gtest.h>

#include "support/qt_app.h"
#include "widget_events.h"
#include "widgets/widgets.h"

using widget_events::drag_enter_event;
using widget_events::drop_event;
using widget_events::mime_with_text;
using widget_events::mime_with_urls;

namespace {

// The event keeps a bare pointer to the mime data, so the owner is a named local that outlives the
// call. Passing a temporary straight into drop_event would leave the event pointing at freed data.
QStringList paths_of(const QList<QUrl>& urls)
{
    const auto mime = mime_with_urls(urls);
    const QDropEvent event = drop_event(mime.get());
    return widgets::paths_from_drop(&event);
}

}  // namespace

TEST(PathsFromDrop, LocalUrlsBecomePathsInDropOrder)
{
    test_support::qt_app();
    // Each row is one whole drop. A skipped URL leaves no gap or empty entry: b.mp3, a web link
    // and a.flac give a list of two paths.
    struct Case {
        const char* label;
        QList<QUrl> urls;
        QStringList expected;
    } cases[] = {
        {"two files and a web link",
         {QUrl("file:///music/b.mp3"), QUrl("https://example.com/x.mp3"), QUrl("file:///music/a.flac")},
         {"/music/b.mp3", "/music/a.flac"}},
        {"only web links", {QUrl("https://example.com/a.mp3"), QUrl("ftp://host/b.mp3")}, {}},
        {"percent-encoded blanks and accents",
         {QUrl("file:///music/My%20Song%20%231.mp3"), QUrl("file:///nh%E1%BA%A1c/B%C3%A0i.mp3")},
         {"/music/My Song #1.mp3", QString::fromUtf8("/nhạc/Bài.mp3")}},
        {"localhost names this machine",
         {QUrl("file://localhost/music/a.mp3"), QUrl("file://LocalHost/music/b.mp3")},
         {"/music/a.mp3", "/music/b.mp3"}},
        {"another host is skipped, not made a network path",
         {QUrl("file://server/share/a.mp3"), QUrl("file:///music/c.mp3"), QUrl("file://10.0.0.2/d.mp3")},
         {"/music/c.mp3"}},
        {"folder with and without a trailing separator",
         {QUrl("file:///music/set/"), QUrl("file:///music/set")},
         {"/music/set", "/music/set"}},
        {"the root stays the root", {QUrl("file:///")}, {"/"}},
        {"repeated separators and dot parts collapse, parent parts stay",
         {QUrl("file:///music//./set/../a.mp3")},
         {"/music/set/../a.mp3"}},
        {"duplicates stay, in order",
         {QUrl("file:///a.mp3"), QUrl("file:///b.mp3"), QUrl("file:///a.mp3")},
         {"/a.mp3", "/b.mp3", "/a.mp3"}},
        {"any file type passes", {QUrl("file:///notes/readme.txt")}, {"/notes/readme.txt"}},
        {"a plain path is not a URL", {QUrl("/music/a.mp3")}, {}},
        {"a file URL without an absolute path names no file",
         {QUrl("file:"), QUrl("file:a.mp3"), QUrl("file:./"), QUrl("file:///music/a.mp3")},
         {"/music/a.mp3"}},
        {"empty URL list", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(paths_of(c.urls), c.expected);
    }
}

// The text holds a line that looks like a file URL, but setText fills in plain text and no URL
// list, so nothing may be parsed out of it. An event without mime data and a null event pointer
// must both give an empty list too.
TEST(PathsFromDrop, TextWithoutUrlsAndMissingMimeGiveNothing)
{
    test_support::qt_app();
    const auto text = mime_with_text("/music/a.mp3\nfile:///music/b.mp3");
    const QDropEvent text_drop = drop_event(text.get());
    EXPECT_TRUE(widgets::paths_from_drop(&text_drop).isEmpty());
    const QDropEvent no_mime = drop_event(nullptr);
    EXPECT_TRUE(widgets::paths_from_drop(&no_mime).isEmpty());
    EXPECT_TRUE(widgets::paths_from_drop(nullptr).isEmpty());
}

class DropZoneTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each signal appends one list, so the size of received counts signals, not paths. The
        // connection has no context object and lasts until the zone is destroyed along with the
        // fixture.
        QObject::connect(&zone, &widgets::DropZone::files_dropped, [this](const QStringList& paths) {
            received.append(paths);
        });
    }
    QApplication& app = test_support::qt_app();  // before the zone
    widgets::DropZone zone;
    QList<QStringList> received;
};

TEST_F(DropZoneTest, IsBuiltAsAHintFrame)
{
    EXPECT_EQ(zone.parent(), nullptr);
    EXPECT_TRUE(zone.acceptDrops());
    EXPECT_EQ(zone.minimumHeight(), 104);
    // The sheet is compared as exact text, so even a change of spacing fails here. QLabel derives
    // from QFrame and would match the first rule as well; the last rule takes the dashed border
    // off the label again.
    EXPECT_EQ(zone.styleSheet(),
              "QFrame { background:#171c23; border:2px dashed #8f6632; border-radius:12px; }"
              "QFrame:hover { background:#362b20; border-color:#d5a04d; }"
              "QLabel { border:none; background:transparent; color:#d8c39b; }");
    const auto labels = zone.findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels[0]->text(), QString::fromUtf8("Kéo & thả file nhạc hoặc thư mục vào đây\n"
                                                   "MP3 · WAV · FLAC · M4A · AAC · OGG · OPUS"));
    EXPECT_EQ(labels[0]->alignment(), Qt::AlignCenter);
    EXPECT_TRUE(labels[0]->wordWrap());
    // Pointer events over the text go to the zone beneath, so the label does not get in the way of
    // it.
    EXPECT_TRUE(labels[0]->testAttribute(Qt::WA_TransparentForMouseEvents));
}

TEST_F(DropZoneTest, DragEnterIsAcceptedOnlyWithUrls)
{
    const auto web = mime_with_urls({QUrl("https://example.com/a.mp3")});
    QDragEnterEvent with_urls = drag_enter_event(web.get());
    // Cleared first, so that an accepted flag read back can come only from the zone's handler.
    with_urls.setAccepted(false);
    QApplication::sendEvent(&zone, &with_urls);
    EXPECT_TRUE(with_urls.isAccepted());

    const auto text = mime_with_text("/music/a.mp3");
    QDragEnterEvent text_only = drag_enter_event(text.get());
    text_only.setAccepted(false);
    QApplication::sendEvent(&zone, &text_only);
    EXPECT_FALSE(text_only.isAccepted());
}

TEST_F(DropZoneTest, DropReportsLocalPathsBeforeAccepting)
{
    // Three URLs in one drop make one signal with two paths: the web link is dropped and "/music/"
    // loses its trailing separator.
    const auto mime = mime_with_urls({QUrl("file:///music/a.mp3"), QUrl("https://x/y"), QUrl("file:///music/")});
    bool accepted = false;
    EXPECT_TRUE(widget_events::deliver_drop(&zone, mime.get(), &accepted));
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(received[0], (QStringList{"/music/a.mp3", "/music"}));
    EXPECT_TRUE(accepted);

    // Only web links: welcome at enter (it has URLs), refused at the drop, nothing reported.
    const auto web = mime_with_urls({QUrl("https://example.com/a.mp3")});
    // deliver_drop sends the drop whatever the enter answered, so the two verdicts are checked
    // separately. The flag was left true by the first drop and has to be overwritten with false.
    EXPECT_TRUE(widget_events::deliver_drop(&zone, web.get(), &accepted));
    EXPECT_EQ(received.size(), 1);
    EXPECT_FALSE(accepted);
}

TEST_F(DropZoneTest, HoverChangesBackgroundAndBorder)
{
    zone.resize(240, 120);
    // Exact colour comparison needs a spot clear of the border and of the label's text. The grab
    // repaints the zone each time, without it being shown.
    const auto background = [&] { return zone.grab().toImage().pixelColor(120, 30); };
    // The border is dashed: look for its colour anywhere along the top edge.
    const auto top_edge_has = [&](const QColor& colour) {
        const QImage image = zone.grab().toImage();
        // Twenty pixels are left out at each end, which clears the 12 px rounded corners. At a
        // width of 240 the scan runs from x = 20 to 219, and one matching dash is enough.
        for (int x = 20; x < image.width() - 20; ++x) {
            if (image.pixelColor(x, 0) == colour) return true;
        }
        return false;
    };
    EXPECT_EQ(background(), QColor("#171c23"));
    EXPECT_TRUE(top_edge_has(QColor("#8f6632")));
    // The hover state is set through the attribute that the style reads, so no real pointer is
    // needed.
    zone.setAttribute(Qt::WA_UnderMouse, true);
    EXPECT_EQ(background(), QColor("#362b20"));
    EXPECT_TRUE(top_edge_has(QColor("#d5a04d")));
    EXPECT_FALSE(top_edge_has(QColor("#8f6632")));
    zone.setAttribute(Qt::WA_UnderMouse, false);
    EXPECT_EQ(background(), QColor("#171c23"));
    EXPECT_TRUE(top_edge_has(QColor("#8f6632")));
}
