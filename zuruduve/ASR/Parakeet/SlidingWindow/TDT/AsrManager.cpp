/*
 * Keeps the recogniser's models, vocabulary and punctuation ids in one immutable installation that
 * is replaced as a whole. Readers take a shared pointer to it through snapshot() and work on it
 * without the lock, while setters go through modify(), which copies the current installation,
 * changes the copy and swaps it in. The long-audio transcriber sits under the same mutex but
 * outside that installation. Work on the shared array pool is handed to background tasks, and
 * token processing is forwarded with this manager's vocabulary, settings and logger.
 */
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"

#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrManagerInstalled.hpp"
#include "platform/system/TaskPool.hpp"
#include "zuruduve/Shared/ASRConstants.hpp"
#include "zuruduve/Shared/MLArrayCache.hpp"
#include "zuruduve/Shared/TokenVocabulary.hpp"
#include <functional>
#include <limits>

namespace zuruduve {

namespace {

// The shared pool is filled and emptied beside the manager: nothing waits for it.
void inBackground(std::function<void()> job) { platform::system::TaskPool::shared().submit(std::move(job)); }

// Built on first use and then shared by all managers; initialisation of a function-local static is
// thread-safe, so no lock is needed.
std::shared_ptr<const VocabularyIdSet> defaultPunctuation() {
    static const auto ids = [] {
        const auto& list = ASRConstants::punctuationTokens();
        return std::make_shared<const VocabularyIdSet>(list.begin(), list.end());
    }();
    return ids;
}

}  // namespace

// Vocabulary and punctuation start as real objects, not null pointers, because readers such as
// convertTokensToText() dereference the vocabulary without a check. Code that changes an
// installation must keep them non-null.
std::shared_ptr<const AsrManager::Installed> AsrManager::emptyInstallation() {
    auto s = std::make_shared<Installed>();
    s->vocabulary = std::make_shared<const Vocabulary>();
    s->punctuation = defaultPunctuation();
    return s;
}

AsrManager::AsrManager(ASRConfig config, std::optional<AsrModels> models)
    : AsrManager(std::move(config),
                 models ? std::make_shared<const AsrModels>(std::move(*models)) : std::shared_ptr<const AsrModels>()) {}

AsrManager::AsrManager(ASRConfig config, std::shared_ptr<const AsrModels> models)
    : config_(std::move(config)),
      progressEmitter_(std::make_shared<ProgressEmitter>()),
      installed_(emptyInstallation()),
      longAudio_(defaultLongAudioTranscriber()) {
    // Must come after installed_ has been initialised, since modify() starts from a copy of it. A
    // null pointer leaves the empty installation in place.
    if (models) setAsrModels(std::move(models));
    // The single-window audio input, its length and a decoder state's shape.
    inBackground([] {
        // The job captures nothing from the manager, so it may still run after the manager has
        // been destroyed.
        sharedMLArrayCache().prewarm({{{1, maxModelSamples}, ml::MLMultiArrayDataType::Float32},
                                      {{1}, ml::MLMultiArrayDataType::Int32},
                                      {{2, 1, 640}, ml::MLMultiArrayDataType::Float32}});
    });
    // A stream exists from the start, so the first long transcription reports into it.
    progressEmitter_->ensureSession();
}

AsrManager::~AsrManager() = default;

// The lock covers only the pointer copy. The caller's copy then keeps that installation alive,
// even if a setter replaces it meanwhile.
std::shared_ptr<const AsrManager::Installed> AsrManager::snapshot() const {
    std::lock_guard lock(mutex_);
    return installed_;
}

// Copying and swapping happen under one lock, so two concurrent setters cannot lose each other's
// change. `change` runs with the non-recursive mutex held and must not call snapshot(), modify()
// or anything else that locks it. If it throws, the old installation stays.
template <class F>
void AsrManager::modify(F&& change) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<Installed>(*installed_);
    change(*next);
    installed_ = std::move(next);
}

// Each of these getters takes its own snapshot, so two calls in a row may see different
// installations. Code that needs a matching set should read everything from one snapshot.
std::optional<ml::MLModel> AsrManager::preprocessorModel() const { return snapshot()->preprocessor; }
std::optional<ml::MLModel> AsrManager::encoderModel() const { return snapshot()->encoder; }
std::optional<ml::MLModel> AsrManager::decoderModel() const { return snapshot()->decoder; }
std::optional<ml::MLModel> AsrManager::jointModel() const { return snapshot()->joint; }

void AsrManager::setPreprocessorModel(std::optional<ml::MLModel> model) {
    modify([&](Installed& s) { s.preprocessor = std::move(model); });
}
void AsrManager::setEncoderModel(std::optional<ml::MLModel> model) {
    modify([&](Installed& s) { s.encoder = std::move(model); });
}
void AsrManager::setDecoderModel(std::optional<ml::MLModel> model) {
    modify([&](Installed& s) { s.decoder = std::move(model); });
}
void AsrManager::setJointModel(std::optional<ml::MLModel> model) {
    modify([&](Installed& s) { s.joint = std::move(model); });
}

std::shared_ptr<const AsrModels> AsrManager::asrModels() const { return snapshot()->models; }

void AsrManager::setAsrModels(std::shared_ptr<const AsrModels> models) {
    // Null forgets only the set itself: the four individual models, the vocabulary and the
    // punctuation ids remain installed. cleanup() is the call that drops the models too.
    if (!models) {
        modify([](Installed& s) { s.models.reset(); });
        return;
    }
    // Both tables are built before modify(), so the lock is not held during that work, and the ids
    // are derived before the vocabulary pointer is moved away.
    auto vocabulary = std::make_shared<const Vocabulary>(models->vocabulary);
    auto punctuation = std::make_shared<const VocabularyIdSet>(ASRConstants::punctuationTokenIds(*vocabulary));
    modify([&](Installed& s) {
        s.preprocessor = models->preprocessor;
        s.encoder = models->encoder;
        s.decoder = models->decoder;
        s.joint = models->joint;
        s.vocabulary = std::move(vocabulary);
        s.punctuation = std::move(punctuation);
        // Moved last, because the assignments above still read through `models`.
        s.models = std::move(models);
    });
}

int AsrManager::decoderLayerCount() const {
    const auto s = snapshot();
    // The whole conjunction is the condition, so having no model set gives 2.
    return s->models && s->models->version == AsrModelVersion::tdtCtc110m ? 1 : 2;
}

std::optional<AsrModelVersion> AsrManager::modelVersion() const {
    const auto s = snapshot();
    if (!s->models) return std::nullopt;
    return s->models->version;
}

bool AsrManager::melChunkContext() const {
    if (config_.melChunkContextOverride) return *config_.melChunkContextOverride;
    const auto version = modelVersion();
    return !version || !version->isV3Family();
}

std::shared_ptr<const AsrManager::Vocabulary> AsrManager::vocabulary() const { return snapshot()->vocabulary; }

// Replaces the vocabulary alone. The punctuation ids stay as they were until
// setPunctuationTokenIds() or setAsrModels() changes them.
void AsrManager::setVocabulary(Vocabulary vocabulary) {
    auto v = std::make_shared<const Vocabulary>(std::move(vocabulary));
    modify([&](Installed& s) { s.vocabulary = std::move(v); });
}

std::shared_ptr<const VocabularyIdSet> AsrManager::punctuationTokenIds() const { return snapshot()->punctuation; }

void AsrManager::setPunctuationTokenIds(VocabularyIdSet ids) {
    auto p = std::make_shared<const VocabularyIdSet>(std::move(ids));
    modify([&](Installed& s) { s.punctuation = std::move(p); });
}

void AsrManager::loadModels(AsrModels models) { loadModels(std::make_shared<const AsrModels>(std::move(models))); }

void AsrManager::loadModels(std::shared_ptr<const AsrModels> models) {
    logger_.info("Loading AsrManager with provided models");
    setAsrModels(std::move(models));
    logger_.info("AsrManager loaded successfully with provided models");
}

bool AsrManager::isAvailable() const {
    const auto s = snapshot();
    if (!s->decoder || !s->joint) return false;
    // Without a set there is no version to ask about a separate encoder, so a preprocessor,
    // decoder and joint installed through the setters are enough.
    if (!s->models || s->models->version.hasFusedEncoder()) return s->preprocessor.has_value();
    return s->preprocessor && s->encoder;
}

// The clone is built from the model set, so its vocabulary and punctuation ids come from there
// again. Anything changed here through the individual setters is not carried over; the long-audio
// transcriber is handed on explicitly.
std::unique_ptr<AsrManager> AsrManager::makeWorkerClone() const {
    const auto s = snapshot();
    if (!s->models) return nullptr;
    auto clone = std::make_unique<AsrManager>(config_, s->models);
    clone->setLongAudioTranscriber(longAudioTranscriber());
    return clone;
}

void AsrManager::reset() {
    inBackground([] { sharedMLArrayCache().clear(); });
}

// Calls already running hold their own snapshot, so the dropped models are released only when the
// last such holder finishes.
void AsrManager::cleanup() {
    modify([](Installed& s) {
        s.models.reset();
        s.preprocessor.reset();
        s.encoder.reset();
        s.decoder.reset();
        s.joint.reset();
    });
    inBackground([] { sharedMLArrayCache().clear(); });
    logger_.info("AsrManager resources cleaned up");
}

std::shared_ptr<ProgressEmitter::Stream> AsrManager::transcriptionProgressStream() {
    return progressEmitter_->ensureSession();
}

void AsrManager::setLongAudioTranscriber(std::shared_ptr<const LongAudioTranscriber> transcriber) {
    std::lock_guard lock(mutex_);
    // Null restores the default transcriber.
    longAudio_ = transcriber ? std::move(transcriber) : defaultLongAudioTranscriber();
}

std::shared_ptr<const LongAudioTranscriber> AsrManager::longAudioTranscriber() const {
    std::lock_guard lock(mutex_);
    return longAudio_;
}

std::string AsrManager::convertTokensToText(std::span<const std::int64_t> tokenIds) const {
    if (tokenIds.empty()) return {};
    // Copying the shared pointer keeps the vocabulary alive after the temporary snapshot is gone;
    // binding a reference here would dangle.
    const auto vocabulary = snapshot()->vocabulary;
    std::string text;
    for (const std::int64_t id : tokenIds) {
        // Skips ids that do not fit the int key, as the cast below would wrap them onto another
        // token: with a 32-bit int, 4294967301 would become 5. Ids missing from the vocabulary are
        // skipped as well.
        if (id < std::numeric_limits<int>::min() || id > std::numeric_limits<int>::max()) continue;
        const auto it = vocabulary->find(static_cast<int>(id));
        if (it != vocabulary->end()) text += it->second;
    }
    static const std::string marker = ASRConstants::sentencePieceWordBoundary;
    std::string out;
    out.reserve(text.size());
    // Runs over the joined text, so a marker split across two pieces is still found. Pieces "▁he",
    // "llo", "▁you" become " hello you", and the trim below removes the first blank. The marker
    // must not be empty, or `i` would stop advancing.
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, marker.size(), marker) == 0) {
            out += ' ';
            i += marker.size();
        } else {
            out += text[i++];
        }
    }
    // Text made only of blanks and tabs ends here as an empty string, so the search from the back
    // is certain to find a character.
    const auto first = out.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto lastChar = out.find_last_not_of(" \t");
    return out.substr(first, lastChar - first + 1);
}

float AsrManager::calculateConfidence(std::int64_t tokenCount, bool isEmpty,
                                      std::span<const float> tokenConfidences) const {
    return AsrTokenProcessing::calculateConfidence(tokenCount, isEmpty, tokenConfidences, logger_);
}

std::vector<TokenTiming> AsrManager::createTokenTimings(std::span<const std::int64_t> tokenIds,
                                                        std::span<const std::int64_t> timestamps,
                                                        std::span<const float> confidences,
                                                        std::span<const std::int64_t> tokenDurations) const {
    const auto vocabulary = snapshot()->vocabulary;
    return AsrTokenProcessing::createTokenTimings(tokenIds, timestamps, confidences, tokenDurations, *vocabulary);
}

AsrTokenProcessing::DeduplicationResult AsrManager::removeDuplicateTokenSequence(
    std::span<const std::int64_t> previous, std::span<const std::int64_t> current, std::int64_t maxOverlap,
    std::optional<std::span<const std::int64_t>> previousTimestamps,
    std::optional<std::span<const std::int64_t>> currentTimestamps, std::int64_t frameTolerance,
    const VocabularyIdSet* punctuationTokens) const {
    // Only the boundary search width and the logger come from the manager. `punctuationTokens` is
    // forwarded as given, so a null pointer is not replaced by the installed ids.
    return AsrTokenProcessing::removeDuplicateTokenSequence(previous, current, maxOverlap, previousTimestamps,
                                                            currentTimestamps, frameTolerance, punctuationTokens,
                                                            config_.tdtConfig.boundarySearchFrames, logger_);
}

}  // namespace zuruduve
