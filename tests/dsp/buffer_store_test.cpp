// The per-thread store of large float buffers: which requests a handed-back buffer serves, what
// is kept, and that threads do not share it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

#include "dsp/matrix.h"

namespace {

constexpr std::size_t kLarge = (std::size_t{8} << 20) / sizeof(float);  // 8 MB of values

TEST(BufferStore, AKeptBufferServesTheRequestsItFits)
{
    struct Case {
        const char* label;
        std::size_t used;       // values in use when handed back
        std::size_t requested;  // values then asked for
        bool reused;
    };
    const Case cases[] = {
        {"the same size", kLarge, kLarge, true},
        {"half the size: its pages are at most twice what is asked", kLarge, kLarge / 2, true},
        {"a third of the size: it would hold three times the pages", kLarge, kLarge / 3, false},
        {"a little larger: within the room fresh storage reserves", kLarge, kLarge + kLarge / 64, true},
        {"twice the size: no room", kLarge, 2 * kLarge, false},
        {"below the kept size: never kept", dsp::kRecycledMinBytes / sizeof(float) / 2, 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        dsp::release_recycled_buffers();
        std::vector<float> handed = dsp::make_buffer<float>(c.used, 1.0f);
        // A second kept buffer that no request of the case fits (it had too many values in
        // use): still kept after a request that was served, freed by one that was not.
        std::vector<float> witness = dsp::make_buffer<float>(3 * std::max(c.used, c.requested), 1.0f);
        const std::size_t witness_bytes = witness.size() * sizeof(float);
        const float* storage = handed.data();
        const std::size_t room = handed.capacity();
        dsp::recycle_buffer(handed);
        dsp::recycle_buffer(witness);
        EXPECT_TRUE(handed.empty());

        std::vector<float> taken = dsp::make_buffer<float>(c.requested, 2.5f);
        EXPECT_EQ(taken.data() == storage && taken.capacity() == room, c.reused);
        // Whatever storage it is, the buffer holds only what was asked.
        ASSERT_EQ(taken.size(), c.requested);
        EXPECT_EQ(taken.front(), 2.5f);
        EXPECT_EQ(taken.back(), 2.5f);
        const bool store_asked = c.requested * sizeof(float) >= dsp::kRecycledMinBytes;
        EXPECT_EQ(dsp::recycled_bytes(), c.reused || !store_asked ? witness_bytes : 0u);
    }
    dsp::release_recycled_buffers();
}

TEST(BufferStore, KeepsAtMostItsCapAndOnlyForItsThread)
{
    dsp::release_recycled_buffers();
    std::vector<std::vector<float>> buffers;
    for (std::size_t i = 0; i < dsp::kRecycledBuffers + 3; ++i)
        buffers.push_back(dsp::make_buffer<float>(kLarge, 0.0f));
    for (std::vector<float>& b : buffers) dsp::recycle_buffer(b);
    const std::size_t full = dsp::kRecycledBuffers * kLarge * sizeof(float);
    EXPECT_EQ(dsp::recycled_bytes(), full);

    // Another thread finds nothing of this one's, and what it hands back stays with it.
    std::size_t seen_there = 1;
    std::thread other([&] {
        seen_there = dsp::recycled_bytes();
        std::vector<float> b = dsp::make_buffer<float>(kLarge, 0.0f);
        dsp::recycle_buffer(b);
    });
    other.join();
    EXPECT_EQ(seen_there, 0u);
    EXPECT_EQ(dsp::recycled_bytes(), full);
    dsp::release_recycled_buffers();
    EXPECT_EQ(dsp::recycled_bytes(), 0u);
}

}  // namespace
