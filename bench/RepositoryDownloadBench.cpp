// The per-chunk cost of progress aggregation (a byte callback fires for
// every chunk of every transfer) and the cost of reading one listing page of
// 1,000 entries, path checks included.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "platform/net/HttpSession.hpp"
#include "zuruduve/Shared/Download/ConcurrentProgress.hpp"
#include "zuruduve/Shared/Download/HFTreeLister.hpp"
#include "zuruduve/Shared/Download/ProgressReporter.hpp"

namespace {

void BM_ConcurrentProgressByteCallback(benchmark::State& state) {
    // Declared before progress because the reporter's lambda stores into it by reference. Reading
    // it after the loop keeps the result in use.
    std::atomic<double> last{0};
    zuruduve::ConcurrentProgress progress(
        zuruduve::ProgressReporter{[&](const zuruduve::DownloadProgress& p) { last = p.fractionCompleted; }, 1.0},
        std::int64_t{1} << 40, 4);
    std::vector<zuruduve::ByteProgressCallback> callbacks;
    for (int i = 0; i < 4; ++i) callbacks.push_back(progress.liveBytesCallback(i));
    std::int64_t bytes = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        // The four callbacks take turns on one running count, so each sees its own value rise by 1
        // MiB a turn: callback 0 gets 262144, then 1310720.
        bytes += 262144;
        callbacks[i++ & 3](bytes, -1);
    }
    benchmark::DoNotOptimize(last.load());
}
BENCHMARK(BM_ConcurrentProgressByteCallback);

void BM_MonotoneHandler(benchmark::State& state) {
    double sink = 0;
    auto handler = zuruduve::ProgressReporter::monotone([&](const zuruduve::DownloadProgress& p) { sink = p.fractionCompleted; });
    double f = 0;
    for (auto _ : state) {
        // The fraction rises on each call, so the handler is timed on advancing progress, not on
        // repeats. It needs about a billion iterations to reach 1.0.
        f += 1e-9;
        handler({f, zuruduve::DownloadPhase::downloading(1, 2)});
    }
    benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_MonotoneHandler);

void BM_ListingPage(benchmark::State& state) {
    std::string body = "[";
    for (int i = 0; i < 1000; ++i) {
        if (i) body += ",";
        // An entry's size, 1000 to 1999, is written twice with the same value, and its path lies
        // under the folder that listTree is asked for.
        body += R"({"type":"file","oid":"0123456789abcdef0123456789abcdef01234567","size":)" + std::to_string(1000 + i) +
                R"(,"path":"Encoder.mlmodelc/weights/shard-)" + std::to_string(i) +
                R"(.bin","lfs":{"oid":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","size":)" +
                std::to_string(1000 + i) + "}}";
    }
    body += "]";
    // Answers any url with the same page and status 200, without a network. Copying the page into
    // the response is part of the measured time.
    auto fetch = [&body](const std::string& url) {
        platform::net::DataResponse r;
        r.response.statusCode = 200;
        r.response.url = url;
        r.body = body;
        return r;
    };
    auto all = [](const std::string&, bool) { return true; };
    for (auto _ : state) {
        auto files = zuruduve::HFTreeLister::listTree("Vuzudarad/bench-coreml", "main", "Encoder.mlmodelc", all, fetch);
        benchmark::DoNotOptimize(files.data());
    }
    // Items are listing entries, 1,000 a page.
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ListingPage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
