/*
 * Runs the StyleTTS2 stages in sequence and carries their results between them as flat float
 * vectors. Token ids give text and BERT features, the reference mel gives a style, and the sampler
 * predicts a second style that is blended with the first. Predicted durations then stretch the
 * per-token features to frames, from which pitch, noise, harmonic source and finally audio are
 * made. Sizes such as the channel counts are derived from the outputs, so each stage depends on
 * those before it. Failures become StyleTTS2 errors that name the stage, while cancellation passes
 * unchanged.
 */
#include "zuruduve/TTS/StyleTTS2/StyleTTS2Synthesizer.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include "platform/system/Error.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/Shared/StringUtils.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2GlueOps.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2ModelStore.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2MultiArray.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2NoiseSource.hpp"

namespace zuruduve {

using ml::MLDictionaryFeatureProvider;
using ml::MLMultiArray;
using Floats = std::vector<float>;
using Shape = StyleTTS2MultiArray::Shape;

namespace {

// These sizes are used both to build input tensors and to check outputs, so they must agree with
// the compiled models.
constexpr std::size_t kStyle = StyleTTS2Constants::styleDim;
constexpr std::size_t kHalf = StyleTTS2Constants::refSplit;
constexpr std::size_t kMels = StyleTTS2Constants::melNMels;
constexpr std::size_t kDecoderChannels = 512;

auto i64(std::size_t v) { return static_cast<std::int64_t>(v); }

// Runs one stage. The last handler takes any exception type, so the stage name is attached even to
// errors not derived from std::exception.
MLDictionaryFeatureProvider predict(const ml::MLModel& model, MLDictionaryFeatureProvider inputs, const char* stage) {
    try {
        return model.prediction(inputs);
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        throw StyleTTS2Error::inferenceFailed(stage, describeError(std::current_exception()));
    }
}

// Uses the first output name in sorted order; a model without outputs and a missing value both end
// in the same error.
MLMultiArray singleOutput(const ml::MLModel& model, const MLDictionaryFeatureProvider& out, const char* stage) {
    const auto names = StyleTTS2Synthesizer::orderedOutputs(model);
    const auto array = names.empty() ? std::nullopt : out.multiArray(names.front());
    if (!array) throw StyleTTS2Error::inferenceFailed(stage, "no output value");
    return *array;
}

// Returns the arrays in sorted name order, and callers pick them by position. The count is checked
// first, because an added or removed output would shift those positions.
std::vector<MLMultiArray> outputs(const ml::MLModel& model, const MLDictionaryFeatureProvider& out, const char* stage,
                                  std::size_t expected) {
    const auto names = StyleTTS2Synthesizer::orderedOutputs(model);
    if (names.size() != expected)
        throw StyleTTS2Error::inferenceFailed(
            stage, "expected " + std::to_string(expected) + " outputs, got " + std::to_string(names.size()));
    std::vector<MLMultiArray> arrays;
    for (const auto& name : names) {
        const auto array = out.multiArray(name);
        if (!array) throw StyleTTS2Error::inferenceFailed(stage, "missing output value(s)");
        arrays.push_back(*array);
    }
    return arrays;
}

// A stage output of exactly `count` values.
void requireCount(const char* stage, const Floats& values, std::size_t count, const std::string& expected) {
    if (values.size() != count)
        throw StyleTTS2Error::invalidTensorShape(stage, expected, std::to_string(values.size()) + " values");
}

// The channels of an output of channels x n values, n > 0.
std::size_t channelsOf(const char* stage, const Floats& values, std::size_t n, const std::string& axis) {
    // The empty case needs its own test: 0 % n is 0, so an empty output would otherwise pass as
    // zero channels. With n = 3, 1536 values give 512 channels, while 1537 are refused.
    if (values.empty() || values.size() % n != 0)
        throw StyleTTS2Error::invalidTensorShape(stage, "a positive multiple of " + axis + " = " + std::to_string(n),
                                                 std::to_string(values.size()) + " values");
    return values.size() / n;
}

}  // namespace

// The pointer must not be null, since synthesize dereferences it at the first stage.
StyleTTS2Synthesizer::StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store) : store_(std::move(store)) {}

// Sorting makes the positions independent of the order in which the description map is walked. The
// comparison is by character, so a name ending in "10" comes before one ending in "2".
std::vector<std::string> StyleTTS2Synthesizer::orderedOutputs(const ml::MLModel& model) {
    std::vector<std::string> names;
    for (const auto& [name, description] : model.modelDescription().outputDescriptionsByName()) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

// Matrices are flat with the last dimension running fastest: in a [C, N] array, channel c at token
// i is element c * N + i. All arguments are checked before a model is loaded. The result may be
// empty when the decoder gives too few samples to trim.
std::vector<float> StyleTTS2Synthesizer::synthesize(const std::vector<std::int32_t>& tokenIds,
                                                    const std::vector<float>& referenceMel,
                                                    std::int64_t referenceMelFrames, float alpha, float beta,
                                                    std::uint64_t noiseSeed) const {
    const std::size_t n = tokenIds.size();
    if (n == 0)
        throw StyleTTS2Error::invalidTensorShape("text_encoder", "[1, N] with N >= 1", "[1, 0]");
    // `n` is the real token count and `t` the padded length of the BERT input. Short texts use the
    // default length, and only longer ones ask the store for a bucket.
    std::size_t t = static_cast<std::size_t>(StyleTTS2Constants::defaultBertTokens);
    if (n > t) t = static_cast<std::size_t>(StyleTTS2ModelStore::resolveBucket(i64(n)));
    // Guards the copy of n ids into a buffer of t entries further down.
    if (t < n) throw StyleTTS2Error::textTooLong(i64(n), i64(t));
    // The sign is tested first, because a negative count cast to an unsigned type would become a
    // huge number.
    if (referenceMelFrames < 0 || referenceMel.size() != kMels * static_cast<std::size_t>(referenceMelFrames))
        throw StyleTTS2Error::invalidTensorShape("ref_encoder", "[1, 1, 80, " + std::to_string(referenceMelFrames) + "]",
                                                 std::to_string(referenceMel.size()) + " values");

    // Text encoder: t_en [Ct, N].
    Floats tEn;
    {
        // This stage runs on the n tokens without padding. Real tokens are marked 0 in text_mask,
        // whereas the attention_mask of the BERT stage marks them 1.
        const auto model = store_->textEncoder();
        MLDictionaryFeatureProvider in({{"tokens", StyleTTS2MultiArray::makeInt32(tokenIds, {1, i64(n)})},
                                        {"input_lengths", StyleTTS2MultiArray::makeInt32({static_cast<std::int32_t>(n)}, {1})},
                                        {"text_mask", StyleTTS2MultiArray::makeFloat32(Floats(n, 0.0f), {1, i64(n)})}});
        tEn = StyleTTS2MultiArray::extractFloats(singleOutput(model, predict(model, in, "text_encoder"), "text_encoder"));
    }
    // The channel count is not fixed in code but follows from the output size divided by n.
    const std::size_t ct = channelsOf("text_encoder", tEn, n, "N");

    // BERT: hidden [T, Cb] and d_en [Cd, T] cut to [Cd, N].
    Floats bertDur, dEn;
    std::size_t cd = 0;
    {
        // The store picks its model from n, separately from the choice of `t` above; the shape
        // check on d_en below rejects an output whose length differs from `t`.
        const auto model = store_->bertModel(i64(n));
        // Both vectors start at zero, so positions from n to t hold id 0 and are masked out.
        std::vector<std::int32_t> ids(t, 0), mask(t, 0);
        std::copy(tokenIds.begin(), tokenIds.end(), ids.begin());
        std::fill_n(mask.begin(), n, 1);
        MLDictionaryFeatureProvider in({{"tokens", StyleTTS2MultiArray::makeInt32(ids, {1, i64(t)})},
                                        {"attention_mask", StyleTTS2MultiArray::makeInt32(mask, {1, i64(t)})}});
        const auto outs = outputs(model, predict(model, in, "bert"), "bert", 2);
        bertDur = StyleTTS2MultiArray::extractFloats(outs[0]);
        const Shape shape = StyleTTS2MultiArray::shape(outs[1]);
        if (shape.size() != 3 || shape[2] != i64(t) || shape[1] < 1)
            throw StyleTTS2Error::invalidTensorShape("bert.d_en", "[1, C, " + std::to_string(t) + "]", StringUtils::formatIntegerList(shape));
        cd = static_cast<std::size_t>(shape[1]);
        const Floats full = StyleTTS2MultiArray::extractFloats(outs[1]);
        // The copy below reads up to cd * t values, so the real count must match the reported
        // shape first.
        requireCount("bert.d_en", full, cd * t, StringUtils::formatIntegerList(shape));
        // Drops the padded tail of each channel. With cd = 2, t = 4 and n = 3, elements 0 to 2 go
        // to 0 to 2 and elements 4 to 6 go to 3 to 5. A plain resize would keep the padding of the
        // first channel and lose part of the last one.
        dEn.resize(cd * n);
        for (std::size_t c = 0; c < cd; ++c)
            std::copy_n(full.begin() + static_cast<std::ptrdiff_t>(c * t), n, dEn.begin() + static_cast<std::ptrdiff_t>(c * n));
    }
    // The hidden states keep all t rows, unlike d_en, because the sampler takes them at the padded
    // length.
    const std::size_t cb = channelsOf("bert", bertDur, t, "T");

    // Reference encoder: the reference style.
    Floats refS;
    {
        const auto model = store_->refEncoder();
        MLDictionaryFeatureProvider in(
            {{"mel", StyleTTS2MultiArray::makeFloat32(referenceMel, {1, 1, i64(kMels), referenceMelFrames})}});
        refS = StyleTTS2MultiArray::extractFloats(singleOutput(model, predict(model, in, "ref_encoder"), "ref_encoder"));
    }
    // The style is passed on to the sampler and the blend, both of which work with this fixed
    // size.
    requireCount("ref_encoder", refS, kStyle, "256 values");

    // Sampler: the predicted style from fresh noise.
    Floats sPred;
    {
        const auto model = store_->samplerModel(i64(n));
        // Both arrays are drawn from one seeded source, the initial noise first. Swapping the
        // draws would change the audio that a given seed produces.
        StyleTTS2NoiseSource noise(noiseSeed);
        const Floats init = noise.nextGaussianArray(kStyle);
        const Floats aux = noise.nextGaussianArray(4 * kStyle);
        MLDictionaryFeatureProvider in(
            {{"noise_init", StyleTTS2MultiArray::makeFloat32(init, {1, 1, i64(kStyle)})},
             {"noises_aux", StyleTTS2MultiArray::makeFloat32(aux, {4, 1, 1, i64(kStyle)})},
             {"embedding", StyleTTS2MultiArray::makeFloat32(bertDur, {1, i64(t), i64(cb)})},
             {"features", StyleTTS2MultiArray::makeFloat32(refS, {1, i64(refS.size())})}});
        sPred = StyleTTS2MultiArray::extractFloats(
            singleOutput(model, predict(model, in, "fused_diffusion_sampler"), "fused_diffusion_sampler"));
    }
    requireCount("fused_diffusion_sampler", sPred, kStyle, "256 values");
    // The blend yields two halves with separate uses: s128 steers the duration and F0 stages,
    // ref128 the two decoder stages.
    const auto style = StyleTTS2GlueOps::blendStyle(sPred, refS, alpha, beta);

    // Duration predictor: d [N, Cp] and the logits [1, N, bins].
    Floats d;
    std::vector<std::int64_t> durations;
    {
        const auto model = store_->durationPredictor();
        MLDictionaryFeatureProvider in({{"d_en", StyleTTS2MultiArray::makeFloat32(dEn, {1, i64(cd), i64(n)})},
                                        {"s", StyleTTS2MultiArray::makeFloat32(style.s128, {1, i64(kHalf)})},
                                        {"text_mask", StyleTTS2MultiArray::makeFloat32(Floats(n, 0.0f), {1, i64(n)})}});
        const auto outs = outputs(model, predict(model, in, "duration_predictor"), "duration_predictor", 2);
        // Unlike the text and BERT features, `d` is token-first, [N, Cp], and is transposed before
        // it is aligned.
        d = StyleTTS2MultiArray::extractFloats(outs[0]);
        const Shape logits = StyleTTS2MultiArray::shape(outs[1]);
        // Only three-dimensional logits are compared with n here; other ranks go straight to
        // roundDurations.
        if (logits.size() == 3 && logits[1] != i64(n))
            throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, " + std::to_string(n) + ", C]",
                                                     StringUtils::formatIntegerList(logits));
        durations = StyleTTS2GlueOps::roundDurations(outs[1]);
    }
    const std::size_t cp = channelsOf("duration_predictor", d, n, "N");

    const auto alignment = StyleTTS2GlueOps::buildAlignment(durations);
    // From here on lengths are counted in frames rather than tokens, and later input and output
    // sizes depend on this number.
    const auto frames = static_cast<std::size_t>(alignment.totalFrames);
    logger_.info("StyleTTS2 alignment: " + std::to_string(n) + " tokens \u2192 " + std::to_string(frames) + " frames");
    // expandAligned is given channel-first data, so `d` is transposed from [n, cp] to [cp, n]. The
    // text features are already [ct, n] and go in directly. Both results have `frames` columns.
    Floats en = StyleTTS2GlueOps::expandAligned(StyleTTS2GlueOps::transposeLast2D(d, n, cp), cp, n, alignment);
    Floats asr = StyleTTS2GlueOps::expandAligned(tEn, ct, n, alignment);
    // Both arrays are shifted together so that they stay in step with each other.
    if (StyleTTS2Constants::applyHifiganAsrShift) {
        en = StyleTTS2GlueOps::hifiganShift(en, cp, frames);
        asr = StyleTTS2GlueOps::hifiganShift(asr, ct, frames);
    }

    // F0, noise and harmonic source.
    Floats f0, noiseCurve, har;
    {
        const auto model = store_->fusedF0nHarSource();
        MLDictionaryFeatureProvider in({{"en", StyleTTS2MultiArray::makeFloat32(en, {1, i64(cp), i64(frames)})},
                                        {"s", StyleTTS2MultiArray::makeFloat32(style.s128, {1, i64(kHalf)})}});
        // The three outputs are taken as F0, noise and harmonic source in sorted name order, so
        // renaming one in the model could swap them without an error here.
        const auto outs = outputs(model, predict(model, in, "fused_f0n_har_source"), "fused_f0n_har_source", 3);
        f0 = StyleTTS2MultiArray::extractFloats(outs[0]);
        noiseCurve = StyleTTS2MultiArray::extractFloats(outs[1]);
        har = StyleTTS2MultiArray::extractFloats(outs[2]);
    }

    // Decoder front half: x_pre [512, 2F].
    Floats xPre;
    {
        // The lengths of the F0 and noise inputs come from the arrays themselves, not from
        // `frames`.
        const auto model = store_->decoderPre();
        MLDictionaryFeatureProvider in(
            {{"asr", StyleTTS2MultiArray::makeFloat32(asr, {1, i64(ct), i64(frames)})},
             {"f0_pred", StyleTTS2MultiArray::makeFloat32(f0, {1, i64(f0.size())})},
             {"n_pred", StyleTTS2MultiArray::makeFloat32(noiseCurve, {1, i64(noiseCurve.size())})},
             {"ref", StyleTTS2MultiArray::makeFloat32(style.ref128, {1, i64(kHalf)})}});
        xPre = StyleTTS2MultiArray::extractFloats(singleOutput(model, predict(model, in, "decoder_pre"), "decoder_pre"));
    }
    // The front half doubles the time axis: 100 frames must give 512 * 200 = 102400 values. The
    // next stage's tensor is declared with this shape.
    requireCount("decoder_pre", xPre, kDecoderChannels * 2 * frames, "[1, 512, " + std::to_string(2 * frames) + "]");

    // Decoder upsampler: the audio.
    Floats audio;
    {
        // The harmonic source skips the front half and joins the decoder only here, with its own
        // length as the last dimension.
        const auto model = store_->decoderUpsample();
        MLDictionaryFeatureProvider in(
            {{"x_pre", StyleTTS2MultiArray::makeFloat32(xPre, {1, i64(kDecoderChannels), i64(2 * frames)})},
             {"ref", StyleTTS2MultiArray::makeFloat32(style.ref128, {1, i64(kHalf)})},
             {"har_source", StyleTTS2MultiArray::makeFloat32(har, {1, 1, i64(har.size())})}});
        audio = StyleTTS2MultiArray::extractFloats(
            singleOutput(model, predict(model, in, "decoder_upsample"), "decoder_upsample"));
    }
    const auto trim = static_cast<std::size_t>(StyleTTS2Constants::tailTrimSamples);
    // Output no longer than the trim gives empty audio. Without this test the unsigned subtraction
    // below would wrap round to a huge size.
    if (audio.size() <= trim) return {};
    audio.resize(audio.size() - trim);
    return audio;
}

}  // namespace zuruduve
