// Speculative blank skipping: windows of K frames scored by one decoder and
// one batched joint call, hits drained through the per-frame paths, and the
// same result as the frame-by-frame loop with fewer predictions.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/accel/Half.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/zuruduve/ASR/NemotronMultilingual/MultilingualTestKit.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualChunkPipeline.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronVocabularyBias.hpp"

using namespace multilingualtest;
using testsupport::ScopedEnvironment;
using zuruduve::ASRError;
using ml::MLMultiArray;
using ml::MLMultiArrayDataType;

namespace {

using SkipPipeline = zuruduve::NemotronMultilingualChunkPipeline;
// Rows and fed tokens that a script does not list score blank highest, so the tests below use rows
// from 20 up as silence and row 5 as the frame that speaks.
constexpr int kSkipBlank = Models::blankId;
// The names skipStream counts as decoding work. Calls to other models, such as the encoder, stay
// out of the comparison between the two loops.
const std::set<std::string> kSkipStepModels{"decoder", "joint", "decoderJoint", "decoderJointArgmax",
                                            "decoderJointNoEncProj", "jointNoEncProjBatched"};

// A set of K = 8 whose script gives `token` at frames of row `row`, after
// the tokens fed in turn (blank first).
Models::Options skipOptions(const std::vector<std::tuple<int, int, int>>& entries, int K = 8) {
    // An entry reads row, last token fed, token given. {5, blank, 3} followed by {5, 3, 4} makes
    // one frame of row 5 give 3, then 4, then blank, because nothing is listed for row 5 after 4.
    return scriptedOptions(entries, K);
}

// Names the models a state gets. The batched joint is what the windows need. The argmax model is
// optional, because its presence changes which path drains a hit. Tests that want another path set
// its flag on the returned value.
Fill skipFill(bool decoderJointArgmax = false) {
    Fill f;
    f.jointNoEncProjBatched = true;
    f.decoderJointArgmax = decoderJointArgmax;
    f.buffers = true;
    return f;
}

// What the hook saw: the step models called, and for every batched joint
// call element 0 of each window row.
struct SkipLog {
    // In call order and without the encoder, so an empty list means that no decoding step was
    // started.
    std::vector<std::string> steps;
    std::vector<std::vector<float>> windows;
    std::vector<float> zeroRowSums;  // sum of |x| over the rows the window did not fill
};

// Runs every prediction; the encoder's outputs become T frames of `rows`
// (channel 0 of "encoded", element 0 of each "encoder_proj" frame) in the
// given projected width and type.
Manager::PredictionHook skipHook(std::shared_ptr<SkipLog> log, std::vector<int> rows, std::int64_t width = 640,
                                 bool halfProj = false) {
    // Captures by value: the rows are copied into the hook, while the log is a shared pointer, so
    // the test reads what the hook wrote.
    return [=](std::string_view name, const ml::MLModel& m, const ml::MLFeatureProvider& in, const ml::MLState* st,
               const ml::MLPredictionOptions& o, ml::MLDictionaryFeatureProvider& r) {
        // The window is read from the input, before the model runs. Element 0 of a projected frame
        // is its row number, which makes the recorded list show which frames the window held and
        // where its padding begins.
        if (name == "jointNoEncProjBatched") {
            const MLMultiArray batch = *in.featureValue("encoder_proj")->multiArrayPointer();
            std::vector<float> firsts;
            for (std::int64_t i = 0; i < batch.shape()[1]; ++i) firsts.push_back(static_cast<float>(batch.value({0, i, 0})));
            log->windows.push_back(firsts);
        }
        // Logged before the prediction, so a step that throws still appears in the list.
        if (name != "encoder") log->steps.emplace_back(name);
        if (st)
            m.predict(in, *st, o, r);
        else
            m.predict(in, o, r);
        // The encoder has really run at this point. Its outputs are then replaced, so frame count
        // and content come from `rows` and not from the audio.
        if (name != "encoder") return;
        const auto T = static_cast<std::int64_t>(rows.size());
        // The two outputs are laid out differently: "encoded" is channels by frames,
        // "encoder_proj" is frames by width. Both carry the same row number for a frame, so a hit
        // found by the batched joint and a drain step reading the other output follow the same
        // script row.
        MLMultiArray encoded({1, Models::encoderDim, T}, MLMultiArrayDataType::Float32);
        MLMultiArray proj({1, T, width}, halfProj ? MLMultiArrayDataType::Float16 : MLMultiArrayDataType::Float32);
        for (std::int64_t t = 0; t < T; ++t) {
            encoded.setValue({0, 0, t}, rows[static_cast<std::size_t>(t)]);
            proj.setValue({0, t, 0}, rows[static_cast<std::size_t>(t)]);
        }
        r.set("encoded", encoded);
        r.set("encoder_proj", proj);
    };
}

// One state and one engine driven directly, without a Manager, so a test can preset counters, swap
// models between chunks and inspect the state after a throw. `log` is declared first because the
// constructor body hands it to the default hook.
struct SkipRun {
    std::shared_ptr<SkipLog> log = std::make_shared<SkipLog>();
    SkipPipeline engine;
    State state;
    std::unique_ptr<DirectContext> context;
    SkipRun(const LoadedSet& set, const Fill& fill, std::vector<int> rows, Manager::PredictionHook hook = {}) {
        fillState(state, set, fill);
        // A hook passed in replaces the default one: `rows` is then ignored and `log` stays empty,
        // so such tests must keep a log of their own if they want to check the calls.
        context = std::make_unique<DirectContext>(hook ? std::move(hook) : skipHook(log, std::move(rows)));
    }
    void chunk() {
        // The audio only has to fill a chunk. What is decoded is set by the hook's rows.
        const std::vector<float> samples = Models::audio({true, true});
        engine.processChunk(*context, state, samples, std::nullopt);
    }
};

// Half open: skipRange(20, 28) is the eight values 20 to 27, one full window of K = 8.
std::vector<float> skipRange(int from, int to) {
    std::vector<float> v;
    for (int i = from; i < to; ++i) v.push_back(static_cast<float>(i));
    return v;
}

// T frames numbered upwards from `first`, so a recorded value tells its frame: with first = 20,
// value 31 is frame 11.
std::vector<int> skipRows(int T, int first) {
    std::vector<int> rows;
    for (int t = 0; t < T; ++t) rows.push_back(first + t);
    return rows;
}

}  // namespace

TEST(MultilingualSpeculative, BlankWindowsCostTwoPredictionsEach) {
    const auto& set = loadedSet("skipping-blank", skipOptions({}));
    {
        // An encoder output of zero frames opens no window, yet the chunk still counts as
        // processed.
        SkipRun run(set, skipFill(), {});
        run.chunk();
        EXPECT_TRUE(run.log->steps.empty());
        EXPECT_EQ(run.state.specWindowsTotal, 0);
        EXPECT_EQ(run.state.processedChunks, 1);
    }
    {
        SkipRun run(set, skipFill(), skipRows(5, 20));
        run.chunk();
        EXPECT_EQ(run.log->steps, (std::vector<std::string>{"decoder", "jointNoEncProjBatched"}));
        // Rows 5 to 7 are zero.
        EXPECT_EQ(run.log->windows, (std::vector<std::vector<float>>{{20, 21, 22, 23, 24, 0, 0, 0}}));
        EXPECT_EQ(run.state.specWindowsTotal, 1);
        EXPECT_EQ(run.state.specWindowsAllBlank, 1);
    }
    SkipRun run(set, skipFill(), skipRows(20, 20));
    // Starting from 7 shows that the counters are added to and not reset by a chunk: 7 + 3 windows
    // = 10.
    run.state.specWindowsTotal = 7;
    run.state.specWindowsAllBlank = 7;
    run.chunk();
    // 20 frames with K = 8 make windows of 8, 8 and 4 frames, so 3 x 2 = 6 predictions where the
    // bare frame loop would take 2 x 20 = 40.
    EXPECT_EQ(run.log->steps.size(), 6u);
    std::vector<float> last = skipRange(36, 40);
    last.resize(8, 0.0f);
    EXPECT_EQ(run.log->windows, (std::vector<std::vector<float>>{skipRange(20, 28), skipRange(28, 36), last}));
    EXPECT_EQ(run.state.specWindowsTotal, 10);
    EXPECT_EQ(run.state.specWindowsAllBlank, 10);
    EXPECT_EQ(run.state.specWindowsHitNonBlank, 0);
    EXPECT_TRUE(run.state.accumulatedTokenIds.empty());
    EXPECT_TRUE(run.context->partials.empty());
    // The base moves by the chunk's 20 real frames and not by the 24 rows scored, otherwise the
    // padding would shift the times of later tokens.
    EXPECT_EQ(run.state.absoluteFrameBase, 20);
}

TEST(MultilingualSpeculative, AHitIsRecordedOnItsFrameDrainedAndTheWindowAfterItFollows) {
    // Frame 10 (row 2 of the window at 8) has row 5: w3 after the blank, then blank.
    std::vector<int> rows = skipRows(20, 20);
    rows[10] = 5;
    SkipRun run(loadedSet("skipping-hit", skipOptions({{5, kSkipBlank, 3}})), skipFill(), rows);
    // A base other than zero shows that times count from the start of the stream: 100 + frame 8 of
    // the window + position 2 = frame 110, which starts at 8.8 s.
    run.state.absoluteFrameBase = 100;
    run.chunk();
    EXPECT_EQ(run.state.accumulatedTokenIds, (std::vector<std::int64_t>{3}));
    ASSERT_EQ(run.state.accumulatedTokenTimings.size(), 1u);
    EXPECT_NEAR(run.state.accumulatedTokenTimings[0].startTime, 110 * 0.08, 1e-9);
    EXPECT_NEAR(run.state.accumulatedTokenTimings[0].endTime, 111 * 0.08, 1e-9);
    // The windows start at frames 0, 8, 11 and 19. The hit on frame 10 discards the second
    // window's scores for frames 11 to 15, since they were computed with the blank as last token,
    // and the third window scores those frames again after w3.
    ASSERT_EQ(run.log->windows.size(), 4u);
    EXPECT_EQ(run.log->windows[1][2], 5.0f);
    EXPECT_EQ(run.log->windows[2][0], 31.0f);  // frame 11
    EXPECT_EQ(run.log->windows[3][0], 39.0f);  // frame 19, alone
    // The only drain step is the "decoder", "joint" pair in the middle. It feeds w3 on frame 10
    // again and gets blank, which ends the frame.
    EXPECT_EQ(run.log->steps,
              (std::vector<std::string>{"decoder", "jointNoEncProjBatched", "decoder", "jointNoEncProjBatched", "decoder",
                                        "joint", "decoder", "jointNoEncProjBatched", "decoder", "jointNoEncProjBatched"}));
    EXPECT_EQ(run.state.specWindowsTotal, 4);
    EXPECT_EQ(run.state.specWindowsAllBlank, 3);
    EXPECT_EQ(run.state.specWindowsHitNonBlank, 1);
    EXPECT_EQ(run.state.lastToken, 3);
    // The later decoder runs fed w3 but ended in blank, so their states were not kept. The state
    // left is that of the run that produced w3.
    EXPECT_EQ(run.state.hState->value(1), 10.0);  // the window's decoder fed the blank
    EXPECT_EQ(run.context->partials, (std::vector<std::string>{"w3"}));
}

TEST(MultilingualSpeculative, AFrameThatIsNeverBlankGetsTenTokens) {
    Models::Options o = skipOptions({});
    // Set without a fed token, so row 5 gives 3 whatever came before and only the limit of tokens
    // per frame can end the frame.
    o.script.set(5, 3);
    SkipRun run(loadedSet("skipping-never-blank", o), skipFill(), {5, 0});
    run.chunk();
    // The window's hit is the first of the ten, which leaves nine for the drain. The limit then
    // moves decoding on to frame 1 without waiting for a blank.
    EXPECT_EQ(run.state.accumulatedTokenIds, std::vector<std::int64_t>(10, 3));
    // One window, nine drained steps of two calls, then a window for frame 1.
    EXPECT_EQ(run.log->steps.size(), 2u + 9 * 2 + 2);
    EXPECT_EQ(run.log->windows.back()[0], 0.0f);
    // Ten kept decoder runs: one from the window and nine from the drain. The run for frame 1
    // ended in blank and is not among them.
    EXPECT_EQ(run.state.hState->value(0), 10.0);
}

// The script gives two tokens on one frame, so the drain takes exactly two steps: feeding 3 gives
// 4, and feeding 4 gives blank.
TEST(MultilingualSpeculative, TheDrainTakesTheFirstPathThatAppliesWithABiasAvoidingTheArgmaxModel) {
    const auto& set = loadedSet("skipping-drain", skipOptions({{5, kSkipBlank, 3}, {5, 3, 4}}));
    const auto drainOf = [&](Fill fill, bool bias) {
        SkipRun run(set, fill, {5});
        // The boosted words 6 and 9 play no part in the script. The bias is active, which affects
        // the choice of path, but the tokens must stay 3 and 4.
        if (bias)
            run.state.vocabularyBias = zuruduve::NemotronVocabularyBias::make(
                {zuruduve::CustomVocabularyTerm("w6 w9", 1.0f)}, {{6, "\u2581w6"}, {9, "\u2581w9"}}, 4.5f);
        run.chunk();
        EXPECT_EQ(run.state.accumulatedTokenIds, (std::vector<std::int64_t>{3, 4}));
        // The first two steps are the window's own decoder and batched joint. What follows is the
        // drain.
        std::vector<std::string> drain(run.log->steps.begin() + 2, run.log->steps.end());
        return drain;
    };
    // The argmax model returns a token id and no scores that a bonus could be added to. It is
    // therefore taken here without a bias, and passed over for the bare pair once there is one.
    EXPECT_EQ(drainOf(skipFill(true), false), (std::vector<std::string>{"decoderJointArgmax", "decoderJointArgmax"}));
    EXPECT_EQ(drainOf(skipFill(true), true), (std::vector<std::string>{"decoder", "joint", "decoder", "joint"}));
    Fill b1 = skipFill(true);
    b1.decoderJoint = true;
    EXPECT_EQ(drainOf(b1, true), (std::vector<std::string>{"decoderJoint", "decoderJoint"}));
    Fill b3 = skipFill(true);
    b3.decoderJointNoEncProj = true;
    EXPECT_EQ(drainOf(b3, false), (std::vector<std::string>{"decoderJointNoEncProj", "decoderJointNoEncProj"}));
}

TEST(MultilingualSpeculative, ACandidateBeatingBlankIsAHitAndTheLineNamesTheBlank) {
    ScopedEnvironment env("ZURUDUVE_BIAS_LOG", "1");
    // Called after the variable is set, so the run picks up the new value, and again after the
    // run, so the setting does not carry over into later tests.
    zuruduve::NemotronVocabularyBias::forgetBiasLogSetting();
    SkipRun run(loadedSet("skipping-blank", skipOptions({})), skipFill(), {20});
    // A bonus of 2 lifts w3 (0) above the blank (1); the drain's bare steps are biased alike.
    run.state.vocabularyBias = zuruduve::NemotronVocabularyBias::make(
        {zuruduve::CustomVocabularyTerm("w3 w4", 2.0f)}, {{3, "\u2581w3"}, {4, "\u2581w4"}}, 4.5f);
    testing::internal::CaptureStderr();
    run.chunk();
    const std::string err = testing::internal::GetCapturedStderr();
    zuruduve::NemotronVocabularyBias::forgetBiasLogSetting();
    ASSERT_FALSE(run.state.accumulatedTokenIds.empty());
    // Only the first token is checked, because the biased drain may go on to add more on the same
    // frame.
    EXPECT_EQ(run.state.accumulatedTokenIds[0], 3);
    EXPECT_EQ(run.state.specWindowsHitNonBlank, 1);
    // rfind with position 0 tests for a prefix, as further flips may be logged after this one. The
    // line shows the scores before the bonus: w3 appears as 0.0 although it won with 0 + 2 = 2
    // against 1.
    EXPECT_EQ(err.rfind("bias-flip: '<blank>'(1.0) -> '\u2581w3'(0.0)\n", 0), 0u) << err;
}

TEST(MultilingualSpeculative, FailuresNameTheirStepAndKeepTheWindowUncounted) {
    const auto& set = loadedSet("skipping-drain", skipOptions({{5, kSkipBlank, 3}, {5, 3, 4}}));
    Fill b3 = skipFill();
    b3.decoderJointNoEncProj = true;
    Fill b1 = skipFill();
    b1.decoderJoint = true;
    // Fields: models installed, model that fails, output it loses, calls let through first, error
    // text, windows counted. A failure inside the window leaves the count at 0. A failure in the
    // drain comes after the window was counted, so it is 1. The bare decoder needs one call let
    // through, because its first call belongs to the window.
    const std::vector<std::tuple<Fill, std::string, std::string, int, std::string, std::int64_t>> cases{
        {skipFill(), "decoder", "h_out", 0, "Speculative decoder failed", 0},
        {skipFill(), "jointNoEncProjBatched", "logits", 0, "Speculative joint_noencproj_batched failed", 0},
        {b3, "decoderJointNoEncProj", "c_out", 0, "Drain B3+B1 failed", 1},
        {skipFill(true), "decoderJointArgmax", "token_id", 0, "Drain B2 failed", 1},
        {b1, "decoderJoint", "logits", 0, "Drain B1 failed", 1},
        {skipFill(), "decoder", "decoder_out", 1, "Drain decoder failed", 1},
        {skipFill(), "joint", "logits", 0, "Drain joint failed", 1},
    };
    for (const auto& [fill, model, output, skip, text, windows] : cases) {
        auto inner = skipHook(std::make_shared<SkipLog>(), {5, 0});
        auto seen = std::make_shared<int>(0);
        // Model `model` loses `output` from its call number `skip` on.
        SkipRun run(set, fill, {}, [=](std::string_view n, const ml::MLModel& m, const ml::MLFeatureProvider& in,
                                       const ml::MLState* st, const ml::MLPredictionOptions& o,
                                       ml::MLDictionaryFeatureProvider& r) {
            inner(n, m, in, st, o, r);
            // The order of the two conditions matters: calls to other models must not advance the
            // counter.
            if (n != model || (*seen)++ < skip) return;
            auto kept = r.dictionary();
            kept.erase(output);
            r = ml::MLDictionaryFeatureProvider(std::move(kept));
        });
        try {
            run.chunk();
            ADD_FAILURE() << text;
        } catch (const ASRError& e) {
            EXPECT_EQ(std::string(e.what()), "ASR processing failed: " + text);
        }
        EXPECT_EQ(run.state.specWindowsTotal, windows) << text;
        // This holds for the drain failures too: the window had already found token 3, but nothing
        // of a frame is recorded when its drain throws.
        EXPECT_TRUE(run.state.accumulatedTokenIds.empty()) << text;
        EXPECT_EQ(run.state.lastToken, kSkipBlank) << text;
    }
}

TEST(MultilingualSpeculative, UnfitBatchedScoresFailTheWindowAndRecordNothing) {
    // 20 frames: the first window has 8 real rows. Scores with fewer rows, the
    // wrong rank, no vocabulary or an integer type are refused, never over-read.
    const auto& set = loadedSet("skipping-hit", skipOptions({{5, kSkipBlank, 3}}));
    // Against the expected [1, 8, 1, 11], the cases have two rows for eight frames, three
    // dimensions, an empty last dimension, and integers of the right shape.
    const std::vector<std::pair<std::vector<std::int64_t>, MLMultiArrayDataType>> cases{
        {{1, 2, 1, 11}, MLMultiArrayDataType::Float32},
        {{1, 8, 11}, MLMultiArrayDataType::Float32},
        {{1, 8, 1, 0}, MLMultiArrayDataType::Float16},
        {{1, 8, 1, 11}, MLMultiArrayDataType::Int32},
    };
    for (const auto& [shape, type] : cases) {
        // Rows start at 5, so frame 0 would give w3 if the scores were accepted. The empty token
        // list below therefore shows that they were refused.
        auto inner = skipHook(std::make_shared<SkipLog>(), skipRows(20, 5));
        SkipRun run(set, skipFill(), {}, [=](std::string_view n, const ml::MLModel& m, const ml::MLFeatureProvider& in,
                                             const ml::MLState* st, const ml::MLPredictionOptions& o,
                                             ml::MLDictionaryFeatureProvider& r) {
            inner(n, m, in, st, o, r);
            if (n == "jointNoEncProjBatched") r.set("logits", MLMultiArray(shape, type));
        });
        try {
            run.chunk();
            ADD_FAILURE() << shape.size();
        } catch (const ASRError& e) {
            EXPECT_EQ(std::string(e.what()), "ASR processing failed: Speculative joint_noencproj_batched failed");
        }
        EXPECT_EQ(run.state.specWindowsTotal, 0);
        EXPECT_TRUE(run.state.accumulatedTokenIds.empty());
        EXPECT_EQ(run.state.lastToken, kSkipBlank);
    }
}

TEST(MultilingualSpeculative, AnUnfitProjectionOrNoDrainPathFailsBeforeAnyPrediction) {
    const auto& set = loadedSet("skipping-blank", skipOptions({}));
    // One width below and one above the 640 the models take. Both are refused, so a wider
    // projection is not cut to fit.
    for (const std::int64_t width : {600, 700}) {
        auto log = std::make_shared<SkipLog>();
        SkipRun run(set, skipFill(), {}, skipHook(log, {20, 21}, width));
        try {
            run.chunk();
            ADD_FAILURE() << width;
        } catch (const ASRError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "ASR processing failed: Encoder output shape does not match the model configuration");
        }
        // The encoder does run, but the hook does not log it. Empty means that the check came
        // before the first window.
        EXPECT_TRUE(log->steps.empty()) << width;
    }
    Fill bare = skipFill();
    // With the bare joint gone and no fused model installed, a hit could not be drained. The chunk
    // fails at once although both its frames are blank and would never have needed a drain.
    bare.joint = false;
    SkipRun run(set, bare, {20, 21});
    try {
        run.chunk();
        ADD_FAILURE();
    } catch (const ASRError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "ASR processing failed: No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint");
    }
    EXPECT_TRUE(run.log->steps.empty());
}

TEST(MultilingualSpeculative, TheBatchBufferIsKeptAndReplacedWhenKChanges) {
    SkipRun run(loadedSet("skipping-blank", skipOptions({})), skipFill(), {20, 21});
    run.chunk();
    ASSERT_TRUE(run.state.encProjBatchReusable.has_value());
    // Taken before the second chunk, so that the comparison below is with the buffer the first
    // chunk used.
    const MLMultiArray first = *run.state.encProjBatchReusable;
    EXPECT_EQ(first.shape(), (std::vector<std::int64_t>{1, 8, 640}));
    run.chunk();
    EXPECT_TRUE(run.state.encProjBatchReusable->sameArray(first));

    const auto& four = loadedSet("skipping-blank-k4", skipOptions({}, 4));
    // The model, its K and its prediction options belong together and are replaced as one. The
    // kept buffer still has 8 rows and has to give way to one of 4.
    run.state.jointNoEncProjBatched = four.jointNoEncProjBatched;
    run.state.jointNoEncProjBatchedK = 4;
    run.state.jointNoEncProjBatchedPredictionOptions = Manager::makePredictionOptions(four.jointNoEncProjBatched);
    run.chunk();
    EXPECT_EQ(run.state.encProjBatchReusable->shape(), (std::vector<std::int64_t>{1, 4, 640}));
    // Three chunks of two frames, one window each: two frames fit in a window of 8 as well as in
    // one of 4.
    EXPECT_EQ(run.state.specWindowsTotal, 3);
}

namespace {

// A mixed stream: quiet chunks, and loud frames the script decodes to tags,
// words and runs of several tokens.
Models::Options skipMixedScript(bool halfLogits) {
    Models::Options o;
    o.batchedK = 4;
    o.jointBatchedFp16 = halfLogits;
    // The fed tokens chain across frames. Row 3 gives the tag, 1 and 2, row 4 gives 5 only after
    // 2, row 9 gives 6 and 0, and row 12 gives 9 only after 0. A token lost or fed out of turn
    // would break what follows.
    o.script.set(3, kSkipBlank, Models::enTag).set(3, Models::enTag, 1).set(3, 1, 2);
    o.script.set(4, 2, 5);
    o.script.set(9, 5, 6).set(9, 6, 0);
    o.script.set(12, 0, 9);
    return o;
}

std::vector<bool> skipMixedSlots() {
    std::vector<bool> slots(16, false);
    // Loud slot n matches script row n + 1, so 2, 3, 8 and 11 speak. Slot 12 is loud without a
    // script entry and decodes to blank. With two slots to a chunk, only chunks 1, 4 and 5 give
    // tokens.
    for (const int n : {2, 3, 8, 11, 12}) slots[static_cast<std::size_t>(n)] = true;
    return slots;
}

struct SkipStreamResult {
    std::vector<std::int64_t> ids;
    std::vector<zuruduve::TokenTiming> timings;
    std::vector<std::size_t> stepsPerChunk;
    std::int64_t windows = 0;
};

SkipStreamResult skipStream(const LoadedSet& set, Fill fill) {
    Manager manager;
    install(manager, set, fill);
    auto calls = std::make_shared<PredictionLog>();
    manager.setPredictionHook(recordingHook(calls));
    const auto audio = Models::audio(skipMixedSlots());
    SkipStreamResult out;
    std::size_t before = 0;
    // The audio must be a whole number of chunks, since the span takes a full chunk from `c` on.
    for (std::size_t c = 0; c < audio.size(); c += Models::chunkSamples) {
        manager.process(std::span<const float>(audio.data() + c, Models::chunkSamples));
        std::size_t steps = 0;
        // The log keeps growing over the stream, so the count is of all calls so far and the
        // previous total is subtracted to get this chunk's share.
        for (const auto& n : calls->names()) steps += kSkipStepModels.count(n);
        out.stepsPerChunk.push_back(steps - before);
        before = steps;
    }
    manager.withStreamState([&](State& s) {
        out.ids = s.accumulatedTokenIds;
        out.timings = s.accumulatedTokenTimings;
    });
    out.windows = manager.specWindowsTotal();
    return out;
}

}  // namespace

TEST(MultilingualSpeculative, AMixedStreamDecodesAsTheFrameLoopDoesWithFewerPredictions) {
    for (const bool halfLogits : {false, true}) {
        const auto& set = loadedSet(halfLogits ? "skipping-mixed-fp16" : "skipping-mixed", skipMixedScript(halfLogits));
        SkipStreamResult frameLoop;
        {
            // Turns speculation off for this block only. The run after it has the environment
            // restored.
            ScopedEnvironment off("ZURUDUVE_ENABLE_SMART_SPECULATIVE", "No");
            frameLoop = skipStream(set, skipFill());
        }
        const SkipStreamResult speculative = skipStream(set, skipFill());
        // Shows that the reference really came from the frame loop. Otherwise the comparison below
        // could match speculation with itself.
        EXPECT_EQ(frameLoop.windows, 0);
        EXPECT_EQ(speculative.ids, (std::vector<std::int64_t>{Models::enTag, 1, 2, 5, 6, 0, 9})) << halfLogits;
        EXPECT_EQ(speculative.ids, frameLoop.ids) << halfLogits;
        ASSERT_EQ(speculative.timings.size(), frameLoop.timings.size());
        for (std::size_t i = 0; i < speculative.timings.size(); ++i) {
            EXPECT_EQ(speculative.timings[i].tokenId, frameLoop.timings[i].tokenId);
            EXPECT_EQ(speculative.timings[i].startTime, frameLoop.timings[i].startTime);
            EXPECT_EQ(speculative.timings[i].endTime, frameLoop.timings[i].endTime);
        }
        // A blank chunk of T = 2 frames: 2 x ceil(2 / 4) predictions against 2T on the bare loop.
        for (const std::size_t chunk : {0u, 2u, 3u, 6u, 7u}) {
            EXPECT_EQ(speculative.stepsPerChunk[chunk], 2u) << chunk;
            EXPECT_EQ(frameLoop.stepsPerChunk[chunk], 4u) << chunk;
        }
        std::size_t skipTotal = 0, loopTotal = 0;
        for (const auto n : speculative.stepsPerChunk) skipTotal += n;
        for (const auto n : frameLoop.stepsPerChunk) loopTotal += n;
        // The gain comes from blank frames: 34 calls against 46. The five blank chunks save 2
        // each, and chunk 5 saves 2 because its blank frame shares a window with the one that
        // speaks. Chunks 1 and 4 cost the same either way, 12 and 8.
        EXPECT_LT(skipTotal, loopTotal);
        // Five blank chunks take one window each. Chunks 1 and 4 have a hit on their first frame
        // and need a second window for the other: 2 + 2. Chunk 5 has its hit on the last frame: 1.
        EXPECT_EQ(speculative.windows, 10);
    }
}

TEST(MultilingualSpeculative, HalfAndStridedWindowInputsDecodeAlike) {
    // A Float16 projection, and logits laid out [V, K] (strided rows).
    const auto& set = loadedSet("skipping-hit", skipOptions({{5, kSkipBlank, 3}}));
    auto log = std::make_shared<SkipLog>();
    std::vector<int> rows = skipRows(12, 20);
    rows[9] = 5;
    auto inner = skipHook(log, rows, 640, true);
    SkipRun run(set, skipFill(), {}, [=](std::string_view n, const ml::MLModel& m, const ml::MLFeatureProvider& in,
                                         const ml::MLState* st, const ml::MLPredictionOptions& o,
                                         ml::MLDictionaryFeatureProvider& r) {
        inner(n, m, in, st, o, r);
        if (n != "jointNoEncProjBatched") return;
        const MLMultiArray logits = *r.multiArray("logits");
        const std::int64_t K = logits.shape()[1], V = logits.shape()[3];
        auto* data = new float[static_cast<std::size_t>(K * V)];
        // The size is in bytes, the strides in elements. Frame i and token v lie at i + v x K, so
        // with K = 8 and V = 11 the score of token 3 in frame 1 is element 25, where a packed
        // layout has it at 14. Code that ignored the strides would pick wrong tokens. The array
        // frees the buffer through the deleter.
        MLMultiArray strided(data, static_cast<std::size_t>(K * V) * 4, {1, K, 1, V}, MLMultiArrayDataType::Float32,
                             {K * V, 1, 1, K}, [](void* p) { delete[] static_cast<float*>(p); });
        for (std::int64_t i = 0; i < K; ++i)
            for (std::int64_t v = 0; v < V; ++v) strided.setValue({0, i, 0, v}, logits.value({0, i, 0, v}));
        r.set("logits", strided);
    });
    run.chunk();
    EXPECT_EQ(run.state.accumulatedTokenIds, (std::vector<std::int64_t>{3}));
    ASSERT_EQ(run.state.accumulatedTokenTimings.size(), 1u);
    EXPECT_NEAR(run.state.accumulatedTokenTimings[0].startTime, 9 * 0.08, 1e-9);
    // Frames 0 to 7, then 8 to 11 with the hit on 9, then 10 and 11 again after w3.
    ASSERT_EQ(log->windows.size(), 3u);
    EXPECT_EQ(log->windows[0], skipRange(20, 28));
    EXPECT_EQ(log->windows[2][0], 30.0f);
}
