/*
 * Checks what enrolling a voice leaves behind and how processComplete treats it afterwards.
 * enrollSpeaker runs a sample through the model, names the slot that was active longest, and keeps
 * the speaker cache and FIFO while the timeline's frames and segments are cleared. A following
 * processComplete builds on that state, unless audio has been streamed in between, in which case
 * it starts afresh. The smallest usable buffer and the debug output are covered as well.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>

#include "tests/support/SortformerModels.hpp"
#include "tests/zuruduve/Download/HubFixture.hpp"
#include "zuruduve/Diarizer/Sortformer/SortformerDiarizer.hpp"

using namespace zuruduve;
using testsupport::SortformerModelWriter;

namespace {

std::vector<float> enrolmentVoice(std::size_t n, unsigned seed) { return testsupport::sortformerTestAudio(n, seed); }

struct SortformerEnrollmentTest : hubtest::HubTest {
    std::optional<SortformerModels> loaded;

    void SetUp() override {
        HubTest::SetUp();
        testsupport::serveSortformerModel(hub, SortformerModelWriter{}, tmp / "published");
        loaded.emplace(SortformerModels::loadFromHuggingFace(SortformerConfig::defaultConfig(), models));
    }
    // The config goes to the diarizer alone; the models were loaded once with the default config
    // and serve every diarizer made here.
    std::unique_ptr<SortformerDiarizer> ready(SortformerConfig config = SortformerConfig::defaultConfig()) {
        auto d = std::make_unique<SortformerDiarizer>(config);
        d->initialize(*loaded);
        return d;
    }
};

}  // namespace

TEST_F(SortformerEnrollmentTest, TheBusiestSlotTakesTheName) {
    const auto audio = enrolmentVoice(48000, 21);
    // One streamed pass with the sample fully framed, as enrolment runs it.
    auto probe = ready();
    probe->addAudio(audio);
    // process is not called before this, so finalizeSession runs all the chunks as well as the
    // tail.
    const auto streamed = probe->finalizeSession();
    ASSERT_TRUE(streamed);
    std::map<std::int64_t, std::int64_t> active;
    // Adds up the finalized segment lengths per slot, in frames. A slot without segments gets no
    // entry, hence the check that the map is not empty.
    for (const auto& [slot, s] : probe->timeline()->speakers())
        for (const auto& seg : s->finalizedSegments()) active[slot] += seg.length();
    ASSERT_FALSE(active.empty());
    std::int64_t busiest = active.begin()->first;
    // The map runs in ascending slot order and only a strictly larger sum wins, so a tie goes to
    // the lowest slot: with sums of 20 for slots 1 and 3, slot 1 is kept.
    for (const auto& [slot, frames] : active)
        if (frames > active[busiest]) busiest = slot;

    auto d = ready();
    const auto speaker = d->enrollSpeaker(audio, std::nullopt, "Ann", false);
    ASSERT_TRUE(speaker);
    EXPECT_EQ(speaker->index(), busiest);
    EXPECT_EQ(speaker->name(), "Ann");
    EXPECT_FALSE(d->timeline()->hasSegments());
    EXPECT_EQ(d->timeline()->numFinalizedFrames(), 0);
    EXPECT_GT(d->state().spkcacheLength + d->state().fifoLength, 0);

    // Overwriting is allowed: the same slot changes its name, nothing else is added.
    const auto renamed = d->enrollSpeaker(audio, std::nullopt, "Bo", true);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->index(), busiest);
    EXPECT_EQ(renamed->name(), "Bo");
    EXPECT_TRUE(logs.contains("will overwrite the old one named Ann at index " + std::to_string(busiest)));
    EXPECT_EQ(d->timeline()->speakers().size(), 1u);
    EXPECT_EQ(d->numFramesProcessed(), 0);
}

TEST_F(SortformerEnrollmentTest, WholeBuffersKeepEnrolmentsButNotStreamedSessions) {
    const auto audio = enrolmentVoice(16680 + 4 * 7680, 22);
    {
        auto d = ready();
        ASSERT_TRUE(d->enrollSpeaker(enrolmentVoice(48000, 23), std::nullopt, "Ann", false));
        // Read before processComplete, which moves the state on. Afterwards there would be no
        // enrolled size left to compare with.
        const auto cache = d->state().spkcacheLength + d->state().fifoLength;
        const auto t = d->processComplete(audio, std::nullopt, std::nullopt, true, nullptr);
        bool named = false;
        for (const auto& [slot, s] : t->speakers()) named = named || s->name() == "Ann";
        EXPECT_TRUE(named);
        // The run went on from the enrolled cache rather than a fresh state.
        EXPECT_GE(d->state().spkcacheLength + d->state().fifoLength, cache);
        EXPECT_GT(t->numFinalizedFrames(), 0);
    }
    {
        auto d = ready();
        ASSERT_TRUE(d->enrollSpeaker(enrolmentVoice(48000, 23), std::nullopt, "Ann", false));
        // 20000 samples give 124 mel frames, enough for one chunk of 104. That makes this a
        // streamed session, so the same call with nullopt as third argument now drops Ann instead
        // of keeping her.
        d->addAudio(enrolmentVoice(20000, 24));
        d->process();
        const auto t = d->processComplete(audio, std::nullopt, std::nullopt, true, nullptr);
        for (const auto& [slot, s] : t->speakers()) EXPECT_FALSE(s->name().has_value());
        // A fresh state gives what a fresh diarizer gives.
        auto fresh = ready();
        const auto expected = fresh->processComplete(audio, std::nullopt, std::nullopt, true, nullptr);
        EXPECT_EQ(t->finalizedPredictions(), expected->finalizedPredictions());
    }
}

TEST_F(SortformerEnrollmentTest, TooShortBuffersRunNoChunk) {
    auto d = ready();
    int calls = 0;
    // Whole buffers are counted in centre frames: (16367 + 112) / 160 + 1 = 103, one short of the
    // 104 a first chunk needs. One more sample gives 16480 / 160 + 1 = 104, and the run below
    // makes its single chunk.
    const auto t = d->processComplete(enrolmentVoice(16367, 25), std::nullopt, std::nullopt, true,
                                      [&](std::int64_t, std::int64_t, std::int64_t) { ++calls; });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(t->numFinalizedFrames() + t->numTentativeFrames(), 0);
    EXPECT_FALSE(t->hasSegments());
    d->processComplete(enrolmentVoice(16368, 25), std::nullopt, std::nullopt, true,
                       [&](std::int64_t done, std::int64_t total, std::int64_t chunk) {
                           ++calls;
                           // Progress counts the chunk's step of 6 * 8 * 160 = 7680 samples, not
                           // the longer input with look-ahead that the model was given.
                           EXPECT_EQ(done, 7680);
                           EXPECT_EQ(total, 16368);
                           EXPECT_EQ(chunk, 1);
                       });
    EXPECT_EQ(calls, 1);
}

TEST_F(SortformerEnrollmentTest, TheDebugLineGoesToStandardError) {
    auto config = SortformerConfig::defaultConfig();
    config.debugMode = true;
    auto d = ready(config);
    // Capturing starts after the diarizer is ready, so output from loading cannot mix in. Both
    // captures end before the checks, which lets a failure message reach the console.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    d->processComplete(enrolmentVoice(16680, 26), std::nullopt, std::nullopt, true, nullptr);
    const auto out = testing::internal::GetCapturedStdout();
    const auto err = testing::internal::GetCapturedStderr();
    // Standard output must stay completely empty, while standard error is only searched, as other
    // lines may appear there.
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("[DEBUG] Phase 2 complete: diarizerChunks=1, totalProbs="), std::string::npos);
}
