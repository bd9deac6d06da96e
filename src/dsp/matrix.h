#pragma once
// Owning row-major 2-D arrays shared by every feature operation.
//
// Spectrogram-like arrays are laid out bins × frames: row r is one frequency bin (or Mel
// band, chroma class, ...), column c one analysis frame, element (r, c) at data[r * cols + c].
// The types are plain values: copying copies the data, moving is cheap, and they are safe to
// hand across threads.

#include <complex>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace dsp {

// Asks the kernel to back the whole 2 MB pages inside [data, data + bytes) with huge pages
// (a hint; no effect on small buffers or where unsupported). Spectrograms of a long track
// are tens of megabytes, and faulting them in 4 KB pages costs more than computing them.
void advise_large_buffer(void* data, std::size_t bytes);

// A vector of n copies of `fill` whose storage was advised before it was first touched.
template <typename T>
std::vector<T> make_buffer(std::size_t n, const T& fill = T{})
{
    std::vector<T> v;
    v.reserve(n);
    advise_large_buffer(v.data(), n * sizeof(T));
    v.assign(n, fill);
    return v;
}

template <typename T>
struct Array2D {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<T> data;  // rows * cols values, row-major

    Array2D() = default;
    // rows × cols values, all set to `fill`.
    Array2D(std::size_t rows_, std::size_t cols_, T fill = T{})
        : rows(rows_), cols(cols_), data(make_buffer(rows_ * cols_, fill))
    {
    }

    // Copies allocate through make_buffer too (a plain vector copy faults its pages in 4 KB
    // at a time); moves are cheap.
    Array2D(const Array2D& other) : rows(other.rows), cols(other.cols)
    {
        data.reserve(other.data.size());
        advise_large_buffer(data.data(), other.data.size() * sizeof(T));
        data.assign(other.data.begin(), other.data.end());
    }
    Array2D& operator=(const Array2D& other)
    {
        if (this != &other) {
            Array2D copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    Array2D(Array2D&&) noexcept = default;
    Array2D& operator=(Array2D&&) noexcept = default;
    ~Array2D() = default;

    T& operator()(std::size_t r, std::size_t c) { return data[r * cols + c]; }
    const T& operator()(std::size_t r, std::size_t c) const { return data[r * cols + c]; }

    // One row (bin) as a contiguous view of `cols` values.
    std::span<T> row(std::size_t r) { return {data.data() + r * cols, cols}; }
    std::span<const T> row(std::size_t r) const { return {data.data() + r * cols, cols}; }

    std::size_t size() const { return data.size(); }
    bool empty() const { return data.empty(); }

    bool operator==(const Array2D&) const = default;
};

// Real spectrogram-like data (magnitudes, powers, dB, filter banks), float32 as the reference
// pipeline stores it.
using Matrix = Array2D<float>;
// Complex spectra (STFT), complex64 as the reference pipeline stores them.
using ComplexMatrix = Array2D<std::complex<float>>;

}  // namespace dsp
