/*
 * Loads and keeps what one language variant needs to speak: the stage models, the vocabulary,
 * voice packs and the language pipelines. The loaders share a pattern: look in the cache under
 * mutex_, do the slow download and parsing without it, then take it again to store the result.
 * Threads that miss together may therefore load the same thing twice, and the later result stays
 * cached. loadIfNeeded() also records the repository folder, without which voice packs and the
 * Mandarin pipeline cannot be loaded; cleanup() forgets it along with the loaded data.
 */
#include "zuruduve/TTS/RaveziVud/RaveziVudModelStore.hpp"

#include "platform/system/NumberFormat.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/TTS/G2P/MultilingualG2PModel.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinG2P.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinG2pwModel.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudConstants.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudFiles.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudResourceDownloader.hpp"

namespace zuruduve {

namespace fs = std::filesystem;
using Downloader = RaveziVudResourceDownloader;

namespace {

ml::MLComputeUnits unitsOf(const RaveziVudComputeUnits& units, RaveziVudStage stage) {
    switch (stage) {
        case RaveziVudStage::albert: return units.albert;
        case RaveziVudStage::postAlbert: return units.postAlbert;
        case RaveziVudStage::alignment: return units.alignment;
        case RaveziVudStage::prosody: return units.prosody;
        case RaveziVudStage::noise: return units.noise;
        case RaveziVudStage::vocoder: return units.vocoder;
        case RaveziVudStage::tail: return units.tail;
    }
    // Reached only by a value outside the cases above; the function has to return something on
    // that path too.
    return units.albert;
}

// The steady clock is used because a change of the system time during a load would distort the
// logged duration.
double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The folder the repository's folder name is appended to.
fs::path cacheRootOf(const fs::path& repoFolder, const Repo& repo) {
    fs::path root = repoFolder;
    const fs::path name(repo.folderName());
    // Goes up one level for each component of the folder name, which may have several: with the
    // name "a/b", "/models/a/b" gives "/models".
    for (auto it = name.begin(); it != name.end(); ++it) root = root.parent_path();
    return root;
}

}  // namespace

RaveziVudModelStore::RaveziVudModelStore(std::optional<fs::path> directory, RaveziVudComputeUnits computeUnits,
                                         RaveziVudVariant variant)
    : logger_("RaveziVudModelStore"),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      variant_(variant) {}

void RaveziVudModelStore::setClock(Clock clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

std::chrono::system_clock::time_point RaveziVudModelStore::now() const {
    // The clock is copied under the lock and called after its release, so a clock that calls back
    // into the store does not block on mutex_. With none set, the system time is used.
    Clock c;
    {
        std::lock_guard lock(mutex_);
        c = clock_;
    }
    return c ? c() : std::chrono::system_clock::now();
}

RaveziVudModelStore::Loaded RaveziVudModelStore::loadStages(const fs::path& folder) const {
    logger_.info("Loading 7 RaveziVud CoreML models from " + folder.string() + "...");
    const auto start = std::chrono::steady_clock::now();
    // Everything is gathered in a local object, so a stage that fails halfway leaves the store's
    // own members as they were, and the whole function can simply be run again.
    Loaded loaded;
    for (RaveziVudStage stage : RaveziVudStage::allCases()) {
        const std::string& bundle = stage.bundleName();
        const fs::path path = folder / bundle;
        // Checked before loading so that the error names the missing bundle.
        if (!RaveziVudFiles::itemExists(path)) throw RaveziVudError::modelNotLoaded(bundle);
        ml::MLModelConfiguration configuration;
        configuration.computeUnits = unitsOf(computeUnits_, stage);
        configuration.allowLowPrecisionAccumulationOnGPU = true;
        const auto stageStart = std::chrono::steady_clock::now();
        loaded.models.emplace(stage, ml::MLModel::load(path, configuration));
        logger_.info("  loaded " + bundle + " in " + platform::system::formatPrintf("%.0f", millisecondsSince(stageStart)) + " ms");
    }
    logger_.info("All 7 RaveziVud models loaded in " + platform::system::formatPrintf("%.2f", millisecondsSince(start) / 1000.0) + "s");
    loaded.vocab = std::make_shared<const RaveziVudVocab>(RaveziVudVocab::load(folder / "vocab.json"));
    logger_.info("Loaded vocab (" + std::to_string(loaded.vocab->map().size()) + " entries)");
    return loaded;
}

void RaveziVudModelStore::loadIfNeeded() {
    {
        std::lock_guard lock(mutex_);
        // A non-empty map is enough to mean "loaded", because the models are stored in one step
        // after all stages and the vocabulary have loaded.
        if (!models_.empty()) return;
    }
    const fs::path folder = Downloader::ensureModels(variant_, directory_);

    // A bundle that is there but cannot be loaded (truncated weights, a
    // broken program) gets the hub's one purge-and-re-download. Only the
    // names present now are handed over: a bundle the hub never delivered
    // stays a modelNotLoaded error naming it, not a download failure.
    const Repo repo = variant_.repo();
    ModelHub::Names present;
    for (const auto& name : ModelNames::getRequiredModelNames(repo, std::nullopt))
        if (RaveziVudFiles::itemExists(folder / name)) present.insert(name);
    Loaded loaded = ModelHub::loadWithRecovery(repo, cacheRootOf(folder, repo), present,
                                               [&] { return loadStages(folder); });
    {
        // The three are set under one lock, so no reader sees new models with an old vocabulary or
        // without their folder.
        std::lock_guard lock(mutex_);
        models_ = std::move(loaded.models);
        vocab_ = std::move(loaded.vocab);
        repoDirectory_ = folder;
    }
    // Has to come last, since voicePack() refuses to work until repoDirectory_ is set. If it
    // throws, the models remain loaded.
    voicePack(variant_.defaultVoice());
}

ml::MLModel RaveziVudModelStore::model(RaveziVudStage stage) const {
    std::lock_guard lock(mutex_);
    const auto it = models_.find(stage);
    if (it == models_.end()) throw RaveziVudError::modelNotLoaded(stage.bundleName());
    // Returned by value, so the lock is released before the caller runs a prediction.
    return it->second;
}

std::shared_ptr<const RaveziVudVocab> RaveziVudModelStore::vocabulary() const {
    std::lock_guard lock(mutex_);
    if (!vocab_) throw RaveziVudError::modelNotLoaded("vocab.json");
    // The shared pointer keeps the vocabulary alive for its holder even if cleanup() runs in the
    // meantime.
    return vocab_;
}

std::shared_ptr<const RaveziVudVoicePack> RaveziVudModelStore::voicePack(const std::string& name) {
    // The key is the file the name resolves to: callers' spellings of one
    // voice share it, and a name that resolves to nothing is never stored.
    const std::string key = Downloader::safeVoiceName(name);
    std::optional<fs::path> repo;
    {
        std::lock_guard lock(mutex_);
        if (!key.empty())
            if (const auto it = voicePacks_.find(key); it != voicePacks_.end()) return it->second;
        // Read under the same lock as the cache lookup, then used without it while the file is
        // fetched and parsed.
        repo = repoDirectory_;
    }
    if (!repo) throw RaveziVudError::modelNotLoaded("voice pack (repo not initialized)");
    const fs::path file = Downloader::ensureVoicePack(name, *repo, variant_);
    auto pack = std::make_shared<const RaveziVudVoicePack>(RaveziVudVoicePack::load(file));
    {
        std::lock_guard lock(mutex_);
        voicePacks_[key] = pack;
    }
    logger_.info("Loaded voice pack '" + name + "'");
    return pack;
}

bool RaveziVudModelStore::isLoaded() const {
    std::lock_guard lock(mutex_);
    // Stricter than the test in loadIfNeeded(): the number of models must match the number of
    // stages, and the vocabulary must be there.
    return models_.size() == RaveziVudStage::caseCount && vocab_ != nullptr;
}

std::optional<fs::path> RaveziVudModelStore::repoDirectory() const {
    std::lock_guard lock(mutex_);
    return repoDirectory_;
}

std::size_t RaveziVudModelStore::cachedVoicePackCount() const {
    std::lock_guard lock(mutex_);
    return voicePacks_.size();
}

// ---- Language pipelines ------------------------------------------------------

std::shared_ptr<MandarinG2P> RaveziVudModelStore::mandarinG2PPipeline() {
    std::optional<fs::path> repo;
    {
        std::lock_guard lock(mutex_);
        if (mandarinG2P_) return mandarinG2P_;
        repo = repoDirectory_;
    }
    if (variant_ != RaveziVudVariant::mandarin)
        throw RaveziVudError::inputProcessingFailed("Mandarin G2P requested on a non-mandarin store");
    if (!repo) throw RaveziVudError::modelNotLoaded("Mandarin G2P (repo not initialized)");
    const fs::path folder = Downloader::ensureMandarinG2P(*repo);
    // The two dictionaries are required, so an error in reading or parsing them is thrown. The
    // jieba tables and the g2pW model below are optional, and the pipeline is built without them
    // if they fail to load.
    auto singles = MandarinPinyinDict::parseSingles(RaveziVudFiles::readWholeFile(folder / "pinyin_single.bin"));
    auto phrases = MandarinPinyinDict::parsePhrases(RaveziVudFiles::readWholeFile(folder / "pinyin_phrases.bin"));
    auto dict = std::make_shared<const MandarinPinyinDict>(std::move(phrases), std::move(singles));

    std::shared_ptr<const MandarinJiebaHmm> jieba;
    if (const auto jiebaFolder = Downloader::ensureMandarinJiebaHmm(*repo)) {
        try {
            jieba = std::make_shared<const MandarinJiebaHmm>(MandarinJiebaHmmTables::load(*jiebaFolder));
            logger_.info("Loaded jieba HMM tables (emit chars=" + std::to_string(jieba->tables().emit().size()) + ")");
        } catch (const CancellationError&) {
            // Rethrown ahead of the general handler; otherwise a cancelled task would be taken for
            // damaged tables and go on to build a pipeline without them.
            throw;
        } catch (const std::exception& e) {
            logger_.warning(std::string("Jieba HMM tables failed to parse (") + e.what() +
                            "); HMM segmentation disabled.");
        }
    }

    auto pipeline = std::make_shared<MandarinG2P>(dict, jieba, loadG2pwIfAvailable(*repo));
    {
        // setMandarinCustomLexicon() takes the same lock, so no update is lost: a lexicon set
        // before this point is read here, and one set later finds mandarinG2P_ filled and updates
        // it directly.
        std::lock_guard lock(mutex_);
        // The lexicon installed now, also one set while the tables were read.
        pipeline->setCustomLexicon(mandarinCustomLexicon_);
        mandarinG2P_ = pipeline;
    }
    logger_.info("Loaded Mandarin G2P (phrases=" + std::to_string(dict->phrases().size()) +
                 ", singles=" + std::to_string(dict->singles().size()) + ", jieba=" + (jieba ? "true" : "false") +
                 ", g2pw=" + (pipeline->hasG2pw() ? "on" : "off") + ")");
    return pipeline;
}

// Returns null when the files are not available or any part fails to load, and the pipeline then
// works from its dictionaries alone. Tokenizer, catalog and model are used together, so one broken
// file disables all three. Cancellation is still thrown.
std::shared_ptr<MandarinPolyphoneDisambiguator> RaveziVudModelStore::loadG2pwIfAvailable(
    const fs::path& repoDirectory) const {
    const auto folder = Downloader::ensureMandarinG2pw(repoDirectory);
    if (!folder) return nullptr;
    try {
        auto tokenizer = MandarinBertTokenizer::load(*folder / RaveziVudConstants::g2pwVocabFile);
        auto catalog = MandarinPolyphoneCatalog::load(*folder / RaveziVudConstants::g2pwPolyphonicCharsFile);
        ml::MLModelConfiguration configuration;
        configuration.computeUnits = ml::MLComputeUnits::cpuAndNeuralEngine;
        auto model = ml::MLModel::load(*folder / RaveziVudConstants::g2pwModelBundle, configuration);
        return std::make_shared<MandarinG2pwModel>(std::move(model), std::move(tokenizer), std::move(catalog),
                                                   MandarinBertTokenizer::defaultMaxLength);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        logger_.info(std::string("g2pW load failed (") + e.what() + ") \u2014 Mandarin G2P will run dict-only");
        return nullptr;
    }
}

std::shared_ptr<RaveziVudPhonemePipeline> RaveziVudModelStore::japaneseG2PPipeline() {
    std::optional<fs::path> repo;
    {
        std::lock_guard lock(mutex_);
        if (japaneseG2P_) return japaneseG2P_;
        repo = repoDirectory_;
    }
    if (variant_ != RaveziVudVariant::japanese)
        throw RaveziVudError::inputProcessingFailed("Japanese G2P requested on a non-japanese store");
    // Works before loadIfNeeded(): the folder can be worked out.
    if (!repo) repo = Downloader::repositoryDirectory(RaveziVudVariant::japanese, directory_);
    const fs::path assets = Downloader::ensureJapaneseG2P(*repo);
    auto pipeline = RaveziVudLanguageFrontends::installed().buildJapanese(assets);
    {
        std::lock_guard lock(mutex_);
        japaneseG2P_ = pipeline;
    }
    logger_.info("Loaded Japanese G2P (MeCab + Cutlet)");
    return pipeline;
}

std::shared_ptr<RaveziVudPhonemePipeline> RaveziVudModelStore::frenchG2PPipeline() {
    {
        std::lock_guard lock(mutex_);
        if (frenchG2P_) return frenchG2P_;
    }
    if (variant_ != RaveziVudVariant::french)
        throw RaveziVudError::inputProcessingFailed("French G2P requested on a non-french store");
    // The lexicon does not come from the model repository, so this pipeline needs no earlier
    // loadIfNeeded() and never looks at repoDirectory_.
    const RaveziVudLexicon lexicon(Downloader::ensureLexiconCache(RaveziVudConstants::frenchLexiconCacheFile, std::nullopt));
    // Captures nothing of the store.
    RaveziVudLanguageFrontends::WordFallback fallback = [](const std::string& word) -> std::optional<std::string> {
        // Asked for when the fallback is called, not when the pipeline is built, so a text that
        // never needs the fallback does not wait for these assets.
        Downloader::ensureMultilingualG2PAssets(std::nullopt);
        const auto tokens = MultilingualG2PModel::shared()->phonemize(word, MultilingualG2PLanguage::french);
        // No result is passed on as nullopt, which the caller can tell from an empty string.
        // Tokens are otherwise joined without a separator: "b" and "o" give "bo".
        if (!tokens) return std::nullopt;
        std::string joined;
        for (const auto& t : *tokens) joined += t;
        return joined;
    };
    auto pipeline = RaveziVudLanguageFrontends::installed().buildFrench(lexicon, std::move(fallback));
    {
        std::lock_guard lock(mutex_);
        frenchG2P_ = pipeline;
    }
    logger_.info("Loaded French G2P (" + std::to_string(lexicon.lower().size()) + " lexicon entries)");
    return pipeline;
}

RaveziVudLexicon RaveziVudModelStore::spanishLexicon() {
    // Taken before the lock because now() locks mutex_ itself.
    const auto current = now();
    {
        std::lock_guard lock(mutex_);
        if (spanishLexiconCache_) return *spanishLexiconCache_;
        // After a failure the empty lexicon is returned at once until the wait is over, so a run
        // of requests does not repeat a failing download each time.
        if (spanishLexiconRetryAfter_ && current < *spanishLexiconRetryAfter_) return RaveziVudLexicon::empty();
    }
    try {
        RaveziVudLexicon lexicon(Downloader::ensureLexiconCache(RaveziVudConstants::spanishLexiconCacheFile, std::nullopt));
        {
            std::lock_guard lock(mutex_);
            spanishLexiconCache_ = lexicon;
        }
        logger_.info("Loaded Spanish lexicon (" + std::to_string(lexicon.lower().size()) + " exceptions)");
        return lexicon;
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        logger_.warning(std::string("Spanish lexicon unavailable (") + e.what() + "); using spelling rules only");
        std::lock_guard lock(mutex_);
        // Counted from the start of the attempt: one that began at 10:00:00 and failed after 20
        // seconds is tried again from 10:05:00, 280 seconds after the failure.
        spanishLexiconRetryAfter_ = current + std::chrono::seconds(300);
        return RaveziVudLexicon::empty();
    }
}

void RaveziVudModelStore::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    std::lock_guard lock(mutex_);
    // The pipeline gets its lexicon before the move below, which would leave the argument without
    // its entries. The stored copy serves pipelines built later.
    if (mandarinG2P_) mandarinG2P_->setCustomLexicon(lexicon);
    mandarinCustomLexicon_ = std::move(lexicon);
}

void RaveziVudModelStore::cleanup() {
    // The custom lexicon and the clock are settings, not loaded data, and are kept. With models_
    // empty the next loadIfNeeded() loads again, and clearing the retry time lets the Spanish
    // lexicon be tried at once. Pipelines and voice packs already handed out live on with their
    // holders.
    std::lock_guard lock(mutex_);
    models_.clear();
    voicePacks_.clear();
    vocab_.reset();
    repoDirectory_.reset();
    mandarinG2P_.reset();
    japaneseG2P_.reset();
    frenchG2P_.reset();
    spanishLexiconCache_.reset();
    spanishLexiconRetryAfter_.reset();
}

}  // namespace zuruduve
