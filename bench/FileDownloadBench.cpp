// Download throughput of a large file from the loopback fake hub, against
// the curl program fetching the same URL in the same run, and the CPU cost
// per body chunk of the streaming delegate with and without progress reporting.
//
//   build/bench/bench_FileDownloadBench --benchmark_min_time=0.2
//   ZURUDUVE_BENCH_DOWNLOAD_MIB=1024 (default) sets the file size.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/net/Sha256.hpp"
#include "tests/support/FakeHub.hpp"
#include "tests/support/Subprocess.hpp"
#include "zuruduve/Shared/Download/DownloadProgress.hpp"
#include "zuruduve/Shared/Download/FileDownloader.hpp"
#include "zuruduve/Shared/Download/RemoteFile.hpp"
#include "zuruduve/Shared/Download/StreamingDownloadDelegate.hpp"

namespace fs = std::filesystem;

namespace {

const std::string kRepo = "Vuzudarad/bench-coreml";
const std::string kPath = "weights/weight.bin";

// Megabytes become bytes by a 20-bit shift, so 1024 gives 1073741824. Zero, a negative number or
// text without leading digits (atoll returns 0 for it) falls back to 1024. The variable is read
// once, so every user of the size agrees for the whole run.
std::int64_t fileSize() {
    static const std::int64_t size = [] {
        const char* v = std::getenv("ZURUDUVE_BENCH_DOWNLOAD_MIB");
        long long mib = v ? std::atoll(v) : 1024;
        return static_cast<std::int64_t>(mib > 0 ? mib : 1024) << 20;
    }();
    return size;
}

// The first call starts the server and changes the process environment, so it has to come before
// any library download. The object is deliberately left on the heap: it serves until the process
// ends and takes no part in static destruction.
testsupport::FakeHub& hub() {
    static testsupport::FakeHub* h = [] {
        auto* hub = new testsupport::FakeHub();
        hub->addGeneratedFile(kRepo, kPath, fileSize());
        ::setenv("REGISTRY_URL", hub->baseURL().c_str(), 1);
        ::unsetenv("http_proxy");
        ::unsetenv("https_proxy");
        return hub;
    }();
    return *h;
}

// Hashes the same generated bytes the hub serves, one MiB at a time, so the file is never held
// whole in memory; the default size takes 1024 updates. The result is cached, and only the first
// caller pays for it.
const std::string& generatedSha256() {
    static const std::string sha = [] {
        platform::net::Sha256 h;
        for (std::int64_t at = 0; at < fileSize(); at += 1 << 20)
            h.update(testsupport::FakeHub::generatedBytes(at, static_cast<std::size_t>(
                                                                  std::min<std::int64_t>(1 << 20, fileSize() - at))));
        return platform::net::Sha256::hex(h.finish());
    }();
    return sha;
}

// The directory is created on the first call only. After cleanUp has deleted it, later calls still
// return the path but do not create it again.
fs::path workDir() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / "zuruduve-download-bench";
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

// Taking an error_code keeps a failed deletion from throwing, so leftover files do not turn a
// finished run into a crash.
void cleanUp() {
    std::error_code ec;
    fs::remove_all(workDir(), ec);
}

void downloadWithLibrary(benchmark::State& state, bool verify) {
    hub();
    zuruduve::RemoteFile file{kPath, fileSize(), std::nullopt};
    // Hashed before the timed loop, so the checksum benchmark pays for the library's verification
    // but not for computing the expected value.
    if (verify) file.sha256 = generatedSha256();
    std::int64_t chunks = 0;
    for (auto _ : state) {
        const fs::path dest = workDir() / "library.bin";
        auto outcome = zuruduve::FileDownloader::ensure(file, kRepo, dest, "main", {},
                                                        zuruduve::DownloadConfig::defaultConfig(), std::nullopt,
                                                        [&](std::int64_t, std::int64_t) { ++chunks; });
        // The outcome is tested before the size because file_size throws when the file does not
        // exist.
        if (outcome != zuruduve::FileDownloader::Outcome::downloaded || fs::file_size(dest) != std::uint64_t(fileSize()))
            state.SkipWithError("download failed");
        // Deleting a large file takes time of its own, so it is kept off the clock. It still has
        // to happen: the next iteration must start without a finished file at dest.
        state.PauseTiming();
        fs::remove(dest);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * fileSize());
    // Both totals run over all iterations, so the quotient is the mean bytes per progress call.
    // Three downloads of 1 GiB with 196608 calls would give 16384.
    state.counters["bytes_per_chunk"] =
        benchmark::Counter(static_cast<double>(state.iterations() * fileSize()) / static_cast<double>(chunks));
}

void BM_FileDownloader(benchmark::State& state) { downloadWithLibrary(state, false); }
void BM_FileDownloaderWithChecksum(benchmark::State& state) { downloadWithLibrary(state, true); }

void BM_CurlTool(benchmark::State& state) {
    const std::string url = hub().resolveURL(kRepo, kPath);
    for (auto _ : state) {
        const fs::path dest = workDir() / "curl.bin";
        // The program is started anew in each iteration, so its process start-up is part of the
        // measured time.
        auto r = testsupport::runProcess("/usr/bin/curl", {"-s", "-o", dest.string(), url}, {}, 600);
        if (r.exitCode != 0 || fs::file_size(dest) != std::uint64_t(fileSize())) state.SkipWithError("curl failed");
        state.PauseTiming();
        fs::remove(dest);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * fileSize());
}

// What a progress callback does in a concurrent download: per-file counters
// under one lock, a fraction that never goes down, and the caller's handler.
struct ProgressSink {
    std::mutex mutex;
    // Latest byte count by file index; report adds these up to get the overall progress.
    std::map<int, std::int64_t> inFlight;
    double maxFraction = 0;
    std::int64_t total = 1 << 30;
    std::int64_t reports = 0;
    void report(int index, std::int64_t bytes) {
        std::lock_guard lock(mutex);
        // The count is a running total for the file, so it replaces the old value; adding it would
        // count earlier chunks again.
        inFlight[index] = bytes;
        std::int64_t sum = 0;
        for (const auto& [i, b] : inFlight) sum += b;
        // Clamped because a benchmark may push far more than total through the sink: with
        // 262144-byte chunks the fraction reaches 1.0 after 4096 reports and stays there, while
        // the work per report remains the same.
        double f = std::min(1.0, static_cast<double>(sum) / static_cast<double>(total));
        maxFraction = std::max(maxFraction, f);
        zuruduve::DownloadProgress p{maxFraction, zuruduve::DownloadPhase::downloading(0, 4)};
        benchmark::DoNotOptimize(p);
        ++reports;
    }
};

// Feeds one buffer to the delegate again and again, without network or hub. With withProgress
// false the callback stays empty, so the difference between the two variants is the price of
// reporting.
void chunkCost(benchmark::State& state, bool withProgress) {
    const std::size_t chunk = static_cast<std::size_t>(state.range(0));
    std::string data(chunk, 'x');
    ProgressSink sink;
    zuruduve::StreamingDownloadDelegate::ProgressCallback progress;
    if (withProgress) progress = [&](std::int64_t written, std::int64_t) { sink.report(0, written); };
    // /dev/null as the partial file: the write is a system call that stores nothing.
    auto delegate = zuruduve::StreamingDownloadDelegate::make("/dev/null", 0, "bench", 0, 0, progress, nullptr);
    // The delegate gets its response before any data and outside the loop, so only the chunk
    // handling is timed. The range covers bytes 0 to 1073741823, which is the full 1 GiB that the
    // sink uses as its total.
    platform::net::HttpResponse head;
    head.statusCode = 206;
    head.headers.add("Content-Range", "bytes 0-1073741823/1073741824");
    delegate->didReceiveResponse(head);
    for (auto _ : state) delegate->didReceiveData(data.data(), data.size());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(chunk));
    // Demands exactly one report per chunk; if reports were merged or dropped, the figure would no
    // longer be a cost per chunk.
    if (withProgress && sink.reports != static_cast<std::int64_t>(state.iterations())) state.SkipWithError("lost reports");
}

void BM_DelegateChunk(benchmark::State& state) { chunkCost(state, false); }
void BM_DelegateChunkWithProgress(benchmark::State& state) { chunkCost(state, true); }

// The progress path alone, per chunk.
void BM_ProgressReport(benchmark::State& state) {
    ProgressSink sink;
    std::int64_t bytes = 0;
    // The step equals the smaller chunk size of the delegate benchmarks, so this time can be set
    // against the gap between those two.
    for (auto _ : state) sink.report(0, bytes += 16384);
}

}  // namespace

// Wall time is needed here because the transfer runs in a child process, whose CPU time is not
// charged to this one. The fixed count of three also means the minimum-time flag does not apply to
// the downloads.
BENCHMARK(BM_CurlTool)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileDownloader)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileDownloaderWithChecksum)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
// A second round of both contenders: a drift of the machine during the run shows up as a
// difference between the rounds.
BENCHMARK(BM_CurlTool)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileDownloader)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DelegateChunk)->Arg(16384)->Arg(262144);
BENCHMARK(BM_DelegateChunkWithProgress)->Arg(16384)->Arg(262144);
BENCHMARK(BM_ProgressReport);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Has to follow the last benchmark, since they all share the directory. The early return above
    // needs no cleaning, as no benchmark has run by then.
    cleanUp();
    return 0;
}
