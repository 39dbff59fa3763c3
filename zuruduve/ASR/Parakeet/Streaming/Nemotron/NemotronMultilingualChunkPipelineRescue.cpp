// Blank-span rescue: the loudness of every 80 ms window of the stream is
// tracked; a stretch of speech that ends without any token with letters or
// digits inside it is decoded once more from fresh model states, and what
// that finds is spliced into the transcript at its time.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>

#include "platform/system/NumberFormat.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualChunkPipelineRun.hpp"

namespace zuruduve {

using Pipeline = NemotronMultilingualChunkPipeline;
using State = NemotronMultilingualStreamState;

namespace {

constexpr std::int64_t closingSilentWindows = 2;
constexpr std::int64_t minimumSpeechWindows = 2;
// Tokens this many frames before the span's start or after its last speech
// window still count as its text.
constexpr std::int64_t lookBehindFrames = 1;
constexpr std::int64_t lookAheadFrames = 5;

// Speech unless the RMS is below the threshold (an RMS that is not a number is speech).
bool isSpeech(std::span<const float> window, float threshold) {
    double sum = 0;
    for (const float s : window) sum += static_cast<double>(s) * s;
    const double rms = std::sqrt(sum / static_cast<double>(window.size()));
    return !(rms < threshold);
}

std::string spanSeconds(std::size_t samples) {
    return platform::system::formatPrintf("%.2f", static_cast<double>(samples) / 16000.0);
}

// The stream fields a rescue decode advances and puts back.
struct SavedStream {
    nemotron_chunk::SavedDecodeFields decodeFields;
    std::optional<ml::MLState> encoderState;
    std::int64_t absoluteFrameBase, chunkCount, processedChunks, vadConsecutiveLowChunks;
    State::PartialCallback partialCallback;
    std::uint64_t partialCallbackChanges;

    explicit SavedStream(const State& s)
        : decodeFields(s), encoderState(s.encoderState), absoluteFrameBase(s.absoluteFrameBase),
          chunkCount(s.chunkCount), processedChunks(s.processedChunks),
          vadConsecutiveLowChunks(s.vadConsecutiveLowChunks), partialCallback(s.partialCallback),
          partialCallbackChanges(s.partialCallbackChanges) {}

    void restore(State& s) const {
        decodeFields.restore(s);
        s.encoderState = encoderState;
        s.absoluteFrameBase = absoluteFrameBase;
        s.chunkCount = chunkCount;
        s.processedChunks = processedChunks;
        s.vadConsecutiveLowChunks = vadConsecutiveLowChunks;
        // A callback the caller set (or removed) during the rescue stays.
        if (s.partialCallbackChanges == partialCallbackChanges) s.partialCallback = partialCallback;
        s.inBlankRescue = false;
    }
};

// The index in `ids` of timing index j: the first id that is no language
// tag after exactly j such ids (tags on the way are passed over).
std::size_t idIndexOfTiming(const State& s, std::size_t j) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < s.accumulatedTokenIds.size(); ++i) {
        if (s.config.langTagTokenIds.count(s.accumulatedTokenIds[i]) != 0) continue;
        if (seen == j) return i;
        ++seen;
    }
    return s.accumulatedTokenIds.size();
}

}  // namespace

bool Pipeline::containsLexicalContent(std::string_view text) {
    namespace unicode = platform::system::unicode;
    for (const char32_t c : unicode::scalars(text))
        if (unicode::isAlphanumeric(c)) return true;
    return false;
}

void Pipeline::updateRescueSpans(Context& context, State& state, std::span<const float> chunk,
                                 std::int64_t chunkStartFrame) {
    const float threshold = rescueRmsThreshold();
    // A trailing part shorter than a window is not assessed.
    for (std::size_t w = 0; (w + 1) * rescueWindowSamples <= chunk.size(); ++w) {
        const std::int64_t frame = chunkStartFrame + static_cast<std::int64_t>(w);
        const std::span<const float> window = chunk.subspan(w * rescueWindowSamples, rescueWindowSamples);
        const bool speech = isSpeech(window, threshold);
        if (state.rescueSpanOpen) {
            if (speech) {
                state.rescueSilentWindowRun = 0;
                state.rescueSpanLastSpeechFrame = frame;
                ++state.rescueSpanSpeechWindows;
            } else {
                ++state.rescueSilentWindowRun;
            }
        } else if (speech) {
            state.rescueSpanOpen = true;
            state.rescueSpanStartFrame = frame;
            state.rescueSpanLastSpeechFrame = frame;
            state.rescueSpanSpeechWindows = 1;
            state.rescueSilentWindowRun = 0;
            state.rescueSpanAudio = state.rescuePreRollTail;
            state.rescueSpanPreRollFrames =
                static_cast<std::int64_t>(state.rescuePreRollTail.size() / rescueWindowSamples);
            state.rescueSpanOverflowed = false;
        }
        if (state.rescueSpanOpen) {
            if (!state.rescueSpanOverflowed) {
                state.rescueSpanAudio.insert(state.rescueSpanAudio.end(), window.begin(), window.end());
                // Past 15 s the span is never decoded again: its audio goes at once.
                if (state.rescueSpanAudio.size() > rescueSpanSampleCap) {
                    state.rescueSpanOverflowed = true;
                    state.rescueSpanAudio.clear();
                    state.rescueSpanAudio.shrink_to_fit();
                }
            }
        } else {
            auto& tail = state.rescuePreRollTail;
            tail.insert(tail.end(), window.begin(), window.end());
            if (tail.size() > rescuePreRollSamples)
                tail.erase(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(tail.size() - rescuePreRollSamples));
        }
        if (state.rescueSpanOpen && state.rescueSilentWindowRun >= closingSilentWindows)
            closeSpanAndMaybeRescue(context, state);
    }
}

void Pipeline::closeSpanAndMaybeRescue(Context& context, State& state) {
    const std::vector<float> audio = std::move(state.rescueSpanAudio);
    const std::int64_t start = state.rescueSpanStartFrame, lastSpeech = state.rescueSpanLastSpeechFrame;
    const std::int64_t speechWindows = state.rescueSpanSpeechWindows, preRoll = state.rescueSpanPreRollFrames;
    const bool overflowed = state.rescueSpanOverflowed;
    state.rescueSpanOpen = false;
    state.rescueSpanAudio.clear();
    state.rescueSpanSpeechWindows = 0;
    state.rescueSilentWindowRun = 0;
    state.rescueSpanOverflowed = false;
    state.rescuePreRollTail.clear();
    if (overflowed || speechWindows < minimumSpeechWindows) return;

    const double lo = static_cast<double>(start - lookBehindFrames) * secondsPerFrame;
    const double hi = static_cast<double>(lastSpeech + lookAheadFrames) * secondsPerFrame;
    {
        std::lock_guard lock(context.stateMutex());
        for (const TokenTiming& t : state.accumulatedTokenTimings)
            if (lo <= t.startTime && t.startTime <= hi && containsLexicalContent(t.token)) return;
        ++state.detectedBlankSpanCount;
    }
    rescueDecode(context, state, audio, start - preRoll, lastSpeech + 1);
}

void Pipeline::resetStatesForRescue(Context& context, State& state) {
    std::lock_guard lock(context.stateMutex());
    resetDecodeStates(state);
}

void Pipeline::rescueDecode(Context& context, State& state, const std::vector<float>& span,
                            std::int64_t spanStartFrame, std::int64_t spanEndFrame) {
    const std::int64_t C = state.config.chunkSamples();
    if (!state.encoder || !state.tokenizer || C < 1) return;

    std::optional<SavedStream> saved;
    std::size_t idCount, timingCount;
    {
        std::lock_guard lock(context.stateMutex());
        saved.emplace(state);
        // The rescue's chunks report no partial transcripts.
        state.partialCallback = nullptr;
        state.inBlankRescue = true;
        idCount = state.accumulatedTokenIds.size();
        timingCount = state.accumulatedTokenTimings.size();
    }
    std::vector<std::int64_t> ids;
    std::vector<TokenTiming> timings;
    try {
        resetStatesForRescue(context, state);
        context.applyForcedPrefix(state);
        {
            std::lock_guard lock(context.stateMutex());
            state.absoluteFrameBase = std::max<std::int64_t>(spanStartFrame, 0);
        }
        // The span padded to whole chunks, then one chunk of zeros to flush the encoder.
        std::vector<float> audio = span;
        const std::size_t chunk = static_cast<std::size_t>(C);
        audio.resize((audio.size() + chunk - 1) / chunk * chunk + chunk, 0.0f);
        for (std::size_t offset = 0; offset < audio.size(); offset += chunk)
            processChunk(context, state, std::span<const float>(audio.data() + offset, chunk), std::nullopt);

        // Take what the chunks appended off the end of the lists.
        std::lock_guard lock(context.stateMutex());
        ids.assign(state.accumulatedTokenIds.begin() + static_cast<std::ptrdiff_t>(idCount),
                   state.accumulatedTokenIds.end());
        timings.assign(state.accumulatedTokenTimings.begin() + static_cast<std::ptrdiff_t>(timingCount),
                       state.accumulatedTokenTimings.end());
        state.accumulatedTokenIds.resize(idCount);
        state.accumulatedTokenTimings.resize(timingCount);
    } catch (...) {
        // Nothing of a failed rescue stays in the stream.
        std::lock_guard lock(context.stateMutex());
        if (state.accumulatedTokenIds.size() > idCount) state.accumulatedTokenIds.resize(idCount);
        if (state.accumulatedTokenTimings.size() > timingCount) state.accumulatedTokenTimings.resize(timingCount);
        saved->restore(state);
        throw;
    }

    std::vector<std::int64_t> rescued;
    for (const std::int64_t id : ids)
        if (state.config.langTagTokenIds.count(id) == 0) rescued.push_back(id);
    // Tokens the flush chunk placed past the span are pulled back to its end.
    const double end = static_cast<double>(spanEndFrame) * secondsPerFrame;
    for (TokenTiming& t : timings)
        if (t.startTime > end) {
            t.startTime = end;
            t.endTime = end + secondsPerFrame;
        }
    const bool lexical = std::any_of(rescued.begin(), rescued.end(), [&](std::int64_t id) {
        return containsLexicalContent(state.tokenizer->rawToken(id).value_or(std::string()));
    });
    const std::string where = spanSeconds(span.size()) + "s span at frame " + std::to_string(spanStartFrame);
    if (!lexical) {
        {
            std::lock_guard lock(context.stateMutex());
            saved->restore(state);
        }
        context.logger().info("Blank-span rescue found no lexical content in a " + where);
        return;
    }
    {
        std::lock_guard lock(context.stateMutex());
        const double t0 = timings.empty() ? static_cast<double>(std::max<std::int64_t>(spanStartFrame, 0)) * secondsPerFrame
                                          : timings.front().startTime;
        auto& all = state.accumulatedTokenTimings;
        const std::size_t j = static_cast<std::size_t>(
            std::find_if(all.begin(), all.end(), [&](const TokenTiming& t) { return t.startTime > t0; }) - all.begin());
        const std::size_t i = idIndexOfTiming(state, j);
        state.accumulatedTokenIds.insert(state.accumulatedTokenIds.begin() + static_cast<std::ptrdiff_t>(i),
                                         rescued.begin(), rescued.end());
        all.insert(all.begin() + static_cast<std::ptrdiff_t>(j), timings.begin(), timings.end());
        ++state.blankRescueCount;
        saved->restore(state);
    }
    context.logger().info("Blank-span rescue recovered " + std::to_string(rescued.size()) + " token(s) from a " + where);
    // Once, with the whole stream's text, through the callback the stream had.
    context.emitPartialTranscript(state);
}

}  // namespace zuruduve
