// The end-of-utterance RNN-T search on scripted step models: the decision of
// every step depends on the frame's row and the token fed last, so feeding,
// state carrying, slicing and the stops all show in the tokens.
#include <gtest/gtest.h>

#include <memory>

#include "tests/support/Caught.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/StreamingAsrModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/RnntDecoder.hpp"
#include "platform/ml/MLModelError.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/RnntDecoderError.hpp"

using namespace zuruduve;
using testsupport::RnntStepModelSpec;
using testsupport::RnntStepScript;
using testsupport::StreamingAsrModels;
namespace fs = std::filesystem;

namespace {

// Checks the token search on small models whose decision is looked up by the frame's row and the
// last token, so expected ids and frames can be worked out by hand. The script is written into a
// prediction model, a joint model and a fused one, which are loaded once per step width and
// shared, while token and state belong to the decoder under test. The parametrised tests run the
// same expectations with and without the fused model. The remaining tests count predictions or
// build models with unusual outputs.
constexpr int kBlank = RnntDecoder::blankId, kEouToken = RnntDecoder::eouId;
// This is the hidden size of the encoder output; the model specification and the frame arrays must
// agree on it.
constexpr int H = 4;

// Rows: 1 -> 5, then 6 after 5, then blank after 6; 2 -> end of utterance
// first; 3 -> 7 then end of utterance; 4 -> 8 whatever came before.
RnntStepScript script() {
    RnntStepScript s;
    // The three-argument form is row, token fed last, decision. A pair that is not listed gives
    // blank, which is why row 1 falls silent after 6 and row 0 says nothing.
    s.set(1, kBlank, 5).set(1, 5, 6).set(1, 8, 5);
    s.set(2, kEouToken);
    s.set(3, kBlank, 7).set(3, 7, kEouToken);
    // The entry for 8 overrides the general one; without it row 4 would give 8 a second time on
    // the same frame.
    s.set(4, 8).set(4, 8, kBlank);
    return s;
}

struct Models {
    // The directory must stay declared before the models: members are initialised in declaration
    // order, and load() writes into it while the models are being built.
    testsupport::TempDirectory dir{"rnnt-decoder"};
    ml::MLModel decoder, joint, fused;
    explicit Models(int decoderSteps = 1) : decoder(load(decoderSteps, "decoder")), joint(load(decoderSteps, "joint")),
                                            fused(load(decoderSteps, "fused")) {}
    ml::MLModel load(int steps, const std::string& which) {
        RnntStepModelSpec spec;
        spec.encoderHidden = H;
        spec.decoderSteps = steps;
        const fs::path p = dir / (which + ".mlmodelc");
        if (which == "decoder") StreamingAsrModels::writeDecoder(p, spec, script());
        if (which == "joint") StreamingAsrModels::writeJoint(p, spec, script());
        if (which == "fused") StreamingAsrModels::writeFusedDecoderJoint(p, spec, script());
        return ml::MLModel::load(p);
    }
    static Models& shared(int steps = 1) {
        // Both sets are built on the first call, whatever width is asked for, and live until the
        // program ends. Any width other than 1 returns the two-step set.
        static Models one(1), two(2);
        return steps == 1 ? one : two;
    }
};

ml::MLMultiArray frames(const std::vector<int>& rows) {
    ml::MLMultiArray a({1, H, static_cast<std::int64_t>(rows.size())}, ml::MLMultiArrayDataType::Float32);
    // The row number goes into hidden element 0 of its time step, in an array laid out as batch,
    // hidden, time.
    for (std::size_t t = 0; t < rows.size(); ++t) a.setValue({0, 0, static_cast<std::int64_t>(t)}, rows[t]);
    return a;
}

struct Counter {
    int calls = 0;
    RnntDecoder::PredictionObserver observer() {
        // The returned function points at this counter, so the counter must outlive the decoder's
        // use of it.
        return [this](std::string_view) { ++calls; };
    }
};

}  // namespace

namespace zuruduve {
// GoogleTest finds this printer by argument-dependent lookup, so it has to sit in the namespace of
// DecodeResult and not in the anonymous one.
void PrintTo(const DecodeResult& r, std::ostream* os) {
    *os << "ids " << ::testing::PrintToString(r.tokenIds) << " frames " << ::testing::PrintToString(r.tokenFrames)
        << (r.eouDetected ? " eou" : "");
}
}  // namespace zuruduve

namespace {

DecodeResult result(std::vector<int> ids, std::vector<int> frames, bool eou) { return {std::move(ids), std::move(frames), eou}; }

}  // namespace

struct RnntDecoderTest : ::testing::TestWithParam<bool> {
    std::unique_ptr<RnntDecoder> make(int steps = 1) {
        // The separate models are passed in both variants; the parameter decides whether the fused
        // one is added as the third argument.
        auto& m = Models::shared(steps);
        return std::make_unique<RnntDecoder>(m.decoder, m.joint,
                                             GetParam() ? std::optional<ml::MLModel>(m.fused) : std::nullopt);
    }
};

INSTANTIATE_TEST_SUITE_P(ReferenceAndFused, RnntDecoderTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "fused" : "reference"; });

TEST_P(RnntDecoderTest, EndOfUtteranceFirstStopsWithTheStateUnchanged) {
    auto d = make();
    // Row 2 ends the utterance at the first step, so row 4 on the next frame, which would give 8,
    // is not reached. No token was accepted, so the state of that step is not taken over.
    EXPECT_EQ(d->decodeWithEOU(frames({2, 4}), 0, 0, std::nullopt), result({}, {}, true));
    EXPECT_EQ(d->lastToken(), kBlank);
    EXPECT_EQ(d->hState()[0], 0.0);
    EXPECT_EQ(d->cState()[0], 0.0);
}

TEST_P(RnntDecoderTest, EndOfUtteranceAfterATokenKeepsTheToken) {
    auto d = make();
    // Frame 0 is blank. Frame 1 gives 7 after the blank and then the end of utterance after 7, so
    // frame 2 adds nothing. The frame reported for 7 is its index, 1.
    EXPECT_EQ(d->decodeWithEOU(frames({0, 3, 4}), 0, 0, std::nullopt), result({7}, {1}, true));
    EXPECT_EQ(d->lastToken(), 7);
    EXPECT_EQ(d->hState()[0], 1.0);  // one accepted run on the zero state...
    EXPECT_EQ(d->hState()[1], kBlank);  // ...which was fed the blank
}

TEST_P(RnntDecoderTest, TwoTokensOnAFrameThenTheNextFrame) {
    auto d = make();
    // Frame 0 gives 5 and 6 and moves on without asking a third time;
    // frame 1 (row 1 after 6) is blank.
    EXPECT_EQ(d->decodeWithEOU(frames({1, 1}), 0, 0, std::nullopt), result({5, 6}, {0, 0}, false));
    EXPECT_EQ(d->lastToken(), 6);
    EXPECT_EQ(d->hState()[0], 2.0);
    // In these models element 0 of the state counts accepted runs and element 1 holds the token
    // fed in the last of them. The second run was fed 5 and produced 6, so 6 itself has not gone
    // through the state yet.
    EXPECT_EQ(d->hState()[1], 5.0);
    // The state carries into the next call.
    EXPECT_EQ(d->decodeWithEOU(frames({4, 4}), 0, 0, std::nullopt), result({8}, {0}, false));
}

TEST_P(RnntDecoderTest, BlankLeavesTokenAndStates) {
    auto d = make();
    d->decodeWithEOU(frames({4}), 0, 0, std::nullopt);
    // The numbers are copied out before the next call, so the comparison does not depend on what
    // happens to the state arrays.
    const double h0 = d->hState()[0], c0 = d->cState()[0];
    EXPECT_EQ(d->decodeWithEOU(frames({0, 0, 0}), 0, 0, std::nullopt), result({}, {}, false));
    EXPECT_EQ(d->lastToken(), 8);
    EXPECT_EQ(d->hState()[0], h0);
    EXPECT_EQ(d->cState()[0], c0);
}

TEST_P(RnntDecoderTest, FrameWindowAndCaps) {
    struct Case {
        int skip;
        std::optional<int> cap;
        DecodeResult expected;
        int predictions;  // -1: some
    };
    // With rows 4, 0, 1 the full run gives 8 on frame 0, a blank, then 5 and 6 on frame 2, because
    // row 1 answers 5 after 8 too. A cap of 99 is cut to the three frames. The cap is an end
    // position and not a length: skip 1 with cap 1 is an empty window.
    const std::vector<Case> cases{
        {0, std::nullopt, result({8, 5, 6}, {0, 2, 2}, false), -1},
        {0, 99, result({8, 5, 6}, {0, 2, 2}, false), -1},
        {0, 2, result({8}, {0}, false), -1},
        {2, std::nullopt, result({5, 6}, {2, 2}, false), -1},  // frames count from the output's start
        {3, std::nullopt, result({}, {}, false), 0},
        {1, 1, result({}, {}, false), 0},
    };
    for (const auto& c : cases) {
        auto d = make();
        Counter counter;
        d->setPredictionObserver(counter.observer());
        EXPECT_EQ(d->decodeWithEOU(frames({4, 0, 1}), 0, c.skip, c.cap), c.expected) << c.skip;
        // The prediction count tells an empty window from one that gave blanks; skip 1 with cap 1
        // would return the same result if frame 1 had been run.
        if (c.predictions == 0) {
            EXPECT_EQ(counter.calls, 0) << c.skip;
        }
    }
}

TEST_P(RnntDecoderTest, StridedEncoderOutputReadsTheSameFrames) {
    const std::vector<int> rows{1, 0, 4, 3};
    // Time-major storage: element (0, i, t) at t * H + i.
    auto storage = std::make_shared<std::vector<float>>(rows.size() * H, 0.0f);
    // Read without the strides, the first four floats would be 1, 0, 0, 0 and give just 5 and 6.
    // Read properly, the rows are 1, 0, 4, 3 and 8 follows. The array's release function holds the
    // shared pointer, which keeps the storage alive.
    for (std::size_t t = 0; t < rows.size(); ++t) (*storage)[t * H] = static_cast<float>(rows[t]);
    ml::MLMultiArray strided(storage->data(), storage->size() * sizeof(float), {1, H, 4}, ml::MLMultiArrayDataType::Float32,
                             {16, 1, H}, [storage](void*) {});
    auto a = make();
    auto b = make();
    EXPECT_EQ(a->decodeWithEOU(strided, 0, 0, std::nullopt), b->decodeWithEOU(frames(rows), 0, 0, std::nullopt));
}

TEST_P(RnntDecoderTest, ResetStateDecodesLikeANewDecoder) {
    auto used = make();
    used->decodeWithEOU(frames({1, 4}), 0, 0, std::nullopt);
    used->resetState();
    // Row 1 gives 5 after a blank and after 8 alike, so the following decode would give the same
    // tokens with a leftover 8. The token and the state are therefore checked directly as well.
    EXPECT_EQ(used->lastToken(), kBlank);
    EXPECT_EQ(used->hState()[0], 0.0);
    auto fresh = make();
    const auto input = frames({1, 1, 4, 3});
    EXPECT_EQ(used->decodeWithEOU(input, 0, 0, std::nullopt), fresh->decodeWithEOU(input, 0, 0, std::nullopt));
}

TEST_P(RnntDecoderTest, AFailedCallLeavesTheDecoderAsItWas) {
    const auto input = frames({1, 4, 1});
    auto unfailed = make();
    const auto expected = unfailed->decodeWithEOU(input, 0, 0, std::nullopt);

    auto d = make();
    int calls = 0;
    d->setPredictionObserver([&](std::string_view) {
        // The fourth prediction comes after tokens were accepted in both variants: with separate
        // models it is the joint run of the second step, after 5; with the fused model it is the
        // fourth step, after 5, 6 and 8. The call must therefore work on copies or roll back.
        if (++calls == 4) throw std::runtime_error("injected");
    });
    EXPECT_THROW(d->decodeWithEOU(input, 0, 0, std::nullopt), std::runtime_error);
    EXPECT_EQ(d->lastToken(), kBlank);
    EXPECT_EQ(d->hState()[0], 0.0);
    d->setPredictionObserver(nullptr);
    // Repeating the same input gives the full result, so nothing from the failed call was kept or
    // lost.
    EXPECT_EQ(d->decodeWithEOU(input, 0, 0, std::nullopt), expected);
    EXPECT_EQ(d->lastToken(), unfailed->lastToken());
    EXPECT_EQ(d->hState()[0], unfailed->hState()[0]);
}

TEST_P(RnntDecoderTest, PredictionOutputOfTwoStepsIsSlicedToTheLast) {
    auto one = make(1);
    // This set's prediction network returns two time steps. Using the wrong one would feed the
    // joint model another token and change the ids.
    auto two = make(2);
    const auto input = frames({1, 4, 1, 2});
    const auto expected = one->decodeWithEOU(input, 0, 0, std::nullopt);
    EXPECT_EQ(expected, result({5, 6, 8, 5, 6}, {0, 0, 1, 2, 2}, true));
    EXPECT_EQ(two->decodeWithEOU(input, 0, 0, std::nullopt), expected);
}

TEST(RnntDecoder, FusedModelMakesOnePredictionPerStep) {
    auto& m = Models::shared();
    RnntDecoder reference(m.decoder, m.joint), fused(m.decoder, m.joint, m.fused);
    Counter r, f;
    std::vector<std::string> names;
    reference.setPredictionObserver([&](std::string_view n) {
        ++r.calls;
        names.emplace_back(n);
    });
    fused.setPredictionObserver(f.observer());
    const auto input = frames({4, 0});  // steps: 8, blank; blank
    EXPECT_EQ(reference.decodeWithEOU(input, 0, 0, std::nullopt), fused.decodeWithEOU(input, 0, 0, std::nullopt));
    // Three steps at two predictions each make six. The prediction network runs again for frame 1,
    // although the blank before it changed neither token nor state.
    EXPECT_EQ(r.calls, 6);
    EXPECT_EQ(f.calls, 3);
    EXPECT_EQ(names.front(), "decoder");
    EXPECT_EQ(names[1], "joint_decision");
}

TEST(RnntDecoder, MissingOutputsAreNamed) {
    testsupport::TempDirectory dir("rnnt-missing");
    auto& m = Models::shared();
    // A prediction network without "decoder", and one without "c_out".
    const auto writeBroken = [&](const std::string& drop) {
        testsupport::ModelWriter w;
        auto targets = w.input("targets", "int32", {1, 1});
        w.input("target_length", "int32", {1});
        auto h = w.input("h_in", "fp32", {1, 1, 640});
        auto c = w.input("c_in", "fp32", {1, 1, 640});
        auto fed = w.op("cast", {{"x", targets}, {"dtype", w.string("fp32")}}, "fp32", {1, 1});
        auto flat = w.op("reshape", {{"x", fed}, {"shape", w.ints({1, 1, 1})}}, "fp32", {1, 1, 1});
        // The fed token fills one element and 639 zeros follow, which gives the 640 wide
        // prediction output.
        auto pad = w.constant("pad", "fp32", {1, 639, 1}, std::vector<float>(639, 0.0f));
        auto dec = w.op("concat", {{"values", std::vector<testsupport::MilValue>{flat, pad}}, {"axis", w.scalarInt(1)},
                                   {"interleave", w.boolean(false)}},
                        "fp32", {1, 640, 1}, drop == "decoder" ? "other" : "decoder");
        w.output(dec);
        w.output(w.op("identity", {{"x", h}}, "fp32", {1, 1, 640}, "h_out"));
        w.output(w.op("identity", {{"x", c}}, "fp32", {1, 1, 640}, drop == "c_out" ? "cell" : "c_out"));
        return ml::MLModel::load(w.write(dir / (drop + ".mlmodelc")));
    };
    for (const std::string drop : {"decoder", "c_out"}) {
        // Construction stays outside the checked call: a model that lacks an output is accepted
        // here, and the error comes from the first decode.
        RnntDecoder d(writeBroken(drop), m.joint);
        const auto e = testsupport::caught<RnntDecoderError>([&] { d.decodeWithEOU(frames({4}), 0, 0, std::nullopt); });
        EXPECT_EQ(e.kind(), RnntDecoderError::Kind::missingOutput);
        EXPECT_EQ(e.outputName(), drop);
        EXPECT_STREQ(e.what(), ("RNNT decoder missing expected output: " + drop).c_str());
    }
}

TEST(RnntDecoder, APredictionOfNoBatchIsNotSliced) {
    // [0, 640, 2] holds no step to slice, whatever its width says: the joint
    // is given it as it is, and refuses it.
    testsupport::TempDirectory dir("rnnt-empty");
    auto& m = Models::shared();
    testsupport::ModelWriter w;
    w.input("targets", "int32", {1, 1});
    w.input("target_length", "int32", {1});
    auto h = w.input("h_in", "fp32", {1, 1, 640});
    auto c = w.input("c_in", "fp32", {1, 1, 640});
    // The state is reshaped to one step and repeated to two, so the width alone looks like an
    // output that needs slicing.
    auto steps = w.op("tile", {{"x", w.op("reshape", {{"x", h}, {"shape", w.ints({1, 640, 1})}}, "fp32", {1, 640, 1})},
                               {"reps", w.ints({1, 1, 2})}},
                      "fp32", {1, 640, 2});
    // A batch size of 0 empties the array while its declared shape keeps 640 and 2.
    w.output(w.op("slice_by_size", {{"x", steps}, {"begin", w.ints({0, 0, 0})}, {"size", w.ints({0, 640, 2})}}, "fp32",
                  {0, 640, 2}, "decoder"));
    w.output(w.op("identity", {{"x", h}}, "fp32", {1, 1, 640}, "h_out"));
    w.output(w.op("identity", {{"x", c}}, "fp32", {1, 1, 640}, "c_out"));
    RnntDecoder d(ml::MLModel::load(w.write(dir / "empty.mlmodelc")), m.joint);
    EXPECT_THROW(d.decodeWithEOU(frames({4}), 0, 0, std::nullopt), ml::MLModelError);
}

TEST(RnntDecoder, EncoderOutputOfAnotherRankFailsCleanly) {
    auto& m = Models::shared();
    RnntDecoder d(m.decoder, m.joint);
    // The array has two dimensions where batch, hidden and time are expected. That must surface as
    // a processing error of the engine.
    const auto e = testsupport::caught<ASRError>(
        [&] { d.decodeWithEOU(ml::MLMultiArray({4, 2}, ml::MLMultiArrayDataType::Float32), 0, 0, std::nullopt); });
    EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
}
