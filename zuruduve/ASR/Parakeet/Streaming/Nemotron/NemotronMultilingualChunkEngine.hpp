#pragma once
// The per-chunk decoding engine of the multilingual Nemotron recogniser:
// what StreamingNemotronMultilingualAsrManager's stream operations, loads
// and vocabulary control hand each chunk, span and term list to. It works
// on the manager's stream state directly; the manager calls it under its
// operation lock, one call at a time.
//
// The context is the manager's side of the seam: its logger, its state
// mutex (taken by the engine while it appends tokens, timings or counts, so
// getters on other threads read whole updates; never held across a
// prediction or a callback), the language record, the partial callback, the
// model-bundle locator and the one prediction hook every prediction goes
// through.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLPredictionOptions.hpp"
#include "platform/ml/MLState.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamState.hpp"
#include "zuruduve/Shared/AppLogger.hpp"

namespace zuruduve {

class NemotronMultilingualChunkEngine {
public:
    // One prediction: `model` names the state field it ran ("encoder",
    // "decoder", "joint", "decoderJoint", "decoderJointArgmax",
    // "decoderJointNoEncProj", "jointNoEncProjBatched"); `state` is the
    // stateful encoder's state or null. Outputs go into `result` (entries
    // replaced; an unshared array of a previous call may be rewritten in
    // place). May be called from the prefetch's worker thread, so it must be
    // thread-safe.
    using PredictionHook =
        std::function<void(std::string_view model, const ml::MLModel& network, const ml::MLFeatureProvider& input,
                           const ml::MLState* state, const ml::MLPredictionOptions& options,
                           ml::MLDictionaryFeatureProvider& result)>;

    class Context {
    public:
        virtual ~Context() = default;
        virtual const AppLogger& logger() const = 0;
        virtual std::mutex& stateMutex() = 0;
        // Sets firstDetectedLanguage when it is still none (takes the mutex).
        virtual void recordDetectedLanguage(NemotronMultilingualStreamState& state, const std::string& language) = 0;
        // When a partial callback is set: queues it with the text of every
        // accumulated token, decoded under the mutex; the manager delivers it
        // once the operation's locks are released.
        virtual void emitPartialTranscript(NemotronMultilingualStreamState& state) = 0;
        // Seeds the decoder state with the language's tag token when the
        // forced prefix is on; the manager's own seeding.
        virtual void applyForcedPrefix(NemotronMultilingualStreamState& state) = 0;
        virtual std::filesystem::path locateModelBundle(const std::filesystem::path& folder, const std::string& compiled,
                                                        const std::string& uncompiled) = 0;
        // The hook in force (default: the model's own prediction), copyable
        // into a worker task.
        virtual const PredictionHook& predictionHook() const = 0;
        void predict(std::string_view model, const ml::MLModel& network, const ml::MLFeatureProvider& input,
                     const ml::MLState* state, const ml::MLPredictionOptions& options,
                     ml::MLDictionaryFeatureProvider& result) const {
            predictionHook()(model, network, input, state, options, result);
        }
    };

    virtual ~NemotronMultilingualChunkEngine() = default;

    // Decodes one chunk of config.chunkSamples() 16 kHz samples; the
    // look-ahead, when given, is the next call's chunk. The spans are valid
    // for the call only.
    virtual void processChunk(Context& context, NemotronMultilingualStreamState& state, std::span<const float> chunk,
                              std::optional<std::span<const float>> nextChunkSamples) = 0;
    // Rescue bookkeeping over the chunk just decoded, starting at encoder
    // frame `chunkStartFrame` (80 ms units).
    virtual void updateRescueSpans(Context& context, NemotronMultilingualStreamState& state,
                                   std::span<const float> chunk, std::int64_t chunkStartFrame) = 0;
    virtual void closeSpanAndMaybeRescue(Context& context, NemotronMultilingualStreamState& state) = 0;
    // Zeroes the rescue fields and empties the span audio and pre-roll.
    virtual void resetRescueState(NemotronMultilingualStreamState& state) noexcept;
    // A fresh start of the encoder and the prediction network: zero caches
    // (the length cache at 1), a new encoder state when the encoder has one,
    // no mel tail or prefetched outputs, zero decoder state and the blank.
    // A failure to make the caches changes nothing.
    static void resetDecodeStates(NemotronMultilingualStreamState& state);
    // Never fails: without terms or tokenizer the bias is cleared.
    virtual void rebuildVocabularyBias(Context& context, NemotronMultilingualStreamState& state) noexcept = 0;
    // Stores the terms and rebuilds the bias.
    virtual void setCustomVocabulary(Context& context, NemotronMultilingualStreamState& state,
                                     std::vector<CustomVocabularyTerm> terms) = 0;

    // Process-wide, read once on first use: rescue on unless
    // ZURUDUVE_DISABLE_BLANK_RESCUE is set to anything but "0", "false" or
    // "no" (any case); ZURUDUVE_RESCUE_RMS_THRESHOLD as a whole-text number,
    // else 0.0025.
    static bool blankRescueEnabled();
    static float rescueRmsThreshold();
    // Tests: read both again at their next use.
    static void forgetProcessSettings();

    // Model state exists everywhere but on macOS before 15 (the platform
    // version provider's report).
    static bool modelStateOffered();

    // The engine a manager gets when it is built without one.
    static std::unique_ptr<NemotronMultilingualChunkEngine> makeDefault();
};

}  // namespace zuruduve
