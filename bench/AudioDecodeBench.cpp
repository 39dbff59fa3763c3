// Decoding and resampling a 1-hour 44.1 kHz stereo recording to 16 kHz mono:
// wall time and peak resident memory, for the in-memory converter and the
// disk-backed source factory. The recording is written to a temporary
// folder first and removed at the end.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/AudioFixtures.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/Shared/AudioConverter.hpp"
#include "zuruduve/Shared/AudioSourceFactory.hpp"

namespace {

// Set by main before any benchmark runs, because a registered benchmark function receives nothing
// but its state.
std::filesystem::path recording;

void writeRecording(const std::filesystem::path& path, double seconds) {
    const double w1 = 2 * M_PI * 440 / 44100, w2 = 2 * M_PI * 1234 / 44100;
    // Starts at -1 so that frame 0 counts as new. Both sines are computed when the frame index
    // changes and then reused for the frame's other channel.
    std::int64_t last = -1;
    float left = 0, right = 0;
    testsupport::writeAudioFile(
        path, 44100, 2, static_cast<std::int64_t>(seconds * 44100),
        [&](std::int64_t i, int c) {
            if (i != last) {
                last = i;
                // Both tones have whole-number frequencies, so they repeat exactly every 44100
                // frames. Reducing the index keeps the sine's argument small even an hour in, with
                // no jump at the wrap.
                left = static_cast<float>(0.4 * std::sin(w1 * double(i % 44100)));
                right = static_cast<float>(0.4 * std::sin(w2 * double(i % 44100)));
            }
            return c == 0 ? left : right;
        },
        testsupport::AudioFileType::wav16());
}

// `before` must be read after the peak was reset, or the growth would include earlier peaks. With
// 100 MB before and a peak of 340 MB the growth is 240 MB.
void memoryCounters(benchmark::State& state, std::int64_t before) {
    const std::int64_t peak = testsupport::peakResidentMemory();
    state.counters["peakRSS_MB"] = double(peak) / (1 << 20);
    state.counters["peakGrowth_MB"] = double(peak - before) / (1 << 20);
}

void BM_ResampleAudioFile(benchmark::State& state) {
    zuruduve::AudioConverter converter;
    std::int64_t before = 0;
    std::size_t samples = 0;
    for (auto _ : state) {
        // Clears the peak left by writing the recording or by the benchmark that ran before.
        testsupport::resetPeakResidentMemory();
        before = testsupport::currentResidentMemory();
        auto s = converter.resampleAudioFile(recording);
        samples = s.size();
        memoryCounters(state, before);
    }
    state.counters["samples"] = double(samples);
}

void BM_DiskBackedSourceFactory(benchmark::State& state) {
    zuruduve::AudioSourceFactory factory;
    std::size_t samples = 0;
    for (auto _ : state) {
        testsupport::resetPeakResidentMemory();
        const std::int64_t before = testsupport::currentResidentMemory();
        auto result = factory.makeDiskBackedSource(recording, 16000);
        samples = static_cast<std::size_t>(result.source.sampleCount());
        memoryCounters(state, before);
        // Comes after the sample count and the memory were read, and its time is part of the
        // measured iteration.
        result.source.cleanup();
    }
    state.counters["samples"] = double(samples);
}

}  // namespace

// Benchmarks run in the order of registration, so this one goes before the converter has held the
// whole recording in memory. One iteration each keeps a long decode from being repeated.
BENCHMARK(BM_DiskBackedSourceFactory)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ResampleAudioFile)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

int main(int argc, char** argv) {
    // Takes the library's own flags out of argv and leaves `--minutes=` for the loop below.
    benchmark::Initialize(&argc, argv);
    testsupport::TempDirectory dir("zuruduve-bench");
    recording = dir / "one-hour-44k1-stereo.wav";
    double minutes = 60;  // --minutes=N for shorter runs while iterating
    // The prefix is 10 characters long, so `--minutes=5` is read from "5" and gives 300 s of
    // audio. The last such argument wins.
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind("--minutes=", 0) == 0) minutes = std::atof(argv[i] + 10);
    writeRecording(recording, minutes * 60.0);
    std::fprintf(stderr, "recording: %.0f MB\n", double(std::filesystem::file_size(recording)) / (1 << 20));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;  // the folder and the recording go with `dir`
}
