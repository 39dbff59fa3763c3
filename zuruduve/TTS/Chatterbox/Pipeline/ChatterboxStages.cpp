/*
 * Speech tokens become a mel spectrogram in runFlow and audio in runVocoder. Both work on
 * fixed-size buckets: inputs are placed at the front of arrays sized for the largest case, and the
 * real lengths go along as separate inputs or are applied to the result. The voice's prompt leads
 * the flow input, so its frames also lead the mel and runVocoder has to step over them. Both draw
 * noise from the same generator, which makes the call order part of the result.
 */
#include "zuruduve/TTS/Chatterbox/Pipeline/ChatterboxStages.hpp"

#include <algorithm>
#include <cmath>

#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "zuruduve/TTS/Chatterbox/ChatterboxConstants.hpp"
#include "zuruduve/TTS/Chatterbox/ChatterboxError.hpp"
#include "zuruduve/TTS/Chatterbox/Pipeline/ChatterboxMLSupport.hpp"
#include "zuruduve/TTS/Chatterbox/Pipeline/SplitMix64.hpp"

namespace zuruduve {

namespace {

using ml::MLMultiArray;
using ml::MLMultiArrayDataType;
using C = ChatterboxConstants;

float* floats(const MLMultiArray& a) { return static_cast<float*>(a.dataPointer()); }

}  // namespace

MLMultiArray ChatterboxStages::runFlow(const ml::MLModel& flow, const ChatterboxTables::Voice& voice,
                                       const std::vector<int>& speechTokens, std::int64_t tokenBucket,
                                       std::int64_t melFrames, SplitMix64& rng) {
    const auto p = static_cast<std::int64_t>(voice.promptTokens.size());
    const auto total = p + static_cast<std::int64_t>(speechTokens.size());
    const auto featValues = static_cast<std::int64_t>(voice.promptFeat.values.size());
    // The copies below have no bounds of their own, so anything larger than its array must be
    // refused before they run. Smaller inputs are fine and leave the tail of the array unwritten.
    if (total > tokenBucket || featValues > melFrames * C::melChannels ||
        static_cast<std::int64_t>(voice.embedding.size()) > C::speakerEmbeddingSize)
        throw ChatterboxError::processingFailed("flow input exceeds its bucket");
    MLMultiArray tokens({1, tokenBucket}, MLMultiArrayDataType::Int32);
    auto* tk = static_cast<std::int32_t*>(tokens.dataPointer());
    std::copy(voice.promptTokens.begin(), voice.promptTokens.end(), tk);
    // Speech tokens follow the prompt directly; prompt_len tells the model where the one ends and
    // the other begins.
    std::copy(speechTokens.begin(), speechTokens.end(), tk + p);
    MLMultiArray promptFeat({1, melFrames, C::melChannels}, MLMultiArrayDataType::Float32);
    std::copy(voice.promptFeat.values.begin(), voice.promptFeat.values.end(), floats(promptFeat));
    MLMultiArray embedding({1, C::speakerEmbeddingSize}, MLMultiArrayDataType::Float32);
    std::copy(voice.embedding.begin(), voice.embedding.end(), floats(embedding));
    // Noise is sized by prompt and speech tokens together, because the flow also produces frames
    // for the prompt.
    MLMultiArray z = ChatterboxMLSupport::flowNoise(rng, total, melFrames);
    const ml::MLDictionaryFeatureProvider input({{"tokens", tokens},
                                                 {"token_len", ChatterboxMLSupport::int32Scalar(static_cast<std::int32_t>(total))},
                                                 {"prompt_len", ChatterboxMLSupport::int32Scalar(static_cast<std::int32_t>(p))},
                                                 {"prompt_feat", promptFeat},
                                                 {"embedding", embedding},
                                                 {"z", z}});
    const auto out = flow.prediction(input);
    const auto mel = out.multiArray("mel");
    if (!mel) throw ChatterboxError::processingFailed("flow output missing");
    return *mel;
}

std::vector<float> ChatterboxStages::runVocoder(const ml::MLModel& vocoder, const ChatterboxTables::Voice& voice,
                                                const MLMultiArray& flowMel, int frames, std::int64_t melFrames,
                                                SplitMix64& rng) {
    const std::vector<float> mel = ChatterboxMLSupport::floatBuffer(flowMel);
    // A prompt token stands for two mel frames, so 150 prompt tokens put the first generated frame
    // at 300.
    const std::int64_t skip = 2 * static_cast<std::int64_t>(voice.promptTokens.size());
    if (mel.size() < static_cast<std::size_t>(C::melChannels * melFrames) || frames < 0 || skip + frames > melFrames)
        throw ChatterboxError::processingFailed("flow output missing");
    MLMultiArray input({1, C::melChannels, melFrames}, MLMultiArrayDataType::Float32);
    float* dst = floats(input);
    // The mel is laid out channel by channel, so the wanted stretch is moved within each channel
    // separately. With skip = 300 and frames = 200, frames 300 to 499 land at 0 to 199, and the
    // frames after them are not written here.
    for (std::int64_t c = 0; c < C::melChannels; ++c)
        std::copy_n(mel.data() + c * melFrames + skip, frames, dst + c * melFrames);
    // Phases are drawn before the noise; swapping the two lines would change the audio for a given
    // seed.
    MLMultiArray phases = ChatterboxMLSupport::phaseVector(rng);
    MLMultiArray noise = ChatterboxMLSupport::vocoderNoise(rng, melFrames);
    const auto out =
        vocoder.prediction(ml::MLDictionaryFeatureProvider({{"mel", input}, {"phase_vec", phases}, {"noise", noise}}));
    const auto audio = out.multiArray("audio");
    if (!audio) throw ChatterboxError::processingFailed("vocoder output missing");
    std::vector<float> samples = ChatterboxMLSupport::floatBuffer(*audio);
    // The vocoder runs over the whole bucket, so audio past the real frames is cut off: 200 frames
    // keep 96000 samples. Shorter output is left at its own length.
    const std::size_t keep = static_cast<std::size_t>(C::samplesPerMelFrame) * static_cast<std::size_t>(frames);
    if (samples.size() > keep) samples.resize(keep);
    // The audio may be shorter than the silent stretch, so the fill is limited to what exists.
    const std::size_t silent = std::min<std::size_t>(480, samples.size());
    std::fill_n(samples.begin(), silent, 0.0f);
    const float pi = ChatterboxMLSupport::piPrime;
    for (int k = 0; k < 480; ++k) {
        const std::size_t i = 480 + static_cast<std::size_t>(k);
        if (i >= samples.size()) break;
        // A raised cosine: k = 0 gives cos(pi), hence a factor of about 0, and k = 479 gives
        // cos(0), hence 1. The sound thus rises from the silence before it without a step.
        const float factor = (std::cos(static_cast<float>(k) * pi / -479.0f + pi) + 1.0f) * 0.5f;
        samples[i] *= factor;
    }
    return samples;
}

}  // namespace zuruduve
