// Stream operations of the multilingual Nemotron recogniser: buffering and
// cutting chunks for the engine, finishing an utterance, resets, release and
// the forced-prefix seeding.
#include <algorithm>

#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/system/Error.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

namespace zuruduve {

using Hold = platform::system::OperationLock::Hold;
using Engine = NemotronMultilingualChunkEngine;

namespace {

// Moves audio through the recogniser: samples are queued in audioBuffer, cut into chunks of the
// configured length, and handed to the engine, which works on state_. Finishing pads and decodes
// the tail, then turns the accumulated tokens into text and timings. operationLock_ puts whole
// operations in turn, while stateMutex_ covers short updates of the state. Resets pass their
// fallible steps through this helper, which logs ordinary errors so that the reset goes on, but
// lets cancellation through.
template <class Fn>
void loggingFailure(const AppLogger& logger, const char* prefix, Fn&& fn) {
    try {
        fn();
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        logger.error(std::string(prefix) + e.what());
    }
}

}  // namespace

// A decode path is any one fused model, or decoder and joint together. Only finishing needs the
// tokenizer, so processing passes false.
void StreamingNemotronMultilingualAsrManager::requireReady(bool needsTokenizer) const {
    const auto& s = state_;
    const bool decodePath = s.decoderJoint || s.decoderJointNoEncProj || s.decoderJointArgmax || (s.decoder && s.joint);
    if (!s.melExtractor || !s.encoder || !decodePath || (needsTokenizer && !s.tokenizer))
        throw ASRError::notInitialized();
    // With a length of zero the chunk loop would consume nothing, so process refuses it before
    // queueing its samples.
    if (s.config.chunkSamples() <= 0) throw ASRError::processingFailed("Invalid chunk length in the configuration");
}

// False while inBlankRescue is set, so a chunk decoded at that time moves no cursor and updates no
// spans.
bool StreamingNemotronMultilingualAsrManager::rescueBookkeepingActive() const {
    return Engine::blankRescueEnabled() && Engine::rescueRmsThreshold() > 0 && !state_.inBlankRescue;
}

// The caller guarantees C samples from offset, or 2 * C with look-ahead. The spans point straight
// into audioBuffer, so it must not be resized while the engine is reading them.
void StreamingNemotronMultilingualAsrManager::decodeChunkAt(std::int64_t offset, bool withLookAhead) {
    const std::int64_t C = state_.config.chunkSamples();
    const std::span<const float> chunk(state_.audioBuffer.data() + offset, static_cast<std::size_t>(C));
    std::optional<std::span<const float>> lookAhead;
    if (withLookAhead) lookAhead.emplace(state_.audioBuffer.data() + offset + C, static_cast<std::size_t>(C));
    // Both values are taken before the engine runs, so the bookkeeping below uses the situation at
    // the start of the chunk.
    const bool rescue = rescueBookkeepingActive();
    const std::int64_t startFrame = state_.rescueFrameCursor;
    engine_->processChunk(engineContext(), state_, chunk, lookAhead);
    if (rescue) {
        // The cursor counts windows of rescueWindowSamples. A chunk four windows long moves it
        // from 8 to 12, while startFrame stays 8 for the span update.
        state_.rescueFrameCursor += C / rescueWindowSamples;
        engine_->updateRescueSpans(engineContext(), state_, chunk, startFrame);
    }
}

// Decodes full chunks only and leaves the rest queued. With C = 100 and 250 samples pending, the
// first chunk gets look-ahead because 250 >= 200, the second does not because 150 < 200, and 50
// samples remain.
void StreamingNemotronMultilingualAsrManager::runBufferedChunks() {
    auto pending = [&] { return static_cast<std::int64_t>(state_.audioBuffer.size()) - state_.audioBufferOffset; };
    // Read each time: a callback between chunks may have loaded other models.
    for (std::int64_t C; (C = state_.config.chunkSamples()) > 0 && pending() >= C;) {
        // A failed chunk leaves the offset on it, so the next call starts there.
        decodeChunkAt(state_.audioBufferOffset, pending() >= 2 * C);
        state_.audioBufferOffset += C;
        // Erasing shifts the samples left behind it, so the consumed part is dropped only once it
        // exceeds compactionChunks chunks, not after each one.
        if (state_.audioBufferOffset > compactionChunks * C) {
            state_.audioBuffer.erase(state_.audioBuffer.begin(), state_.audioBuffer.begin() + state_.audioBufferOffset);
            state_.audioBufferOffset = 0;
        }
        // Comes after the offset and buffer are settled, because a callback may use the manager
        // while the lock is released.
        callbacks_.deliverReleasing(operationLock_);
    }
}

// Only queues the audio; the next process or finish decodes it. Resampling is done before taking
// the lock, so it does not hold up a running operation.
void StreamingNemotronMultilingualAsrManager::appendAudio(const platform::audio::PcmBuffer& buffer) {
    const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    Hold hold(operationLock_);
    state_.audioBuffer.insert(state_.audioBuffer.end(), samples.begin(), samples.end());
}

std::string StreamingNemotronMultilingualAsrManager::process(const platform::audio::PcmBuffer& audioBuffer) {
    const std::vector<float> samples = audioConverter_.resampleBuffer(audioBuffer);
    return process(std::span<const float>(samples));
}

std::string StreamingNemotronMultilingualAsrManager::process(std::span<const float> samples) {
    // Declared before the lock and therefore destroyed after it, so its end-of-scope work runs
    // once this call has let go of operationLock_.
    const auto delivery = callbacks_.delivery();
    Hold hold(operationLock_);
    requireReady(false);
    state_.audioBuffer.insert(state_.audioBuffer.end(), samples.begin(), samples.end());
    runBufferedChunks();
    // The text comes from finishing, so this result is empty even when chunks were decoded.
    return "";
}

std::string StreamingNemotronMultilingualAsrManager::finish() { return finishWithTokenTimings().text; }

StreamingNemotronMultilingualAsrManager::FinishResult StreamingNemotronMultilingualAsrManager::finishWithTokenTimings() {
    const auto delivery = callbacks_.delivery();
    Hold hold(operationLock_);
    requireReady(true);
    // Audio appended without processing may hold several full chunks.
    runBufferedChunks();
    // A callback of those chunks may have released the models.
    if (!state_.tokenizer) return {};
    const std::int64_t C = state_.config.chunkSamples();
    const std::int64_t remaining = static_cast<std::int64_t>(state_.audioBuffer.size()) - state_.audioBufferOffset;
    if (remaining > 0) {
        // The engine takes full chunks, so the tail is filled with silence: C = 100 with 30
        // samples left appends 70 zeros. The test keeps a negative difference from becoming a huge
        // unsigned size.
        if (C - remaining > 0) state_.audioBuffer.resize(state_.audioBuffer.size() + static_cast<std::size_t>(C - remaining), 0.0f);
        decodeChunkAt(state_.audioBufferOffset, false);
        // Done after the decode, so an exception there does not lose the tail.
        state_.audioBuffer.clear();
        state_.audioBufferOffset = 0;
    }
    // An open span is closed before the tokens are decoded, so that any change a rescue makes to
    // them reaches the result.
    if (Engine::blankRescueEnabled() && Engine::rescueRmsThreshold() > 0 && state_.rescueSpanOpen)
        engine_->closeSpanAndMaybeRescue(engineContext(), state_);

    std::string text;
    std::optional<std::string> language;
    std::vector<TokenTiming> timings;
    {
        // Results are stored and accumulators emptied under one lock, so a reader holding it sees
        // either the unfinished utterance or the finished one.
        std::lock_guard lock(stateMutex_);
        NemotronMultilingualDecoded decoded = state_.tokenizer->decode(state_.accumulatedTokenIds);
        // A language set earlier, for instance by the forced prefix, takes precedence over the one
        // found in the tokens.
        if (!state_.firstDetectedLanguage) state_.firstDetectedLanguage = decoded.detectedLanguage;
        state_.lastFinishTokenCount = static_cast<std::int64_t>(state_.accumulatedTokenIds.size());
        state_.lastFinishDetectedLanguage = state_.firstDetectedLanguage;
        state_.lastFinishProcessedChunks = state_.processedChunks;
        state_.lastFinishTokenTimings = std::move(state_.accumulatedTokenTimings);
        // A moved-from vector has no guaranteed content, so it is cleared explicitly.
        state_.accumulatedTokenTimings.clear();
        state_.accumulatedTokenIds.clear();
        text = std::move(decoded.text);
        language = state_.lastFinishDetectedLanguage;
        timings = state_.lastFinishTokenTimings;
    }
    if (state_.vocabularyBias) state_.vocabularyBias->resetMatchState();
    // Changes the returned text only; an added mark has no entry in the timings.
    if (appendTerminalPunctuation()) text = tidyTerminalPunctuation(text, language);
    return {std::move(text), std::move(timings)};
}

void StreamingNemotronMultilingualAsrManager::reset() {
    Hold hold(operationLock_, false);
    resetLocked();
}

// Discards queued audio and tokens, then renews the decode state. The first block must end before
// resetStatesLocked, which takes stateMutex_ again.
void StreamingNemotronMultilingualAsrManager::resetLocked() {
    {
        std::lock_guard lock(stateMutex_);
        state_.audioBuffer.clear();
        state_.accumulatedTokenIds.clear();
        state_.accumulatedTokenTimings.clear();
        state_.lastFinishTokenTimings.clear();
        state_.processedChunks = 0;
        state_.absoluteFrameBase = 0;
        state_.audioBufferOffset = 0;
        state_.firstDetectedLanguage.reset();
    }
    if (state_.vocabularyBias) state_.vocabularyBias->resetMatchState();
    loggingFailure(logger_, "Failed to reset states: ", [&] { resetStatesLocked(); });
    // Seeding has to follow the state reset, which would otherwise replace the seeded decoder
    // state. It is tried even if that reset failed with a logged error.
    if (state_.useForcedPrefix)
        loggingFailure(logger_, "Forced prefix seeding failed: ", [&] { applyForcedPrefixLocked(); });
}

void StreamingNemotronMultilingualAsrManager::resetStates() {
    Hold hold(operationLock_);
    resetStatesLocked();
}

void StreamingNemotronMultilingualAsrManager::resetStatesLocked() {
    std::lock_guard lock(stateMutex_);
    Engine::resetDecodeStates(state_);
    engine_->resetRescueState(state_);
}

// After this requireReady throws notInitialized until models are loaded again. The configurations
// are not touched here, so a later loadModels starts from the same base.
void StreamingNemotronMultilingualAsrManager::cleanup() {
    Hold hold(operationLock_, false);
    resetLocked();
    {
        std::lock_guard lock(stateMutex_);
        auto& s = state_;
        s.melExtractor.reset();
        s.prefetchMelExtractor.reset();
        s.encoder.reset();
        s.decoder.reset();
        s.joint.reset();
        // finishWithTokenTimings tests this pointer after its buffered chunks to notice that a
        // callback released the models.
        s.tokenizer.reset();
        s.cacheChannel.reset();
        s.cacheTime.reset();
        s.cacheLen.reset();
        s.melCache.reset();
        s.hState.reset();
        s.cState.reset();
        // Everything else a load brings goes too, so nothing stale outlives the models.
        s.decoderJoint.reset();
        s.decoderJointArgmax.reset();
        s.decoderJointNoEncProj.reset();
        s.jointNoEncProjBatched.reset();
        // Options and step buffers are sized for the models being dropped, so they must not meet a
        // later set with other shapes.
        for (auto* options : {&s.encoderPredictionOptions, &s.decoderPredictionOptions, &s.jointPredictionOptions,
                              &s.decoderJointPredictionOptions, &s.decoderJointArgmaxPredictionOptions,
                              &s.decoderJointNoEncProjPredictionOptions, &s.jointNoEncProjBatchedPredictionOptions})
            options->reset();
        for (auto* buffer : {&s.encoderStepBuf, &s.encoderProjStepBuf, &s.encProjBatchReusable, &s.tokenInputBuf,
                             &s.tokenLenBuf})
            buffer->reset();
        s.encoderState.reset();
        s.vocabularyBias.reset();
    }
    logger_.info("StreamingNemotronMultilingualAsrManager resources cleaned up");
}

void StreamingNemotronMultilingualAsrManager::applyForcedPrefixIfNeeded() {
    Hold hold(operationLock_);
    applyForcedPrefixLocked();
}

// Runs the language tag through the decoder once, so that decoding starts as if the tag had just
// been emitted. It needs the bare decoder: with fused models alone it returns without seeding.
void StreamingNemotronMultilingualAsrManager::applyForcedPrefixLocked() {
    const auto& s = state_;
    if (!s.useForcedPrefix || !s.currentLanguageCode || !s.tokenizer || !s.decoder || !s.hState || !s.cState) return;
    const std::string language = *s.currentLanguageCode;
    const std::optional<std::int64_t> tag = s.tokenizer->langTagTokenId(language);
    if (!tag) {
        logger_.info("Forced prefix: no lang-tag token for " + language + "; skipping seed");
        return;
    }
    ml::MLMultiArray token({1, 1}, ml::MLMultiArrayDataType::Int32);
    // The array setter takes a double, which holds a 32-bit id exactly.
    token.setValue(0, static_cast<double>(*tag));
    ml::MLMultiArray tokenLength({1}, ml::MLMultiArrayDataType::Int32);
    tokenLength.setValue(0, 1.0);
    const ml::MLDictionaryFeatureProvider input(
        {{"token", token}, {"token_length", tokenLength}, {"h_in", *s.hState}, {"c_in", *s.cState}});
    ml::MLDictionaryFeatureProvider output;
    // Empty options mean no preallocated outputs, so the arrays moved into the state below are not
    // backings that another prediction would reuse.
    predict("decoder", *s.decoder, input, ml::MLPredictionOptions{}, output);
    auto h = output.multiArray("h_out");
    auto c = output.multiArray("c_out");
    // Both halves must be present before either is stored, so the state never pairs a new h with
    // an old c.
    if (!h || !c) {
        logger_.warning("Forced prefix: decoder did not return h_out/c_out; skipping");
        return;
    }
    {
        std::lock_guard lock(stateMutex_);
        state_.hState = std::move(h);
        state_.cState = std::move(c);
        // Set together with the matching h and c, since the three describe one decoder position.
        state_.lastToken = static_cast<std::int32_t>(*tag);
        if (!state_.firstDetectedLanguage) state_.firstDetectedLanguage = language;
    }
    logger_.info("Forced prefix: seeded decoder with lang-tag token id " + std::to_string(*tag) + " for " + language);
}

// Upper-cases the first character and closes the sentence: "hello world" becomes "Hello world.",
// and "really?" becomes "Really?". Text of nothing but whitespace comes back unchanged.
std::string StreamingNemotronMultilingualAsrManager::tidyTerminalPunctuation(const std::string& text,
                                                                            const std::optional<std::string>& language) {
    namespace unicode = platform::system::unicode;
    const std::string trimmed = unicode::trimWhitespaceAndNewlines(text);
    if (trimmed.empty()) return text;
    // Working on graphemes keeps a letter and its combining accents together, and lets a
    // multi-byte mark be compared as one unit.
    const std::vector<std::string> graphemes = unicode::graphemes(trimmed);
    // The rest is cut by the original first grapheme's byte length, so it stays intact even if
    // upper-casing changes that length.
    std::string result = unicode::toUpper(graphemes.front()) + trimmed.substr(graphemes.front().size());
    static const char* const marks[] = {".", "!", "?", "\u3002", "\uFF01", "\uFF1F", "\u2026"};
    const std::string& last = graphemes.back();
    if (std::any_of(std::begin(marks), std::end(marks), [&](const char* m) { return last == m; })) return result;
    // Matching by prefix covers regional codes: "zh-CN" gets the ideographic full stop, while an
    // unknown language gets ".".
    const bool ideographic = language && (language->rfind("zh", 0) == 0 || language->rfind("ja", 0) == 0);
    return result + (ideographic ? "\u3002" : ".");
}

}  // namespace zuruduve
