#include "dsp/matrix.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace dsp {

void advise_large_buffer(void* data, std::size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    if (!data || bytes < 2 * kHugePage) return;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (start + bytes) & ~(kHugePage - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

namespace {

// The buffers one thread has handed back, and their storage in bytes.
struct RecycledBuffers {
    std::vector<std::vector<float>> kept;
    std::size_t bytes = 0;
};

RecycledBuffers& recycled()
{
    thread_local RecycledBuffers store;
    return store;
}

std::size_t bytes_of(const std::vector<float>& v) { return v.capacity() * sizeof(float); }

}  // namespace

std::vector<float> reserve_buffer(std::size_t n)
{
    std::vector<float> v;
    if (n * sizeof(float) >= kRecycledMinBytes) {
        RecycledBuffers& store = recycled();
        auto best = store.kept.end();
        for (auto it = store.kept.begin(); it != store.kept.end(); ++it) {
            const bool fits = it->capacity() >= n && it->capacity() / 2 <= n;
            if (fits && (best == store.kept.end() || it->capacity() < best->capacity())) best = it;
        }
        if (best != store.kept.end()) {
            v = std::move(*best);
            store.kept.erase(best);
            store.bytes -= bytes_of(v);
            v.clear();
            return v;
        }
        // No kept buffer fits: they are freed before new storage is mapped.
        release_recycled_buffers();
    }
    v.reserve(n);
    advise_large_buffer(v.data(), n * sizeof(float));
    return v;
}

void recycle_buffer(std::vector<float>& buffer)
{
    std::vector<float> taken = std::move(buffer);
    buffer = std::vector<float>();
    const std::size_t bytes = bytes_of(taken);
    RecycledBuffers& store = recycled();
    if (bytes < kRecycledMinBytes || store.kept.size() >= kRecycledBuffers || store.bytes + bytes > kRecycledBytes)
        return;
    store.bytes += bytes;
    store.kept.push_back(std::move(taken));
}

std::size_t recycled_bytes() { return recycled().bytes; }

void release_recycled_buffers()
{
    RecycledBuffers& store = recycled();
    store.kept.clear();
    store.bytes = 0;
}

}  // namespace dsp
