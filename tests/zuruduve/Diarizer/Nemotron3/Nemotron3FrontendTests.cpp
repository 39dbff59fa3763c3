/*
 * Checks that audio fed to the front end in pieces gives the same mel windows, bit for bit, as one
 * mel computation over the whole recording. streamed and whole make the two lists and expectSame
 * compares them. The other tests fix the window arithmetic: up to 104 frames of 128 values, moving
 * on by a core of 72, with up to 32 frames of right context. nextChunk(false) holds back what
 * still waits for audio, while nextChunk(true) treats the audio as finished and lets short windows
 * out.
 */
#include <gtest/gtest.h>

#include <random>

#include "zuruduve/Diarizer/Nemotron3/Nemotron3FeatureLoader.hpp"
#include "zuruduve/Diarizer/Nemotron3/Nemotron3StreamingFrontend.hpp"

using namespace zuruduve;
using Window = Nemotron3FeatureLoader::Window;

namespace {

std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0, 0.2f);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

// Every window the front end gives for `audio` fed in `piece`-sample pieces.
std::vector<Window> streamed(const std::vector<float>& audio, std::size_t piece,
                             const Nemotron3Config& config = Nemotron3Config::fast) {
    Nemotron3StreamingFrontend f(config);
    std::vector<Window> out;
    // Windows are drained after each piece. nextChunk(true) has to wait until the last piece is
    // in, because it also computes the closing frames that streaming holds back.
    for (std::size_t i = 0; i < audio.size(); i += piece) {
        f.append(std::span(audio).subspan(i, std::min(piece, audio.size() - i)));
        while (auto w = f.nextChunk(false)) out.push_back(std::move(*w));
    }
    while (auto w = f.nextChunk(true)) out.push_back(std::move(*w));
    return out;
}

// Computes the mel over the recording in one go with the front end's own settings and cuts it with
// the loader, so no piece boundary can influence this reference.
std::vector<Window> whole(const std::vector<float>& audio, const Nemotron3Config& config = Nemotron3Config::fast) {
    auto mel = Nemotron3StreamingFrontend::makeMel(Nemotron3StreamingFrontend::preemph)->computeFlatTransposed(audio);
    Nemotron3FeatureLoader loader(config, std::move(mel.mel), mel.melLength, mel.numFrames);
    std::vector<Window> out;
    while (auto w = loader.next()) out.push_back(std::move(*w));
    return out;
}

void expectSame(const std::vector<Window>& a, const std::vector<Window>& b) {
    // The loop indexes both lists, so the counts have to match first. A failed ASSERT leaves just
    // this helper; the calling test goes on.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a[i].length, b[i].length);
        EXPECT_EQ(a[i].leftOffset, b[i].leftOffset);
        EXPECT_EQ(a[i].rightOffset, b[i].rightOffset);
        ASSERT_EQ(a[i].features, b[i].features);  // bit for bit
    }
}

}  // namespace

TEST(Nemotron3FrontendTest, FrameCountsStreamingAndFinal) {
    struct Case {
        std::size_t samples;
        // Streaming needs 256 samples for a frame and 160 for each further one: 16000 samples give
        // (16000 - 256) / 160 + 1 = 99. The final counts fit (n + 112) / 160 + 1 for n above 0:
        // 255 gives 367 / 160 + 1 = 3, and 1 gives 1.
        std::int64_t streaming, final;
    } cases[] = {{0, 0, 0}, {1, 0, 1}, {255, 0, 3}, {256, 1, 3}, {16000, 99, 101}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        Nemotron3StreamingFrontend f(Nemotron3Config::fast);
        f.append(noise(c.samples, 1));
        EXPECT_FALSE(f.nextChunk(false));
        EXPECT_EQ(f.melFramesComputed(), c.streaming);
        auto w = f.nextChunk(true);
        EXPECT_EQ(f.melFramesComputed(), c.final);
        EXPECT_EQ(w.has_value(), c.final > 0);
    }
}

TEST(Nemotron3FrontendTest, StreamedPiecesEqualTheWholeRecording) {
    const auto audio = noise(16000 * 3 + 77, 2);
    const auto reference = whole(audio);
    // Frames are 160 samples apart: pieces of 1000 end between steps, 160 matches them, 7 takes
    // many pieces for one frame, and 50000 exceeds the 48077 samples, so it is a single piece.
    for (std::size_t piece : {1000u, 160u, 7u, 50000u}) {
        SCOPED_TRACE(piece);
        expectSame(streamed(audio, piece), reference);
    }
    // With left context too.
    auto withLeft = Nemotron3Config::fast;
    withLeft.chunkLeftContext = 3;
    expectSame(streamed(audio, 333, withLeft), whole(audio, withLeft));
}

TEST(Nemotron3FrontendTest, ALongBufferInOneCallEqualsTheWholeRecording) {
    // 25 s: more frames than the front end computes in one block.
    const auto audio = noise(16000 * 25 + 313, 3);
    const auto reference = whole(audio);
    for (std::size_t piece : {audio.size(), std::size_t{1600}, std::size_t{16000 * 11 + 5}}) {
        SCOPED_TRACE(piece);
        expectSame(streamed(audio, piece), reference);
    }
}

TEST(Nemotron3FrontendTest, FirstWindowWaitsForItsRightContext) {
    Nemotron3StreamingFrontend f(Nemotron3Config::fast);
    // 103 frames: (n - 256) / 160 + 1 = 103.
    const auto audio = noise(256 + 160 * 103, 3);
    // Holds back the last 160 samples, and with them frame 104, which completes the 72 core frames
    // plus 32 of right context.
    f.append(std::span(audio).first(256 + 160 * 102));
    EXPECT_FALSE(f.nextChunk(false));
    EXPECT_EQ(f.melFramesComputed(), 103);
    f.append(std::span(audio).subspan(256 + 160 * 102));
    const auto w = f.nextChunk(false);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->length, 104);
    EXPECT_EQ(w->leftOffset, 0);
    EXPECT_EQ(w->rightOffset, 32);
    EXPECT_EQ(w->features.size(), 104u * 128);
    EXPECT_EQ(f.nextCoreMel(), 72);
}

TEST(Nemotron3FrontendTest, FinalWindowOfTenFramesIsZeroPadded) {
    Nemotron3StreamingFrontend f(Nemotron3Config::fast);
    // 12848 samples give (12848 + 112) / 160 + 1 = 82. The first window has 72 core frames and the
    // other 10 as right context; those 10 then form the core of the last window.
    f.append(noise(81 * 160 - 112, 4));  // 82 frames when final
    EXPECT_FALSE(f.nextChunk(false));
    const auto first = f.nextChunk(true);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->length, 82);
    EXPECT_EQ(first->rightOffset, 10);
    const auto last = f.nextChunk(true);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->length, 10);
    EXPECT_EQ(last->leftOffset, 0);
    EXPECT_EQ(last->rightOffset, 0);
    ASSERT_EQ(last->features.size(), 104u * 128);
    for (std::size_t i = 10 * 128; i < last->features.size(); ++i) ASSERT_EQ(last->features[i], 0.0f);
    EXPECT_FALSE(f.nextChunk(true));
}

TEST(Nemotron3FrontendTest, MemoryStaysBoundedOnLongStreams) {
    Nemotron3StreamingFrontend f(Nemotron3Config::fast);
    const auto piece = noise(1600, 5);
    std::size_t windows = 0;
    for (int i = 0; i < 600; ++i) {  // 60 s
        f.append(piece);
        while (f.nextChunk(false)) ++windows;
        ASSERT_LE(f.bufferedSamples(), 1600u + 512u);
        ASSERT_LE(f.cachedFrames(), 104u + 10u);
    }
    // 960000 samples give 5999 streaming frames; starts 72 apart, each needing 104 frames, make 82
    // windows.
    EXPECT_GT(windows, 80u);
    f.reset();
    EXPECT_EQ(f.samplesReceived(), 0);
    EXPECT_EQ(f.melFramesComputed(), 0);
    EXPECT_FALSE(f.nextChunk(true));
}

TEST(Nemotron3FrontendTest, LoaderWindowsOverTwoHundredFiftyFrames) {
    // Row f holds f + 1, so a window's first value names its starting frame and a zero can only be
    // padding.
    std::vector<float> seq(250 * 128);
    for (std::size_t f = 0; f < 250; ++f)
        for (std::size_t b = 0; b < 128; ++b) seq[f * 128 + b] = static_cast<float>(f + 1);
    Nemotron3FeatureLoader loader(Nemotron3Config::fast, seq, 250, 250);
    const std::int64_t starts[] = {0, 72, 144, 216}, lengths[] = {104, 104, 104, 34}, rights[] = {32, 32, 32, 0};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const auto w = loader.next();
        ASSERT_TRUE(w);
        EXPECT_EQ(w->length, lengths[i]);
        EXPECT_EQ(w->leftOffset, 0);
        EXPECT_EQ(w->rightOffset, rights[i]);
        EXPECT_EQ(w->features[0], static_cast<float>(starts[i] + 1));
        EXPECT_EQ(w->features[static_cast<std::size_t>(lengths[i] - 1) * 128], static_cast<float>(starts[i] + lengths[i]));
        if (lengths[i] < 104) {
            EXPECT_EQ(w->features[static_cast<std::size_t>(lengths[i]) * 128], 0.0f);
        }
    }
    EXPECT_FALSE(loader.next());

    // Frames at or past featSeqLength never count as valid.
    Nemotron3FeatureLoader capped(Nemotron3Config::fast, seq, 250, 100);
    // Windows still start at 0, 72 and 144: 100 frames count in the first, 100 - 72 = 28 in the
    // second and none in the third, which is returned nonetheless.
    EXPECT_EQ(capped.next()->length, 100);
    EXPECT_EQ(capped.next()->length, 28);
    EXPECT_EQ(capped.next()->length, 0);
    // A sequence shorter than its stated length is refused.
    EXPECT_ANY_THROW(Nemotron3FeatureLoader(Nemotron3Config::fast, std::vector<float>(10 * 128), 11, 11));
}
