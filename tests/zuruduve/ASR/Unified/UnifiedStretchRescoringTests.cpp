// Rescoring finished 15 s stretches of the unified streaming transcript with
// a recording stand-in for the vocabulary boosting session.
#include <gtest/gtest.h>

#include "tests/support/RandomValues.hpp"
#include "tests/support/StreamingAsrModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "tests/support/UnifiedModels.hpp"
#include "zuruduve/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"

using namespace zuruduve;
using testsupport::UnifiedModels;
namespace fs = std::filesystem;

namespace {

struct Call {
    std::string text;
    std::vector<TokenTiming> timings;
    std::size_t audio;
};

// Records each stretch and answers with `answer(text)`.
struct RecordingSession {
    std::vector<Call> calls;
    // The default answer comes back in brackets and without a leading space, so a transcript shows
    // which part was rescored and the tests can see the space being restored.
    std::function<std::optional<std::string>(const std::string&)> answer = [](const std::string& t) {
        return std::optional<std::string>("[" + t + "]");
    };
    // The returned function holds a pointer to this object, so the session has to outlive the
    // manager. It reads `answer` at each call, so a test may replace the answer before or after
    // configuring.
    StreamingUnifiedAsrManager::StretchRescorer rescorer() {
        return [this](const std::string& text, const std::vector<TokenTiming>& timings, const std::vector<float>& audio) {
            calls.push_back({text, timings, audio.size()});
            return answer(text);
        };
    }
};

struct StretchTest : ::testing::Test {
    testsupport::TempDirectory tmp;
    const UnifiedConfig config = UnifiedConfig::standard(13, 13);
    RecordingSession session;
    std::vector<std::string> partials;

    std::unique_ptr<StreamingUnifiedAsrManager> make(const std::map<int, std::string>& pieces = {},
                                                     const std::vector<int>& omit = {}) {
        const auto folder = UnifiedModels::writeStreamingSet(tmp / "set", config);
        // The written set comes with a vocabulary of its own; this overwrites it and therefore has
        // to happen before loadModels reads the folder.
        if (!pieces.empty() || !omit.empty())
            testsupport::StreamingAsrModels::writeVocabulary(folder / "vocab.json", UnifiedModels::blankId + 1, pieces,
                                                             omit);
        ml::MLModelConfiguration cpu;
        cpu.computeUnits = ml::MLComputeUnits::cpuOnly;
        auto m = std::make_unique<StreamingUnifiedAsrManager>(cpu, config);
        m->loadModels(folder);
        m->setPartialTranscriptCallback([this](const std::string& t) { partials.push_back(t); });
        return m;
    }
    static void feed(StreamingUnifiedAsrManager& m, std::int64_t samples) {
        m.appendSamples(testsupport::randomValues(static_cast<std::size_t>(samples), 11, 0.1f));
        m.processBufferedAudio();
    }
};

std::string joined(const std::vector<TokenTiming>& t) {
    std::string s;
    for (const auto& x : t) s += x.token;
    return s;
}

}  // namespace

TEST_F(StretchTest, TwentySecondsAreCutBeforeTheLastWord) {
    auto m = make();
    m->configureStretchRescorer(session.rescorer(), 3);
    EXPECT_TRUE(m->vocabularyBoostingEnabled());
    // 20 s at 16 kHz, above the 15 s a stretch needs. All of it arrives at once and goes out in
    // one call instead of being cut at 15 s.
    feed(*m, 320000);
    ASSERT_EQ(session.calls.size(), 1u);
    const auto& call = session.calls[0];
    // The last window ends at 316160 samples (frame 247): frames 0 ... 233
    // are decoded and the word of frame 233 stays pending.
    ASSERT_EQ(call.timings.size(), 233u);
    EXPECT_EQ(call.text, joined(call.timings));
    EXPECT_EQ(call.text.rfind(" w0 w1", 0), 0u);
    // The word at index 232 starts at 232 × 0.08 = 18.56 s. The first stretch starts at sample 0,
    // so its local times equal the global ones.
    EXPECT_DOUBLE_EQ(call.timings.back().startTime, 232 * 0.08);
    EXPECT_EQ(call.audio, 320000u);
    // The text began with a space, so the committed text gets one back.
    EXPECT_EQ(m->rescoredTranscript(), " [" + call.text + "]");
    // The transcript: the committed text, then the pending word.
    EXPECT_EQ(m->getPartialTranscript().rfind("[" + call.text + "]", 0), 0u);
    // Audio is kept from 1 s before the pending word (frame 233 at 18.64 s).
    EXPECT_EQ(m->vocabAudioGlobalStart(), 282240);
    EXPECT_EQ(m->vocabAudioSampleCount(), 320000u - 282240u);
    // The rescored text changed: the last partial is the new transcript.
    EXPECT_EQ(partials.back(), m->getPartialTranscript());

    // finish commits everything left, including the look-ahead frames.
    const std::string text = m->finish();
    ASSERT_EQ(session.calls.size(), 2u);
    // 320000 samples are 250 frames, of which 233 were committed, so 17 remain.
    EXPECT_EQ(session.calls[1].timings.size(), 250u - 233u);
    // Times are relative to the kept audio, which starts at 282240 / 16000 = 17.64 s: 18.64 −
    // 17.64 = 1.0 s.
    EXPECT_NEAR(session.calls[1].timings.front().startTime, 1.0, 1e-9);
    EXPECT_EQ(text, m->getPartialTranscript());
    EXPECT_EQ(m->vocabAudioSampleCount(), 0u);
}

TEST_F(StretchTest, TenSecondsCommitNothingAndASingleTokenIsForcedAtFinish) {
    auto m = make();
    m->configureStretchRescorer(session.rescorer(), 1);
    feed(*m, 160000);
    EXPECT_TRUE(session.calls.empty());
    EXPECT_EQ(m->rescoredTranscript(), "");
    EXPECT_EQ(m->getPartialTranscript().rfind("w0 w1 w2", 0), 0u);

    auto one = make();
    one->configureStretchRescorer(session.rescorer(), 1);
    one->appendSamples(std::vector<float>(1280, 0.0f));
    // One frame gives one word and no later word start to cut before, so the forced cut in finish
    // is what commits it. The space restored in front of the bracket is missing from the
    // transcript; the one inside stays.
    EXPECT_EQ(one->finish(), "[ w0]");
    ASSERT_EQ(session.calls.size(), 1u);
    EXPECT_EQ(session.calls[0].text, " w0");
}

TEST_F(StretchTest, TheLeadingSpaceIsRestoredAndTheCallbackRunsOnlyOnChange) {
    auto m = make();
    // The answer loses its first character, the leading space, so the equality below holds only if
    // the manager puts it back.
    session.answer = [](const std::string& t) { return std::optional<std::string>(t.substr(1) + "!"); };
    m->configureStretchRescorer(session.rescorer(), 1);
    feed(*m, 320000);
    ASSERT_EQ(session.calls.size(), 1u);
    EXPECT_EQ(m->rescoredTranscript(), session.calls[0].text + "!");
    const std::size_t changed = partials.size();

    partials.clear();
    RecordingSession same;
    same.answer = [](const std::string& t) { return std::optional<std::string>(t); };
    auto n = make();
    n->setPartialTranscriptCallback([this](const std::string& t) { partials.push_back(t); });
    n->configureStretchRescorer(same.rescorer(), 1);
    feed(*n, 320000);
    ASSERT_EQ(same.calls.size(), 1u);
    // Same audio, same decoded partials: the unchanged answer saves exactly the one callback that
    // followed the rescoring.
    EXPECT_EQ(partials.size() + 1, changed);
}

TEST_F(StretchTest, ConfiguringMidStreamKeepsTheTextAndSkipsRescoringEarlierAudio) {
    auto m = make();
    feed(*m, 80000);
    const std::string before = m->getPartialTranscript();
    ASSERT_FALSE(before.empty());
    m->configureStretchRescorer(session.rescorer(), 1);
    // The 5 s fed before were not kept, so the stretch audio starts at sample 80000.
    EXPECT_EQ(m->vocabAudioGlobalStart(), 80000);
    EXPECT_EQ(m->rescoredTranscript().substr(1), before);
    EXPECT_EQ(m->getPartialTranscript(), before);
    feed(*m, 320000);
    // The first stretch holds tokens of audio from before the configuration: committed as decoded.
    EXPECT_TRUE(session.calls.empty());
    // The 1 stands for the leading space, which the committed text has and the transcript lacks.
    EXPECT_GT(m->rescoredTranscript().size(), before.size() + 1);
    EXPECT_EQ(m->getPartialTranscript().rfind(before, 0), 0u);
}

TEST_F(StretchTest, SilenceKeepsOneWindowOfStretchAudio) {
    // No token has a piece: nothing is pending.
    std::vector<int> omit;
    for (int id = 0; id < UnifiedModels::blankId; ++id) omit.push_back(id);
    auto m = make({{UnifiedModels::blankId, "<blank>"}}, omit);
    m->configureStretchRescorer(session.rescorer(), 1);
    feed(*m, 320000);
    // 122880 samples are 7.68 s, or 96 frames of 1280. No word is pending that would mark a place
    // to cut, so without this limit the buffer would grow with the stream.
    EXPECT_EQ(m->vocabAudioSampleCount(), 122880u);
    EXPECT_EQ(m->vocabAudioGlobalStart(), 320000 - 122880);
    EXPECT_TRUE(session.calls.empty());
}

TEST_F(StretchTest, AStretchWithoutWordBoundariesIsCommittedAtThirtySeconds) {
    // Pieces without a word start: one endless word.
    std::map<int, std::string> pieces{{UnifiedModels::blankId, "<blank>"}};
    for (int id = 0; id < UnifiedModels::blankId; ++id) pieces[id] = "x";
    auto m = make(pieces);
    m->configureStretchRescorer(session.rescorer(), 1);
    feed(*m, 320000);
    // At 20 s there is still no word start to cut at, and the stretch waits instead of splitting
    // the word.
    EXPECT_TRUE(session.calls.empty());
    feed(*m, 160000);
    ASSERT_EQ(session.calls.size(), 1u);
    EXPECT_EQ(session.calls[0].audio, 480000u);
    EXPECT_EQ(m->vocabAudioSampleCount(), 0u);
    EXPECT_EQ(m->rescoredTranscript(), "[" + session.calls[0].text + "]");
}

TEST(StretchCut, WordBoundariesAndLocalTimings) {
    const auto t = [](const char* s, double start) { return TokenTiming{s, 0, start, start + 0.08, 1.0f}; };
    const std::vector<TokenTiming> words{t(" a", 1.0), t("b", 1.08), t(" c", 1.16), t("d", 1.24)};
    // The last word starts at index 2 with " c", so two tokens go out and " c" and "d" stay.
    EXPECT_EQ(StreamingUnifiedAsrManager::vocabSegmentCut(words, false), 2u);
    EXPECT_EQ(StreamingUnifiedAsrManager::vocabSegmentCut(words, true), 4u);
    EXPECT_EQ(StreamingUnifiedAsrManager::vocabSegmentCut({t(" a", 0), t("b", 0.08)}, false), std::nullopt);
    // Even a forced cut has nothing to take from an empty stretch.
    EXPECT_EQ(StreamingUnifiedAsrManager::vocabSegmentCut({}, true), std::nullopt);
    // Local times count from 1.1 s. "b" runs from 1.08 to 1.16 but is dropped, since the start
    // decides; " c" moves to 1.16 − 1.1 = 0.06 and "d" ends at 1.32 − 1.1 = 0.22.
    const auto local = StreamingUnifiedAsrManager::segmentLocalTimings(words, 1.1);
    ASSERT_EQ(local.size(), 2u);
    EXPECT_NEAR(local[0].startTime, 0.06, 1e-12);
    EXPECT_NEAR(local[1].endTime, 0.22, 1e-12);
}
