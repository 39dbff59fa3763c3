/*
 * Loads the Sortformer model from disk or from the model hub and runs single chunks through it.
 * Both load paths choose the compute units, time the work and end in the constructor, which
 * allocates the input arrays once. runMainModel then overwrites those arrays on each call,
 * predicts, and copies the outputs into plain vectors. Missing outputs and failed hub lookups
 * become SortformerError, while the metadata reader reports unusable values as an empty optional.
 */
#include "zuruduve/Diarizer/Sortformer/SortformerModels.hpp"

#include <chrono>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "platform/system/NumberFormat.hpp"
#include "zuruduve/Diarizer/Sortformer/SortformerError.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/Shared/MLModelConfigurationUtils.hpp"
#include "zuruduve/Shared/SystemInfo.hpp"

namespace zuruduve {
namespace {

using Clock = std::chrono::steady_clock;
using ml::MLMultiArrayDataType;

const AppLogger& logger() {
    // A function-local static is built on first use, so it does not depend on the initialization
    // order of other files.
    static const AppLogger l("SortformerModels");
    return l;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string twoDecimals(double v) { return platform::system::formatPrintf("%.2f", v); }

// "+12" and "-3" read; "6.0", "", "1e3" and values beyond 64 bits do not.
std::optional<long long> wholeNumber(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Catches empty text and a lone sign, which would otherwise read as zero.
    if (i == text.size()) return std::nullopt;
    unsigned long long value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        // The builtins return true on overflow, so a long run of digits is refused instead of
        // wrapping round to a plausible small number.
        if (__builtin_mul_overflow(value, 10ULL, &value) ||
            __builtin_add_overflow(value, static_cast<unsigned long long>(c - '0'), &value))
            return std::nullopt;
    }
    constexpr auto maxPositive = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    if (!negative) {
        if (value > maxPositive) return std::nullopt;
        return static_cast<long long>(value);
    }
    // The negative range reaches one further than the positive: 9223372036854775808 is accepted
    // only after a minus sign. That value gets its own branch because it does not fit a long long
    // before negation.
    if (value > maxPositive + 1) return std::nullopt;
    return value == maxPositive + 1 ? std::numeric_limits<long long>::min() : -static_cast<long long>(value);
}

std::optional<ml::MLMultiArray> typedOutput(const ml::MLDictionaryFeatureProvider& out, const std::string& name,
                                            MLMultiArrayDataType type) {
    auto a = out.multiArray(name);
    // A wrong element type counts as a missing output, which lets callers try another name or type
    // in the same way.
    if (!a || a->dataType() != type) return std::nullopt;
    return a;
}

// Writes values into a reused input array. Whatever the values do not cover must become zero, or
// data from the previous chunk would stay in the array and reach the model.
void fill(ANEMemoryOptimizer& optimizer, const ml::MLMultiArray& array, std::span<const float> values) {
    if (array.dataType() != MLMultiArrayDataType::Float32) return;
    if (array.isContiguous()) {
        optimizer.optimizedCopy(values, array, 0, true);
        return;
    }
    const auto count = static_cast<std::size_t>(array.count());
    // The temporary has exactly the array's element count: 6 values for an array of 10 leave 4
    // zeros at the end, and surplus values are cut off.
    std::vector<float> dense(count, 0.0f);
    std::copy_n(values.begin(), std::min(count, values.size()), dense.begin());
    array.setFloats(dense.data(), dense.size());
}

// Writes through a raw Int32 pointer, so the array must hold Int32 and at least one element, as
// the constructor's length arrays do. A negative count throws std::invalid_argument, not
// SortformerError.
void setLength(const ml::MLMultiArray& array, int value) {
    if (value < 0) throw std::invalid_argument("a negative frame count");
    static_cast<std::int32_t*>(array.dataPointer())[0] = static_cast<std::int32_t>(value);
}

}  // namespace

SortformerModels::SortformerModels(const SortformerConfig& config, ml::MLModel main, double compilationDuration)
    : mainModel_(std::move(main)),
      compilationDuration_(compilationDuration),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
    // The shapes come from config alone and stay fixed for the life of the object. The first
    // dimension is a batch of one; the length arrays tell the model how many frames of each padded
    // array are real.
    auto& o = *memoryOptimizer_;
    chunkArray_ = o.createAlignedArray({1, config.chunkMelFrames(), config.melFeatures}, MLMultiArrayDataType::Float32);
    fifoArray_ = o.createAlignedArray({1, config.fifoLen, config.preEncoderDims}, MLMultiArrayDataType::Float32);
    spkcacheArray_ =
        o.createAlignedArray({1, config.spkcacheLen, config.preEncoderDims}, MLMultiArrayDataType::Float32);
    chunkLengthArray_ = o.createAlignedArray({1}, MLMultiArrayDataType::Int32);
    fifoLengthArray_ = o.createAlignedArray({1}, MLMultiArrayDataType::Int32);
    spkcacheLengthArray_ = o.createAlignedArray({1}, MLMultiArrayDataType::Int32);
}

SortformerModels SortformerModels::load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                                        std::optional<ml::MLComputeUnits> computeUnits) {
    logger().info("Loading Sortformer models from local paths (combined pipeline mode)");
    const auto start = Clock::now();
    logger().info("Compiling main model...");
    const auto compiled = ml::MLModel::compileModel(mainModelPath);
    ml::MLModelConfiguration mc;
    // A choice by the caller wins over the recommendation.
    mc.computeUnits = computeUnits.value_or(recommendedComputeUnits(config));
    ml::MLModel model = ml::MLModel::load(compiled, mc);
    logger().info("Loaded main Sortformer model (computeUnits=" + std::to_string(static_cast<int>(mc.computeUnits)) +
                  ")");
    // Covers both compiling and loading; this is the value compilationDuration() later returns.
    const double elapsed = secondsSince(start);
    logger().info("Models loaded in " + twoDecimals(elapsed) + "s");
    return SortformerModels(config, std::move(model), elapsed);
}

SortformerModels SortformerModels::loadFromHuggingFace(const SortformerConfig& config,
                                                       const std::optional<std::filesystem::path>& cacheDirectory,
                                                       std::optional<ml::MLComputeUnits> computeUnits,
                                                       DownloadProgressHandler progressHandler) {
    logger().info("Loading Sortformer models from HuggingFace...");
    const auto start = Clock::now();
    const auto directory = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    if (!config.modelVariant) throw SortformerError::modelLoadFailed("Unsupported Sortformer configuration");
    // Must follow the variant check above, because it dereferences the optional. The name serves
    // both as the file to request and as the key looked up in the returned map.
    const std::string bundle = config.modelVariant->fileName(config.precision);
    logger().info("Downloading Sortformer models from HuggingFace from bundle: " + bundle + "...");
    const auto units = computeUnits.value_or(recommendedComputeUnits(config));
    auto models = ModelHub::loadModels(Repo::sortformer, {bundle}, directory, units, bundle,
                                       DownloadConfig::defaultConfig(), std::move(progressHandler));
    auto it = models.find(bundle);
    if (it == models.end()) throw SortformerError::modelLoadFailed("Failed to load Sortformer models from HuggingFace");
    // On this path the stored duration also includes any download time, so it is not comparable
    // with the one from load().
    const double elapsed = secondsSince(start);
    logger().info("Sortformer models loaded from HuggingFace in " + twoDecimals(elapsed) + "s");
    return SortformerModels(config, std::move(it->second), elapsed);
}

// All or nothing: one absent or unreadable key gives an empty result, so a caller never sees a
// partly filled set of sizes.
std::optional<SortformerModels::EmbeddedConfig> SortformerModels::embeddedConfig() const {
    const auto& metadata = mainModel_.modelDescription().metadata;
    int values[5];
    // The order must match the fields of EmbeddedConfig, because the values are passed on by
    // position. Swapping two keys would still compile and silently exchange two sizes.
    const char* keys[5] = {"chunk_len", "chunk_left_context", "chunk_right_context", "fifo_len", "spkcache_len"};
    for (int i = 0; i < 5; ++i) {
        auto it = metadata.find(keys[i]);
        if (it == metadata.end()) return std::nullopt;
        const auto v = wholeNumber(it->second);
        // Sizes are Int; a value beyond it cannot describe a model that loads.
        if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return std::nullopt;
        values[i] = static_cast<int>(*v);
    }
    return EmbeddedConfig{values[0], values[1], values[2], values[3], values[4]};
}

SortformerModels::MainModelOutput SortformerModels::runMainModel(std::span<const float> chunk, int chunkLength,
                                                                 std::span<const float> spkcache, int spkcacheLength,
                                                                 std::span<const float> fifo, int fifoLength,
                                                                 const SortformerConfig&) const {
    auto& o = *memoryOptimizer_;
    fill(o, chunkArray_, chunk);
    fill(o, fifoArray_, fifo);
    fill(o, spkcacheArray_, spkcache);
    // A negative length throws after the arrays were written. That leaves no lasting state, since
    // the next call fills all six again before predicting.
    setLength(chunkLengthArray_, chunkLength);
    setLength(fifoLengthArray_, fifoLength);
    setLength(spkcacheLengthArray_, spkcacheLength);

    // The keys are the model's input names, so they have to change together with the exported
    // model.
    const ml::MLDictionaryFeatureProvider input({
        {"chunk", chunkArray_},
        {"chunk_lengths", chunkLengthArray_},
        {"spkcache", spkcacheArray_},
        {"spkcache_lengths", spkcacheLengthArray_},
        {"fifo", fifoArray_},
        {"fifo_lengths", fifoLengthArray_},
    });
    const auto out = mainModel_.prediction(input);

    MainModelOutput result;
    // Outputs are looked up under the name with the "_out" suffix first, then without it, so
    // models exported with either naming work.
    auto preds = floatOutput(out, "speaker_preds_out");
    if (!preds) preds = floatOutput(out, "speaker_preds");
    if (!preds) throw SortformerError::inferenceFailed("Missing speaker_preds or speaker_preds_out");
    result.predictions = preds->toFloats();

    auto lengths = typedOutput(out, "chunk_pre_encoder_lengths_out", MLMultiArrayDataType::Int32);
    // An array without elements also triggers the second lookup, because element 0 is read below.
    if (!lengths || lengths->count() < 1) lengths = typedOutput(out, "chunk_pre_encoder_lengths", MLMultiArrayDataType::Int32);
    if (!lengths || lengths->count() < 1)
        throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out");
    result.chunkLength = static_cast<int>((*lengths)[0]);

    auto embs = floatOutput(out, "chunk_pre_encoder_embs_out");
    if (!embs) embs = floatOutput(out, "chunk_pre_encoder_embs");
    // The embeddings are required like the other outputs: streaming needs them to extend the FIFO
    // and the speaker cache.
    if (embs) {
        result.chunkEmbeddings = embs->toFloats();  // Float16 widened element by element
    } else {
        throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_embs_out");
    }
    return result;
}

std::optional<ml::MLMultiArray> SortformerModels::floatOutput(const ml::MLDictionaryFeatureProvider& outputs,
                                                              const std::string& name) {
    // Tries Float32 first and falls back to Float16. Callers get the array in its own type and
    // convert it with toFloats().
    auto a = typedOutput(outputs, name, MLMultiArrayDataType::Float32);
    return a ? a : typedOutput(outputs, name, MLMultiArrayDataType::Float16);
}

ml::MLComputeUnits SortformerModels::recommendedComputeUnits(const SortformerConfig& config,
                                                             std::optional<std::uint64_t> physicalMemory) {
    using V = ModelNames::Sortformer::Variant;
    // The test for a present variant comes first, so the dereferences here and further down are
    // reached only when there is one.
    const bool highContext =
        config.modelVariant && (*config.modelVariant == V::highContextV2 || *config.modelVariant == V::highContextV2_1);
    if (!highContext || config.precision != ModelNames::Sortformer::ModelPrecision::fp16) return ml::MLComputeUnits::all;
    const std::uint64_t bytes = physicalMemory.value_or(SystemInfo::currentHostFacts().physicalMemory);
    // Divides by 2^30: 6442450944 bytes give 6.0 and lead to CPU only, while 8589934592 bytes give
    // exactly 8.0 and keep all units.
    const double gib = static_cast<double>(bytes) / 1073741824.0;
    if (gib >= 8.0) return ml::MLComputeUnits::all;
    const char* caseName = *config.modelVariant == V::highContextV2 ? "highContextV2" : "highContextV2_1";
    logger().warning(std::string("Loading large fp16 ") + caseName + " head on a " +
                     platform::system::formatPrintf("%.1f", gib) +
                     "GB device with .cpuOnly to avoid the multi-minute ANE compile hang (issue #726). Use "
                     "SortformerConfig.precision = .palettized for an ANE-friendly ~330MB build, or pass computeUnits "
                     "explicitly to override.");
    return ml::MLComputeUnits::cpuOnly;
}

ml::MLModelConfiguration SortformerModels::defaultConfiguration() {
    ml::MLModelConfiguration c;
    c.allowLowPrecisionAccumulationOnGPU = true;
    // Only the presence of the variable counts; "CI" set to an empty value or to "false" also
    // selects CPU and Neural Engine.
    c.computeUnits = std::getenv("CI") != nullptr ? ml::MLComputeUnits::cpuAndNeuralEngine : ml::MLComputeUnits::all;
    return c;
}

}  // namespace zuruduve
