#include "dsp/beat.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "base/errors.h"
#include "base/numeric.h"
#include "dsp/stft.h"
#include "dsp/vector_clones.h"

namespace dsp {

namespace {

// Standard deviation of the envelope's Gaussian smoothing kernel: the kernel spans ± one
// beat period and has its standard deviation at period / 32.
constexpr double kLocalScoreWidth = 32.0;
// A beat path may only start where the smoothed onset reaches 1 % of its maximum.
constexpr double kFirstBeatFraction = 0.01;
// log1p(1e6 · x) compresses the tempogram before the prior is added, so that the prior
// decides between peaks of similar height rather than being swamped by them.
constexpr double kTempogramCompression = 1e6;

// Smallest size >= n of the form 2^k or 3 · 2^k, the sizes FFTW transforms fastest.
int fast_fft_size(std::size_t n)
{
    std::size_t pow2 = 1;
    while (pow2 < n) pow2 *= 2;
    const std::size_t three = 3 * (pow2 / 4);
    return static_cast<int>(three >= n ? three : pow2);
}

// numpy's pairwise summation of float32 (8-way unrolled blocks of up to 128, halved above).
float pairwise_sum(const float* a, std::size_t n)
{
    if (n < 8) {
        float res = 0.0f;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        float r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        float res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

// The envelope divided by its sample standard deviation (ddof 1), in float32 as the reference
// computes it.
std::vector<float> normalize_onsets(std::span<const float> env)
{
    const std::size_t n = env.size();
    const float mean = pairwise_sum(env.data(), n) / static_cast<float>(n);
    std::vector<float> sq(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float d = env[i] - mean;
        sq[i] = d * d;
    }
    const float var = pairwise_sum(sq.data(), n) / static_cast<float>(n - 1);
    const float norm = std::sqrt(var) + std::numeric_limits<float>::min();
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = env[i] / norm;
    return out;
}

// Outputs of local_score computed side by side.
constexpr std::size_t kScoreLanes = 8;

// kScoreLanes outputs whose window lies wholly inside the envelope: out[l] sums
// window[k] · centre[l − k] over k in order, the sum edge_score forms for one output.
ZELVAR_VECTOR_CLONES void interior_scores(const float* centre, const double* window, std::size_t width, double* out)
{
    double acc[kScoreLanes] = {};
    for (std::size_t k = 0; k < width; ++k) {
        const float* at = centre - k;
        for (std::size_t l = 0; l < kScoreLanes; ++l) acc[l] += window[k] * static_cast<double>(at[l]);
    }
    for (std::size_t l = 0; l < kScoreLanes; ++l) out[l] = acc[l];
}

// One output of local_score, the window cut at the envelope's ends.
double edge_score(const std::vector<float>& onsets, const std::vector<double>& window, std::int64_t i,
                  std::int64_t half, std::int64_t n, std::int64_t width)
{
    double acc = 0.0;
    const std::int64_t k_start = std::max<std::int64_t>(0, i + half - n + 1);
    const std::int64_t k_stop = std::min<std::int64_t>(i + half + 1, width);
    for (std::int64_t k = k_start; k < k_stop; ++k)
        acc += window[static_cast<std::size_t>(k)] * static_cast<double>(onsets[static_cast<std::size_t>(i + half - k)]);
    return acc;
}

// "Same"-size convolution of the normalised envelope with a Gaussian of ± one period.
std::vector<double> local_score(const std::vector<float>& onsets, double frames_per_beat)
{
    const auto fpb = static_cast<std::int64_t>(frames_per_beat);
    const std::int64_t width = 2 * fpb + 1;
    std::vector<double> window(static_cast<std::size_t>(width));
    for (std::int64_t k = 0; k < width; ++k) {
        const double x = static_cast<double>(k - fpb) * kLocalScoreWidth / frames_per_beat;
        window[static_cast<std::size_t>(k)] = std::exp(-0.5 * (x * x));
    }
    const auto n = static_cast<std::int64_t>(onsets.size());
    const std::int64_t half = width / 2;
    std::vector<double> score(onsets.size(), 0.0);
    // Where the whole window lies inside the envelope, kScoreLanes outputs at once.
    std::int64_t i = 0;
    if (n >= width) {
        for (; i < half; ++i) score[static_cast<std::size_t>(i)] = edge_score(onsets, window, i, half, n, width);
        for (; i + static_cast<std::int64_t>(kScoreLanes) <= n - half; i += static_cast<std::int64_t>(kScoreLanes))
            interior_scores(onsets.data() + (i + half), window.data(), static_cast<std::size_t>(width),
                            score.data() + i);
    }
    for (; i < n; ++i) score[static_cast<std::size_t>(i)] = edge_score(onsets, window, i, half, n, width);
    return score;
}

// x[i] > x[i−1] and x[i] >= x[i+1], the ends compared with themselves.
std::vector<bool> local_maxima(const std::vector<double>& x)
{
    const std::size_t n = x.size();
    std::vector<bool> out(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        const double prev = x[i == 0 ? 0 : i - 1];
        const double next = x[i + 1 < n ? i + 1 : n - 1];
        out[i] = x[i] > prev && x[i] >= next;
    }
    return out;
}

std::vector<bool> track(std::span<const float> envelope, double bpm, double frame_rate, double tightness, bool trim)
{
    const double frames_per_beat = numeric::round_half_even(frame_rate * 60.0 / bpm);
    if (!(frames_per_beat >= 1.0))
        throw errors::ValueError("tempo " + std::to_string(bpm) + " BPM is too fast for the envelope's frame rate");
    const std::vector<double> score = local_score(normalize_onsets(envelope), frames_per_beat);
    const auto n = static_cast<std::int64_t>(score.size());

    // Dynamic programme: the best predecessor of frame i lies between 2 and ½ periods back.
    const auto fpb = static_cast<std::int64_t>(frames_per_beat);
    const auto nearest = static_cast<std::int64_t>(numeric::round_half_even(frames_per_beat / 2));
    const std::int64_t farthest = 2 * fpb;
    std::vector<double> penalty(static_cast<std::size_t>(farthest + 1), 0.0);
    for (std::int64_t d = std::max<std::int64_t>(nearest, 1); d <= farthest; ++d) {
        const double dev = std::log(static_cast<double>(d)) - std::log(frames_per_beat);
        penalty[static_cast<std::size_t>(d)] = tightness * (dev * dev);
    }
    const double threshold = kFirstBeatFraction * *std::max_element(score.begin(), score.end());
    std::vector<double> cumscore(score.size(), 0.0);
    std::vector<std::int64_t> backlink(score.size(), -1);
    bool first_beat = true;
    for (std::int64_t i = 0; i < n; ++i) {
        double best = -std::numeric_limits<double>::infinity();
        std::int64_t location = -1;
        // Nearest candidates first: on equal scores the later predecessor wins.
        for (std::int64_t loc = i - nearest; loc >= i - farthest; --loc) {
            if (loc < 0) break;
            const double s = cumscore[static_cast<std::size_t>(loc)] - penalty[static_cast<std::size_t>(i - loc)];
            if (s > best) {
                best = s;
                location = loc;
            }
        }
        const double local = score[static_cast<std::size_t>(i)];
        cumscore[static_cast<std::size_t>(i)] = location >= 0 ? local + best : local;
        if (first_beat && local < threshold) {
            backlink[static_cast<std::size_t>(i)] = -1;
        } else {
            backlink[static_cast<std::size_t>(i)] = location;
            first_beat = false;
        }
    }

    // The last beat: the last local maximum of the cumulative score reaching half the median
    // of all its local maxima (the last frame when there is none).
    const std::vector<bool> peaks = local_maxima(cumscore);
    std::vector<double> peak_scores;
    for (std::int64_t i = 0; i < n; ++i)
        if (peaks[static_cast<std::size_t>(i)]) peak_scores.push_back(cumscore[static_cast<std::size_t>(i)]);
    std::int64_t tail = n - 1;
    if (!peak_scores.empty()) {
        std::sort(peak_scores.begin(), peak_scores.end());
        const std::size_t m = peak_scores.size();
        const double median = m % 2 == 1 ? peak_scores[m / 2] : (peak_scores[m / 2 - 1] + peak_scores[m / 2]) / 2.0;
        const double last_threshold = 0.5 * median;
        for (std::int64_t i = n - 1; i >= 0; --i) {
            if (peaks[static_cast<std::size_t>(i)] && cumscore[static_cast<std::size_t>(i)] >= last_threshold) {
                tail = i;
                break;
            }
        }
    }
    std::vector<bool> beats(score.size(), false);
    for (std::int64_t i = tail; i >= 0; i = backlink[static_cast<std::size_t>(i)]) beats[static_cast<std::size_t>(i)] = true;

    // Weak frames at either end never hold a beat; with `trim` "weak" means at most half the
    // RMS of the beat scores smoothed by a 5-point Hann window, otherwise not above zero.
    double trim_threshold = 0.0;
    if (trim) {
        std::vector<double> at_beats;
        for (std::int64_t i = 0; i < n; ++i)
            if (beats[static_cast<std::size_t>(i)]) at_beats.push_back(score[static_cast<std::size_t>(i)]);
        const double hann5[5] = {0.0, 0.5, 1.0, 0.5, 0.0};
        const std::size_t full = at_beats.size() + 4;
        // The reference keeps convolution outputs 2 .. min(full, frames + 2): for every track
        // longer than its beat count that is two values past the "same"-size part.
        const std::size_t stop = std::min<std::size_t>(full, score.size() + 2);
        double sum_sq = 0.0;
        std::size_t count = 0;
        for (std::size_t m = 2; m < stop; ++m) {
            double v = 0.0;
            for (std::size_t k = 0; k < 5; ++k)
                if (m >= k && m - k < at_beats.size()) v += at_beats[m - k] * hann5[k];
            sum_sq += v * v;
            ++count;
        }
        if (count > 0) trim_threshold = 0.5 * std::sqrt(sum_sq / static_cast<double>(count));
    }
    for (std::int64_t i = 0; i < n && score[static_cast<std::size_t>(i)] <= trim_threshold; ++i)
        beats[static_cast<std::size_t>(i)] = false;
    for (std::int64_t i = n - 1; i >= 0 && score[static_cast<std::size_t>(i)] <= trim_threshold; --i)
        beats[static_cast<std::size_t>(i)] = false;
    return beats;
}

}  // namespace

std::vector<double> tempo_frequencies(int n_bins, double sr, int hop_length)
{
    if (n_bins < 1 || !(sr > 0.0) || hop_length < 1) throw errors::ValueError("invalid tempo frequency parameters");
    std::vector<double> bpm(static_cast<std::size_t>(n_bins));
    bpm[0] = std::numeric_limits<double>::infinity();
    for (int k = 1; k < n_bins; ++k) bpm[static_cast<std::size_t>(k)] = 60.0 * sr / (hop_length * static_cast<double>(k));
    return bpm;
}

std::vector<double> autocorrelate(std::span<const double> x, std::optional<std::size_t> max_size)
{
    const std::size_t lags = max_size ? std::min(*max_size, x.size()) : x.size();
    if (x.empty() || lags == 0) return {};
    // Zero-padded to at least 2n − 1 so the circular correlation equals the linear one.
    std::size_t n_fft = 1;
    while (n_fft < 2 * x.size() - 1) n_fft *= 2;
    RealFft fft(static_cast<int>(n_fft));
    auto time = fft.time();
    std::fill(time.begin(), time.end(), 0.0);
    std::copy(x.begin(), x.end(), time.begin());
    fft.forward();
    for (auto& c : fft.spectrum()) c = std::norm(c);
    fft.inverse();
    std::vector<double> r(lags);
    const double scale = 1.0 / static_cast<double>(n_fft);
    for (std::size_t k = 0; k < lags; ++k) r[k] = fft.time()[k] * scale;
    return r;
}

double tempo(std::span<const float> envelope, const TempoParams& params)
{
    if (!(params.sr > 0.0) || params.hop_length < 1) throw errors::ValueError("sample rate and hop length must be positive");
    if (!(params.start_bpm > 0.0)) throw errors::ValueError("start_bpm must be strictly positive");
    if (!(params.std_bpm > 0.0)) throw errors::ValueError("std_bpm must be strictly positive");
    if (!(params.ac_size > 0.0)) throw errors::ValueError("ac_size must be strictly positive");
    // Seconds to frames as the reference converts them: whole samples, then whole hops.
    const auto samples = static_cast<std::int64_t>(params.ac_size * params.sr);
    const std::int64_t win = samples / params.hop_length;
    if (win < 2) throw errors::ValueError("autocorrelation window is shorter than two frames");
    const std::size_t n = envelope.size();
    const auto win_length = static_cast<std::size_t>(win);
    const std::size_t pad = win_length / 2;
    if (n == 0 || n + 2 * pad < win_length) throw errors::ValueError("onset envelope is too short for tempo estimation");

    // The envelope extended by linear ramps from zero up to its end values.
    std::vector<float> padded(n + 2 * pad);
    const double first = envelope.front();
    const double last = envelope.back();
    for (std::size_t i = 0; i < pad; ++i) {
        padded[i] = static_cast<float>(static_cast<double>(i) * (first / static_cast<double>(pad)));
        padded[n + 2 * pad - 1 - i] = static_cast<float>(static_cast<double>(i) * (last / static_cast<double>(pad)));
    }
    std::copy(envelope.begin(), envelope.end(), padded.begin() + static_cast<std::ptrdiff_t>(pad));

    // Each frame's autocorrelation is divided by its lag-0 value (its maximum) before the
    // frames are averaged. The inverse transform is linear, so the mean is the inverse of the
    // mean of the frames' power spectra, each divided by that frame's energy: one inverse
    // transform in all instead of one per frame.
    const std::vector<double> window = hann_window(static_cast<int>(win_length), true);
    RealFft fft(fast_fft_size(2 * win_length - 1));
    const std::size_t n_fft = static_cast<std::size_t>(fft.size());
    std::vector<double> power_sum(n_fft / 2 + 1, 0.0);
    const double tiny = std::numeric_limits<double>::min();
    auto time = fft.time();
    std::fill(time.begin(), time.end(), 0.0);
    for (std::size_t t = 0; t < n; ++t) {
        const float* frame = padded.data() + t;
        for (std::size_t i = 0; i < win_length; ++i) time[i] = window[i] * static_cast<double>(frame[i]);
        // Four interleaved partial sums: a fixed order, and no single dependency chain.
        double partial[4] = {0.0, 0.0, 0.0, 0.0};
        std::size_t i = 0;
        for (; i + 4 <= win_length; i += 4)
            for (std::size_t j = 0; j < 4; ++j) partial[j] += time[i + j] * time[i + j];
        for (; i < win_length; ++i) partial[0] += time[i] * time[i];
        const double energy = (partial[0] + partial[1]) + (partial[2] + partial[3]);
        // Silent frames keep an all-zero autocorrelation, as the reference leaves them.
        if (energy < tiny) continue;
        fft.forward();
        const auto spectrum = fft.spectrum();
        const double inv = 1.0 / energy;
        for (std::size_t k = 0; k < power_sum.size(); ++k) power_sum[k] += std::norm(spectrum[k]) * inv;
    }
    auto spectrum = fft.spectrum();
    for (std::size_t k = 0; k < power_sum.size(); ++k) spectrum[k] = power_sum[k];
    fft.inverse();
    std::vector<double> mean(win_length);
    const double scale = 1.0 / (static_cast<double>(n_fft) * static_cast<double>(n));
    for (std::size_t k = 0; k < win_length; ++k) mean[k] = fft.time()[k] * scale;

    const std::vector<double> bpms = tempo_frequencies(static_cast<int>(win_length), params.sr, params.hop_length);
    std::vector<double> log_prior(win_length);
    for (std::size_t k = 0; k < win_length; ++k) {
        const double z = (std::log2(bpms[k]) - std::log2(params.start_bpm)) / params.std_bpm;
        log_prior[k] = -0.5 * (z * z);
    }
    if (params.max_tempo) {
        // Lags below the first one slower than max_tempo are excluded.
        std::size_t first_allowed = 0;
        while (first_allowed < win_length && !(bpms[first_allowed] < *params.max_tempo)) ++first_allowed;
        if (first_allowed == win_length) first_allowed = 0;
        for (std::size_t k = 0; k < first_allowed; ++k) log_prior[k] = -std::numeric_limits<double>::infinity();
    }
    std::size_t best = 0;
    double best_value = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < win_length; ++k) {
        const double v = std::log1p(kTempogramCompression * mean[k]) + log_prior[k];
        if (v > best_value) {
            best_value = v;
            best = k;
        }
    }
    return bpms[best];
}

BeatTrackResult beat_track(std::span<const float> envelope, const BeatTrackParams& params)
{
    if (!(params.sr > 0.0) || params.hop_length < 1) throw errors::ValueError("sample rate and hop length must be positive");
    if (!(params.tightness > 0.0)) throw errors::ValueError("tightness must be strictly positive");
    if (params.bpm && !(std::isfinite(*params.bpm) && *params.bpm > 0.0))
        throw errors::ValueError("bpm must be a finite positive number");
    BeatTrackResult result;
    if (std::all_of(envelope.begin(), envelope.end(), [](float v) { return v == 0.0f; })) return result;
    result.tempo = params.bpm ? *params.bpm
                              : tempo(envelope, {.sr = params.sr, .hop_length = params.hop_length, .start_bpm = params.start_bpm});
    // One frame has no spread to normalise by and no room for a second beat.
    if (envelope.size() < 2) return result;
    const std::vector<bool> beats =
        track(envelope, result.tempo, params.sr / params.hop_length, static_cast<float>(params.tightness), params.trim);
    for (std::size_t i = 0; i < beats.size(); ++i)
        if (beats[i]) result.beats.push_back(static_cast<std::int64_t>(i));
    return result;
}

}  // namespace dsp
