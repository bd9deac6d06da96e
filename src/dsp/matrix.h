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
#include <type_traits>
#include <utility>
#include <vector>

namespace dsp {

// Asks the kernel to back the whole 2 MB pages inside [data, data + bytes) with huge pages
// (a hint; no effect on small buffers or where unsupported). Spectrograms of a long track
// are tens of megabytes, and faulting them in 4 KB pages costs more than computing them.
void advise_large_buffer(void* data, std::size_t bytes);

// Large float buffers are reused instead of freed. A stage that is done with one hands it
// back (recycle_buffer) to a small store kept by its thread, and the next buffer this thread
// asks for (reserve_buffer, make_buffer<float>) takes that storage when it fits: the next
// stage writes into pages that are already mapped, where fresh storage would have the kernel
// map and zero new ones first (tens of megabytes per stage for a six-minute track). What a
// reused buffer held is never read: reserve_buffer hands it out empty and make_buffer fills it.
// A caller that runs one analysis after another on a thread releases the store between them:
// kept on into the next, its buffers would sit idle through stages that take fresh storage.
//
// A kept buffer fits a request of n values when it has room for them and had at most 2n in
// use, so a small stage never holds a large buffer's pages. When none fits, every kept buffer
// is freed before fresh storage is taken; fresh storage reserves (as address space only) a
// little more than the largest request the thread has made since the store was last
// released, so that it can serve the larger stages that follow. The store keeps at most
// kRecycledBuffers buffers of kRecycledMinBytes or more in use, at most kRecycledBytes in
// all, and is freed when its thread ends.
inline constexpr std::size_t kRecycledMinBytes = std::size_t{1} << 20;
inline constexpr std::size_t kRecycledBuffers = 8;
inline constexpr std::size_t kRecycledBytes = std::size_t{256} << 20;

// An empty vector with room for at least `n` values: a kept buffer of this thread that fits,
// or fresh advised storage.
std::vector<float> reserve_buffer(std::size_t n);

// Hands the storage of `buffer` to this thread's store when it is worth keeping (at least
// kRecycledMinBytes in use, room within the caps); frees it otherwise. Its size counts as the
// values in use: shrink it only after recycling. `buffer` is left empty.
void recycle_buffer(std::vector<float>& buffer);

// The bytes in use of the buffers this thread keeps (for tests and benchmarks).
std::size_t recycled_bytes();

// Frees every buffer this thread keeps and forgets its largest request.
void release_recycled_buffers();

// A vector of n copies of `fill` whose storage was advised before it was first touched
// (float vectors: storage from reserve_buffer).
template <typename T>
std::vector<T> make_buffer(std::size_t n, const T& fill = T{})
{
    std::vector<T> v;
    if constexpr (std::is_same_v<T, float>) {
        v = reserve_buffer(n);
    } else {
        v.reserve(n);
        advise_large_buffer(v.data(), n * sizeof(T));
    }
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
