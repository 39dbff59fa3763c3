/*
 * Checks an audio store that takes samples in through write and hands them out as overlapping
 * chunks with a start time. Many tests write a numbered ramp and compare chunk contents,
 * bufferStartTime and writeIndex, so a lost or moved sample shows up as a wrong number. Chunks
 * leave by polling, through withChunkIfAvailable, or through a bound handler that runs inside
 * write or on the task pool. Taking a full chunk moves the store forward by one hop, so the order
 * of writes and reads decides the expected times.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "platform/system/TaskPool.hpp"
#include "zuruduve/Shared/AudioStream.hpp"

using namespace zuruduve;
using Chunking = AudioStreamChunkingStrategy;
using Startup = AudioStreamStartupStrategy;
using platform::audio::AudioFormat;
using platform::audio::CommonFormat;
using platform::audio::PcmBuffer;
using platform::audio::SampleBuffer;

namespace {

// The value of a sample tells its position: with the default start, the k-th sample is k, and 0
// stays free to mean silence. The values used here stay below 2^24, where float holds whole
// numbers exactly, so the tests can compare with equality.
std::vector<float> rampFrom(std::size_t n, float start = 1.0f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = start + float(i);
    return v;
}

// One-second chunks with a half-second hop at 16000 Hz: 16000 samples per chunk, 8000 per hop. The
// sample counts in the tests below rest on these numbers, so changing them here shifts nearly
// every expectation.
AudioStream stream(Startup startup, Chunking chunking = Chunking::useFixedSkip, double start = 0.0,
                   std::optional<double> capacity = std::nullopt) {
    return AudioStream(1.0, 0.5, start, chunking, startup, 16000, capacity);
}

// An exception of another type is not caught here and reaches the test framework, which reports it
// as a failure of the test.
void expectError(AudioStreamError::Kind kind, const std::function<void()>& make) {
    try {
        make();
        ADD_FAILURE() << "no error";
    } catch (const AudioStreamError& e) {
        EXPECT_EQ(e.kind(), kind);
    }
}

}  // namespace

TEST(AudioStream, SizesFromSeconds) {
    auto s = stream(Startup::waitForFullChunk);
    EXPECT_EQ(s.chunkSize(), 16000);
    EXPECT_EQ(s.skipSize(), 8000);
    // With no capacity given, the store holds one chunk plus one hop: 16000 + 8000.
    EXPECT_EQ(s.capacity(), 24000);
    EXPECT_EQ(s.overlapSize(), 8000);
    EXPECT_DOUBLE_EQ(s.chunkOverlap(), 0.5);
    EXPECT_EQ(s.sampleRate(), 16000);
    EXPECT_EQ(s.chunkDuration(), 1.0);
    EXPECT_EQ(s.chunkSkip(), 0.5);
    EXPECT_EQ(s.chunkingStrategy(), Chunking::useFixedSkip);
    EXPECT_FALSE(s.hasNewChunk());

    AudioStream noHop(0.25);  // the hop defaults to the chunk: no overlap
    EXPECT_EQ(noHop.skipSize(), noHop.chunkSize());
    // 0.25 s is 4000 samples, and the hop is as long, so the default capacity is 4000 + 4000.
    EXPECT_EQ(noHop.capacity(), 8000);
    // Halves round away from zero.
    AudioStream odd(0.5 / 16000 * 3, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    // The duration amounts to 1.5 samples; truncating would give 1 instead of 2.
    EXPECT_EQ(odd.chunkSize(), 2);
}

TEST(AudioStream, ConstructionFailures) {
    using K = AudioStreamError::Kind;
    const double nan = std::nan(""), inf = INFINITY;
    // Returns a callable instead of building the stream, so that the constructor runs inside the
    // try block of expectError. The arguments are captured by value because the callable outlives
    // this call.
    auto make = [](double d, std::optional<double> skip, double rate, std::optional<double> cap) {
        return [=] { AudioStream(d, skip, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, rate, cap); };
    };
    // 0.00001 s is 0.16 samples, which rounds to an empty chunk. A positive duration is therefore
    // not enough; it has to reach at least one sample.
    expectError(K::invalidChunkDuration, make(0.00001, std::nullopt, 16000, std::nullopt));
    // A hop of zero would hand out the same samples forever, and a hop longer than the chunk, as
    // in the next case, would skip samples between chunks.
    expectError(K::invalidChunkSkip, make(1.0, 0.0, 16000, std::nullopt));
    expectError(K::invalidChunkSkip, make(1.0, 2.0, 16000, std::nullopt));
    // 0.5 s is 8000 samples, too few to hold one chunk of 16000.
    expectError(K::bufferTooSmall, make(1.0, 0.5, 16000, 0.5));
    // Checked in this order: a bad duration wins over a bad hop and capacity.
    expectError(K::invalidChunkDuration, make(0.0, 0.0, 16000, 0.0));
    expectError(K::invalidChunkSkip, make(1.0, 0.0, 16000, 0.0));
    // Values that are not finite, and rates that are not positive.
    expectError(K::invalidChunkDuration, make(nan, 0.5, 16000, std::nullopt));
    expectError(K::invalidChunkDuration, make(inf, 0.5, 16000, std::nullopt));
    // A bad sample rate has no kind of its own and is reported as a bad duration.
    expectError(K::invalidChunkDuration, make(1.0, 0.5, nan, std::nullopt));
    expectError(K::invalidChunkDuration, make(1.0, 0.5, inf, std::nullopt));
    // The product of the two negatives is +16000 samples, so looking only at the computed chunk
    // size would let this through.
    expectError(K::invalidChunkDuration, make(-1.0, -0.5, -16000, std::nullopt));
    expectError(K::invalidChunkSkip, make(1.0, nan, 16000, std::nullopt));
    // Comparisons with NaN are false, so a plain "smaller than the chunk" test would not catch
    // this capacity.
    expectError(K::bufferTooSmall, make(1.0, 0.5, 16000, nan));
    expectError(K::bufferTooSmall, make(1.0, 0.5, 16000, inf));
    EXPECT_EQ(AudioStreamError::bufferTooSmall(), AudioStreamError::bufferTooSmall());
    EXPECT_FALSE(AudioStreamError::bufferTooSmall() == AudioStreamError::invalidChunkSkip());
}

TEST(AudioStream, StartSilentBeginsWithTheOverlapOfSilence) {
    auto s = stream(Startup::startSilent, Chunking::useFixedSkip, 10.0);
    // One sample short of a hop. The silent overlap already supplies the other 8000 samples of the
    // first chunk.
    s.write(rampFrom(7999));
    EXPECT_FALSE(s.hasNewChunk());
    s.write(std::vector<float>{8000.0f});
    ASSERT_TRUE(s.hasNewChunk());
    auto c = s.readChunkIfAvailable();
    ASSERT_TRUE(c);
    // The silence lies before the given start time: 10.0 minus 8000 / 16000 s is 9.5, which leaves
    // the first real sample at 10.0.
    EXPECT_DOUBLE_EQ(c->chunkStartTime, 9.5);
    ASSERT_EQ(c->chunk.size(), 16000u);
    for (int i = 0; i < 8000; ++i) ASSERT_EQ(c->chunk[i], 0.0f);
    for (int i = 0; i < 8000; ++i) ASSERT_EQ(c->chunk[8000 + i], float(i + 1));
    // Only the 8000 samples of overlap are left, half a chunk.
    EXPECT_FALSE(s.readChunkIfAvailable());
    s.write(rampFrom(8000, 8001));
    auto next = s.readChunkIfAvailable();
    ASSERT_TRUE(next);
    EXPECT_DOUBLE_EQ(next->chunkStartTime, 10.0);
    // The second chunk opens with the first real sample, so the silence is gone after one hop.
    EXPECT_EQ(next->chunk.front(), 1.0f);
}

TEST(AudioStream, RampUpGrowsTheChunksByTheHop) {
    auto s = stream(Startup::rampUpChunkSize, Chunking::useFixedSkip, 3.0);
    std::vector<std::pair<std::size_t, double>> got;
    for (int i = 0; i < 3; ++i) {
        // Reading after each write matters: the chunk size depends on how many chunks have already
        // been taken.
        s.write(rampFrom(8000, float(8000 * i)));
        auto c = s.readChunkIfAvailable();
        ASSERT_TRUE(c) << i;
        got.emplace_back(c->chunk.size(), c->chunkStartTime);
    }
    EXPECT_EQ(got[0], (std::pair<std::size_t, double>{8000, 3.0}));
    // The short first chunk does not move the start time. The second one repeats its 8000 samples
    // and adds 8000 more, and from then on the start advances by a hop, to 3.5.
    EXPECT_EQ(got[1], (std::pair<std::size_t, double>{16000, 3.0}));
    EXPECT_EQ(got[2], (std::pair<std::size_t, double>{16000, 3.5}));
}

TEST(AudioStream, WaitForFullChunkNeedsAWholeChunk) {
    auto s = stream(Startup::waitForFullChunk, Chunking::useFixedSkip, 2.0);
    // One sample less than a chunk, so the single sample below is what completes it.
    s.write(rampFrom(15999));
    EXPECT_FALSE(s.readChunkIfAvailable());
    s.write(std::vector<float>{0.5f});
    auto c = s.readChunkIfAvailable();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->chunkStartTime, 2.0);
    EXPECT_EQ(c->chunk.size(), 16000u);
}

TEST(AudioStream, FixedSkipDropsJustTheOverflow) {
    const double S = 4.0;
    auto s = stream(Startup::waitForFullChunk, Chunking::useFixedSkip, S);
    s.write(rampFrom(16000));
    ASSERT_TRUE(s.readChunkIfAvailable());
    // Reading forgets one hop, not the whole chunk: 8000 samples stay as the overlap and the start
    // moves by 0.5 s.
    EXPECT_DOUBLE_EQ(s.bufferStartTime(), S + 0.5);
    EXPECT_EQ(s.writeIndex(), 8000);
    // 8000 stored plus 20000 new is 28000, which is 4000 over the capacity of 24000. The oldest
    // 4000 go, and the start moves on by 4000 / 16000 = 0.25 s.
    s.write(rampFrom(20000, 100000));
    EXPECT_DOUBLE_EQ(s.bufferStartTime(), S + 0.75);  // 4000 samples forgotten
    auto a = s.readChunkIfAvailable();
    auto b = s.readChunkIfAvailable();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(s.readChunkIfAvailable());
    EXPECT_DOUBLE_EQ(a->chunkStartTime, S + 0.75);
    EXPECT_DOUBLE_EQ(b->chunkStartTime, S + 1.25);
    EXPECT_EQ(a->chunk[0], float(16000 - 4000 + 8000 + 1 - 8000));  // the 4001st stored sample of the first write
    // The 24000 stored samples give chunks at offsets 0 and 8000; the second ends exactly at the
    // last sample written.
    EXPECT_EQ(b->chunk.back(), float(100000 + 19999));
}

TEST(AudioStream, MostRecentKeepsOneChunkOfTheNewestSamples) {
    const double S = 4.0;
    auto s = stream(Startup::waitForFullChunk, Chunking::useMostRecent, S);
    s.write(rampFrom(16000));
    ASSERT_TRUE(s.readChunkIfAvailable());
    EXPECT_DOUBLE_EQ(s.bufferStartTime(), S + 0.5);
    // 8000 stored plus 20000 new is 28000. This strategy keeps one chunk, 16000, rather than the
    // full capacity, so 12000 samples or 0.75 s are passed over, from S + 0.5 to S + 1.25.
    s.write(rampFrom(20000, 100000));
    EXPECT_DOUBLE_EQ(s.bufferStartTime(), S + 1.25);  // 12000 samples' worth of time forgotten
    auto c = s.readChunkIfAvailable();
    ASSERT_TRUE(c);
    EXPECT_FALSE(s.readChunkIfAvailable());
    EXPECT_DOUBLE_EQ(c->chunkStartTime, S + 1.25);
    EXPECT_EQ(c->chunk.front(), float(100000 + 4000));  // the newest 16000 of the 20000
    EXPECT_EQ(c->chunk.back(), float(100000 + 19999));
}

TEST(AudioStream, OversizedWritesKeepTheNewestSamples) {
    auto fixed = stream(Startup::waitForFullChunk, Chunking::useFixedSkip, 0.0);
    // A single write larger than the store loses its own beginning: 30000 - 24000 = 6000 samples,
    // so the first one kept has the value 6001.
    fixed.write(rampFrom(30000));
    EXPECT_EQ(fixed.writeIndex(), 24000);
    EXPECT_DOUBLE_EQ(fixed.bufferStartTime(), 6000.0 / 16000);
    auto c = fixed.readChunkIfAvailable();
    EXPECT_EQ(c->chunk.front(), 6001.0f);

    auto recent = stream(Startup::waitForFullChunk, Chunking::useMostRecent, 0.0);
    recent.write(rampFrom(30000));
    // Here only a chunk's worth stays, so 30000 - 16000 = 14000 samples are passed over.
    EXPECT_EQ(recent.writeIndex(), 16000);
    auto r = recent.readChunkIfAvailable();
    EXPECT_EQ(r->chunk.front(), 14001.0f);
    EXPECT_DOUBLE_EQ(r->chunkStartTime, 14000.0 / 16000);
}

TEST(AudioStream, MostRecentChunksEndWithTheNewestSample) {
    auto s = stream(Startup::waitForFullChunk, Chunking::useMostRecent, 0.0);
    // 18000 samples fit into the capacity of 24000, so it is the strategy and not an overflow that
    // skips the first 2000. With useFixedSkip the chunk would end at sample 16000.
    s.write(rampFrom(18000));
    auto c = s.readChunkIfAvailable();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->chunk.back(), 18000.0f);
    EXPECT_DOUBLE_EQ(c->chunkStartTime, 2000.0 / 16000);
    EXPECT_EQ(s.writeIndex(), 8000);  // only the overlap remains
}

TEST(AudioStream, TimeStampsPlaceBlocksByTheirEnd) {
    auto s = stream(Startup::waitForFullChunk, Chunking::useFixedSkip, 0.0);
    // The stamp is the time at which the block ends: 0.1 s is sample 1600, so 1600 samples start
    // at 0.
    s.write(std::vector<float>(1600, 1.0f), 0.1);  // contiguous
    EXPECT_EQ(s.writeIndex(), 1600);
    // The block ends at 0.3 s, sample 4800, and so starts at 3200; the gap from 1600 to 3199 is
    // filled with silence.
    s.write(std::vector<float>(1600, 2.0f), 0.3);  // 1600 zeros first
    EXPECT_EQ(s.writeIndex(), 4800);
    // Ending at sample 4000 pulls the write position back from 4800. What lay beyond the new end
    // is cut off, and the rest of the 2.0 block is overwritten, so no 2.0 appears in the chunk
    // below.
    s.write(std::vector<float>(1600, 3.0f), 0.25);  // overlaps: lands at 2400 ... 3999
    EXPECT_EQ(s.writeIndex(), 4000);
    // Without a stamp the block goes right after the last one: 4000 + 12000 completes the chunk.
    s.write(std::vector<float>(12000, 4.0f));
    auto c = s.readChunkIfAvailable();
    ASSERT_TRUE(c);
    auto at = [&](int i) { return c->chunk[static_cast<std::size_t>(i)]; };
    EXPECT_EQ(at(0), 1.0f);
    EXPECT_EQ(at(1599), 1.0f);
    EXPECT_EQ(at(1600), 0.0f);
    EXPECT_EQ(at(2399), 0.0f);
    EXPECT_EQ(at(2400), 3.0f);
    EXPECT_EQ(at(3999), 3.0f);
    EXPECT_EQ(at(4000), 4.0f);
}

TEST(AudioStream, AStampBeforeTheStoreStartMovesItEarlier) {
    auto s = stream(Startup::waitForFullChunk, Chunking::useFixedSkip, 1.0);
    s.write(std::vector<float>(800, 1.0f));
    s.write(std::vector<float>(1600, 2.0f), 1.05);  // starts 0.05 s before the store does
    EXPECT_DOUBLE_EQ(s.bufferStartTime(), 1.0 - 0.05);
    // The block spans 0.95 to 1.05 s and covers the 800 samples stored before it, so the count is
    // 1600 and not 2400.
    EXPECT_EQ(s.writeIndex(), 1600);
}

TEST(AudioStream, StampsThatCannotBePlacedAreIgnored) {
    auto s = stream(Startup::waitForFullChunk, Chunking::useFixedSkip, 0.0);
    s.write(std::vector<float>(100, 1.0f), std::nan(""));
    s.write(std::vector<float>(100, 1.0f), INFINITY);
    s.write(std::vector<float>(100, 1.0f), 1e300);
    // All three blocks are kept; only their stamps are dropped, and the samples are appended as if
    // unstamped. 1e300 is finite, but its sample position fits no integer type.
    EXPECT_EQ(s.writeIndex(), 300);
    EXPECT_EQ(s.bufferStartTime(), 0.0);
    // A stamp far in the future is placeable: silence up to it, bounded by the store.
    s.write(std::vector<float>(100, 1.0f), 1e6);
    // 1e6 s is 1.6e10 samples, beyond a 32-bit count and far more than the store may hold.
    EXPECT_LE(s.writeIndex(), s.capacity());
    auto c = s.readChunkIfAvailable();
    ASSERT_TRUE(c);
    // The ones lie at the newest end of the store, behind the first 16000 samples, so the oldest
    // chunk ends in silence.
    EXPECT_EQ(c->chunk.back(), 0.0f);
}

TEST(AudioStream, EmptyWritesChangeNothing) {
    auto s = stream(Startup::startSilent, Chunking::useFixedSkip, 5.0);
    int calls = 0;
    s.bind([&](const std::vector<float>&, double) { ++calls; });
    const auto before = std::make_pair(s.writeIndex(), s.bufferStartTime());
    // The stamp would otherwise pad the store with silence up to 100 s and complete chunks for the
    // handler.
    s.write(std::vector<float>{}, 100.0);
    s.write(std::vector<float>{});
    EXPECT_EQ(std::make_pair(s.writeIndex(), s.bufferStartTime()), before);
    EXPECT_EQ(calls, 0);
}

TEST(AudioStream, BoundHandlerReceivesEveryCompletedChunk) {
    // The 10 s capacity keeps 40000 samples from overflowing; with the default of 24000 the oldest
    // 16000 would be lost before delivery.
    auto s = stream(Startup::waitForFullChunk, Chunking::useFixedSkip, 0.0, 10.0);
    std::vector<double> starts;
    s.bind([&](const std::vector<float>& chunk, double t) {
        EXPECT_EQ(chunk.size(), 16000u);
        starts.push_back(t);
    });
    s.write(rampFrom(40000));
    // (40000 - 16000) / 8000 + 1 = 4 chunks. They can be checked at once because this kind of
    // handler runs before write returns.
    EXPECT_EQ(starts, (std::vector<double>{0.0, 0.5, 1.0, 1.5}));
    EXPECT_FALSE(s.hasNewChunk());
}

TEST(AudioStream, HandlerThatUnbindsItselfGetsOneChunk) {
    auto s = stream(Startup::waitForFullChunk, Chunking::useFixedSkip, 0.0, 10.0);
    int calls = 0;
    s.bind([&](const std::vector<float>&, double) {
        ++calls;
        // The handler is removed while it is still running, so delivery has to look at the binding
        // again before every chunk.
        s.unbind();
    });
    s.write(rampFrom(40000));
    EXPECT_EQ(calls, 1);
    int left = 0;
    while (s.readChunkIfAvailable()) ++left;
    // Of the four chunks one went to the handler; the others stay in the store for polling.
    EXPECT_EQ(left, 3);
}

TEST(AudioStream, HandlerMayWriteAndReadTheStream) {
    auto s = stream(Startup::waitForFullChunk, Chunking::useFixedSkip, 0.0, 10.0);
    int calls = 0;
    s.bind([&](const std::vector<float>&, double) {
        ++calls;
        // The first chunk leaves 8000 samples, so 8000 more make the second. Writing only on the
        // first call keeps the handler from feeding itself without end. A lock held by write
        // during the call would block here.
        if (calls == 1) s.write(rampFrom(8000));  // completes another chunk
        (void)s.hasNewChunk();
    });
    s.write(rampFrom(16000));
    EXPECT_EQ(calls, 2);
}

TEST(AudioStream, FailingHandlerFailsTheWriteButKeepsTheRest) {
    auto s = stream(Startup::waitForFullChunk, Chunking::useFixedSkip, 0.0, 10.0);
    int calls = 0;
    s.bind([&](const std::vector<float>&, double t) {
        ++calls;
        // Only the chunk at 0.0 fails, and the exception passes through write to the caller. Three
        // complete chunks are left undelivered.
        if (t == 0.0) throw std::runtime_error("model busy");
    });
    EXPECT_THROW(s.write(rampFrom(40000)), std::runtime_error);
    EXPECT_EQ(calls, 1);
    s.unbind();
    auto next = s.readChunkIfAvailable();  // the failed chunk counts as taken
    ASSERT_TRUE(next);
    EXPECT_EQ(next->chunkStartTime, 0.5);
}

TEST(AudioStream, RebindingReplacesTheHandler) {
    auto s = stream(Startup::waitForFullChunk, Chunking::useFixedSkip, 0.0, 10.0);
    int first = 0, second = 0;
    // Binding does not add up: the second handler takes the place of this one.
    s.bind([&](const std::vector<float>&, double) { ++first; });
    s.bind([&](const std::vector<float>&, double) { ++second; });
    s.write(rampFrom(16000));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

TEST(AudioStream, WithChunkIfAvailable) {
    auto s = stream(Startup::waitForFullChunk);
    bool called = false;
    // Without a chunk the body is not run. The result tests false for a body returning nothing,
    // and is an empty optional for a body returning a value.
    EXPECT_FALSE(s.withChunkIfAvailable([&](std::vector<float>&, double) { called = true; }));
    EXPECT_FALSE(s.withChunkIfAvailable([&](std::vector<float>& c, double) { return c.size(); }).has_value());
    EXPECT_FALSE(called);
    s.write(rampFrom(24000));
    // The first of two stored chunks starts at 0.0, so the time adds nothing and the result is
    // 16000. The body may also take the samples as a span.
    auto size = s.withChunkIfAvailable([&](std::span<const float> c, double t) { return c.size() + std::size_t(t); });
    EXPECT_EQ(size, std::optional<std::size_t>(16000));
    EXPECT_THROW(s.withChunkIfAvailable([](std::vector<float>&, double) -> int { throw std::logic_error("x"); }),
                 std::logic_error);
    EXPECT_FALSE(s.hasNewChunk());  // consumed even though the body failed
}

TEST(AudioStream, AsyncHandlersRunOnThePool) {
    auto s = stream(Startup::waitForFullChunk, Chunking::useFixedSkip, 0.0, 10.0);
    std::mutex m;
    std::condition_variable cv;
    std::vector<double> starts;
    // Atomic because the handlers write it without taking the mutex.
    std::atomic<bool> onPool{true};
    s.bind(AudioStream::TaskPriority::utility, [&](std::vector<float> chunk, double t) {
        if (!platform::system::TaskPool::shared().isWorkerThread()) onPool = false;
        EXPECT_EQ(chunk.size(), 16000u);
        std::lock_guard lock(m);
        starts.push_back(t);
        // Notifying with the mutex held means the test cannot pass its wait until this call is
        // done with the condition variable.
        cv.notify_all();
    });
    s.write(rampFrom(40000));
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return starts.size() == 4; }));
    // Pool tasks may finish in any order, so the times are sorted before comparing. The lock is
    // still held here.
    std::sort(starts.begin(), starts.end());
    EXPECT_EQ(starts, (std::vector<double>{0.0, 0.5, 1.0, 1.5}));
    EXPECT_TRUE(onPool);
}

TEST(AudioStream, PcmAndSampleBuffersAreConvertedToTheStreamFormat) {
    auto s = stream(Startup::waitForFullChunk);
    auto f = *AudioFormat::standard(48000, 2);
    auto b = PcmBuffer::make(f, 48000);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 48000; ++i) b->floatChannelData()[c][i] = 0.25f;
    b->setFrameLength(48000);
    s.write(*b);
    // One second at 48000 Hz in two channels becomes one second at 16000 Hz in one.
    EXPECT_EQ(s.writeIndex(), 16000);
    auto chunk = s.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    // Equal channels keep their level when averaged, whereas a sum would give 0.5. A sample from
    // the middle avoids the edges of the rate conversion, and the tolerance allows for its
    // rounding.
    EXPECT_NEAR(chunk->chunk[8000], 0.25f, 1e-3);

    auto sb = SampleBuffer::fromPcmBuffer(*b);
    s.write(sb, 2.0);  // the store starts at 0.5 and holds 0.5 s: contiguous
    // The 8000 samples left by the read plus 16000 converted ones fill the capacity exactly, so
    // nothing is forgotten and the start stays at 0.5.
    EXPECT_EQ(s.writeIndex(), 24000);
    EXPECT_DOUBLE_EQ(s.bufferStartTime(), 0.5);
}

TEST(AudioStream, ConversionFailureStoresNothing) {
    auto s = stream(Startup::waitForFullChunk);
    auto b = PcmBuffer::make(*AudioFormat::make(CommonFormat::pcmFormatInt16, 48000, 6, false), 480);
    b->setFrameLength(480);
    EXPECT_THROW(s.write(*b), AudioConverterError);
    // A buffer with no format fails the same way as the six-channel one above, with an exception
    // rather than a silent skip.
    EXPECT_THROW(s.write(SampleBuffer(std::nullopt, 10, {})), AudioConverterError);
    EXPECT_EQ(s.writeIndex(), 0);
}

TEST(AudioStream, OtherCollectionsAreCopiedIn) {
    auto s = stream(Startup::waitForFullChunk);
    std::deque<float> d(100, 0.5f);
    s.write(d);
    // Neither container is contiguous, and this one also needs its doubles converted to float. An
    // empty stamp means the same as no stamp.
    std::list<double> l(50, 0.25);
    s.write(l, std::nullopt);
    EXPECT_EQ(s.writeIndex(), 150);
}

TEST(AudioStream, ConcurrentWritersAndReadersKeepTheStoreConsistent) {
    // Chunks of 1600 samples, a hop of 800 and room for 8000. The writers bring 4 x 200 x 160 =
    // 128000 samples, so overflow and reading compete for the same store.
    AudioStream s(0.1, 0.05, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, 0.5);
    std::atomic<int> taken{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            if (auto c = s.readChunkIfAvailable()) {
                EXPECT_EQ(c->chunk.size(), 1600u);
                ++taken;
            }
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) s.write(std::vector<float>(160, 1.0f));
        });
    for (auto& t : writers) t.join();
    // Set only after the writers are joined, so the reader keeps competing with them to the end.
    done = true;
    reader.join();
    while (s.readChunkIfAvailable()) ++taken;
    // The exact count depends on timing, since overflow may drop samples before they are read. At
    // least one chunk is certain, because the drain above takes whatever the reader left.
    EXPECT_GT(taken.load(), 0);
    EXPECT_GE(s.writeIndex(), 0);
    EXPECT_LE(s.writeIndex(), s.capacity());
}
