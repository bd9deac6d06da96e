/*
 * Computes per-frame pitch-class profiles along two routes: constant-Q magnitudes folded onto the
 * classes by a 0/1 matrix, or a power spectrogram multiplied by a bank of Gaussian weights.
 * chroma_cqt and chroma_cens compute the magnitude CQT and pass it to their _from_cqt
 * counterparts; CENS reuses chroma_from_cqt with threshold and norm switched off, then quantises
 * and smooths. chroma_stft works on a stored spectrogram, while chroma_stft_bands repeats its
 * arithmetic from the signal itself, so a change to one must be made in the other. Sums run in
 * float32 in bin order, which makes the loop order part of the result. Both routes finish in
 * normalize_columns.
 */
#include "dsp/chroma.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/numeric.h"
#include "dsp/cqt.h"
#include "dsp/stft.h"
#include "dsp/tuning.h"
#include "dsp/vector_clones.h"

namespace dsp {

namespace {

// A column whose norm is below this (the smallest normal float32) is left as it is.
constexpr double kTinyNorm = std::numeric_limits<float>::min();

// CENS quantisation: each value gains kCensStepWeight for every step it exceeds.
constexpr std::array<float, 4> kCensSteps = {0.4f, 0.2f, 0.1f, 0.05f};
// Four steps of 0.25 bring the largest quantised value to 1. A share of 0.45 exceeds all four
// steps and gives 1.0, while 0.15 exceeds only 0.1 and 0.05 and gives 0.5.
constexpr float kCensStepWeight = 0.25f;

// Frames per block of the chroma filter bank's product (12 rows of 512 floats stay in the
// first-level cache).
constexpr std::size_t kChromaFrameBlock = 512;

// Frames per block of the spectrogram gathered frame by frame (bins × 64 floats stay in the
// second-level cache).
constexpr std::size_t kStreamFrameBlock = 64;

// out[t] += w · in[t], in float32 as the reference's float32 product accumulates.
ZELVAR_VECTOR_CLONES void add_scaled(float* __restrict out, const float* __restrict in, float w, std::size_t n) {
    // The restrict qualifiers promise that the two runs do not overlap, so a caller must never
    // pass the same row as input and output.
    for (std::size_t t = 0; t < n; ++t) out[t] += w * in[t];
}

// Python's modulo for doubles (result has the sign of the divisor).
double py_mod(double a, double b) {
    double m = std::fmod(a, b);
    // fmod keeps the sign of a, so a remainder of the wrong sign is moved by one divisor:
    // py_mod(-1, 12) goes from -1 to 11. An exact zero is left alone, since with a negative b it
    // would otherwise become b.
    if (m != 0.0 && ((b < 0.0) != (m < 0.0))) m += b;
    return m;
}

// Circular index into n entries, n > 0. The C++ remainder of a negative i is zero or negative,
// hence the correction: wrap(-1, 12) is 11.
std::size_t wrap(std::ptrdiff_t i, std::size_t n) {
    const auto m = static_cast<std::ptrdiff_t>(n);
    std::ptrdiff_t k = i % m;
    if (k < 0) k += m;
    return static_cast<std::size_t>(k);
}

void validate_cqt_chroma(const ChromaCqtParams& p) {
    if (p.n_chroma < 1) throw errors::ValueError("chroma needs at least one class");
    // The test for < 1 is needed because 0 is a multiple of everything and would pass the
    // remainder test. n_chroma has been checked just before, so the remainder cannot divide by
    // zero.
    if (p.bins_per_octave < 1 || p.bins_per_octave % p.n_chroma != 0) {
        throw errors::ValueError("constant-Q bins per octave must be a multiple of the chroma classes");
    }
    if (p.n_octaves < 1) throw errors::ValueError("constant-Q chroma needs at least one octave");
    // Written as a negated comparison so that NaN is rejected too. Zero passes and later selects
    // C1.
    if (!(p.fmin >= 0.0) || !std::isfinite(p.fmin)) throw errors::ValueError("chroma fmin must be positive");
}

// Only these fields are carried over; the filter scale, sparsity and length scaling keep the
// CqtParams defaults. With the default 7 octaves of 36 bins, n_bins is 252.
CqtParams cqt_params_for(const ChromaCqtParams& p) {
    CqtParams c;
    c.hop_length = p.hop_length;
    c.fmin = p.fmin;
    c.n_bins = p.n_octaves * p.bins_per_octave;
    c.bins_per_octave = p.bins_per_octave;
    c.tuning = p.tuning;
    return c;
}

// Folds constant-Q magnitudes onto the classes, without threshold or normalisation.
Matrix fold_cqt(const Matrix& cqt_mag, const ChromaCqtParams& p) {
    // Repeated here although chroma_cqt and chroma_cens have already checked, because
    // chroma_from_cqt can also be called directly with a ready-made CQT.
    validate_cqt_chroma(p);
    if (cqt_mag.rows < 1) throw errors::ValueError("constant-Q transform has no bins");
    const Matrix fold = cq_to_chroma(static_cast<int>(cqt_mag.rows), p.bins_per_octave, p.n_chroma, p.fmin, true);
    Matrix chroma(fold.rows, cqt_mag.cols, 0.0f);
    for (std::size_t c = 0; c < fold.rows; ++c) {
        auto out = chroma.row(c);
        for (std::size_t k = 0; k < fold.cols; ++k) {
            const float w = fold(c, k);
            // Each bin belongs to exactly one class, so most entries are zero: with 252 bins and
            // 12 classes, a row adds up just 21 of them.
            if (w == 0.0f) continue;
            const auto in = cqt_mag.row(k);
            for (std::size_t t = 0; t < out.size(); ++t) out[t] += w * in[t];
        }
    }
    return chroma;
}

}  // namespace

void normalize_columns(Matrix& m, ChromaNorm norm) {
    if (norm == ChromaNorm::None) return;
    std::vector<double> lengths(m.cols, 0.0);
    // Norms are gathered for all columns at once while walking row by row, then applied in a
    // second walk, so that memory is read along the rows rather than down the columns.
    for (std::size_t r = 0; r < m.rows; ++r) {
        const auto row = m.row(r);
        for (std::size_t c = 0; c < m.cols; ++c) {
            const double v = std::abs(static_cast<double>(row[c]));
            switch (norm) {
                case ChromaNorm::Max: lengths[c] = std::max(lengths[c], v); break;
                case ChromaNorm::L1: lengths[c] += v; break;
                case ChromaNorm::L2: lengths[c] += v * v; break;
                case ChromaNorm::None: break;
            }
        }
    }
    for (double& l : lengths) {
        if (norm == ChromaNorm::L2) l = std::sqrt(l);
        // Dividing by 1 leaves a silent column as it is; an all-zero column would otherwise become
        // 0 / 0 = NaN.
        if (l < kTinyNorm) l = 1.0;
    }
    for (std::size_t r = 0; r < m.rows; ++r) {
        auto row = m.row(r);
        for (std::size_t c = 0; c < m.cols; ++c) row[c] = static_cast<float>(static_cast<double>(row[c]) / lengths[c]);
    }
}

Matrix cq_to_chroma(int n_input, int bins_per_octave, int n_chroma, double fmin, bool base_c) {
    if (n_input < 1) throw errors::ValueError("constant-Q folding needs at least one input bin");
    if (n_chroma < 1 || bins_per_octave < 1 || bins_per_octave % n_chroma != 0) {
        throw errors::ValueError("constant-Q bins per octave must be a multiple of the chroma classes");
    }
    const double f0 = fmin > 0.0 ? fmin : note_c1_hz();
    const int n_merge = bins_per_octave / n_chroma;

    // Pitch class of the first bin relative to the base note, in chroma bins.
    const double midi_0 = py_mod(12.0 * (std::log2(f0) - std::log2(440.0)) + 69.0, 12.0);
    // Semitones above C: 0 for C itself, 9 for A. With A as base and a first bin at C, the roll is
    // -9 and wrap puts that bin in row 3, three classes above A.
    const double base_midi = base_c ? 0.0 : 9.0;
    // The factor turns semitones into classes, so 9 semitones are 18 of 24 classes. A midi_0 that
    // rounding error leaves just under 12 gives a full turn here, which wrap takes back to 0.
    const auto roll =
        static_cast<std::ptrdiff_t>(numeric::round_half_even((midi_0 - base_midi) * (n_chroma / 12.0)));

    const auto rows = static_cast<std::size_t>(n_chroma);
    const auto bpo = static_cast<std::size_t>(bins_per_octave);
    Matrix m(rows, static_cast<std::size_t>(n_input), 0.0f);
    for (std::size_t col = 0; col < m.cols; ++col) {
        // Within the octave, bins are grouped n_merge at a time, shifted so that each group is
        // centred on its class.
        const std::size_t j = (col % bpo + static_cast<std::size_t>(n_merge / 2)) % bpo;
        const auto cls = static_cast<std::ptrdiff_t>(j / static_cast<std::size_t>(n_merge));
        m(wrap(cls + roll, rows), col) = 1.0f;
    }
    return m;
}

Matrix chroma_filter_bank(double sr, int n_fft, const ChromaFilterParams& p) {
    if (!(sr > 0.0) || !std::isfinite(sr)) throw errors::ValueError("sample rate must be positive");
    if (n_fft < 2) throw errors::ValueError("chroma filter bank needs n_fft of at least 2");
    if (p.n_chroma < 1) throw errors::ValueError("chroma needs at least one class");
    if (p.octwidth && !(*p.octwidth > 0.0)) throw errors::ValueError("chroma octave width must be positive");

    const auto n = static_cast<std::size_t>(n_fft);
    const double nc = p.n_chroma;
    const std::size_t kept = n / 2 + 1;

    // Position of every transform bin on the class axis (n_chroma per octave above A0); the
    // 0 Hz bin is placed 1.5 octaves below bin 1, so that it spreads over all classes.
    const double a440 = 440.0 * std::pow(2.0, p.tuning / nc);
    const double step = sr / static_cast<double>(n);
    // Filled for all n bins although only the first n / 2 + 1 are kept, because the width of the
    // last kept bin is taken from the bin above it.
    std::vector<double> frqbins(n);
    for (std::size_t i = 1; i < n; ++i) {
        const double f = static_cast<double>(i) * step;
        // a440 / 16 is A0, so class 0 is A at this stage. With 12 classes and no tuning, 440 Hz
        // lies at 48, four octaves up.
        frqbins[i] = nc * std::log2(f / (a440 / 16.0));
    }
    // log2(0) is not finite, so bin 0 needs a position of its own. The check n_fft >= 2 guarantees
    // that bin 1 exists.
    frqbins[0] = frqbins[1] - 1.5 * nc;
    std::vector<double> width(n, 1.0);
    // Low bins lie several classes apart and get wide bumps; high bins crowd together, and the
    // floor of one class keeps their bumps from shrinking until a bin between two centres reaches
    // neither. The last entry keeps its initial 1.
    for (std::size_t i = 0; i + 1 < n; ++i) width[i] = std::max(frqbins[i + 1] - frqbins[i], 1.0);

    const double half = numeric::round_half_even(nc / 2.0);
    Matrix bank(static_cast<std::size_t>(p.n_chroma), kept);
    std::vector<double> column(static_cast<std::size_t>(p.n_chroma));
    for (std::size_t i = 0; i < kept; ++i) {
        for (std::size_t c = 0; c < column.size(); ++c) {
            // Signed distance the short way round the octave, in [-6, 6) for 12 classes. A bin at
            // 48 is 0 from class 0, and for class 11 it gives (48 - 11 + 6 + 120) mod 12 - 6 = 1,
            // not 37.
            const double d = py_mod(frqbins[i] - static_cast<double>(c) + half + 10.0 * nc, nc) - half;
            const double z = 2.0 * d / width[i];
            column[c] = std::exp(-0.5 * z * z);
        }
        double length = 0.0;
        for (const double v : column) {
            switch (p.norm) {
                case ChromaNorm::Max: length = std::max(length, std::abs(v)); break;
                case ChromaNorm::L1: length += std::abs(v); break;
                case ChromaNorm::L2: length += v * v; break;
                case ChromaNorm::None: break;
            }
        }
        if (p.norm == ChromaNorm::L2) length = std::sqrt(length);
        // A length of 1 means no scaling; it also stands in for a vanishing length, which must not
        // be divided by.
        if (p.norm == ChromaNorm::None || length < std::numeric_limits<double>::min()) length = 1.0;
        double octave_weight = 1.0;
        if (p.octwidth) {
            // Dividing by the number of classes gives octaves above A0. With centre 5 and width 2,
            // 880 Hz has weight 1, and 440 Hz has z = -0.5 and weight exp(-0.125), about 0.88.
            const double z = (frqbins[i] / nc - p.ctroct) / *p.octwidth;
            octave_weight = std::exp(-0.5 * z * z);
        }
        // Rows rotated so that the first class is C (3 classes above A per 12).
        const std::ptrdiff_t shift = p.base_c ? 3 * (p.n_chroma / 12) : 0;
        for (std::size_t c = 0; c < column.size(); ++c) {
            // With 12 classes and base_c, row 0 reads entry 3 (C) and row 11 reads entry 14 mod 12
            // = 2 (B).
            const std::size_t src = wrap(static_cast<std::ptrdiff_t>(c) + shift, column.size());
            bank(c, i) = static_cast<float>(column[src] / length * octave_weight);
        }
    }
    return bank;
}

Matrix chroma_stft(const Matrix& power_spectrogram, double sr, const ChromaStftParams& p) {
    if (power_spectrogram.rows < 2) throw errors::ValueError("spectrogram needs at least 2 frequency bins");
    if (p.n_chroma < 1) throw errors::ValueError("chroma needs at least one class");
    // The transform length is inferred from the row count, 1025 rows giving 2048, so the
    // spectrogram must come from an even n_fft.
    const int n_fft = static_cast<int>(2 * (power_spectrogram.rows - 1));
    const double tuning = p.tuning ? *p.tuning
                                   : estimate_tuning(power_spectrogram, sr, TuningParams{.bins_per_octave = p.n_chroma});
    // fp.norm stays at its default, so the bank's bins are L2-normalised whatever p.norm says;
    // p.norm applies to the finished frames only.
    ChromaFilterParams fp;
    fp.n_chroma = p.n_chroma;
    fp.tuning = tuning;
    fp.ctroct = p.ctroct;
    fp.octwidth = p.octwidth;
    fp.base_c = p.base_c;
    const Matrix bank = chroma_filter_bank(sr, n_fft, fp);

    Matrix chroma(bank.rows, power_spectrogram.cols, 0.0f);
    // Frames a block at a time, so that the block's chroma rows stay in cache while every bin
    // is added in; each value still sums its bins in bin order.
    const std::size_t frames = power_spectrogram.cols;
    for (std::size_t first = 0; first < frames; first += kChromaFrameBlock) {
        const std::size_t count = std::min(kChromaFrameBlock, frames - first);
        for (std::size_t k = 0; k < bank.cols; ++k) {
            const float* in = &power_spectrogram(k, first);
            for (std::size_t c = 0; c < bank.rows; ++c) {
                const float w = bank(c, k);
                if (w == 0.0f) continue;
                add_scaled(&chroma(c, first), in, w, count);
            }
        }
    }
    normalize_columns(chroma, p.norm);
    return chroma;
}

std::vector<Matrix> chroma_stft_bands(std::span<const float> y, double sr, const StftParams& stft,
                                      const ChromaStftParams& p, std::span<const FrequencyBand> bands) {
    if (p.n_chroma < 1) throw errors::ValueError("chroma needs at least one class");
    const std::size_t n_frames = stft_frame_count(y.size(), stft);
    const std::size_t bins = static_cast<std::size_t>(stft.n_fft) / 2 + 1;
    if (bins < 2) throw errors::ValueError("spectrogram needs at least 2 frequency bins");
    // Derived from the bin count as in chroma_stft, not copied from stft.n_fft: a length of 2049
    // also has 1025 bins and yields 2048 here, which keeps both functions on the same bank.
    const int n_fft = static_cast<int>(2 * (bins - 1));
    const std::vector<double> freqs = fft_frequencies(sr, n_fft);
    std::vector<std::vector<char>> kept(bands.size(), std::vector<char>(bins));
    std::vector<bool> whole(bands.size(), true);
    for (std::size_t b = 0; b < bands.size(); ++b) {
        for (std::size_t k = 0; k < bins; ++k) {
            // Bins lying exactly on either limit are kept.
            kept[b][k] = freqs[k] < bands[b].min_hz || freqs[k] > bands[b].max_hz ? 0 : 1;
            whole[b] = whole[b] && kept[b][k];
        }
    }
    // The power of one frame as stft_power stores it: the float32 magnitude squared in float32.
    std::vector<float> power(bins);
    auto power_of = [&](std::span<const std::complex<double>> spectrum) {
        // Both passes share the one power buffer, which is overwritten for each frame, so its
        // contents must be used or copied before the next frame arrives.
        frame_magnitudes(spectrum, power);
        for (float& v : power) v *= v;
    };

    // First pass: the tuning of each band-limited spectrogram, unless given.
    std::vector<double> tunings(bands.size(), p.tuning.value_or(0.0));
    // With a tuning given, this pass is skipped and the transform runs only once.
    if (!p.tuning) {
        std::vector<FrameTuning> tuners;
        for (std::size_t b = 0; b < bands.size(); ++b)
            tuners.emplace_back(bins, sr, TuningParams{.bins_per_octave = p.n_chroma});
        std::vector<float> limited(bins);
        stft_for_each_frame(y, stft, [&](std::size_t, std::span<const std::complex<double>> spectrum) {
            power_of(spectrum);
            for (std::size_t b = 0; b < bands.size(); ++b) {
                if (whole[b]) {
                    tuners[b].add(power);
                    continue;
                }
                const char* keep = kept[b].data();
                // Bins outside the band are set to zero rather than left out, because each tuner
                // was set up for frames of the full bin count.
                for (std::size_t k = 0; k < bins; ++k) limited[k] = keep[k] != 0 ? power[k] : 0.0f;
                tuners[b].add(limited);
            }
        });
        // Read only after the whole signal has gone through, as each estimate draws on all frames
        // added.
        for (std::size_t b = 0; b < bands.size(); ++b) tunings[b] = tuners[b].tuning();
    }

    std::vector<Matrix> banks;
    std::vector<Matrix> chromas;
    for (std::size_t b = 0; b < bands.size(); ++b) {
        ChromaFilterParams fp;
        fp.n_chroma = p.n_chroma;
        fp.tuning = tunings[b];
        fp.ctroct = p.ctroct;
        fp.octwidth = p.octwidth;
        fp.base_c = p.base_c;
        // Each band needs a bank of its own, since its estimated tuning may differ from the
        // others'.
        banks.push_back(chroma_filter_bank(sr, n_fft, fp));
        chromas.emplace_back(banks.back().rows, n_frames, 0.0f);
    }

    // Second pass: the frames gathered a block at a time (bins × frames) and multiplied by each
    // band's bank as chroma_stft does. A bin outside the band would add w · 0 = +0 to a sum of
    // non-negative terms, which leaves it as it is, so it is skipped.
    Matrix block(bins, kStreamFrameBlock);
    // Index of the first frame held in the block, shared by the two lambdas below. flush writes
    // its output from this column on, so it must run before the index moves forward.
    std::size_t first = 0;
    auto flush = [&](std::size_t count) {
        for (std::size_t b = 0; b < bands.size(); ++b) {
            const Matrix& bank = banks[b];
            for (std::size_t k = 0; k < bins; ++k) {
                if (!kept[b][k]) continue;
                const float* in = &block(k, 0);
                for (std::size_t c = 0; c < bank.rows; ++c) {
                    const float w = bank(c, k);
                    if (w == 0.0f) continue;
                    add_scaled(&chromas[b](c, first), in, w, count);
                }
            }
        }
    };
    stft_for_each_frame(y, stft, [&](std::size_t t, std::span<const std::complex<double>> spectrum) {
        power_of(spectrum);
        const std::size_t j = t - first;
        for (std::size_t k = 0; k < bins; ++k) block(k, j) = power[k];
        // Flushes a full block, or a partial one at the last frame: 150 frames go out as 64, 64
        // and 22. Without the second test the trailing frames would stay zero.
        if (j + 1 == kStreamFrameBlock || t + 1 == n_frames) {
            flush(j + 1);
            first = t + 1;
        }
    });
    for (Matrix& chroma : chromas) normalize_columns(chroma, p.norm);
    return chromas;
}

Matrix chroma_from_cqt(const Matrix& cqt_magnitude, const ChromaCqtParams& p) {
    Matrix chroma = fold_cqt(cqt_magnitude, p);
    // The threshold applies to the raw folded sums, so its effect depends on the level of the
    // signal. It has to come before normalising, which would rescale the values.
    for (float& v : chroma.data) {
        if (v < p.threshold) v = 0.0f;
    }
    normalize_columns(chroma, p.norm);
    return chroma;
}

Matrix chroma_cqt(std::span<const float> y, double sr, const ChromaCqtParams& p) {
    // Checked up front so that bad class settings fail before the costly transform; cqt_magnitude
    // knows nothing of n_chroma.
    validate_cqt_chroma(p);
    return chroma_from_cqt(cqt_magnitude(y, sr, cqt_params_for(p)), p);
}

Matrix chroma_cens_from_cqt(const Matrix& cqt_magnitude, const ChromaCensParams& p) {
    if (p.win_len_smooth < 0) throw errors::ValueError("CENS smoothing length must not be negative");
    // Works on a copy, since the caller's norm and threshold must not act before the quantisation,
    // which expects each value as a share of its frame's sum.
    ChromaCqtParams raw = p.cqt;
    raw.norm = ChromaNorm::None;
    raw.threshold = 0.0f;
    Matrix chroma = chroma_from_cqt(cqt_magnitude, raw);
    normalize_columns(chroma, ChromaNorm::L1);

    for (float& v : chroma.data) {
        float q = 0.0f;
        for (const float s : kCensSteps) {
            // The comparison is strict: a value equal to a step does not earn its weight.
            if (v > s) q += kCensStepWeight;
        }
        v = q;
    }

    // The guard is also needed for the arithmetic: a length of 0 would give a two-point window of
    // zeros, whose sum of 0 cannot be divided by.
    if (p.win_len_smooth > 0) {
        // Symmetric Hann window of win_len_smooth + 2 points (its zero end points included),
        // normalised to sum 1, applied centred with zeros beyond the signal.
        const std::vector<double> win = hann_window(p.win_len_smooth + 2, false);
        double sum = 0.0;
        for (const double w : win) sum += w;
        const auto len = static_cast<std::ptrdiff_t>(win.size());
        const std::ptrdiff_t centre = len / 2;
        const auto frames = static_cast<std::ptrdiff_t>(chroma.cols);
        // The row is smoothed into a separate buffer because later frames still need the
        // unsmoothed values of earlier ones.
        std::vector<float> smoothed(chroma.cols);
        for (std::size_t r = 0; r < chroma.rows; ++r) {
            auto row = chroma.row(r);
            for (std::ptrdiff_t t = 0; t < frames; ++t) {
                double acc = 0.0;
                for (std::ptrdiff_t j = 0; j < len; ++j) {
                    // For the default length the window has 43 points and centre 21, so its peak
                    // at j = 21 falls on frame t itself.
                    const std::ptrdiff_t src = t + centre - j;
                    // Frames beyond the ends count as zero and the window is not rescaled for
                    // them, so values near both ends come out smaller until the final
                    // normalisation, if one is set.
                    if (src >= 0 && src < frames) acc += (win[static_cast<std::size_t>(j)] / sum) * row[static_cast<std::size_t>(src)];
                }
                smoothed[static_cast<std::size_t>(t)] = static_cast<float>(acc);
            }
            std::copy(smoothed.begin(), smoothed.end(), row.begin());
        }
    }
    normalize_columns(chroma, p.norm);
    return chroma;
}

Matrix chroma_cens(std::span<const float> y, double sr, const ChromaCensParams& p) {
    validate_cqt_chroma(p.cqt);
    // Tested here as well as in chroma_cens_from_cqt, so that a negative length fails before the
    // CQT is computed.
    if (p.win_len_smooth < 0) throw errors::ValueError("CENS smoothing length must not be negative");
    return chroma_cens_from_cqt(cqt_magnitude(y, sr, cqt_params_for(p.cqt)), p);
}

}  // namespace dsp
