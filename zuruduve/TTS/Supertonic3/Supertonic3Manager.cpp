/*
 * Owns the life of the engine and runs a synthesis from text to joined audio. initialize loads the
 * model store, reads the character indexer and publishes a synthesizer; synthesize needs that done
 * first and otherwise throws notInitialized. Text is cut into chunks by language, cut again where
 * the tagged form is too long for the models, and inferred chunk by chunk with silence between.
 * The mutex guards only the store and synthesizer pointers, not the loading or inference.
 */
#include "zuruduve/TTS/Supertonic3/Supertonic3Manager.hpp"

#include <cmath>
#include <exception>

#include "platform/system/Unicode.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3Error.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3Json.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3ModelStore.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3TextChunker.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3UnicodeProcessor.hpp"

namespace zuruduve {

namespace unicode = platform::system::unicode;

namespace {

// Measures the chunk after preprocessing, since normalization and language tags can change its
// length and the models' limit applies to that form.
std::int64_t taggedScalars(const std::string& chunk, const std::string& language) {
    return static_cast<std::int64_t>(unicode::scalars(Supertonic3UnicodeProcessor::preprocess(chunk, language)).size());
}

// Appends `chunk`, cut again (with ever smaller limits) until every piece's
// tagged form fits the models' fixed text length.
void fit(const std::string& chunk, const std::string& language, std::vector<std::string>& out) {
    constexpr std::int64_t limit = Supertonic3Constants::textTFixed;
    const std::int64_t scalars = taggedScalars(chunk, language);
    if (scalars <= limit) {
        out.push_back(chunk);
        return;
    }
    // The chunker's limit counts graphemes while the models' limit counts scalars, and one
    // grapheme may hold several scalars, so both counts are needed.
    const auto characters = static_cast<std::int64_t>(unicode::graphemeCount(chunk));
    // A single word or a single character is not cut further, so it is reported as too long. This
    // also ends the recursion.
    if (unicode::splitOnWhitespace(chunk).size() <= 1 || characters <= 1)
        throw Supertonic3Error::textTooLong(scalars, limit);
    // Scale the character limit by how far over the scalars are; always shrink.
    const std::int64_t maxLen = std::max<std::int64_t>(1, std::min(characters - 1, characters * limit / scalars));
    // For 70 characters that make 200 scalars, 70 x 128 / 200 gives a new limit of 44. If tags
    // alone push a chunk over, characters - 1 still lowers the limit. Pieces are appended in
    // reading order.
    for (const auto& piece : Supertonic3TextChunker::chunk(chunk, static_cast<int>(maxLen))) fit(piece, language, out);
}

}  // namespace

// Only records the options. Nothing is loaded until initialize().
Supertonic3Manager::Supertonic3Manager(std::optional<std::filesystem::path> directory, ml::MLComputeUnits computeUnits,
                                       Supertonic3VectorEstimator vectorEstimator)
    : directory_(std::move(directory)), computeUnits_(computeUnits), vectorEstimatorOption_(vectorEstimator) {}

// If initialize throws, the unique_ptr destroys the half-made manager and the error reaches the
// caller.
std::unique_ptr<Supertonic3Manager> Supertonic3Manager::downloadAndCreate(std::optional<std::filesystem::path> cacheDirectory,
                                                                          ml::MLComputeUnits computeUnits,
                                                                          Supertonic3VectorEstimator vectorEstimator) {
    auto manager = std::make_unique<Supertonic3Manager>(std::move(cacheDirectory), computeUnits, vectorEstimator);
    manager->initialize();
    return manager;
}

// Does nothing once a synthesizer is in place. After cleanup() it loads everything again.
void Supertonic3Manager::initialize() {
    {
        std::lock_guard lock(mutex_);
        if (synthesizer_) return;
    }
    // Kept local until every step has succeeded, so a failure leaves the manager's members as they
    // were.
    auto store = std::make_shared<Supertonic3ModelStore>(directory_, computeUnits_, vectorEstimatorOption_);
    store->loadIfNeeded();
    std::filesystem::path folder;
    try {
        folder = store->repoDir();
    } catch (const Supertonic3Error&) {
        // Any engine error from asking for the folder is replaced by notInitialized, and its own
        // text is dropped.
        throw Supertonic3Error::notInitialized();
    }
    std::vector<std::int64_t> indexer;
    try {
        // The read is capped at maxIndexerBytes. Read and decode failures alike are caught below
        // and rethrown as one kind, with the cause in the detail.
        indexer = Supertonic3UnicodeProcessor::decodeIndexer(
            supertonic3json::readFile(folder / ModelNames::Supertonic3::unicodeIndexerFile, maxIndexerBytes));
    } catch (const std::exception& e) {
        throw Supertonic3Error::unicodeIndexerLoadFailed(e.what());
    }
    // The synthesizer is given its own shared reference to the store, which must therefore be
    // passed here before the member takes it by move.
    auto synthesizer = std::make_shared<const Supertonic3Synthesizer>(AppLogger("Supertonic3Synthesizer"), store,
                                                                      Supertonic3UnicodeProcessor{std::move(indexer)});
    {
        // Both pointers change under one lock, so another thread sees either the whole engine or
        // none of it.
        std::lock_guard lock(mutex_);
        store_ = std::move(store);
        synthesizer_ = std::move(synthesizer);
    }
    logger_.info("Supertonic-3 ready (compute units: " + std::string(ml::computeUnitsName(computeUnits_)) + ")");
}

std::vector<std::string> Supertonic3Manager::chunksFor(const std::string& text, const std::string& language) {
    const int maxLen = Supertonic3Constants::isCJK(language) ? Supertonic3Constants::maxChunkLengthCJK
                                                             : Supertonic3Constants::maxChunkLengthLatin;
    const auto chunks = Supertonic3TextChunker::chunk(text, maxLen);
    // Tested before the language, so empty text with an unknown code reports emptyText.
    if (chunks.empty()) throw Supertonic3Error::emptyText();
    if (!Supertonic3Constants::isAvailable(language)) throw Supertonic3Error::unsupportedLanguage(language);
    std::vector<std::string> out;
    // The language must be known to be supported by now, because fit preprocesses each chunk with
    // it.
    for (const auto& chunk : chunks) fit(chunk, language, out);
    return out;
}

Supertonic3Manager::Result Supertonic3Manager::synthesize(const std::string& text, const std::string& language,
                                                          const Supertonic3VoiceStyle& style, int totalSteps,
                                                          float speed, float silenceDuration) {
    std::shared_ptr<const Supertonic3Synthesizer> synthesizer;
    {
        // Copying the pointer under the lock keeps the synthesizer object alive through this call
        // even if cleanup() resets the member meanwhile, and lets other calls proceed during
        // inference.
        std::lock_guard lock(mutex_);
        synthesizer = synthesizer_;
    }
    if (!synthesizer) throw Supertonic3Error::notInitialized();
    const auto chunks = chunksFor(text, language);
    const auto sampleRate = synthesizer->store()->config().ae.sampleRate;
    // The default pause of 0.05 s at 44100 Hz is 2205 samples. The fraction is dropped, and
    // anything under one sample inserts nothing.
    const float silenceSamples = silenceDuration * static_cast<float>(sampleRate);
    std::size_t silence = 0;
    // A non-finite or absurd pause inserts nothing rather than overflowing.
    if (std::isfinite(silenceSamples) && silenceSamples >= 1.0f && silenceSamples < 2147483648.0f)
        silence = static_cast<std::size_t>(silenceSamples);

    auto first = synthesizer->infer(chunks[0], language, style, totalSteps, speed);
    Result result{std::move(first.samples), first.duration};
    // The first chunk is already in the result, so the pause falls only between chunks: three
    // chunks get two pauses.
    for (std::size_t i = 1; i < chunks.size(); ++i) {
        auto next = synthesizer->infer(chunks[i], language, style, totalSteps, speed);
        result.samples.insert(result.samples.end(), silence, 0.0f);
        result.samples.insert(result.samples.end(), next.samples.begin(), next.samples.end());
        result.duration += next.duration + silenceDuration;
    }
    return result;
}

// Takes the store out under the lock and unloads it after release, so a slow unload does not block
// other callers. A second call finds no store and does nothing.
void Supertonic3Manager::cleanup() {
    std::shared_ptr<Supertonic3ModelStore> store;
    {
        std::lock_guard lock(mutex_);
        store = std::move(store_);
        store_.reset();
        synthesizer_.reset();
    }
    if (store) store->unload();
}

// True from the end of a successful initialize() until cleanup().
bool Supertonic3Manager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

}  // namespace zuruduve
