// Loading: decoding a six-minute 44.1 kHz stereo 16-bit WAV and resampling it to 22050 Hz mono.

#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "bench_signal.h"
#include "dsp/audio_load.h"
#include "dsp/beat.h"
#include "dsp/convert.h"
#include "dsp/features.h"
#include "dsp/mel.h"
#include "dsp/onset.h"
#include "dsp/stft.h"

namespace {

// Writes the benchmark track at 44.1 kHz stereo once; removed at process exit.
class TrackFile {
public:
    TrackFile()
    {
        // The process id in the name keeps two benchmark processes running at the same time from
        // writing, and later deleting, each other's file.
        path_ = (std::filesystem::temp_directory_path() / ("zelvar_dsp_bench_" + std::to_string(getpid()) + ".wav")).string();
        const std::vector<float> mono = bench_signal::make(44100, bench_signal::kSeconds);
        SF_INFO info{};
        info.channels = 2;
        info.samplerate = 44100;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open(path_.c_str(), SFM_WRITE, &info);
        // If the file can't be opened, path_ still holds the name but no file exists; the
        // destructor's remove then finds nothing and returns false.
        if (!f) return;
        constexpr std::size_t kBlock = 65536;
        std::vector<float> stereo(2 * kBlock);
        // Interleaving block by block avoids a second full-length stereo buffer. 360 s at 44100 Hz
        // is 15876000 frames, so there are 243 passes, and std::min cuts the last one to 16288
        // frames.
        for (std::size_t start = 0; start < mono.size(); start += kBlock) {
            const std::size_t n = std::min(kBlock, mono.size() - start);
            for (std::size_t i = 0; i < n; ++i) {
                stereo[2 * i] = mono[start + i];
                // The right channel is quieter than the left, so the two differ and mixing down to
                // mono is not a matter of copying either one.
                stereo[2 * i + 1] = 0.8f * mono[start + i];
            }
            // The count is in frames, not floats: n frames take 2 * n values from the buffer.
            sf_writef_float(f, stereo.data(), static_cast<sf_count_t>(n));
        }
        sf_close(f);
    }
    ~TrackFile() { std::filesystem::remove(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

const TrackFile& track_file()
{
    // Built on the first call and destroyed at normal process exit, so the benchmarks in this
    // program share one file and the destructor deletes it after the last of them.
    static const TrackFile file;
    return file;
}

void BM_LoadAndResample(benchmark::State& state)
{
    // Fetched before start(), so that writing the track is outside the timed loop and its buffers
    // don't raise the peak that report() reads.
    const std::string& path = track_file().path();
    bench_signal::start(state);
    for (auto _ : state) {
        dsp::AudioBuffer audio = dsp::load_audio(path, {.target_rate = 22050, .duration = 360.0});
        benchmark::DoNotOptimize(audio.samples.data());
    }
    bench_signal::report(state);
}
BENCHMARK(BM_LoadAndResample)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Resample44100To22050(benchmark::State& state)
{
    // This input stays alive through the loop, so its 15876000 floats (about 61 MB) are part of
    // the reported peak.
    const std::vector<float> y = bench_signal::make(44100, bench_signal::kSeconds);
    bench_signal::start(state);
    for (auto _ : state) {
        std::vector<float> out = dsp::resample(y, 44100, 22050);
        benchmark::DoNotOptimize(out.data());
    }
    bench_signal::report(state);
}
BENCHMARK(BM_Resample44100To22050)->Unit(benchmark::kMillisecond)->Iterations(3);

// The whole feature pass over one file, as the analysis runs it: load, Mel dB, both onset
// envelopes, beats at a fixed tempo, the magnitude STFT and the energy features, onset
// peaks. Intermediates are released as soon as they are used.
void BM_FeaturePass(benchmark::State& state)
{
    const std::string& path = track_file().path();
    bench_signal::start(state);
    for (auto _ : state) {
        const dsp::AudioBuffer audio = dsp::load_audio(path, {.target_rate = 22050, .duration = 360.0});
        std::vector<float> tempo_onset;
        std::vector<float> energy_onset;
        {
            // One Mel matrix serves both envelopes. The braces end its life before the STFT below
            // is allocated, so the two never add up in the peak.
            const dsp::Matrix db =
                dsp::power_to_db(dsp::mel_spectrogram(audio.samples, 22050, {.n_fft = 2048, .hop_length = 256}));
            tempo_onset = dsp::onset_strength(db, {.hop_length = 256, .aggregate = dsp::OnsetAggregate::Median});
            // The matrix has a hop of 256; taking every second frame gives an effective hop of 2 *
            // 256 = 512, which is why hop_length differs from the Mel call's.
            energy_onset = dsp::onset_strength(
                db, {.hop_length = 512, .aggregate = dsp::OnsetAggregate::Median, .frame_step = 2});
        }
        const dsp::BeatTrackResult beats =
            dsp::beat_track(tempo_onset, {.hop_length = 256, .bpm = bench_signal::kBpm, .trim = false});
        std::vector<double> centroid;
        std::vector<double> bandwidth;
        std::vector<float> flatness;
        {
            // Hop 512 puts these features on the same frame spacing as energy_onset. The three of
            // them read one matrix, which is freed at the closing brace.
            const dsp::Matrix mag = dsp::stft_magnitude(audio.samples, {.n_fft = 2048, .hop_length = 512});
            centroid = dsp::spectral_centroid(mag, 22050);
            bandwidth = dsp::spectral_bandwidth(mag, 22050);
            flatness = dsp::spectral_flatness(mag);
        }
        const std::vector<float> rms_db = dsp::amplitude_to_db(dsp::rms(audio.samples));
        const std::vector<std::int64_t> onsets = dsp::onset_detect(energy_onset);
        // Each result is passed to a sink so that the compiler can't drop the stage that produced
        // it.
        benchmark::DoNotOptimize(beats.beats.data());
        benchmark::DoNotOptimize(centroid.data());
        benchmark::DoNotOptimize(bandwidth.data());
        benchmark::DoNotOptimize(flatness.data());
        benchmark::DoNotOptimize(rms_db.data());
        benchmark::DoNotOptimize(onsets.data());
    }
    bench_signal::report(state);
}
BENCHMARK(BM_FeaturePass)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
