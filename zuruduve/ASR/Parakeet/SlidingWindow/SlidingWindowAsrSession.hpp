#pragma once
// Live recognition of both audio sources at once: one Parakeet TDT model set
// (v3, int8 encoder), loaded once and shared by the sliding-window stream of
// each source, and per source at most one engine of the streaming interface
// built from a named variant (engines load their own models).
//
// The operations run one at a time on an operation lock, so concurrent
// creations for one source, and concurrent loads, wait for the first.
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/system/OperationLock.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/StreamingModelVariant.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/AudioSource.hpp"

namespace zuruduve {

class SlidingWindowAsrSession {
public:
    // Builds an unloaded engine for a variant; the default is the variant's
    // own factory with no configuration.
    using EngineFactory = std::function<std::shared_ptr<StreamingAsrManager>(StreamingModelVariant variant)>;

    explicit SlidingWindowAsrSession(EngineFactory engineFactory = nullptr);
    SlidingWindowAsrSession(const SlidingWindowAsrSession&) = delete;
    SlidingWindowAsrSession& operator=(const SlidingWindowAsrSession&) = delete;

    // Downloads (when missing) and loads the shared set once.
    void loadModels();
    // The source's stream; a new one is created over the shared models and
    // started. An existing stream is returned as it is, whatever `config`.
    std::shared_ptr<SlidingWindowAsrManager> createStream(AudioSource source, const SlidingWindowAsrConfig& config);
    std::shared_ptr<SlidingWindowAsrManager> getStream(AudioSource source) const;
    // Forgets the stream without stopping it: a caller still holding it can
    // go on using it, and it ends when the last holder lets it go.
    void removeStream(AudioSource source);
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> activeStreams() const;

    // The source's engine, built and loaded when there is none.
    std::shared_ptr<StreamingAsrManager> createEngine(StreamingModelVariant variant, AudioSource source);
    std::shared_ptr<StreamingAsrManager> getEngine(AudioSource source) const;
    void removeEngine(AudioSource source);

    // Cancels every stream, resets every engine (ignoring errors) and drops
    // everything, models included. The session stays usable.
    void cleanup();

    std::shared_ptr<const AsrModels> loadedModels() const;

private:
    void loadModelsLocked();

    AppLogger logger_{"SlidingWindowSession"};
    const EngineFactory engineFactory_;
    platform::system::OperationLock operationLock_;

    mutable std::mutex stateMutex_;
    std::shared_ptr<const AsrModels> loadedModels_;
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> streams_;
    std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines_;
};

}  // namespace zuruduve
