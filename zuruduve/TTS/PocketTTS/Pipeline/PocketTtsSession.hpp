#pragma once
// Incremental PocketTTS synthesis: text goes in piece by piece (one utterance
// each), 80 ms frames come out of one stream. One generation thread speaks
// the texts in order; it refers to the session weakly until it runs, so a
// session nobody holds does nothing.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsStateEngine.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsStateModels.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"

namespace zuruduve {

class PocketTtsSession : public std::enable_shared_from_this<PocketTtsSession> {
public:
    // The key/value-cache path. Throws the errors of
    // effectiveMaxTokensPerChunk when the voice leaves too little room.
    PocketTtsSession(PocketTtsSynthesizer::KVCacheState voiceKVSnapshot, PocketTtsSynthesizer::MimiState mimiState,
                     PocketTtsSynthesizer::KVModels models, ml::MLMultiArray bosEmb, float temperature,
                     std::uint64_t seed, PocketTtsLanguage language, int maxTokensPerChunk);
    // The stateful path: `models` carries the constants, the Mimi decoder,
    // its keys and the language root only.
    PocketTtsSession(PocketTtsStateModels stateModels, PocketTtsVoiceData voiceData,
                     PocketTtsSynthesizer::MimiState mimiState, PocketTtsSynthesizer::KVModels models,
                     ml::MLMultiArray bosEmb, float temperature, std::uint64_t seed, PocketTtsLanguage language,
                     int maxTokensPerChunk);
    ~PocketTtsSession();
    PocketTtsSession(const PocketTtsSession&) = delete;
    PocketTtsSession& operator=(const PocketTtsSession&) = delete;

    // The output, for one consumer. Dropping every copy, or cancelling it,
    // cancels the session.
    PocketTtsSynthesizer::FrameStream frames();
    // frames(), holding the session for as long as the stream is read, for
    // callers that keep only the stream.
    PocketTtsSynthesizer::FrameStream framesHoldingSession();
    // One utterance; dropped after finish() or cancel(). Any thread.
    void enqueue(std::string text);
    // Closes the input; queued texts are still spoken.
    void finish();
    // Stops generation and waits for the loop to return (unless called from it).
    void cancel();
    // Called once by the factory.
    void start();

    int maxTokensPerChunk() const noexcept { return maxTokensPerChunk_; }
    std::int64_t voiceCachePosition() const noexcept { return voiceCachePosition_; }
    bool useCondPrefill() const noexcept { return models_.useCondPrefill; }
    bool isStateful() const noexcept { return stateModels_.has_value(); }

private:
    // Shared with the generation thread and the stream's termination, so
    // neither needs the session itself.
    struct Control {
        platform::system::CancellationToken token;
        platform::system::AsyncChannel<std::string> text;
        std::mutex mutex;
        std::condition_variable cv;
        bool running = false;
        std::thread::id thread;
        void stop() {
            token.cancel();
            text.finish();
        }
    };

    void generateLoop();
    void generateChunk(const std::string& text, bool isMidSentence, int chunkIndex, int chunkCount,
                       int utteranceIndex);
    void generateChunkStateful(const std::string& text, bool isMidSentence, int chunkIndex, int chunkCount,
                               int utteranceIndex);
    PocketTtsStateEngine& stateEngine();
    const PocketTtsStateEngine::Fp16Snapshot& stateVoiceFp16Snapshot(PocketTtsStateEngine& engine);

    std::shared_ptr<Control> control_ = std::make_shared<Control>();
    std::shared_ptr<PocketTtsSynthesizer::FrameStream::Channel> frameChannel_ =
        std::make_shared<PocketTtsSynthesizer::FrameStream::Channel>();
    std::mutex streamMutex_;
    std::optional<PocketTtsSynthesizer::FrameStream> unclaimedFrames_;
    PocketTtsSynthesizer::KVModels models_;
    std::optional<PocketTtsSynthesizer::KVCacheState> voiceKVSnapshot_;
    ml::MLMultiArray bosEmb_;
    float temperature_;
    PocketTtsLanguage language_;
    int maxTokensPerChunk_ = 0;
    std::int64_t voiceCachePosition_ = 0;
    // Touched by the generation thread only.
    PocketTtsSynthesizer::MimiState mimiState_;
    SeededRNG rng_;
    // The stateful path; the engine and the voice snapshot are made by the first chunk.
    std::optional<PocketTtsStateModels> stateModels_;
    std::optional<PocketTtsVoiceData> stateVoiceData_;
    std::unique_ptr<PocketTtsStateEngine> stateEngineRef_;
    std::optional<PocketTtsStateEngine::Fp16Snapshot> stateVoiceSnapshotRef_;
};

}  // namespace zuruduve
