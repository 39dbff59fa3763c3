// Long-audio transcription of a 10-minute file on the synthetic Parakeet set
// with 1, 2 and 4 chunk workers: wall time per file, real-time factor and
// the peak resident memory of the run. The file (over the streaming
// threshold) goes through the memory-mapped sample source. Model kernels run
// on the shared task pool with single-threaded BLAS, so workers share the
// cores instead of each bringing threads of its own.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "tests/support/PlantedSpeech.hpp"
#include "tests/support/SyntheticParakeet.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "zuruduve/Shared/AudioWAV.hpp"

using namespace zuruduve;

namespace {

constexpr std::int64_t kSeconds = 600;

struct Fixture {
    testsupport::TempDirectory dir{"long-audio-bench"};
    std::unique_ptr<AsrModels> models;
    std::filesystem::path file;
    std::size_t words = 0;

    Fixture() {
        testsupport::SyntheticParakeet::Options o;
        o.pieces = testsupport::PlantedSpeech::pieces();
        models = std::make_unique<AsrModels>(testsupport::SyntheticParakeet::make(dir / "models", o));
        const auto speech = testsupport::PlantedSpeech::make(kSeconds * 16000, 5);
        words = speech.tokens.size();
        const auto bytes = AudioWAV::data(speech.samples, 16000, false);
        file = dir / "ten-minutes.wav";
        testsupport::writeFile(file, std::string(bytes.begin(), bytes.end()));
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Kilobytes from /proc/self/status ("VmHWM" or "VmRSS").
double statusKilobytes(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1));
    return 0;
}

void resetPeakResidentMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_TenMinuteFile(benchmark::State& state) {
    Fixture& f = fixture();
    ASRConfig config = ASRConfig::defaultConfig();
    config.parallelChunkConcurrency = state.range(0);
    AsrManager manager(config, *f.models);
    resetPeakResidentMemory();
    const double baseline = statusKilobytes("VmRSS");
    double rtfx = 0;
    for (auto _ : state) {
        TdtDecoderState decoderState(2);
        const ASRResult r = manager.transcribe(f.file, decoderState);
        if (r.tokenTimings->size() != f.words) state.SkipWithError("transcript lost or repeated words");
        rtfx = static_cast<double>(r.duration) / r.processingTime;
        benchmark::DoNotOptimize(r.text.data());
    }
    state.counters["RTFx"] = rtfx;
    state.counters["peakRSS_MB"] = statusKilobytes("VmHWM") / 1024.0;
    state.counters["peakOverStart_MB"] = (statusKilobytes("VmHWM") - baseline) / 1024.0;
}
BENCHMARK(BM_TenMinuteFile)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
