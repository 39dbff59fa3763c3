// The sliding-window recogniser on a 60-s planted stream over a TDT set of
// real size: the synthetic v3 set (so the text is known) whose encoder also
// runs the 24 conformer layers of width 1024 of ParakeetEncoderBench (int8
// linear weights, as the int8 encoder ships; random, written to a temporary
// folder at start-up), their result multiplied by zero and added to the
// code. The stream is fed in 1-s buffers at SLIDING_BENCH_SPEEDUP times real
// time (default 4). The windows start on whole 80-ms frames (an 11.04-s
// centre, 1.92 s left and 2 s right context, 14.96 s in all), as the
// synthetic code needs; the cost is that of the default 15-s window.
//
// The reference, measured in the same run: one window of the same set
// decoded directly (transcribeChunk from a fresh state, no stream).
//
// Reports: seconds per window decode (a 15-s window), the latency from the
// buffer that completed a window (or, for the last, the call to finish) to
// that window's update, the peak length of the sample buffer against the
// schedule's bound (a centre and a window: 26 s), and the real-time factor:
// decoding time over audio time, overall and for one 11.04-s step.
// SLIDING_BENCH_LAYERS overrides the layer count for a quick look.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "bench/ConformerBenchModel.hpp"
#include "platform/audio/AudioFormat.hpp"
#include "platform/system/Environment.hpp"
#include "tests/support/PlantedSpeech.hpp"
#include "tests/support/SyntheticParakeet.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/SlidingWindowSchedule.hpp"

using namespace zuruduve;
using testsupport::PlantedSpeech;
using testsupport::SyntheticParakeet;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kSeconds = 60;

struct Fixture {
    testsupport::TempDirectory dir{"sliding-window-bench"};
    std::shared_ptr<const AsrModels> models;
    PlantedSpeech speech;

    Fixture() {
        const int layers = static_cast<int>(
            std::clamp<long long>(platform::system::environmentInteger("SLIDING_BENCH_LAYERS").value_or(24), 0, 48));
        SyntheticParakeet::Options o;
        o.version = AsrModelVersion::v3;
        o.pieces = PlantedSpeech::pieces();
        const auto folder = SyntheticParakeet::write(dir / "parakeet", o);
        const auto encoder = folder / AsrModels::getModelFileNames(o.version).encoder;
        std::filesystem::remove_all(encoder);
        benchsupport::ConformerBuilder b;
        b.int8 = true;
        auto mel = b.w.input("mel", "fp32", {1, 128, SyntheticParakeet::melFrames});
        auto melLength = b.w.input("mel_length", "int32", {1});
        const auto x = benchsupport::conformerStack(b, mel, layers);
        auto total = b.w.op("reduce_sum", {{"x", x}, {"axes", b.w.ints({0, 1})}, {"keep_dims", b.w.boolean(true)}},
                            "fp32", {1, 1});
        auto load = b.w.op("reshape", {{"x", total}, {"shape", b.w.ints({1, 1, 1})}}, "fp32", {1, 1, 1});
        SyntheticParakeet::appendEncoder(b.w, mel, melLength, o, &load);
        b.w.write(encoder);
        models = std::make_shared<const AsrModels>(SyntheticParakeet::load(folder, o.version));

        const std::int64_t n = kSeconds * 16000;
        auto tokens = PlantedSpeech::make(n, 9, o.version).tokens;
        for (auto& t : tokens) t.confidenceLevel = 19;
        speech = PlantedSpeech::fromTokens(tokens, n, o.version);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

double mean(const std::vector<double>& v) {
    return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

void BM_SixtySecondStream(benchmark::State& state) {
    Fixture& f = fixture();
    const double speedup =
        std::clamp(platform::system::environmentDouble("SLIDING_BENCH_SPEEDUP").value_or(4.0), 1.0, 1000.0);
    const SlidingWindowAsrConfig config(11.04, 1.0, 1.92, 2.0, 10.0, 0.85);
    const auto total = static_cast<std::int64_t>(f.speech.samples.size());
    const auto windows =
        SlidingWindowSchedule(config.chunkSamples(), config.leftContextSamples(), config.rightContextSamples())
            .windows(total);
    constexpr std::int64_t kBuffer = 16000;
    const auto format = *platform::audio::AudioFormat::standard(16000, 1);

    double reference = 0;
    {
        AsrManager direct(config.asrConfig(), f.models);
        TdtDecoderState fresh(2);
        const auto t0 = Clock::now();
        const auto r = direct.transcribeChunk(std::span<const float>(f.speech.samples.data(), 239360), fresh, {},
                                              std::nullopt, 0, false, std::nullopt);
        reference = std::chrono::duration<double>(Clock::now() - t0).count();
        benchmark::DoNotOptimize(r.tokens.data());
    }
    std::vector<double> decodeSeconds, latencyMs;
    std::size_t peak = 0;
    bool textOk = true;
    for (auto _ : state) {
        SlidingWindowAsrManager m(config);
        m.loadModels(f.models);
        std::mutex mutex;
        std::vector<double> decodes;
        m.setWindowDecoder([&](AsrManager& recogniser, const SlidingWindowAsrManager::WindowCall& c) {
            const auto t0 = Clock::now();
            auto r = recogniser.transcribeChunk(c.samples, c.decoderState, c.previousTokens, c.previousTokenTimestamps,
                                                c.globalFrameOffset, c.isLastChunk, c.language);
            std::lock_guard lock(mutex);
            decodes.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
            return r;
        });
        auto updates = m.transcriptionUpdates();
        std::vector<Clock::time_point> received;
        std::thread reader([&] {
            for (auto& u : *updates) {
                benchmark::DoNotOptimize(u.text.data());
                received.push_back(Clock::now());
            }
        });
        m.startStreaming(AudioSource::microphone);
        std::vector<Clock::time_point> sent;
        const auto start = Clock::now();
        for (std::int64_t i = 0; i < total; i += kBuffer) {
            std::this_thread::sleep_until(start + std::chrono::duration<double>(static_cast<double>(i) / 16000 / speedup));
            const std::int64_t end = std::min(total, i + kBuffer);
            sent.push_back(Clock::now());
            m.streamAudio(*platform::audio::PcmBuffer::adopting(
                format, std::vector<float>(f.speech.samples.begin() + i, f.speech.samples.begin() + end)));
        }
        const auto finishing = Clock::now();
        const std::string text = m.finish();
        reader.join();
        textOk = textOk && text == f.speech.text && received.size() == windows.size();
        for (std::size_t k = 0; k < std::min(received.size(), windows.size()); ++k) {
            const auto& w = windows[k];
            const auto completed =
                w.isLastChunk ? finishing : sent[static_cast<std::size_t>((w.end + kBuffer - 1) / kBuffer - 1)];
            latencyMs.push_back(std::chrono::duration<double, std::milli>(received[k] - completed).count());
        }
        decodeSeconds.insert(decodeSeconds.end(), decodes.begin(), decodes.end());
        peak = std::max(peak, m.peakSampleBufferLength());
    }
    const double perWindow = mean(decodeSeconds);
    const double decodedPerRun = std::accumulate(decodeSeconds.begin(), decodeSeconds.end(), 0.0) /
                                 static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
    const double bound = static_cast<double>(config.chunkSamples() + config.windowSamples());
    state.counters["windows"] = static_cast<double>(windows.size());
    state.counters["windowDecode_s"] = perWindow;
    state.counters["referenceWindow_s"] = reference;
    state.counters["decodeOverReference"] = reference > 0 ? perWindow / reference : 0;
    state.counters["latencyMean_ms"] = mean(latencyMs);
    state.counters["latencyMax_ms"] = latencyMs.empty() ? 0 : *std::max_element(latencyMs.begin(), latencyMs.end());
    state.counters["peakBuffer_s"] = static_cast<double>(peak) / 16000;
    state.counters["peakOverBound"] = static_cast<double>(peak) / bound;
    state.counters["RTF"] = decodedPerRun / static_cast<double>(kSeconds);
    state.counters["stepCostOverAudio"] = perWindow / config.chunkSeconds;
    state.counters["textOk"] = textOk ? 1 : 0;
}
BENCHMARK(BM_SixtySecondStream)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
