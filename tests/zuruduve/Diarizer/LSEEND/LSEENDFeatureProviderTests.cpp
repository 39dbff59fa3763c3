/*
 * Checks the path from raw audio to model windows. Samples enter an audio queue, become mel frames
 * in a mel queue, and leave through emitNextChunk as overlapping windows with a running mean
 * subtracted and a mask for the warm-up steps. Both queues are StreamingChunkQueue objects, so the
 * queue test pins the window arithmetic that the provider tests build on. With the tiny metadata,
 * audio windows are 816 samples stepping by 640, and mel windows are 13 frames stepping by 8.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/LSEENDModels.hpp"
#include "tests/support/RandomValues.hpp"
#include "zuruduve/Diarizer/LSEEND/LSEENDFeatureProvider.hpp"
#include "zuruduve/Diarizer/LSEEND/StreamingChunkQueue.hpp"

using namespace zuruduve;
using testsupport::LSEENDModelWriter;

namespace {

std::vector<float> noise(std::size_t n, unsigned seed = 3) { return testsupport::randomValues(n, seed, 0.3f); }

std::vector<float> windowOf(const LSEENDInput& input) { return input.melFeatures().toFloats(); }

}  // namespace

// A window is (1 + 3 + 2) * 2 = 12 floats, but a pop moves the head by the chunk alone, 6 floats.
// The other 6 stay unread and open the next window.
TEST(StreamingChunkQueue, WindowsOverlapByTheContextAndCompactOnlyWhenGrowing) {
    // Chunks of 3 frames of 2 floats, left context 1, right context 2.
    StreamingChunkQueue q(3, 1, 2, 2);
    EXPECT_EQ(q.contextFloats(), 6);
    EXPECT_EQ(q.chunkFloats(), 6);
    EXPECT_EQ(q.paddedChunkFloats(), 12);
    EXPECT_EQ(q.leftContextFloats(), 2);
    EXPECT_EQ(q.unreadFloats(), 2);  // the left context as zeros
    EXPECT_FALSE(q.isEmpty());
    EXPECT_FALSE(q.popNextChunk());

    std::vector<float> v(16);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i + 1);
    q.append(v);
    EXPECT_EQ(q.readyChunks(), 2);  // (18 - 6) / 6
    EXPECT_TRUE(q.hasChunk());
    auto w = q.popNextChunk();
    ASSERT_TRUE(w);
    EXPECT_EQ(std::vector<float>(w->begin(), w->end()),
              (std::vector<float>{0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(q.head(), 6);
    // Joins the ready chunks into one run. From head 6, 12 floats are unread, so one chunk is
    // ready, and index 6 holds 5 because two zeros precede the values.
    auto all = q.popAllChunks();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 12u);  // one chunk and the context
    EXPECT_EQ(all->front(), 5.0f);
    EXPECT_FALSE(q.popAllChunks());

    const auto capacity = q.buffer().capacity();
    const auto head = q.head();
    q.append(1.0f, 1);  // fits: nothing moves
    // Whether a spare slot existed depends on the standard library's growth policy, so the head is
    // checked only if no reallocation took place.
    if (q.buffer().capacity() == capacity) {
        EXPECT_EQ(q.head(), head);
    }
    q.append(2.0f, static_cast<std::int64_t>(capacity));  // would grow: read floats are dropped first
    EXPECT_EQ(q.head(), 0);

    q.reset();
    EXPECT_EQ(q.head(), 0);
    EXPECT_EQ(q.buffer(), (std::vector<float>{0, 0}));
}

TEST(LSEENDFeatureProvider, FramingConstants) {
    const auto m = LSEENDModelWriter::tinyMetadata();  // 8 kHz, hop 80, window 200 -> nFFT 256
    LSEENDFeatureProvider p(m);
    // 2 mel frames per step, 4 steps and 80 samples per frame make the chunk. The extra 256 - 80 =
    // 176 samples give the last of the 8 frames its full FFT span: 7 * 80 + 256 = 816.
    EXPECT_EQ(p.audioQueue().chunkFloats(), 2 * 4 * 80);
    EXPECT_EQ(p.audioQueue().paddedChunkFloats(), 640 + 256 - 80);
    EXPECT_EQ(p.audioQueue().unreadFloats(), 128);
    EXPECT_EQ(p.melQueue().paddedChunkFloats(), 13 * 8);
    EXPECT_EQ(p.melQueue().unreadFloats(), 3 * 8);
    // 3 context frames plus a delay of 2 steps of 2 frames make 7 frames, or 560 samples; half an
    // FFT brings the silence to 688.
    EXPECT_EQ(p.flushSampleCount(), 80 * (3 + 2 * 2) + 128);
    EXPECT_EQ(p.decoderMask(), (std::vector<float>{0, 0, 1, 1, 1, 1}));
}

TEST(LSEENDFeatureProvider, ShortAudioYieldsNothingUntilMoreArrivesAndUnconvertedAudioIsNotReady) {
    LSEENDFeatureProvider p(LSEENDModelWriter::tinyMetadata());
    // With the 128 leading zeros this is 628 samples against the 816 a window needs.
    p.enqueueAudio(noise(500), std::nullopt, true);  // less than one audio window
    EXPECT_EQ(p.cmnCount(), 0);
    EXPECT_EQ(p.readyChunks(), 0);
    EXPECT_EQ(p.emitNextChunk(), nullptr);

    LSEENDFeatureProvider lazy(LSEENDModelWriter::tinyMetadata());
    lazy.enqueueAudio(noise(4000), 8000.0, false);  // same rate: appended unchanged
    EXPECT_EQ(lazy.audioQueue().unreadFloats(), 128 + 4000);
    // Ready windows are counted in mel frames, so audio still waiting for conversion does not show
    // here.
    EXPECT_EQ(lazy.readyChunks(), 0);
    EXPECT_NE(lazy.emitNextChunk(), nullptr);  // taking a window converts first
    EXPECT_GT(lazy.cmnCount(), 0);

    LSEENDFeatureProvider empty(LSEENDModelWriter::tinyMetadata());
    empty.enqueueAudio({}, 16000.0, true);
    EXPECT_EQ(empty.audioQueue().unreadFloats(), 128);
    // Another rate is resampled to the model's.
    empty.enqueueAudio(noise(1600), 16000.0, false);
    EXPECT_NEAR(static_cast<double>(empty.audioQueue().unreadFloats() - 128), 800.0, 2.0);
}

TEST(LSEENDFeatureProvider, DrainLeavesWholeChunksAndConvertsEveryRealSample) {
    for (std::size_t n : {0u, 1u, 333u, 640u, 5000u}) {
        LSEENDFeatureProvider p(LSEENDModelWriter::tinyMetadata());
        p.enqueueAudio(noise(n), std::nullopt, true);
        p.drainRightContextWithSilence(false);
        const auto q = p.audioQueue();
        // For n = 0 the difference starts at 128 - 176 = -48, and a C++ remainder keeps the sign,
        // so the shortfall must be padded too. For n = 5000, seven chunks convert on arrival and
        // the 472 samples left need 168 more.
        EXPECT_EQ((q.unreadFloats() - q.contextFloats()) % q.chunkFloats(), 0) << n;
        p.drainRightContextWithSilence(true);
        const auto after = p.audioQueue();
        EXPECT_EQ(after.unreadFloats(), after.contextFloats()) << n;  // everything converted
        // Every real sample (and the padding) is now in mel frames: 8 per 80 samples.
        EXPECT_GE(p.cmnCount() * 80, static_cast<std::int64_t>(n)) << n;
    }
}

TEST(LSEENDFeatureProvider, WarmupMaskOnTheFirstWindowOnlyAndNormalisation) {
    LSEENDFeatureProvider p(LSEENDModelWriter::tinyMetadata());
    p.enqueueAudio(noise(4000), std::nullopt, true);
    LSEENDInput* first = p.emitNextChunk();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->warmupFrames(), 2);
    EXPECT_EQ(first->decoderMask().toFloats(), (std::vector<float>{0, 0, 1, 1}));
    // The first real frame follows the three left-context zeros and normalises to zeros.
    const auto w = windowOf(*first);
    // Frames 0 to 2 are padding. Frame 3 is the first real one: the mean already includes it, so
    // with a count of one, frame minus mean is zero.
    for (int f = 0; f < 4; ++f)
        for (int b = 0; b < 8; ++b) EXPECT_EQ(w[static_cast<std::size_t>(f * 8 + b)], 0.0f) << f << " " << b;
    EXPECT_NE(w[4 * 8], 0.0f);
    LSEENDInput* second = p.emitNextChunk();
    // From here on, first shows the second window's contents; w still holds the first window
    // because it was copied out before this call.
    ASSERT_EQ(second, first);  // the same input every time
    EXPECT_EQ(second->warmupFrames(), 0);
    EXPECT_EQ(second->decoderMask().toFloats(), (std::vector<float>{1, 1, 1, 1}));
    // Windows overlap by the context: the second starts 8 frames after the first.
    const auto w2 = windowOf(*second);
    // Frames 8 to 12 of the first window return as frames 0 to 4. Exact equality means that a
    // later mean does not alter frames already normalised.
    for (std::size_t i = 0; i < 5 * 8; ++i) EXPECT_EQ(w2[i], w[8 * 8 + i]);

    // The mean is the cumulative mean of log10 mel frames.
    const auto mean = p.cmnMean();
    for (float v : mean) EXPECT_TRUE(std::isfinite(v));

    p.reset();
    EXPECT_EQ(p.cmnCount(), 0);
    EXPECT_EQ(p.decoderMaskEnd(), 0);
    for (float v : p.cmnMean()) EXPECT_EQ(v, 0.0f);
    p.enqueueAudio(noise(4000, 9), std::nullopt, true);
    LSEENDInput* again = p.emitNextChunk();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->warmupFrames(), 2);
    EXPECT_EQ(windowOf(*again)[3 * 8], 0.0f);
}

TEST(LSEENDFeatureProvider, ALargeDelaySpreadsTheWarmupOverSeveralWindows) {
    const auto t = LSEENDModelWriter::tinyMetadata();
    const LSEENDMetadata m(t.chunkSize(), t.frameDurationSeconds(), t.maxSpeakers(), t.sampleRate(), t.maxNspks(),
                           t.hopLength(), t.winLength(), t.nMels(), t.contextSize(), t.subsampling(), 6, t.nUnits(),
                           t.nHeads(), t.encNLayers(), t.decNLayers(), t.convKernelSize());
    LSEENDFeatureProvider p(m);
    p.enqueueAudio(noise(8000), std::nullopt, true);
    std::vector<std::int64_t> warm;
    std::vector<std::vector<float>> masks;
    for (int i = 0; i < 3; ++i) {
        LSEENDInput* in = p.emitNextChunk();
        ASSERT_NE(in, nullptr);
        warm.push_back(in->warmupFrames());
        masks.push_back(in->decoderMask().toFloats());
    }
    // The mask is now six zeros and four ones, read four at a time: entries 0 to 3 are all zero, 4
    // to 7 hold two zeros, and the third window gets the final ones.
    EXPECT_EQ(warm, (std::vector<std::int64_t>{4, 2, 0}));
    EXPECT_EQ(masks[0], (std::vector<float>{0, 0, 0, 0}));
    EXPECT_EQ(masks[1], (std::vector<float>{0, 0, 1, 1}));
    EXPECT_EQ(masks[2], (std::vector<float>{1, 1, 1, 1}));
}

TEST(LSEENDFeatureProvider, SnapshotAndRollbackWithAndWithoutTheState) {
    LSEENDFeatureProvider p(LSEENDModelWriter::tinyMetadata());
    p.enqueueAudio(noise(3000), std::nullopt, true);
    p.input().state().encRetScale.setValue(0, 0.25);
    const auto snapshot = p.takeSnapshot();
    const auto queueBefore = p.melQueue();
    const auto meanBefore = p.cmnMean();
    const auto countBefore = p.cmnCount();

    p.enqueueAudio(noise(3000, 4), std::nullopt, true);
    ASSERT_NE(p.emitNextChunk(), nullptr);
    p.input().state().encRetScale.setValue(0, 0.75);
    const ml::MLMultiArray live = p.input().state().encRetScale;

    // With true, the mel queue, mean and mask position go back, while the model state keeps its
    // array and the newer 0.75.
    p.rollback(snapshot, true);
    EXPECT_EQ(p.melQueue().buffer(), queueBefore.buffer());
    EXPECT_EQ(p.melQueue().head(), queueBefore.head());
    EXPECT_EQ(p.cmnMean(), meanBefore);
    EXPECT_EQ(p.cmnCount(), countBefore);
    EXPECT_EQ(p.decoderMaskEnd(), 0);
    EXPECT_TRUE(p.input().state().encRetScale.sameArray(live));
    EXPECT_EQ(p.input().state().encRetScale.value(0), 0.75);

    // With false the state goes back as well. Reading 0.25 needs the snapshot to have its own
    // storage: a shared array would have picked up the 0.75.
    p.rollback(snapshot, false);
    EXPECT_EQ(p.input().state().encRetScale.value(0), 0.25);
    // The output backings follow the restored tensors.
    EXPECT_TRUE(p.input().predictionOptions().outputBackings.at("enc_scale_new").sameArray(p.input().state().encRetScale));

    // A provider built from the snapshot carries on from it.
    LSEENDFeatureProvider restored(LSEENDModelWriter::tinyMetadata(), snapshot);
    EXPECT_EQ(restored.cmnCount(), countBefore);
    EXPECT_EQ(restored.melQueue().buffer(), queueBefore.buffer());
}
