/*
 * Drives SortformerDiarizer with generated audio and a model written for the tests, and checks
 * exact counts of samples, mel frames and output frames. Audio enters through addAudio or process,
 * becomes mel frames, runs through the model in chunks and lands on the timeline as finalized and
 * tentative frames. finalizeSession flushes the tail and closes the session until reset, while
 * processComplete and enrollSpeaker take a whole buffer in one call. Many expected numbers rest on
 * 160 samples per mel frame and 8 mel frames per output frame.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>

#include "tests/support/Caught.hpp"
#include "tests/support/SortformerModels.hpp"
#include "tests/zuruduve/Download/HubFixture.hpp"
#include "zuruduve/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "zuruduve/Diarizer/Sortformer/SortformerError.hpp"

using namespace zuruduve;
using testsupport::SortformerModelWriter;

namespace {

std::vector<float> voiceLike(std::size_t n, unsigned seed) { return testsupport::sortformerTestAudio(n, seed); }

struct SortformerDiarizerTest : hubtest::HubTest {
    std::optional<SortformerModels> loaded;

    // The model has to be on the hub before loadFromHuggingFace asks for it, so loaded is an
    // optional that is filled here rather than at construction.
    void SetUp() override {
        HubTest::SetUp();
        testsupport::serveSortformerModel(hub, SortformerModelWriter{}, tmp / "published");
        loaded.emplace(SortformerModels::loadFromHuggingFace(SortformerConfig::defaultConfig(), models));
    }
    // Each call builds a new diarizer, so two of them in one test share the loaded models but not
    // a session. loaded is passed as it stands and can be used again.
    std::unique_ptr<SortformerDiarizer> ready() {
        auto d = std::make_unique<SortformerDiarizer>();
        d->initialize(*loaded);
        return d;
    }
    // Copies the half-open range [from, to). Nothing is bounds-checked, so callers must keep from
    // <= to <= v.size().
    static std::vector<float> slice(const std::vector<float>& v, std::size_t from, std::size_t to) {
        return {v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(to)};
    }
};

// Segments are stored per speaker. Putting them in one sorted list lets two timelines be compared
// index by index, whatever order their speakers come in.
std::vector<DiarizerSegment> sortedSegments(const DiarizerTimeline& t, bool finalized) {
    std::vector<DiarizerSegment> out;
    for (const auto& [slot, s] : t.speakers()) {
        auto l = finalized ? s->finalizedSegments() : s->tentativeSegments();
        out.insert(out.end(), l.begin(), l.end());
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST_F(SortformerDiarizerTest, ChunksArriveOnTheirSampleCounts) {
    auto d = ready();
    EXPECT_TRUE(d->isAvailable());
    EXPECT_EQ(d->targetSampleRate(), 16000);
    EXPECT_NEAR(*d->modelFrameHz(), 12.5, 1e-5);
    EXPECT_EQ(d->numSpeakers(), 4);
    const auto audio = voiceLike(16680 + 2 * 7680, 1);
    // The first mel frame needs 200 samples and each later one 160 more, so 199 samples give none
    // and the next sample completes one.
    d->addAudio(slice(audio, 0, 199));
    EXPECT_EQ(d->melFramesEmitted(), 0);
    d->addAudio(slice(audio, 199, 200));
    EXPECT_EQ(d->melFramesEmitted(), 1);
    // 16679 samples give (16679 - 200) / 160 + 1 = 103 mel frames. The first chunk needs 6 new and
    // 7 look-ahead output frames, (6 + 7) * 8 = 104 mel frames, so it is one sample short.
    d->addAudio(slice(audio, 200, 16679));
    EXPECT_EQ(d->melFramesEmitted(), 103);
    EXPECT_FALSE(d->process());
    const auto first = d->process(slice(audio, 16679, 16680), std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->chunkResult.startFrame, 0);
    EXPECT_EQ(first->chunkResult.finalizedFrameCount, 6);
    EXPECT_EQ(first->chunkResult.tentativeFrameCount, 7);
    // A later chunk moves on by 6 output frames, which is 6 * 8 * 160 = 7680 samples. With 7679 of
    // them process still returns nothing.
    EXPECT_FALSE(d->process(slice(audio, 16680, 16680 + 7679), std::nullopt));
    const auto second = d->process(slice(audio, 16680 + 7679, 16680 + 7680), std::nullopt);
    ASSERT_TRUE(second);
    // The second chunk starts at frame 6, where the first chunk's tentative frames began. Those 7
    // are replaced rather than added to, which leaves 12 finalized and 7 tentative.
    EXPECT_EQ(second->chunkResult.startFrame, 6);
    EXPECT_EQ(d->numFramesProcessed(), 12);
    EXPECT_EQ(d->timeline()->numFinalizedFrames(), 12);
    EXPECT_EQ(d->timeline()->numTentativeFrames(), 7);
}

TEST_F(SortformerDiarizerTest, OneProcessRunsEveryReadyChunk) {
    auto d = ready();
    d->addAudio(voiceLike(16680 + 2 * 7680, 2));
    // Three chunks are ready and come back as one update: 3 * 6 = 18 finalized frames, but only
    // the 7 tentative frames of the last chunk. All 18 still fit in the FIFO, whose length is 40.
    const auto u = d->process();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->chunkResult.finalizedFrameCount, 18);
    EXPECT_EQ(u->chunkResult.tentativeFrameCount, 7);
    EXPECT_EQ(d->state().fifoLength, 18);
    EXPECT_FALSE(d->process());
}

TEST_F(SortformerDiarizerTest, FinalizeSessionFlushesTheTailOnce) {
    auto d = ready();
    // 17000 samples give (17000 - 200) / 160 + 1 = 106 mel frames. One chunk uses the first 104 as
    // its input, and the rest is too little for a second.
    d->addAudio(voiceLike(17000, 3));
    EXPECT_EQ(d->melFramesEmitted(), 106);
    ASSERT_TRUE(d->process());
    const auto last = d->finalizeSession();
    EXPECT_EQ(d->melFramesEmitted(), 107);  // (17000 + 112) / 160 + 1 centre frames
    ASSERT_TRUE(last);
    EXPECT_EQ(last->chunkResult.finalizedFrameCount, 7);  // the tentative frames became final
    EXPECT_EQ(d->numFramesProcessed(), 13);
    EXPECT_EQ(d->timeline()->numFinalizedFrames(), 13);
    EXPECT_EQ(d->timeline()->numTentativeFrames(), 0);
    EXPECT_FALSE(d->finalizeSession());

    // Three calls bring audio after the end, with and without a rate and through process, yet the
    // warning is logged once and the mel count stays at 107.
    d->addAudio(voiceLike(5000, 4));
    d->addAudio(voiceLike(5000, 5), 16000.0);
    EXPECT_FALSE(d->process(voiceLike(100, 6), std::nullopt));
    int warnings = 0;
    for (const auto& e : logs.entries())
        warnings += e.message == "Audio added after finalizeSession is ignored; call reset() to start a new session";
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(d->melFramesEmitted(), 107);

    d->reset();
    EXPECT_EQ(d->timeline()->numFrames(), 0);
    EXPECT_TRUE(d->timeline()->speakers().empty());
    EXPECT_EQ(d->state().fifoLength, 0);
    // 16680 samples are exactly one first chunk, so a result here shows that reset brought the
    // sample and frame counting back to the start.
    d->addAudio(voiceLike(16680, 7));
    EXPECT_TRUE(d->process());
}

TEST_F(SortformerDiarizerTest, StreamedPiecesEqualTheWholeBufferAndARebuild) {
    const auto audio = voiceLike(56000, 8);
    auto whole = ready();
    const auto wholeTimeline = whole->processComplete(audio, std::nullopt, std::nullopt, true, nullptr);
    const auto expected = wholeTimeline->finalizedPredictions();
    // Predictions are stored flat, with 4 speaker values for each frame.
    ASSERT_EQ(expected.size(), whole->numFramesProcessed() * 4u);

    for (unsigned seed = 1; seed <= 3; ++seed) {
        auto d = ready();
        // The reader thread gets the timeline itself and does not touch the diarizer, which this
        // thread goes on feeding.
        const auto timeline = d->timeline();
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            while (!stop) {
                // The results are dropped, as the loop is only there to make reads overlap the
                // writes below. Until a first frame is finalized, the probability call passes a
                // frame index of -1.
                for (const auto& [slot, s] : timeline->speakers()) (void)s->finalizedSegments();
                (void)timeline->probability(0, timeline->numFinalizedFrames() - 1);
                (void)timeline->tentativePredictions();
            }
        });
        std::mt19937 rng(seed);
        std::size_t at = 0;
        while (at < audio.size()) {
            // Pieces hold 1 to 5000 samples, less than the 7680 of a chunk step, so chunk borders
            // fall inside pieces at places that change with the seed.
            const std::size_t n = std::min<std::size_t>(audio.size() - at, 1 + rng() % 5000);
            const auto piece = slice(audio, at, at + n);
            at += n;
            // About half the pieces are only queued, so a later process or finalizeSession has to
            // pick up what they left.
            if (rng() % 2) d->process(piece, std::nullopt);
            else d->addAudio(piece);
        }
        d->finalizeSession();
        // The thread must be joined before the first ASSERT below. A failed ASSERT returns from
        // the test, and destroying a std::thread that is still joinable ends the program.
        stop = true;
        reader.join();

        const auto got = timeline->finalizedPredictions();
        ASSERT_EQ(got.size(), expected.size()) << seed;
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], expected[i], 1e-5f) << seed << " at " << i;
        EXPECT_TRUE(timeline->hasSegments());

        // Building a timeline from all predictions at once must give the same segments as growing
        // it chunk by chunk, including segments that cross a chunk border.
        DiarizerTimeline rebuilt(got, DiarizerTimelineConfig::sortformerDefault(), true);
        const auto a = sortedSegments(*timeline, true), b = sortedSegments(rebuilt, true);
        ASSERT_EQ(a.size(), b.size()) << seed;
        for (std::size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i], b[i]);
            EXPECT_FLOAT_EQ(a[i].activity, b[i].activity);
        }
        EXPECT_TRUE(sortedSegments(*timeline, false).empty());
    }
}

TEST_F(SortformerDiarizerTest, ALongBufferInOneCallEqualsItsPieces) {
    // 30 s: more mel frames than one block of the front end.
    const auto audio = voiceLike(16000 * 30 + 123, 9);
    auto once = ready();
    once->process(audio, 16000.0);
    once->finalizeSession();
    auto pieces = ready();
    // 480123 samples make 300 pieces of 1600 and a last one of 123. The predictions are then
    // compared for exact equality, without a tolerance.
    for (std::size_t at = 0; at < audio.size(); at += 1600)
        pieces->process(slice(audio, at, std::min(audio.size(), at + 1600)), std::nullopt);
    pieces->finalizeSession();
    EXPECT_EQ(once->melFramesEmitted(), pieces->melFramesEmitted());
    EXPECT_EQ(once->numFramesProcessed(), pieces->numFramesProcessed());
    EXPECT_EQ(once->timeline()->finalizedPredictions(), pieces->timeline()->finalizedPredictions());
}

TEST_F(SortformerDiarizerTest, ResamplesOtherRates) {
    auto d = ready();
    // One second at 44.1 kHz becomes 16000 samples, hence 15800 / 160 + 1 = 99 mel frames. The 160
    // samples added next bring the count to 100.
    d->addAudio(std::vector<float>(44100, 0.01f), 44100.0);
    EXPECT_EQ(d->melFramesEmitted(), (16000 - 200) / 160 + 1);
    d->addAudio(std::vector<float>(160, 0.01f));  // taken as 16 kHz
    EXPECT_EQ(d->melFramesEmitted(), (16160 - 200) / 160 + 1);
}

TEST_F(SortformerDiarizerTest, WithoutAModelNothingRuns) {
    SortformerDiarizer d;
    EXPECT_FALSE(d.isAvailable());
    auto e = testsupport::caught<SortformerError>([&] { d.process(); });
    EXPECT_EQ(e.kind(), SortformerError::Kind::notInitialized);
    EXPECT_THROW(d.finalizeSession(), SortformerError);
    EXPECT_THROW(d.processComplete(std::vector<float>(100), std::nullopt, std::nullopt, true, nullptr), SortformerError);

    auto r = ready();
    r->addAudio(voiceLike(20000, 9));
    r->cleanup();
    EXPECT_FALSE(r->isAvailable());
    EXPECT_THROW(r->process(), SortformerError);
    // cleanup empties the streaming state along with the model, and initialize has to build it
    // again, with a silence embedding of 512 values.
    EXPECT_TRUE(r->state().meanSilenceEmbedding.empty());
    r->initialize(*loaded);
    EXPECT_TRUE(r->isAvailable());
    EXPECT_EQ(r->state().meanSilenceEmbedding.size(), 512u);
}

TEST_F(SortformerDiarizerTest, AFailedChunkStillDeliversTheChunksBeforeIt) {
    SortformerModelWriter failing;
    failing.failFullChunks = true;
    SortformerDiarizer d;
    d.initialize(SortformerModels::load(SortformerConfig::defaultConfig(), failing.write(tmp / "failing")));
    // Enough audio for two chunks. The first has no left context and is 104 mel frames long, so it
    // passes; the second is a full (1 + 6 + 7) * 8 = 112 and fails. The 6 finalized and 7
    // tentative frames of the first must survive the throw.
    d.addAudio(voiceLike(16680 + 7680, 10));
    const auto e = testsupport::caught<SortformerError>([&] { d.process(); });
    EXPECT_EQ(e.kind(), SortformerError::Kind::insufficientChunkLength);
    EXPECT_EQ(d.numFramesProcessed(), 6);
    EXPECT_EQ(d.timeline()->numFinalizedFrames(), 6);
    EXPECT_EQ(d.timeline()->numTentativeFrames(), 7);
}

TEST_F(SortformerDiarizerTest, AMismatchedModelIsLoggedAndUsed) {
    SortformerModelWriter other;
    other.metadata["chunk_len"] = "25";
    SortformerDiarizer d;
    d.initialize(other.write(tmp / "other"));
    EXPECT_TRUE(d.isAvailable());
    EXPECT_TRUE(logs.contains(
        "Sortformer config mismatch \u2014 diarizer config does not match the loaded model. This produces incorrect "
        "and much slower diarization (issue #726). diarizer(chunkLen=6, leftCtx=1, rightCtx=7, fifoLen=40, "
        "spkcacheLen=188) vs model(chunkLen=25, leftCtx=1, rightCtx=7, fifoLen=40, spkcacheLen=188). Construct "
        "SortformerDiarizer with the SortformerConfig matching the model variant."));
    // The log is emptied first, so that the second check sees only what the matching model writes.
    logs.clear();
    ready();
    EXPECT_FALSE(logs.contains("config mismatch"));
}

TEST_F(SortformerDiarizerTest, WholeBuffersAreFreshSessionsOnTheSameTimeline) {
    auto d = ready();
    const auto audio = voiceLike(16680 + 9 * 7680, 11);
    // Each entry holds the samples done, the total and the number of chunks run. Ten chunks of
    // 7680 make 76800, below the total of 85800.
    std::vector<std::array<std::int64_t, 3>> progress;
    const auto t1 = d->processComplete(audio, std::nullopt, std::nullopt, false,
                                       [&](std::int64_t a, std::int64_t b, std::int64_t c) {
                                           progress.push_back({a, b, c});
                                           EXPECT_TRUE(d->isAvailable());  // the lock is not held here
                                       });
    ASSERT_EQ(progress.size(), 10u);
    EXPECT_EQ(progress[0], (std::array<std::int64_t, 3>{7680, static_cast<std::int64_t>(audio.size()), 1}));
    EXPECT_EQ(progress[9][0], 76800);  // never beyond the total
    EXPECT_EQ(progress[9][2], 10);
    EXPECT_GT(t1->numTentativeFrames(), 0);
    // The name is set so that the next run, which passes false as its third argument, can be seen
    // to drop it.
    t1->upsertSpeaker("Ann", 0);
    const auto t2 = d->processComplete(voiceLike(16680, 12), std::nullopt, false, true, nullptr);
    EXPECT_EQ(t1, t2);
    EXPECT_EQ(t2->numFinalizedFrames(), 13);
    EXPECT_EQ(t2->numTentativeFrames(), 0);
    for (const auto& [slot, s] : t2->speakers()) EXPECT_FALSE(s->name().has_value());
    // 16000 samples are too few for a chunk, so a segment here could only be left over from the
    // run before.
    EXPECT_FALSE(d->processComplete(std::vector<float>(16000), std::nullopt, false, true, nullptr)->hasSegments());
}

TEST_F(SortformerDiarizerTest, EnrollmentNeedsEnoughAudio) {
    auto d = ready();
    EXPECT_EQ(d->enrollSpeaker({}, std::nullopt, "Ann", false), nullptr);
    EXPECT_TRUE(logs.contains("Failed to enroll speaker named 'Ann' because no speech detected"));
    EXPECT_EQ(d->enrollSpeaker(voiceLike(8000, 13), std::nullopt, "Ann", false), nullptr);
    EXPECT_TRUE(logs.contains("Please provide at least 1.04 seconds of speech."));
    // Three seconds are enough. The speaker stays on the timeline, but the sample's own segments
    // do not.
    const auto speaker = d->enrollSpeaker(voiceLike(48000, 14), std::nullopt, "Ann", false);
    ASSERT_TRUE(speaker);
    EXPECT_EQ(speaker->name(), "Ann");
    EXPECT_FALSE(d->timeline()->hasSegments());
    EXPECT_EQ(d->timeline()->speakers().size(), 1u);
    EXPECT_EQ(d->timeline()->speakers().at(speaker->index()), speaker);
    // A second name on the same voice is refused unless overwriting is allowed.
    EXPECT_EQ(d->enrollSpeaker(voiceLike(48000, 14), std::nullopt, "Bo", false), nullptr);
    EXPECT_TRUE(logs.contains("diarizer matched existing speaker 'Ann'"));
    EXPECT_EQ(d->timeline()->speakers().size(), 1u);
    EXPECT_GT(d->state().fifoLength + d->state().spkcacheLength, 0);  // the voice stays in the model's memory
    EXPECT_EQ(d->numFramesProcessed(), 0);
    EXPECT_EQ(d->melFramesEmitted(), 0);
}
