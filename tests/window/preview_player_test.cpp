// The preview player without a window: reports that belong to an earlier file or request are
// left alone, the backend's false end is restarted a bounded number of times, and an error
// is told once per request. The player's signals are not wired here: each report is handed
// over the way the window hands it, so nothing depends on the backend's timing.

#include "window/preview_player.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QLabel>
#include <QObject>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QUrl>
#include <map>
#include <string>

#include "window/deck_view_device_combo.h"
#include "window/deck_view_player_rules.h"
#include "window_fixture.h"

namespace {

using preview_player::PreviewPlayer;

class PreviewPlayerTest : public ::testing::Test {
   protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        for (const QString& path : {a, b}) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        ui.now_playing_name = &now_playing_name;
        ui.play_button = &play_button;
        ui.output_device_combo = &output_device_combo;
        ui.preview_position_label = &position_label;
        ui.seek_slider = &seek_slider;
        ui.preview_duration_label = &duration_label;
        ui.volume_label = &volume_label;
        position_label.setText(QStringLiteral("0:00"));
        seek_slider.setRange(0, 0);

        preview_player::Window window;
        window.defer_until_restored = [](std::function<void()>) { return false; };
        window.selected_results = [] { return std::vector<models::TrackResult>{}; };
        window.mark_missing = [](const QString&) {};
        window.offer_relocate = [](const QString&, QString*) { return false; };
        window.row_count = [] { return 0; };
        window.row_key = [](int) { return QString(); };
        window.first_selected_row = [] { return -1; };
        window.select_row = [](int) {};
        window.show_title = [](const QString&) {};
        window.show_status = [this](const QString& text) { statuses << text; };
        window.setting = [this](std::string_view key, const QVariant& default_value) {
            const auto it = settings.find(std::string(key));
            return it == settings.end() ? default_value : it->second;
        };
        window.set_setting = [this](std::string_view key, const QVariant& value) {
            settings[std::string(key)] = value;
        };
        window.remove_setting = [this](std::string_view key) { settings.erase(std::string(key)); };
        room = std::make_unique<PreviewPlayer>(results, ui, context, std::move(window));
    }

    // The state a request for `path` leaves before the backend reports anything: its id, its
    // key, the source in the player and a start waiting for the load.
    void request(const QString& path)
    {
        room->_preview_source_key = PreviewPlayer::_media_path_key(path);
        room->_pending_play_request_id = ++room->_play_request_id;
        room->_last_player_error.clear();
        room->_preview_position_advanced = false;
        room->_preview_false_end_restarts = 0;
        room->player->setSource(QUrl::fromLocalFile(path));
    }

    // Before the widgets: they need the application.
    const bool app_made = (window_test::sandbox(), test_support::qt_app(), true);
    QTemporaryDir folder;
    const QString a = folder.filePath(QStringLiteral("a.wav"));
    const QString b = folder.filePath(QStringLiteral("b.wav"));
    QObject context;
    QLabel now_playing_name;
    QPushButton play_button;
    deck_view::DeviceCombo output_device_combo;
    QLabel position_label;
    QSlider seek_slider;
    QLabel duration_label;
    QLabel volume_label;
    preview_player::PlayerUi ui;
    deck_view::TrackList results;
    QStringList statuses;
    std::map<std::string, QVariant> settings;
    std::unique_ptr<PreviewPlayer> room;
};

TEST_F(PreviewPlayerTest, ReportsOfAnEarlierFileChangeNothing)
{
    request(a);
    // A newer request for b is under way, while the player still holds a.
    room->_preview_source_key = PreviewPlayer::_media_path_key(b);
    EXPECT_FALSE(room->_preview_source_matches());

    room->_update_preview_position(5000);
    room->_update_preview_duration(215000);
    room->_handle_player_error(QMediaPlayer::ResourceError, QStringLiteral("Could not open a"));
    room->_start_pending_play(room->_play_request_id, room->_preview_source_key);

    EXPECT_EQ(position_label.text(), QStringLiteral("0:00"));
    EXPECT_EQ(seek_slider.maximum(), 0);
    EXPECT_FALSE(room->_preview_position_advanced);
    EXPECT_TRUE(room->_last_player_error.isEmpty());
    EXPECT_TRUE(statuses.isEmpty());
    EXPECT_EQ(room->player->playbackState(), QMediaPlayer::StoppedState);
    EXPECT_TRUE(room->_pending_play_request_id.has_value()) << "the newer request still waits for its load";

    // A late start of an earlier request for the file the player does hold starts nothing.
    request(b);
    room->_start_pending_play(room->_play_request_id - 1, room->_preview_source_key);
    EXPECT_EQ(room->player->playbackState(), QMediaPlayer::StoppedState);

    // The file's own reports are taken.
    room->_update_preview_position(5000);
    room->_update_preview_duration(215000);
    EXPECT_EQ(position_label.text(), QStringLiteral("0:05"));
    EXPECT_EQ(seek_slider.maximum(), 215000);
    EXPECT_TRUE(room->_preview_position_advanced);
}

TEST_F(PreviewPlayerTest, TheFirstErrorOfARequestIsTheOneTold)
{
    request(a);
    room->_handle_player_error(QMediaPlayer::FormatError, QStringLiteral("Could not determine type of stream."));
    room->_handle_player_error(QMediaPlayer::ResourceError, QStringLiteral("Internal data stream error."));

    EXPECT_FALSE(room->_pending_play_request_id.has_value());
    EXPECT_FALSE(seek_slider.isEnabled());
    ASSERT_EQ(statuses.size(), 2);
    EXPECT_EQ(statuses[0], statuses[1]);
    EXPECT_TRUE(statuses[1].startsWith(QStringLiteral("Không phát được bài đang chọn: ")));
    EXPECT_TRUE(statuses[1].contains(QStringLiteral("Could not determine type of stream.")))
        << statuses[1].toStdString();

    // A new request starts with no error of its own.
    request(b);
    room->_handle_player_error(QMediaPlayer::ResourceError, QStringLiteral("Internal data stream error."));
    EXPECT_TRUE(statuses.back().contains(QStringLiteral("Internal data stream error.")));
}

TEST_F(PreviewPlayerTest, AFalseEndIsRestartedAtMostTheBoundedTimes)
{
    request(a);
    const int id = room->_play_request_id;
    for (int restart = 1; restart <= deck_view::MAX_FALSE_END_RESTARTS + 1; ++restart) {
        SCOPED_TRACE(restart);
        room->_pending_play_request_id.reset();
        room->_handle_media_status(QMediaPlayer::EndOfMedia);
        const int expected = std::min(restart, deck_view::MAX_FALSE_END_RESTARTS);
        EXPECT_EQ(room->_preview_false_end_restarts, expected);
        // A restart makes the request wait for the load again; past the bound the end stands.
        EXPECT_EQ(room->_pending_play_request_id.has_value(), restart <= deck_view::MAX_FALSE_END_RESTARTS);
        EXPECT_EQ(room->_play_request_id, id) << "a restart is no new request";
    }

    // An end after the file has played is the real end: no restart.
    request(b);
    room->_update_preview_position(1200);
    room->_pending_play_request_id.reset();
    room->_handle_media_status(QMediaPlayer::EndOfMedia);
    EXPECT_EQ(room->_preview_false_end_restarts, 0);
    EXPECT_FALSE(room->_pending_play_request_id.has_value());

    // Nor for the report of a file the player no longer holds for the request.
    request(a);
    room->_preview_source_key = PreviewPlayer::_media_path_key(b);
    room->_handle_media_status(QMediaPlayer::EndOfMedia);
    EXPECT_EQ(room->_preview_false_end_restarts, 0);
}

}  // namespace
