/*
 * Turns text into speech for one language variant: resolveFrontend makes normalised text and
 * phonemes, synthesizeDetailed cuts the phonemes into chunks, runChain synthesises a chunk and
 * splits it further when it needs too many frames, and the parts are joined and, if asked, wrapped
 * as WAV. Models, voices and the non-English pipelines come from the shared store, which is loaded
 * on demand, so initialize is a warm-up and not a requirement. mutex_ guards the default voice,
 * the chunk handler and the English front end state, and it is released before downloads,
 * phonemizing and synthesis.
 */
#include "zuruduve/TTS/RaveziVud/RaveziVudManager.hpp"

#include "platform/system/CancellationToken.hpp"
#include "platform/system/Environment.hpp"
#include "platform/system/Error.hpp"
#include "platform/system/PlatformVersion.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/Shared/AudioWAV.hpp"
#include "zuruduve/TTS/G2P/G2PModel.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudEnglishPhonemizer.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinG2P.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudLanguageFrontends.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudModelStore.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudResourceDownloader.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudSynthesizer.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudVocab.hpp"
#include "zuruduve/TTS/Shared/EnglishTextNormalizer.hpp"
#include "zuruduve/TTS/Shared/PhonemeChunker.hpp"

namespace zuruduve {

namespace fs = std::filesystem;
namespace unicode = platform::system::unicode;
using Downloader = RaveziVudResourceDownloader;

namespace {

// The vocabulary's characters that are neither letters, numbers nor white space.
std::set<std::string> punctuationOf(const RaveziVudVocab& vocab) {
    // An entry of several scalars is judged by its first one but inserted whole.
    std::set<std::string> out;
    for (const auto& entry : vocab.map()) {
        const auto scalars = unicode::scalars(entry.first);
        if (scalars.empty()) continue;
        const char32_t c = scalars.front();
        if (!unicode::isLetter(c) && !unicode::isNumber(c) && !unicode::isWhitespaceOrNewline(c)) out.insert(entry.first);
    }
    return out;
}

// The character tested stands just before a possible cut, so punctuation stays with the first
// half.
bool isCut(char32_t c) {
    if (unicode::isWhitespaceOrNewline(c)) return true;
    return PhonemeChunker::defaultBoundaryPunctuation().count(unicode::fromScalar(c)) != 0;
}

// Two non-empty halves of a phoneme text of at least two scalars: cut after
// the white space or boundary punctuation nearest the middle, else in the
// middle; white space at the cut is dropped.
std::pair<std::string, std::string> splitInTwo(const std::string& phonemes) {
    const std::vector<char32_t> s = unicode::scalars(phonemes);
    const std::size_t n = s.size(), middle = n / 2;
    std::size_t cut = middle;
    std::size_t best = n;  // distance of the best boundary cut so far
    // i is the number of scalars in the first half; running from 1 to n - 1 leaves at least one
    // scalar on both sides. For "ab cd efgh", n is 10 and middle 5: the cuts after the spaces are
    // 3 (distance 2) and 6 (distance 1), so 6 wins and gives "ab cd" and "efgh".
    for (std::size_t i = 1; i < n; ++i) {
        if (!isCut(s[i - 1])) continue;
        // Subtracts the smaller from the larger because the values are unsigned and would wrap
        // below zero.
        const std::size_t distance = i > middle ? i - middle : middle - i;
        // The strict comparison keeps the earlier of two equally near cuts. The starting value n
        // is larger than any real distance, so the first boundary found is accepted.
        if (distance < best) best = distance, cut = i;
    }
    auto halves = std::make_pair(
        unicode::trimWhitespaceAndNewlines(unicode::fromScalars({s.begin(), s.begin() + static_cast<std::ptrdiff_t>(cut)})),
        unicode::trimWhitespaceAndNewlines(unicode::fromScalars({s.begin() + static_cast<std::ptrdiff_t>(cut), s.end()})));
    // Trimming can empty a half: " abc" is cut after its leading space. The plain middle cut then
    // gives " a" and "bc", untrimmed, so both halves are non-empty and shorter than the input,
    // which the recursion in runChain relies on.
    if (halves.first.empty() || halves.second.empty())
        halves = {unicode::fromScalars({s.begin(), s.begin() + static_cast<std::ptrdiff_t>(middle)}),
                  unicode::fromScalars({s.begin() + static_cast<std::ptrdiff_t>(middle), s.end()})};
    return halves;
}

}  // namespace

// A store passed in is used as it is, and directory and computeUnits are then ignored. Without a
// default voice, the variant supplies one.
RaveziVudManager::RaveziVudManager(RaveziVudVariant variant, std::optional<std::string> defaultVoice,
                                   std::optional<fs::path> directory, RaveziVudComputeUnits computeUnits,
                                   std::shared_ptr<RaveziVudModelStore> modelStore)
    : logger_("RaveziVudManager"),
      store_(modelStore ? std::move(modelStore)
                        : std::make_shared<RaveziVudModelStore>(std::move(directory), computeUnits, variant)),
      variant_(variant),
      defaultVoice_(defaultVoice ? std::move(*defaultVoice) : variant.defaultVoice()) {}

RaveziVudManager::~RaveziVudManager() = default;

// ---- Lifecycle ---------------------------------------------------------------

void RaveziVudManager::initialize(const std::optional<std::set<std::string>>& preloadVoices) {
    // This merely logs a warning; initialisation goes on.
    const auto os = platform::system::PlatformVersion::current();
    if (os.majorVersion == 26 && (os.minorVersion == 4 || os.minorVersion == 5))
        logger_.warning(
            "This OS build has a known Apple BNNS bug that can intermittently crash Kokoro synthesis "
            "(EXC_BAD_ACCESS in libBNNS) regardless of compute-unit routing. macOS 26.6 fixes it; on iOS the 26.6 "
            "line still crashes.");
    store_->loadIfNeeded();
    // Work that the first synthesis would otherwise wait for is done here. Mandarin and Japanese
    // prepare nothing extra: resolveFrontend asks the store for their pipelines when text needs
    // them.
    switch (variant_) {
        case RaveziVudVariant::english: prepareEnglishFrontend(); break;
        case RaveziVudVariant::spanish: (void)store_->spanishLexicon(); break;
        case RaveziVudVariant::french:
            store_->frenchG2PPipeline();
            Downloader::ensureMultilingualG2PAssets(std::nullopt);
            break;
        case RaveziVudVariant::mandarin:
        case RaveziVudVariant::japanese: break;
    }
    // The returned packs are dropped; runChainOnce asks the store for its voice again.
    if (preloadVoices)
        for (const auto& voice : *preloadVoices) store_->voicePack(voice);
}

bool RaveziVudManager::isAvailable() const { return store_->isLoaded(); }

void RaveziVudManager::setDefaultVoice(std::string voice) {
    std::lock_guard lock(mutex_);
    defaultVoice_ = std::move(voice);
}

std::string RaveziVudManager::defaultVoice() const {
    std::lock_guard lock(mutex_);
    return defaultVoice_;
}

void RaveziVudManager::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    store_->setMandarinCustomLexicon(std::move(lexicon));
}

void RaveziVudManager::setChunkHandler(ChunkHandler handler) {
    std::lock_guard lock(mutex_);
    chunkHandler_ = std::move(handler);
}

// The phonemizer is built with a copy of the custom entries, so it is dropped under the same lock
// and the next English request builds a new one.
void RaveziVudManager::setEnglishCustomLexicon(std::map<std::string, std::string> lexicon) {
    std::lock_guard lock(mutex_);
    englishCustomLexicon_ = std::move(lexicon);
    englishPhonemizer_.reset();
}

// The flag is set after all the steps have returned, so a step that throws leaves it false and the
// next call tries again. The lock is not held while fetching, so two threads arriving together may
// both run the steps. The result of the lexicon fetch is ignored because English can work without
// that lexicon.
void RaveziVudManager::prepareEnglishFrontend() {
    {
        std::lock_guard lock(mutex_);
        if (englishFrontendReady_) return;
    }
    Downloader::ensureG2PAssets(std::nullopt);
    G2PModel::shared()->ensureModelsAvailable();
    (void)Downloader::ensureEnglishLexicon(std::nullopt);
    std::lock_guard lock(mutex_);
    englishFrontendReady_ = true;
}

// Drops the phonemizer along with the store's contents, since its punctuation set was derived from
// the store's vocabulary. The ready flag, the custom lexicon, the default voice and the chunk
// handler are kept.
void RaveziVudManager::cleanup() {
    store_->cleanup();
    std::lock_guard lock(mutex_);
    englishPhonemizer_.reset();
}

// ---- Front ends --------------------------------------------------------------

std::shared_ptr<const RaveziVudEnglishPhonemizer> RaveziVudManager::ensureEnglishPhonemizer() {
    // The custom lexicon is copied under the lock, so the slow build below works on a stable
    // snapshot while setEnglishCustomLexicon can still run.
    std::map<std::string, std::string> custom;
    {
        std::lock_guard lock(mutex_);
        if (englishPhonemizer_) return englishPhonemizer_;
        custom = englishCustomLexicon_;
    }
    // Builds a phonemizer with empty dictionaries but with the custom entries. Its callers return
    // the result without storing it in englishPhonemizer_, so a passing failure does not stick:
    // the next request tries the lexicon again.
    auto withoutLexicon = [&](const std::exception& e, std::set<std::string> punctuation) {
        logger_.warning(std::string("English lexicon unavailable (") + e.what() + "); using BART G2P only");
        return std::make_shared<const RaveziVudEnglishPhonemizer>(PhonemeLexicon{}, PhonemeLexicon{}, custom,
                                                                  std::move(punctuation));
    };
    std::shared_ptr<const RaveziVudVocab> vocab;
    try {
        store_->loadIfNeeded();
        vocab = store_->vocabulary();
    } catch (const CancellationError&) {
        // Cancellation must leave the function here; the next handler would turn it into a
        // degraded phonemizer and let the work go on.
        throw;
    } catch (const std::exception& e) {
        // Without a vocabulary there is nothing to derive punctuation from, so the set is empty.
        return withoutLexicon(e, {});
    }
    std::set<std::string> punctuation = punctuationOf(*vocab);
    const std::optional<fs::path> folder = Downloader::ensureEnglishLexicon(std::nullopt);
    // No folder means that the lexicon could not be provided. This path logs nothing and, like the
    // failure paths, leaves the result uncached.
    if (!folder)
        return std::make_shared<const RaveziVudEnglishPhonemizer>(PhonemeLexicon{}, PhonemeLexicon{}, custom,
                                                                  std::move(punctuation));
    // Every vocabulary key counts as an allowed token, whereas the punctuation set above is a
    // subset of those keys.
    std::set<std::string> allowedTokens;
    for (const auto& [key, id] : vocab->map()) {
        (void)id;
        allowedTokens.insert(key);
    }
    try {
        englishLexiconCache_.ensureLoaded(*folder, allowedTokens);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        return withoutLexicon(e, std::move(punctuation));
    }
    const auto lexicons = englishLexiconCache_.lexicons();
    auto phonemizer =
        std::make_shared<const RaveziVudEnglishPhonemizer>(lexicons.word, lexicons.caseSensitive, custom, punctuation);
    std::lock_guard lock(mutex_);
    // A custom lexicon set meanwhile wins: this build is then not kept.
    if (custom == englishCustomLexicon_) englishPhonemizer_ = phonemizer;
    return phonemizer;
}

std::string RaveziVudManager::phonemizeEnglish(const std::string& normalized) {
    // Synthesis works without initialize(): the G2P files are then fetched
    // the first time a word needs them (at once when they are ready).
    const RaveziVudEnglishPhonemizer::Fallback fallback = [this](const std::string& word) {
        // Runs for a word that the phonemizer hands to the fallback. Once the front end is ready,
        // this call costs one look at the flag.
        try {
            prepareEnglishFrontend();
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception&) {
            // Under CI a model that cannot be had skips the word (the model
            // says so); elsewhere the fetch's own error is the clearer one.
            if (!platform::system::environmentValue("CI")) throw;
        }
        return G2PModel::shared()->phonemize(word);
    };
    // mutex_ is free again when phonemize runs. It has to be, because the fallback locks it in
    // prepareEnglishFrontend.
    return ensureEnglishPhonemizer()->phonemize(normalized, fallback);
}

// Despite the name, one letter is required: a result of bare punctuation such as "?!" is refused
// too. The error quotes source, the caller's original text, and not the phonemes.
std::string RaveziVudManager::nonEmpty(const std::string& phonemes, const std::string& source) {
    for (char32_t c : unicode::scalars(phonemes))
        if (unicode::isLetter(c)) return phonemes;
    throw RaveziVudError::inputProcessingFailed("G2P produced no phonemes for '" + source + "'.");
}

// Accepts text whose scalars all fall in the listed ranges. Digits (0x30 to 0x39), line breaks and
// kana are outside them, so "3" or any kana sends the text to the Japanese pipeline, while plain
// Latin letters pass as phonemes. Empty text passes as well, which is why the caller tests for it
// first.
bool RaveziVudManager::looksLikePrecomputedJapaneseIPA(const std::string& text) {
    for (char32_t c : unicode::scalars(text)) {
        const bool ok = (c >= 0x20 && c <= 0x2F) || (c >= 0x3A && c <= 0x7E) || c == 0xAB || c == 0xBB ||
                        (c >= 0xC0 && c <= 0x3FF) || (c >= 0x1D00 && c <= 0x1DBF) || (c >= 0x2010 && c <= 0x2027) ||
                        (c >= 0x2039 && c <= 0x203A);
        if (!ok) return false;
    }
    return true;
}

// Returns the phonemes with the normalised text they came from. The text part is nullopt where the
// input is itself taken as phonemes, which happens for Mandarin and Japanese.
RaveziVudManager::Frontend RaveziVudManager::resolveFrontend(const std::string& text) {
    switch (variant_) {
        case RaveziVudVariant::english: {
            std::string normalized = EnglishTextNormalizer::normalize(text);
            std::string phonemes = phonemizeEnglish(normalized);
            return {std::move(normalized), std::move(phonemes)};
        }
        case RaveziVudVariant::mandarin: {
            store_->loadIfNeeded();
            const auto frontends = RaveziVudLanguageFrontends::installed();
            // Text that already has Hanzi goes on unchanged. Other text is passed through the
            // number normaliser first, since spelling out its numbers may bring in Hanzi.
            std::string candidate = frontends.looksLikeHanzi(text) ? text : frontends.mandarinNormalizeNumbers(text);
            // Still no Hanzi: the candidate is taken as ready phonemes and skips the pipeline.
            if (!frontends.looksLikeHanzi(candidate)) return {std::nullopt, std::move(candidate)};
            std::string phonemes = store_->mandarinG2PPipeline()->phonemize(candidate);
            return {std::move(candidate), std::move(phonemes)};
        }
        case RaveziVudVariant::japanese: {
            if (!text.empty() && looksLikePrecomputedJapaneseIPA(text)) return {std::nullopt, text};
            std::string folded = RaveziVudLanguageFrontends::installed().foldHalfWidthForms(text);
            std::string phonemes = store_->japaneseG2PPipeline()->phonemize(folded);
            return {std::move(folded), std::move(phonemes)};
        }
        case RaveziVudVariant::spanish: {
            const auto frontends = RaveziVudLanguageFrontends::installed();
            std::string normalized = frontends.romanceNormalizeNumbers(text, "spanish");
            const RaveziVudLexicon lexicon = store_->spanishLexicon();
            // Computed into a local before normalized is moved into the result; the original text
            // is passed along for the error message.
            std::string phonemes = nonEmpty(frontends.spanishPhonemize(normalized, lexicon), text);
            return {std::move(normalized), std::move(phonemes)};
        }
        case RaveziVudVariant::french: {
            std::string normalized = RaveziVudLanguageFrontends::installed().romanceNormalizeNumbers(text, "french");
            std::string phonemes = nonEmpty(store_->frenchG2PPipeline()->phonemize(normalized), text);
            return {std::move(normalized), std::move(phonemes)};
        }
    }
    throw RaveziVudError::inputProcessingFailed("unknown variant");
}

std::string RaveziVudManager::phonemes(const std::string& text) { return resolveFrontend(text).phonemes; }

// Works whatever the variant is. Preparing up front makes a failed fetch throw here, even under
// CI, where the fallback in phonemizeEnglish would carry on.
std::string RaveziVudManager::englishPhonemes(const std::string& text) {
    prepareEnglishFrontend();
    const std::string normalized = EnglishTextNormalizer::normalize(text);
    return phonemizeEnglish(normalized);
}

// ---- Synthesis -----------------------------------------------------------------

RaveziVudSynthesisResult RaveziVudManager::runChainOnce(const std::string& phonemes,
                                                        const std::optional<std::string>& voice, float speed) {
    // Loading comes first because the vocabulary and the models are taken from the store below.
    store_->loadIfNeeded();
    const std::shared_ptr<const RaveziVudVocab> vocab = store_->vocabulary();
    // The default voice is read anew for each run, so a change made during a long synthesis
    // applies from the next run on.
    const auto pack = store_->voicePack(voice ? *voice : defaultVoice());
    const std::vector<std::int32_t> ids = vocab->encode(phonemes);
    // The style vectors depend on the length of this run's phonemes, so the two halves of a split
    // text may get different ones.
    const auto style = pack->slice(RaveziVudVocab::phonemeLength(phonemes));
    return RaveziVudSynthesizer::synthesize(ids, style.styleS, style.styleTimbre, speed, *store_);
}

// Splits recursively: a text that needs too many frames becomes two halves, and a half that is
// still too long is split again. The halves shrink each time and a text shorter than two phonemes
// rethrows the error, so the recursion ends. Other errors pass straight through.
RaveziVudSynthesisResult RaveziVudManager::runChain(const std::string& phonemes,
                                                    const std::optional<std::string>& voice, float speed) {
    try {
        return runChainOnce(phonemes, voice, speed);
    } catch (const RaveziVudError& e) {
        // Slow speech or long sounds can need more frames than the stage
        // models take for one run: speak the text in two runs instead.
        if (e.kind() != RaveziVudError::Kind::acousticFramesExceedCap || RaveziVudVocab::phonemeLength(phonemes) < 2)
            throw;
    }
    const auto [first, second] = splitInTwo(phonemes);
    std::vector<RaveziVudSynthesisResult> parts;
    // The first half is finished before the second starts, which keeps the parts in speaking order
    // for the join.
    parts.push_back(runChain(first, voice, speed));
    platform::system::checkCancellation();
    parts.push_back(runChain(second, voice, speed));
    return RaveziVudSynthesisResult::concatenating(parts);
}

RaveziVudSynthesisResult RaveziVudManager::synthesizeDetailed(const std::string& text,
                                                              const std::optional<std::string>& voice, float speed) {
    const Frontend frontend = resolveFrontend(text);
    // Chunking limits the phoneme count of a run; the frame limit shows itself during synthesis
    // and is handled in runChain.
    const std::vector<std::string> chunks =
        PhonemeChunker::chunk(frontend.phonemes, static_cast<int>(RaveziVudConstants::maxPhonemeLength),
                              PhonemeChunker::defaultBoundaryPunctuation(), true);
    // Covers zero chunks as well as one: the whole phoneme text is run, and the chunk handler is
    // not called.
    if (chunks.size() < 2) {
        RaveziVudSynthesisResult result = runChain(frontend.phonemes, voice, speed);
        result.normalizedText = frontend.normalizedText;
        result.phonemes = frontend.phonemes;
        return result;
    }
    std::vector<RaveziVudSynthesisResult> results;
    results.reserve(chunks.size());
    // The handler is copied once and called without the lock, so it may itself call
    // setChunkHandler. A replacement takes effect with the next synthesis.
    ChunkHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = chunkHandler_;
    }
    for (const std::string& chunk : chunks) {
        // Cancellation is tested before each chunk; the audio finished so far is then discarded
        // with the exception.
        platform::system::checkCancellation();
        RaveziVudSynthesisResult r = runChain(chunk, voice, speed);
        // The normalised text belongs to the whole request and cannot be assigned to one chunk, so
        // it is set on the joined result instead.
        r.normalizedText.reset();
        r.phonemes = chunk;
        results.push_back(std::move(r));
        // The index is zero-based and reported after the chunk is done: three chunks give (0, 3),
        // (1, 3) and (2, 3).
        if (handler) handler(results.size() - 1, chunks.size());
    }
    RaveziVudSynthesisResult joined = RaveziVudSynthesisResult::concatenating(results);
    // Replaces whatever the join left in these fields with the text and phonemes of the full
    // request.
    joined.normalizedText = frontend.normalizedText;
    joined.phonemes = frontend.phonemes;
    return joined;
}

// Any standard exception from the encoder is rethrown as audioConversionFailed, so callers see the
// engine's own error type.
std::vector<std::uint8_t> RaveziVudManager::wavBytes(const RaveziVudSynthesisResult& result) {
    try {
        return AudioWAV::data(result.samples, static_cast<double>(result.sampleRate), false);
    } catch (const std::exception& e) {
        throw RaveziVudError::audioConversionFailed(e.what());
    }
}

std::vector<std::uint8_t> RaveziVudManager::synthesize(const std::string& text, const std::optional<std::string>& voice,
                                                       float speed) {
    return wavBytes(synthesizeDetailed(text, voice, speed));
}

// Skips the front end and the chunker, so the phonemes go to the models in one run however long
// they are. runChain still splits them if they need too many frames, but the chunk handler is not
// called.
RaveziVudSynthesisResult RaveziVudManager::synthesizeFromPhonemesDetailed(const std::string& phonemes,
                                                                          const std::optional<std::string>& voice,
                                                                          float speed) {
    RaveziVudSynthesisResult result = runChain(phonemes, voice, speed);
    result.normalizedText.reset();
    result.phonemes = phonemes;
    return result;
}

std::vector<std::uint8_t> RaveziVudManager::synthesizeFromPhonemes(const std::string& phonemes,
                                                                   const std::optional<std::string>& voice,
                                                                   float speed) {
    return wavBytes(synthesizeFromPhonemesDetailed(phonemes, voice, speed));
}

}  // namespace zuruduve
