// The capture worker's cost at 48 kHz duplex with echo cancellation, and the
// time the device's real-time callback takes. One iteration is one 10 ms
// device buffer: the callback (timed separately) and one worker pass (the
// benchmark's manual time). "worker_cpu_pct" is the worker's time as a share
// of the audio's real time on one core.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "platform/audio/AudioDevices/VirtualAudioDevice.hpp"
#include "platform/audio/AudioEngine.hpp"

using platform::audio::AudioEngine;
using platform::audio::AudioEngineConfiguration;
using platform::audio::VirtualAudioDevice;

namespace {

// The fixed seed gives the same samples in every run, so runs stay comparable.
std::vector<float> noise(std::size_t n) {
    std::mt19937 rng(1);
    std::normal_distribution<float> d(0.0f, 0.2f);
    std::vector<float> out(n);
    for (auto& v : out) v = d(rng);
    return out;
}

void runDuplex(benchmark::State& state, double rate, bool echoCancellation) {
    VirtualAudioDevice::Configuration dc;
    dc.sampleRate = rate;
    // A hundredth of a second: 480 frames at 48 kHz, 441 at 44.1 kHz.
    dc.framesPerBuffer = static_cast<std::size_t>(rate / 100);
    dc.inputChannels = 1;
    dc.outputChannels = 2;
    // Set with and without echo cancellation, so that those runs differ in the canceller alone.
    dc.loopback = VirtualAudioDevice::Loopback{0.03, 0.5f};
    auto device = std::make_shared<VirtualAudioDevice>(dc);
    AudioEngineConfiguration ec;
    // Without its own thread the worker runs inside service(), where the loop below can time each
    // pass.
    ec.threaded = false;
    ec.echoCancellation = echoCancellation;
    AudioEngine engine(device, ec);
    std::size_t delivered = 0;
    engine.setSamplesHandler([&](std::vector<float> b) { delivered += b.size(); });
    engine.start();
    engine.player().play();
    // The player keeps talking, so the far end is never silent.
    const auto line = noise(24000 * 10);
    auto refill = [&] { engine.player().scheduleBuffer(line, nullptr); };
    refill();
    refill();

    std::vector<double> callbackUs;
    // Room for 65,536 entries up front, so that the vector does not reallocate during shorter
    // runs.
    callbackUs.reserve(1 << 16);
    double workerSeconds = 0;
    std::size_t buffers = 0;
    for (auto _ : state) {
        // The tick has to come first: it runs the callback whose duration is read next and gives
        // the worker pass a new device buffer to handle.
        device->tick();
        callbackUs.push_back(std::chrono::duration<double, std::micro>(device->lastCallbackDuration()).count());
        const auto began = std::chrono::steady_clock::now();
        engine.service();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        // Required by UseManualTime: only the worker pass counts as the iteration's time, not the
        // tick or the bookkeeping.
        state.SetIterationTime(took);
        workerSeconds += took;
        // 900 buffers of 10 ms are 9 s of device time. A queued line must last at least that long
        // or the player runs dry; the two lines queued at the start give some slack. Scheduling
        // happens after the clock was read, so it is not charged to the worker.
        if (++buffers % 900 == 0) refill();
    }
    engine.stop();
    benchmark::DoNotOptimize(delivered);

    std::sort(callbackUs.begin(), callbackUs.end());
    // Needs the sorted durations. The index is p * n rounded down, 190 for p = 0.95 and 200
    // entries, and is capped at the last entry.
    auto percentile = [&](double p) {
        if (callbackUs.empty()) return 0.0;
        return callbackUs[std::min(callbackUs.size() - 1, static_cast<std::size_t>(p * double(callbackUs.size())))];
    };
    // For example, 1000 buffers of 480 frames at 48 kHz are 10 s of audio; 0.05 s of worker time
    // is then 0.5 percent.
    const double audioSeconds = double(buffers) * double(dc.framesPerBuffer) / rate;
    state.counters["worker_cpu_pct"] = audioSeconds > 0 ? 100.0 * workerSeconds / audioSeconds : 0.0;
    state.counters["callback_p50_us"] = percentile(0.50);
    state.counters["callback_p95_us"] = percentile(0.95);
    state.counters["callback_max_us"] = callbackUs.empty() ? 0.0 : callbackUs.back();
}

void BM_Duplex48kWithEchoCancellation(benchmark::State& state) { runDuplex(state, 48000, true); }
void BM_Duplex48kWithoutEchoCancellation(benchmark::State& state) { runDuplex(state, 48000, false); }
void BM_Duplex44k1WithEchoCancellation(benchmark::State& state) { runDuplex(state, 44100, true); }

}  // namespace

BENCHMARK(BM_Duplex48kWithEchoCancellation)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Duplex48kWithoutEchoCancellation)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Duplex44k1WithEchoCancellation)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
