/*
 * Keeps at most one sliding-window stream and one engine per audio source, and one loaded model
 * set that the streams share. Creating either first looks for an existing entry, then builds,
 * prepares and finally registers the new one, so a failure on the way leaves no entry behind. The
 * operation lock is held across a whole operation, while the state lock covers only brief access
 * to the maps and the model pointer. Lookups take the state lock alone and so do not wait for a
 * load in progress.
 */
#include "zuruduve/ASR/Parakeet/SlidingWindow/SlidingWindowAsrSession.hpp"

#include <string>

#include "zuruduve/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.hpp"

namespace zuruduve {

using Hold = platform::system::OperationLock::Hold;

SlidingWindowAsrSession::SlidingWindowAsrSession(EngineFactory engineFactory)
    : engineFactory_(engineFactory ? std::move(engineFactory) : EngineFactory([](StreamingModelVariant variant) {
          return variant.createManager(std::nullopt);
      })) {
    logger_.info("Created new SlidingWindowAsrSession");
}

std::shared_ptr<const AsrModels> SlidingWindowAsrSession::loadedModels() const {
    std::lock_guard lock(stateMutex_);
    return loadedModels_;
}

void SlidingWindowAsrSession::loadModels() {
    Hold hold(operationLock_);
    loadModelsLocked();
}

// The caller holds the operation lock but not the state lock, which loadedModels() takes itself
// and which is not recursive.
void SlidingWindowAsrSession::loadModelsLocked() {
    if (loadedModels()) {
        logger_.info("Models already loaded, skipping initialization");
        return;
    }
    logger_.info("Loading ASR models for session...");
    const auto folder =
        AsrModels::download(std::nullopt, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, nullptr);
    // Loading runs without the state lock and stores its result only at the end. If it throws, the
    // session still has no models and the next call tries again.
    auto models = std::make_shared<const AsrModels>(AsrModels::load(
        folder, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, std::nullopt, nullptr));
    {
        std::lock_guard lock(stateMutex_);
        loadedModels_ = std::move(models);
    }
    logger_.info("ASR models loaded successfully");
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::createStream(AudioSource source,
                                                                               const SlidingWindowAsrConfig& config) {
    // Held from the lookup to the registration, so two callers cannot both create a stream for one
    // source.
    Hold hold(operationLock_);
    if (auto existing = getStream(source)) {
        logger_.warning(std::string("Stream already exists for source: ") + audioSourceName(source) +
                        ". Returning existing stream.");
        return existing;
    }
    // Uses the locked variant because this method already holds the operation lock.
    if (!loadedModels()) loadModelsLocked();
    const auto models = loadedModels();
    if (!models) throw SlidingWindowAsrError::modelsNotLoaded();
    logger_.info(std::string("Creating new stream for source: ") + audioSourceName(source));
    auto stream = std::make_shared<SlidingWindowAsrManager>(config);
    // Models must be installed before the start, since startStreaming() throws without them.
    stream->loadModels(models);
    stream->startStreaming(source);
    std::lock_guard lock(stateMutex_);
    streams_[source] = stream;
    return stream;
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::getStream(AudioSource source) const {
    std::lock_guard lock(stateMutex_);
    // A lookup with find() adds no empty entry for an unknown source, as operator[] would.
    const auto it = streams_.find(source);
    return it == streams_.end() ? nullptr : it->second;
}

void SlidingWindowAsrSession::removeStream(AudioSource source) {
    Hold hold(operationLock_);
    std::shared_ptr<SlidingWindowAsrManager> removed;
    {
        std::lock_guard lock(stateMutex_);
        const auto it = streams_.find(source);
        if (it == streams_.end()) return;
        removed = std::move(it->second);
        streams_.erase(it);
    }
    logger_.info(std::string("Removed stream for source: ") + audioSourceName(source));
    // Released here, outside the lock: the last holder's release ends its loop.
    removed.reset();
}

std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> SlidingWindowAsrSession::activeStreams() const {
    // The caller gets a copy of the map: later changes do not show in it, and its pointers keep
    // the streams alive.
    std::lock_guard lock(stateMutex_);
    return streams_;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::createEngine(StreamingModelVariant variant,
                                                                           AudioSource source) {
    Hold hold(operationLock_);
    // An engine already registered is returned even when it was built for another variant.
    if (auto existing = getEngine(source)) {
        logger_.warning(std::string("Engine already exists for source: ") + audioSourceName(source) +
                        ". Returning existing engine.");
        return existing;
    }
    logger_.info("Creating " + variant.displayName() + " engine for source: " + audioSourceName(source));
    auto engine = engineFactory_(variant);
    // Loaded before it is registered, so getEngine() does not hand out an engine that is still
    // loading.
    engine->loadModels();
    std::lock_guard lock(stateMutex_);
    engines_[source] = engine;
    return engine;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::getEngine(AudioSource source) const {
    std::lock_guard lock(stateMutex_);
    const auto it = engines_.find(source);
    return it == engines_.end() ? nullptr : it->second;
}

void SlidingWindowAsrSession::removeEngine(AudioSource source) {
    Hold hold(operationLock_);
    // Declared outside the inner block so that the reference is released after the state lock, not
    // under it.
    std::shared_ptr<StreamingAsrManager> removed;
    {
        std::lock_guard lock(stateMutex_);
        const auto it = engines_.find(source);
        if (it == engines_.end()) return;
        removed = std::move(it->second);
        engines_.erase(it);
    }
    logger_.info(std::string("Removed engine for source: ") + audioSourceName(source));
}

void SlidingWindowAsrSession::cleanup() {
    Hold hold(operationLock_, false);
    logger_.info("Cleaning up SlidingWindowAsrSession...");
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> streams;
    std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines;
    {
        std::lock_guard lock(stateMutex_);
        // Taking the maps out first lets the cancelling and resetting below run without the state
        // lock, and lookups find nothing from here on. The clear() calls give the moved-from maps
        // a definite empty state.
        streams = std::move(streams_);
        engines = std::move(engines_);
        streams_.clear();
        engines_.clear();
    }
    for (const auto& [source, stream] : streams) {
        // Cancelled explicitly, because a caller may still hold the stream and dropping the
        // session's pointer would then not end it.
        stream->cancel();
        logger_.info(std::string("Cancelled stream for source: ") + audioSourceName(source));
    }
    std::exception_ptr cancelled;
    for (const auto& [source, engine] : engines) {
        try {
            engine->reset();
        } catch (const CancellationError&) {
            // A cancellation is remembered, not thrown at once, so the other engines are still
            // reset and the models dropped. If several occur, the last one is rethrown at the end.
            cancelled = std::current_exception();
        } catch (...) {
            // A failed reset does not stop the clean-up.
        }
        logger_.info(std::string("Reset engine for source: ") + audioSourceName(source));
    }
    {
        std::lock_guard lock(stateMutex_);
        // Gives up the session's own reference; the next createStream() or loadModels() loads the
        // set again.
        loadedModels_.reset();
    }
    logger_.info("SlidingWindowAsrSession cleanup complete");
    if (cancelled) std::rethrow_exception(cancelled);
}

}  // namespace zuruduve
