/*
 * Transcribes audio with an encoder model and a decoder model whose key and value caches are
 * passed in and out at each step. A window of samples becomes a mel matrix of fixed width, then
 * encoder states, then token ids chosen greedily one step at a time, and finally text. Long audio
 * is cut into overlapping windows whose token streams are joined before the text is made. Models
 * come from loadModels(), which must run first; the transcribe calls are const and keep their
 * working state in local variables.
 */
#include "zuruduve/ASR/Cohere/CoherePipeline.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/accel/Half.hpp"
#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/system/JsonReader.hpp"
#include "zuruduve/ASR/Cohere/CohereAsrError.hpp"
#include "zuruduve/ASR/Shared/WholeClipModelFiles.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/MLModelConfigurationUtils.hpp"

namespace zuruduve {

namespace fs = std::filesystem;
using ml::MLMultiArray;
using ml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

namespace {

// A full window of 560000 samples at a hop of 160 gives 3500 mel frames; the encoder's 438 frames
// are 3500 / 8 = 437.5 rounded up.
constexpr int kMelFrames = 3500;
constexpr int kEncoderFrames = 438;
// Has to be representable in half precision, whose largest finite magnitude is 65504, because
// masks may be Float16. kBanned is written only to Float32 logits and can be far larger.
constexpr float kMasked = -10000.0f;
constexpr float kBanned = -1e9f;
// How many tokens at the end of one stream and the start of the next are searched for the overlap.
constexpr int kMergeWindowTokens = 32;
// A shorter common run is taken as chance and removes nothing.
constexpr int kMergeMinMatch = 4;
constexpr std::size_t kHopSamples = 480000;  // 30 s between window starts

const AppLogger& logger() {
    static const AppLogger log("CoherePipeline");
    return log;
}

double secondsBetween(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// UTF-8 of the bytes, each maximal ill-formed subpart as one U+FFFD.
void appendDecodedBytes(std::string& text, const std::string& bytes) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    // U8_NEXT indexes with 32-bit integers, so the length is capped to that range.
    const auto n = static_cast<std::int32_t>(std::min<std::size_t>(bytes.size(), std::numeric_limits<std::int32_t>::max()));
    std::int32_t i = 0;
    while (i < n) {
        const std::int32_t start = i;
        UChar32 c;
        // Moves i past one character or one ill-formed part and sets c negative for the latter, so
        // start to i is exactly the span to copy or replace.
        U8_NEXT(s, i, n, c);
        if (c < 0)
            text += "\xEF\xBF\xBD";
        else
            text.append(bytes, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
}

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Writes elements from `from` to the end and leaves the earlier ones as they are; the callers rely
// on those being zero in a new array. The typed fills need contiguous storage, and other layouts
// or types go element by element.
void fillMask(const MLMultiArray& mask, std::int64_t from, float value) {
    const std::int64_t count = mask.count();
    if (from >= count) return;
    if (mask.dataType() == MLMultiArrayDataType::Float16 && mask.isContiguous()) {
        auto* p = static_cast<std::uint16_t*>(mask.dataPointer());
        std::fill(p + from, p + count, platform::accel::floatToHalf(value));
    } else if (mask.dataType() == MLMultiArrayDataType::Float32 && mask.isContiguous()) {
        auto* p = static_cast<float*>(mask.dataPointer());
        std::fill(p + from, p + count, value);
    } else {
        for (std::int64_t i = from; i < count; ++i) mask.setValue(i, value);
    }
}

}  // namespace

std::string CoherePipeline::compiledFileName(DecoderVariant variant) {
    return variant == DecoderVariant::v2 ? "cohere_decoder_cache_external_v2.mlmodelc"
                                         : "cohere_decoder_cache_external.mlmodelc";
}

// v2 takes a mask of fixed length that is uncovered step by step; v1 takes one that grows with
// each step.
bool CoherePipeline::usesStaticSelfMask(DecoderVariant variant) noexcept { return variant == DecoderVariant::v2; }

std::string CoherePipeline::caseName(DecoderVariant variant) { return variant == DecoderVariant::v2 ? "v2" : "v1"; }

CoherePipeline::CoherePipeline(CohereMelSpectrogram mel) : melExtractor_(std::move(mel)) {}

// MARK: loading

CoherePipeline::LoadedModels CoherePipeline::loadModels(const fs::path& encoderDir, const fs::path& decoderDir,
                                                        const fs::path& vocabDir, DecoderVariant decoderVariant,
                                                        ml::MLComputeUnits computeUnits) {
    const auto configuration = MLModelConfigurationUtils::defaultConfiguration(computeUnits);
    const fs::path encoderPath = encoderDir / "cohere_encoder.mlmodelc";
    const fs::path decoderPath = decoderDir / compiledFileName(decoderVariant);
    std::error_code ec;
    // Checked before either model is loaded, so a wrong variant or directory fails early and with
    // the variant named. The error_code overload makes a failed file query count as not found
    // instead of throwing.
    if (!fs::exists(decoderPath, ec))
        throw CohereAsrError::modelNotFound("Decoder not found at " + decoderPath.string() +
                                            " (variant: " + caseName(decoderVariant) + ").");
    logger().info("Loading encoder from " + encoderPath.string());
    ml::MLModel encoder = ml::MLModel::load(encoderPath, configuration);
    logger().info("Loading decoder from " + decoderPath.string());
    ml::MLModel decoder = ml::MLModel::load(decoderPath, configuration);
    // Decoding passes the caches by name, so a decoder without the first of these inputs is
    // rejected here rather than at its first step.
    if (!decoder.modelDescription().input("k_cache_0"))
        throw CohereAsrError::decodingFailed("Decoder at " + decoderPath.string() +
                                             " is not cache-external (missing k_cache_0).");
    auto vocabulary = loadVocabulary(vocabDir);
    return {std::move(encoder), std::move(decoder), std::move(vocabulary), decoderVariant};
}

std::map<int, std::string> CoherePipeline::loadVocabulary(const fs::path& vocabDir) {
    const std::string bytes = WholeClipModelFiles::readVocabularyFile(vocabDir);
    const nlohmann::json document = platform::system::JsonReader::parse(bytes, false);
    // The parse reports malformed text through a discarded document, which is kept apart from
    // valid JSON of the wrong shape, handled below.
    if (document.is_discarded()) throw Error("The data couldn't be read because it isn't in the correct format.");
    auto vocabulary = WholeClipModelFiles::piecesByDecimalKey(document);
    if (!vocabulary) throw CohereAsrError::modelNotFound("Invalid vocab.json format");
    logger().info("Loaded vocabulary with " + std::to_string(vocabulary->size()) + " tokens");
    // Moves the map out of the optional, avoiding a copy of the whole vocabulary.
    return std::move(*vocabulary);
}

// MARK: transcription

CoherePipeline::TranscriptionResult CoherePipeline::transcribe(std::span<const float> audio, const LoadedModels& models,
                                                               CohereAsrConfig::Language language, int maxNewTokens,
                                                               float repetitionPenalty, int noRepeatNgram) const {
    // Handles one window only: mel frames beyond 3500 are cut off, so audio longer than 35 s needs
    // transcribeLong().
    const auto start = Clock::now();
    WindowIds window = transcribeWindow(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram);
    TranscriptionResult result;
    // The text has to be made before the ids are moved into the result.
    result.text = convertTokensToText(window.ids, models.vocabulary);
    result.tokenIds = std::move(window.ids);
    result.encoderSeconds = window.encoderSeconds;
    result.decoderSeconds = window.decoderSeconds;
    result.totalSeconds = secondsBetween(start, Clock::now());
    return result;
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribeLong(std::span<const float> audio,
                                                                   const LoadedModels& models,
                                                                   CohereAsrConfig::Language language,
                                                                   int maxNewTokens, float repetitionPenalty,
                                                                   int noRepeatNgram) const {
    const std::size_t n = audio.size();
    const auto windowSamples = static_cast<std::size_t>(CohereAsrConfig::maxSamples);
    // Audio that fits one window needs no merging; exactly 560000 samples still take this path.
    if (n <= windowSamples) return transcribe(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram);

    const auto start = Clock::now();
    TranscriptionResult result;
    std::vector<int> merged;
    // Windows start 30 s apart and last up to 35 s, so neighbours share 5 s. For 1200000 samples
    // they cover 0 to 560000, 480000 to 1040000 and 960000 to 1200000.
    for (std::size_t begin = 0;; begin += kHopSamples) {
        WindowIds window = transcribeWindow(audio.subspan(begin, std::min(windowSamples, n - begin)), models, language,
                                            maxNewTokens, repetitionPenalty, noRepeatNgram);
        merged = mergeTokenStreams(merged, window.ids, kMergeWindowTokens, kMergeMinMatch);
        result.encoderSeconds += window.encoderSeconds;
        result.decoderSeconds += window.decoderSeconds;
        // Stops at the first window that reaches the end. If it does not stop, more than 80000
        // samples remain past the next start, so no window is empty.
        if (begin + windowSamples >= n) break;
    }
    // Converted once from the merged ids, so tokens dropped as overlap never reach the text, and a
    // character split into byte tokens across a join can still be put together.
    result.text = convertTokensToText(merged, models.vocabulary);
    result.tokenIds = std::move(merged);
    result.totalSeconds = secondsBetween(start, Clock::now());
    return result;
}

CoherePipeline::WindowIds CoherePipeline::transcribeWindow(std::span<const float> audio, const LoadedModels& models,
                                                           CohereAsrConfig::Language language, int maxNewTokens,
                                                           float repetitionPenalty, int noRepeatNgram) const {
    // A negative limit would leave the step count below the prompt, and the
    // loop would run until the model happened to end it.
    if (maxNewTokens < 0) throw CohereAsrError::invalidInput("maxNewTokens must be 0 or more");
    auto computed = melExtractor_.compute(audio);
    // The encoder input has a fixed width, so short audio is filled up with zero frames while
    // featureLength keeps the real count.
    const auto fitted = CohereMelSpectrogram::padOrTruncate(std::move(computed.mel), computed.validFrames, kMelFrames);
    // Happens when the audio is shorter than one hop, such as 159 samples at a hop of 160.
    if (fitted.featureLength < 1) throw CohereAsrError::invalidInput("Audio too short to extract mel features");
    // runEncoder() reads this many rows without a check of its own. Extra rows are tolerated and
    // ignored.
    if (fitted.mel.size() < static_cast<std::size_t>(CohereAsrConfig::numMelBins))
        throw CohereAsrError::invalidInput("The mel front end gives " + std::to_string(fitted.mel.size()) +
                                           " bins; the encoder needs " + std::to_string(CohereAsrConfig::numMelBins));

    WindowIds out;
    const auto encoderStart = Clock::now();
    const EncoderOutput encoded = runEncoder(fitted.mel, fitted.featureLength, models.encoder);
    const auto encoderEnd = Clock::now();
    // The decoder gets the count of encoder frames that carry audio, so it can mask those that
    // come from padding.
    out.ids = decodeCacheExternal(encoded.hidden, encoded.encoderValidFrames, language, maxNewTokens,
                                  repetitionPenalty, noRepeatNgram, models.decoder,
                                  usesStaticSelfMask(models.decoderVariant));
    out.encoderSeconds = secondsBetween(encoderStart, encoderEnd);
    out.decoderSeconds = secondsBetween(encoderEnd, Clock::now());
    return out;
}

CoherePipeline::EncoderOutput CoherePipeline::runEncoder(const std::vector<std::vector<float>>& paddedMel,
                                                         int featureLength, const ml::MLModel& encoder) {
    const auto bins = static_cast<std::size_t>(CohereAsrConfig::numMelBins);
    MLMultiArray features({1, static_cast<std::int64_t>(bins), kMelFrames}, MLMultiArrayDataType::Float32);
    auto* dst = static_cast<float*>(features.dataPointer());
    for (std::size_t i = 0; i < bins; ++i) {
        const auto& row = paddedMel[i];
        // Bin i starts at offset i * 3500 in the 1 x 128 x 3500 array. The copy is bounded by both
        // the row and the slot, so a row cannot spill into the next bin.
        std::memcpy(dst + i * kMelFrames, row.data(), std::min<std::size_t>(row.size(), kMelFrames) * sizeof(float));
    }
    const auto result = encoder.prediction(ml::MLDictionaryFeatureProvider(
        {{"input_features", features}, {"feature_length", WholeClipModelFiles::int32Scalar(featureLength)}}));
    auto hidden = result.multiArray("hidden_states");
    // Without a frame dimension there is nothing to attend to.
    if (!hidden || hidden->shape().size() < 2 || hidden->shape()[1] < 1)
        throw CohereAsrError::encodingFailed("Encoder output missing 'hidden_states'");
    // The second dimension is time. The length actually returned is used, and it caps the valid
    // count below.
    const std::int64_t frames = hidden->shape()[1];
    return {*hidden, encoderValidFrames(featureLength, frames, kMelFrames, kEncoderFrames)};
}

// Scales mel frames to encoder frames and rounds up, so a partly filled last frame counts: 1000 *
// 438 / 3500 = 125.14 gives 126. The result is capped at the real sequence length and is at least
// 1, so the decoder has something to attend to.
int CoherePipeline::encoderValidFrames(int featureLength, std::int64_t encoderSeqLen, int melFrames, int encoderFrames) {
    const double scaled = std::ceil(static_cast<double>(featureLength) * encoderFrames / static_cast<double>(melFrames));
    const double capped = std::min(static_cast<double>(encoderSeqLen), scaled);
    return static_cast<int>(std::max(1.0, capped));
}

// MARK: decoding

ml::MLMultiArrayDataType CoherePipeline::cacheDataType(const ml::MLModel& decoder) {
    // The first cache input stands for the others: its element type is used for the caches and for
    // both attention masks.
    const auto* input = decoder.modelDescription().input("k_cache_0");
    if (input && input->type == ml::MLFeatureType::multiArray && input->multiArrayConstraint)
        return input->multiArrayConstraint->dataType;
    // Used when the model description gives no array constraint for that input.
    return MLMultiArrayDataType::Float16;
}

// Zero lets a position be attended to and -10000 suppresses it. With 438 encoder frames and 126
// valid ones, positions 0 to 125 stay 0 and 126 to 437 are masked. The valid count is clamped to
// the mask's length.
MLMultiArray CoherePipeline::buildCrossAttentionMask(std::int64_t encoderSeqLen, std::int64_t encoderValid,
                                                     MLMultiArrayDataType dtype) {
    MLMultiArray mask({1, 1, 1, std::max<std::int64_t>(encoderSeqLen, 0)}, dtype);
    fillMask(mask, std::max<std::int64_t>(std::min(encoderSeqLen, encoderValid), 0), kMasked);
    return mask;
}

// At step t the positions 0 to t are visible. The static form is 108 wide with the later positions
// masked; the growing form is t + 1 wide and needs no masked entries.
MLMultiArray CoherePipeline::buildSelfAttentionMask(int step, bool useStatic, MLMultiArrayDataType dtype) {
    const std::int64_t visible = std::max(step, 0) + std::int64_t{1};
    if (!useStatic) return MLMultiArray({1, 1, 1, visible}, dtype);
    MLMultiArray mask({1, 1, 1, CohereAsrConfig::maxSeqLen}, dtype);
    fillMask(mask, visible, kMasked);
    return mask;
}

// Flattens the scores to Float32 whatever type the model returns. The output vector is passed in
// so that the decoding loop can reuse its memory.
void CoherePipeline::copyLogitsFloat32(const MLMultiArray& logits, std::vector<float>& out) {
    const auto count = static_cast<std::size_t>(logits.count());
    out.resize(count);
    if (logits.isContiguous() && logits.dataType() == MLMultiArrayDataType::Float16)
        platform::accel::halfToFloat(static_cast<const std::uint16_t*>(logits.dataPointer()), out.data(), count);
    else if (logits.isContiguous() && logits.dataType() == MLMultiArrayDataType::Float32)
        std::memcpy(out.data(), logits.dataPointer(), count * sizeof(float));
    else
        for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(logits.value(static_cast<std::int64_t>(i)));
}

std::vector<float> CoherePipeline::copyLogitsFloat32(const MLMultiArray& logits) {
    std::vector<float> out;
    copyLogitsFloat32(logits, out);
    return out;
}

// A penalty above 1 has to lower a score of either sign, so positive scores are divided and
// negative ones multiplied: with 1.2, 2.4 becomes 2.0 and -2.4 becomes -2.88. A penalty of 1
// changes nothing.
void CoherePipeline::applyRepetitionPenalty(std::span<float> logits, std::span<const int> history, float penalty) {
    if (penalty == 1.0f || history.empty()) return;
    const auto size = static_cast<std::int64_t>(logits.size());
    for (std::size_t i = 0; i < history.size(); ++i) {
        const int id = history[i];
        // Ids outside the score range are skipped, since they would index past the logits.
        if (id < 0 || id >= size) continue;
        if (std::find(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(i), id) !=
            history.begin() + static_cast<std::ptrdiff_t>(i))
            continue;  // penalised once
        float& v = logits[static_cast<std::size_t>(id)];
        v = v >= 0.0f ? v / penalty : v * penalty;
    }
}

// Takes the last n - 1 tokens of the history as a key and bans each token that followed the same
// key earlier. For n = 3 and history 5 6 7 5 6 the key is 5 6, found at the start, so 7 is banned.
void CoherePipeline::applyNoRepeatNgram(std::span<float> logits, std::span<const int> history, int n) {
    const auto L = static_cast<std::int64_t>(history.size());
    // n below 1 switches the rule off, and a history shorter than the key has nothing to compare.
    if (n < 1 || L < static_cast<std::int64_t>(n) - 1) return;
    const auto size = static_cast<std::int64_t>(logits.size());
    const auto ban = [&](int id) {
        if (id >= 0 && id < size) logits[static_cast<std::size_t>(id)] = kBanned;
    };
    // The key would be empty, so each token in the history is banned outright.
    if (n == 1) {
        for (int id : history) ban(id);
        return;
    }
    const std::int64_t keyLength = n - 1;
    const int* key = history.data() + (L - keyLength);
    for (std::int64_t i = 0; i + n <= L; ++i)
        if (std::equal(key, key + keyLength, history.data() + i)) ban(history[static_cast<std::size_t>(i + keyLength)]);
}

// Runs the decoder one token at a time, first through the prompt and then on its own choices. The
// caches, the mask and the position advance together, so each step depends on the one before.
std::vector<int> CoherePipeline::decodeCacheExternal(const MLMultiArray& encoderHidden, int encoderValidFrames,
                                                     CohereAsrConfig::Language language, int maxNewTokens,
                                                     float repetitionPenalty, int noRepeatNgram,
                                                     const ml::MLModel& decoder, bool useStaticSelfMask) {
    constexpr int layers = CohereAsrConfig::numDecoderLayers;
    const MLMultiArrayDataType dtype = cacheDataType(decoder);
    const std::vector<std::int64_t> cacheShape = {1, CohereAsrConfig::numDecoderHeads, CohereAsrConfig::maxSeqLen,
                                                  CohereAsrConfig::headDim};
    std::array<std::string, 2 * layers> cacheNames, outputNames;
    // Key caches take slots 0 to 7 and value caches 8 to 15, so layer i owns slots i and 8 + i.
    // The output names follow the same order.
    for (int i = 0; i < layers; ++i) {
        cacheNames[i] = "k_cache_" + std::to_string(i);
        cacheNames[layers + i] = "v_cache_" + std::to_string(i);
    }
    for (std::size_t c = 0; c < cacheNames.size(); ++c) outputNames[c] = cacheNames[c] + "_out";

    MLMultiArray inputId({1, 1}, MLMultiArrayDataType::Int32);
    MLMultiArray positionId({1, 1}, MLMultiArrayDataType::Int32);
    // The loop writes token and position through these pointers without setting the two inputs
    // again, so the arrays in the provider must share this storage.
    auto* idValue = static_cast<std::int32_t*>(inputId.dataPointer());
    auto* positionValue = static_cast<std::int32_t*>(positionId.dataPointer());
    ml::MLDictionaryFeatureProvider inputs;
    inputs.set("input_id", inputId);
    inputs.set("position_id", positionId);
    inputs.set("encoder_hidden_states", encoderHidden);
    inputs.set("cross_attention_mask", buildCrossAttentionMask(encoderHidden.shape()[1], encoderValidFrames, dtype));
    for (const auto& name : cacheNames) inputs.set(name, MLMultiArray(cacheShape, dtype));  // zero-filled
    // The v2 mask is updated in place: step t uncovers position t.
    std::optional<MLMultiArray> staticMask;
    if (useStaticSelfMask) staticMask = buildSelfAttentionMask(0, true, dtype);

    const auto prompt = language.promptSequence();
    constexpr auto promptLength = static_cast<std::int64_t>(CohereAsrConfig::Language::promptLength);
    // The sum is taken in 64 bits, so a huge maxNewTokens cannot overflow. The cap of 108 keeps t
    // inside the caches and the static mask.
    const std::int64_t stepLimit =
        std::min<std::int64_t>(promptLength + maxNewTokens, CohereAsrConfig::maxSeqLen);

    // Outputs alternate between two result sets: the caches of one step are
    // the next step's inputs as they are, and the set they came from is
    // rewritten in place two steps later.
    std::array<ml::MLDictionaryFeatureProvider, 2> results;
    std::vector<float> logits;
    std::vector<int> history, generated;
    history.reserve(static_cast<std::size_t>(stepLimit));
    int token = prompt[0];
    for (std::int64_t t = 0; t < stepLimit; ++t) {
        *idValue = token;
        *positionValue = static_cast<std::int32_t>(t);
        if (staticMask) {
            // Step 0 is skipped because the mask was built with position 0 already visible.
            if (t > 0) staticMask->setValue(t, 0.0);
            inputs.set("attention_mask", *staticMask);
        } else {
            inputs.set("attention_mask", buildSelfAttentionMask(static_cast<int>(t), false, dtype));
        }
        // The inputs still hold the caches produced by step t - 1, which live in the other set, so
        // this step does not overwrite what it reads.
        auto& result = results[static_cast<std::size_t>(t % 2)];
        decoder.predict(inputs, {}, result);

        const auto logitsArray = result.multiArray("logits");
        if (!logitsArray || logitsArray->count() < 1)
            throw CohereAsrError::decodingFailed("Decoder output missing 'logits'");
        copyLogitsFloat32(*logitsArray, logits);
        applyRepetitionPenalty(logits, history, repetitionPenalty);
        applyNoRepeatNgram(logits, history, noRepeatNgram);
        history.push_back(token);

        // Picks the highest score. The strict comparison gives ties to the lowest id and never
        // selects NaN; if no score beats minus infinity, id 0 remains.
        int best = 0;
        float bestScore = -std::numeric_limits<float>::infinity();
        for (std::size_t k = 0; k < logits.size(); ++k)
            if (logits[k] > bestScore) {
                bestScore = logits[k];
                best = static_cast<int>(k);
            }
        // The prompt has 10 tokens, so the step at t = 9 feeds the last of them and is the first
        // whose choice is new text. Earlier choices are ignored.
        if (t >= promptLength - 1) {
            // The end token stops the loop before it is stored, so it is not among the returned
            // ids.
            if (best == CohereAsrConfig::SpecialTokens::eosToken) break;
            generated.push_back(best);
        }

        // Hands this step's 16 cache outputs to the next step as inputs. A missing one stops
        // decoding, since otherwise that layer would go on with a stale cache.
        for (int i = 0; i < layers; ++i)
            for (const std::size_t c : {static_cast<std::size_t>(i), static_cast<std::size_t>(layers + i)}) {
                const auto value = result.featureValue(outputNames[c]);
                const MLMultiArray* updated = value ? value->multiArrayPointer() : nullptr;
                if (!updated) throw CohereAsrError::decodingFailed("Missing updated cache for layer " + std::to_string(i));
                inputs.set(cacheNames[c], *updated);
            }
        // While the prompt lasts its next token is forced: t = 8 selects prompt[9], and from t = 9
        // on the model's own choice is fed back.
        token = t + 1 < promptLength ? prompt[static_cast<std::size_t>(t + 1)] : best;
    }
    return generated;
}

// MARK: text

std::optional<std::uint8_t> CoherePipeline::parseByteFallback(std::string_view piece) {
    // Accepts exactly six characters, such as <0xE2>, which gives 14 * 16 + 2 = 226. Other pieces
    // are ordinary text.
    if (piece.size() != 6 || piece.substr(0, 3) != "<0x" || piece.back() != '>') return std::nullopt;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    const int hi = digit(piece[3]), lo = digit(piece[4]);
    if (hi < 0 || lo < 0) return std::nullopt;
    return static_cast<std::uint8_t>(hi * 16 + lo);
}

// Joins vocabulary pieces into text. Byte pieces are held back until an ordinary piece or the end,
// because one character may span several tokens: <0xC3> and <0xA9> together form one letter, but
// apart each is ill-formed.
std::string CoherePipeline::convertTokensToText(std::span<const int> ids, const std::map<int, std::string>& vocabulary) {
    if (ids.empty()) return "";
    std::string text, bytes;
    for (const int id : ids) {
        if (id >= CohereAsrConfig::SpecialTokens::unkToken && id <= CohereAsrConfig::SpecialTokens::startToken) continue;
        const auto it = vocabulary.find(id);
        // Unknown ids, empty pieces and control pieces are skipped before the held bytes are
        // flushed, so one of them between two byte tokens does not split a character.
        if (it == vocabulary.end() || it->second.empty() || it->second.starts_with("<|")) continue;
        if (const auto byte = parseByteFallback(it->second)) {
            bytes.push_back(static_cast<char>(*byte));
            continue;
        }
        // Flushed before the piece is added, to keep the order of the tokens.
        appendDecodedBytes(text, bytes);
        bytes.clear();
        text += it->second;
    }
    // The ids may end in byte pieces, which no later piece would flush.
    appendDecodedBytes(text, bytes);
    // U+2581 marks a space in the pieces. It is replaced before the trim, so a marker at either
    // end is removed as well.
    replaceAll(text, "\u2581", " ");
    return WholeClipModelFiles::trimHorizontalWhitespace(text);
}

// Finds the longest run shared by the end of prefix and the start of suffix, then appends suffix
// from just after that run. For 1 2 3 4 5 6 and 9 3 4 5 6 7 the run 3 4 5 6 has length 4, so 9 is
// dropped with it and only 7 is added.
std::vector<int> CoherePipeline::mergeTokenStreams(std::span<const int> prefix, std::span<const int> suffix,
                                                   int windowTokens, int minMatch) {
    std::vector<int> merged(prefix.begin(), prefix.end());
    // With one side empty there is no overlap to search; this is also the path of the first
    // window.
    if (prefix.empty() || suffix.empty()) {
        merged.insert(merged.end(), suffix.begin(), suffix.end());
        return merged;
    }
    const std::size_t window = static_cast<std::size_t>(std::max(windowTokens, 0));
    const auto tail = prefix.subspan(prefix.size() - std::min(window, prefix.size()));
    const auto head = suffix.first(std::min(window, suffix.size()));
    std::size_t best = 0, bestEnd = 0;
    // run(i, j) over the previous tail row, head positions inner.
    std::vector<std::size_t> previous(head.size() + 1, 0), current(head.size() + 1, 0);
    for (std::size_t i = 0; i < tail.size(); ++i) {
        for (std::size_t j = 0; j < head.size(); ++j) {
            // A match extends the run that ended one token earlier in both streams, and a mismatch
            // resets it. Entry 0 stays 0 as the border, so only two rows are needed instead of a
            // full table.
            current[j + 1] = tail[i] == head[j] ? previous[j] + 1 : 0;
            // The strict comparison keeps the run found first among those of equal length.
            if (current[j + 1] > best) {
                best = current[j + 1];
                bestEnd = j + 1;
            }
        }
        std::swap(previous, current);
    }
    // Runs below minMatch skip nothing, so the suffix is then appended whole and an unrecognised
    // overlap stays in twice.
    const std::size_t skip = best >= static_cast<std::size_t>(std::max(minMatch, 0)) && best > 0 ? bestEnd : 0;
    merged.insert(merged.end(), suffix.begin() + static_cast<std::ptrdiff_t>(skip), suffix.end());
    return merged;
}

}  // namespace zuruduve
