// Construction, controls, getters and the engine's context of the
// multilingual Nemotron recogniser.
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

#include <limits>

#include "platform/system/Error.hpp"
#include "zuruduve/Shared/MLModelConfigurationUtils.hpp"

namespace zuruduve {

namespace fs = std::filesystem;
using Hold = platform::system::OperationLock::Hold;

namespace {

// The hook in force when no other is set. It ignores the model name and picks the prediction
// overload by whether a model state was passed.
void modelPrediction(std::string_view, const ml::MLModel& network, const ml::MLFeatureProvider& input,
                     const ml::MLState* state, const ml::MLPredictionOptions& options,
                     ml::MLDictionaryFeatureProvider& result) {
    if (state)
        network.predict(input, *state, options, result);
    else
        network.predict(input, options, result);
}

}  // namespace

// Gives the chunk engine access to the manager's lock, logger, hook and helpers through an
// interface. It holds a plain reference, which stays valid because the manager owns this object.
class StreamingNemotronMultilingualAsrManager::EngineContext final : public NemotronMultilingualChunkEngine::Context {
public:
    explicit EngineContext(StreamingNemotronMultilingualAsrManager& manager) : manager_(manager) {}

    const AppLogger& logger() const override { return manager_.logger_; }
    std::mutex& stateMutex() override { return manager_.stateMutex_; }
    void recordDetectedLanguage(NemotronMultilingualStreamState& state, const std::string& language) override {
        // stateMutex_ is not recursive, so the engine must not hold it when calling this or
        // emitPartialTranscript.
        std::lock_guard lock(manager_.stateMutex_);
        // The first language stays: after "en", a later "de" is ignored.
        if (!state.firstDetectedLanguage) state.firstDetectedLanguage = language;
    }
    void emitPartialTranscript(NemotronMultilingualStreamState& state) override {
        std::lock_guard lock(manager_.stateMutex_);
        // A rescue's chunks report nothing, even to a callback set while it runs.
        if (!state.partialCallback || !state.tokenizer || state.inBlankRescue) return;
        // Delivered once the operation's locks are released.
        manager_.callbacks_.post([callback = state.partialCallback,
                                  text = state.tokenizer->decode(state.accumulatedTokenIds).text] { callback(text); });
    }
    // The argument is unused because the manager's method works on its own state. As the engine
    // runs inside an operation, the operation lock is already held.
    void applyForcedPrefix(NemotronMultilingualStreamState&) override { manager_.applyForcedPrefixLocked(); }
    fs::path locateModelBundle(const fs::path& folder, const std::string& compiled,
                               const std::string& uncompiled) override {
        return manager_.locateModelBundle(folder, compiled, uncompiled);
    }
    const PredictionHook& predictionHook() const override { return hook_; }
    // An empty hook falls back to the model's own prediction, so hook_ can be called without a
    // check.
    void setHook(PredictionHook hook) { hook_ = hook ? std::move(hook) : PredictionHook(modelPrediction); }

private:
    StreamingNemotronMultilingualAsrManager& manager_;
    PredictionHook hook_{modelPrediction};
};

// The context is created while the manager is still being constructed. That works because its
// constructor only stores the reference and calls nothing on the manager.
StreamingNemotronMultilingualAsrManager::StreamingNemotronMultilingualAsrManager(
    std::optional<ml::MLModelConfiguration> configuration, std::unique_ptr<NemotronMultilingualChunkEngine> engine)
    : engine_(engine ? std::move(engine) : NemotronMultilingualChunkEngine::makeDefault()),
      context_(std::make_unique<EngineContext>(*this)) {
    state_.mlConfiguration = configuration ? std::move(*configuration)
                                           : MLModelConfigurationUtils::defaultConfiguration(
                                                 ml::MLComputeUnits::cpuAndNeuralEngine);
    // Decoding starts from the blank token, since no real token precedes the first one. Both ids
    // come from the default configuration that state_ holds at this point.
    state_.lastToken = static_cast<std::int32_t>(state_.config.blankIdx);
    state_.currentPromptId = static_cast<std::int32_t>(state_.config.defaultPromptId);
}

// Defined here because the header only declares EngineContext, and destroying its unique_ptr needs
// the full type.
StreamingNemotronMultilingualAsrManager::~StreamingNemotronMultilingualAsrManager() = default;

void StreamingNemotronMultilingualAsrManager::predict(std::string_view model, const ml::MLModel& network,
                                                      const ml::MLFeatureProvider& input,
                                                      const ml::MLPredictionOptions& options,
                                                      ml::MLDictionaryFeatureProvider& result) const {
    // Goes through the context rather than straight to the network, as the engine's predictions
    // do. The null argument says that this path has no model state.
    context_->predict(model, network, input, nullptr, options, result);
}

NemotronMultilingualChunkEngine::Context& StreamingNemotronMultilingualAsrManager::engineContext() { return *context_; }

void StreamingNemotronMultilingualAsrManager::setPredictionHook(PredictionHook hook) {
    // Waits for a running operation to end, so one operation does not see two different hooks.
    Hold hold(operationLock_);
    context_->setHook(std::move(hook));
}

void StreamingNemotronMultilingualAsrManager::withStreamState(
    const std::function<void(NemotronMultilingualStreamState&)>& fn) {
    // The operation lock comes first, then the state mutex; taking them in the opposite order
    // elsewhere could deadlock. `fn` must not call a getter or another method that takes either
    // lock.
    Hold hold(operationLock_);
    std::lock_guard lock(stateMutex_);
    fn(state_);
}

// ---- Configuration and controls ---------------------------------------------------

NemotronMultilingualStreamingConfig StreamingNemotronMultilingualAsrManager::config() const {
    std::lock_guard lock(stateMutex_);
    return state_.config;
}

ml::MLModelConfiguration StreamingNemotronMultilingualAsrManager::mlConfiguration() const {
    std::lock_guard lock(stateMutex_);
    return state_.mlConfiguration;
}

bool StreamingNemotronMultilingualAsrManager::appendTerminalPunctuation() const {
    std::lock_guard lock(stateMutex_);
    return state_.appendTerminalPunctuation;
}

void StreamingNemotronMultilingualAsrManager::setAppendTerminalPunctuation(bool on) {
    std::lock_guard lock(stateMutex_);
    state_.appendTerminalPunctuation = on;
}

// Takes only the state mutex, so a callback can be set or cleared while an operation is running.
// The counter rises on each call, even if the callback is the same.
void StreamingNemotronMultilingualAsrManager::setPartialCallback(PartialCallback callback) {
    std::lock_guard lock(stateMutex_);
    state_.partialCallback = std::move(callback);
    ++state_.partialCallbackChanges;
}

// Callers hold the operation lock and have already released stateMutex_. A failed seeding does not
// undo the setting that led to it.
void StreamingNemotronMultilingualAsrManager::seedAfterControl() {
    try {
        applyForcedPrefixLocked();
    } catch (const CancellationError&) {
        // Cancellation has to reach the caller, unlike the other standard exceptions, which are
        // only logged.
        throw;
    } catch (const std::exception& e) {
        logger_.error(std::string("Forced prefix seeding failed: ") + e.what());
    }
}

void StreamingNemotronMultilingualAsrManager::setLanguage(const std::optional<std::string>& language) {
    Hold hold(operationLock_);
    std::int32_t id;
    bool forced;
    {
        // The id, the language code and the forced-prefix flag are handled in one locked block, so
        // getters cannot see the new id with the old language. The block ends before logging and
        // seeding.
        std::lock_guard lock(stateMutex_);
        // The configuration keeps every prompt id within 32 bits.
        id = static_cast<std::int32_t>(state_.config.promptId(language));
        state_.currentPromptId = id;
        state_.currentLanguageCode = language;
        forced = state_.useForcedPrefix;
    }
    logger_.info("Prompt id set to " + std::to_string(id) + " for language " + language.value_or("auto"));
    if (forced) seedAfterControl();
}

void StreamingNemotronMultilingualAsrManager::setForcedPrefix(bool enabled) {
    Hold hold(operationLock_);
    {
        std::lock_guard lock(stateMutex_);
        state_.useForcedPrefix = enabled;
    }
    logger_.info(std::string("Forced prefix ") + (enabled ? "enabled" : "disabled"));
    // Only switching on seeds the decoder; switching off clears the flag and leaves the decoder as
    // it is.
    if (enabled) seedAfterControl();
}

bool StreamingNemotronMultilingualAsrManager::forcedPrefixEnabled() const {
    std::lock_guard lock(stateMutex_);
    return state_.useForcedPrefix;
}

// Changes the id alone: the stored language code stays, and no seeding follows. There is no
// operation lock here, so the call can land while a chunk is being processed.
void StreamingNemotronMultilingualAsrManager::setPromptId(std::int64_t id) {
    std::lock_guard lock(stateMutex_);
    // Checked before the cast, which would otherwise change the value: 2147483647 is accepted,
    // 2147483648 is refused and the old id stays.
    if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max()) {
        logger_.warning("Prompt id " + std::to_string(id) + " does not fit in 32 bits; keeping " +
                        std::to_string(state_.currentPromptId));
        return;
    }
    state_.currentPromptId = static_cast<std::int32_t>(id);
}

std::int64_t StreamingNemotronMultilingualAsrManager::promptId() const { return currentPromptIdValue(); }

std::int32_t StreamingNemotronMultilingualAsrManager::currentPromptIdValue() const {
    std::lock_guard lock(stateMutex_);
    return state_.currentPromptId;
}

std::optional<std::string> StreamingNemotronMultilingualAsrManager::detectedLanguage() const {
    std::lock_guard lock(stateMutex_);
    return state_.firstDetectedLanguage;
}

void StreamingNemotronMultilingualAsrManager::recordDetectedLanguage(const std::string& language) {
    // No lock is taken here, because the context locks stateMutex_ itself and a second lock on the
    // same thread would deadlock.
    context_->recordDetectedLanguage(state_, language);
}

void StreamingNemotronMultilingualAsrManager::setCustomVocabulary(std::vector<CustomVocabularyTerm> terms) {
    // Holds only the operation lock. The engine can reach stateMutex_ through the context and lock
    // it where needed, which would hang if it were already held here.
    Hold hold(operationLock_);
    engine_->setCustomVocabulary(*context_, state_, std::move(terms));
}

// ---- Results and statistics -----------------------------------------------------------

StreamingNemotronMultilingualAsrManager::DecodeStats StreamingNemotronMultilingualAsrManager::lastDecodeStats() const {
    std::lock_guard lock(stateMutex_);
    // All three values are copied under one lock, so they cannot come from two different finishes.
    return {state_.lastFinishTokenCount, state_.lastFinishDetectedLanguage, state_.lastFinishProcessedChunks};
}

std::string StreamingNemotronMultilingualAsrManager::getPartialTranscript() {
    std::lock_guard lock(stateMutex_);
    if (!state_.tokenizer) return "";
    // Decodes the whole token list on each call, so the cost grows with the utterance, and the
    // state mutex is held meanwhile.
    NemotronMultilingualDecoded decoded = state_.tokenizer->decode(state_.accumulatedTokenIds);
    if (!state_.firstDetectedLanguage && decoded.detectedLanguage)
        state_.firstDetectedLanguage = std::move(decoded.detectedLanguage);
    // A member of a local object is not moved automatically on return, so the explicit move saves
    // a copy of the text.
    return std::move(decoded.text);
}

std::vector<TokenTiming> StreamingNemotronMultilingualAsrManager::getTokenTimings() const {
    std::lock_guard lock(stateMutex_);
    // Returns a copy, which the caller can keep while later chunks add to the list.
    return state_.accumulatedTokenTimings;
}

// Writes a getter whose name is also the field it reads, so renaming a statistic means changing
// the header, the state and the list below together. Each getter locks separately, so values from
// two calls may lie on either side of an update.
#define ZURUDUVE_STAT(type, name)                                      \
    type StreamingNemotronMultilingualAsrManager::name() const {       \
        std::lock_guard lock(stateMutex_);                             \
        return state_.name;                                            \
    }
// Expands to prepNanos() const, which returns state_.prepNanos under the lock. The type given here
// must match the declaration in the header.
ZURUDUVE_STAT(std::uint64_t, prepNanos)
ZURUDUVE_STAT(std::uint64_t, encNanos)
ZURUDUVE_STAT(std::uint64_t, decNanos)
ZURUDUVE_STAT(std::int64_t, chunkCount)
ZURUDUVE_STAT(std::int64_t, vadSkipCount)
ZURUDUVE_STAT(std::int64_t, specWindowsTotal)
ZURUDUVE_STAT(std::int64_t, specWindowsAllBlank)
ZURUDUVE_STAT(std::int64_t, specWindowsHitNonBlank)
ZURUDUVE_STAT(std::int64_t, detectedBlankSpanCount)
ZURUDUVE_STAT(std::int64_t, blankRescueCount)
#undef ZURUDUVE_STAT

}  // namespace zuruduve
