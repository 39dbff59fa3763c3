// The shared buffering steps of the streaming engines.
#include <gtest/gtest.h>

#include "tests/support/Caught.hpp"
#include "tests/zuruduve/ASR/Streaming/EouTestSets.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"

using namespace zuruduve;

// Checks the buffering helpers on plain vectors, without a model: the final chunk is padded or cut
// to the chunk size and the buffer is emptied once the callback has returned, the shared state is
// cleared, and converted audio is appended in order.
TEST(StreamingAsrUtils, ProcessRemainingAudio) {
    struct Case {
        std::size_t samples;
        bool processed;
    };
    for (const Case& c : {Case{0, false}, Case{100, true}, Case{2560, true}, Case{4000, true}}) {
        std::vector<float> audio(c.samples);
        // Samples count from 1, so no real sample can be mistaken for the zeros of the padding.
        for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i + 1);
        std::vector<std::vector<float>> calls;
        const bool r = StreamingAsrUtils::processRemainingAudio(audio, 2560, [&](std::span<const float> chunk) {
            calls.emplace_back(chunk.begin(), chunk.end());
        });
        EXPECT_EQ(r, c.processed) << c.samples;
        EXPECT_TRUE(audio.empty()) << c.samples;
        // An empty buffer must not produce a chunk of pure silence, and a longer one gives a
        // single call: 4000 samples do not become two chunks.
        ASSERT_EQ(calls.size(), c.processed ? 1u : 0u);
        if (!c.processed) continue;
        ASSERT_EQ(calls[0].size(), 2560u);
        // The audio first, then zeros; an excess is dropped.
        for (std::size_t i = 0; i < 2560; ++i)
            EXPECT_EQ(calls[0][i], i < c.samples ? static_cast<float>(i + 1) : 0.0f) << i;
    }
}

TEST(StreamingAsrUtils, AFailingChunkLeavesThePaddedBuffer) {
    std::vector<float> audio(100, 0.5f);
    EXPECT_THROW(StreamingAsrUtils::processRemainingAudio(audio, 2560,
                                                          [](std::span<const float>) { throw std::runtime_error("no"); }),
                 std::runtime_error);
    // Padding happens in the caller's buffer before the callback runs, and the buffer is cleared
    // after it returns. A throw in between leaves 100 samples plus 2460 zeros.
    ASSERT_EQ(audio.size(), 2560u);
    EXPECT_EQ(audio[99], 0.5f);
    EXPECT_EQ(audio[100], 0.0f);
}

TEST(StreamingAsrUtils, ResetAndAppend) {
    std::vector<float> audio{1, 2};
    std::vector<int> ids{4, 5};
    int chunks = 7;
    StreamingAsrUtils::resetSharedState(audio, ids, chunks);
    EXPECT_TRUE(audio.empty());
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(chunks, 0);

    AudioConverter converter;
    // The test buffers are 16 kHz mono by default and come through the converter with their values
    // unchanged.
    StreamingAsrUtils::appendAudio(eoutest::buffer({0.25f, 0.5f}), converter, audio);
    StreamingAsrUtils::appendAudio(eoutest::buffer({0.75f}), converter, audio);
    EXPECT_EQ(audio, (std::vector<float>{0.25f, 0.5f, 0.75f}));
    // A conversion that cannot be set up appends nothing.
    AudioConverter broken(-1.0);
    EXPECT_ANY_THROW(StreamingAsrUtils::appendAudio(eoutest::buffer({1.0f}), broken, audio));
    EXPECT_EQ(audio.size(), 3u);
}
