// The window's preview player on a real output device: a PulseAudio null sink that this test
// process starts for itself (null_sink.h), played through Qt Multimedia's GStreamer backend,
// the one Debian's Qt uses. The sink consumes audio in real time, so positions advance as
// they would on speakers. Settings and data folders live in the sandbox of window_fixture.h.

#include <sndfile.h>

#include <QAudioDevice>
#include <QAudioOutput>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMediaDevices>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>
#include <QTableWidget>
#include <QTest>
#include <QThread>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "null_sink.h"
#include "support/wait.h"
#include "widgets/widgets.h"
#include "window/deck_view.h"
#include "window_fixture.h"

namespace {

using deck_view::DeckView;
using player_test::NullSinkServer;

// Hang guards only: a passing test waits as long as playback needs. A fresh clone's whole
// suite runs these beside the screen tests and the ffmpeg-heavy ones, where the sound server
// can go without the processor for seconds at a time.
constexpr int LOAD_TIMEOUT_MS = 30000;

bool wait_until(const std::function<bool()>& condition, int timeout_ms = LOAD_TIMEOUT_MS)
{
    return test_support::wait_until(condition, timeout_ms);
}

// Before the application exists: the sound server, the media backend and where GStreamer
// keeps its plugin registry (shared in the build folder: rebuilding it costs seconds).
void prepare_process()
{
    static const bool prepared = [] {
        const QString root = window_test::sandbox().path();
        const QString runtime = root + QStringLiteral("/run");
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
        if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND")) qputenv("QT_MEDIA_BACKEND", "gstreamer");
        if (qEnvironmentVariableIsEmpty("GST_REGISTRY")) qputenv("GST_REGISTRY", ZELVAR_GST_REGISTRY);
        NullSinkServer::instance();
        return true;
    }();
    (void)prepared;
}

// The server ends with the test program, after the last test.
class StopServer : public ::testing::Environment {
   public:
    void TearDown() override { NullSinkServer::instance().stop(); }
};
[[maybe_unused]] const ::testing::Environment* const stop_server = ::testing::AddGlobalTestEnvironment(new StopServer);

// A quiet stereo sine of `seconds`, 44.1 kHz 16-bit WAVE.
QString write_tone(const QString& name, double seconds, double hertz = 440.0)
{
    const QString path = window_test::sandbox().path() + QStringLiteral("/") + name;
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.toUtf8().constData(), SFM_WRITE, &info);
    if (!file) return {};
    const auto frames = static_cast<sf_count_t>(seconds * info.samplerate);
    std::vector<float> samples(static_cast<std::size_t>(frames) * 2);
    for (sf_count_t i = 0; i < frames; ++i) {
        const float v = 0.2f * static_cast<float>(std::sin(2.0 * M_PI * hertz * static_cast<double>(i) / 44100.0));
        samples[static_cast<std::size_t>(i) * 2] = v;
        samples[static_cast<std::size_t>(i) * 2 + 1] = v;
    }
    sf_writef_float(file, samples.data(), frames);
    sf_close(file);
    return QFileInfo(path).canonicalFilePath();
}

// Text under an audio suffix: no demuxer recognises it.
QString write_broken(const QString& name)
{
    const QString path = window_test::sandbox().path() + QStringLiteral("/") + name;
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write("this is not audio\n");
    file.close();
    return QFileInfo(path).canonicalFilePath();
}

models::TrackResult track(const QString& path, std::optional<double> duration)
{
    models::TrackResult r{.path = path.toStdString(), .original_path = path.toStdString()};
    r.duration = duration;
    return r;
}

void add_tracks(DeckView& view, const std::vector<models::TrackResult>& records)
{
    for (const auto& r : records) {
        view.results.insert(QString::fromStdString(r.path), r);
        view._append_row(r);
    }
}

// Busy threads that keep every core of the machine loaded while they live.
class BusyThreads {
   public:
    explicit BusyThreads(int count)
    {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this] {
                std::uint64_t spin = 0;
                while (!stop_.load(std::memory_order_relaxed)) ++spin;
                sink_.fetch_add(spin, std::memory_order_relaxed);
            });
    }
    BusyThreads(const BusyThreads&) = delete;
    BusyThreads& operator=(const BusyThreads&) = delete;
    ~BusyThreads()
    {
        stop_ = true;
        for (std::thread& thread : threads_) thread.join();
    }

   private:
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> sink_{0};
    std::vector<std::thread> threads_;
};

class PlayerTest : public window_test::WindowTest {
   protected:
    void SetUp() override
    {
        prepare_process();
        ASSERT_TRUE(NullSinkServer::instance().ready()) << NullSinkServer::instance().failure().toStdString();
        WindowTest::SetUp();
    }

    static bool playing(const DeckView& view) { return view._preview_player->player->playbackState() == QMediaPlayer::PlayingState; }
    static QString source_of(const DeckView& view) { return view._preview_player->player->source().toLocalFile(); }
};

TEST_F(PlayerTest, TheNullSinkIsTheOutputAndTheDefault)
{
    auto view = make_window();
    const QString description = QString::fromUtf8(player_test::NULL_SINK_DESCRIPTION);
    ASSERT_EQ(view->player_ui.output_device_combo->count(), 2);
    EXPECT_EQ(view->player_ui.output_device_combo->itemText(0), QStringLiteral("Mặc định hệ thống · ") + description);
    EXPECT_EQ(view->player_ui.output_device_combo->itemData(0).toInt(), -1);
    EXPECT_EQ(view->player_ui.output_device_combo->itemData(0, Qt::ToolTipRole).toString(),
              view->player_ui.output_device_combo->itemText(0));
    EXPECT_EQ(view->player_ui.output_device_combo->itemText(1), description);
    EXPECT_EQ(view->player_ui.output_device_combo->itemData(1).toInt(), 0);
    EXPECT_EQ(view->player_ui.output_device_combo->currentIndex(), 0);
    EXPECT_EQ(view->player_ui.output_device_combo->toolTip(), QStringLiteral("Loa nghe thử: Mặc định hệ thống"));
    EXPECT_EQ(view->_preview_player->audio_output->device().description(), description);
    // The build filled and applied the list without storing a choice or a volume.
    view->settings->sync();
    EXPECT_FALSE(window_test::store()->contains("preview_output_device"));
    EXPECT_FALSE(window_test::store()->contains("preview_volume"));
    EXPECT_EQ(view->status_label->text(), QStringLiteral("Sẵn sàng"));
}

TEST_F(PlayerTest, PlaysPausesResumesAndThePositionAdvances)
{
    // Four seconds: the pause comes somewhere in the second second, and a busy machine may
    // see that late; the resumed play still has two seconds left to advance through.
    const QString tone = write_tone(QStringLiteral("tone.wav"), 4.0);
    auto view = make_window();
    add_tracks(*view, {track(tone, 4.0)});

    // Stopped with nothing selected: the play button does nothing and says nothing.
    view->player_ui.play_button->click();
    EXPECT_EQ(view->_preview_player->_play_request_id, 0);
    EXPECT_EQ(view->status_label->text(), QStringLiteral("Sẵn sàng"));

    view->table->selectRow(0);
    view->player_ui.play_button->click();
    EXPECT_EQ(view->_preview_player->_play_request_id, 1);
    EXPECT_EQ(view->status_label->text(), QStringLiteral("Đang phát"));
    EXPECT_EQ(view->detail_ui.track_title->text(), QStringLiteral("tone.wav"));
    EXPECT_EQ(view->player_ui.now_playing_name->toolTip(), QStringLiteral("tone.wav"));
    // Preset from the record before the player knows the file.
    EXPECT_EQ(view->player_ui.seek_slider->maximum(), 4000);
    EXPECT_TRUE(view->player_ui.seek_slider->isEnabled());
    EXPECT_EQ(view->player_ui.preview_duration_label->text(), QStringLiteral("0:04"));
    EXPECT_EQ(view->player_ui.preview_position_label->text(), QStringLiteral("0:00"));

    ASSERT_TRUE(wait_until([&] { return playing(*view); }));
    EXPECT_EQ(view->player_ui.play_button->text(), QStringLiteral("Tạm dừng"));
    // The sink consumes the stream, so the player's clock runs and the bar follows it.
    ASSERT_TRUE(wait_until([&] { return view->player_ui.preview_position_label->text() == QStringLiteral("0:01"); }));
    EXPECT_GE(view->player_ui.seek_slider->value(), 1000);
    // The loaded report ends the wait for the start; on a busy machine it may come after
    // the sound has begun.
    EXPECT_TRUE(wait_until([&] { return !view->_preview_player->_pending_play_request_id.has_value(); }));

    view->player_ui.play_button->click();
    EXPECT_EQ(view->status_label->text(), QStringLiteral("Đã tạm dừng"));
    EXPECT_EQ(view->player_ui.play_button->text(), QStringLiteral("Phát tiếp"));
    ASSERT_TRUE(wait_until([&] { return view->_preview_player->player->playbackState() == QMediaPlayer::PausedState; }));
    const qint64 paused_at = view->_preview_player->player->position();
    QTest::qWait(300);
    EXPECT_LT(view->_preview_player->player->position() - paused_at, 100);

    view->player_ui.play_button->click();
    EXPECT_EQ(view->status_label->text(), QStringLiteral("Đang phát tiếp"));
    EXPECT_EQ(view->player_ui.play_button->text(), QStringLiteral("Tạm dừng"));
    ASSERT_TRUE(wait_until([&] { return view->_preview_player->player->position() > paused_at + 200; }))
        << "paused at " << paused_at << " ms, now at " << view->_preview_player->player->position() << " ms, state "
        << int(view->_preview_player->player->playbackState()) << ", media status " << int(view->_preview_player->player->mediaStatus());
    EXPECT_EQ(view->_preview_player->_play_request_id, 1);

    // The end of the track starts nothing further and puts the button back.
    ASSERT_TRUE(wait_until([&] { return view->_preview_player->player->mediaStatus() == QMediaPlayer::EndOfMedia; }));
    ASSERT_TRUE(wait_until([&] { return view->player_ui.play_button->text() == QStringLiteral("Nghe thử"); }));
    QTest::qWait(100);
    EXPECT_EQ(view->_preview_player->player->playbackState(), QMediaPlayer::StoppedState);
    EXPECT_EQ(view->_preview_player->_play_request_id, 1);
}

// "Nghe thử" after the track has played to its end plays it again, with sound: recorded from
// the sink, round after round, while every core is kept busy (the state in which a replay
// once ran its clock over silence).
TEST_F(PlayerTest, ReplayAfterTheEndPlaysSoundUnderLoad)
{
    constexpr int ROUNDS = 4;
    const QString tone = write_tone(QStringLiteral("short.wav"), 1.0);
    auto view = make_window();
    add_tracks(*view, {track(tone, 1.0)});
    view->table->selectRow(0);
    player_test::MonitorRecording recording;
    ASSERT_TRUE(recording.start());

    const BusyThreads load(std::max(2, QThread::idealThreadCount()));
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const qint64 mark = recording.frames();
        view->player_ui.play_button->click();
        EXPECT_TRUE(wait_until([&] { return recording.sounded_since(mark); }))
            << "no sound; state " << int(view->_preview_player->player->playbackState()) << ", media status "
            << int(view->_preview_player->player->mediaStatus()) << ", position " << view->_preview_player->player->position() << " ms, button \""
            << view->player_ui.play_button->text().toStdString() << "\"";
        ASSERT_TRUE(wait_until([&] {
            return view->_preview_player->player->mediaStatus() == QMediaPlayer::EndOfMedia &&
                   view->_preview_player->player->playbackState() == QMediaPlayer::StoppedState;
        }));
        ASSERT_TRUE(wait_until([&] { return view->player_ui.play_button->text() == QStringLiteral("Nghe thử"); }));
    }
    EXPECT_EQ(view->_preview_player->_play_request_id, ROUNDS);
}

TEST_F(PlayerTest, SameFileGoesOnAndANewFileStartsFromItsPreset)
{
    const QString first = write_tone(QStringLiteral("first.wav"), 4.0);
    // Four seconds: on a busy machine the second file must still be playing when it is looked at.
    const QString second = write_tone(QStringLiteral("second.wav"), 4.0, 660.0);
    auto view = make_window();
    add_tracks(*view, {track(first, 4.0), track(second, std::nullopt)});

    view->play_track(*view->results.find(first));
    ASSERT_TRUE(wait_until([&] { return playing(*view) && view->_preview_player->player->position() > 400; }));

    // Asking for the playing file again: no new request, no restart.
    const qint64 before = view->_preview_player->player->position();
    view->status_label->setText(QString());
    view->play_track(*view->results.find(first));
    EXPECT_EQ(view->_preview_player->_play_request_id, 1);
    EXPECT_EQ(view->status_label->text(), QStringLiteral("Đang phát"));
    QTest::qWait(50);
    EXPECT_GE(view->_preview_player->player->position(), before);
    EXPECT_TRUE(playing(*view));

    // A paused file asked for by a double-click resumes where it stood.
    view->pause_current_track();
    ASSERT_TRUE(wait_until([&] { return view->_preview_player->player->playbackState() == QMediaPlayer::PausedState; }));
    const qint64 paused_at = view->_preview_player->player->position();
    view->_play_double_clicked(view->table->item(0, 3));
    EXPECT_EQ(view->_preview_player->_play_request_id, 1);
    EXPECT_EQ(view->status_label->text(), QStringLiteral("Đang phát"));
    ASSERT_TRUE(wait_until([&] { return playing(*view); }));
    EXPECT_GE(view->_preview_player->player->position(), paused_at);

    // Another file: a new request with the record's preset (no duration: bar off, "0:00").
    view->_play_double_clicked(view->table->item(1, deck_view::TRACK_COLUMN_INDEX));
    EXPECT_EQ(view->_preview_player->_play_request_id, 2);
    EXPECT_EQ(view->_preview_player->_preview_source_key, second);
    EXPECT_EQ(source_of(*view), second);
    EXPECT_EQ(view->player_ui.seek_slider->maximum(), 0);
    EXPECT_FALSE(view->player_ui.seek_slider->isEnabled());
    EXPECT_EQ(view->player_ui.preview_duration_label->text(), QStringLiteral("0:00"));
    EXPECT_EQ(view->detail_ui.track_title->text(), QStringLiteral("second.wav"));
    // The player's own duration report replaces the preset.
    ASSERT_TRUE(wait_until([&] { return view->player_ui.preview_duration_label->text() == QStringLiteral("0:04"); }));
    EXPECT_TRUE(view->player_ui.seek_slider->isEnabled());
    EXPECT_EQ(view->player_ui.seek_slider->maximum(), 4000);
    ASSERT_TRUE(wait_until([&] { return playing(*view); }));
}

TEST_F(PlayerTest, OnlyTheLatestRequestStartsAndPausingBeforeTheLoadWins)
{
    const QString first = write_tone(QStringLiteral("first.wav"), 3.0);
    const QString second = write_tone(QStringLiteral("second.wav"), 3.0, 660.0);
    auto view = make_window();
    add_tracks(*view, {track(first, 3.0), track(second, 3.0)});

    // Two requests in one pass of the event loop: the first one's deferred start and loaded
    // report find a newer request and do nothing; the second file plays.
    view->play_track(*view->results.find(first));
    view->play_track(*view->results.find(second));
    EXPECT_EQ(view->_preview_player->_play_request_id, 2);
    ASSERT_TRUE(wait_until([&] { return playing(*view) && view->_preview_player->player->position() > 200; }));
    EXPECT_EQ(source_of(*view), second);
    EXPECT_TRUE(wait_until([&] { return !view->_preview_player->_pending_play_request_id.has_value(); }));

    // Paused before the new file has loaded: the later loaded report starts nothing.
    view->play_track(*view->results.find(first));
    view->pause_current_track();
    ASSERT_TRUE(wait_until([&] {
        return view->_preview_player->player->mediaStatus() == QMediaPlayer::LoadedMedia ||
               view->_preview_player->player->mediaStatus() == QMediaPlayer::BufferedMedia;
    }));
    QTest::qWait(300);
    EXPECT_NE(view->_preview_player->player->playbackState(), QMediaPlayer::PlayingState);
    EXPECT_EQ(view->player_ui.play_button->text(), QStringLiteral("Phát tiếp"));

    // A file action takes the source away (a rename): reports now belong to no request.
    view->_preview_player->player->stop();
    view->_preview_player->player->setSource(QUrl());
    const QString left = view->player_ui.preview_duration_label->text();
    view->status_label->setText(QStringLiteral("Sẵn sàng"));
    view->_preview_player->_update_preview_duration(215000);
    view->_preview_player->_update_preview_position(61000);
    view->_preview_player->_handle_player_error(QMediaPlayer::ResourceError, QStringLiteral("late"));
    EXPECT_EQ(view->player_ui.preview_duration_label->text(), left);
    EXPECT_EQ(view->player_ui.preview_position_label->text(), QStringLiteral("0:00"));
    EXPECT_EQ(view->status_label->text(), QStringLiteral("Sẵn sàng"));
    EXPECT_FALSE(view->_preview_player->_preview_source_matches());
}

// Switching files while one plays, on a machine whose every core is busy: each requested file
// must make sound (its position moves on). The GStreamer backend sometimes ends a fresh load at
// once with an end of media at position 0 (a seek from 0 to a duration it does not know yet);
// the window starts such a file again, so no switch ends silently. Its own CTest entry, with
// the switch count from ZELVAR_PLAYER_SWITCHES (200 by default). On a machine slow enough that
// the switches would outlast the entry's time limit, the test stops at its own deadline and
// judges the switches it made; it prints its progress as it goes, so a run cut short by CTest
// still tells how far it got and which switches were silent.
TEST_F(PlayerTest, SwitchesUnderLoadNeverEndSilently)
{
    const int switches = qEnvironmentVariableIsSet("ZELVAR_PLAYER_SWITCHES")
                             ? qEnvironmentVariableIntValue("ZELVAR_PLAYER_SWITCHES")
                             : 200;
    // Well inside the entry's 300 s limit, with room for the set-up and the sound server.
    constexpr qint64 DEADLINE_MS = 180000;
    constexpr int PROGRESS_EVERY = 20;
    const QString files[] = {write_tone(QStringLiteral("left.wav"), 3.0),
                             write_tone(QStringLiteral("right.wav"), 3.0, 660.0)};
    auto view = make_window();
    // One record without a duration: the preset range is 0 and only the player can tell.
    add_tracks(*view, {track(files[0], 3.0), track(files[1], std::nullopt)});

    QStringList silent;
    int made = 0;
    QElapsedTimer clock;
    clock.start();
    {
        const BusyThreads load(std::max(2, QThread::idealThreadCount()));
        for (; made < switches && clock.elapsed() < DEADLINE_MS; ++made) {
            const QString& file = files[made % 2];
            ASSERT_TRUE(view->play_track(*view->results.find(file)));
            const bool sounded =
                wait_until([&] { return source_of(*view) == file && view->_preview_player->player->position() > 0 && playing(*view); });
            if (!sounded) {
                silent << QStringLiteral("switch %1: %2, status %3, position %4")
                              .arg(made)
                              .arg(QFileInfo(file).fileName())
                              .arg(view->_preview_player->player->mediaStatus())
                              .arg(view->_preview_player->player->position());
                std::printf("silent: %s\n", silent.back().toUtf8().constData());
            }
            if ((made + 1) % PROGRESS_EVERY == 0)
                std::printf("%d of %d switches in %lld ms, %lld silent\n", made + 1, switches,
                            static_cast<long long>(clock.elapsed()), static_cast<long long>(silent.size()));
            std::fflush(stdout);
        }
    }
    if (made < switches)
        std::printf("deadline: %d of %d switches made in %lld ms\n", made, switches,
                    static_cast<long long>(clock.elapsed()));
    ASSERT_GT(made, 0);
    EXPECT_TRUE(silent.isEmpty()) << silent.size() << " of " << made << " switches ended silently:\n"
                                  << silent.join(u'\n').toStdString();
    EXPECT_EQ(view->_preview_player->_play_request_id, made);
}

// "Next" onto a track whose file is gone, the missing-file box declined: nothing plays and the
// status line says why instead of "Đang phát".
TEST_F(PlayerTest, NextOntoAMissingFileThatIsNotFoundAgainSaysSo)
{
    const QString tone = write_tone(QStringLiteral("here.wav"), 2.0);
    const QString gone = window_test::sandbox().path() + QStringLiteral("/gone.wav");
    auto view = make_window();
    int boxes = 0;
    DeckView::ImportDialogs dialogs = DeckView::default_import_dialogs();
    dialogs.relocate_choice = [&](QWidget*, const QString&) {
        ++boxes;
        return 2;  // declined
    };
    view->set_import_dialogs(dialogs);
    add_tracks(*view, {track(tone, 2.0), track(gone, 2.0)});
    view->table->selectRow(0);

    view->play_next_track();
    EXPECT_EQ(boxes, 1);
    EXPECT_EQ(view->_preview_player->_play_request_id, 0);
    EXPECT_EQ(view->status_label->text(), QStringLiteral("Không phát được bài đang chọn: Không tìm thấy file"));
    EXPECT_EQ(view->results.find(gone)->status, "Không tìm thấy file");

    // The next "next" plays the file that is there, and says so.
    view->play_next_track();
    EXPECT_EQ(view->status_label->text(), QStringLiteral("Đang phát"));
    ASSERT_TRUE(wait_until([&] { return playing(*view) && source_of(*view) == tone; }));
}

TEST_F(PlayerTest, BrokenFileStopsThePlayerKeepsTheFirstErrorAndPlaysAgainOnRequest)
{
    const QString broken = write_broken(QStringLiteral("broken.mp3"));
    const QString tone = write_tone(QStringLiteral("tone.wav"), 2.0);
    auto view = make_window();
    add_tracks(*view, {track(broken, 200.0), track(tone, 2.0)});
    QStringList errors;
    QObject::connect(view->_preview_player->player, &QMediaPlayer::errorOccurred,
                     [&](QMediaPlayer::Error, const QString& message) { errors << message; });

    const QString prefix = QStringLiteral("Không phát được bài đang chọn: ");
    view->play_track(*view->results.find(broken));
    ASSERT_TRUE(wait_until([&] { return view->status_label->text().startsWith(prefix); }));
    QTest::qWait(200);  // let every error of the failed load arrive
    ASSERT_FALSE(errors.isEmpty());
    EXPECT_EQ(view->status_label->text(), prefix + errors.first());
    EXPECT_EQ(view->_preview_player->_last_player_error, errors.first());
    EXPECT_FALSE(view->player_ui.seek_slider->isEnabled());
    EXPECT_EQ(view->player_ui.play_button->text(), QStringLiteral("Nghe thử"));
    EXPECT_FALSE(view->_preview_player->_pending_play_request_id.has_value());
    // Stopped, with its source and the request's key kept.
    EXPECT_EQ(view->_preview_player->player->playbackState(), QMediaPlayer::StoppedState);
    EXPECT_EQ(source_of(*view), broken);
    EXPECT_EQ(view->_preview_player->_preview_source_key, broken);

    // Asked again, the file is loaded afresh as a request of its own: it fails again, and
    // the status line shows that request's first error.
    auto reported = errors.size();
    view->table->selectRow(0);
    view->toggle_playback();
    EXPECT_EQ(view->_preview_player->_play_request_id, 2);
    ASSERT_TRUE(wait_until([&] { return errors.size() > reported; }));
    ASSERT_TRUE(wait_until([&] { return view->_preview_player->player->playbackState() == QMediaPlayer::StoppedState; }));
    QTest::qWait(200);
    EXPECT_EQ(view->status_label->text(), prefix + errors.at(reported));
    EXPECT_FALSE(view->_preview_player->_pending_play_request_id.has_value());

    // Once the file can be read, the next request plays it.
    ASSERT_TRUE(QFile::remove(broken));
    ASSERT_TRUE(QFile::copy(tone, broken));
    reported = errors.size();
    view->toggle_playback();
    EXPECT_EQ(view->_preview_player->_play_request_id, 3);
    ASSERT_TRUE(wait_until([&] { return playing(*view) && view->_preview_player->player->position() > 200; }));
    EXPECT_EQ(errors.size(), reported);
    EXPECT_EQ(view->status_label->text(), QStringLiteral("Đang phát"));

    // Another file's request starts from an empty error text.
    view->play_track(*view->results.find(tone));
    EXPECT_TRUE(view->_preview_player->_last_player_error.isEmpty());
    ASSERT_TRUE(wait_until([&] { return playing(*view); }));
    view->_preview_player->_handle_player_error(QMediaPlayer::FormatError, QString());
    EXPECT_EQ(view->status_label->text(), prefix + QStringLiteral("FormatError"));
    EXPECT_EQ(view->_preview_player->player->playbackState(), QMediaPlayer::StoppedState);
}

TEST_F(PlayerTest, SeekBarReportsDragAndRelease)
{
    const QString tone = write_tone(QStringLiteral("tone.wav"), 4.0);
    auto view = make_window();
    add_tracks(*view, {track(tone, 4.0)});
    QSlider* bar = view->player_ui.seek_slider;

    // Before any request every report counts.
    view->_preview_player->_update_preview_duration(0);
    EXPECT_FALSE(bar->isEnabled());
    EXPECT_EQ(bar->maximum(), 0);
    EXPECT_EQ(view->player_ui.preview_duration_label->text(), QStringLiteral("0:00"));
    view->_preview_player->_update_preview_duration(215000);
    EXPECT_TRUE(bar->isEnabled());
    EXPECT_EQ(bar->maximum(), 215000);
    EXPECT_EQ(view->player_ui.preview_duration_label->text(), QStringLiteral("3:35"));
    bar->setValue(30000);
    bar->setSliderDown(true);
    view->_preview_player->_update_preview_position(61000);
    EXPECT_EQ(view->player_ui.preview_position_label->text(), QStringLiteral("1:01"));
    EXPECT_EQ(bar->value(), 30000);  // held by the user
    bar->setSliderPosition(90000);   // a drag: the text follows the handle
    EXPECT_EQ(view->player_ui.preview_position_label->text(), QStringLiteral("1:30"));
    bar->setSliderDown(false);
    view->_preview_player->_update_preview_position(62000);
    EXPECT_EQ(bar->value(), 62000);

    view->play_track(*view->results.find(tone));
    ASSERT_TRUE(wait_until([&] { return playing(*view) && view->player_ui.preview_duration_label->text() == "0:04"; }));
    // Keyboard steps move the handle only; the player's next report takes it back.
    bar->setValue(3500);
    QTest::qWait(100);
    EXPECT_LT(view->_preview_player->player->position(), 3000);
    // A drag that ends in a release moves the player.
    bar->setSliderDown(true);
    bar->setSliderPosition(2500);
    bar->setSliderDown(false);
    ASSERT_TRUE(wait_until([&] { return view->_preview_player->player->position() >= 2500; }));
    ASSERT_TRUE(wait_until([&] { return view->player_ui.preview_position_label->text() == QStringLiteral("0:02"); }));

    // A release while the bar is off moves nothing.
    view->pause_current_track();
    ASSERT_TRUE(wait_until([&] { return view->_preview_player->player->playbackState() == QMediaPlayer::PausedState; }));
    const qint64 at = view->_preview_player->player->position();
    bar->setEnabled(false);
    bar->setValue(100);
    view->seek_preview();
    QTest::qWait(100);
    EXPECT_GE(view->_preview_player->player->position(), at);
}

TEST_F(PlayerTest, NextTrackWrapsFollowsTheSelectionAndPlaysHiddenRows)
{
    std::vector<QString> paths;
    for (const char* name : {"a.wav", "b.wav", "c.wav"}) paths.push_back(write_tone(QString::fromUtf8(name), 1.5));
    auto view = make_window();
    add_tracks(*view, {track(paths[0], 1.5), track(paths[1], 1.5), track(paths[2], 1.5)});
    const auto selected_row = [&] {
        const auto rows = view->table->selectionModel()->selectedRows();
        return rows.size() == 1 ? rows.front().row() : -1;
    };

    // Nothing loaded, nothing selected: row 0.
    view->player_ui.next_button->click();
    EXPECT_EQ(source_of(*view), paths[0]);
    EXPECT_EQ(selected_row(), 0);
    EXPECT_EQ(view->status_label->text(), QStringLiteral("Đang phát"));

    // A hidden row is counted and played like the others.
    view->table->setRowHidden(1, true);
    view->play_next_track();
    EXPECT_EQ(source_of(*view), paths[1]);
    EXPECT_EQ(selected_row(), 1);
    view->table->setRowHidden(1, false);

    view->play_next_track();
    EXPECT_EQ(source_of(*view), paths[2]);
    view->play_next_track();  // past the last row
    EXPECT_EQ(source_of(*view), paths[0]);
    EXPECT_EQ(selected_row(), 0);
    EXPECT_EQ(view->_preview_player->_play_request_id, 4);

    // A loaded file that is not in the list: the selection decides.
    view->_preview_player->player->setSource(QUrl());
    view->table->selectRow(1);
    view->play_next_track();
    EXPECT_EQ(source_of(*view), paths[2]);
    ASSERT_TRUE(wait_until([&] { return playing(*view); }));
}

TEST_F(PlayerTest, NextWithOneTrackAsksForItAgain)
{
    const QString tone = write_tone(QStringLiteral("only.wav"), 3.0);
    auto view = make_window();
    add_tracks(*view, {track(tone, 3.0)});
    view->play_next_track();
    ASSERT_TRUE(wait_until([&] { return playing(*view); }));
    view->pause_current_track();
    ASSERT_TRUE(wait_until([&] { return view->_preview_player->player->playbackState() == QMediaPlayer::PausedState; }));
    view->play_next_track();
    EXPECT_EQ(view->_preview_player->_play_request_id, 1);
    EXPECT_EQ(view->status_label->text(), QStringLiteral("Đang phát"));
    ASSERT_TRUE(wait_until([&] { return playing(*view); }));
}

TEST_F(PlayerTest, VolumeIsStoredOnEveryChangeAndRestored)
{
    {
        auto s = window_test::store();
        s->setValue("preview_volume", 40);
        s->sync();
    }
    {
        auto view = make_window();
        EXPECT_EQ(view->player_ui.volume_slider->value(), 40);
        EXPECT_EQ(view->player_ui.volume_label->text(), QStringLiteral("40%"));
        EXPECT_FLOAT_EQ(view->_preview_player->audio_output->volume(), 0.40f);

        const struct {
            int value;
            float output;
            const char* label;
            int stored;
        } changes[] = {{101, 1.0f, "100%", 100}, {0, 0.0f, "0%", 0}, {57, 0.57f, "57%", 57}};
        for (const auto& c : changes) {
            SCOPED_TRACE(c.value);
            view->_preview_player->_set_preview_volume(c.value);
            EXPECT_FLOAT_EQ(view->_preview_player->audio_output->volume(), c.output);
            EXPECT_EQ(view->player_ui.volume_label->text(), QString::fromUtf8(c.label));
            EXPECT_EQ(view->settings->value("preview_volume").toInt(), c.stored);
        }
        // The slider's own steps go through the same path, each one stored.
        view->player_ui.volume_slider->setValue(63);
        EXPECT_EQ(view->settings->value("preview_volume").toInt(), 63);
        EXPECT_FLOAT_EQ(view->_preview_player->audio_output->volume(), 0.63f);
    }
    auto view = make_window();
    EXPECT_EQ(view->player_ui.volume_slider->value(), 63);
    EXPECT_EQ(view->player_ui.volume_label->text(), QStringLiteral("63%"));
    EXPECT_FLOAT_EQ(view->_preview_player->audio_output->volume(), 0.63f);
}

TEST_F(PlayerTest, OutputChoiceIsStoredRestoredAndFallsBackWhileTheDeviceIsGone)
{
    NullSinkServer& server = NullSinkServer::instance();
    const QString second = QStringLiteral("Second Output");
    QString module;  // index of the second sink's module while it is loaded
    const auto load_second = [&] {
        const auto index = server.pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                         QStringLiteral("sink_name=zelvar_second"),
                                         QStringLiteral("sink_properties=\"device.description='Second Output'\"")});
        module = index.value_or(QString());
        return !module.isEmpty();
    };
    const auto unload_second = [&] { return server.pactl({QStringLiteral("unload-module"), module}).has_value(); };
    // Opening the list rebuilds it: the system's list can change without any signal.
    const auto open_list_until = [](DeckView& view, const std::function<bool()>& condition) {
        return wait_until([&] {
            view.player_ui.output_device_combo->showPopup();
            view.player_ui.output_device_combo->hidePopup();
            return condition();
        });
    };
    const auto entry_of = [](DeckView& view, const QString& text) { return view.player_ui.output_device_combo->findText(text); };

    {
        auto view = make_window();
        ASSERT_TRUE(load_second());
        ASSERT_TRUE(open_list_until(*view, [&] { return entry_of(*view, second) > 0; }));
        EXPECT_EQ(view->player_ui.output_device_combo->currentIndex(), 0);  // the rebuild picks nothing
        view->settings->sync();
        EXPECT_FALSE(window_test::store()->contains("preview_output_device"));

        view->player_ui.output_device_combo->setCurrentIndex(entry_of(*view, second));  // the user's pick
        EXPECT_EQ(view->settings->value("preview_output_device").toString(), second);
        EXPECT_EQ(view->status_label->text(), QStringLiteral("Loa nghe thử: ") + second);
        EXPECT_EQ(view->player_ui.output_device_combo->toolTip(), QStringLiteral("Loa nghe thử: ") + second);
        EXPECT_EQ(view->_preview_player->audio_output->device().description(), second);

        // Playback goes on through the chosen sink.
        const QString tone = write_tone(QStringLiteral("tone.wav"), 2.0);
        add_tracks(*view, {track(tone, 2.0)});
        view->play_track(*view->results.find(tone));
        ASSERT_TRUE(wait_until([&] { return view->_preview_player->player->position() > 300; }));
        view->_preview_player->player->stop();
    }
    {
        auto view = make_window();
        EXPECT_EQ(view->player_ui.output_device_combo->currentText(), second);
        EXPECT_EQ(view->_preview_player->audio_output->device().description(), second);
        EXPECT_EQ(view->status_label->text(), QStringLiteral("Sẵn sàng"));

        // The device goes: the default entry and the system default output, the choice kept.
        ASSERT_TRUE(unload_second());
        ASSERT_TRUE(open_list_until(
            *view, [&] { return entry_of(*view, second) < 0 && view->player_ui.output_device_combo->count() == 2; }));
        EXPECT_EQ(view->player_ui.output_device_combo->currentIndex(), 0);
        EXPECT_EQ(view->_preview_player->audio_output->device().description(), QString::fromUtf8(player_test::NULL_SINK_DESCRIPTION));
        EXPECT_EQ(view->settings->value("preview_output_device").toString(), second);
        EXPECT_EQ(view->status_label->text(), QStringLiteral("Sẵn sàng"));

        // It comes back: chosen again.
        ASSERT_TRUE(load_second());
        ASSERT_TRUE(open_list_until(*view, [&] { return view->player_ui.output_device_combo->currentText() == second; }));
        EXPECT_EQ(view->_preview_player->audio_output->device().description(), second);

        // Picking the default entry stores "system_default".
        view->player_ui.output_device_combo->setCurrentIndex(0);
        EXPECT_EQ(view->settings->value("preview_output_device").toString(), QStringLiteral("system_default"));
        EXPECT_EQ(view->status_label->text(), QStringLiteral("Loa nghe thử: Mặc định hệ thống"));
        EXPECT_EQ(view->player_ui.output_device_combo->toolTip(), QStringLiteral("Loa nghe thử: Mặc định hệ thống"));
    }
    // The server lives as long as the process: a repeated run starts from its one sink again.
    EXPECT_TRUE(unload_second());
}

TEST_F(PlayerTest, NowPlayingLineShortensToTheLabelAndKeepsTheWholeName)
{
    auto view = make_window();
    QLabel* label = view->player_ui.now_playing_name;
    const QString name = QStringLiteral("A very long file name of a club mix that cannot fit the sidebar.flac");

    view->_set_now_playing(QStringLiteral("/music/") + name);
    label->resize(0, label->height());
    view->_refresh_now_playing_label();
    EXPECT_EQ(label->text(), name);
    EXPECT_EQ(label->toolTip(), name);

    label->resize(10, label->height());
    view->_refresh_now_playing_label();
    EXPECT_EQ(label->text(), QFontMetrics(label->font()).elidedText(name, Qt::ElideRight, 20));
    EXPECT_NE(label->text(), name);
    EXPECT_EQ(label->toolTip(), name);

    label->resize(140, label->height());
    view->_refresh_now_playing_label();
    EXPECT_EQ(label->text(), QFontMetrics(label->font()).elidedText(name, Qt::ElideRight, 140));

    view->_set_now_playing(QString());
    EXPECT_EQ(label->text(), QStringLiteral("Chưa có bài đang phát"));
    EXPECT_EQ(label->toolTip(), QStringLiteral("Chưa có bài đang phát."));
    QTest::qWait(0);
    QCoreApplication::processEvents();
    EXPECT_EQ(label->text(), QStringLiteral("Chưa có bài đang phát"));
    EXPECT_EQ(label->toolTip(), QStringLiteral("Chưa có bài đang phát."));
}

// A process without any sound server: the system offers no audio output at all. A request
// then says so instead of claiming to play. Skipped when the process already has an output
// (run together with the tests above, whose server it then shares).
class NoOutputTest : public window_test::WindowTest {
   protected:
    void SetUp() override
    {
        // Points the client at a socket nobody serves, and keeps it from starting a server.
        const QString root = window_test::sandbox().path();
        QFile conf(root + QStringLiteral("/no-server.conf"));
        ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
        conf.write("autospawn = no\n");
        conf.close();
        if (qEnvironmentVariableIsEmpty("PULSE_SERVER")) {
            qputenv("PULSE_SERVER", ("unix:" + root + QStringLiteral("/nobody")).toUtf8());
            qputenv("PULSE_CLIENTCONFIG", conf.fileName().toUtf8());
        }
        if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND")) qputenv("QT_MEDIA_BACKEND", "gstreamer");
        WindowTest::SetUp();
        if (!QMediaDevices::audioOutputs().isEmpty()) GTEST_SKIP() << "this process has an audio output";
    }
};

TEST_F(NoOutputTest, PlayingSaysThereIsNoOutput)
{
    const QString notice = QString::fromUtf8(deck_view::NO_AUDIO_OUTPUT_STATUS.data(),
                                             static_cast<qsizetype>(deck_view::NO_AUDIO_OUTPUT_STATUS.size()));
    const QString tone = write_tone(QStringLiteral("tone.wav"), 2.0);
    auto view = make_window();
    add_tracks(*view, {track(tone, 2.0)});
    EXPECT_EQ(view->player_ui.output_device_combo->count(), 1);  // the default entry only

    view->table->selectRow(0);
    view->player_ui.play_button->click();
    EXPECT_EQ(view->_preview_player->_play_request_id, 1);
    EXPECT_EQ(view->status_label->text(), notice);
    // "Next" (the same track again) and a resume do not cover it with "Đang phát" either.
    view->play_next_track();
    EXPECT_EQ(view->status_label->text(), notice);
    view->pause_current_track();
    view->resume_current_track();
    EXPECT_EQ(view->status_label->text(), notice);
}

}  // namespace
