// The inference pipeline of AsrManager: preprocessor, encoder and greedy
// decoding of one window, and the empty-decode recovery around it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/system/CancellationToken.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrManagerInstalled.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV2.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"
#include "zuruduve/Shared/MLArrayCache.hpp"
#include "zuruduve/Shared/MLMultiArrayExtensions.hpp"

namespace zuruduve {

namespace {

constexpr std::int64_t kFrame = AsrManager::samplesPerEncoderFrame;
// What a trimmedTail pass cuts from the end: 0.2 s at the 16000 samples per second the recovery
// log divides by.
constexpr std::int64_t kTrimSamples = 3200;
// Two seconds at 16000 samples per second. It is both the shortest audio worth a recovery and the
// floor of a trimmed pass before that is rounded down to whole frames.
constexpr std::int64_t kRecoveryMinimumSamples = 32000;

// A started frame counts as a whole one: one sample more than a frame gives 2, and 0 samples give
// 0.
std::int64_t ceilFrames(std::int64_t samples) {
    return static_cast<std::int64_t>(std::ceil(static_cast<double>(samples) / static_cast<double>(kFrame)));
}

// Saturates instead of wrapping, so a length too large for the Int32 input cannot turn negative.
std::int32_t toInt32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

std::string joinedNames(const std::set<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

// The encoder's inputs by name, from the preprocessor's output or, failing
// that, from the preprocessor's own input.
ml::MLDictionaryFeatureProvider prepareEncoderInput(const ml::MLModel& encoder,
                                                    const ml::MLDictionaryFeatureProvider& preprocessorOutput,
                                                    const ml::MLFeatureProvider& originalInput) {
    const auto& inputs = encoder.modelDescription().inputs;
    bool complete = true;
    for (const auto& in : inputs)
        if (!preprocessorOutput.featureValue(in.name)) complete = false;
    // With nothing missing, the preprocessor's output goes on whole, including features the
    // encoder does not declare. The mixed provider built below holds the declared inputs and no
    // others.
    if (complete) return preprocessorOutput;
    ml::MLDictionaryFeatureProvider out;
    for (const auto& in : inputs) {
        // The preprocessor's output wins when both providers have the name, since it is the later
        // stage; the original input only fills gaps.
        if (auto v = preprocessorOutput.featureValue(in.name)) out.set(in.name, std::move(*v));
        else if (auto o = originalInput.featureValue(in.name)) out.set(in.name, std::move(*o));
        else
            throw ASRError::processingFailed("Missing required encoder input: " + in.name + ". Available inputs: " +
                                             joinedNames(preprocessorOutput.featureNames()) + ", " +
                                             "fallback inputs: " + joinedNames(originalInput.featureNames()));
    }
    return out;
}

std::string formatSeconds(double seconds) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", seconds);
    return buf;
}

}  // namespace

// The order is a ranking, because executeMLInferenceWithTimings stops at the first credible
// result. Both full-length policies come before any that gives up audio at the end. The plain
// policy is absent, as the first pass has already run with it. The array is static, so the
// returned reference stays valid.
const std::array<InferenceLengthPolicy, 5>& AsrManager::emptyDecodeRecoveryPolicies() {
    static constexpr std::array<InferenceLengthPolicy, 5> order{
        InferenceLengthPolicy(InferenceLengthPolicy::encoderFull),
        InferenceLengthPolicy(InferenceLengthPolicy::preprocessorFull),
        InferenceLengthPolicy(InferenceLengthPolicy::trimmedTail),
        InferenceLengthPolicy(InferenceLengthPolicy::encoderFull | InferenceLengthPolicy::trimmedTail),
        InferenceLengthPolicy(InferenceLengthPolicy::preprocessorFull | InferenceLengthPolicy::trimmedTail)};
    return order;
}

// Returns a copy of the samples and the length to declare for it. The copy is zero-padded to the
// next whole encoder frame if alignment is allowed and the padded length still fits
// maxModelSamples; otherwise it keeps its own length. Empty input is already aligned and comes
// back empty.
std::pair<std::vector<float>, std::int64_t> AsrManager::frameAlignedAudio(std::span<const float> samples,
                                                                           bool allowAlignment) {
    const auto n = static_cast<std::int64_t>(samples.size());
    const std::int64_t aligned = ceilFrames(n) * kFrame;
    std::vector<float> out(samples.begin(), samples.end());
    if (allowAlignment && n < aligned && aligned <= maxModelSamples) {
        out.resize(static_cast<std::size_t>(aligned), 0.0f);
        return {std::move(out), aligned};
    }
    return {std::move(out), n};
}

ml::MLDictionaryFeatureProvider AsrManager::createFeatureProvider(
    const std::vector<std::pair<std::string, ml::MLMultiArray>>& features) {
    ml::MLDictionaryFeatureProvider provider;
    for (const auto& [name, array] : features) provider.set(name, ml::MLFeatureValue(array));
    return provider;
}

// Builds the two named inputs of the preprocessor. A given actualLength may be shorter than the
// samples, which marks the rest of the window as padding; without one the full sample count is
// declared.
ml::MLDictionaryFeatureProvider AsrManager::preparePreprocessorInput(std::span<const float> samples,
                                                                     std::optional<std::int64_t> actualLength) const {
    const auto n = static_cast<std::int64_t>(samples.size());
    // Pooled arrays keep their old contents; every element is overwritten here.
    ml::MLMultiArray audio = sharedMLArrayCache().getArray({1, n}, ml::MLMultiArrayDataType::Float32);
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n > 0) std::memcpy(audio.dataPointer(), samples.data(), samples.size() * sizeof(float));
    ml::MLMultiArray length({1}, ml::MLMultiArrayDataType::Int32);
    static_cast<std::int32_t*>(length.dataPointer())[0] = toInt32(actualLength.value_or(n));
    return createFeatureProvider({{"audio_signal", audio}, {"audio_length", length}});
}

// Copies every feature and then replaces mel_length with the third dimension of mel, so all mel
// frames count as valid. A mel of shape {1, 128, 1500} would be declared as 1500 whatever the
// preprocessor reported. If either feature is missing or mel does not have three dimensions, the
// copy is returned unchanged.
ml::MLDictionaryFeatureProvider AsrManager::declaringFullMelLength(const ml::MLFeatureProvider& provider) {
    ml::MLDictionaryFeatureProvider out;
    for (const auto& name : provider.featureNames())
        if (auto v = provider.featureValue(name)) out.set(name, std::move(*v));
    const auto mel = out.multiArray("mel");
    const auto melLength = out.multiArray("mel_length");
    if (!mel || mel->shape().size() != 3 || !melLength) return out;
    // A new array of the same shape and type, so nothing is written into the one obtained from the
    // provider.
    ml::MLMultiArray full(melLength->shape(), melLength->dataType());
    full.setValue(0, static_cast<double>(mel->shape()[2]));
    out.set("mel_length", ml::MLFeatureValue(full));
    return out;
}

bool AsrManager::shouldRecoverEmptyDecode(std::span<const float> samples, std::int64_t actualLength) {
    const std::int64_t n = std::min(static_cast<std::int64_t>(samples.size()), actualLength);
    // Also keeps the division below away from a zero or negative count.
    if (n < kRecoveryMinimumSamples) return false;
    double sum = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        const float v = samples[static_cast<std::size_t>(i)];
        sum += static_cast<double>(v * v);
    }
    return std::sqrt(sum / static_cast<double>(n)) >= static_cast<double>(0.003f);
}

bool AsrManager::recoveryIsCredible(const TdtHypothesis& hypothesis) {
    if (hypothesis.ySequence.size() < 2 || hypothesis.tokenConfidences.empty()) return false;
    float sum = 0;
    for (float c : hypothesis.tokenConfidences) sum += c;
    return sum / static_cast<float>(hypothesis.tokenConfidences.size()) >= 0.7f;
}

// Runs the window once with the plain length policy and, if a v3 model finds nothing in audio that
// is long and loud enough, again with each recovery policy until one is credible. The caller's
// decoderState ends up matching the result returned: as the accepted retry left it, or as the
// first pass left it.
AsrManager::InferenceResult AsrManager::executeMLInferenceWithTimings(
    std::span<const float> samples, std::optional<std::int64_t> originalLength,
    std::optional<std::int64_t> actualAudioFrames, TdtDecoderState& decoderState, std::int64_t contextFrameAdjustment,
    bool isLastChunk, std::int64_t globalFrameOffset, std::optional<Language> language,
    std::optional<std::int64_t> emitTokensAfterGlobalFrame, std::optional<std::int64_t> initialTimeIndexOverride) {
    // One snapshot serves the first pass and all retries, so they run on the same models even if
    // others are installed meanwhile.
    const auto installed = snapshot();
    const std::int64_t L = originalLength.value_or(static_cast<std::int64_t>(samples.size()));

    std::optional<TdtDecoderState> entry;
    // Must be copied before the first pass, which works on the caller's state directly. The
    // version is tested first, so other models are spared the scan over the samples.
    if (installed->models && installed->models->version.isV3Family() && shouldRecoverEmptyDecode(samples, L))
        entry = TdtDecoderState::from(decoderState);

    InferenceResult first = runInference(*installed, samples, originalLength, actualAudioFrames, InferenceLengthPolicy{},
                                         decoderState, contextFrameAdjustment, isLastChunk, globalFrameOffset, language,
                                         emitTokensAfterGlobalFrame, initialTimeIndexOverride);
    // An entry state exists only when recovery is allowed, so its absence also means the empty
    // result stands.
    if (!first.hypothesis.isEmpty() || !entry) return first;

    for (const InferenceLengthPolicy policy : emptyDecodeRecoveryPolicies()) {
        // Each attempt starts from the state before the window; reusing one copy would carry a
        // rejected attempt's changes into the next.
        TdtDecoderState attempt = TdtDecoderState::from(*entry);
        InferenceResult retry = runInference(*installed, samples, originalLength, actualAudioFrames, policy, attempt,
                                             contextFrameAdjustment, isLastChunk, globalFrameOffset, language,
                                             emitTokensAfterGlobalFrame, initialTimeIndexOverride);
        // This also rejects a retry that is empty again, as it has fewer than two tokens.
        if (!recoveryIsCredible(retry.hypothesis)) continue;
        logger_.info("Empty decode of " + formatSeconds(static_cast<double>(L) / 16000.0) +
                     " s of speech recovered with the " + policy.description() + " length policy (#909): " +
                     std::to_string(retry.hypothesis.ySequence.size()) + " tokens");
        decoderState = std::move(attempt);
        return retry;
    }
    return first;
}

// One pass from samples to hypothesis. The length policy changes which lengths the models are told
// and whether the tail is blanked; everything else is the same for first passes and retries. What
// carries over to the next window is kept in decoderState, not in the manager.
AsrManager::InferenceResult AsrManager::runInference(
    const Installed& installed, std::span<const float> samples, std::optional<std::int64_t> originalLength,
    std::optional<std::int64_t> actualAudioFrames, InferenceLengthPolicy lengthPolicy, TdtDecoderState& decoderState,
    std::int64_t contextFrameAdjustment, bool isLastChunk, std::int64_t globalFrameOffset,
    std::optional<Language> language, std::optional<std::int64_t> emitTokensAfterGlobalFrame,
    std::optional<std::int64_t> initialTimeIndexOverride) const {
    const auto count = static_cast<std::int64_t>(samples.size());
    const std::int64_t L = originalLength.value_or(count);
    const bool trimmed = lengthPolicy.contains(InferenceLengthPolicy::trimmedTail);

    std::int64_t passLength = L;
    std::vector<float> trimmedCopy;
    std::span<const float> audio = samples;
    if (trimmed) {
        // For L = 64000 this takes 60800, for L = 33000 the floor of 32000, and then rounds down
        // to whole frames. Recovery requires L to be at least 32000, so the result does not exceed
        // L.
        passLength = std::max(L - kTrimSamples, kRecoveryMinimumSamples) / kFrame * kFrame;
        if (passLength < count) {
            trimmedCopy.assign(samples.begin(), samples.end());
            // Blanks the samples from the new end to the old one. Shortening the declared length
            // would not be enough: combined with preprocessorFull the whole window is declared,
            // and the tail would be heard again.
            const std::int64_t zeroEnd = std::min(L, count);
            if (zeroEnd > passLength)
                std::fill(trimmedCopy.begin() + passLength, trimmedCopy.begin() + zeroEnd, 0.0f);
            audio = trimmedCopy;
        }
    }

    // Under preprocessorFull no length is passed, which makes preparePreprocessorInput declare the
    // whole window.
    const ml::MLDictionaryFeatureProvider preprocessorInput = preparePreprocessorInput(
        audio, lengthPolicy.contains(InferenceLengthPolicy::preprocessorFull) ? std::nullopt
                                                                              : std::optional<std::int64_t>(passLength));
    // Back to the pool once nothing of this window can still read it. Only
    // whole windows go back, so odd lengths never crowd the pool.
    struct ReturnToPool {
        std::optional<ml::MLMultiArray> array;
        // Runs on exceptions too. The model outputs and the decoder are declared later and
        // therefore destroyed before this.
        ~ReturnToPool() {
            if (array && array->shape() == std::vector<std::int64_t>{1, maxModelSamples})
                sharedMLArrayCache().returnArray(*array);
        }
    } pooledAudio{preprocessorInput.multiArray("audio_signal")};
    if (!installed.preprocessor) throw ASRError::notInitialized();
    platform::system::checkCancellation();
    ml::MLDictionaryFeatureProvider encoderOutput = installed.preprocessor->prediction(preprocessorInput, predictionOptions_);

    // Without a separate encoder, the preprocessor's own output has to contain "encoder" and
    // "encoder_length", which are read below.
    if (installed.encoder) {
        ml::MLDictionaryFeatureProvider encoderInput =
            prepareEncoderInput(*installed.encoder, encoderOutput, preprocessorInput);
        // Applied after the inputs are gathered, so it overrides mel_length whichever provider it
        // came from.
        if (lengthPolicy.contains(InferenceLengthPolicy::encoderFull)) encoderInput = declaringFullMelLength(encoderInput);
        platform::system::checkCancellation();
        encoderOutput = installed.encoder->prediction(encoderInput, predictionOptions_);
    }

    const auto encoder = encoderOutput.multiArray("encoder");
    if (!encoder) throw ASRError::processingFailed("Invalid encoder output");
    const auto encoderLength = encoderOutput.multiArray("encoder_length");
    if (!encoderLength) throw ASRError::processingFailed("Invalid encoder output length");
    // A length that is no count of frames would decode to nothing, passed off as silence.
    const auto checkedLength = encoderLength->count() > 0 ? checkedInt32Output((*encoderLength)[0], 0) : std::nullopt;
    if (!checkedLength) throw ASRError::processingFailed("Encoder returned an invalid encoder_length");
    const std::int64_t encoderSequenceLength = *checkedLength;

    // A trimmed pass ignores the caller's frame count, which would still include the tail just
    // blanked.
    const std::int64_t frames = trimmed ? ceilFrames(passLength) : actualAudioFrames.value_or(ceilFrames(L));

    if (!installed.models || !installed.decoder || !installed.joint) throw ASRError::notInitialized();
    const AsrModelVersion version = installed.models->version;

    // A copy, so blank id and encoder size follow the loaded model without changing the manager's
    // configuration.
    ASRConfig adapted = config_;
    adapted.tdtConfig.blankId = version.blankId();
    adapted.encoderHiddenSize = version.encoderHiddenSize();

    const Vocabulary* vocabulary = nullptr;
    std::optional<Language> hint;
    // Vocabulary and language hint reach the decoder for the v3 family alone; for the others they
    // stay null and empty, so a hint has no effect beyond a debug message.
    if (version.isV3Family()) {
        vocabulary = installed.vocabulary.get();
        hint = language;
    } else if (version == AsrModelVersion::tdtJa) {
        if (language)
            logger_.debug("Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports Latin/Cyrillic "
                          "only; Japanese output is always kept.");
    } else {
        if (language)
            logger_.debug("Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded model is " +
                          version.caseName() + ".");
        // TdtDecoderV2 contributes just its configuration here. The decoding itself is done by
        // TdtDecoderV3 for each model version.
        adapted = TdtDecoderV2(adapted).config;
    }

    TdtDecoderV3 decoder(std::move(adapted));
    TdtHypothesis hypothesis = decoder.decodeWithTimings(
        *encoder, encoderSequenceLength, frames, *installed.decoder, *installed.joint, decoderState,
        contextFrameAdjustment, isLastChunk, globalFrameOffset, hint, vocabulary, installed.punctuation.get(),
        emitTokensAfterGlobalFrame, initialTimeIndexOverride);
    // Reports the length the encoder returned, not the frame count derived from the audio.
    return {std::move(hypothesis), encoderSequenceLength};
}

}  // namespace zuruduve
