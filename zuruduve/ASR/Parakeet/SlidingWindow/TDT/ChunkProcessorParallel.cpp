// Parallel chunk decoding: chunks are dispatched in order, each on a free
// worker (the manager or one of its clones) with a fresh decoder state, and
// joined in chunk order once all are done.
#include <algorithm>
#include <deque>
#include <memory>

#include "platform/system/CancellationToken.hpp"
#include "platform/system/TaskGroup.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/ChunkTokens.hpp"

namespace zuruduve {

namespace {

using Clock = std::chrono::steady_clock;
using platform::system::checkCancellation;

// Frame arithmetic below divides sample counts by this, so contextSamples reaches the model call
// as a number of frames.
constexpr std::int64_t kFrame = ChunkProcessor::frameSamples;
constexpr std::int64_t kModelWindow = AsrManager::maxModelSamples;

// Tasks finish in any order, so a result carries two indexes: index picks the slot for its tokens,
// and workerIndex says which worker can be handed out again.
struct TaskResult {
    std::int64_t index = 0;
    ChunkProcessor::TokenList tokens;
    std::size_t workerIndex = 0;
};

// The manager first, then count - 1 clones sharing its models; none when a
// clone cannot be made.
std::optional<std::vector<AsrManager*>> makeWorkerPool(AsrManager& manager, std::int64_t count,
                                                       std::vector<std::unique_ptr<AsrManager>>& clones,
                                                       const AppLogger& logger) {
    // An absent pool is not an error to the caller: process falls back to a pool holding just the
    // manager, which decodes the chunks one at a time.
    if (count < 1) return std::nullopt;
    std::vector<AsrManager*> pool{&manager};
    if (count == 1) return pool;
    for (std::int64_t i = 1; i < count; ++i) {
        auto clone = manager.makeWorkerClone();
        if (!clone) {
            // Half a pool is never returned. The clones made so far are destroyed, and the raw
            // pointers to them go with the local pool.
            clones.clear();
            return std::nullopt;
        }
        // The raw pointer stays valid after the move, because moving a unique_ptr does not move
        // the object it owns. The caller must keep clones alive as long as the pool.
        pool.push_back(clone.get());
        clones.push_back(std::move(clone));
    }
    logger.debug("ChunkProcessor using worker pool of size " + std::to_string(pool.size()));
    return pool;
}

// Runs inside a task. It touches only its own samples and state and the worker it was given, so a
// worker must not be handed to two running tasks.
TaskResult decodeChunk(AsrManager& worker, std::vector<float> samples, const ChunkProcessor::ChunkWindow& window,
                       int decoderLayers, std::optional<Language> language, std::int64_t index,
                       std::size_t workerIndex) {
    TdtDecoderState state = TdtDecoderState::make(decoderLayers);
    state.reset();
    const auto n = static_cast<std::int64_t>(samples.size());
    // An empty read still returns its index and worker, so that the slot is filled and the worker
    // goes back to the queue.
    if (n == 0) return {index, {}, workerIndex};
    // The input is padded with silence up to the model window, while n keeps the real length and
    // is passed separately.
    if (n < kModelWindow) samples.resize(static_cast<std::size_t>(kModelWindow), 0.0f);
    // An override of frame 0 goes along only when the window names its first own frame; otherwise
    // both optional arguments stay absent.
    const std::optional<std::int64_t> override =
        window.firstOwnFrame ? std::optional<std::int64_t>(0) : std::nullopt;
    const AsrManager::InferenceResult pass = worker.executeMLInferenceWithTimings(
        samples, n, window.decodeFrames(), state, window.contextSamples / kFrame, window.isLastChunk,
        window.originFrame(), language, window.firstOwnFrame, override);
    return {index, ChunkTokens::fromHypothesis(pass.hypothesis, pass.encoderSequenceLength), workerIndex};
}

}  // namespace

ASRResult ChunkProcessor::process(AsrManager& manager, Clock::time_point startTime,
                                  const ProgressHandler& progressHandler, std::optional<Language> language) const {
    // Declared before the pool and the task group, so it is destroyed after them and the pointers
    // used by running tasks stay good.
    std::vector<std::unique_ptr<AsrManager>> clones;
    const std::vector<AsrManager*> pool =
        makeWorkerPool(manager, manager.parallelChunkConcurrency(), clones, logger_)
            .value_or(std::vector<AsrManager*>{&manager});

    const std::optional<AsrModelVersion> version = manager.modelVersion();
    const bool melContext = manager.melChunkContext();
    const int decoderLayers = manager.decoderLayerCount();

    const bool v3 = version && version->isV3Family();
    // This path takes over the whole job, including building the result, so nothing below runs for
    // it. It needs the setting, a v3 family model and no mel context.
    if (manager.dualDecodeArbitration() && !melContext && v3)
        return processWithDualDecodeArbitration(manager, pool, decoderLayers, kModelWindow, version, startTime,
                                                progressHandler, language);

    const ChunkLayout layout = chunkLayout(melContext, version);
    // Starts are aligned to silence for v3 models without mel context, or whenever the layout has
    // a warmup prefix; otherwise they follow the plain stride.
    const std::vector<ChunkStartDecision> starts =
        ((!melContext && v3) || layout.warmupPrefixSamples > 0)
            ? silenceAlignedChunkStarts(layout.chunkSamples, layout.strideSamples, layout.warmupPrefixSamples > 0)
            : regularChunkStarts(layout.strideSamples);
    const bool trimming = v3 || (version && *version == AsrModelVersion::tdtJa);
    const std::int64_t speechEnd = trimming ? speechEndSamples() : totalSamples_;

    // One slot per dispatched chunk, in chunk order. Only the calling thread writes here, through
    // collectNextResult, so no lock is needed.
    std::vector<std::optional<TokenList>> results;
    std::deque<std::size_t> freeWorkers;
    for (std::size_t i = 0; i < pool.size(); ++i) freeWorkers.push_back(i);
    std::int64_t inFlight = 0;
    // Declared after the pool: destroying the group (on an error) cancels and
    // awaits the running chunks before their workers go.
    platform::system::TaskGroup<TaskResult> group;

    // Takes whichever task finishes next, not the oldest one, files its tokens under its chunk
    // index and frees its worker. When the group has nothing left, the count drops to zero so that
    // the final drain loop ends.
    auto collectNextResult = [&] {
        if (inFlight == 0) return;
        std::optional<TaskResult> r = group.next();
        if (!r) {
            inFlight = 0;
            return;
        }
        results[static_cast<std::size_t>(r->index)] = std::move(r->tokens);
        freeWorkers.push_back(r->workerIndex);
        --inFlight;
    };

    std::int64_t index = 0;
    ChunkStartDecision decision = starts.front();
    for (;;) {
        checkCancellation();
        const std::optional<ChunkWindow> window = chunkWindow(index, decision, layout, speechEnd, trimming);
        if (!window) break;
        std::vector<float> samples = read(window->readStart, window->readEnd - window->readStart);

        if (freeWorkers.empty()) collectNextResult();
        std::size_t workerIndex = 0;
        if (!freeWorkers.empty()) {
            workerIndex = freeWorkers.front();
            freeWorkers.pop_front();
        }
        // The slot is added before the task starts, so results always has index + 1 entries and a
        // finished chunk finds its place.
        results.emplace_back();
        AsrManager* worker = pool[workerIndex];
        // Everything is captured by value because window, index and decision change while the task
        // runs. The lambda is mutable so that it can move the samples out.
        group.spawn([worker, samples = std::move(samples), w = *window, decoderLayers, language, index,
                     workerIndex]() mutable {
            return decodeChunk(*worker, std::move(samples), w, decoderLayers, language, index, workerIndex);
        });
        ++inFlight;

        // Progress follows dispatch, not completion: with 480000 samples in total, a window ending
        // at 160000 reports about 0.33 once it is handed out. The window that reaches the end
        // reports nothing.
        if (progressHandler && window->end < totalSamples_) {
            const double fraction = static_cast<double>(std::min(window->end, totalSamples_)) /
                                    static_cast<double>(totalSamples_);
            progressHandler(std::clamp(fraction, 0.0, 1.0));
        }
        if (window->end >= totalSamples_) break;

        const auto next = static_cast<std::size_t>(index + 1);
        // Past the end of the planned list, starts go on at the plain stride from the last one.
        const ChunkStartDecision nextDecision =
            next < starts.size() ? starts[next] : ChunkStartDecision{decision.start + layout.strideSamples, false};
        // Waiting here when all workers are busy keeps the number of running chunks within the
        // pool size, and with it the audio held in memory.
        if (freeWorkers.empty() && inFlight > 0) collectNextResult();
        ++index;
        decision = nextDecision;
        if (decision.start >= totalSamples_) break;
    }
    while (inFlight > 0) {
        checkCancellation();
        collectNextResult();
    }

    std::vector<const TokenList*> lists;
    for (const auto& r : results)
        if (r) lists.push_back(&*r);

    TokenList tokens;
    if (lists.size() == 1) {
        tokens = enforceMonotonicTimestamps(*lists.front());
    } else if (lists.size() > 1) {
        const auto vocabulary = manager.vocabulary();
        const std::optional<TokenIdSet> spliceSafe = spliceSafeTokenIds(*vocabulary);
        const std::optional<CaseVariantMap> caseVariants = caseVariantCanonicalIds(*vocabulary);
        const TokenIdSet* safe = spliceSafe ? &*spliceSafe : nullptr;
        // Chunks are merged from left to right, each into everything joined so far, so the order
        // of lists matters.
        TokenList joined = *lists.front();
        for (std::size_t i = 1; i < lists.size(); ++i)
            joined = mergeChunks(joined, *lists[i], safe, caseVariants ? &*caseVariants : nullptr);
        // Timestamps are put in order first, and the collapse of doubled words then works on the
        // ordered list.
        tokens = collapseSeamWordDuplicates(enforceMonotonicTimestamps(std::move(joined)), *vocabulary);
        if (tokens.size() > 1 && manager.seamGapRepair()) {
            // All tasks have been collected by now, so the manager, which is pool.front(), is idle
            // and can be used for the extra decodes.
            tokens = repairSeamGaps(tokens, *pool.front(), decoderLayers, kModelWindow,
                                    manager.seamGapRepairMinGapSeconds(), adaptiveSpeechRmsThreshold(), safe,
                                    *vocabulary, language);
        }
    }
    return buildResult(manager, tokens, startTime);
}

// Splits the tokens into parallel columns and feeds them to the manager for text, confidence and
// timings. Duration comes from the audio length, not from the last token, so trailing silence
// counts.
ASRResult ChunkProcessor::buildResult(AsrManager& manager, const TokenList& tokens,
                                      Clock::time_point startTime) const {
    const ChunkTokens::Columns c = ChunkTokens::columns(tokens);
    ASRResult result;
    result.text = manager.convertTokensToText(c.ids);
    const bool blank = result.text.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
    result.confidence = manager.calculateConfidence(static_cast<std::int64_t>(c.ids.size()), blank, c.confidences);
    result.duration = static_cast<double>(totalSamples_) / static_cast<double>(manager.config().sampleRate);
    result.processingTime = std::chrono::duration<double>(Clock::now() - startTime).count();
    result.tokenTimings = manager.createTokenTimings(c.ids, c.timestamps, c.confidences, c.durations);
    return result;
}

}  // namespace zuruduve
