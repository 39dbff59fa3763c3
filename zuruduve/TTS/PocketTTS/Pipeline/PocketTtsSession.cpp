/*
 * Turns queued texts into audio frames on one detached thread. enqueue() feeds a text channel.
 * generateLoop() drains it, splits each text into chunks, and sends every chunk through either the
 * key/value-cache path or the stateful engine; both push frames into the single frame channel.
 * Each chunk starts again from the voice state, while the Mimi decoder state and random generator
 * are session members handed on from chunk to chunk. Stopping goes through the shared Control
 * block, which the thread and the stream callback can reach without owning the session.
 */
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsSession.hpp"

#include "platform/system/Error.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTTSError.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace zuruduve {

namespace {

const AppLogger& logger() {
    static const AppLogger log("PocketTtsSession");
    return log;
}

}  // namespace

PocketTtsSession::PocketTtsSession(PocketTtsSynthesizer::KVCacheState voiceKVSnapshot,
                                   PocketTtsSynthesizer::MimiState mimiState, PocketTtsSynthesizer::KVModels models,
                                   ml::MLMultiArray bosEmb, float temperature, std::uint64_t seed,
                                   PocketTtsLanguage language, int maxTokensPerChunk)
    : models_(std::move(models)),
      voiceKVSnapshot_(std::move(voiceKVSnapshot)),
      bosEmb_(std::move(bosEmb)),
      temperature_(temperature),
      language_(language),
      mimiState_(std::move(mimiState)),
      rng_(seed) {
    // Reads the member, because the parameter has already been moved from. A snapshot without
    // positions counts as an empty cache, position 0.
    voiceCachePosition_ = voiceKVSnapshot_->positions.empty()
                              ? 0
                              : PocketTtsSynthesizer::positionCount(voiceKVSnapshot_->positions.front());
    // Needs voiceCachePosition_ from the step above: the positions taken by the voice reduce what
    // is left for text.
    maxTokensPerChunk_ = PocketTtsSynthesizer::effectiveMaxTokensPerChunk(maxTokensPerChunk, voiceCachePosition_);
    // The callback captures the Control block and not this, so it stays valid when the stream
    // outlives the session and forms no ownership cycle with it.
    auto control = control_;
    unclaimedFrames_.emplace(frameChannel_, [control] { control->stop(); });
}

PocketTtsSession::PocketTtsSession(PocketTtsStateModels stateModels, PocketTtsVoiceData voiceData,
                                   PocketTtsSynthesizer::MimiState mimiState, PocketTtsSynthesizer::KVModels models,
                                   ml::MLMultiArray bosEmb, float temperature, std::uint64_t seed,
                                   PocketTtsLanguage language, int maxTokensPerChunk)
    : models_(std::move(models)),
      bosEmb_(std::move(bosEmb)),
      temperature_(temperature),
      language_(language),
      mimiState_(std::move(mimiState)),
      rng_(seed),
      stateModels_(std::move(stateModels)),
      stateVoiceData_(std::move(voiceData)) {
    // The stateful path prefills through its engine, so the flag is cleared and useCondPrefill()
    // reports false whatever the caller passed in.
    models_.useCondPrefill = false;
    voiceCachePosition_ = PocketTtsSynthesizer::voiceCachePosition(*stateVoiceData_);
    maxTokensPerChunk_ = PocketTtsSynthesizer::effectiveMaxTokensPerChunk(maxTokensPerChunk, voiceCachePosition_);
    auto control = control_;
    unclaimedFrames_.emplace(frameChannel_, [control] { control->stop(); });
}

// No wait is needed here. A running loop holds a strong reference, so by the time this runs the
// loop has returned or was never entered.
PocketTtsSession::~PocketTtsSession() { control_->stop(); }

// Hands the stream over by move, under the lock, so two racing callers cannot both get it. Later
// calls receive a default-constructed stream instead of the output.
PocketTtsSynthesizer::FrameStream PocketTtsSession::frames() {
    std::lock_guard lock(streamMutex_);
    if (!unclaimedFrames_) return PocketTtsSynthesizer::FrameStream();
    auto stream = std::move(*unclaimedFrames_);
    unclaimedFrames_.reset();
    return stream;
}

// Wraps the same channel in a second stream whose callback owns both the original stream and the
// session. Keeping inner alive matters: dropping it would fire its own callback and stop
// generation. The session must already be owned by a shared_ptr, or shared_from_this() throws.
PocketTtsSynthesizer::FrameStream PocketTtsSession::framesHoldingSession() {
    auto inner = std::make_shared<PocketTtsSynthesizer::FrameStream>(frames());
    auto self = shared_from_this();
    return PocketTtsSynthesizer::FrameStream(frameChannel_, [inner, self] { inner->cancel(); });
}

void PocketTtsSession::enqueue(std::string text) { control_->text.yield(std::move(text)); }

void PocketTtsSession::finish() { control_->text.finish(); }

// Stops first and waits second, since the loop ends only once it sees the token or the closed
// input. Before start(), running is false and the wait returns at once.
void PocketTtsSession::cancel() {
    control_->stop();
    std::unique_lock lock(control_->mutex);
    // The loop itself may end up here (a consumer dropping its frames inside it).
    if (control_->running && control_->thread == std::this_thread::get_id()) return;
    control_->cv.wait(lock, [&] { return !control_->running; });
}

// The lock is held until the thread id is stored, so a cancel() made from inside the loop blocks
// briefly and then recognises its own thread. A call while the loop is running does nothing.
void PocketTtsSession::start() {
    std::weak_ptr<PocketTtsSession> weak = weak_from_this();
    auto control = control_;
    std::unique_lock lock(control->mutex);
    if (control->running) return;
    control->running = true;
    std::thread thread([weak, control] {
        {
            // The inner block ends the scope and releases self before running is cleared. A waiter
            // in cancel() therefore wakes after the thread has let go of the session.
            platform::system::CancellationScope scope(control->token);
            if (auto self = weak.lock()) self->generateLoop();
        }
        // Uses the captured control, because the session may already be destroyed at this point.
        std::lock_guard lock(control->mutex);
        control->running = false;
        control->cv.notify_all();
    });
    control->thread = thread.get_id();
    thread.detach();
}

void PocketTtsSession::generateLoop() {
    auto& channel = *frameChannel_;
    int utterance = 0;
    // Every way out closes the frame channel, so the consumer is not left waiting. Cancellation
    // ends the stream normally; any other exception is passed on to the reader, and texts still
    // queued are not spoken.
    try {
        while (auto text = control_->text.next()) {
            if (platform::system::isCurrentTaskCancelled()) break;
            const std::string trimmed = platform::system::unicode::trimWhitespaceAndNewlines(*text);
            // Blank text is skipped before the counter moves: "a", " ", "b" produce utterances 0
            // and 1.
            if (trimmed.empty()) continue;
            // The preferred chunk size is capped by the session maximum, so a long voice prompt
            // that lowers the maximum lowers the preferred size too.
            const auto chunks = PocketTtsSynthesizer::chunkTextWithMetadata(
                trimmed, models_.constants->tokenizer, maxTokensPerChunk_,
                std::min(maxTokensPerChunk_, PocketTtsConstants::preferredTokensPerChunk), voiceCachePosition_,
                language_);
            logger().info("Session enqueued '" + trimmed + "', " + std::to_string(chunks.size()) + " chunk(s)");
            const int count = static_cast<int>(chunks.size());
            for (int i = 0; i < count; ++i) {
                // Leaves only the chunk loop; the check at the top of the outer loop then drops
                // any text still queued.
                if (platform::system::isCurrentTaskCancelled()) break;
                generateChunk(chunks[static_cast<std::size_t>(i)].text, chunks[static_cast<std::size_t>(i)].isMidSentence,
                              i, count, utterance);
            }
            ++utterance;
        }
        channel.finish();
    } catch (const CancellationError&) {
        channel.finish();
    } catch (...) {
        channel.finish(std::current_exception());
    }
}

void PocketTtsSession::generateChunk(const std::string& text, bool isMidSentence, int chunkIndex, int chunkCount,
                                     int utteranceIndex) {
    using S = PocketTtsSynthesizer;
    // The presence of stateModels_ selects the path. The platform check comes before the engine is
    // built, so an unsupported system gets a readable error through the stream.
    if (stateModels_) {
        if (!PocketTtsModelStore::stateModelsSupported())
            throw PocketTTSError::processingFailed("PocketTTS `.aneState` placement requires macOS 15+/iOS 18+");
        generateChunkStateful(text, isMidSentence, chunkIndex, chunkCount, utteranceIndex);
        return;
    }
    // Checked here because the optionals are dereferenced below without further tests.
    if (!models_.condModel || !models_.stepModel || !models_.flowModel || !models_.mimiModel ||
        !models_.condLayerKeys || !models_.flowlmLayerKeys || !voiceKVSnapshot_)
        throw PocketTTSError::processingFailed("PocketTTS session misconfigured: IO models missing");
    const auto normalized = S::normalizeText(text, isMidSentence, language_);
    logger().info("Session chunk " + std::to_string(chunkIndex) + ": '" + normalized.text + "'");
    const auto ids =
        normalized.text.empty() ? std::vector<int>{} : models_.constants->tokenizer.encode(normalized.text);
    const auto embeddings = S::embedTokens(ids, *models_.constants);
    // Works on a clone, so text conditioning of one chunk does not build up in the voice snapshot
    // used by the next.
    auto state = S::cloneKVCacheState(*voiceKVSnapshot_);
    // Batched prefill needs both the flag and its layer keys. Without a dedicated prefill model,
    // the ordinary conditioning model is passed in that role; when not batched, both pointers are
    // null.
    const bool batched = models_.useCondPrefill && models_.condPrefillLayerKeys;
    const ml::MLModel* prefill =
        batched ? (models_.condPrefillModel ? &*models_.condPrefillModel : &*models_.condModel) : nullptr;
    S::conditionText(embeddings, state, *models_.condModel, *models_.condLayerKeys, prefill,
                     batched ? &*models_.condPrefillLayerKeys : nullptr);
    S::runFrameLoop(
        models_, bosEmb_, temperature_, state, text, normalized.framesAfterEos, rng_, mimiState_,
        {chunkIndex, chunkCount, utteranceIndex},
        [&](int step) {
            logger().info("Session chunk " + std::to_string(chunkIndex) + " EOS at step " + std::to_string(step));
        },
        [&](S::AudioFrame&& frame) { frameChannel_->yield(std::move(frame)); });
}

// ---- The stateful path ----

PocketTtsStateEngine& PocketTtsSession::stateEngine() {
    // Built on first use and then kept. No lock guards it, because only the generation thread gets
    // here.
    if (stateEngineRef_) return *stateEngineRef_;
    if (!stateModels_) throw PocketTTSError::processingFailed("PocketTTS state session missing multifunction models");
    stateEngineRef_ = std::make_unique<PocketTtsStateEngine>(*stateModels_, language_.transformerLayers());
    return *stateEngineRef_;
}

const PocketTtsStateEngine::Fp16Snapshot& PocketTtsSession::stateVoiceFp16Snapshot(PocketTtsStateEngine& engine) {
    // Computed once per session, from one of three sources: a ready cache snapshot, an all-zero
    // state when there is no prompt, or a prefill of the cloned voice's audio prompt. The last two
    // overwrite the engine's state, which is harmless because each chunk resets it afterwards.
    if (stateVoiceSnapshotRef_) return *stateVoiceSnapshotRef_;
    if (!stateVoiceData_) throw PocketTTSError::processingFailed("PocketTTS state session missing voice data");
    const auto& voice = *stateVoiceData_;
    if (voice.cacheSnapshot) {
        stateVoiceSnapshotRef_ = PocketTtsStateEngine::fp16Snapshot(*voice.cacheSnapshot, language_.transformerLayers());
    } else if (voice.promptLength < 1) {
        engine.resetToZero();
        stateVoiceSnapshotRef_ = engine.captureSnapshot();
    } else {
        const auto& bos = models_.constants->bosBeforeVoice;
        if (!bos)
            throw PocketTTSError::processingFailed(
                "PocketTTS cloned-voice prefill requires bos_before_voice constant. Re-download the language pack "
                "(Zuruduve #592 fix).");
        const std::size_t frames = static_cast<std::size_t>(voice.promptLength);
        // Limits the copy to the data really present; prefill() fills any missing tail with zeros.
        const std::size_t take = std::min(voice.audioPrompt.size(), frames * PocketTtsStateEngine::positionWidth);
        std::vector<float> flat(*bos);
        flat.insert(flat.end(), voice.audioPrompt.begin(), voice.audioPrompt.begin() + static_cast<std::ptrdiff_t>(take));
        engine.resetToZero();
        // The extra position is the bos row placed ahead of the prompt: a promptLength of 100
        // prefills 101 positions.
        engine.prefill(flat, voice.promptLength + 1);
        stateVoiceSnapshotRef_ = engine.captureSnapshot();
    }
    logger().info("Session state voice snapshot ready at position " +
                  std::to_string(static_cast<std::int64_t>(stateVoiceSnapshotRef_->position)));
    return *stateVoiceSnapshotRef_;
}

void PocketTtsSession::generateChunkStateful(const std::string& text, bool isMidSentence, int chunkIndex,
                                             int chunkCount, int utteranceIndex) {
    using S = PocketTtsSynthesizer;
    PocketTtsStateEngine& engine = stateEngine();
    const auto& snapshot = stateVoiceFp16Snapshot(engine);
    const auto normalized = S::normalizeText(text, isMidSentence, language_);
    logger().info("Session chunk " + std::to_string(chunkIndex) + " (state): '" + text + "'");
    const auto ids =
        normalized.text.empty() ? std::vector<int>{} : models_.constants->tokenizer.encode(normalized.text);
    const auto embeddings = S::embedTokens(ids, *models_.constants);
    std::vector<float> flat;
    flat.reserve(embeddings.size() * PocketTtsStateEngine::positionWidth);
    // Rows are joined without separators, and prefill() cuts them again every positionWidth
    // floats, so each row must have exactly that width.
    for (const auto& row : embeddings) flat.insert(flat.end(), row.begin(), row.end());
    // Order matters: reset() restores the voice buffers and position, prefill() appends the text
    // after them, and only then does position() show how much cache is used.
    engine.reset(snapshot);
    engine.prefill(flat, static_cast<std::int64_t>(embeddings.size()));
    const auto p = static_cast<std::int64_t>(engine.position());
    logger().info("State KV prefilled to position " + std::to_string(p));

    const std::int64_t room = std::max<std::int64_t>(PocketTtsConstants::kvCacheMaxLen - p, 0);
    // Two bounds apply: free cache positions, since each frame takes one, and a length estimate
    // from the text that ends generation when EOS never comes.
    const std::int64_t limit = std::min<std::int64_t>(room, S::estimateMaxFrames(text));
    const std::int64_t tail = normalized.framesAfterEos + PocketTtsConstants::extraFramesAfterDetection;
    std::optional<std::int64_t> eosStep;
    std::vector<float> sequence = models_.constants->bosEmbedding;
    for (std::int64_t step = 0; step < limit; ++step) {
        if (platform::system::isCurrentTaskCancelled()) return;
        // Drawn before the model call: the step the stop rule ends on has used its draws.
        const auto noise = S::drawNoise(temperature_, rng_);
        auto frame = engine.generateFrame(sequence, noise);
        // Only the first crossing is recorded; later ones must not extend the tail.
        if (!eosStep && frame.eosLogit > PocketTtsConstants::eosThreshold) {
            eosStep = step;
            logger().info("Session chunk " + std::to_string(chunkIndex) + " (state) EOS at step " +
                          std::to_string(step));
        }
        // With EOS at step 10 and a tail of 3, steps 10 to 12 are still emitted, and step 13 runs
        // the model but its frame is dropped.
        if (eosStep && step >= *eosStep + tail) break;
        S::MimiState next = mimiState_;
        auto samples = S::runMimiDecoder(frame.latent, next, *models_.mimiModel, models_.mimiKeys);
        mimiState_ = std::move(next);
        frameChannel_->yield(
            S::AudioFrame{std::move(samples), static_cast<int>(step), chunkIndex, chunkCount, utteranceIndex});
        // The latent becomes the next step's input. It is moved last because the decoder reads it
        // above.
        sequence = std::move(frame.latent);
    }
    if (platform::system::isCurrentTaskCancelled()) return;
    // Fails only when the cache, not the estimate, was the limit and the tail did not fit. With
    // room 50 and tail 3, EOS at step 47 is complete (50 < 50 is false), while EOS at 48 throws
    // after the frames were already sent.
    if (limit == room && (!eosStep || room < *eosStep + tail)) S::throwCacheExhausted(p);
}

}  // namespace zuruduve
