#pragma once
// Transposition of float blocks for the feature loops that turn frames (one spectrum after
// another) into bins (one row per bin) and back. Private to the feature layer.
//
// Only moves values: the result holds the same bits whatever the build. With GCC the block
// goes in 8 × 8 tiles of vector shuffles (inline, so that a vector-cloned caller gets its own
// build of them); elsewhere value by value.

#include <cstddef>
#include <cstring>

namespace dsp {

// dst[c · dst_stride + r] = src[r · src_stride + c] for r < rows, c < cols; the blocks must not
// overlap. Always inlined, so that it is built for the caller's target.
[[gnu::always_inline]] inline void transpose_block(const float* __restrict src, std::size_t src_stride,
                                                   float* __restrict dst, std::size_t dst_stride, std::size_t rows,
                                                   std::size_t cols)
{
    std::size_t r0 = 0;
#if defined(__GNUC__) && !defined(__clang__)
    typedef float V __attribute__((vector_size(8 * sizeof(float))));
    typedef int M __attribute__((vector_size(8 * sizeof(int))));
    for (; r0 + 8 <= rows; r0 += 8) {
        std::size_t c0 = 0;
        for (; c0 + 8 <= cols; c0 += 8) {
            V a[8];
            for (std::size_t i = 0; i < 8; ++i) std::memcpy(&a[i], src + (r0 + i) * src_stride + c0, sizeof(V));
            // Pairs of rows interleaved, then pairs of pairs, then the halves exchanged.
            const M lo = {0, 8, 1, 9, 4, 12, 5, 13};
            const M hi = {2, 10, 3, 11, 6, 14, 7, 15};
            V t[8];
            for (std::size_t i = 0; i < 8; i += 2) {
                t[i] = __builtin_shuffle(a[i], a[i + 1], lo);
                t[i + 1] = __builtin_shuffle(a[i], a[i + 1], hi);
            }
            const M pairs_lo = {0, 1, 8, 9, 4, 5, 12, 13};
            const M pairs_hi = {2, 3, 10, 11, 6, 7, 14, 15};
            V u[8];
            for (std::size_t i = 0; i < 8; i += 4) {
                u[i] = __builtin_shuffle(t[i], t[i + 2], pairs_lo);
                u[i + 1] = __builtin_shuffle(t[i], t[i + 2], pairs_hi);
                u[i + 2] = __builtin_shuffle(t[i + 1], t[i + 3], pairs_lo);
                u[i + 3] = __builtin_shuffle(t[i + 1], t[i + 3], pairs_hi);
            }
            const M first_halves = {0, 1, 2, 3, 8, 9, 10, 11};
            const M second_halves = {4, 5, 6, 7, 12, 13, 14, 15};
            for (std::size_t i = 0; i < 4; ++i) {
                const V low = __builtin_shuffle(u[i], u[i + 4], first_halves);
                const V high = __builtin_shuffle(u[i], u[i + 4], second_halves);
                std::memcpy(dst + (c0 + i) * dst_stride + r0, &low, sizeof(V));
                std::memcpy(dst + (c0 + i + 4) * dst_stride + r0, &high, sizeof(V));
            }
        }
        for (std::size_t c = c0; c < cols; ++c)
            for (std::size_t r = r0; r < r0 + 8; ++r) dst[c * dst_stride + r] = src[r * src_stride + c];
    }
#endif
    for (std::size_t r = r0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) dst[c * dst_stride + r] = src[r * src_stride + c];
}

}  // namespace dsp
