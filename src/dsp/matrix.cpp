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

// Fresh storage reserves this share beyond the largest request its thread has made: a buffer
// handed back after a smaller stage then also serves a somewhat larger one (the harmonic part
// takes the onset spectrogram's storage). Only address space: pages are mapped as written.
constexpr std::size_t kHeadroomDivisor = 32;

// A buffer one thread has handed back, and how many values were in use when it was (the pages
// it has mapped, as far as the store knows).
struct KeptBuffer {
    std::vector<float> storage;
    std::size_t used = 0;
};

struct RecycledBuffers {
    std::vector<KeptBuffer> kept;
    std::size_t bytes = 0;    // mapped bytes of the kept buffers
    std::size_t largest = 0;  // the largest request seen, in values
};

RecycledBuffers& recycled()
{
    thread_local RecycledBuffers store;
    return store;
}

}  // namespace

std::vector<float> reserve_buffer(std::size_t n)
{
    std::vector<float> v;
    if (n * sizeof(float) < kRecycledMinBytes) {
        v.reserve(n);
        return v;
    }
    RecycledBuffers& store = recycled();
    // The smallest kept buffer with room for n whose mapped pages are at most twice what n
    // needs: a small request never keeps a large buffer's pages in use.
    auto best = store.kept.end();
    for (auto it = store.kept.begin(); it != store.kept.end(); ++it) {
        const bool fits = it->storage.capacity() >= n && it->used / 2 <= n;
        if (fits && (best == store.kept.end() || it->storage.capacity() < best->storage.capacity())) best = it;
    }
    if (best != store.kept.end()) {
        v = std::move(best->storage);
        store.bytes -= best->used * sizeof(float);
        store.kept.erase(best);
        v.clear();
        return v;
    }
    // No kept buffer fits: they are freed before new storage is mapped.
    store.kept.clear();
    store.bytes = 0;
    store.largest = std::max(store.largest, n);
    const std::size_t room = std::max(n, store.largest + store.largest / kHeadroomDivisor);
    v.reserve(room);
    advise_large_buffer(v.data(), room * sizeof(float));
    return v;
}

void recycle_buffer(std::vector<float>& buffer)
{
    std::vector<float> taken = std::move(buffer);
    buffer = std::vector<float>();
    const std::size_t used = taken.size();
    const std::size_t bytes = used * sizeof(float);
    RecycledBuffers& store = recycled();
    if (bytes < kRecycledMinBytes || store.kept.size() >= kRecycledBuffers || store.bytes + bytes > kRecycledBytes)
        return;
    store.bytes += bytes;
    store.kept.push_back(KeptBuffer{std::move(taken), used});
}

std::size_t recycled_bytes()
{
    return recycled().bytes;
}

void release_recycled_buffers()
{
    RecycledBuffers& store = recycled();
    store.kept.clear();
    store.bytes = 0;
    store.largest = 0;
}

}  // namespace dsp
