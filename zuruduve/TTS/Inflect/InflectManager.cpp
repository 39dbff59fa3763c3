/*
 * Runs speech synthesis from text or IPA on top of a model store, a synthesizer and an English
 * phonemizer. initialize() loads the first two, publishes them, then loads the phonemizer;
 * synthesizeText() converts text to IPA and hands it to synthesizeIpa(), which splits it into
 * chunks, synthesizes them and joins the audio with pauses. initMutex_ serializes initialization,
 * while mutex_ guards the shared pointers and is held just long enough to check, copy or swap
 * them.
 */
#include "zuruduve/TTS/Inflect/InflectManager.hpp"

#include <exception>
#include <set>

#include "platform/system/Error.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/G2P/G2PModel.hpp"
#include "zuruduve/TTS/G2P/LexiconAssetCache.hpp"
#include "zuruduve/TTS/Inflect/InflectError.hpp"
#include "zuruduve/TTS/Inflect/InflectModelStore.hpp"
#include "zuruduve/TTS/Inflect/InflectSymbols.hpp"
#include "zuruduve/TTS/Inflect/InflectSynthesizer.hpp"
#include "zuruduve/TTS/Shared/PhonemeChunker.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2Phonemizer.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2ResourceDownloader.hpp"

namespace zuruduve {

namespace unicode = platform::system::unicode;

InflectManager::InflectManager(InflectVariant variant, std::optional<std::filesystem::path> directory,
                               ml::MLComputeUnits computeUnits, float noiseScale, float speed)
    : variant_(variant),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      noiseScale_(noiseScale),
      speed_(speed) {}

InflectManager::~InflectManager() = default;

std::unique_ptr<InflectManager> InflectManager::downloadAndCreate(InflectVariant variant,
                                                                  std::optional<std::filesystem::path> directory,
                                                                  ml::MLComputeUnits computeUnits) {
    auto manager = std::make_unique<InflectManager>(variant, std::move(directory), computeUnits,
                                                    InflectConstants::defaultNoiseScale, InflectConstants::defaultSpeed);
    // If this throws, the manager is destroyed and the caller gets the exception, not a half-ready
    // object.
    manager->initialize();
    return manager;
}

bool InflectManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

void InflectManager::initialize() {
    std::lock_guard init(initMutex_);
    {
        std::lock_guard lock(mutex_);
        // The synthesizer alone marks the manager as initialized, so a front end that fell back to
        // empty lexicons is not retried until cleanup() has run.
        if (synthesizer_) return;
    }
    auto store = std::make_shared<InflectModelStore>(variant_, directory_, computeUnits_);
    // A failure here leaves the members unset, so initialize() can be called again.
    store->loadIfNeeded();
    auto synthesizer = std::make_shared<const InflectSynthesizer>(store, variant_);
    {
        // IPA synthesis works from here on.
        std::lock_guard lock(mutex_);
        store_ = store;
        synthesizer_ = std::move(synthesizer);
    }
    std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
    try {
        phonemizer = loadFrontEnd();
    } catch (const CancellationError&) {
        // Undoes the publishing above; otherwise the next initialize() would return early and
        // leave phonemizer_ null.
        std::lock_guard lock(mutex_);
        store_.reset();
        synthesizer_.reset();
        throw;
    } catch (const std::exception& e) {
        logger_.warning(std::string("English frontend load failed (") + e.what() +
                        "); text synthesis unavailable, use synthesize(ipa:). Detail: " + e.what());
        // An empty but non-null phonemizer lets synthesizeText() get past its notInitialized
        // check.
        phonemizer = std::make_shared<const StyleTTS2Phonemizer>(PhonemeLexicon{}, PhonemeLexicon{});
    }
    std::lock_guard lock(mutex_);
    phonemizer_ = std::move(phonemizer);
}

std::shared_ptr<const StyleTTS2Phonemizer> InflectManager::loadFrontEnd() const {
    // The G2P files and the lexicon always live under the default root.
    StyleTTS2ResourceDownloader::ensureG2PAssets(std::nullopt);
    const std::filesystem::path folder = StyleTTS2ResourceDownloader::ensureLexiconCache();
    G2PModel::shared()->ensureModelsAvailable();
    std::set<std::string> allowed;
    // Each allowed token is a single scalar, so a lexicon token made of several is filtered out.
    for (char32_t c : InflectSymbols::symbols()) allowed.insert(unicode::fromScalar(c));
    LexiconAssetCache cache;
    cache.ensureLoaded(folder, allowed);
    const LexiconAssetCache::Lexicons lexicons = cache.lexicons();
    auto phonemizer = std::make_shared<const StyleTTS2Phonemizer>(*lexicons.word, *lexicons.caseSensitive);
    logger_.info("Inflect " + variant_.rawValue() + " ready \u2014 lexicon " + std::to_string(lexicons.word->size()) +
                 " entries, compute " + std::string(ml::computeUnitsName(computeUnits_)));
    return phonemizer;
}

std::vector<float> InflectManager::synthesizeText(std::string_view text, std::uint64_t noiseSeed) {
    std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
    {
        std::lock_guard lock(mutex_);
        phonemizer = phonemizer_;
    }
    // Still null while initialize() is loading the front end, when IPA synthesis already works.
    if (!phonemizer) throw InflectError::notInitialized();
    std::string ipa;
    try {
        ipa = phonemizer->phonemize(text);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        throw InflectError::phonemizationFailed(e.what());
    }
    return synthesizeIpa(ipa, noiseSeed);
}

std::vector<float> InflectManager::synthesizeIpa(std::string_view ipa, std::uint64_t noiseSeed) {
    std::shared_ptr<const InflectSynthesizer> synthesizer;
    {
        std::lock_guard lock(mutex_);
        // The copied pointer keeps the synthesizer alive if cleanup() resets the member during
        // this call.
        synthesizer = synthesizer_;
    }
    if (!synthesizer) throw InflectError::notInitialized();
    const std::vector<std::string> chunks = PhonemeChunker::chunk(
        ipa, InflectConstants::maxPhonemeChunkChars, PhonemeChunker::defaultBoundaryPunctuation(), false);
    if (chunks.empty()) throw InflectError::inputProcessingFailed("no speakable phonemes in input");
    std::vector<float> output;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const std::vector<std::int32_t> ids = InflectSymbols::intersperse(InflectSymbols::sequence(chunks[i]));
        // A chunk with at most one id is passed over and adds neither audio nor a pause.
        if (ids.size() <= 1) continue;
        // Silence goes between chunks, sized by how the preceding one ended, and none follows the
        // last.
        if (i > 0) output.insert(output.end(), pauseSamples(chunks[i - 1]), 0.0f);
        // The seed follows the chunk index, so skipped chunks shift nothing: with seed 7, chunk 2
        // uses 9 even if chunk 1 was skipped.
        const std::vector<float> samples =
            synthesizer->synthesize(ids, noiseScale_, speed_, noiseSeed + static_cast<std::uint64_t>(i));
        output.insert(output.end(), samples.begin(), samples.end());
    }
    // Output is still empty when, for example, every chunk was skipped.
    if (output.empty()) throw InflectError::inputProcessingFailed("synthesis produced no audio");
    return output;
}

void InflectManager::cleanup() {
    std::shared_ptr<InflectModelStore> store;
    {
        std::lock_guard lock(mutex_);
        store = std::move(store_);
        store_.reset();
        synthesizer_.reset();
        phonemizer_.reset();
    }
    // Unloading happens outside the lock, so other callers do not wait for it.
    if (store) store->unload();
}

// Gives the pause length in samples, picked by the chunk's last character once trailing spaces and
// tabs are ignored. At 24 kHz a chunk ending in ". " gets 5280 samples, or 0.22 seconds, and one
// ending in a letter gets 1920, or 0.08.
std::size_t InflectManager::pauseSamples(std::string_view chunk) {
    std::size_t begin = 0, end = chunk.size();
    while (begin < end && (chunk[begin] == ' ' || chunk[begin] == '\t')) ++begin;
    while (end > begin && (chunk[end - 1] == ' ' || chunk[end - 1] == '\t')) --end;
    // An empty or blank chunk leaves no last character, so back() below must not be reached.
    if (begin == end) return 1920;
    const std::vector<std::string> characters = unicode::graphemes(chunk.substr(begin, end - begin));
    const std::string& last = characters.back();
    if (last == "?") return 6720;
    if (last == "!") return 5760;
    if (last == ".") return 5280;
    if (last == ";") return 3840;
    if (last == ":") return 3120;
    if (last == ",") return 2160;
    return 1920;
}

}  // namespace zuruduve
