/*
 * Drives the streaming diarizer end to end with tiny generated models: audio is queued, processed
 * in model steps, put on a timeline of speaker slots and closed by finalizing. The frame
 * arithmetic recurs throughout: each step feeds a fixed number of frames, and the first
 * convolution-delay frames of a stream are dropped as warm-up. Other tests compare whole-buffer,
 * file and half-precision runs with a plain stream, and check what remains after a reset, a
 * failing step, a cancellation or an enrolment that is refused. Expected step counts are read from
 * the session before processing, because processing uses them up.
 */
#include <gtest/gtest.h>

#include <array>
#include <map>

#include "tests/support/AudioFixtures.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LSEENDModels.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/zuruduve/Download/HubFixture.hpp"
#include "platform/system/CancellationToken.hpp"
#include "zuruduve/Diarizer/LSEEND/LSEENDDiarizer.hpp"
#include "zuruduve/Diarizer/LSEEND/LSEENDError.hpp"

using namespace zuruduve;
using testsupport::caught;
using testsupport::LSEENDModelWriter;
namespace fs = std::filesystem;

namespace {

// These must match the tiny model: 4 frames to a step, 2 frames of delay, and 4 x 0.02 s x 8000 Hz
// = 640 samples to a step.
constexpr std::int64_t kChunk = 4, kDelay = 2, kSamplesPerStep = 640;

std::vector<float> audio(std::size_t n, unsigned seed = 21) { return testsupport::randomValues(n, seed, 0.3f); }

// Sound, a pause of silence, sound: the speaking slots fall silent in between.
std::vector<float> withPause(std::size_t n, unsigned seed) {
    std::vector<float> v = audio(n, seed);
    // Blanks 1600 samples, 0.2 s or 10 frames at 8 kHz, from the middle on. n must be at least
    // 3200, or the fill runs past the end.
    std::fill(v.begin() + static_cast<std::ptrdiff_t>(n / 2), v.begin() + static_cast<std::ptrdiff_t>(n / 2 + 1600), 0.0f);
    return v;
}

// Copies the tiny model's metadata with one value changed. The constructor arguments are
// positional, so a new field has to be added here in its proper place.
LSEENDMetadata withDelay(std::int64_t convDelay) {
    const auto t = LSEENDModelWriter::tinyMetadata();
    return LSEENDMetadata(t.chunkSize(), t.frameDurationSeconds(), t.maxSpeakers(), t.sampleRate(), t.maxNspks(),
                          t.hopLength(), t.winLength(), t.nMels(), t.contextSize(), t.subsampling(), convDelay,
                          t.nUnits(), t.nHeads(), t.encNLayers(), t.decNLayers(), t.convKernelSize());
}

// Fails every step from the `failAt`-th on (1-based), after running it.
class FailingModel : public LSEENDModel {
public:
    // A very large failAt turns the class into a plain call counter.
    FailingModel(const fs::path& url, int failAt) : LSEENDModel(url), failAt_(failAt) {}
    std::vector<float> predict(LSEENDInput& input) override {
        // The real step runs before the throw, so the recurrent state has already moved on when
        // the caller sees the error. The tests of frames fed depend on that order.
        auto rows = LSEENDModel::predict(input);
        if (++calls_ >= failAt_) throw LSEENDError::inferenceFailed("step failed");
        return rows;
    }
    int calls() const { return calls_; }

private:
    int failAt_;
    int calls_ = 0;
};

struct LSEENDDiarizerTest : hubtest::HubTest {
    // The name picks the bundle's path, so two different writers used in one test need different
    // names.
    std::shared_ptr<LSEENDModel> model(const LSEENDModelWriter& writer = {}, const std::string& name = "m") {
        return std::make_shared<LSEENDModel>(writer.write(tmp / "local" / (name + ".mlmodelc")));
    }
    // Flattens the six recurrent state arrays into one vector of copied values, which later steps
    // cannot change, so a single comparison covers the model's whole memory.
    static std::vector<float> state(LSEENDDiarizer& d) {
        const auto& s = d.session()->input().state();
        std::vector<float> all;
        for (const auto* a : {&s.encRetKv, &s.encRetScale, &s.encConvCache, &s.cnnWindow, &s.decRetKv, &s.decRetScale}) {
            const auto v = a->toFloats();
            all.insert(all.end(), v.begin(), v.end());
        }
        return all;
    }
    // Keeps slots without a name as empty optionals, so a comparison sees both which slots exist
    // and what they are called.
    static std::map<std::int64_t, std::optional<std::string>> names(const DiarizerTimeline& t) {
        std::map<std::int64_t, std::optional<std::string>> out;
        for (const auto& [slot, s] : t.speakers()) out[slot] = s->name();
        return out;
    }
};

}  // namespace

TEST_F(LSEENDDiarizerTest, WithoutAModelOnlyTheHarmlessOperationsSucceed) {
    LSEENDDiarizer d;
    EXPECT_FALSE(d.isAvailable());
    EXPECT_FALSE(d.targetSampleRate());
    EXPECT_FALSE(d.modelFrameHz());
    EXPECT_FALSE(d.numSpeakers());
    EXPECT_EQ(d.timeline()->config(), DiarizerTimelineConfig::defaultConfig(1, 0.1f));
    // Adding no samples is accepted without a model, whereas the same call with samples throws
    // below.
    d.addAudio({}, std::nullopt);
    d.reset();
    d.cleanup();
    const auto samples = audio(100);
    auto isNotInitialized = [](const LSEENDError& e) { return e.kind() == LSEENDError::Kind::notInitialized; };
    EXPECT_TRUE(isNotInitialized(caught<LSEENDError>([&] { d.addAudio(samples, std::nullopt); })));
    EXPECT_TRUE(isNotInitialized(caught<LSEENDError>([&] { d.process(); })));
    EXPECT_TRUE(isNotInitialized(caught<LSEENDError>([&] { d.finalizeSession(); })));
    EXPECT_TRUE(isNotInitialized(caught<LSEENDError>([&] { d.processComplete(samples, std::nullopt, std::nullopt, true, nullptr); })));
    EXPECT_TRUE(isNotInitialized(caught<LSEENDError>([&] { d.enrollSpeaker(samples, std::nullopt, "A", false); })));
}

TEST_F(LSEENDDiarizerTest, StreamsFromTheHubDroppingOnlyTheWarmup) {
    testsupport::serveLSEENDModel(hub, LSEENDModelWriter{}, tmp / "published");
    // The speaker count and frame length given here are placeholders that loading the model
    // replaces. The onset threshold is the caller's choice and must survive.
    DiarizerTimelineConfig custom = DiarizerTimelineConfig::defaultConfig(1, 0.1f);
    custom.onsetThreshold = 0.6f;
    LSEENDDiarizer d(custom);
    d.initialize(ModelNames::LSEEND::Variant::dihard3, ModelNames::LSEEND::StepSize::step100ms, models);
    EXPECT_TRUE(d.isAvailable());
    EXPECT_EQ(d.targetSampleRate(), 8000);
    // The frame length is a float, and widening 0.02f gives a double slightly off 0.02. The
    // expected value takes the same route, since 50 would differ by more than the comparison
    // allows.
    EXPECT_DOUBLE_EQ(*d.modelFrameHz(), 1.0 / static_cast<double>(0.02f));
    EXPECT_EQ(d.numSpeakers(), 3);
    EXPECT_EQ(d.timeline()->config().numSpeakers, 3);
    EXPECT_FLOAT_EQ(d.timeline()->config().frameDurationSeconds, 0.02f);
    EXPECT_FLOAT_EQ(d.timeline()->config().onsetThreshold, 0.6f);

    EXPECT_FALSE(d.process());  // nothing queued
    EXPECT_EQ(d.timeline()->numFrames(), 0);

    d.addAudio(audio(8000), std::nullopt);
    const std::int64_t steps = d.session()->readyChunks();
    ASSERT_GT(steps, 2);
    const auto update = d.process();
    ASSERT_TRUE(update);
    EXPECT_EQ(d.framesFedToModel(), steps * kChunk);
    // The delay is subtracted once for the stream, not once per step: three steps would give 3 x 4
    // - 2 = 10 frames.
    EXPECT_EQ(d.numFramesProcessed(), steps * kChunk - kDelay);
    EXPECT_EQ(d.timeline()->numTentativeFrames(), 0);

    // Audio at another rate is resampled on the way in.
    d.addAudio(audio(3200, 5), 16000.0);
    d.process();
    const auto before = d.numFramesProcessed();
    const auto last = d.finalizeSession();
    ASSERT_TRUE(last);
    EXPECT_GT(d.numFramesProcessed(), before);
    EXPECT_TRUE(d.finalized());
    EXPECT_TRUE(d.timeline()->hasSegments());
    const auto predictions = d.timeline()->finalizedPredictions();
    // A second finalize returns nothing and adds no frames.
    EXPECT_FALSE(d.finalizeSession());
    EXPECT_EQ(d.timeline()->finalizedPredictions(), predictions);

    // A whole recording through the same hub model.
    const auto whole = d.processComplete(audio(8000, 7), std::nullopt, std::nullopt, true, nullptr);
    EXPECT_EQ(whole->numFinalizedFrames(), d.framesFedToModel() - kDelay);
    EXPECT_TRUE(whole->hasSegments());
}

TEST_F(LSEENDDiarizerTest, WholeBuffersAndFilesMatchTheStreamAndReportProgress) {
    const auto m = model();
    const auto samples = audio(12000);
    LSEENDDiarizer streamed(m);
    streamed.addAudio(samples, std::nullopt);
    streamed.process();
    streamed.finalizeSession();

    LSEENDDiarizer whole(m);
    std::vector<std::array<std::int64_t, 3>> progress;
    // The callback runs once per model step with the samples consumed so far, a total that stays
    // the same, and the number of steps done. The first call reports 640 samples and step 1.
    const auto timeline = whole.processComplete(samples, std::nullopt, std::nullopt, true,
                                                [&](std::int64_t a, std::int64_t b, std::int64_t c) {
                                                    progress.push_back({a, b, c});
                                                });
    EXPECT_EQ(timeline, whole.timeline());
    EXPECT_EQ(timeline->finalizedPredictions(), streamed.timeline()->finalizedPredictions());
    EXPECT_TRUE(whole.finalized());
    ASSERT_FALSE(progress.empty());
    for (std::size_t i = 0; i < progress.size(); ++i) {
        EXPECT_EQ(progress[i][0], static_cast<std::int64_t>(i + 1) * kSamplesPerStep);
        EXPECT_EQ(progress[i][2], static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(progress[i][1], progress[0][1]);
    }
    // Holds only if the steps that drain the tail during finalizing are reported too.
    EXPECT_EQ(static_cast<std::int64_t>(progress.size()) * kChunk - kDelay, timeline->numFinalizedFrames());

    // A file of the same samples gives the same predictions.
    const auto path = tmp / "voice.wav";
    testsupport::writeFloatWav(path, 8000, 1, samples);
    LSEENDDiarizer fromFile(m);
    const auto fileTimeline = fromFile.processComplete(path, std::nullopt, true, nullptr);
    // Stops the test when the lengths differ, since the loop below indexes both vectors by the
    // size of the first.
    ASSERT_EQ(fileTimeline->numFinalizedFrames(), timeline->numFinalizedFrames());
    const auto a = fileTimeline->finalizedPredictions(), b = timeline->finalizedPredictions();
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-4f) << i;

    // Without finalizing, the tail stays queued and the timeline open.
    LSEENDDiarizer open(m);
    // Passing false skips the closing flush, so fewer frames come out than from the finalized run
    // on the same samples.
    open.processComplete(samples, std::nullopt, std::nullopt, false, nullptr);
    EXPECT_FALSE(open.finalized());
    EXPECT_LT(open.numFramesProcessed(), timeline->numFinalizedFrames());
}

TEST_F(LSEENDDiarizerTest, ResetDropsTheWarmupAgainAndALargeDelayEmptiesTheFirstStep) {
    LSEENDDiarizer d(model());
    d.addAudio(audio(4000), std::nullopt);
    d.process();
    d.reset();
    EXPECT_EQ(d.timeline()->numFrames(), 0);
    EXPECT_EQ(d.framesFedToModel(), 0);
    d.addAudio(audio(4000), std::nullopt);
    // Has to be read before process(), which consumes the ready steps.
    const auto steps = d.session()->readyChunks();
    d.process();
    // If the reset did not rearm the warm-up, the count would be the full steps * kChunk.
    EXPECT_EQ(d.numFramesProcessed(), steps * kChunk - kDelay);

    LSEENDModelWriter slow;
    // With a delay of 5 the first step of 4 frames is dropped whole and one frame is still owed.
    // The next step gives up that one and leaves 3.
    slow.metadata = withDelay(5);  // beyond one step of 4 frames
    LSEENDDiarizer late(model(slow, "slow"));
    late.addAudio(audio(1500), std::nullopt);
    ASSERT_EQ(late.session()->readyChunks(), 1);
    EXPECT_FALSE(late.process());  // the whole first step is warm-up
    EXPECT_EQ(late.framesFedToModel(), 4);
    late.addAudio(audio(640, 6), std::nullopt);
    late.process();
    EXPECT_EQ(late.numFramesProcessed(), 3);  // one more frame of warm-up
}

TEST_F(LSEENDDiarizerTest, AFailingStepKeepsThePredictionsOfTheStepsBeforeIt) {
    const auto url = LSEENDModelWriter{}.write(tmp / "f.mlmodelc");
    // The first two steps succeed and the third throws after running, so 12 frames count as fed
    // while only 8 - 2 = 6 reach the timeline.
    LSEENDDiarizer d(std::make_shared<FailingModel>(url, 3));
    d.addAudio(audio(8000), std::nullopt);
    const auto e = caught<LSEENDError>([&] { d.process(); });
    EXPECT_STREQ(e.what(), "step failed");
    // Two steps ran: 8 frames less the warm-up; the third advanced the state too.
    EXPECT_EQ(d.numFramesProcessed(), 2 * kChunk - kDelay);
    EXPECT_EQ(d.framesFedToModel(), 3 * kChunk);

    LSEENDDiarizer reference(model());
    reference.addAudio(audio(8000), std::nullopt);
    reference.process();
    const auto got = d.timeline()->finalizedPredictions();
    const auto want = reference.timeline()->finalizedPredictions();
    // The failed run holds just the start of the reference, so only that shared prefix is
    // compared.
    ASSERT_LE(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], want[i]);
}

TEST_F(LSEENDDiarizerTest, EnrolmentPrefersUnnamedSlotsAndARefusalRestoresEverything) {
    testsupport::LogCapture logs;
    LSEENDDiarizer d(model());
    const auto sample = audio(6000, 31);

    // Slots 0 and 1 speak alike; the lowest wins the tie.
    auto a = d.enrollSpeaker(sample, std::nullopt, "A", false);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->index(), 0);
    EXPECT_EQ(a->name(), "A");
    // A successful enrolment keeps the name but starts the stream afresh, with no segments and no
    // frames fed.
    EXPECT_FALSE(d.timeline()->hasSegments());
    EXPECT_EQ(d.framesFedToModel(), 0);
    // Slot 0 is named now: the other speaking slot is chosen.
    auto b = d.enrollSpeaker(sample, 8000.0, "B", false);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->index(), 1);

    // A stream under way, with audio still queued.
    d.addAudio(withPause(6000, 32), std::nullopt);
    d.process();
    // 700 samples are more than one step's worth and are not processed, so the refusal has queued
    // input to bring back.
    d.addAudio(audio(700, 33), std::nullopt);
    ASSERT_TRUE(d.timeline()->hasSegments());
    const auto predictions = d.timeline()->finalizedPredictions();
    const auto snapshot = d.timeline()->takeSnapshot();
    const auto stateBefore = state(d);
    // Queues, mean and counters are copied by value here, before the attempt, because enrolment
    // works on the live session.
    const auto audioQueue = d.session()->audioQueue();
    const auto melQueue = d.session()->melQueue();
    const auto mean = d.session()->cmnMean();
    const auto count = d.session()->cmnCount();
    const auto maskEnd = d.session()->decoderMaskEnd();
    const auto fed = d.framesFedToModel();
    // Drops messages from the first two enrolments, so the warning found below belongs to this
    // attempt.
    logs.clear();

    // Every speaking slot has a name and overwriting is off: refused.
    EXPECT_FALSE(d.enrollSpeaker(sample, std::nullopt, "C", false));
    EXPECT_TRUE(logs.contains("Enrolling speaker mid session. The timeline will be reset if successful."));
    // Each part needs its own check: predictions, segment state, names, model memory, both queues
    // with their read positions, the running mean and its count, and the decoder mask. Any one
    // left changed would alter what the stream predicts next.
    EXPECT_EQ(d.timeline()->finalizedPredictions(), predictions);
    EXPECT_EQ(d.timeline()->numFinalizedFrames(), snapshot.numFinalizedFrames);
    EXPECT_EQ(d.timeline()->takeSnapshot().scratches, snapshot.scratches);
    EXPECT_EQ(names(*d.timeline()), (std::map<std::int64_t, std::optional<std::string>>{{0, "A"}, {1, "B"}}));
    EXPECT_EQ(state(d), stateBefore);
    EXPECT_EQ(d.session()->audioQueue().buffer(), audioQueue.buffer());
    EXPECT_EQ(d.session()->audioQueue().head(), audioQueue.head());
    EXPECT_EQ(d.session()->melQueue().buffer(), melQueue.buffer());
    EXPECT_EQ(d.session()->melQueue().head(), melQueue.head());
    EXPECT_EQ(d.session()->cmnMean(), mean);
    EXPECT_EQ(d.session()->cmnCount(), count);
    EXPECT_EQ(d.session()->decoderMaskEnd(), maskEnd);
    EXPECT_EQ(d.framesFedToModel(), fed);

    // Overwriting renames the busiest slot; the timeline restarts with its speakers.
    auto c = d.enrollSpeaker(sample, std::nullopt, "C", true);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->index(), 0);
    EXPECT_EQ(names(*d.timeline()), (std::map<std::int64_t, std::optional<std::string>>{{0, "C"}, {1, "B"}}));
    EXPECT_EQ(d.timeline()->numFrames(), 0);
}

TEST_F(LSEENDDiarizerTest, ASampleWithoutSpeechIsRefusedWithEverythingRestored) {
    LSEENDModelWriter quiet;
    // Strongly negative biases without any energy weight keep every slot silent whatever the audio
    // is.
    quiet.biases = {-6.0f, -6.0f, -6.0f};
    quiet.energyWeight = 0.0f;
    LSEENDDiarizer d(model(quiet, "quiet"));
    d.addAudio(audio(2000), std::nullopt);
    const auto stateBefore = state(d);
    const auto queue = d.session()->melQueue();
    // Overwriting is allowed here, so lack of speech is the only ground for refusal.
    EXPECT_FALSE(d.enrollSpeaker(audio(6000, 2), std::nullopt, "A", true));
    EXPECT_TRUE(d.timeline()->speakers().empty());
    EXPECT_EQ(state(d), stateBefore);
    EXPECT_EQ(d.session()->melQueue().buffer(), queue.buffer());
    EXPECT_EQ(d.timeline()->numFrames(), 0);
}

TEST_F(LSEENDDiarizerTest, ProcessCompleteKeepsEnrolledSpeakersOnlyBeforeARunLeftSegments) {
    LSEENDDiarizer d(model());
    const auto sample = audio(6000, 41);
    ASSERT_TRUE(d.enrollSpeaker(sample, std::nullopt, "A", false));
    // Without an explicit choice, existing speakers are kept only if the timeline has no segments.
    // Enrolment left none, so A survives this run.
    d.processComplete(audio(8000), std::nullopt, std::nullopt, true, nullptr);
    EXPECT_EQ(names(*d.timeline()).count(0), 1u);
    EXPECT_EQ(d.timeline()->speakers().at(0)->name(), "A");
    EXPECT_TRUE(d.timeline()->speakers().at(0)->hasSegments());  // the voice keeps its name on its slot
    ASSERT_TRUE(d.timeline()->hasSegments());
    // This run left segments: the next one drops the speakers, unless told otherwise.
    d.processComplete(audio(8000), std::nullopt, true, true, nullptr);
    EXPECT_EQ(d.timeline()->speakers().at(0)->name(), "A");
    d.processComplete(audio(8000), std::nullopt, std::nullopt, true, nullptr);
    // Slots may exist again because the new run found speech in them, but none may still carry a
    // name.
    for (const auto& [slot, speaker] : d.timeline()->speakers()) EXPECT_FALSE(speaker->name()) << slot;

    d.cleanup();
    EXPECT_FALSE(d.isAvailable());
    EXPECT_FALSE(d.numSpeakers());
    EXPECT_EQ(d.timeline()->config().numSpeakers, 3);  // the timeline stays
}

TEST_F(LSEENDDiarizerTest, RunsAModelOfThePublishedWidth) {
    // 256 units, 4 heads, 4 + 2 layers, 23 bands at 8 kHz, 500 ms steps.
    const auto writer = LSEENDModelWriter::realisticWidth(5);
    LSEENDDiarizer d(std::make_shared<LSEENDModel>(writer.write(tmp / "wide.mlmodelc")));
    EXPECT_DOUBLE_EQ(*d.modelFrameHz(), 1.0 / static_cast<double>(0.1f));
    const auto timeline = d.processComplete(audio(24000), std::nullopt, std::nullopt, true, nullptr);
    // 3 s of audio and the drained context; the first convDelay (8) frames are warm-up.
    EXPECT_EQ(d.framesFedToModel() - writer.metadata.convDelay(), timeline->numFinalizedFrames());
    // 24000 samples at 8 kHz are 3 s, or about 30 frames of 0.1 s, so the bound leaves some room.
    EXPECT_GE(timeline->numFinalizedFrames(), 25);
    for (float p : timeline->finalizedPredictions()) {
        EXPECT_GE(p, 0.0f);
        EXPECT_LE(p, 1.0f);
    }
}

TEST_F(LSEENDDiarizerTest, AFailedEnrolmentStepPutsNoSampleFramesOnTheTimeline) {
    const auto url = LSEENDModelWriter{}.write(tmp / "e.mlmodelc");
    const auto sample = audio(6000, 51);
    // How many steps finishing the (empty) pending stream and the sample take.
    auto counter = std::make_shared<FailingModel>(url, 1 << 30);
    // Enrolment first finishes the pending stream. Finalizing a fresh diarizer counts the steps
    // that takes, so the failure below can be aimed at the sample itself.
    LSEENDDiarizer counting(counter);
    (void)counting.finalizeSession();
    const int streamSteps = counter->calls();
    const std::int64_t streamFrames = counting.numFramesProcessed();
    // Control run: with no failing step the same sample enrols, so the later error comes from the
    // injected failure alone.
    ASSERT_TRUE(LSEENDDiarizer(std::make_shared<FailingModel>(url, 1 << 30)).enrollSpeaker(sample, std::nullopt, "A", false));

    // The third step of the sample fails: two of its steps have gathered rows.
    LSEENDDiarizer d(std::make_shared<FailingModel>(url, streamSteps + 3));
    const auto e = caught<LSEENDError>([&] { d.enrollSpeaker(sample, std::nullopt, "A", false); });
    EXPECT_STREQ(e.what(), "step failed");
    // The timeline may hold the frames of the finished stream but none of the rows gathered from
    // the sample.
    EXPECT_EQ(d.numFramesProcessed(), streamFrames);
    EXPECT_EQ(d.timeline()->finalizedPredictions(), counting.timeline()->finalizedPredictions());
}

TEST_F(LSEENDDiarizerTest, ACancelledCallLeavesItsWindowForTheResumedStream) {
    const auto samples = audio(8000, 61);
    LSEENDDiarizer reference(model());
    reference.addAudio(samples, std::nullopt);
    reference.process();

    LSEENDDiarizer d(model());
    d.addAudio(samples, std::nullopt);
    const std::int64_t ready = d.session()->readyChunks();
    {
        platform::system::CancellationToken token;
        token.cancel();
        platform::system::CancellationScope scope(token);
        EXPECT_THROW(d.process(), CancellationError);
    }
    // The token was cancelled beforehand, so no step ran: the ready steps are all still there and
    // nothing was fed. Taking a window off the queue before checking for cancellation would lose
    // audio here.
    EXPECT_EQ(d.session()->readyChunks(), ready);
    EXPECT_EQ(d.framesFedToModel(), 0);
    d.process();
    EXPECT_EQ(d.numFramesProcessed(), reference.numFramesProcessed());
    EXPECT_EQ(d.timeline()->finalizedPredictions(), reference.timeline()->finalizedPredictions());
}

TEST_F(LSEENDDiarizerTest, ABundleWithHalfPrecisionOutputsDiarizesLikeTheFullOne) {
    LSEENDModelWriter half;
    half.float16Outputs = true;
    LSEENDDiarizer d(model(half, "half")), reference(model());
    // Both diarizers go through the same calls with the same seed, so differences can come only
    // from the output type.
    for (auto* x : {&d, &reference}) {
        x->addAudio(withPause(8000, 71), std::nullopt);
        x->process();
        x->finalizeSession();
    }
    EXPECT_EQ(d.numFramesProcessed(), reference.numFramesProcessed());
    const auto got = d.timeline()->finalizedPredictions(), want = reference.timeline()->finalizedPredictions();
    ASSERT_EQ(got.size(), want.size());
    // The tolerance is wider than in the file comparison because half precision keeps about 11
    // significant bits, a spacing near 0.0005 for values just under 1.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 2e-3f) << i;
}
