/*
 * Turns audio into text by running each window through four models in turn, then merging the token
 * lists and decoding them once at the end. Samples become mel features, the encoder's
 * channel-first output is transposed into frame-first embeddings with a mask of valid frames, and
 * a greedy loop extends the prompt one token at a time. Windows must be handled in order, because
 * each new token list is merged onto the tail of what came before. Encoder and decoder outputs are
 * checked for presence and shape before their storage is read by offset; a failed check throws, so
 * no partial text is returned.
 */
#include "zuruduve/ASR/Canary/CanaryManager.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "platform/accel/Half.hpp"
#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Shared/WholeClipModelFiles.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/AudioConverter.hpp"
#include "zuruduve/Shared/MLMultiArrayExtensions.hpp"

namespace zuruduve {
namespace {

using ml::MLMultiArray;
using ml::MLMultiArrayDataType;

const AppLogger& logger() {
    static const AppLogger log("CanaryManager");
    return log;
}

constexpr std::int64_t kHidden = CanaryConfig::encoderHidden;
constexpr std::int64_t kFrames = CanaryConfig::encoderFrames;

// True when `a` has at least three dimensions, none empty, and at least
// `rows` along dimension 1 and `columns` along dimension 2, so every element
// [0, < rows, < columns, 0...] lies inside it.
bool covers(const MLMultiArray& a, std::int64_t rows, std::int64_t columns) {
    const auto& s = a.shape();
    if (s.size() < 3 || s[1] < rows || s[2] < columns) return false;
    return std::all_of(s.begin(), s.end(), [](std::int64_t d) { return d >= 1; });
}

// The first element as a length; none for an empty array. A value that is
// no count (NaN, an infinity, out of range) is refused: read as 0 it would
// pass for silence.
std::optional<std::int64_t> firstInteger(const MLMultiArray& a, const char* name) {
    if (a.count() < 1) return std::nullopt;
    const auto v = checkedInt32Output(a.value(0));
    if (!v) throw ASRError::processingFailed(std::string("Canary model returned an invalid `") + name + "`");
    return *v;
}

}  // namespace

CanaryManager::CanaryManager(CanaryModels models, std::vector<std::int32_t> prompt)
    : models_(std::move(models)), prompt_(std::move(prompt)) {}

CanaryManager CanaryManager::load(CanaryPrecision precision, DownloadProgressHandler progressHandler) {
    // The same precision has to go to both download and load, since the encoder and decoder file
    // names depend on it.
    const auto folder = CanaryModels::download(precision, false, std::move(progressHandler));
    const auto& p = CanaryConfig::promptEnTranscribePnc;
    return CanaryManager(CanaryModels::load(folder, precision), std::vector<std::int32_t>(p.begin(), p.end()));
}

std::string CanaryManager::transcribe(const std::filesystem::path& audioURL) const {
    const AudioConverter converter;
    const auto samples = converter.resampleAudioFile(audioURL);
    // The span only borrows the samples, so the vector must stay alive until the inner call
    // returns.
    return transcribe(std::span<const float>(samples));
}

std::vector<std::pair<std::size_t, std::size_t>> CanaryManager::windowRanges(std::size_t sampleCount) {
    constexpr std::size_t window = CanaryConfig::maxSamples;
    constexpr std::size_t hop = CanaryConfig::maxSamples - CanaryConfig::chunkOverlapSamples;
    // Empty audio also takes this path and yields the single range {0, 0}, so the models still run
    // once on an empty window.
    if (sampleCount <= window) return {{0, sampleCount}};
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    // The next window starts one hop later, so it repeats the last chunkOverlapSamples of the one
    // before. A further window is added only when the previous one ended short of sampleCount, so
    // even the last window is longer than the overlap and holds at least one new sample. The loop
    // ends only if the overlap is smaller than the window, which keeps the hop above zero.
    for (std::size_t offset = 0;; offset += hop) {
        const std::size_t end = std::min(offset + window, sampleCount);
        ranges.emplace_back(offset, end);
        if (end == sampleCount) break;
    }
    return ranges;
}

std::string CanaryManager::transcribe(std::span<const float> audio) const {
    std::vector<int> tokens;
    // The overlap makes neighbouring windows repeat some words. The merge looks for that repeat in
    // the last 32 tokens so far and the first 32 new ones, and needs a run of at least 4 equal
    // tokens to accept it.
    for (const auto& [begin, end] : windowRanges(audio.size()))
        tokens = mergeTokenStreams(tokens, transcribeWindow(audio.subspan(begin, end - begin)), 32, 4);
    return detokenize(tokens);
}

std::vector<int> CanaryManager::transcribeWindow(std::span<const float> audio) const {
    const auto mel = runPreprocessor(audio);
    const auto encoded = runEncoder(mel.processed, mel.processedLength);
    const auto context = makeDecoderContext(encoded.encoder, encoded.encoderLength);
    return greedyDecode(context.embeddings, context.encoderMask);
}

CanaryManager::Mel CanaryManager::runPreprocessor(std::span<const float> audio) const {
    std::size_t n = audio.size();
    // Ranges from windowRanges never exceed maxSamples, so this cut only matters for a caller that
    // passes a longer span directly.
    if (n > static_cast<std::size_t>(CanaryConfig::maxSamples)) {
        logger().warning("Audio " + std::to_string(n) + " samples > 15 s window; truncating to " +
                         std::to_string(CanaryConfig::maxSamples));
        n = CanaryConfig::maxSamples;
    }
    // The model input has a fixed length, so a short window fills only the first n samples and
    // audio_length tells the model where the real audio stops.
    MLMultiArray signal({1, CanaryConfig::maxSamples}, MLMultiArrayDataType::Float32);
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (n > 0) std::memcpy(signal.dataPointer(), audio.data(), n * sizeof(float));
    const auto out = models_.preprocessor.prediction(ml::MLDictionaryFeatureProvider(
        {{"audio_signal", signal}, {"audio_length", WholeClipModelFiles::int32Scalar(static_cast<std::int64_t>(n))}}));
    auto processed = out.multiArray("processed");
    auto length = out.multiArray("processed_length");
    if (!processed || !length || length->count() < 1)
        throw ASRError::processingFailed("Canary preprocessor produced no `processed`");
    return {*processed, *length};
}

CanaryManager::Encoded CanaryManager::runEncoder(const MLMultiArray& mel, const MLMultiArray& melLength) const {
    // runPreprocessor has already refused an empty length array, so within transcribeWindow the
    // fallback of 0 is not reached.
    const std::int64_t melFrames = firstInteger(melLength, "processed_length").value_or(0);
    const auto out = models_.encoder.prediction(ml::MLDictionaryFeatureProvider(
        {{"features", mel}, {"features_length", WholeClipModelFiles::int32Scalar(melFrames)}}));
    auto encoder = out.multiArray("encoder");
    // Channel-first [1, 1024, frames]; anything smaller cannot be read whole.
    if (!encoder || !covers(*encoder, kHidden, kFrames))
        throw ASRError::processingFailed("Canary encoder produced no `encoder`");
    // A model that gives no encoder_length, or an empty one, is taken to have filled all kFrames
    // frames.
    std::int64_t length = kFrames;
    if (const auto lengths = out.multiArray("encoder_length"))
        if (const auto first = firstInteger(*lengths, "encoder_length")) length = *first;
    return {*encoder, length};
}

CanaryManager::DecoderContext CanaryManager::makeDecoderContext(const MLMultiArray& encoder,
                                                                std::int64_t encoderLength) const {
    MLMultiArray embeddings({1, kFrames, kHidden}, MLMultiArrayDataType::Float32);
    auto* e = static_cast<float*>(embeddings.dataPointer());
    // Offsets are built from the strides rather than the shape, so rows with padding between them
    // are still read correctly. This relies on the check in runEncoder that the array covers
    // kHidden by kFrames.
    const std::int64_t s1 = encoder.strides()[1], s2 = encoder.strides()[2];
    if (encoder.dataType() == MLMultiArrayDataType::Float32) {
        // Channel by channel, so each source row is read in order.
        const auto* src = static_cast<const float*>(encoder.dataPointer());
        // Channel h of frame t moves from t * s2 + h * s1 to t * kHidden + h. With 1024 channels,
        // channel 2 of frame 3 lands at 3 * 1024 + 2 = 3074.
        for (std::int64_t h = 0; h < kHidden; ++h)
            for (std::int64_t t = 0; t < kFrames; ++t) e[t * kHidden + h] = src[t * s2 + h * s1];
    } else {
        const auto read = floatReader(encoder);
        for (std::int64_t h = 0; h < kHidden; ++h)
            for (std::int64_t t = 0; t < kFrames; ++t) e[t * kHidden + h] = read(t * s2 + h * s1);
    }
    MLMultiArray mask({1, kFrames}, MLMultiArrayDataType::Float32);
    // The length comes from the model, so it is clamped before it is used as a fill count: above
    // kFrames it would write past the mask, and 0 or less would leave no frame for the decoder to
    // attend to.
    const std::int64_t valid = std::min(std::max<std::int64_t>(encoderLength, 1), kFrames);
    std::fill_n(static_cast<float*>(mask.dataPointer()), valid, 1.0f);
    return {embeddings, mask};
}

std::int64_t CanaryManager::decoderSequenceLength(const ml::MLModel& decoder) {
    const auto* input = decoder.modelDescription().input("input_ids");
    if (!input || !input->multiArrayConstraint || input->multiArrayConstraint->shape.empty())
        return CanaryConfig::maxDecoderSteps;
    const std::int64_t length = input->multiArrayConstraint->shape.back();
    // The result sizes the arrays in greedyDecode and bounds its loop, so an implausible declared
    // length is replaced here rather than used for allocation.
    return length < 1 || length > CanaryConfig::maxDecoderSequenceLength ? CanaryConfig::maxDecoderSteps : length;
}

std::vector<int> CanaryManager::greedyDecode(const MLMultiArray& embeddings, const MLMultiArray& encoderMask) const {
    const std::int64_t L = decoderSequenceLength(models_.decoder);
    const std::int64_t promptLength = static_cast<std::int64_t>(prompt_.size());
    // A prompt that fills the sequence leaves no position for a new token, so the result is empty
    // rather than an error. L is at least 1, so an empty prompt gets past this test and reaches
    // the throw below.
    if (promptLength >= L) return {};
    // The first step reads the hidden state at the last prompt position.
    if (promptLength == 0) throw ASRError::processingFailed("Canary decoder needs a prompt of at least one token");
    MLMultiArray ids({1, L}, MLMultiArrayDataType::Int32);
    MLMultiArray mask({1, L}, MLMultiArrayDataType::Float32);
    auto* idData = static_cast<std::int32_t*>(ids.dataPointer());
    auto* maskData = static_cast<float*>(mask.dataPointer());
    std::copy(prompt_.begin(), prompt_.end(), idData);
    std::fill_n(maskData, promptLength, 1.0f);
    MLMultiArray hidden({1, kHidden}, MLMultiArrayDataType::Float32);
    auto* h = static_cast<float*>(hidden.dataPointer());

    // The inputs are wrapped once, yet the loop keeps writing through idData, maskData and h. Each
    // prediction sees those writes only because the providers refer to the same storage; copying
    // the arrays here would freeze the input at the prompt.
    const ml::MLDictionaryFeatureProvider decoderInput({{"input_ids", ids},
                                                        {"decoder_mask", mask},
                                                        {"encoder_embeddings", embeddings},
                                                        {"encoder_mask", encoderMask}});
    const ml::MLDictionaryFeatureProvider projectionInput({{"hidden", hidden}});
    ml::MLDictionaryFeatureProvider decoderOutput, projectionOutput;
    std::vector<int> tokens;
    // Position i is the next free slot. With a prompt of 10 tokens and L = 128, the first step
    // reads row 9 and writes slot 10, and at most 118 tokens are produced.
    for (std::int64_t i = promptLength; i < L;) {
        models_.decoder.predict(decoderInput, {}, decoderOutput);
        {
            const auto states = decoderOutput.multiArray("decoder");
            if (!states || !covers(*states, L, kHidden))
                throw ASRError::processingFailed("Canary decoder produced no `decoder`");
            const std::int64_t s1 = states->strides()[1], s2 = states->strides()[2];
            const auto read = floatReader(*states);
            // Row i - 1 belongs to the last token filled in so far, and its hidden state is what
            // predicts the token for slot i.
            for (std::int64_t k = 0; k < kHidden; ++k) h[k] = read((i - 1) * s1 + k * s2);
        }
        models_.projection.predict(projectionInput, {}, projectionOutput);
        int token;
        {
            const auto logits = projectionOutput.multiArray("logits");
            if (!logits) throw ASRError::processingFailed("Canary projection produced no `logits`");
            token = argmax(*logits);
        }
        // The end token stops the loop before it is stored, so it never reaches the merge or the
        // text.
        if (token == CanaryConfig::eosId) break;
        tokens.push_back(token);
        idData[i] = static_cast<std::int32_t>(token);
        // The mask has to grow together with the ids, or the decoder would be told to ignore the
        // token just added.
        maskData[i] = 1.0f;
        ++i;
    }
    return tokens;
}

// The offset counts elements, not bytes, and is not checked against the array's size; callers must
// keep it in range. An element type not listed reads as 0.
float CanaryManager::FloatReader::operator()(std::int64_t offset) const {
    switch (type_) {
        case MLMultiArrayDataType::Float32: return static_cast<const float*>(data_)[offset];
        case MLMultiArrayDataType::Float16:
            return platform::accel::halfToFloat(static_cast<const std::uint16_t*>(data_)[offset]);
        case MLMultiArrayDataType::Float64: return static_cast<float>(static_cast<const double*>(data_)[offset]);
        case MLMultiArrayDataType::Int32: return static_cast<float>(static_cast<const std::int32_t*>(data_)[offset]);
        case MLMultiArrayDataType::Int8: return static_cast<float>(static_cast<const std::int8_t*>(data_)[offset]);
    }
    return 0.0f;
}

int CanaryManager::argmax(const MLMultiArray& logits) {
    const std::int64_t n = logits.count();
    const auto read = floatReader(logits);
    const bool dense = logits.isContiguous();
    std::int64_t best = 0;
    float bestValue = -std::numeric_limits<float>::max();
    for (std::int64_t i = 0; i < n; ++i) {
        // The index i is the token id, so it must follow logical order; a padded array needs
        // storageOffset to find the matching element, while a contiguous one can skip that lookup.
        const float v = read(dense ? i : logits.storageOffset(i));
        if (v > bestValue) {
            bestValue = v;
            best = i;
        }
    }
    return static_cast<int>(std::min<std::int64_t>(best, std::numeric_limits<int>::max()));
}

std::vector<int> CanaryManager::mergeTokenStreams(const std::vector<int>& prefix, const std::vector<int>& suffix,
                                                  int windowTokens, int minMatch) {
    if (prefix.empty()) return suffix;
    if (suffix.empty()) return prefix;
    const std::size_t w = static_cast<std::size_t>(std::max(windowTokens, 0));
    const std::size_t na = std::min(w, prefix.size()), nb = std::min(w, suffix.size());
    // Only the tail of the prefix and the head of the suffix are compared, so a phrase that recurs
    // elsewhere in the transcript cannot be taken for the overlap.
    const int* a = prefix.data() + (prefix.size() - na);
    const int* b = suffix.data();
    // Rolling rows of the longest-common-substring table.
    std::vector<std::size_t> previous(nb + 1, 0), current(nb + 1, 0);
    std::size_t bestLength = 0, bestEnd = 0;
    for (std::size_t i = 1; i <= na; ++i) {
        for (std::size_t j = 1; j <= nb; ++j) {
            // Each cell holds the length of the common run ending at a[i - 1] and b[j - 1]; a
            // mismatch resets it to 0. Column 0 stays 0 in both rows, so a run can start at the
            // first suffix token.
            current[j] = a[i - 1] == b[j - 1] ? previous[j - 1] + 1 : 0;
            // The strict comparison keeps the first of several equally long runs.
            if (current[j] > bestLength) {
                bestLength = current[j];
                bestEnd = j;
            }
        }
        std::swap(previous, current);
    }
    std::vector<int> merged(prefix);
    if (static_cast<std::int64_t>(bestLength) < minMatch) {
        merged.insert(merged.end(), suffix.begin(), suffix.end());
    } else {
        // Suffix tokens up to the end of the run are dropped, including any before it. Prefix 5 6
        // 7 8 9 and suffix 1 6 7 8 9 3 share a run of 4 with bestEnd = 5, giving 5 6 7 8 9 3.
        // Prefix tokens after the run stay: 6 7 8 9 2 with 6 7 8 9 3 gives 6 7 8 9 2 3.
        merged.insert(merged.end(), suffix.begin() + static_cast<std::ptrdiff_t>(bestEnd), suffix.end());
    }
    return merged;
}

std::string CanaryManager::detokenize(const std::vector<int>& tokens, const Tokenizer& tokenizer) {
    static const platform::system::unicode::Regex specialToken("<\\|[^|]*\\|>");
    // Trimming comes last because removing a special token can expose a space: "<|x|> hello" first
    // becomes " hello". The pattern allows no bar inside the token, so one match cannot swallow
    // the text between two of them.
    return platform::system::unicode::trimWhitespace(specialToken.replaceAll(tokenizer.decode(tokens), ""));
}

}  // namespace zuruduve
