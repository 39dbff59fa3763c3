/*
 * Builds a full set of loaded parts in a local value and moves it into the store under the mutex,
 * so a failed load leaves no half-filled pipeline behind. The placement selects one of two
 * pipelines, each of which fills its own fields, and the getters throw for whatever the other one
 * would have filled. Shipped voices, the Mimi encoder and the speaker projection are cached apart
 * from the parts, on first use. Cloning needs loadMimiEncoderIfNeeded() first, and the projection
 * also needs the language root that loadIfNeeded() records.
 */
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"

#include <chrono>
#include <cstring>
#include <system_error>

#include "platform/system/NumberFormat.hpp"
#include "platform/system/PlatformVersion.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/TTS/G2P/G2PFiles.hpp"
#include "zuruduve/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "zuruduve/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTTSError.hpp"

namespace zuruduve {

namespace fs = std::filesystem;
namespace PT = ModelNames::PocketTTS;
using ml::MLComputeUnits;

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot distort the duration; 1.234 seconds
// reads "1.23".
std::string secondsSince(Clock::time_point start) {
    return platform::system::formatPrintf("%.2f", std::chrono::duration<double>(Clock::now() - start).count());
}

const char* precisionName(PocketTtsPrecision p) { return p == PocketTtsPrecision::fp16 ? "fp16" : "int8"; }

}  // namespace

PocketTtsModelStore::PocketTtsModelStore(PocketTtsLanguage language, std::optional<fs::path> directory,
                                         PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                         PocketTtsComputeUnits computeUnits)
    : language_(language),
      directory_(std::move(directory)),
      precision_(precision),
      placement_(placement),
      computeUnits_(computeUnits) {}

// Never returns, which is what lets require() and constants() use the value straight after their
// check.
void PocketTtsModelStore::throwNotLoaded(const char* detail) { throw PocketTTSError::modelNotFound(detail); }

// Other platforms pass without a version test; on macOS 15.0.0 is the first version that passes.
bool PocketTtsModelStore::stateModelsSupported() {
    const auto os = platform::system::PlatformVersion::current();
    return os.name != "macOS" || os.isAtLeast(15, 0, 0);
}

// Replaces the whole set, so a field absent from the argument becomes unloaded. The voice cache,
// the Mimi encoder and the speaker projection are separate members and stay as they are.
void PocketTtsModelStore::install(Parts parts) {
    std::lock_guard lock(mutex_);
    parts_ = std::move(parts);
}

// The copy is complete before the lock is released, so its fields belong to the same load.
PocketTtsModelStore::Parts PocketTtsModelStore::parts() const {
    std::lock_guard lock(mutex_);
    return parts_;
}

// One test for each pipeline: the stage pipeline sets condStepModel, the state pipeline
// stateModelsStore. A language root on its own does not count.
bool PocketTtsModelStore::isLoaded() const {
    std::lock_guard lock(mutex_);
    return parts_.condStepModel || parts_.stateModelsStore;
}

// The function name selects one entry point of a multifunction model; without it the model loads
// in the ordinary way.
ml::MLModel PocketTtsModelStore::loadModel(const fs::path& url, MLComputeUnits units,
                                           const std::optional<std::string>& functionName) const {
    ml::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    configuration.functionName = functionName;
    return ml::MLModel::load(url, configuration);
}

// The mutex is not held while loading, so threads that both find the store unloaded each do the
// work, and the last to finish supplies the parts.
void PocketTtsModelStore::loadIfNeeded() {
    if (isLoaded()) return;
    const fs::path root = PocketTtsResourceDownloader::ensureModels(language_, directory_, precision_, placement_);
    {
        std::lock_guard lock(mutex_);
        // Published ahead of the models, so repoDir() and voiceData() work once the files are
        // present, even if loading them fails later. isLoaded() stays false meanwhile.
        parts_.languageRootDirectory = root;
    }
    logger_.info("Loading PocketTTS CoreML models (language=" + language_.rawValue() +
                 ", precision=" + precisionName(precision_) + ")...");
    Parts loaded;
    // The final move replaces all of parts_, so the root must be in the local set too or it would
    // be lost.
    loaded.languageRootDirectory = root;
    if (placement_ == PocketTtsModelPlacement::aneState) {
        if (!stateModelsSupported()) throw PocketTTSError::processingFailed(aneStateRequiresMacOS15);
        loadStatePipeline(root, loaded);
    } else {
        loadStagePipeline(root, loaded);
    }
    loaded.constantsBundle =
        std::make_shared<const PocketTtsConstantsBundle>(PocketTtsConstantsLoader::load(root));
    logger_.info("PocketTTS constants loaded");
    // All or nothing: a store that counts as loaded has every part.
    std::lock_guard lock(mutex_);
    parts_ = std::move(loaded);
}

// Fills the parts for the pipeline of four separate models, for both the ane placement and the
// ordinary ones. An exception from a load or a key discovery leaves the caller's store untouched.
void PocketTtsModelStore::loadStagePipeline(const fs::path& root, Parts& parts) const {
    const auto start = Clock::now();
    const auto units = computeUnits_.resolved(placement_);
    const bool ane = placement_ == PocketTtsModelPlacement::ane;
    // Index i means the same stage in files, stageUnits and models, so a change of order must be
    // made in all three and in the assignments below. Only the second file depends on the
    // precision, and not for the ane placement.
    const std::string files[4] = {
        ane ? PT::condPrefillAneFile : PT::condPrefillFile,
        ane ? std::string(PT::flowlmStepAneFile) : PT::flowlmStepFile(precision_),
        PT::flowDecoderFusedFile,
        PT::mimiDecoderFile,
    };
    const MLComputeUnits stageUnits[4] = {units.conditioner, units.flowLM, units.flowDecoder, units.mimiDecoder};
    std::vector<ml::MLModel> models;
    for (int i = 0; i < 4; ++i) {
        models.push_back(loadModel(root / files[i], stageUnits[i]));
        logger_.info("Loaded " + files[i] + " (computeUnits=" + pocketTtsLabel(stageUnits[i]) + ")");
    }
    parts.condStepModel = models[0];
    // The conditioner is loaded once and serves both step and prefill, which is why the same keys
    // are copied for both further down.
    parts.condPrefillModel = models[0];
    parts.flowlmStepModel = models[1];
    parts.flowDecoderModel = models[2];
    parts.mimiDecoderModel = models[3];
    const int layers = language_.transformerLayers();
    using Kind = PocketTtsLayerKeys::ModelKind;
    // The Neural Engine variants use fixed feature names that are not compared with the model
    // here. For the others discovery throws when the output count differs from the language's
    // layer count.
    if (ane) {
        parts.condLayerKeys = PocketTtsLayerKeys::aneKeys(layers, Kind::conditioner);
        parts.flowlmLayerKeys = PocketTtsLayerKeys::aneKeys(layers, Kind::flowLM);
    } else {
        parts.condLayerKeys = PocketTtsLayerKeys::discover(models[0], Kind::conditioner, layers, PT::condPrefill);
        parts.flowlmLayerKeys = PocketTtsLayerKeys::discover(models[1], Kind::flowLM, layers, PT::flowlmStep);
    }
    parts.condPrefillLayerKeys = parts.condLayerKeys;
    parts.mimiDecoderKeysCache = PocketTtsMimiKeys::discover(models[3]);
    logger_.info("All PocketTTS models loaded in " + secondsSince(start) + "s");
}

// Fills only the state models and the Mimi decoder with its keys. The step models and layer keys
// stay empty, so condStep(), flowlmStep() and the like throw modelNotFound under this placement.
void PocketTtsModelStore::loadStatePipeline(const fs::path& root, Parts& parts) const {
    const auto start = Clock::now();
    const fs::path stateFile = root / stateModelFile;
    // The flow-LM override governs the whole state file, as prefill and generate are two functions
    // of it.
    const MLComputeUnits stateUnits = computeUnits_.flowLM.value_or(MLComputeUnits::cpuAndNeuralEngine);
    // The same file is loaded twice, once per function name, giving one model handle for each
    // function.
    PocketTtsStateModels state{loadModel(stateFile, stateUnits, std::string(PT::StateFunction::prefill)),
                               loadModel(stateFile, stateUnits, std::string(PT::StateFunction::generate))};
    parts.stateModelsStore = state;
    logger_.info(std::string("Loaded ") + stateModelFile + " (functions: prefill, generate; computeUnits=" +
                 pocketTtsLabel(stateUnits) + ")");
    // The decoder has its own setting and runs on the CPU unless the caller chose otherwise.
    const MLComputeUnits mimiUnits = computeUnits_.mimiDecoder.value_or(MLComputeUnits::cpuOnly);
    const ml::MLModel mimi = loadModel(root / PT::mimiDecoderFile, mimiUnits);
    parts.mimiDecoderModel = mimi;
    parts.mimiDecoderKeysCache = PocketTtsMimiKeys::discover(mimi);
    logger_.info(std::string("Loaded ") + PT::mimiDecoderFile + " (computeUnits=" + pocketTtsLabel(mimiUnits) + ")");
    logger_.info("PocketTTS state-pipeline models loaded in " + secondsSince(start) + "s");
}

PocketTtsStateModels PocketTtsModelStore::stateModels() const {
    // require() returns a reference into the temporary copy made by parts(). Returning by value
    // copies it before that temporary ends; keeping the reference would leave it dangling. The
    // getters below rely on the same rule.
    return require(parts().stateModelsStore, stateModelsNotLoaded);
}
ml::MLModel PocketTtsModelStore::condStep() const { return require(parts().condStepModel, condStepNotLoaded); }
ml::MLModel PocketTtsModelStore::condPrefill() const {
    return require(parts().condPrefillModel, condPrefillNotLoaded);
}
bool PocketTtsModelStore::hasCondPrefill() const {
    std::lock_guard lock(mutex_);
    return parts_.condPrefillModel.has_value();
}
// Hands back an empty optional where condStepLayerKeys() would throw, so a caller can test for it.
std::optional<PocketTtsLayerKeys> PocketTtsModelStore::condPrefillStepLayerKeys() const {
    std::lock_guard lock(mutex_);
    return parts_.condPrefillLayerKeys;
}
ml::MLModel PocketTtsModelStore::flowlmStep() const { return require(parts().flowlmStepModel, flowlmStepNotLoaded); }
ml::MLModel PocketTtsModelStore::flowDecoder() const {
    return require(parts().flowDecoderModel, flowDecoderNotLoaded);
}
ml::MLModel PocketTtsModelStore::mimiDecoder() const {
    return require(parts().mimiDecoderModel, mimiDecoderNotLoaded);
}
// Shares the read-only bundle instead of copying it, and the caller's pointer keeps it alive even
// if other parts are installed later.
std::shared_ptr<const PocketTtsConstantsBundle> PocketTtsModelStore::constants() const {
    auto bundle = parts().constantsBundle;
    if (!bundle) throwNotLoaded(constantsNotLoaded);
    return bundle;
}
PocketTtsLayerKeys PocketTtsModelStore::condStepLayerKeys() const {
    return require(parts().condLayerKeys, condKeysNotDiscovered);
}
PocketTtsLayerKeys PocketTtsModelStore::flowLMStepLayerKeys() const {
    return require(parts().flowlmLayerKeys, flowlmKeysNotDiscovered);
}
PocketTtsMimiKeys PocketTtsModelStore::mimiDecoderKeys() const {
    return require(parts().mimiDecoderKeysCache, mimiKeysNotDiscovered);
}
fs::path PocketTtsModelStore::repoDir() const {
    return require(parts().languageRootDirectory, repositoryNotLoaded);
}

// Returns a copy, so a caller's changes do not reach the cache. A failed fetch throws before
// anything is stored, and the next call tries again.
PocketTtsVoiceData PocketTtsModelStore::voiceData(const std::string& name) {
    std::optional<fs::path> root;
    {
        std::lock_guard lock(mutex_);
        // A cached voice is returned before the root is checked, so it stays available after an
        // install() without a root.
        if (auto it = voiceCache_.find(name); it != voiceCache_.end()) return it->second;
        root = parts_.languageRootDirectory;
    }
    if (!root) throwNotLoaded(repositoryNotLoaded);
    // Fetched and loaded outside the lock; a concurrent first load of the same name keeps the last.
    PocketTtsVoiceData voice = PocketTtsResourceDownloader::ensureVoice(name, language_, *root);
    std::lock_guard lock(mutex_);
    voiceCache_[name] = voice;
    return voice;
}

// ---- Voice cloning ----

void PocketTtsModelStore::loadMimiEncoderIfNeeded() {
    {
        std::lock_guard lock(mutex_);
        // An encoder that is already present is kept, and no further search for a pack-local one
        // is made.
        if (mimiEncoderModel_) return;
    }
    const MLComputeUnits units = computeUnits_.mimiEncoder.value_or(MLComputeUnits::cpuAndGPU);
    // Sets the model and its origin flag under one lock, because the flag decides whether cloning
    // applies a projection. The model is loaded as the argument, before the lock is taken.
    auto publish = [&](const ml::MLModel& model, bool packLocal) {
        std::lock_guard lock(mutex_);
        mimiEncoderModel_ = model;
        mimiEncoderIsPackLocal_ = packLocal;
    };
    if (language_ != PocketTtsLanguage::english) {
        // An empty result means no encoder of the pack's own could be had, and control falls
        // through to the shared one.
        if (auto packLocal = PocketTtsResourceDownloader::ensurePackMimiEncoder(language_, directory_)) {
            logger_.info("Loading pack-local Mimi encoder (" + language_.rawValue() + ")...");
            const auto start = Clock::now();
            publish(loadModel(*packLocal, units), true);
            logger_.info("Mimi encoder loaded in " + secondsSince(start) + "s");
            return;
        }
    }
    const fs::path shared = PocketTtsResourceDownloader::ensureMimiEncoder(directory_);
    logger_.info("Loading Mimi encoder for voice cloning...");
    const auto start = Clock::now();
    publish(loadModel(shared, units), false);
    logger_.info("Mimi encoder loaded in " + secondsSince(start) + "s");
}

ml::MLModel PocketTtsModelStore::mimiEncoder() const {
    // The returned copy is made while the lock is held, since require() refers to the member
    // itself here.
    std::lock_guard lock(mutex_);
    return require(mimiEncoderModel_, mimiEncoderNotLoaded);
}

// Needs the language root, so it answers false until loadIfNeeded() has recorded one. The
// error-code form of exists turns a file system error into false instead of an exception.
bool PocketTtsModelStore::isMimiEncoderAvailable() const {
    const auto root = parts().languageRootDirectory;
    if (!root) return false;
    std::error_code ec;
    if (fs::exists(*root / PT::mimiEncoderV3File, ec)) return true;
    // The shared encoder lies two levels above the language root: for a root of base/a/b it is
    // looked up in base.
    return fs::exists(root->parent_path().parent_path() / PT::mimiEncoderFile, ec);
}

// Throws when no encoder is loaded. A missing projection is not an error: it is absent for a
// pack-local encoder, and also when the shared encoder is used but the projection files cannot be
// loaded.
std::pair<ml::MLModel, std::optional<PocketTtsVoiceCloner::SpeakerProjection>> PocketTtsModelStore::cloningParts() {
    ml::MLModel encoder = mimiEncoder();
    bool packLocal;
    {
        std::lock_guard lock(mutex_);
        packLocal = mimiEncoderIsPackLocal_;
    }
    return {encoder, packLocal ? std::nullopt : loadSpeakerProjection()};
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const fs::path& url) {
    // Fetched before the audio is read, so a missing encoder is reported without decoding the
    // file. The cloned voice is returned only and not added to the voice cache.
    auto [encoder, projection] = cloningParts();
    return PocketTtsVoiceCloner::cloneVoice(PocketTtsVoiceCloner::loadAudio(url), encoder, projection);
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const std::vector<float>& samples) {
    auto [encoder, projection] = cloningParts();
    return PocketTtsVoiceCloner::cloneVoice(samples, encoder, projection);
}

// Only a successful load is cached, so files that appear later are picked up by the next cloning
// call.
std::optional<PocketTtsVoiceCloner::SpeakerProjection> PocketTtsModelStore::loadSpeakerProjection() {
    std::optional<fs::path> root;
    {
        std::lock_guard lock(mutex_);
        if (speakerProjectionCache_) return speakerProjectionCache_;
        root = parts_.languageRootDirectory;
    }
    if (!root) return std::nullopt;
    constexpr std::size_t count = 32768;
    // Both matrices are needed. The first comes from two levels above the language root and is
    // shared, the second from the language's own constants folder.
    if (auto pinv = loadFloatBin(root->parent_path().parent_path() / PT::encoderRecoverPinvFile, count)) {
        if (auto target = loadFloatBin(*root / PT::constantsBinDir / PT::speakerProjWeightFile, count)) {
            PocketTtsVoiceCloner::SpeakerProjection projection(std::move(*pinv), std::move(*target));
            std::lock_guard lock(mutex_);
            speakerProjectionCache_ = projection;
            return projection;
        }
    }
    // Reached when either file could not be used. The branches only choose the warning; each of
    // them ends in no projection.
    const std::string& raw = language_.rawValue();
    if (language_ == PocketTtsLanguage::english) {
        // The shared encoder already speaks English's conditioning space.
    } else if (language_.transformerLayers() == 6) {
        logger_.warning("PocketTTS live voice cloning for the " + raw + " (6-layer) pack requires the pack-local " +
                        PT::mimiEncoderV3File +
                        ", which is unavailable — the shared-encoder fallback produces garbled/truncated output for "
                        "this pack. Retry once the encoder can be downloaded, or use the 24-layer variant (" +
                        raw + "_24l) (#793).");
    } else {
        logger_.warning("PocketTTS speaker projection assets missing for " + raw +
                        " (need encoder_recover_pinv.bin at repo root and speaker_proj_weight.bin in constants_bin). "
                        "Live voice cloning will not place the voice correctly until they are available (#793).");
    }
    return std::nullopt;
}

// Reads a file of raw 32-bit floats in the machine's own byte order. Any failure gives an empty
// result instead of an exception: 32768 values need exactly 131072 bytes, and another size is
// logged and ignored.
std::optional<std::vector<float>> PocketTtsModelStore::loadFloatBin(const fs::path& url,
                                                                    std::size_t expectedCount) const {
    std::error_code ec;
    // False for a missing path and for a directory alike, and neither is logged here.
    if (!fs::is_regular_file(url, ec)) return std::nullopt;
    // Judged by its size first, so a huge file is never read.
    const auto size = fs::file_size(url, ec);
    if (ec) return std::nullopt;
    if (size != 4 * expectedCount) {
        logger_.warning("PocketTTS projection file " + url.filename().string() + " has " + std::to_string(size) +
                        " bytes, expected " + std::to_string(4 * expectedCount) + "; ignoring.");
        return std::nullopt;
    }
    std::string bytes;
    try {
        bytes = g2pfiles::readFile(url);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Checked again on the bytes actually read, since the file may have changed after its size was
    // taken and the copy below must fill the vector exactly.
    if (bytes.size() != 4 * expectedCount) return std::nullopt;
    std::vector<float> values(expectedCount);
    // Copied bytewise because the string's buffer holds characters and may not be read through a
    // float pointer.
    std::memcpy(values.data(), bytes.data(), bytes.size());
    return values;
}

}  // namespace zuruduve
