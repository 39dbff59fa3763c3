// One chunk through the end-of-utterance recogniser: mel features, the
// cache-aware encoder, the RNN-T decoder, token times, the debounced end of
// utterance, and the commit of all of it.
#include <algorithm>
#include <cstring>

#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"

namespace zuruduve {

namespace {

constexpr std::int64_t kSampleRate = 16000;

// Returns a pointer, not a copy: the array belongs to result, so the pointer must not be kept past
// the next prediction into it. An absent name gives null.
const ml::MLMultiArray* arrayIn(const ml::MLDictionaryFeatureProvider& result, const char* name) {
    const auto& d = result.dictionary();
    const auto it = d.find(name);
    return it == d.end() ? nullptr : it->second.multiArrayPointer();
}

// Tells whether the encoder may write this output straight into an array like this one: data type
// and shape must match exactly. An output the model does not declare gives false, not an error.
bool declaresLike(const ml::MLModel& model, const char* output, const ml::MLMultiArray& like) {
    const auto* d = model.modelDescription().output(output);
    if (d == nullptr || !d->multiArrayConstraint) return false;
    const auto& c = *d->multiArrayConstraint;
    return c.shapeConstraintType == ml::MLMultiArrayShapeConstraintType::unspecified && c.dataType == like.dataType() &&
           c.shape == like.shape();
}

}  // namespace

// The 64-bit base makes the whole calculation 64-bit, so long streams do not overflow int. With
// baseFrame 8, token frame 1 and 80 ms per frame the result is (8 + 1) × 80 = 720 ms.
std::vector<std::int64_t> StreamingEouAsrManager::computeTokenTimestampsMs(std::int64_t baseFrame,
                                                                           std::span<const int> tokenFrames,
                                                                           int frameDurationMs) {
    std::vector<std::int64_t> out;
    out.reserve(tokenFrames.size());
    for (const int f : tokenFrames) out.push_back((baseFrame + f) * frameDurationMs);
    return out;
}

// All new arrays are built in fresh before a member changes, so a failed allocation leaves the
// previous caches in place. The encoder must be set first, since without one no output is marked
// as backed.
void StreamingEouAsrManager::resetStates() {
    const auto pre = [&] {
        return EncoderCacheManager::createZeroArray({1, melBins, chunkSize_.preCacheSize()},
                                                    ml::MLMultiArrayDataType::Float32);
    };
    const EncoderCacheManager::CacheConfig config{channelCacheShape, timeCacheShape, lenCacheShape};
    std::array<std::array<ml::MLMultiArray, 2>, 4> fresh;
    for (int b = 0; b < 2; ++b) {
        fresh[0][b] = pre();
        auto caches = EncoderCacheManager::createInitialCaches(config);
        fresh[1][b] = std::move(caches.channel);
        fresh[2][b] = std::move(caches.time);
        fresh[3][b] = std::move(caches.len);
    }
    for (int s = 0; s < 4; ++s) {
        caches_[s].buffers = std::move(fresh[s]);
        caches_[s].active = 0;
        caches_[s].backed = streamingEncoder_ && declaresLike(*streamingEncoder_, caches_[s].outputName,
                                                              caches_[s].buffers[0]);
    }
    // One option set per combination of active buffers: each backed output
    // goes to its cache's idle buffer.
    for (int mask = 0; mask < 16; ++mask) {
        // Bit s of mask is the active buffer of cache s. For mask 5, caches 0 and 2 read buffer 1
        // and write buffer 0, while caches 1 and 3 read buffer 0 and write buffer 1.
        auto& backings = encoderOptions_[static_cast<std::size_t>(mask)].outputBackings;
        backings.clear();
        for (int s = 0; s < 4; ++s)
            if (caches_[s].backed) backings.emplace(caches_[s].outputName, caches_[s].buffers[1 - ((mask >> s) & 1)]);
    }
    cachesReady_ = true;
    std::lock_guard lock(stateMutex_);
    cacheView_ = EncoderCaches{caches_[0].buffers[0], caches_[1].buffers[0], caches_[2].buffers[0], caches_[3].buffers[0]};
}

// A throw from the mel step, the encoder or the decoder leaves the active caches, the audio buffer
// and the token history as they were, because these change only after decodeWithEOU returns. The
// model calls run before stateMutex_ is taken here.
void StreamingEouAsrManager::processChunkAndDecode(std::span<const float> chunk, std::size_t consumeSamples) {
    if (!streamingEncoder_ || !rnntDecoder_ || !cachesReady_) throw ASRError::notInitialized();

    // Mel features: pre-emphasis starts afresh in every chunk.
    auto mel = melProcessor_.computeFlat(chunk, 0.0f);
    const std::int64_t frames = mel.numFrames;
    // The memcpy below relies on this: the flat buffer must hold exactly melBins × frames floats,
    // the size of melInput_.
    if (frames < 1 || mel.mel.size() != static_cast<std::size_t>(melBins * frames))
        throw ASRError::processingFailed("mel features of an unexpected size");
    if (melInput_.shape().size() != 3 || melInput_.shape()[2] != frames)
        melInput_ = ml::MLMultiArray({1, melBins, frames}, ml::MLMultiArrayDataType::Float32);
    std::memcpy(melInput_.dataPointer(), mel.mel.data(), mel.mel.size() * sizeof(float));
    static_cast<std::int32_t*>(melLength_.dataPointer())[0] = mel.melLength;

    encoderInput_.set("audio_signal", melInput_);
    encoderInput_.set("audio_length", melLength_);
    // The bit order must match the one in resetStates, or an output would be written over the
    // buffer the encoder is reading.
    int mask = 0;
    for (int s = 0; s < 4; ++s) {
        encoderInput_.set(caches_[s].inputName, caches_[s].buffers[caches_[s].active]);
        mask |= caches_[s].active << s;
    }
    observe("streaming_encoder");
    streamingEncoder_->predict(encoderInput_, encoderOptions_[static_cast<std::size_t>(mask)], encoderResult_);
    const ml::MLMultiArray* encoded = arrayIn(encoderResult_, "encoded_output");
    if (encoded == nullptr) throw ASRError::processingFailed("Missing encoder output");

    // The decoder commits its own state only when the whole chunk decodes.
    rnntDecoder_->decodeWithEOU(*encoded, 0, 0, chunkSize_.validOutputLen(), decodeResult_);

    // The chunk succeeded: rotate the caches. A missing output keeps the old cache.
    for (auto& slot : caches_) {
        const ml::MLMultiArray* next = arrayIn(encoderResult_, slot.outputName);
        if (next == nullptr) continue;
        const int idle = 1 - slot.active;
        // A backed output that landed in the idle buffer needs only the flip of active. Any other
        // array takes the idle place, and the backing entries made from the old buffer are then
        // stale, so all 16 option sets drop them.
        if (!next->sameArray(slot.buffers[static_cast<std::size_t>(idle)])) {
            slot.buffers[static_cast<std::size_t>(idle)] = *next;
            if (slot.backed) {
                // Not written into our buffer after all: stop offering it.
                slot.backed = false;
                for (auto& o : encoderOptions_) o.outputBackings.erase(slot.outputName);
            }
        }
        slot.active = idle;
    }

    std::lock_guard lock(stateMutex_);
    if (debugFeatures_) debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), mel.mel.begin(), mel.mel.end());
    cacheView_ = EncoderCaches{caches_[0].buffers[caches_[0].active], caches_[1].buffers[caches_[1].active],
                               caches_[2].buffers[caches_[2].active], caches_[3].buffers[caches_[3].active]};
    commitChunkLocked(consumeSamples);
}

// The caller must hold stateMutex_ and have this chunk's result in decodeResult_. processedChunks_
// is raised last because the token times and the log line need the current chunk's index, counted
// from 0.
void StreamingEouAsrManager::commitChunkLocked(std::size_t consumeSamples) {
    const auto& result = decodeResult_;
    const bool produced = !result.tokenIds.empty();
    // Clamped so that erase stays inside the buffer: asked for 2560 samples with 2000 left, it
    // removes 2000.
    const std::size_t consumed = std::min(consumeSamples, audioBuffer_.size());
    audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(consumed));

    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), result.tokenIds.begin(), result.tokenIds.end());
    if (tokenizer_ && produced)
        for (const int id : result.tokenIds) {
            // An id unknown to the tokenizer still gets an entry such as <id:17>, so this chunk
            // adds one string per token.
            const std::string* piece = tokenizer_->pieceOrNull(id);
            accumulatedRawTokenStrings_.push_back(piece ? *piece : "<id:" + std::to_string(id) + ">");
        }
    if (produced) {
        const std::int64_t base = static_cast<std::int64_t>(processedChunks_) * chunkSize_.validOutputLen();
        const auto times = computeTokenTimestampsMs(base, result.tokenFrames, frameDurationMs_);
        accumulatedTokenTimestampsMs_.insert(accumulatedTokenTimestampsMs_.end(), times.begin(), times.end());
    }
    // The text covers all accumulated tokens, not just this chunk's. Callback and text are
    // captured by value, so the posted work reads no guarded member.
    if (partialCallback_ && tokenizer_ && produced)
        callbacks_.post([callback = partialCallback_, text = tokenizer_->decode(accumulatedTokenIds_)] { callback(text); });
    totalSamplesProcessed_ += chunkSize_.shiftSamples();

    // End-of-utterance debounce.
    const std::int64_t total = totalSamplesProcessed_;
    // New tokens cancel a pending end, even when the same chunk also reports one.
    if (produced) {
        eouFirstDetectedAt_.reset();
    } else if (result.eouDetected || eouFirstDetectedAt_) {
        // Once started, the wait goes on through later chunks without tokens, whether or not they
        // report an end again.
        const std::int64_t start = eouFirstDetectedAt_.value_or(total);
        eouFirstDetectedAt_ = start;
        if (!eouDetected_) {
            // The first detection gives 0 ms. With a shift of 2560 samples each further chunk adds
            // 2560 × 1000 / 16000 = 160 ms, so a 320 ms debounce is met two chunks later.
            const std::int64_t elapsed = (total - start) * 1000 / kSampleRate;
            if (elapsed >= eouDebounceMs_) {
                eouDetected_ = true;
                const std::int64_t eouMs = total * 1000 / kSampleRate;
                logger_.info("EOU confirmed at chunk " + std::to_string(processedChunks_) + " (" +
                             std::to_string(eouMs) + "ms)");
                accumulatedEouTimestampsMs_.push_back(eouMs);
                if (eouCallback_ && tokenizer_)
                    callbacks_.post(
                        [callback = eouCallback_, text = tokenizer_->decode(accumulatedTokenIds_)] { callback(text); });
            }
        }
    }
    ++processedChunks_;
}

}  // namespace zuruduve
