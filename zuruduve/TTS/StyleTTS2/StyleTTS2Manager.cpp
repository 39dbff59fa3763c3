/*
 * Turns text, IPA or token ids plus a reference recording into audio samples. initialize() must
 * succeed first: it loads the models, G2P files and lexicons, then publishes them as one
 * Components object, whose presence is what counts as ready. A synthesis call takes its own shared
 * pointer to that object, so mutex_ is held for the pointer copy and not during inference. The
 * paths meet at the synthesizer, which receives token ids, a reference mel, two blend weights and
 * a noise seed. cleanup() withdraws the components and unloads the store, and initialize() can
 * then run again.
 */
#include "zuruduve/TTS/StyleTTS2/StyleTTS2Manager.hpp"

#include <exception>
#include <set>

#include "platform/system/Error.hpp"
#include "zuruduve/Shared/AudioConverter.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/TTS/G2P/G2PModel.hpp"
#include "zuruduve/TTS/G2P/LexiconAssetCache.hpp"
#include "zuruduve/TTS/Shared/PhonemeChunker.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2MelExtractor.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2ModelStore.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2Phonemizer.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2ResourceDownloader.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2Synthesizer.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2TextCleaner.hpp"

namespace zuruduve {

namespace fs = std::filesystem;

// The front end and pipeline, published together once initialised.
struct StyleTTS2Manager::Components {
    StyleTTS2Phonemizer phonemizer;
    StyleTTS2MelExtractor melExtractor;
    StyleTTS2Synthesizer synthesizer;
};

StyleTTS2Manager::StyleTTS2Manager(std::optional<fs::path> directory, ml::MLComputeUnits computeUnits)
    : directory_(std::move(directory)), computeUnits_(computeUnits) {}

StyleTTS2Manager::~StyleTTS2Manager() = default;

std::unique_ptr<StyleTTS2Manager> StyleTTS2Manager::downloadAndCreate(std::optional<fs::path> cacheDirectory,
                                                                      ml::MLComputeUnits computeUnits) {
    auto manager = std::make_unique<StyleTTS2Manager>(std::move(cacheDirectory), computeUnits);
    // If setup throws, the manager is destroyed on the way out, so the caller receives only an
    // initialised one.
    manager->initialize();
    return manager;
}

bool StyleTTS2Manager::isAvailable() const { return components() != nullptr; }

// The returned copy keeps the components alive for the caller even if cleanup() resets the member
// meanwhile.
std::shared_ptr<const StyleTTS2Manager::Components> StyleTTS2Manager::components() const {
    std::lock_guard lock(mutex_);
    return components_;
}

void StyleTTS2Manager::initialize() {
    // Held for the whole setup, so a second caller waits and then returns at the check below
    // instead of loading again. mutex_ is separate and held briefly, so isAvailable() and
    // cleanup() need not wait for a long load.
    std::lock_guard init(initMutex_);
    if (components()) return;
    logger_.info(
        "StyleTTS2 phonemizer mirrors Kokoro: Misaki lexicon-cache lookup first, BART G2P CoreML for OOV. Pass IPA "
        "directly via synthesize(ipa:...) when you have a higher-quality phonemizer.");
    auto store = std::make_shared<StyleTTS2ModelStore>(directory_, computeUnits_);
    store->loadIfNeeded();
    {
        std::lock_guard lock(mutex_);
        // Stored before the remaining steps, so cleanup() can unload the models even if a later
        // step throws and no components are published.
        store_ = store;
    }
    // The G2P files and the lexicon always live under the default root.
    StyleTTS2ResourceDownloader::ensureG2PAssets(std::nullopt);
    const fs::path kokoro = StyleTTS2ResourceDownloader::ensureLexiconCache();
    G2PModel::shared()->ensureModelsAvailable();
    // The symbols the text cleaner has ids for, given to the lexicon cache as its allowed set.
    std::set<std::string> allowed;
    for (const auto& [symbol, id] : StyleTTS2TextCleaner::dictionary()) allowed.insert(symbol);
    PhonemeLexicon lower, caseSensitive;
    try {
        LexiconAssetCache cache;
        cache.ensureLoaded(kokoro, allowed);
        const auto lexicons = cache.lexicons();
        // Assigned to the outer variables because cache is destroyed at the end of this block.
        lower = *lexicons.word;
        caseSensitive = *lexicons.caseSensitive;
        logger_.info("Loaded Misaki lexicon cache: " + std::to_string(lower.size()) + " lower entries, " +
                     std::to_string(caseSensitive.size()) + " case-sensitive entries");
    } catch (const CancellationError&) {
        // Rethrown ahead of the general handler, so a cancellation ends setup and does not count
        // as a failed lexicon load.
        throw;
    } catch (const std::exception& e) {
        logger_.warning(std::string("Lexicon cache load failed (") + e.what() + "); falling back to G2P-only path");
        // A failed lexicon load is not fatal. Either map may already be filled when the exception
        // arrives, so both are cleared and the phonemizer starts from an empty pair.
        lower.clear();
        caseSensitive.clear();
    }
    auto components = std::make_shared<const Components>(Components{
        StyleTTS2Phonemizer(std::move(lower), std::move(caseSensitive)), StyleTTS2MelExtractor(),
        StyleTTS2Synthesizer(store)});
    {
        std::lock_guard lock(mutex_);
        // Published last and in one assignment, so other threads see either no components or a
        // complete set.
        components_ = std::move(components);
    }
    logger_.info("StyleTTS2 ready (compute units: " + std::string(ml::computeUnitsName(computeUnits_)) + ")");
}

std::vector<float> StyleTTS2Manager::loadReferenceAudio(const fs::path& url) const {
    try {
        return AudioConverter(static_cast<double>(StyleTTS2Constants::sampleRate)).resampleAudioFile(url);
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        // Any other failure, even one not derived from std::exception, becomes the one error kind
        // for bad reference audio, with its description as the detail.
        throw StyleTTS2Error::unsupportedReferenceAudio(describeError(std::current_exception()));
    }
}

StyleTTS2Manager::ReferenceMel StyleTTS2Manager::urlReferenceMel(const StyleTTS2MelExtractor& extractor,
                                                                 const fs::path& url) const {
    auto computed = extractor.compute(loadReferenceAudio(url));
    // Stops an empty mel before synthesis; the message names the file without its folder.
    if (computed.frames <= 0)
        throw StyleTTS2Error::unsupportedReferenceAudio("reference audio at " + url.filename().string() +
                                                        " yielded 0 mel frames");
    return {std::move(computed.mel), computed.frames};
}

std::vector<float> StyleTTS2Manager::synthesizeText(std::string_view text, const fs::path& referenceAudioURL,
                                                    float alpha, float beta, std::uint64_t noiseSeed) {
    const auto c = components();
    if (!c) throw StyleTTS2Error::notInitialized();
    const std::string ipa = c->phonemizer.phonemize(text);
    // The limit passed is 255, one below the largest bucket of 256, which leaves room for the pad
    // id at the front.
    const auto chunks = PhonemeChunker::chunk(ipa, StyleTTS2Constants::maxPhonemeChunkChars(),
                                              PhonemeChunker::defaultBoundaryPunctuation(), false);
    // Computed once before the loop, so the recording is read a single time and the chunks share
    // the same reference.
    const ReferenceMel mel = urlReferenceMel(c->melExtractor, referenceAudioURL);
    // With no chunk or just one, the whole phoneme string is encoded instead of the chunk, so an
    // empty chunk list still reaches the synthesizer.
    if (chunks.size() < 2)
        return c->synthesizer.synthesize(StyleTTS2TextCleaner::encode(ipa, true), mel.mel, mel.frames, alpha, beta,
                                         noiseSeed);
    std::vector<float> out;
    for (const auto& chunk : chunks) {
        // A cleanup() meanwhile ends the call at the next chunk.
        if (!components()) throw StyleTTS2Error::notInitialized();
        // Chunks run in order with the same seed and weights, and their samples are joined end to
        // end without a pause or crossfade.
        const auto samples = c->synthesizer.synthesize(StyleTTS2TextCleaner::encode(chunk, true), mel.mel, mel.frames,
                                                       alpha, beta, noiseSeed);
        out.insert(out.end(), samples.begin(), samples.end());
    }
    return out;
}

std::vector<float> StyleTTS2Manager::synthesizeIpa(std::string_view ipa, const fs::path& referenceAudioURL, float alpha,
                                                   float beta, std::uint64_t noiseSeed) {
    const auto c = components();
    if (!c) throw StyleTTS2Error::notInitialized();
    const ReferenceMel mel = urlReferenceMel(c->melExtractor, referenceAudioURL);
    // The IPA is encoded as a single sequence; unlike synthesizeText, this path does not split
    // long input.
    return c->synthesizer.synthesize(StyleTTS2TextCleaner::encode(ipa, true), mel.mel, mel.frames, alpha, beta,
                                     noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesizeTokenIds(const std::vector<std::int32_t>& tokenIds,
                                                        const fs::path& referenceAudioURL, float alpha, float beta,
                                                        std::uint64_t noiseSeed) {
    const auto c = components();
    if (!c) throw StyleTTS2Error::notInitialized();
    const ReferenceMel mel = urlReferenceMel(c->melExtractor, referenceAudioURL);
    // The ids go through unchanged, with neither encoding nor chunking.
    return c->synthesizer.synthesize(tokenIds, mel.mel, mel.frames, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesizeTokenIds(const std::vector<std::int32_t>& tokenIds,
                                                        const ReferenceMel& referenceMel, float alpha, float beta,
                                                        std::uint64_t noiseSeed) {
    const auto c = components();
    if (!c) throw StyleTTS2Error::notInitialized();
    // Takes a mel made earlier by referenceMel(), so repeated calls with one voice skip reading
    // and converting the recording.
    return c->synthesizer.synthesize(tokenIds, referenceMel.mel, referenceMel.frames, alpha, beta, noiseSeed);
}

StyleTTS2Manager::ReferenceMel StyleTTS2Manager::referenceMel(const fs::path& url) const {
    const auto c = components();
    if (!c) throw StyleTTS2Error::notInitialized();
    // A result of 0 frames is returned as it is here; urlReferenceMel is the one that throws for
    // it.
    auto computed = c->melExtractor.compute(loadReferenceAudio(url));
    return {std::move(computed.mel), computed.frames};
}

void StyleTTS2Manager::cleanup() {
    std::shared_ptr<StyleTTS2ModelStore> store;
    {
        std::lock_guard lock(mutex_);
        // Moved out under the lock and unloaded after it, so a slow unload does not hold up
        // isAvailable() or the check between chunks.
        store = std::move(store_);
        store_.reset();
        // Drops only the manager's reference; a call in progress keeps its own until it returns.
        components_.reset();
    }
    // Null when nothing was loaded or cleanup() has already run, so repeated calls do nothing.
    if (store) store->unload();
}

}  // namespace zuruduve
