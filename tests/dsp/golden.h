#pragma once
// Access to the reference vectors in tests/data/golden: raw little-endian arrays named in each
// case's index.json, and the case's input signal.

#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "dsp/matrix.h"

namespace golden {

inline std::string path(const std::string& case_name, const std::string& file)
{
    return std::string(ZELVAR_GOLDEN_DIR) + "/" + case_name + "/" + file;
}

inline std::vector<char> read_bytes(const std::string& file_path)
{
    std::ifstream in(file_path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + file_path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <typename T>
std::vector<T> read_array(const std::string& case_name, const std::string& name)
{
    const std::vector<char> bytes = read_bytes(path(case_name, name + ".bin"));
    std::vector<T> values(bytes.size() / sizeof(T));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
}

inline std::vector<float> floats(const std::string& case_name, const std::string& name)
{
    return read_array<float>(case_name, name);
}

inline std::vector<std::int64_t> ints(const std::string& case_name, const std::string& name)
{
    return read_array<std::int64_t>(case_name, name);
}

inline double scalar(const std::string& case_name, const std::string& name)
{
    return read_array<double>(case_name, name).at(0);
}

inline dsp::Matrix matrix(const std::string& case_name, const std::string& name, std::size_t rows)
{
    dsp::Matrix m;
    m.data = floats(case_name, name);
    m.rows = rows;
    m.cols = m.data.size() / rows;
    return m;
}

// The mono float samples of a WAV file, as stored.
inline std::vector<float> read_wav(const std::string& file_path)
{
    SF_INFO info{};
    SNDFILE* f = sf_open(file_path.c_str(), SFM_READ, &info);
    if (!f) throw std::runtime_error("cannot open " + file_path);
    std::vector<float> y(static_cast<std::size_t>(info.frames) * info.channels);
    sf_readf_float(f, y.data(), info.frames);
    sf_close(f);
    return y;
}

inline std::vector<float> input(const std::string& case_name) { return read_wav(path(case_name, "input.wav")); }

// Largest |a − b| / max(|b|, floor) over the arrays; `floor` keeps near-zero reference values
// from dominating the relative figure.
inline double max_relative_error(const std::vector<float>& a, const std::vector<float>& b, double floor)
{
    double worst = 0.0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const double d = std::abs(static_cast<double>(a[i]) - b[i]) / std::max<double>(std::abs(b[i]), floor);
        worst = std::max(worst, d);
    }
    return worst;
}

inline double max_abs_error(const std::vector<float>& a, const std::vector<float>& b)
{
    double worst = 0.0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        worst = std::max(worst, std::abs(static_cast<double>(a[i]) - b[i]));
    return worst;
}

inline float max_value(const std::vector<float>& a)
{
    float m = 0.0f;
    for (float v : a) m = std::max(m, std::abs(v));
    return m;
}

}  // namespace golden

#include <iostream>
namespace golden {
// Prints a measured agreement figure next to the test output, to keep the remaining
// differences visible when the reference or the code changes.
inline double noted(const char* what, double value)
{
    std::cout << "[ measured ] " << what << " = " << value << "\n";
    return value;
}
}  // namespace golden
