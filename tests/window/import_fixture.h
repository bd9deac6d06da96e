#pragma once
// Generated tracks and a window whose questions and file choosers tests answer, for the
// import tests. Tracks are short: an A minor triad over clicks at 120 BPM, so the real
// engine finds a tempo, a key and an energy in well under a second per file.

#include <sndfile.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "window/deck_view.h"
#include "window_fixture.h"

namespace import_test {

// Writes a mono 16-bit WAVE of `seconds` at 22050 Hz; `seed` shifts the chord so files differ.
inline bool write_track(const QString& path, double seconds, int seed = 0)
{
    constexpr int rate = 22050;
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<float> samples(frames);
    const double detune = 1.0 + 0.001 * seed;
    const double notes[] = {220.0 * detune, 261.63 * detune, 329.63 * detune};
    const std::size_t beat = rate / 2;  // 120 BPM
    for (std::size_t n = 0; n < frames; ++n) {
        const double t = static_cast<double>(n) / rate;
        double v = 0.0;
        for (double f : notes) v += 0.12 * std::sin(2.0 * M_PI * f * t);
        const std::size_t into_beat = n % beat;
        if (into_beat < 400) v += 0.5 * std::exp(-static_cast<double>(into_beat) / 60.0) * ((n / 3) % 2 ? 1 : -1);
        samples[n] = static_cast<float>(v);
    }
    QDir().mkpath(QFileInfo(path).path());
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.toUtf8().constData(), SFM_WRITE, &info);
    if (!file) return false;
    const bool ok =
        sf_writef_float(file, samples.data(), static_cast<sf_count_t>(frames)) == static_cast<sf_count_t>(frames);
    return sf_close(file) == 0 && ok;
}

// Runs events until `done` holds or `timeout_ms` passed; returns `done()`.
inline bool wait_until(const std::function<bool()>& done, int timeout_ms = 60000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class ImportTest : public window_test::WindowTest {
   protected:
    // The window's history lives in this test's own folder (tests may run in parallel).
    // `until_restored` false: returned while its saved list is still being read.
    std::unique_ptr<deck_view::DeckView> open_window(bool until_restored = true)
    {
        auto view = std::make_unique<deck_view::DeckView>(history_file());
        view->set_prompts(deck_view::Prompts{[this](QWidget*, const QString& title, const QString& text) {
                                                 warnings.append({title, text});
                                             },
                                             [this](QWidget*, const QString& title, const QString& text) {
                                                 infos.append({title, text});
                                             }});
        deck_view::DeckView::ImportDialogs dialogs;
        dialogs.question = [this](QWidget*, const QString& title, const QString& text, QMessageBox::StandardButtons,
                                  QMessageBox::StandardButton) {
            questions.append({title, text});
            return answer;
        };
        dialogs.relocate_choice = [this](QWidget*, const QString&) { return relocate_choice; };
        dialogs.open_files = [this](QWidget*, const QString&, const QString&, const QString&) { return picked_files; };
        dialogs.open_file = [this](QWidget*, const QString&, const QString&, const QString&) { return picked_file; };
        dialogs.choose_folder = [this](QWidget*, const QString&, const QString&) { return picked_folder; };
        view->set_import_dialogs(dialogs);
        // The saved list is read in the background: the tests start from the restored window.
        if (until_restored) view->wait_for_restore();
        return view;
    }

    QString history_file() const { return work.path() + QStringLiteral("/state/history.json"); }
    QString music() const { return work.path() + QStringLiteral("/music"); }

    // Waits until no analysis job and no quality scan is left.
    static bool settle(deck_view::DeckView& view, int timeout_ms = 60000)
    {
        return wait_until([&] { return view._analysis_queue->active_workers.isEmpty() && view._quality_scans->quality_workers.isEmpty(); }, timeout_ms);
    }

    QTemporaryDir work;
    QMessageBox::StandardButton answer = QMessageBox::Yes;
    int relocate_choice = -1;
    QStringList picked_files;
    QString picked_file;
    QString picked_folder;
    QList<std::pair<QString, QString>> questions;
};

}  // namespace import_test
