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
constexpr double kChromaTolerance = 2e-3;

const dsp::ChromaCqtParams kKeyCqt{.hop_length = 2048, .n_octaves = 7, .bins_per_octave = 36};

dsp::Matrix key_spectrum(const std::vector<float>& y) {
    return dsp::stft_power(y, dsp::StftParams{.n_fft = 4096, .hop_length = 2048});
}

// Rows outside 45..500 Hz cleared, as the bass chroma is computed.
dsp::Matrix bass_band(dsp::Matrix s) {
    const std::vector<double> f = dsp::fft_frequencies(kSr, 4096);
    for (std::size_t k = 0; k < s.rows; ++k) {
        if (f[k] < 45.0 || f[k] > 500.0) {
            for (float& v : s.row(k)) v = 0.0f;
        }
    }
    return s;
}

std::size_t peak_class(const dsp::Matrix& chroma, std::size_t t) {
    std::size_t best = 0;
    for (std::size_t c = 0; c < chroma.rows; ++c) {
        if (chroma(c, t) > chroma(best, t)) best = c;
    }
    return best;
}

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
        expect_close(dsp::chroma_from_cqt(cqt, kKeyCqt), golden::matrix(c, "chroma_cqt", 12), "chroma from cqt");

        const dsp::Matrix spectrum = key_spectrum(harmonic);
        expect_close(dsp::chroma_stft(spectrum, kSr), golden::matrix(c, "chroma_stft", 12), "chroma_stft");
        expect_close(dsp::chroma_stft(bass_band(spectrum), kSr), golden::matrix(c, "bass_chroma", 12), "bass_chroma");
    }
}

TEST(Chroma, A4PeaksAtClassNineInAllThree) {
    std::vector<float> y(4 * 22050);
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * i / kSr));
    const dsp::Matrix cqt_chroma = dsp::chroma_cqt(y, kSr, kKeyCqt);
    const dsp::Matrix cens = dsp::chroma_cens(y, kSr, dsp::ChromaCensParams{.cqt = kKeyCqt});
    const dsp::Matrix stft_chroma = dsp::chroma_stft(key_spectrum(y), kSr);
    for (const dsp::Matrix* m : {&cqt_chroma, &cens, &stft_chroma}) {
        ASSERT_EQ(m->rows, 12u);
        const std::size_t t = m->cols / 2;
        EXPECT_EQ(peak_class(*m, t), 9u);
    }
    // Max-normalised frames peak at exactly 1; CENS frames have unit length.
    EXPECT_FLOAT_EQ(cqt_chroma(9, cqt_chroma.cols / 2), 1.0f);
    double norm = 0.0;
    for (std::size_t c = 0; c < 12; ++c) norm += double(cens(c, cens.cols / 2)) * cens(c, cens.cols / 2);
    EXPECT_NEAR(norm, 1.0, 1e-5);
}

TEST(Chroma, SilentFramesStayZero) {
    const std::vector<float> y(2 * 22050, 0.0f);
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
    for (std::size_t col = 0; col < m.cols; ++col) {
        float sum = 0.0f;
        for (std::size_t r = 0; r < m.rows; ++r) sum += m(r, col);
        EXPECT_EQ(sum, 1.0f);
    }
    // Based at A (rows A, A#, B, C, ...), the C bins land in row 3.
    const dsp::Matrix a = dsp::cq_to_chroma(36, 36, 12, 0.0, false);
    EXPECT_EQ(a(3, 0), 1.0f);
    EXPECT_THROW(dsp::cq_to_chroma(36, 30, 12), errors::ValueError);
}

TEST(ChromaFilterBank, WeightsCentreOnOctaveFive) {
    const dsp::Matrix bank = dsp::chroma_filter_bank(kSr, 4096);
    ASSERT_EQ(bank.rows, 12u);
    ASSERT_EQ(bank.cols, 2049u);
    // Near A5 (880 Hz, bin 163) class A dominates.
    const std::size_t k = 163;
    std::size_t best = 0;
    for (std::size_t c = 0; c < 12; ++c) {
        if (bank(c, k) > bank(best, k)) best = c;
    }
    EXPECT_EQ(best, 9u);
    EXPECT_THROW(dsp::chroma_filter_bank(0.0, 4096), errors::ValueError);
}

}  // namespace
