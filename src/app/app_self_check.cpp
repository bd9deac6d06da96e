// The self-check of packaged builds: a synthetic 120 BPM A-minor track through the real
// analysis, judged on tempo, key and energy.
#include <fftw3.h>
#include <openssl/crypto.h>
#include <sndfile.h>
#include <soxr.h>
#include <taglib/taglib.h>

#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <numbers>
#include <random>
#include <system_error>

#include "analysis/analyzer.h"
#include "app/app.h"
#include "base/number_text.h"
#include "decoding/ffmpeg_decoder.h"
#include "dsp/version.h"
#include "shared/package_constants.h"

namespace fs = std::filesystem;

namespace app {

namespace {

// The reference feature-extraction release the analysis was validated against.
constexpr std::string_view EXPECTED_FEATURE_VERSION = "0.11.0";

// An A-minor triad (A3, C4, E4), steady for the whole track.
struct Partial {
    double frequency_hz;
    double amplitude;
};
constexpr std::array<Partial, 3> CHORD = {{{220.0, 0.38}, {261.6256, 0.16}, {329.6276, 0.14}}};
// One click per beat at 120 BPM.
constexpr int CLICK_SPACING = 11025;
constexpr int CLICK_LENGTH = 551;    // about 25 ms
constexpr double CLICK_DECAY = 8.0;  // envelope exp(-8 k / 550)
constexpr double CLICK_TONE_HZ = 1500.0;
constexpr double CLICK_AMPLITUDE = 0.55;
constexpr double SAMPLE_SCALE = 32767.0;
constexpr double EXPECTED_BPM = 120.0;
constexpr double BPM_TOLERANCE = 1.0;
constexpr std::string_view EXPECTED_CAMELOT = "8A";

std::string bpm_text(const std::optional<double>& bpm)
{
    return bpm ? number_text::repr(*bpm) : "None";
}

std::string energy_text(const std::optional<int>& energy)
{
    return energy ? std::to_string(*energy) : "None";
}

// The libraries the analysis and the tag code stand on, in the order they are loaded. They are
// linked in, so this proves the build carries them and that each answers a trivial call; the
// fallback decoder is found where the analysis looks for it.
void check_libraries()
{
    struct Library {
        const char* name;
        const char* version;
    };
    // The decoder is a separate program: present when the analysis and the scan would find it.
    const std::optional<std::string> decoder = ffmpeg_decoder::locate();
    const std::array<Library, 6> libraries = {{
        {"FFTW", fftw_version},
        {"libsndfile", sf_version_string()},
        {"FFmpeg (the fallback audio decoder)", decoder ? decoder->c_str() : nullptr},
        {"libsoxr", soxr_version()},
        {"OpenSSL", OpenSSL_version(OPENSSL_VERSION)},
        {"TagLib", TAGLIB_MAJOR_VERSION > 0 ? "present" : nullptr},
    }};
    for (const Library& library : libraries)
        if (library.version == nullptr || *library.version == '\0')
            throw SmokeTestFailure(std::string(library.name) + " is not available in this build.");
}

// A fresh folder in the temporary location, removed when the scope ends.
class SmokeFolder {
   public:
    SmokeFolder()
    {
        const fs::path base = fs::temp_directory_path();
        std::random_device seed;
        std::mt19937_64 random(seed());
        for (int attempt = 0; attempt < 64; ++attempt) {
            char suffix[17];
            std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
            const fs::path candidate = base / (std::string(SMOKE_FOLDER_PREFIX) + suffix);
            std::error_code error;
            if (fs::create_directory(candidate, error)) {
                path_ = candidate;
                return;
            }
            if (error && error != std::errc::file_exists)
                throw fs::filesystem_error("cannot create the self-check folder", candidate, error);
        }
        throw fs::filesystem_error("cannot create the self-check folder", base,
                                   std::make_error_code(std::errc::file_exists));
    }
    ~SmokeFolder()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    SmokeFolder(const SmokeFolder&) = delete;
    SmokeFolder& operator=(const SmokeFolder&) = delete;
    const fs::path& path() const { return path_; }

   private:
    fs::path path_;
};

void put_le(std::ofstream& out, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A canonical 44-byte-header PCM WAVE file: mono, 16-bit, SMOKE_SAMPLE_RATE.
void write_wave(const fs::path& file, const std::vector<std::int16_t>& samples)
{
    errno = 0;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out)
        throw fs::filesystem_error("cannot write the self-check sample", file,
                                   std::make_error_code(std::errc::io_error));
    const std::uint32_t data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    put_le(out, 36 + data_bytes, 4);
    out.write("WAVEfmt ", 8);
    put_le(out, 16, 4);  // format chunk size
    put_le(out, 1, 2);   // PCM
    put_le(out, 1, 2);   // channels
    put_le(out, SMOKE_SAMPLE_RATE, 4);
    put_le(out, SMOKE_SAMPLE_RATE * 2, 4);  // bytes per second
    put_le(out, 2, 2);                      // block align
    put_le(out, 16, 2);                     // bits per sample
    out.write("data", 4);
    put_le(out, data_bytes, 4);
    for (std::int16_t sample : samples) put_le(out, static_cast<std::uint16_t>(sample), 2);
    out.close();
    // The stream keeps no reason; errno still holds the system's (a full disk, a size limit).
    if (!out)
        throw fs::filesystem_error("cannot write the self-check sample", file,
                                   std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
}

void check_read_back(const fs::path& file)
{
    SF_INFO info{};
    SNDFILE* handle = sf_open(file.string().c_str(), SFM_READ, &info);
    if (!handle) throw SmokeTestFailure(sf_strerror(nullptr));
    sf_close(handle);
    if (info.samplerate != SMOKE_SAMPLE_RATE)
        throw SmokeTestFailure("The packaged sound-file reader was unable to read the self-check sample.");
}

SmokeReading analyse_with_engine(const std::string& wav_path)
{
    const models::TrackResult result = analyzer::analyze_file(wav_path);
    return {result.bpm, result.camelot, result.energy};
}

}  // namespace

std::vector<std::int16_t> synthesize_smoke_track()
{
    const int n = SMOKE_TRACK_SAMPLES;
    std::vector<double> time(n);
    for (int i = 0; i < n; ++i) time[i] = static_cast<double>(i) / SMOKE_SAMPLE_RATE;

    std::vector<double> clicks(n, 0.0);
    for (int start = 0; start < n; start += CLICK_SPACING) {
        const int length = std::min(start + CLICK_LENGTH, n) - start;
        for (int k = 0; k < length; ++k) {
            // 551 evenly spaced points from 0 to 8, the last exactly 8.
            const double y = k == CLICK_LENGTH - 1 ? CLICK_DECAY : CLICK_DECAY * k / (CLICK_LENGTH - 1);
            clicks[start + k] +=
                CLICK_AMPLITUDE * std::exp(-y) * std::sin(2.0 * std::numbers::pi * CLICK_TONE_HZ * time[k]);
        }
    }

    std::vector<std::int16_t> samples(n);
    for (int i = 0; i < n; ++i) {
        double chord = 0.0;
        for (const Partial& partial : CHORD)
            chord += partial.amplitude * std::sin(2.0 * std::numbers::pi * partial.frequency_hz * time[i]);
        const double mixed = std::clamp(chord + clicks[i], -1.0, 1.0);
        samples[i] = static_cast<std::int16_t>(mixed * SAMPLE_SCALE);  // truncates toward zero
    }
    return samples;
}

std::string judge_smoke_reading(const SmokeReading& reading)
{
    if (!reading.bpm || !(std::fabs(*reading.bpm - EXPECTED_BPM) <= BPM_TOLERANCE) ||
        reading.camelot != EXPECTED_CAMELOT)
        throw SmokeTestFailure("Bundled BPM/KEY check failed: " + bpm_text(reading.bpm) + " BPM / " + reading.camelot +
                               ".");
    if (!reading.energy || *reading.energy < 1 || *reading.energy > 10)
        throw SmokeTestFailure("Bundled Kivo Energy check failed: " + energy_text(reading.energy) + ".");
    return SMOKE_PASS_PREFIX + bpm_text(reading.bpm) + " BPM / " + reading.camelot + " / Kivo Energy " +
           energy_text(reading.energy);
}

std::string run_smoke_test(const SmokeAnalysis& analysis)
{
    // From here the run counts as packaged for everything that asks.
    package_constants::set_frozen();
    check_libraries();
    const std::string_view version = dsp::reference_version();
    if (version != EXPECTED_FEATURE_VERSION)
        throw SmokeTestFailure("Unexpected version of the packaged audio feature library: " + std::string(version));

    const std::vector<std::int16_t> samples = synthesize_smoke_track();
    SmokeReading reading;
    {
        SmokeFolder folder;
        const fs::path wav = folder.path() / SMOKE_FILE_NAME;
        write_wave(wav, samples);
        check_read_back(wav);
        reading = analysis ? analysis(wav.string()) : analyse_with_engine(wav.string());
    }  // the folder is gone before judging, passing or failing
    return judge_smoke_reading(reading);
}

void _run_bundle_smoke_test(QApplication& application)
{
    const std::string line = run_smoke_test();
    std::cout << line << std::endl;
    QTimer::singleShot(0, &application, &QCoreApplication::quit);
}

}  // namespace app
