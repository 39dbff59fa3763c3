// Diarization, speaker embedding, voice activity and enhancement families.
#include <limits>

#include "zuruduve/Diarizer/Sortformer/SortformerConfig.hpp"
#include "zuruduve/ModelNames.hpp"

namespace zuruduve::ModelNames {

// The set is built on the first call and kept for the life of the program. Callers share that one
// object by reference, so they copy it if they need to change it.
const NameSet& Diarizer::requiredModels() {
    static const NameSet s{segmentationFile, embeddingFile};
    return s;
}

const NameSet& OfflineDiarizer::requiredModels() {
    static const NameSet s{segmentationFile, fbankFile, embeddingFile, pldaRhoFile, pldaParameters};
    return s;
}

const NameSet& CampPlus::requiredModels() {
    static const NameSet s{preprocessorFile, modelFile};
    return s;
}

const NameSet& VAD::requiredModels() {
    static const NameSet s{sileroVadFile};
    return s;
}

const NameSet& FsmnVad::requiredModels() {
    static const NameSet s{preprocessorFile, scorerFile};
    return s;
}

// ---- LocalVQE ----

std::string LocalVQE::versionText(LocalVqeVariant variant) { return variant.rawValue(); }

// Every value but v13 gets the 1.2 stem, so a new variant needs its own branch here or it would
// silently name the 1.2 model.
std::string LocalVQE::modelStem(LocalVqeVariant variant) {
    return variant == LocalVqeVariant::v13 ? "localvqe-v1.3-4.8M" : "localvqe-v1.2-1.3M";
}

std::string LocalVQE::chunkText(LocalVqeChunk chunk) { return chunk.rawValue(); }

// For v13 the name is "localvqe-v1.3-4.8M-" followed by the chunk's raw value and ".mlmodelc".
std::string LocalVQE::modelFile(LocalVqeVariant variant, LocalVqeChunk chunk) {
    return modelStem(variant) + "-" + chunkText(chunk) + ".mlmodelc";
}

// The key uses the bare version text where the file name uses the longer stem, so the two strings
// are not interchangeable. requiredModels compares its argument with this key.
std::string LocalVQE::variantKey(LocalVqeVariant variant, LocalVqeChunk chunk) {
    return versionText(variant) + "-" + chunkText(chunk);
}

namespace {
// These two arrays drive both the full list and the key lookup. A variant or chunk missing from
// them is neither listed nor found by its key.
constexpr LocalVqeVariant kVqeVariants[] = {LocalVqeVariant::v13, LocalVqeVariant::v12};
constexpr LocalVqeChunk kVqeChunks[] = {LocalVqeChunk::realtime16ms, LocalVqeChunk::batch256ms};
}  // namespace

// The order is fixed: both v13 files come first, then both v12 files, with the 16 ms chunk ahead
// of the 256 ms one in each pair. That makes four entries.
const std::vector<std::string>& LocalVQE::allModels() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> v;
        for (auto variant : kVqeVariants)
            for (auto chunk : kVqeChunks) v.push_back(modelFile(variant, chunk));
        return v;
    }();
    return all;
}

// A key that matches exactly yields a single file. With no key, or one that matches nothing, the
// result is all four files, so a mistyped key widens the set instead of giving an error.
NameSet LocalVQE::requiredModels(const std::optional<std::string>& variant) {
    if (variant) {
        for (auto v : kVqeVariants)
            for (auto c : kVqeChunks)
                if (variantKey(v, c) == *variant) return {modelFile(v, c)};
    }
    return NameSet(allModels().begin(), allModels().end());
}

// ---- Sortformer ----

namespace {

// Both precision arrays are indexed by the enum value with no bounds check, so their order must
// follow the enumerators. The directory is a path prefix that includes the "v3" level.
const std::array<std::string, 2> kPrecisionRaw{"fp16", "palettized"};
const std::array<std::string, 2> kPrecisionDir{"v3/fp16", "v3/palettized"};

struct SortformerRow {
    const char* name;
    int chunkLen, rightContext, fifoLen, updatePeriod;
};
// A variant's enum value is its row number here, so rows and enumerators must be added or moved
// together. Rows that differ just in the v2 or v2.1 suffix carry the same streaming numbers.
constexpr SortformerRow kSortformerRows[] = {
    {"Sortformer_v2", 6, 7, 40, 31},
    {"Sortformer_v2.1", 6, 7, 40, 31},
    {"SortformerNvidiaLow_v2", 6, 7, 188, 144},
    {"SortformerNvidiaLow_v2.1", 6, 7, 188, 144},
    {"SortformerNvidiaHigh_v2", 340, 40, 40, 340},
    {"SortformerNvidiaHigh_v2.1", 340, 40, 40, 340},
    {"SortformerEfficient_v2.1", 25, 7, 40, 31},
};

// The names are copied into strings once so that name() can return a reference. The loop runs over
// the array's seven slots, so this size has to change along with the row count.
const std::array<std::string, 7>& sortformerNames() {
    static const std::array<std::string, 7> names = [] {
        std::array<std::string, 7> a;
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = kSortformerRows[i].name;
        return a;
    }();
    return names;
}

}  // namespace

const std::string& Sortformer::ModelPrecision::rawValue() const { return kPrecisionRaw[value_]; }
const std::string& Sortformer::ModelPrecision::subdirectory() const { return kPrecisionDir[value_]; }

std::optional<Sortformer::ModelPrecision> Sortformer::ModelPrecision::fromRawValue(std::string_view raw) {
    for (auto p : allCases())
        if (p.rawValue() == raw) return p;
    return std::nullopt;
}

const std::array<Sortformer::ModelPrecision, 2>& Sortformer::ModelPrecision::allCases() {
    static const std::array<ModelPrecision, 2> all{fp16, palettized};
    return all;
}

const std::string& Sortformer::Variant::name() const { return sortformerNames()[value_]; }

// The first row at fp16 gives "v3/fp16/Sortformer_v2.mlmodelc".
std::string Sortformer::Variant::fileName(ModelPrecision precision) const {
    return precision.subdirectory() + "/" + name() + ".mlmodelc";
}

int Sortformer::Variant::chunkLen() const { return kSortformerRows[value_].chunkLen; }
int Sortformer::Variant::chunkRightContext() const { return kSortformerRows[value_].rightContext; }
int Sortformer::Variant::fifoLen() const { return kSortformerRows[value_].fifoLen; }
int Sortformer::Variant::spkcacheUpdatePeriod() const { return kSortformerRows[value_].updatePeriod; }

// Four values come from the variant's row: chunk length, right context, FIFO length and update
// period. The rest are the same for all variants.
SortformerConfig Sortformer::Variant::defaultConfiguration() const {
    SortformerConfig c;
    // Storing the variant lets bundle(config) find the model file again, since it returns nothing
    // for a config without one.
    c.modelVariant = *this;
    c.precision = ModelPrecision::fp16;
    c.numSpeakers = 4;
    c.preEncoderDims = 512;
    c.subsamplingFactor = 8;
    c.chunkLen = chunkLen();
    c.chunkLeftContext = 1;
    c.chunkRightContext = chunkRightContext();
    c.fifoLen = fifoLen();
    c.spkcacheLen = 188;
    c.spkcacheUpdatePeriod = spkcacheUpdatePeriod();
    c.spkcacheSilFramesPerSpk = 3;
    c.debugMode = false;
    c.sampleRate = 16000;
    // At 16000 Hz a window of 400 samples lasts 25 ms and a stride of 160 lasts 10 ms, so the
    // three values belong together.
    c.melWindow = 400;
    c.melStride = 160;
    c.melFeatures = 128;
    c.silenceThreshold = 0.2f;
    c.predScoreThreshold = 0.25f;
    c.scoresBoostLatest = 0.05f;
    c.strongBoostRate = 0.75f;
    c.weakBoostRate = 1.5f;
    c.minPosScoresRate = 0.5f;
    c.maxIndex = 99999;
    return c;
}

// Compares the total input length instead of its parts. For the first row 8 * (6 + 1 + 7) = 112
// frames, so a config with chunk 7, left 1, right 6 and factor 8 passes as well. FIFO and speaker
// cache lengths must match exactly, while the update period, precision and thresholds are not
// looked at.
bool Sortformer::Variant::isCompatible(const SortformerConfig& config) const {
    // Absurd values that overflow cannot describe this variant.
    long long frames = 0;
    // The first operand is widened so the sums are done in 64 bits. Each step feeds the next
    // through frames, and the || chain stops at the first overflow.
    if (__builtin_add_overflow(static_cast<long long>(config.chunkLen), config.chunkLeftContext, &frames) ||
        __builtin_add_overflow(frames, static_cast<long long>(config.chunkRightContext), &frames) ||
        __builtin_mul_overflow(frames, static_cast<long long>(config.subsamplingFactor), &frames))
        return false;
    // The 8, the 1 and the 188 below repeat the subsampling factor, left context and speaker cache
    // length set in defaultConfiguration. Change them together, or a variant would reject its own
    // default.
    const long long expected = 8LL * (chunkLen() + 1 + chunkRightContext());
    return frames == expected && config.fifoLen == fifoLen() && config.spkcacheLen == 188;
}

const std::array<Sortformer::Variant, 7>& Sortformer::Variant::allCases() {
    static const std::array<Variant, 7> all{fastV2,        fastV2_1,        balancedV2,   balancedV2_1,
                                            highContextV2, highContextV2_1, efficientV2_1};
    return all;
}

const NameSet& Sortformer::requiredModels() {
    static const NameSet s = [] {
        NameSet out;
        for (auto v : Variant::allCases()) out.insert(v.fileName());
        return out;
    }();
    return s;
}

std::string Sortformer::bundle(Variant variant) { return variant.fileName(); }
std::string Sortformer::bundle(Variant variant, ModelPrecision precision) { return variant.fileName(precision); }

// A config without a variant has no file, and the caller must handle that. Otherwise the config's
// own precision picks the directory.
std::optional<std::string> Sortformer::bundle(const SortformerConfig& config) {
    if (!config.modelVariant) return std::nullopt;
    return config.modelVariant->fileName(config.precision);
}

std::string Sortformer::offlineBundle(ModelPrecision precision) {
    return precision.subdirectory() + "/" + offlineModelName + ".mlmodelc";
}

// ---- LS-EEND ----

namespace {
// Both arrays are indexed by the variant's enum value and must keep the same order. CallHome is
// shortened to "ch" in each.
const std::array<std::string, 4> kLseendShort{"ami", "ch", "dih2", "dih3"};
const std::array<std::string, 4> kLseendName{"ls_eend_ami", "ls_eend_ch", "ls_eend_dih2", "ls_eend_dih3"};
}  // namespace

// Step value 3 gives "300ms". The text ends up in both the folder and the file name, so its form
// must match the stored models.
std::string LSEEND::StepSize::description() const { return std::to_string(100 * rawValue()) + "ms"; }

// The range is checked before the cast, so no StepSize is made from a number outside 1 to 5.
std::optional<LSEEND::StepSize> LSEEND::StepSize::fromRawValue(int raw) {
    if (raw < 1 || raw > 5) return std::nullopt;
    return StepSize(static_cast<Case>(raw));
}

const std::array<LSEEND::StepSize, 5>& LSEEND::StepSize::allCases() {
    static const std::array<StepSize, 5> all{step100ms, step200ms, step300ms, step400ms, step500ms};
    return all;
}

const std::string& LSEEND::Variant::shortText() const { return kLseendShort[value_]; }
const std::string& LSEEND::Variant::name() const { return kLseendName[value_]; }
const std::string& LSEEND::Variant::description() const { return kLseendName[value_]; }
std::string LSEEND::Variant::name(StepSize step) const { return name() + "_" + step.description(); }
// The step appears twice, as the folder and as the suffix: "100ms/ls_eend_ami_100ms.mlmodelc".
std::string LSEEND::Variant::fileName(StepSize step) const {
    return step.description() + "/" + name(step) + ".mlmodelc";
}

Repo LSEEND::Variant::repo() const {
    switch (value_) {
        case ami: return Repo::lseendAmi;
        case callhome: return Repo::lseendCallHome;
        case dihard2: return Repo::lseendDihard2;
        case dihard3: return Repo::lseendDihard3;
    }
    // Reached when the value matches no case above. It gives the function a defined result on that
    // path.
    return Repo::lseendDihard3;
}

const std::array<LSEEND::Variant, 4>& LSEEND::Variant::allCases() {
    static const std::array<Variant, 4> all{ami, callhome, dihard2, dihard3};
    return all;
}

const std::vector<std::string>& LSEEND::defaultBundle() {
    static const std::vector<std::string> b{Variant(defaultVariant).fileName(defaultStep)};
    return b;
}

// Covers each pairing of four variants and five steps, 20 files in all, although the variants live
// in different repos.
const NameSet& LSEEND::requiredModels() {
    static const NameSet s = [] {
        NameSet out;
        for (auto v : Variant::allCases())
            for (auto step : StepSize::allCases()) out.insert(v.fileName(step));
        return out;
    }();
    return s;
}

std::vector<std::string> LSEEND::bundle(Variant variant, StepSize step) { return {variant.fileName(step)}; }

// ---- Nemotron3 ----

const NameSet& Nemotron3::requiredAssets() {
    static const NameSet s{silenceEmbeddingFile, preEncodeProjectionFile};
    return s;
}

}  // namespace zuruduve::ModelNames
