// The streaming enhancer over tiny delay-line models: the model contract,
// exact output accounting, state carried from call to call, failures that
// drop the clip, and the first-come-first-served cancellable operation lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/ml/MLModel.hpp"
#include "platform/system/CancellationToken.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LocalVqeModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/Enhancement/LocalVQE/LocalVqeError.hpp"
#include "zuruduve/Enhancement/LocalVQE/LocalVqeStream.hpp"

using namespace zuruduve;
using platform::system::CancellationScope;
using platform::system::CancellationToken;
using testsupport::LocalVqeContractModel;
using testsupport::LocalVqeModelWriter;
using testsupport::caught;
namespace fs = std::filesystem;

namespace {

// One clip. Both vectors have the same length, and index j in each belongs to the same moment.
struct Signal {
    std::vector<float> mic, ref;
};

// Distinct values at every position, so a shifted or repeated sample shows.
Signal makeSignal(std::size_t n, std::size_t seed = 0) {
    Signal s;
    for (std::size_t i = 0; i < n; ++i) {
        const auto k = i + seed;
        // The microphone values repeat after 1000 samples and the reference values after 997. With
        // no common factor between them, a pair recurs only after 997000 samples, far beyond the
        // longest clip here.
        s.mic.push_back(static_cast<float>((k * 7919) % 1000) / 1000.0f - 0.5f);
        s.ref.push_back(static_cast<float>((k * 104729) % 997) / 997.0f - 0.5f);
    }
    return s;
}

// What the tiny model's output is for input sample j of a clip.
float expectedSample(const Signal& s, std::size_t j, float refGain = 0.5f) { return s.mic[j] - refGain * s.ref[j]; }

// Compares a piece of output with the clip, where `from` is the clip index that `out[0]` belongs
// to. The bounds check comes first because the loop would otherwise read past the signal. A failed
// ASSERT leaves only this helper, not the calling test.
void expectEnhanced(const std::vector<float>& out, const Signal& s, std::size_t from = 0) {
    ASSERT_LE(from + out.size(), s.mic.size());
    for (std::size_t j = 0; j < out.size(); ++j)
        ASSERT_FLOAT_EQ(out[j], expectedSample(s, from + j)) << "sample " << from + j;
}

// Writes and loads test models, keeping the ordinary ones so that tests asking for the same kind
// share one load. Members are destroyed in reverse order, so the cached models go before the
// directory they were loaded from.
class Models {
public:
    static Models& shared() {
        static Models m;
        return m;
    }
    ml::MLModel model(int n, float bias = 0.0f, const std::string& type = "fp32") {
        // The key is also the bundle's file name, for example `256-1.000000-fp32`.
        // `std::to_string` keeps six decimals, so biases that differ only beyond that would share
        // one model.
        const std::string key = std::to_string(n) + "-" + std::to_string(bias) + "-" + type;
        // Held through writing and loading, so two threads that want the same key can't both write
        // the bundle.
        std::lock_guard lock(mutex_);
        auto it = cache_.find(key);
        if (it != cache_.end()) return it->second;
        LocalVqeModelWriter w;
        w.samplesPerCall = n;
        w.callBias = bias;
        w.enhancedType = type;
        auto m = ml::MLModel::load(w.write(dir_.path(), key + ".mlmodelc"));
        cache_.emplace(key, m);
        return m;
    }
    // Not cached: each request writes and loads again, so callers give every contract its own
    // name.
    ml::MLModel contract(const LocalVqeContractModel& c, const std::string& name) {
        return ml::MLModel::load(c.write(dir_.path(), name + ".mlmodelc"));
    }

private:
    testsupport::TempDirectory dir_{"localvqe-models"};
    std::mutex mutex_;
    std::map<std::string, ml::MLModel> cache_;
};

// A predictor around a model that the test can hold at a gate, make fail or edit.
struct Instrumented {
    explicit Instrumented(ml::MLModel m) : model(std::move(m)) {}
    ml::MLModel model;
    std::mutex mutex;
    std::condition_variable changed;
    // Counts over the whole life of the object, across clips and failures, unlike the call counter
    // the model carries in its state.
    int calls = 0;
    int waiting = 0;
    bool gateClosed = false;
    std::vector<float> firstMicValues;  // mic[0] of every call, in call order
    // Runs after the real prediction and may change the outputs, or throw to imitate a failing
    // model. Set or clear it only while no call is running, as it is read without the mutex.
    std::function<void(int call, ml::MLDictionaryFeatureProvider&)> edit;

    LocalVqeStream::Predictor predictor() {
        return [this](const ml::MLFeatureProvider& in) {
            int call;
            {
                std::unique_lock lock(mutex);
                // The index and first microphone value are taken before the gate, so a held call
                // is already recorded and the list follows the order in which calls entered.
                call = calls++;
                firstMicValues.push_back(static_cast<float>(in.featureValue("mic")->multiArrayValue()->value(0)));
                ++waiting;
                // Wakes `waitForWaiting`, which sleeps on the same condition variable. With the
                // gate open, the wait below returns at once because its condition is tested first.
                changed.notify_all();
                changed.wait(lock, [&] { return !gateClosed; });
                --waiting;
            }
            // The mutex has been released by now, so a running prediction or edit does not hold up
            // the test thread when it opens or closes the gate.
            auto out = model.prediction(in);
            if (edit) edit(call, out);
            return out;
        };
    }
    void close() {
        std::lock_guard lock(mutex);
        gateClosed = true;
    }
    void open() {
        std::lock_guard lock(mutex);
        gateClosed = false;
        changed.notify_all();
    }
    // Returns once n calls stand at the gate, which means that a caller is inside the model call.
    // After 20 seconds it gives up and returns false, so a fault ends in a failed assertion here.
    bool waitForWaiting(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return waiting >= n; });
    }
};

// Polls a condition that offers nothing to wait on, such as the length of the stream's queue. It
// sleeps 5 ms up to 4000 times, about 20 seconds, and then looks one last time.
bool eventually(const std::function<bool()>& f) {
    for (int i = 0; i < 4000; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return f();
}

}  // namespace

// ---- Construction ----------------------------------------------------------------

TEST(LocalVqeStream, DiscoversSortedStateNames) {
    LocalVqeStream stream(Models::shared().model(4096), 4096);
    EXPECT_EQ(stream.samplesPerCall(), 4096);
    EXPECT_EQ(stream.stateCount(), 2);
    // The names are what remains of the `in_`/`out_` tensor names without the prefix, in sorted
    // order.
    EXPECT_EQ(stream.stateNames(), (std::vector<std::string>{"calls", "tail"}));
    EXPECT_EQ(stream.operationCount(), 0);
}

TEST(LocalVqeStream, RejectsModelsOutsideTheContract) {
    using Inputs = decltype(LocalVqeContractModel::inputs);
    using Outputs = decltype(LocalVqeContractModel::outputs);
    // `samplesPerCall` is the size requested from the stream, which may differ from the model's
    // own. `detail` is the exact message expected.
    struct Case {
        const char* name;
        Inputs inputs;
        Outputs outputs;
        int samplesPerCall;
        const char* detail;
    };
    // In `orphanState` the pair for `a` is complete but `in_h` has no `out_h`; one good pair does
    // not excuse the other. `noState` has sound audio tensors and still fails, because a stream
    // needs at least one state.
    const std::vector<Case> cases = {
        {"noRef", {{"mic", {1, 4096}}, {"in_h", {1, 8}}}, {{"enhanced", "mic"}, {"out_h", "in_h"}}, 4096,
         "model lacks 'mic'/'ref' inputs"},
        {"refShape", {{"mic", {4096}}, {"ref", {1, 4096}}, {"in_h", {1, 8}}}, {{"enhanced", "mic"}, {"out_h", "in_h"}},
         4096, "model consumes 4096 samples per call, expected 4096"},
        {"wrongSize", {{"mic", {1, 256}}, {"ref", {1, 256}}, {"in_h", {1, 8}}}, {{"enhanced", "mic"}, {"out_h", "in_h"}},
         4096, "model consumes 256 samples per call, expected 4096"},
        {"orphanState",
         {{"mic", {1, 256}}, {"ref", {1, 256}}, {"in_a", {1, 8}}, {"in_h", {1, 8}}},
         {{"enhanced", "mic"}, {"out_a", "in_a"}},
         256,
         "state 'h' has no matching output"},
        {"noState", {{"mic", {1, 256}}, {"ref", {1, 256}}}, {{"enhanced", "mic"}}, 256,
         "model exposes no in_*/out_* state tensors"},
    };
    for (const auto& c : cases) {
        const auto model = Models::shared().contract({c.inputs, c.outputs}, c.name);
        const auto e = caught<LocalVqeError>([&] { LocalVqeStream s(model, c.samplesPerCall); });
        EXPECT_EQ(e.kind(), LocalVqeError::Kind::modelLoadingFailed) << c.name;
        EXPECT_EQ(e.detail(), c.detail) << c.name;
    }
    // A size of zero is the caller's mistake, not the model's, so it gets a different exception
    // type although the model is valid.
    EXPECT_THROW(LocalVqeStream(Models::shared().model(256), 0), std::invalid_argument);
}

// ---- Output accounting -------------------------------------------------------------

TEST(LocalVqeStream, EmptyEnhanceReturnsNothingAndRunsNoCall) {
    LocalVqeStream stream(Models::shared().model(256), 256);
    EXPECT_TRUE(stream.enhance({}, {}).empty());
    // A clip without input owes no output, so flushing must not run a padded call just to push out
    // the delay.
    EXPECT_TRUE(stream.flush().empty());
    EXPECT_EQ(stream.operationCount(), 0);
}

TEST(LocalVqeStream, ShortClipAtLargeChunkComesOutAtFlush) {
    LocalVqeStream stream(Models::shared().model(4096), 4096);
    const auto s = makeSignal(1000);
    EXPECT_TRUE(stream.enhance(s.mic, s.ref).empty());
    EXPECT_EQ(stream.operationCount(), 0);
    // Flush must produce the 1000 pending samples plus the 256 of delay. That is 1256, which one
    // padded call covers; it yields 3840 samples after the delay, and the padding is trimmed down
    // to 1000.
    const auto out = stream.flush();
    EXPECT_EQ(stream.operationCount(), 1);
    ASSERT_EQ(out.size(), 1000u);
    expectEnhanced(out, s);
}

TEST(LocalVqeStream, SmallPushesAtSmallChunk) {
    LocalVqeStream stream(Models::shared().model(256), 256);
    const auto s = makeSignal(300);
    std::vector<float> all;
    for (std::size_t at = 0; at < 300; at += 100) {
        const std::span<const float> mic(s.mic.data() + at, 100), ref(s.ref.data() + at, 100);
        // All three pushes return nothing, for two reasons: 100 and 200 samples don't fill a call,
        // and the third push reaches 300 and runs one whose output is all delay.
        EXPECT_TRUE(stream.enhance(mic, ref).empty());
    }
    EXPECT_EQ(stream.operationCount(), 1);  // its 256 samples all went as delay
    const auto out = stream.flush();
    EXPECT_EQ(stream.operationCount(), 3);  // 44 pending padded to 512
    ASSERT_EQ(out.size(), 300u);
    expectEnhanced(out, s);
}

TEST(LocalVqeStream, FirstCallsReturnAfterTheDelay) {
    LocalVqeStream small(Models::shared().model(256), 256);
    const auto s = makeSignal(512);
    // The model delays by 256 samples, and the stream removes that much from the start of each
    // clip. At this call size the whole first output disappears.
    EXPECT_EQ(small.enhance(std::span(s.mic).first(256), std::span(s.ref).first(256)).size(), 0u);
    const auto second = small.enhance(std::span(s.mic).subspan(256), std::span(s.ref).subspan(256));
    ASSERT_EQ(second.size(), 256u);
    expectEnhanced(second, s);  // carried in the state from the first call

    LocalVqeStream large(Models::shared().model(4096), 4096);
    const auto l = makeSignal(3 * 4096);
    const auto first = large.enhance(std::span(l.mic).first(4096), std::span(l.ref).first(4096));
    // The delay is taken off once per clip: 4096 - 256 = 3840 here, then two full calls give 8192.
    // The last 256 of the 12288 samples would come only with a flush.
    EXPECT_EQ(first.size(), 3840u);
    const auto rest = large.enhance(std::span(l.mic).subspan(4096), std::span(l.ref).subspan(4096));
    EXPECT_EQ(rest.size(), 8192u);
    expectEnhanced(first, l);
    expectEnhanced(rest, l, 3840);
}

TEST(LocalVqeStream, WholeCallsStillGetOneCallAtFlush) {
    LocalVqeStream stream(Models::shared().model(4096), 4096);
    const auto s = makeSignal(8192);
    auto out = stream.enhance(s.mic, s.ref);
    EXPECT_EQ(out.size(), 8192u - 256u);
    EXPECT_EQ(stream.operationCount(), 2);
    // Nothing is pending, yet the final 256 samples are still inside the model's delay line. One
    // more call on zeros brings them out, so 7936 + 256 = 8192.
    const auto tail = stream.flush();
    EXPECT_EQ(stream.operationCount(), 3);
    EXPECT_EQ(tail.size(), 256u);
    out.insert(out.end(), tail.begin(), tail.end());
    expectEnhanced(out, s);
    // Flushing again, a clip just flushed, runs nothing.
    EXPECT_TRUE(stream.flush().empty());
    EXPECT_EQ(stream.operationCount(), 3);
}

// Any way of cutting a clip into pushes gives the input's length, sample j
// for input j, across every call boundary (the delay line lives in the state).
TEST(LocalVqeStream, OutputAccountingIsExactForAnyPushes) {
    // The sizes sit on and next to both call boundaries, and some cases mix in empty pushes, which
    // must neither add output nor disturb the count.
    const std::vector<std::vector<std::size_t>> pushes = {
        {1}, {255}, {256}, {257}, {4095}, {4096}, {4097}, {0, 0, 1, 0},
        {100, 100, 100, 100, 100}, {255, 1, 257, 4095, 2, 10000}, {4096, 4096, 4096}, {12345},
    };
    for (int n : {256, 4096}) {
        // One stream serves all the cases, so each clip also proves that the flush before it left
        // no samples, state or delay behind.
        LocalVqeStream stream(Models::shared().model(n), n);
        for (std::size_t seed = 0; seed < pushes.size(); ++seed) {
            const auto& cut = pushes[seed];
            std::size_t total = 0;
            for (auto c : cut) total += c;
            // A different seed for each case keeps leftovers of an earlier clip from matching by
            // chance.
            const auto s = makeSignal(total, seed * 31);
            std::vector<float> out;
            std::size_t at = 0;
            for (auto c : cut) {
                const auto part = stream.enhance(std::span(s.mic).subspan(at, c), std::span(s.ref).subspan(at, c));
                at += c;
                // At no point may more samples have come out than went in, which would mean that
                // delay or padding was handed to the caller.
                EXPECT_LE(out.size() + part.size(), at);
                out.insert(out.end(), part.begin(), part.end());
            }
            const auto tail = stream.flush();
            out.insert(out.end(), tail.begin(), tail.end());
            ASSERT_EQ(out.size(), total) << "N " << n << " case " << seed;
            expectEnhanced(out, s);
            // Model calls of the clip: ceil((total + 256) / N), none for an empty clip.
        }
    }
}

TEST(LocalVqeStream, CallCountOfAClip) {
    for (int n : {256, 4096})
        for (std::size_t total : {std::size_t{1}, std::size_t{1000}, std::size_t{4096}, std::size_t{4097},
                                  std::size_t{20000}}) {
            LocalVqeStream stream(Models::shared().model(n), n);
            const auto s = makeSignal(total);
            stream.enhance(s.mic, s.ref);
            stream.flush();
            const auto N = static_cast<std::size_t>(n);
            // Adding N - 1 before the integer division rounds up. For 1000 samples at 256 this is
            // 1511 / 256 = 5 calls. For 4096 samples at 4096 it is 8447 / 4096 = 2, the second
            // call being needed only for the delay.
            EXPECT_EQ(stream.operationCount(), static_cast<std::int64_t>((total + 256 + N - 1) / N))
                << n << " " << total;
        }
}

TEST(LocalVqeStream, HalfPrecisionOutputIsReadElementByElement) {
    LocalVqeStream stream(Models::shared().model(256, 0.0f, "fp16"), 256);
    const auto s = makeSignal(700);
    auto out = stream.enhance(s.mic, s.ref);
    const auto tail = stream.flush();
    out.insert(out.end(), tail.begin(), tail.end());
    ASSERT_EQ(out.size(), 700u);
    // Half precision rounds values of this size, at most 0.75, by up to about 0.00025. The
    // tolerance leaves room for that, while a misread element would miss by far more.
    for (std::size_t j = 0; j < out.size(); ++j) EXPECT_NEAR(out[j], expectedSample(s, j), 2e-3) << j;
}

// ---- Clips and state -------------------------------------------------------------

// With a bias of 1 per call, an output sample shows which call of its clip made it.
TEST(LocalVqeStream, EveryClipStartsFromZeroState) {
    LocalVqeStream stream(Models::shared().model(256, 1.0f), 256);
    const auto s = makeSignal(1000);
    // The expected bias is (j + 256) / 256: samples 0 to 255 come from call 1 and sample 256 from
    // call 2, counting from zero, since call 0 gives only delay. The second clip must show the
    // same numbers, so the counter kept in the state has returned to zero.
    for (int clip = 0; clip < 2; ++clip) {
        auto out = stream.enhance(s.mic, s.ref);
        const auto tail = stream.flush();
        out.insert(out.end(), tail.begin(), tail.end());
        ASSERT_EQ(out.size(), 1000u);
        for (std::size_t j = 0; j < out.size(); ++j)
            ASSERT_FLOAT_EQ(out[j], expectedSample(s, j) + static_cast<float>((j + 256) / 256)) << clip << " " << j;
    }
}

TEST(LocalVqeStream, ResetDropsWhatWasBuffered) {
    LocalVqeStream stream(Models::shared().model(4096), 4096);
    const auto s = makeSignal(1000);
    stream.enhance(s.mic, s.ref);
    stream.reset();
    // The 1000 samples were waiting for a full call. Had the reset kept them, this flush would run
    // a call and return them.
    EXPECT_TRUE(stream.flush().empty());
    EXPECT_EQ(stream.operationCount(), 0);
}

TEST(LocalVqeStream, LengthMismatchLeavesTheClipAlone) {
    LocalVqeStream stream(Models::shared().model(256), 256);
    const auto s = makeSignal(900);
    auto out = stream.enhance(std::span(s.mic).first(300), std::span(s.ref).first(300));
    // The first push left 44 samples pending. The mismatch must be found before either side is
    // buffered, or microphone and reference would be out of step from here on.
    const auto e = caught<LocalVqeError>(
        [&] { stream.enhance(std::span(s.mic).subspan(300, 10), std::span(s.ref).subspan(300, 9)); });
    EXPECT_EQ(e.kind(), LocalVqeError::Kind::lengthMismatch);
    EXPECT_EQ(e.mic(), 10);
    EXPECT_EQ(e.reference(), 9);
    // Continues from sample 300, not 310, because the rejected push took nothing in.
    auto more = stream.enhance(std::span(s.mic).subspan(300), std::span(s.ref).subspan(300));
    out.insert(out.end(), more.begin(), more.end());
    more = stream.flush();
    out.insert(out.end(), more.begin(), more.end());
    ASSERT_EQ(out.size(), 900u);
    expectEnhanced(out, s);
}

TEST(LocalVqeStream, FailedModelCallDropsTheClip) {
    Instrumented inst(Models::shared().model(256, 1.0f));
    inst.edit = [](int call, ml::MLDictionaryFeatureProvider&) {
        // Calls 0 and 1 serve the first push of 512 samples, so the failure hits the next push.
        // The index keeps rising after it, so the clip that follows, calls 3 to 7, runs
        // undisturbed.
        if (call == 2) throw ml::MLModelError::predictionFailed("injected");
    };
    // This constructor takes the description and the predictor apart, which lets the test stand
    // between the stream and the real model.
    LocalVqeStream stream(inst.model.modelDescription(), inst.predictor(), 256);
    const auto s = makeSignal(1024);
    EXPECT_EQ(stream.enhance(std::span(s.mic).first(512), std::span(s.ref).first(512)).size(), 256u);
    const auto e = caught<LocalVqeError>(
        [&] { stream.enhance(std::span(s.mic).subspan(512, 256), std::span(s.ref).subspan(512, 256)); });
    EXPECT_EQ(e.kind(), LocalVqeError::Kind::modelProcessingFailed);
    // The stream turns the model's exception into its own error kind but keeps the original text
    // for the caller.
    EXPECT_NE(e.detail().find("injected"), std::string::npos);
    // A new clip: zero state (call index 0 again) and the delay dropped afresh.
    auto out = stream.enhance(s.mic, s.ref);
    const auto tail = stream.flush();
    out.insert(out.end(), tail.begin(), tail.end());
    ASSERT_EQ(out.size(), 1024u);
    for (std::size_t j = 0; j < out.size(); ++j)
        ASSERT_FLOAT_EQ(out[j], expectedSample(s, j) + static_cast<float>((j + 256) / 256)) << j;
}

TEST(LocalVqeStream, MissingOutputsFailTheCall) {
    struct Case {
        const char* drop;
        const char* detail;
    };
    // The description still lists these outputs, so the stream is built without complaint. The gap
    // can only be noticed when a call returns.
    for (const Case c : {Case{"out_tail", "missing state output 'tail'"}, Case{"enhanced", "missing 'enhanced' output"}}) {
        Instrumented inst(Models::shared().model(256));
        const std::string drop = c.drop;
        inst.edit = [&](int, ml::MLDictionaryFeatureProvider& out) {
            auto d = out.dictionary();
            d.erase(drop);
            out = ml::MLDictionaryFeatureProvider(d);
        };
        LocalVqeStream stream(inst.model.modelDescription(), inst.predictor(), 256);
        const auto s = makeSignal(256);
        const auto e = caught<LocalVqeError>([&] { stream.enhance(s.mic, s.ref); });
        EXPECT_EQ(e.kind(), LocalVqeError::Kind::modelProcessingFailed);
        EXPECT_EQ(e.detail(), c.detail);
        // The clip was dropped: nothing is left to flush.
        inst.edit = nullptr;
        // The edit is gone by now, so a call would succeed. An empty result therefore means that
        // the clip was dropped, not that flushing failed.
        EXPECT_TRUE(stream.flush().empty());
    }
}

TEST(LocalVqeStream, CancellationDuringAModelCallDropsTheClip) {
    Instrumented inst(Models::shared().model(256));
    CancellationToken token;
    inst.edit = [&](int call, ml::MLDictionaryFeatureProvider&) {
        // Cancels from inside the second call, after its prediction has run. The 600 samples need
        // two calls and leave 88 pending; none of it may survive, not even the output of the
        // finished first call.
        if (call == 1) token.cancel();
    };
    LocalVqeStream stream(inst.model.modelDescription(), inst.predictor(), 256);
    const auto s = makeSignal(600);
    {
        // Makes the token current for stream calls on this thread until the block ends, so the
        // flush after it runs uncancelled.
        CancellationScope scope(token);
        EXPECT_THROW(stream.enhance(s.mic, s.ref), CancellationError);
    }
    inst.edit = nullptr;
    EXPECT_TRUE(stream.flush().empty());
    // Cancelled before it starts: the clip is untouched.
    const auto t = makeSignal(300);
    auto out = stream.enhance(std::span(t.mic).first(100), std::span(t.ref).first(100));
    {
        CancellationToken cancelled;
        cancelled.cancel();
        CancellationScope scope(cancelled);
        EXPECT_THROW(stream.enhance(std::span(t.mic).subspan(100, 50), std::span(t.ref).subspan(100, 50)),
                     CancellationError);
        // Flush and reset obey the token as well. A reset that went ahead would lose the 100
        // buffered samples, and the comparison at the end would fail.
        EXPECT_THROW(stream.flush(), CancellationError);
        EXPECT_THROW(stream.reset(), CancellationError);
    }
    // Resumes at sample 100, since the cancelled push of 50 was never taken in.
    auto more = stream.enhance(std::span(t.mic).subspan(100), std::span(t.ref).subspan(100));
    out.insert(out.end(), more.begin(), more.end());
    more = stream.flush();
    out.insert(out.end(), more.begin(), more.end());
    ASSERT_EQ(out.size(), 300u);
    expectEnhanced(out, t);
}

// ---- Operation lock ----------------------------------------------------------------

// One holder in a model call, three callers queued behind it in order; the
// second is cancelled while it waits. The others run in arrival order.
TEST(LocalVqeStream, QueuedCallersAreServedInOrderAndCancelledOnesLeave) {
    Instrumented inst(Models::shared().model(256));
    LocalVqeStream stream(inst.model.modelDescription(), inst.predictor(), 256);
    // A push of 256 equal samples is exactly one model call, and its value identifies the caller
    // in `firstMicValues`.
    auto block = [](float v) { return std::vector<float>(256, v); };
    const std::vector<float> zeros(256, 0.0f);

    inst.close();
    std::thread holder([&] {
        const auto mic = block(1);
        stream.enhance(mic, zeros);
    });
    // Only when the holder stands at the gate is it certain to own the lock. Starting the others
    // earlier would leave the order to the scheduler.
    ASSERT_TRUE(inst.waitForWaiting(1));

    std::vector<CancellationToken> tokens(3);
    std::vector<std::thread> queued;
    // Each thread writes only its own element, and the test reads an element after joining that
    // thread, so no lock is needed.
    std::vector<std::optional<std::string>> outcome(3);
    for (int k = 0; k < 3; ++k) {
        queued.emplace_back([&, k] {
            CancellationScope scope(tokens[static_cast<std::size_t>(k)]);
            const auto mic = block(static_cast<float>(k + 2));
            try {
                stream.enhance(mic, zeros);
                outcome[static_cast<std::size_t>(k)] = "done";
            } catch (const CancellationError&) {
                outcome[static_cast<std::size_t>(k)] = "cancelled";
            }
        });
        // Waits until this caller is queued before starting the next one, which fixes the arrival
        // order as 2, 3, 4.
        ASSERT_TRUE(eventually([&] { return stream.waitingOperationCount() == static_cast<std::size_t>(k + 1); }));
    }
    tokens[1].cancel();
    // This join must finish while the gate is still closed, so a cancelled waiter has to wake up
    // by itself and not wait for the holder to release the lock.
    queued[1].join();
    EXPECT_EQ(outcome[1], "cancelled");
    EXPECT_EQ(stream.waitingOperationCount(), 2u);

    inst.open();
    holder.join();
    queued[0].join();
    queued[2].join();
    EXPECT_EQ(outcome[0], "done");
    EXPECT_EQ(outcome[2], "done");
    // The value 3 is absent because the cancelled caller never reached the model; 2 comes before 4
    // as they arrived.
    EXPECT_EQ(inst.firstMicValues, (std::vector<float>{1, 2, 4}));
    EXPECT_EQ(stream.waitingOperationCount(), 0u);
}

// A waiter cancelled just as the lock is handed to it fails either way, and
// the lock still reaches the caller behind it.
TEST(LocalVqeStream, CancelledWaiterNeverKeepsTheLock) {
    // Which side wins the race differs from run to run, so it is repeated with a fresh stream to
    // meet both outcomes.
    for (int round = 0; round < 20; ++round) {
        Instrumented inst(Models::shared().model(256));
        LocalVqeStream stream(inst.model.modelDescription(), inst.predictor(), 256);
        const std::vector<float> zeros(256, 0.0f), ones(256, 1.0f), twos(256, 2.0f), threes(256, 3.0f);
        inst.close();
        std::thread holder([&] { stream.enhance(ones, zeros); });
        ASSERT_TRUE(inst.waitForWaiting(1));
        CancellationToken token;
        std::atomic<bool> cancelled{false};
        std::thread second([&] {
            CancellationScope scope(token);
            try {
                stream.enhance(twos, zeros);
            } catch (const CancellationError&) {
                cancelled = true;
            }
        });
        ASSERT_TRUE(eventually([&] { return stream.waitingOperationCount() == 1; }));
        // Has no cancellation scope of its own, so the token can't touch it and it must get its
        // turn.
        std::thread third([&] { stream.enhance(threes, zeros); });
        ASSERT_TRUE(eventually([&] { return stream.waitingOperationCount() == 2; }));
        token.cancel();
        // Opening right after cancelling lets the holder release the lock while the second caller
        // may still be leaving the queue.
        inst.open();
        holder.join();
        second.join();
        // Were the lock left with the cancelled caller, the third would wait forever and this join
        // would not return.
        third.join();
        EXPECT_TRUE(cancelled);
        // Whichever way the race went, the value 2 must not appear: a caller that was handed the
        // lock after being cancelled gives it up before running the model.
        EXPECT_EQ(inst.firstMicValues, (std::vector<float>{1, 3}));
    }
}
