// Blank-span rescue: speech windows opening and closing spans, the look-up
// for text inside a span, the decode from fresh states and the splice of
// what it finds, end to end from a fake hub.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "tests/support/FakeHub.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/zuruduve/ASR/NemotronMultilingual/MultilingualTestKit.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualChunkPipeline.hpp"
#include "zuruduve/Repo.hpp"

using namespace multilingualtest;
using testsupport::LogCapture;
using testsupport::ScopedEnvironment;
using zuruduve::ASRError;

namespace {

using RescuePipeline = zuruduve::NemotronMultilingualChunkPipeline;
constexpr int kRescueBlank = Models::blankId;
// One speech window: 1280 samples are 80 ms at 16 kHz, the length of one frame in the timings
// below.
constexpr std::size_t kRescueWindow = 1280;

std::vector<float> rescueWindows(const std::vector<bool>& loud) { return Models::audio(loud); }

// The engine's settings are process-wide, so they are dropped before and after each test;
// otherwise a value read in one test would still hold in the next.
class MultilingualRescue : public testing::Test {
protected:
    void SetUp() override { zuruduve::NemotronMultilingualChunkEngine::forgetProcessSettings(); }
    void TearDown() override { zuruduve::NemotronMultilingualChunkEngine::forgetProcessSettings(); }
};

// The span bookkeeping alone: without an encoder a qualifying span is
// counted and not decoded.
struct RescueSpans {
    RescuePipeline engine;
    State state;
    DirectContext context;
    RescueSpans() {
        fillState(state, loadedSet("plain", {}), {});
        state.encoder.reset();
    }
    // The start is the frame number of the first window in the samples; later windows count up
    // from it.
    void feed(const std::vector<float>& samples, std::int64_t start) {
        engine.updateRescueSpans(context, state, samples, start);
    }
};

// The tokenizer of the set with id 9 as a comma.
std::shared_ptr<const zuruduve::NemotronMultilingualTokenizer> rescueTokenizer() {
    // Builds a JSON object from id to piece, as in {"0": "▁w0", "1": "▁w1"}, with the blank as the
    // last id. The "▁" marks a word start, so ids 1 and 2 decode to "w1 w2".
    std::string json = "{";
    for (int id = 0; id <= kRescueBlank; ++id) {
        const std::string piece = id == Models::deTag  ? "<de>"
                                  : id == Models::enTag ? "<en>"
                                  : id == 9             ? ","
                                  : id == kRescueBlank  ? "<blank>"
                                                        : "\u2581w" + std::to_string(id);
        json += (id ? ", \"" : "\"") + std::to_string(id) + "\": \"" + piece + "\"";
    }
    return std::make_shared<const zuruduve::NemotronMultilingualTokenizer>(
        zuruduve::Tokenizer::fromJson(json + "}", "test"), Models::config().langTagTokenIds);
}

// Stream slots (80 ms windows) 6, 7 and 8 are speech the stream decodes to
// blank; decoded again from fresh states, its rows (1 + the frame since the
// rescue's start) give the script's tokens.
Models::Options rescuePlan(const std::vector<std::tuple<int, int, int>>& entries) { return scriptedOptions(entries); }

// A manager with a scripted model set that records each partial text. The callback captures this
// object's address, so an instance must stay where it was built.
struct RescueStream {
    Manager manager;
    std::vector<std::string> partials;
    std::shared_ptr<PredictionLog> calls = std::make_shared<PredictionLog>();
    RescueStream(const LoadedSet& set, Manager::PredictionHook hook = {}) {
        install(manager, set, Fill{});
        // Done after the install, so that the tokenizer with the comma is the one in the state
        // when the audio starts.
        manager.withStreamState([](State& s) { s.tokenizer = rescueTokenizer(); });
        manager.setPartialCallback([this](const std::string& text) { partials.push_back(text); });
        // A hook passed by the test takes the place of the recording one; the calls member then
        // stays empty unless that hook writes to it.
        manager.setPredictionHook(hook ? std::move(hook) : recordingHook(calls));
    }
    // One chunk per call, so nothing is computed ahead.
    void play(const std::vector<float>& audio) {
        // Samples after the last whole chunk are not played. The 16 slots used by default make
        // exactly 8 chunks of two slots.
        for (std::size_t c = 0; c + Models::chunkSamples <= audio.size(); c += Models::chunkSamples)
            manager.process(std::span<const float>(audio.data() + c, Models::chunkSamples));
    }
    // Copies the state under the manager's own access. The copy still refers to the same arrays,
    // which lets a test compare array identity before and after a call.
    State snapshot() {
        State out;
        manager.withStreamState([&](State& s) { out = s; });
        return out;
    }
};

// Takes the numbers of the loud slots and leaves the others silent. A slot's number is also its
// stream frame, so slot 6 starts at 6 x 0.08 = 0.48 s.
std::vector<float> rescueSlots(const std::vector<int>& loudSlots, int slots = 16) {
    std::vector<bool> loud(static_cast<std::size_t>(slots), false);
    for (const int n : loudSlots) loud[static_cast<std::size_t>(n)] = true;
    return Models::audio(loud);
}

}  // namespace

// Letters, digits, a combining accent, a Chinese character and a fraction sign count as text. The
// word-start mark, punctuation, white space and symbols such as "+$" do not, alone or together.
TEST_F(MultilingualRescue, ContainsLexicalContentTable) {
    for (const auto& [text, lexical] : std::vector<std::pair<std::string, bool>>{
             {"", false}, {"\u2581", false}, {",.!?", false}, {" \t", false}, {"\u2581,", false}, {"+$", false},
             {"a", true}, {"\u2581w1", true}, {"7", true}, {"\u0301", true}, {"\u4e2d", true}, {"\u00bd", true}})
        EXPECT_EQ(RescuePipeline::containsLexicalContent(text), lexical) << text;
}

TEST_F(MultilingualRescue, WindowsOpenExtendAndCloseSpans) {
    RescueSpans r;
    // One sample short of a window: it is neither judged as speech nor kept as pre-roll.
    r.feed(std::vector<float>(1279, 0.3f), 0);
    EXPECT_FALSE(r.state.rescueSpanOpen);
    EXPECT_TRUE(r.state.rescuePreRollTail.empty() && r.state.rescueSpanAudio.empty());
    {
        // 3000 samples: two windows, the last 440 samples ignored.
        RescueSpans two;
        std::vector<float> samples = rescueWindows({true, true});
        samples.resize(3000, 0.5f);
        // The windows are frames 7 and 8, which gives the start and last speech frame below. The
        // span's audio holds just these two, as nothing came before them to serve as pre-roll.
        two.feed(samples, 7);
        EXPECT_TRUE(two.state.rescueSpanOpen);
        EXPECT_EQ(two.state.rescueSpanStartFrame, 7);
        EXPECT_EQ(two.state.rescueSpanLastSpeechFrame, 8);
        EXPECT_EQ(two.state.rescueSpanSpeechWindows, 2);
        EXPECT_EQ(two.state.rescueSpanAudio.size(), 2 * kRescueWindow);
    }
    // Four silent windows leave three of pre-roll; speech, then two silent windows close.
    r.feed(rescueWindows({false, false, false, false, true}), 10);
    // Frames 10 to 13 are silent and 14 is speech. The pre-roll is capped at three windows, so
    // frame 10 has dropped out, and the span's audio is 3 + 1 = 4 windows. The start frame is that
    // of the speech, not of the pre-roll.
    EXPECT_EQ(r.state.rescuePreRollTail.size(), 3 * kRescueWindow);
    EXPECT_EQ(r.state.rescueSpanPreRollFrames, 3);
    EXPECT_EQ(r.state.rescueSpanStartFrame, 14);
    EXPECT_EQ(r.state.rescueSpanAudio.size(), 4 * kRescueWindow);
    r.feed(rescueWindows({false, false}), 15);
    EXPECT_FALSE(r.state.rescueSpanOpen);
    EXPECT_EQ(r.state.detectedBlankSpanCount, 0);  // one speech window is no rescue
    EXPECT_TRUE(r.state.rescuePreRollTail.empty() && r.state.rescueSpanAudio.empty());
    EXPECT_EQ(r.state.rescueSpanStartFrame, 14);  // kept until the next span opens

    // Speech right after the close has no pre-roll; two speech windows qualify.
    r.feed(rescueWindows({true, false, true, false, false}), 17);
    EXPECT_EQ(r.state.rescueSpanPreRollFrames, 0);
    EXPECT_EQ(r.state.rescueSpanStartFrame, 17);
    EXPECT_EQ(r.state.rescueSpanLastSpeechFrame, 19);
    EXPECT_EQ(r.state.detectedBlankSpanCount, 1);
    EXPECT_FALSE(r.state.rescueSpanOpen);
}

// Text the stream already has near a span means there is nothing to recover. Both ends of the
// interval count as inside, and only lexical tokens matter: a comma or a bare word-start mark
// within it does not stop the rescue.
TEST_F(MultilingualRescue, TextInsideTheIntervalPreventsTheRescueAtBothEnds) {
    // The span: speech at frames 20 and 21, closed at 23; the interval runs from 19 to 26 (x 0.08 s).
    for (const auto& [frame, token, counted] : std::vector<std::tuple<int, std::string, bool>>{
             {19, "\u2581w1", false}, {26, "\u2581w1", false}, {21, "7", false}, {18, "\u2581w1", true},
             {27, "\u2581w1", true}, {21, ",", true}, {20, "\u2581", true}}) {
        RescueSpans r;
        // Same scale as the spans, 0.08 s a frame: frame 19 gives 1.52 s and blocks the rescue,
        // frame 18 gives 1.44 s and does not.
        const double start = frame * 0.08;
        r.state.accumulatedTokenTimings.push_back({token, 1, start, start + 0.08, 1.0f});
        r.feed(rescueWindows({true, true, false, false}), 20);
        EXPECT_EQ(r.state.detectedBlankSpanCount, counted ? 1 : 0) << frame << " " << token;
    }
}

TEST_F(MultilingualRescue, ASpanLongerThanFifteenSecondsIsNeverDecoded) {
    RescueSpans r;
    // 240000 samples are 15 s, or 187.5 windows. The extra window makes 188 whole ones, 240640
    // samples, which is the first whole window count past the limit. On overflow the collected
    // audio is dropped while the span stays open.
    r.feed(std::vector<float>(240000 + kRescueWindow, 0.3f), 0);
    EXPECT_TRUE(r.state.rescueSpanOverflowed);
    EXPECT_TRUE(r.state.rescueSpanAudio.empty());
    // More speech does not restart the collection. The two silent windows then close the span,
    // which clears the overflow mark for the next one but counts nothing, however many speech
    // windows there were.
    r.feed(rescueWindows({true, false, false}), 200);
    EXPECT_FALSE(r.state.rescueSpanOpen);
    EXPECT_FALSE(r.state.rescueSpanOverflowed);
    EXPECT_EQ(r.state.detectedBlankSpanCount, 0);
}

// Each case plays 16 slots with speech at 6 to 8 that only the rescue can decode, and differs in
// what the stream holds around it. The second silent slot, 10, closes the span while chunk 5 is
// processed, so the splice happens in the middle of the stream.
TEST_F(MultilingualRescue, RescuedTokensAreSplicedAtTheirTimeWithOneCallback) {
    struct Case {
        // The starts are in seconds and leave out language tags, which get an id but no timing:
        // "mid" has three ids and two starts.
        std::string name;
        std::vector<int> loud;
        Models::Options plan;
        std::vector<std::int64_t> ids;
        std::vector<double> starts;
        std::string line;
        std::vector<std::string> partials;
    };
    // A script entry is row, previous token, new token. In "empty" the rescue starts at frame 3,
    // so row 4 is its frame 3 and stream frame 6, 0.48 s. Its length is frames 3 to 10, eight
    // windows or 0.64 s. In "mid" and "end" slots 2 and 3 close the one-window span of slot 1,
    // which leaves slots 4 and 5 as pre-roll: start at frame 4, seven windows, 0.56 s. The last
    // entry of "end" needs 1 as the previous token, so it also proves that the stream's last token
    // is put back.
    const std::vector<Case> cases{
        // Nothing else in the stream: inserted at index 0. Three silent windows of pre-roll: the rescue starts at frame 3.
        {"empty", {6, 7, 8}, rescuePlan({{4, kRescueBlank, 2}}), {2}, {0.48},
         "Blank-span rescue recovered 1 token(s) from a 0.64s span at frame 3", {"w2"}},
        // A tag, then a comma inside the span (no text): the rescue lands after the tag, before the comma.
        {"mid", {1, 6, 7, 8}, rescuePlan({{2, kRescueBlank, Models::enTag}, {9, Models::enTag, 9}, {3, kRescueBlank, 2}}),
         {Models::enTag, 2, 9}, {0.48, 0.64},
         "Blank-span rescue recovered 1 token(s) from a 0.56s span at frame 4", {"", ",", "w2,"}},
        // Text before the span and after it: appended in between.
        {"end", {1, 6, 7, 8, 13}, rescuePlan({{2, kRescueBlank, 1}, {3, kRescueBlank, 2}, {14, 1, 5}}), {1, 2, 5},
         {0.08, 0.48, 1.04}, "Blank-span rescue recovered 1 token(s) from a 0.56s span at frame 4",
         {"w1", "w1 w2", "w1 w2 w5"}},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        RescueStream s(loadedSet("rescue-" + c.name, c.plan));
        s.play(rescueSlots(c.loud));
        const State after = s.snapshot();
        EXPECT_EQ(after.accumulatedTokenIds, c.ids) << c.name;
        std::vector<double> starts;
        // Rounded to hundredths because multiples of 0.08 are not exact in binary, and the vectors
        // are compared with ==.
        for (const auto& t : after.accumulatedTokenTimings) starts.push_back(std::round(t.startTime * 100) / 100);
        EXPECT_EQ(starts, c.starts) << c.name;
        EXPECT_TRUE(logs.contains(c.line)) << c.name;
        EXPECT_EQ(after.detectedBlankSpanCount, 1) << c.name;
        EXPECT_EQ(after.blankRescueCount, 1) << c.name;
        // The rescue's own chunks report nothing; the splice reports the whole text once.
        EXPECT_EQ(s.partials, c.partials) << c.name;
        // Decoded from the spliced ids before the finish below, which must return the same text.
        const std::string spliced = after.tokenizer->decode(after.accumulatedTokenIds).text;
        EXPECT_FALSE(after.inBlankRescue);
        // 16 frames and 8 chunks are the stream's own. The rescue runs chunks through the same
        // state, and these counters must not include them.
        EXPECT_EQ(after.absoluteFrameBase, 16);
        EXPECT_EQ(after.processedChunks, 8);
        EXPECT_EQ(after.chunkCount, 8);
        EXPECT_EQ(s.manager.finish(), spliced) << c.name;
    }
}

// The rescue does decode a comma at its row 3, stream frame 6, but a result without text is thrown
// away whole: the ids, timings and partials stay those of the stream. The span still counts as
// detected, though not as rescued.
TEST_F(MultilingualRescue, ARescueOfPunctuationOnlyChangesNothing) {
    LogCapture logs;
    RescueStream s(loadedSet("rescue-comma", rescuePlan({{2, kRescueBlank, 1}, {3, kRescueBlank, 9}})));
    s.play(rescueSlots({1, 6, 7, 8}));
    const State after = s.snapshot();
    EXPECT_EQ(after.accumulatedTokenIds, (std::vector<std::int64_t>{1}));
    EXPECT_EQ(after.accumulatedTokenTimings.size(), 1u);
    EXPECT_TRUE(logs.contains("Blank-span rescue found no lexical content in a 0.56s span at frame 4"));
    EXPECT_EQ(after.detectedBlankSpanCount, 1);
    EXPECT_EQ(after.blankRescueCount, 0);
    EXPECT_EQ(s.partials, (std::vector<std::string>{"w1"}));
}

TEST_F(MultilingualRescue, ARescuedTokenAfterTheSpanIsPulledBackToItsEnd) {
    // A faint burst in the closing window: silent by loudness, heard by the encoder.
    std::vector<float> audio = rescueSlots({6, 7, 8});
    // Slot 10 is the second silent window after the speech, the one that closes the span, so the
    // burst is part of the rescued audio.
    const std::size_t burst = 10 * kRescueWindow + 400;
    for (std::size_t i = 0; i < 480; ++i)
        audio[burst + i] = 0.005f * static_cast<float>(std::sin(2.0 * M_PI * 4000.0 * static_cast<double>(i) / 16000.0));
    double sum = 0;
    for (std::size_t i = 10 * kRescueWindow; i < 11 * kRescueWindow; ++i) sum += audio[i] * audio[i];
    // Guards the premise of the test. 480 of 1280 samples of a sine with peak 0.005 give about
    // 0.0022; a window judged as speech would keep the span open.
    ASSERT_LT(std::sqrt(sum / kRescueWindow), 0.0025);
    // Rescue frame 7 (stream frame 10) after the rescued w2: w3.
    RescueStream s(loadedSet("rescue-late", rescuePlan({{4, kRescueBlank, 2}, {8, 2, 3}})));
    s.play(audio);
    const State after = s.snapshot();
    ASSERT_EQ(after.accumulatedTokenIds, (std::vector<std::int64_t>{2, 3}));
    // The rescue starts at frame 3, so its frame 7 is stream frame 10, 0.80 s. The last speech
    // window is frame 8 and ends at 0.72 s, so w3 is moved back to there with its length of 0.08 s
    // kept.
    EXPECT_NEAR(after.accumulatedTokenTimings[1].startTime, 0.72, 1e-9);
    EXPECT_NEAR(after.accumulatedTokenTimings[1].endTime, 0.80, 1e-9);
    EXPECT_NEAR(after.accumulatedTokenTimings[0].startTime, 0.48, 1e-9);
}

TEST_F(MultilingualRescue, AFailingRescueLeavesNoResidue) {
    // The stream's chunks 0 to 5 run the encoder six times; the rescue's third chunk fails.
    auto calls = std::make_shared<PredictionLog>();
    auto inner = recordingHook(calls);
    // Shared, so that each copy of the hook counts on the same number.
    auto encoders = std::make_shared<int>(0);
    RescueStream s(loadedSet("rescue-end", rescuePlan({{2, kRescueBlank, 1}, {3, kRescueBlank, 2}, {14, 1, 5}})),
                   [=](std::string_view n, const ml::MLModel& m, const ml::MLFeatureProvider& in, const ml::MLState* st,
                       const ml::MLPredictionOptions& o, ml::MLDictionaryFeatureProvider& r) {
                       // Calls 0 to 5 belong to the stream and 6 to 8 to the rescue, so this is
                       // the rescue's third chunk. By then its second chunk, frames 6 and 7, has
                       // produced w2, which gives the failure something to leave behind.
                       if (n == "encoder" && (*encoders)++ == 8) throw ASRError::processingFailed("scripted failure");
                       inner(n, m, in, st, o, r);
                   });
    const auto audio = rescueSlots({1, 6, 7, 8, 13});
    const std::size_t C = Models::chunkSamples;
    // Slots 0 to 9: the span is open with one silent window behind it. The next chunk brings slot
    // 10, which closes it and starts the rescue.
    s.play(std::vector<float>(audio.begin(), audio.begin() + 5 * C));
    const State before = s.snapshot();
    try {
        s.manager.process(std::span<const float>(audio.data() + 5 * C, C));
        ADD_FAILURE() << "the rescue did not fail";
    } catch (const ASRError& e) {
        // The error reaches the caller of process unchanged; it is not swallowed to save the
        // stream.
        EXPECT_EQ(std::string(e.what()), "ASR processing failed: scripted failure");
    }
    const State after = s.snapshot();
    EXPECT_EQ(after.accumulatedTokenIds, (std::vector<std::int64_t>{1}));  // w2 of the rescue's second chunk is gone
    EXPECT_EQ(after.accumulatedTokenTimings.size(), 1u);
    // Six chunks of two frames: the chunk that set off the rescue was complete before the failure
    // and remains counted.
    EXPECT_EQ(after.absoluteFrameBase, 12);
    EXPECT_EQ(after.chunkCount, 6);
    EXPECT_EQ(after.processedChunks, 6);
    EXPECT_FALSE(after.inBlankRescue);
    // The rescue had moved on to w2; the stream must go on from its own last token, w1.
    EXPECT_EQ(after.lastToken, 1);
    EXPECT_TRUE(after.partialCallback != nullptr);
    EXPECT_FALSE(after.rescueSpanOpen);
    // The count goes up when the span qualifies, before the decode, so a failed rescue is detected
    // but not rescued.
    EXPECT_EQ(after.detectedBlankSpanCount, 1);
    EXPECT_EQ(after.blankRescueCount, 0);
    // The rescue decodes with fresh states of its own. Finding the same array as before the call
    // shows that the stream's state was put back and not overwritten.
    EXPECT_TRUE(after.hState->sameArray(*before.hState));
    EXPECT_EQ(s.partials, (std::vector<std::string>{"w1"}));
}

// The rescue silences the callback while it decodes. Putting the old one back blindly afterwards
// would undo a change made in the meantime, whether a new callback or none.
TEST_F(MultilingualRescue, ACallbackSetDuringTheRescueIsKept) {
    // The stream's chunks 0 to 5 run the encoder six times; the seventh call is
    // the rescue's first, and there the caller replaces or removes the callback.
    for (const bool remove : {false, true}) {
        // The hook has to exist before the manager does, so it reaches the manager through this
        // holder, which is filled once the stream is built and before any audio is played.
        auto manager = std::make_shared<Manager*>(nullptr);
        auto encoders = std::make_shared<int>(0);
        auto replaced = std::make_shared<std::vector<std::string>>();
        auto inner = recordingHook(std::make_shared<PredictionLog>());
        RescueStream s(loadedSet("rescue-empty", rescuePlan({{4, kRescueBlank, 2}})),
                       [=](std::string_view n, const ml::MLModel& m, const ml::MLFeatureProvider& in,
                           const ml::MLState* st, const ml::MLPredictionOptions& o, ml::MLDictionaryFeatureProvider& r) {
                           // The change is made while process is still running, in the middle of
                           // the rescue.
                           if (n == "encoder" && (*encoders)++ == 6) {
                               if (remove)
                                   (*manager)->setPartialCallback(nullptr);
                               else
                                   (*manager)->setPartialCallback(
                                       [replaced](const std::string& text) { replaced->push_back(text); });
                           }
                           inner(n, m, in, st, o, r);
                       });
        *manager = &s.manager;
        s.play(rescueSlots({6, 7, 8}));
        const State after = s.snapshot();
        ASSERT_EQ(after.blankRescueCount, 1) << remove;
        EXPECT_EQ(after.accumulatedTokenIds, (std::vector<std::int64_t>{2})) << remove;
        // The splice reports through the callback the caller left, and the old one hears nothing.
        EXPECT_TRUE(s.partials.empty()) << remove;
        // The stream itself decodes only blanks here, so the one report is the splice's "w2", and
        // with the callback removed there is none.
        EXPECT_EQ(*replaced, remove ? std::vector<std::string>{} : std::vector<std::string>{"w2"}) << remove;
        EXPECT_EQ(after.partialCallback == nullptr, remove);
    }
}

namespace {

// Binary mode, so that the model files are served byte for byte.
std::string rescueRead(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST_F(MultilingualRescue, ABlankSpanOfADownloadedSetIsRescuedAndSpliced) {
    namespace fs = std::filesystem;
    testsupport::FakeHub hub;
    // Points downloads at the fake hub for the length of the test.
    ScopedEnvironment registry("REGISTRY_URL", hub.baseURL());
    testsupport::TempDirectory source("ml-rescue-src"), base("ml-rescue-base");
    const std::string repo = zuruduve::Repo(zuruduve::Repo::nemotronMultilingual).remotePath();
    Models::Options o = rescuePlan({{2, kRescueBlank, 1}, {3, kRescueBlank, 2}, {14, 1, 5}});
    o.jointBatched = true;
    const fs::path folder = Models::writeSet(source / "v", o);
    // The files are served under the folder that the request for "de" at 560 ms looks in. Only the
    // path says 560 ms; the set keeps its own chunk size, which the loop below uses.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            hub.addFile(repo, "latin/560ms/" + fs::relative(entry.path(), folder).generic_string(), rescueRead(entry.path()));

    LogCapture logs;
    Manager manager;
    manager.loadModels(Manager::downloadVariant("de", 560, base.path()));
    std::vector<std::string> partials;
    manager.setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    const auto audio = rescueSlots({1, 6, 7, 8, 13});
    // Relies on the audio being a whole number of chunks, here 16 slots or 8 chunks; a shorter
    // last piece would make the span reach past the end.
    for (std::size_t c = 0; c < audio.size(); c += Models::chunkSamples)
        manager.process(std::span<const float>(audio.data() + c, Models::chunkSamples));
    const auto result = manager.finishWithTokenTimings();
    EXPECT_EQ(result.text, "w1 w2 w5");
    ASSERT_EQ(result.timings.size(), 3u);
    EXPECT_NEAR(result.timings[1].startTime, 0.48, 1e-9);
    EXPECT_EQ(manager.detectedBlankSpanCount(), 1);
    EXPECT_EQ(manager.blankRescueCount(), 1);
    // The set has the batched joint, so the stream must have decoded some windows through it, with
    // the rescue working alongside.
    EXPECT_GT(manager.specWindowsTotal(), 0);
    EXPECT_TRUE(logs.contains("Blank-span rescue recovered 1 token(s) from a 0.56s span at frame 4"));
    EXPECT_EQ(partials, (std::vector<std::string>{"w1", "w1 w2", "w1 w2 w5"}));
}

TEST_F(MultilingualRescue, TheRescueStartsFromTheForcedPrefixAndGivesTheStreamItsStatesBack) {
    // With the prefix forced, every fresh start feeds the English tag first.
    for (const bool stateful : {false, true}) {
        // The previous token in the first two entries is the English tag, not the blank. The w2
        // entry can therefore only match if the rescue's fresh states were fed the prefix too, and
        // the w5 entry only if the stream got its own last token, w1, back.
        Models::Options o = rescuePlan({{2, Models::enTag, 1}, {3, Models::enTag, 2}, {14, 1, 5}});
        o.stateful = stateful;
        RescueStream s(loadedSet(stateful ? "rescue-prefix-stateful" : "rescue-prefix", o));
        s.manager.setLanguage("en");
        s.manager.setForcedPrefix(true);
        s.play(rescueSlots({1, 6, 7, 8, 13}));
        const State after = s.snapshot();
        // The forced tag primes the decoder but is not part of the output, so no tag id appears.
        EXPECT_EQ(after.accumulatedTokenIds, (std::vector<std::int64_t>{1, 2, 5})) << stateful;
        EXPECT_EQ(after.blankRescueCount, 1) << stateful;
        EXPECT_EQ(after.lastToken, 5) << stateful;
        EXPECT_EQ(s.manager.finish(), "w1 w2 w5") << stateful;
    }
}
