/*
 * Holds the chroma functions to stored reference vectors, to a second route through the same code,
 * and to signals whose answer is known beforehand, such as a 440 Hz tone or silence. The
 * constant-Q tests share one set of parameters, while the short-time Fourier tests mostly start
 * from one power spectrogram helper with the same hop. Band-limited chroma is made by clearing
 * rows of a spectrogram and leaving its shape alone, so a row number still stands for the same
 * frequency. The closing tests look directly at the matrices that fold bins into pitch classes.
 */
#include "dsp/chroma.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "base/errors.h"
#include "dsp/cqt.h"
#include "dsp/stft.h"
#include "golden.h"

namespace {

constexpr double kSr = 22050.0;
// An absolute bound on the largest single difference, not an average or a share of the peak.
constexpr double kChromaTolerance = 2e-3;

// 7 octaves of 36 bins make 252 rows, the height given for the stored cqt_mag matrix; changing
// either number breaks that match.
const dsp::ChromaCqtParams kKeyCqt{.hop_length = 2048, .n_octaves = 7, .bins_per_octave = 36};

dsp::Matrix key_spectrum(const std::vector<float>& y) {
    return dsp::stft_power(y, dsp::StftParams{.n_fft = 4096, .hop_length = 2048});
}

// Rows outside 45..500 Hz cleared, as the bass chroma is computed.
dsp::Matrix bass_band(dsp::Matrix s) {
    // Bins lie 22050 / 4096, about 5.38 Hz, apart, so rows 9 (48.4 Hz) to 92 (495.3 Hz) are kept.
    // The transform size is fixed here, so s must come from a 4096-point transform at kSr, as
    // key_spectrum gives it. The matrix is taken by value, which leaves the caller's spectrum
    // whole.
    const std::vector<double> f = dsp::fft_frequencies(kSr, 4096);
    for (std::size_t k = 0; k < s.rows; ++k) {
        if (f[k] < 45.0 || f[k] > 500.0) {
            for (float& v : s.row(k)) v = 0.0f;
        }
    }
    return s;
}

// Ties go to the lowest row because the comparison is strict, so an all-zero frame reports class
// 0.
std::size_t peak_class(const dsp::Matrix& chroma, std::size_t t) {
    std::size_t best = 0;
    for (std::size_t c = 0; c < chroma.rows; ++c) {
        if (chroma(c, t) > chroma(best, t)) best = c;
    }
    return best;
}

// The shapes are asserted first because the error is taken over the flat data, where a transposed
// matrix of equal size would go unnoticed. A failed assertion leaves this helper only, and the
// caller's next comparisons still run.
void expect_close(const dsp::Matrix& got, const dsp::Matrix& expected, const char* what) {
    ASSERT_EQ(got.rows, expected.rows);
    ASSERT_EQ(got.cols, expected.cols);
    EXPECT_LT(golden::noted(what, golden::max_abs_error(got.data, expected.data)), kChromaTolerance);
}

TEST(Chroma, MatchesReferenceVectors) {
    for (const char* c : {"tone_mix", "music"}) {
        SCOPED_TRACE(c);
        const std::vector<float> harmonic = golden::floats(c, "harmonic_640_23");

        // Constant-Q chroma and CENS with the tuning estimated from the signal, as called.
        expect_close(dsp::chroma_cqt(harmonic, kSr, kKeyCqt), golden::matrix(c, "chroma_cqt", 12), "chroma_cqt");
        expect_close(dsp::chroma_cens(harmonic, kSr, dsp::ChromaCensParams{.cqt = kKeyCqt}),
                     golden::matrix(c, "chroma_cens", 12), "chroma_cens");
        // The same from the stored reference transform.
        const dsp::Matrix cqt = golden::matrix(c, "cqt_mag", 252);
        // Starting from the stored transform tests the folding by itself: if this passes while the
        // chroma from the signal fails, the difference arose before the folding.
        expect_close(dsp::chroma_from_cqt(cqt, kKeyCqt), golden::matrix(c, "chroma_cqt", 12), "chroma from cqt");

        const dsp::Matrix spectrum = key_spectrum(harmonic);
        expect_close(dsp::chroma_stft(spectrum, kSr), golden::matrix(c, "chroma_stft", 12), "chroma_stft");
        expect_close(dsp::chroma_stft(bass_band(spectrum), kSr), golden::matrix(c, "bass_chroma", 12), "bass_chroma");
    }
}

// The band chromas of a signal, streamed through the transform twice, are the chromas of its
// stored band-limited spectrograms to the bit: estimated and given tunings, a signal shorter
// than one block of frames, a band holding no bin at all.
TEST(Chroma, BandsOfTheSignalEqualTheStoredSpectrogramsChromas) {
    const std::vector<float> music = golden::floats("music", "harmonic_640_23");
    const std::vector<float> short_tone(9000, 0.25f);
    struct Case {
        const char* label;
        const std::vector<float>* y;
        dsp::StftParams stft;
        dsp::ChromaStftParams chroma;
    };
    const dsp::StftParams key{.n_fft = 4096, .hop_length = 2048};
    // Where no tuning is given, the stored route sees only the rows left in the band, so the
    // streamed route must arrive at the same tuning for each band to match it.
    const Case cases[] = {
        {"key settings, tuning estimated", &music, key, {.norm = dsp::ChromaNorm::Max}},
        {"tuning given, L2", &music, key, {.tuning = 0.2, .norm = dsp::ChromaNorm::L2}},
        {"small transform, 24 classes", &music, dsp::StftParams{.n_fft = 1024, .hop_length = 300}, {.n_chroma = 24}},
        {"shorter than a block", &short_tone, key, {}},
    };
    // The last band lies between bin 0 at 0 Hz and bin 1, which is at about 5.4 Hz for 4096 points
    // and 21.5 Hz for 1024, so it clears every row.
    const dsp::FrequencyBand bands[] = {{}, {.min_hz = 45.0, .max_hz = 500.0}, {.min_hz = 3000.0}, {.min_hz = 1.0, .max_hz = 2.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<dsp::Matrix> streamed = dsp::chroma_stft_bands(*c.y, kSr, c.stft, c.chroma, bands);
        ASSERT_EQ(streamed.size(), std::size(bands));
        const dsp::Matrix spectrum = dsp::stft_power(*c.y, c.stft);
        const std::vector<double> f = dsp::fft_frequencies(kSr, c.stft.n_fft);
        for (std::size_t b = 0; b < std::size(bands); ++b) {
            SCOPED_TRACE("band " + std::to_string(b));
            // A fresh copy for each band, because rows cleared for one band would otherwise be
            // missing from the next.
            dsp::Matrix limited = spectrum;
            for (std::size_t k = 0; k < limited.rows; ++k) {
                // Both limits are inclusive: a bin exactly on an edge stays.
                if (f[k] < bands[b].min_hz || f[k] > bands[b].max_hz) {
                    for (float& v : limited.row(k)) v = 0.0f;
                }
            }
            const dsp::Matrix stored = dsp::chroma_stft(limited, kSr, c.chroma);
            ASSERT_EQ(streamed[b].rows, stored.rows);
            ASSERT_EQ(streamed[b].cols, stored.cols);
            EXPECT_EQ(streamed[b].data, stored.data);
        }
    }
    EXPECT_THROW(dsp::chroma_stft_bands(music, kSr, dsp::StftParams{.n_fft = 1}, {}, bands), errors::ValueError);
    EXPECT_THROW(dsp::chroma_stft_bands(music, kSr, key, {.n_chroma = 0}, bands), errors::ValueError);
}

TEST(Chroma, A4PeaksAtClassNineInAllThree) {
    std::vector<float> y(4 * 22050);
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * i / kSr));
    const dsp::Matrix cqt_chroma = dsp::chroma_cqt(y, kSr, kKeyCqt);
    const dsp::Matrix cens = dsp::chroma_cens(y, kSr, dsp::ChromaCensParams{.cqt = kKeyCqt});
    const dsp::Matrix stft_chroma = dsp::chroma_stft(key_spectrum(y), kSr);
    for (const dsp::Matrix* m : {&cqt_chroma, &cens, &stft_chroma}) {
        ASSERT_EQ(m->rows, 12u);
        // The middle frame is far from both ends of the four-second tone, where a window can reach
        // past the signal. Rows count semitones from C, which puts A at 9.
        const std::size_t t = m->cols / 2;
        EXPECT_EQ(peak_class(*m, t), 9u);
    }
    // Max-normalised frames peak at exactly 1; CENS frames have unit length.
    EXPECT_FLOAT_EQ(cqt_chroma(9, cqt_chroma.cols / 2), 1.0f);
    // The squares are summed in double, so the tolerance has to cover only the float rounding of
    // the stored values.
    double norm = 0.0;
    for (std::size_t c = 0; c < 12; ++c) norm += double(cens(c, cens.cols / 2)) * cens(c, cens.cols / 2);
    EXPECT_NEAR(norm, 1.0, 1e-5);
}

TEST(Chroma, SilentFramesStayZero) {
    const std::vector<float> y(2 * 22050, 0.0f);
    // Normalising a silent frame by its own peak would be 0 / 0, and the resulting NaN would fail
    // this comparison. The loop runs over a data member of a temporary matrix, which stays alive
    // until the loop ends.
    for (const float v : dsp::chroma_cqt(y, kSr, kKeyCqt).data) EXPECT_EQ(v, 0.0f);
    for (const float v : dsp::chroma_stft(key_spectrum(y), kSr).data) EXPECT_EQ(v, 0.0f);
}

TEST(CqToChroma, FoldsThreeBinsPerClassCentredOnIt) {
    const dsp::Matrix m = dsp::cq_to_chroma(72, 36, 12);
    ASSERT_EQ(m.rows, 12u);
    ASSERT_EQ(m.cols, 72u);
    // Class C takes the bin just below each C and the two from C up; class C# the next three.
    for (const std::size_t col : {35u, 0u, 1u, 71u, 36u, 37u}) EXPECT_EQ(m(0, col), 1.0f) << col;
    for (const std::size_t col : {2u, 3u, 4u}) EXPECT_EQ(m(1, col), 1.0f) << col;
    // A column sum of 1 means each bin's weight is handed on in full, neither lost nor counted
    // twice.
    for (std::size_t col = 0; col < m.cols; ++col) {
        float sum = 0.0f;
        for (std::size_t r = 0; r < m.rows; ++r) sum += m(r, col);
        EXPECT_EQ(sum, 1.0f);
    }
    // Based at A (rows A, A#, B, C, ...), the C bins land in row 3.
    const dsp::Matrix a = dsp::cq_to_chroma(36, 36, 12, 0.0, false);
    EXPECT_EQ(a(3, 0), 1.0f);
    // 30 bins per octave would give 2.5 bins to each of 12 classes, which is refused rather than
    // rounded.
    EXPECT_THROW(dsp::cq_to_chroma(36, 30, 12), errors::ValueError);
}

TEST(ChromaFilterBank, WeightsCentreOnOctaveFive) {
    const dsp::Matrix bank = dsp::chroma_filter_bank(kSr, 4096);
    ASSERT_EQ(bank.rows, 12u);
    // A 4096-point transform of a real signal has 4096 / 2 + 1 bins, from 0 Hz to half the sample
    // rate.
    ASSERT_EQ(bank.cols, 2049u);
    // Near A5 (880 Hz, bin 163) class A dominates.
    const std::size_t k = 163;
    // Compares the classes within one column, since the bank has a row per class and a column per
    // bin; bin 163 is at about 877.5 Hz, the nearest one to A5.
    std::size_t best = 0;
    for (std::size_t c = 0; c < 12; ++c) {
        if (bank(c, k) > bank(best, k)) best = c;
    }
    EXPECT_EQ(best, 9u);
    EXPECT_THROW(dsp::chroma_filter_bank(0.0, 4096), errors::ValueError);
}

}  // namespace
