#pragma once
// Spectral quality scan: how far up the spectrum of an audio file reaches, judged from
// the decoded samples alone (never from what the container claims), so that a file made
// from a lossy or band-limited source can be told from a full-band one.
//
// analyze_spectral_bandwidth() is the only entry other modules call. The stages below it
// (framing, envelope, cutoff estimate, readers) are declared here so that tests can drive
// them on arrays; they are pure functions unless they say they read a file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quality {

// ---- Constants ---------------------------------------------------------------------

// Version of the scan; stored with every quality result so a stored result made by an
// older scan is recognised as stale.
inline constexpr int QUALITY_ANALYSIS_VERSION = 3;

// FFT length and frame length in samples; a frame has QUALITY_FFT_SIZE / 2 + 1 bins.
inline constexpr int QUALITY_FFT_SIZE = 16384;
inline constexpr int QUALITY_BIN_COUNT = QUALITY_FFT_SIZE / 2 + 1;
// Distance in samples between the starts of successive frames.
inline constexpr int QUALITY_HOP_LENGTH = 4096;
// A Nyquist frequency below this is itself the answer (no search); also the lower edge
// of the high band whose energy is reported.
inline constexpr double QUALITY_CUTOFF_THRESHOLD_HZ = 18500.0;
// Length of one decoded excerpt in seconds (at least QUALITY_FFT_SIZE frames).
inline constexpr double QUALITY_WINDOW_SECONDS = 1.5;
// Relative positions of the excerpts in the file, in reading order.
inline constexpr std::array<double, 10> QUALITY_SAMPLE_POSITIONS = {0.05, 0.15, 0.25, 0.35, 0.45,
                                                                     0.55, 0.65, 0.75, 0.85, 0.95};

// Error of a scan refused because the path names a FIFO, socket or device (links
// followed); followed by the path.
inline constexpr const char* NOT_REGULAR_FILE_MESSAGE =
    "Không quét được vì đây không phải là file thông thường (FIFO, thiết bị hoặc socket): ";

// ---- Result record -----------------------------------------------------------------

// Result of one scan. state is "valid" when an estimate was made (error empty) and
// "unknown" when none could be made (reason empty, error says why).
struct SpectralQuality {
    std::optional<int> sample_rate;             // Hz, of the decoded audio
    std::optional<int> channels;                // of the decoded audio
    std::optional<double> duration;             // seconds, as the reader reports it
    std::optional<double> nyquist_hz;           // half the sample rate
    std::optional<double> spectral_cutoff_hz;   // estimated upper edge; none when no band was found
    std::optional<double> high_band_energy_db;  // energy >= 18.5 kHz against 200 Hz..12 kHz
    std::optional<double> cutoff_confidence;    // 0..1
    int analyzed_frames = 0;                    // FFT frames computed over all excerpts
    int valid_frames = 0;                       // frames that passed the loudness gate
    std::string state = "unknown";              // "valid" or "unknown"
    std::string reason;                         // Vietnamese explanation of a valid result
    std::string error;                          // Vietnamese reason no estimate was made

    bool operator==(const SpectralQuality&) const = default;
};

// Scans the audio file at `path` (bytes, as the system names it). Decodes at most ten
// excerpts of 1.5 s into memory through libsndfile, or through one run of the FFmpeg executable when
// libsndfile cannot read the file or stops at a damaged frame; writes nothing. A missing
// path or a folder gives "Không tìm thấy file: " and the path, a FIFO, socket or device
// NOT_REGULAR_FILE_MESSAGE and the path, without opening it. A header beyond
// dsp::MAX_CHANNELS or dsp::MAX_SAMPLE_RATE is refused before any excerpt is read. Every
// failure after the existence test becomes an "unknown" record with the message (first
// 240 code points) in `error`. Throws
// std::filesystem::filesystem_error only when the file's status cannot be queried for
// a reason other than its absence. Reentrant; callable from any thread.
SpectralQuality analyze_spectral_bandwidth(const std::string& path);

// Whether a result stored under this QUALITY_ANALYSIS_VERSION is one the scan no longer
// gives: a cutoff below the threshold that was not measured at an edge. Earlier scans
// gave a spectrum that fades out, as its cutoff, the point where it crossed a level, which
// is no limit of the band; such a result is to be measured again. Cutoff and Nyquist in
// Hz, reason as stored.
bool stored_cutoff_is_stale(std::optional<double> cutoff_hz, std::optional<double> nyquist_hz,
                            const std::string& reason);

// ---- Stages of the scan (exposed for tests) ----------------------------------------

// One decoded excerpt: `frames` rows of `channels` samples, interleaved by frame,
// full scale 1.0.
struct Window {
    std::vector<float> samples;
    std::size_t frames = 0;
    std::size_t channels = 0;
};

// Power frames of one window: frame_count rows of QUALITY_BIN_COUNT unscaled squared
// magnitudes (largest over the channels), and the RMS of each frame before windowing
// (largest over the channels).
struct FramePowers {
    std::vector<float> powers;  // frame_count x QUALITY_BIN_COUNT, row-major
    std::vector<double> rms;    // frame_count
    std::size_t frame_count = 0;
};

// Frames a window (symmetric Hann of QUALITY_FFT_SIZE, hop QUALITY_HOP_LENGTH; a window
// shorter than one frame gives one zero-filled frame). NaN and infinities count as 0.
// A window without samples or channels gives an empty result with count 0.
FramePowers _frame_powers(const Window& window);

// Per-frame levels and the smoothed envelope of the loud-enough frames.
struct Spectra {
    std::vector<double> frequencies;  // QUALITY_BIN_COUNT bin frequencies in Hz, k * rate / 16384
    std::vector<float> frame_db;      // frames x bins, dB against each frame's reference band
    std::vector<double> envelope;     // bins, 75th percentile of the smoothed frame levels
    std::size_t frame_count = 0;
    double nyquist = 0.0;             // rate / 2
};

// `powers` holds frame_count rows of QUALITY_BIN_COUNT powers (frame_count >= 1);
// sample_rate in Hz, positive.
Spectra _aggregate_spectra(std::span<const float> powers, std::size_t frame_count, int sample_rate);

struct EdgeEvidence {
    bool matched = false;
    double persistence = 0.0;  // fraction of frames showing the edge, 0..1
    double drop = 0.0;         // dB between the band below and the band above
    double pre_level = 0.0;    // envelope level of the band below, dB
};

// Whether bin `index` is a persistent spectral edge (loud band below, quiet band above).
EdgeEvidence _edge_evidence(const Spectra& spectra, double nyquist, std::size_t index);

// Whether bin `index` is a wall whatever the level of the band below it: the envelope falls
// at least 24 dB across the same bands, and in most frames the band above lies at least
// 18 dB below the envelope's band below.
EdgeEvidence _quiet_edge_evidence(const Spectra& spectra, double nyquist, std::size_t index);

// Frequency in Hz at which the envelope falls through level_db near bin `start`
// (bins start - 10 .. start + 399), interpolated between bins; frequencies[start] when
// it does not fall through the level there.
double _crossing_frequency(std::span<const double> frequencies, std::span<const double> envelope,
                           std::size_t start, double level_db);

struct CutoffEstimate {
    double cutoff = 0.0;      // Hz
    double confidence = 0.0;  // 0..1
    std::string reason;       // Vietnamese reason text
    // False when no end of the band was measured and `cutoff` is no edge: nothing from the
    // search start up carries energy (`cutoff` is the search start), or the spectrum fades
    // out below the threshold without a wall (`cutoff` is where it crossed the tail level).
    bool measured = true;
};

// Bin counts that follow from the sample rate (bin width = rate / 16384 Hz).
struct BinSteps {
    std::int64_t smooth_bins = 0;    // envelope smoothing length, odd, about 120 Hz
    std::int64_t probe_step = 0;     // distance of the edge probes, about 20 Hz
    std::int64_t run_bins = 0;       // stretch of the fallback, about 300 Hz
    std::int64_t run_threshold = 0;  // meaningful bins a stretch needs
};
BinSteps _bin_steps(int sample_rate);

// Cutoff, confidence and reason from the spectra of a scan; nyquist in Hz; high_band_db the
// scan's energy at and above the threshold, when known. A persistent edge gives the cutoff;
// else the top of the last well-supported stretch does when it reaches the threshold. A
// stretch ending below it gives way to a wall further up, however quiet the band before
// it, unless that wall also lies below the threshold while the high band carries energy;
// without such a wall, or without any supported bin, `measured` is false.
CutoffEstimate _estimate_cutoff(const Spectra& spectra, double nyquist,
                                std::optional<double> high_band_db = std::nullopt);

// Start frames of the excerpts for a file of total_frames at sample_rate (distinct,
// increasing, each excerpt wholly inside the file). Empty when either is not positive.
std::vector<std::int64_t> _sample_starts(std::int64_t total_frames, int sample_rate);

// What a reader decoded.
struct DecodedWindows {
    int sample_rate = 0;
    int channels = 0;
    double duration = 0.0;  // seconds
    std::vector<Window> windows;
};

// Reads the excerpts through libsndfile. A header without a plausible length has its
// frames counted by decoding. Throws errors::RuntimeError when libsndfile cannot open or
// read the file, or a read ends short of the length (a damaged frame);
// dsp::UnsupportedLayout for a header beyond the limits.
DecodedWindows _read_libsndfile_windows(const std::string& path);

// Reads ten excerpts through the FFmpeg executable in one run: the file is decoded from its
// start through a pipe (nothing on disk), the excerpts are kept as the stream passes them
// and the decoder is stopped after the last one. Throws
// errors::ValueError "Không xác định được thời lượng audio." when the length is unknown,
// errors::RuntimeError when the decoder is missing or fails.
DecodedWindows _read_fallback_windows(const std::string& path);

}  // namespace quality
