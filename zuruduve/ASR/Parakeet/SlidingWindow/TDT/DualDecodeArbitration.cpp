// Dual-decode arbitration: three chunk-start schedules are probed over the
// first chunks of a recording, one is chosen, and the recording is decoded
// under it one chunk at a time.
#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/system/CancellationToken.hpp"
#include "platform/system/NumberFormat.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/ChunkTokens.hpp"

namespace zuruduve {

namespace {

using Clock = std::chrono::steady_clock;
using platform::system::checkCancellation;

constexpr std::int64_t kFrame = ChunkProcessor::frameSamples;
constexpr std::int64_t kChunkSamples = 239360;
constexpr std::int64_t kWarmupCap = 8960;
constexpr double kFrameSeconds = 0.08;

// Where one arbitration chunk reads and whether its window reaches the end
// of what is decoded.
struct Window {
    std::int64_t warmup = 0;
    std::int64_t bodyEnd = 0;
    std::int64_t readStart = 0;
    std::int64_t readEnd = 0;
    bool empty = false;
    bool reachesEnd = false;
};

// Splits a chunk into warm-up audio before chunkStart and body after it, which together fill
// chunkSamples unless the body is raised to its minimum of one frame. The requested warm-up must
// not exceed chunkStart, or the read would begin before the recording.
Window arbitrationWindow(std::int64_t chunkStart, std::int64_t chunkSamples, std::int64_t warmupSamples,
                         std::int64_t speechEnd, std::int64_t total) {
    Window w;
    w.warmup = warmupSamples;
    const std::int64_t remaining = std::min(total, speechEnd) - chunkStart;
    // A chunk whose body would run to the end of the recording fills its unused room with earlier
    // audio. Taking a frame of 10, chunkSamples 100, chunkStart 200 and both ends at 265: 65
    // samples remain, the spare 35 rounds down to 30, and the window reads from 170 to 265. The
    // warm-up is never made shorter, and the bound by chunkStart keeps the read from going below
    // sample 0.
    if (chunkStart + std::max(chunkSamples - w.warmup, kFrame) >= total && chunkStart >= 1 && remaining >= 1) {
        const std::int64_t spare = (chunkSamples - remaining) / kFrame * kFrame;
        if (spare >= 1) w.warmup = std::max(w.warmup, std::min(spare, chunkStart / kFrame * kFrame));
    }
    w.bodyEnd = chunkStart + std::max(chunkSamples - w.warmup, kFrame);
    const std::int64_t end = std::min(speechEnd, total);
    // The body is at least one frame long, so this holds when the chunk starts at or after the end
    // of the recording.
    if (chunkStart >= std::min(w.bodyEnd, total)) {
        w.empty = true;
        w.reachesEnd = true;
        return w;
    }
    // A body that ends inside the recording is read whole, even past the end of speech; only one
    // that reaches the end is cut back to it.
    w.readEnd = w.bodyEnd < total ? w.bodyEnd : end;
    w.readStart = chunkStart - w.warmup;
    w.empty = chunkStart >= w.readEnd;
    // A window holding the end of speech leaves nothing for a later chunk.
    w.reachesEnd = w.empty || w.bodyEnd >= total || w.readEnd >= end;
    return w;
}

// Collects the probe results of one schedule, in probe order, with the totals for its figures.
struct ProbeStats {
    std::vector<ChunkProcessor::TokenList> results;
    std::int64_t n = 0;
    float sum = 0;
    void add(const ChunkProcessor::TokenList& tokens) {
        results.push_back(tokens);
        n += static_cast<std::int64_t>(tokens.size());
        for (const auto& t : tokens) sum += t.confidence;
    }
    // The mean is taken over tokens, not over chunks, so a chunk with many tokens weighs more.
    // Without tokens it is minus infinity, so an empty schedule cannot beat another on confidence.
    float confidence() const {
        return n > 0 ? sum / static_cast<float>(n) : -std::numeric_limits<float>::infinity();
    }
};

}  // namespace

// Decodes one window with a new decoder state, so the result depends on no earlier chunk. This is
// what lets probe results be shared between schedules and kept as final chunks.
ChunkProcessor::TokenList ChunkProcessor::decodeOneChunk(std::int64_t chunkStart, std::int64_t /*chunkIndex*/,
                                                         std::int64_t chunkSamples, std::int64_t warmupSamples,
                                                         std::int64_t speechEnd, AsrManager& manager,
                                                         int decoderLayers, std::int64_t maxModelSamples,
                                                         std::optional<Language> language) const {
    const Window w = arbitrationWindow(chunkStart, chunkSamples, warmupSamples, speechEnd, totalSamples_);
    if (w.empty) return {};
    std::vector<float> samples = read(w.readStart, w.readEnd - w.readStart);
    TdtDecoderState state = TdtDecoderState::make(decoderLayers);
    state.reset();
    // Taken before the padding, so that the frame count below covers real audio and not the zeros
    // that fill the model's input.
    const auto n = static_cast<std::int64_t>(samples.size());
    if (n == 0) return {};
    if (n < maxModelSamples) samples.resize(static_cast<std::size_t>(maxModelSamples), 0.0f);
    const bool warm = w.warmup >= 1;
    // The frame count rounds up: with a frame of 10, 95 samples give 10 frames. With warm-up, the
    // global offset is that of the first sample read, and the chunk's own start frame is passed
    // separately.
    const AsrManager::InferenceResult pass = manager.executeMLInferenceWithTimings(
        samples, n, (n + kFrame - 1) / kFrame, state, 0, w.reachesEnd, (warm ? w.readStart : chunkStart) / kFrame,
        language, warm ? std::optional<std::int64_t>(chunkStart / kFrame) : std::nullopt,
        warm ? std::optional<std::int64_t>(0) : std::nullopt);
    return ChunkTokens::fromHypothesis(pass.hypothesis, pass.encoderSequenceLength);
}

// C is tested first and wins when both rules hold. With 100 tokens for A and 120 for C (ratio
// 1.2), agreement 0.8 and confidences 0.90 and 0.88, C is chosen. B has to find fewer tokens with
// higher confidence: ratio 0.8 with 0.91 against 0.90 selects it. Everything else stays with A.
char ChunkProcessor::arbitrationChoice(const ProbeFigures& f) {
    if (f.ratioC >= 1.15f && f.agreement >= 0.75f && f.confA - 0.03f <= f.confC && f.confC <= f.confA + 0.03f)
        return 'C';
    if (0.6f <= f.ratioB && f.ratioB <= 0.9f && f.confA + 0.001f < f.confB) return 'B';
    return 'A';
}

std::string ChunkProcessor::probeLine(const ProbeFigures& f, char choice) {
    using platform::system::formatFloat;
    return "[dual-decode probe] A=(n=" + std::to_string(f.nA) + ", conf=" + formatFloat(f.confA) +
           ") B=(n=" + std::to_string(f.nB) + ", conf=" + formatFloat(f.confB) + ") C=(n=" + std::to_string(f.nC) +
           ", conf=" + formatFloat(f.confC) + ") B/A=" + formatFloat(f.ratioB) + " C/A=" + formatFloat(f.ratioC) +
           " C-agree=" + formatFloat(f.agreement) + " -> " + std::string(1, choice);
}

// Decodes A's first chunk, which is kept whatever is chosen, then probes the next few starts under
// all three schedules. The chosen schedule's probe results become final chunks, so only its later
// starts and any uncovered tail are decoded afterwards, before everything is merged in order.
ASRResult ChunkProcessor::processWithDualDecodeArbitration(AsrManager& manager,
                                                           const std::vector<AsrManager*>& workers,
                                                           int decoderLayers, std::int64_t maxModelSamples,
                                                           std::optional<AsrModelVersion> /*modelVersion*/,
                                                           Clock::time_point startTime,
                                                           const ProgressHandler& progressHandler,
                                                           std::optional<Language> language) const {
    const std::int64_t stride = strideSamples(kChunkSamples);
    const std::int64_t speechEnd = speechEndSamples();
    const std::vector<ChunkStartDecision> a = silenceAlignedChunkStarts(kChunkSamples, stride, false);
    const std::vector<ChunkStartDecision> b = silenceAlignedChunkStarts(kChunkSamples, stride, true);
    const std::vector<ChunkStartDecision> c = regularChunkStarts(stride);
    // All chunks run one after another on this one manager; vocabulary and result still come from
    // the manager passed in.
    AsrManager& worker = workers.empty() ? manager : *workers.front();

    std::vector<TokenList> chunks;
    chunks.reserve(a.size());
    // Must come before the divisions by the chunk count and the a.size() - 1 below.
    if (a.empty()) return buildResult(manager, {}, startTime);

    // Progress is measured against A's length even if another schedule is chosen; a fifth chunk
    // against four in A gives 1.25, which report caps at 1.
    const auto countA = static_cast<double>(a.size());
    double lastProgress = 0;
    auto report = [&](double value) {
        if (!progressHandler) return;
        // Never backwards within one call.
        lastProgress = std::max(lastProgress, std::min(value, 1.0));
        progressHandler(lastProgress);
    };
    auto decode = [&](const ChunkStartDecision& d, std::int64_t index, std::int64_t warmup) {
        return decodeOneChunk(d.start, index, kChunkSamples, warmup, speechEnd, worker, decoderLayers,
                              maxModelSamples, language);
    };
    // Bounded by the chunk's start so that the read cannot begin before sample 0: a start of 5000
    // gives 5000, a start of 300000 gives 8960.
    auto warmupOfB = [&](const ChunkStartDecision& d) { return d.useWarmupPrefix ? std::min(d.start, kWarmupCap) : 0; };

    chunks.push_back(decode(a[0], 0, 0));
    report(1.0 / countA);

    // The first chunk is not probed: one chunk gives 0 probes, three give 2, ten give 3.
    const std::size_t probes = a.size() > 3 ? 3 : a.size() - 1;
    ProbeStats sa, sb, sc;
    ProbeFigures figures;
    if (probes == 0) {
        const float none = -std::numeric_limits<float>::infinity();
        figures.confA = figures.confB = figures.confC = none;
    } else {
        checkCancellation();
        for (std::size_t k = 1; k <= probes; ++k) {
            const std::int64_t start = a[k].start;
            const TokenList ra = decode(a[k], static_cast<std::int64_t>(k), 0);
            sa.add(ra);
            // Where B has no chunk at this position A's result stands in, so all schedules are
            // compared over the same number of probes.
            if (k >= b.size()) {
                sb.add(ra);
            } else {
                const std::int64_t w = warmupOfB(b[k]);
                // The same start without warm-up would decode the same window again, so A's result
                // is reused.
                sb.add(w == 0 && b[k].start == start ? ra : decode(b[k], static_cast<std::int64_t>(k), w));
            }
            if (k >= c.size() || c[k].start == start) sc.add(ra);
            else sc.add(decode(c[k], static_cast<std::int64_t>(k), 0));
            if (k < probes) checkCancellation();
        }
        figures.nA = sa.n;
        figures.nB = sb.n;
        figures.nC = sc.n;
        figures.confA = sa.confidence();
        figures.confB = sb.confidence();
        figures.confC = sc.confidence();
        if (sa.n > 0) {
            const auto nA = static_cast<float>(sa.n);
            figures.ratioB = static_cast<float>(sb.n) / nA;
            figures.ratioC = static_cast<float>(sc.n) / nA;
            // Half the chunk overlap in whole frames, each division rounding down: 2.1 seconds is
            // 26 frames, which allows a difference of 13.
            const std::int64_t tolerance = static_cast<std::int64_t>(overlapSeconds_ / kFrameSeconds) / 2;
            std::int64_t matches = 0;
            for (std::size_t j = 0; j < sa.results.size(); ++j) {
                for (const Token& t : sa.results[j]) {
                    // Compares only results of the same probe. The break counts each of A's tokens
                    // at most once, so the agreement stays within 0 and 1, though one token of C
                    // may match several of A's.
                    for (const Token& u : sc.results[j]) {
                        if (u.token == t.token && std::llabs(t.timestamp - u.timestamp) <= tolerance) {
                            ++matches;
                            break;
                        }
                    }
                }
            }
            figures.agreement = static_cast<float>(matches) / nA;
        }
    }
    const char choice = arbitrationChoice(figures);
    logger_.debug(probeLine(figures, choice));

    const std::vector<ChunkStartDecision>& chosen = choice == 'C' ? c : choice == 'B' ? b : a;
    const ProbeStats& chosenStats = choice == 'C' ? sc : choice == 'B' ? sb : sa;
    for (const TokenList& r : chosenStats.results) chunks.push_back(r);
    if (probes > 0) report(static_cast<double>(probes + 1) / countA);

    // The chunk that covers the audio after the last decoded one; it tells
    // whether the audio beyond it still needs decoding.
    ChunkStartDecision last = a[0];
    std::int64_t lastWarmup = 0;
    // Mirrors the probing: where the chosen schedule had no chunk, A's result was used, so A's
    // start is the one that was decoded.
    auto remember = [&](std::size_t idx) {
        if (idx < chosen.size()) {
            last = chosen[idx];
            lastWarmup = choice == 'B' ? warmupOfB(chosen[idx]) : 0;
        } else if (idx < a.size()) {
            last = a[idx];
            lastWarmup = 0;
        }
    };
    for (std::size_t k = 1; k <= probes; ++k) remember(k);

    std::size_t index = probes + 1;
    for (; index < chosen.size(); ++index) {
        checkCancellation();
        const std::int64_t w = choice == 'B' ? warmupOfB(chosen[index]) : 0;
        chunks.push_back(decode(chosen[index], static_cast<std::int64_t>(index), w));
        remember(index);
        report(static_cast<double>(index + 1) / countA);
    }
    // A schedule whose last seam moved early can end before the audio does:
    // decode the rest in chunks one stride apart, as the parallel path does.
    std::int64_t tailStart = last.start;
    // The first test concerns the last chunk already decoded and needs its own warm-up to rebuild
    // the same window; the tail chunks after it are decoded without any. The loop stops once a
    // window reaches the end or the next start lies beyond the recording.
    while (!arbitrationWindow(tailStart, kChunkSamples, tailStart == last.start ? lastWarmup : 0, speechEnd,
                              totalSamples_)
                .reachesEnd) {
        tailStart += stride;
        if (tailStart >= totalSamples_) break;
        checkCancellation();
        chunks.push_back(decode({tailStart, false}, static_cast<std::int64_t>(index), 0));
        report(static_cast<double>(++index) / countA);
    }

    TokenList tokens;
    auto byTime = [](const Token& x, const Token& y) { return x.timestamp < y.timestamp; };
    if (chunks.size() == 1) {
        tokens = chunks.front();
        std::stable_sort(tokens.begin(), tokens.end(), byTime);
    } else {
        const auto vocabulary = manager.vocabulary();
        const std::optional<TokenIdSet> spliceSafe = spliceSafeTokenIds(*vocabulary);
        const std::optional<CaseVariantMap> caseIds = caseVariantCanonicalIds(*vocabulary);
        tokens = chunks.front();
        // Folds from left to right, each chunk joining everything merged so far, so the chunks
        // must be in time order. A null pointer tells mergeChunks that the vocabulary gave no such
        // table.
        for (std::size_t i = 1; i < chunks.size(); ++i)
            tokens = mergeChunks(tokens, chunks[i], spliceSafe ? &*spliceSafe : nullptr, caseIds ? &*caseIds : nullptr);
        // Tokens with equal timestamps keep their merged order, and duplicate words at the seams
        // are collapsed only once the list is in time order.
        std::stable_sort(tokens.begin(), tokens.end(), byTime);
        tokens = collapseSeamWordDuplicates(tokens, *vocabulary);
    }
    return buildResult(manager, tokens, startTime);
}

}  // namespace zuruduve
