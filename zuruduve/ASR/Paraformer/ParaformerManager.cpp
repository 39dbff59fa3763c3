/*
 * Turns a clip into text or timed segments with one pass through four models. run takes the
 * samples through preprocessor, encoder, weight model, integrate-and-fire and decoder, and hands
 * back logits, token count and weights; the public methods then pick the best id per token and
 * look up its piece. The frame and token caps set in run keep the later copies inside their
 * fixed-size input arrays. The public sample overloads hold the mutex for the whole pass, while
 * the private steps rely on their caller having taken it.
 */
#include "zuruduve/ASR/Paraformer/ParaformerManager.hpp"

#include <algorithm>
#include <cstring>

#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "zuruduve/ASR/Paraformer/ParaformerCif.hpp"
#include "zuruduve/ASR/Paraformer/ParaformerTimestamps.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Shared/LogitsArgmax.hpp"
#include "zuruduve/ASR/Shared/WholeClipModelFiles.hpp"
#include "zuruduve/Shared/ASRConstants.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/AudioConverter.hpp"

namespace zuruduve {
namespace {

const AppLogger& logger() {
    static const AppLogger log("ParaformerManager");
    return log;
}

// Cleared explicitly because callers fill only the leading rows; whatever follows them is padding
// and must be zero.
ml::MLMultiArray zeros(const std::vector<std::int64_t>& shape) {
    ml::MLMultiArray a(shape, ml::MLMultiArrayDataType::Float32);
    std::memset(a.dataPointer(), 0, static_cast<std::size_t>(a.count()) * sizeof(float));
    return a;
}

// Only builds the error; the caller throws it.
ASRError missing(const std::string& step, const std::string& output) {
    return ASRError::processingFailed("Paraformer " + step + " produced no `" + output + "`");
}

// Blank, start and end ids carry no text, so both the joined and the timed output leave them out.
bool special(int id) {
    return id == ParaformerConfig::blankId || id == ParaformerConfig::sosId || id == ParaformerConfig::eosId;
}

}  // namespace

ParaformerManager::ParaformerManager(ParaformerModels models) : models_(std::move(models)) {}

ParaformerManager ParaformerManager::load(ParaformerPrecision precision, DownloadProgressHandler progressHandler) {
    return ParaformerManager(ParaformerModels::downloadAndLoad(precision, std::move(progressHandler)));
}

// A pass without tokens has no logits to read, hence the early empty string.
std::string ParaformerManager::transcribe(std::span<const float> audio) {
    const std::lock_guard lock(mutex_);
    const auto pass = run(audio);
    if (pass.tokenCount == 0) return "";
    return joinPieces(LogitsArgmax::argmaxPerFrame(pass.logits, pass.tokenCount), models_.vocabulary);
}

// Takes no lock itself: the sample overload it ends in locks the mutex, which is not recursive, so
// locking here as well would deadlock. Reading and resampling the file therefore also happen
// outside the lock.
std::string ParaformerManager::transcribe(const std::filesystem::path& audioURL) {
    const AudioConverter converter;
    const auto samples = converter.resampleAudioFile(audioURL);
    return transcribe(samples);
}

// Keeps the pieces apart instead of joining them, since the segment builder takes a list. Special,
// unknown and empty pieces are dropped, so the list can be shorter than the token count, while the
// weights still cover every frame of the pass.
std::vector<TimestampedSegment> ParaformerManager::transcribeWithTimestamps(std::span<const float> audio) {
    const std::lock_guard lock(mutex_);
    const auto pass = run(audio);
    if (pass.tokenCount == 0) return {};
    std::vector<std::string> pieces;
    for (int id : LogitsArgmax::argmaxPerFrame(pass.logits, pass.tokenCount)) {
        if (special(id)) continue;
        const auto piece = models_.vocabulary.find(id);
        if (piece != models_.vocabulary.end() && !piece->second.empty()) pieces.push_back(piece->second);
    }
    return ParaformerTimestamps::segments(pieces, pass.alphas, audio);
}

std::vector<TimestampedSegment> ParaformerManager::transcribeWithTimestamps(const std::filesystem::path& audioURL) {
    const AudioConverter converter;
    const auto samples = converter.resampleAudioFile(audioURL);
    return transcribeWithTimestamps(samples);
}

std::string ParaformerManager::joinPieces(const std::vector<int>& ids, const std::map<int, std::string>& vocabulary) {
    std::string text;
    for (int id : ids) {
        if (special(id)) continue;
        const auto piece = vocabulary.find(id);
        if (piece != vocabulary.end()) text += piece->second;
    }
    const std::string boundary = ASRConstants::sentencePieceWordBoundary;
    // Each replacement leaves a single space at the found position, so the search goes on one byte
    // later, just behind it.
    for (std::size_t at = text.find(boundary); at != std::string::npos; at = text.find(boundary, at + 1))
        text.replace(at, boundary.size(), " ");
    return WholeClipModelFiles::trimHorizontalWhitespace(text);
}

// Runs the whole model chain for one clip; the caller must hold the mutex. Frames are capped
// before the bucket is chosen, so only buckets 128, 256 and 512 occur here: 200 frames go into
// 256, and 600 are cut to 512.
ParaformerManager::Pass ParaformerManager::run(std::span<const float> audio) {
    Pass pass;
    const auto features = runPreprocessor(audio);
    std::int64_t frames = features.shape()[1];
    if (frames > ParaformerConfig::decoderEncFrames) {
        logger().warning("audio too long (" + std::to_string(frames) + " frames); truncating to " +
                         std::to_string(ParaformerConfig::decoderEncFrames));
        frames = ParaformerConfig::decoderEncFrames;
    }
    const int bucket = ParaformerConfig::pickEncoderBucket(frames);
    const auto encOut = runEncoder(features, frames, bucket);
    pass.alphas = runCifAlphas(encOut, frames);
    constexpr std::int64_t dim = ParaformerConfig::encoderDim;
    // The encoder output is first copied into one packed float block of the valid rows, then split
    // into a vector per row, the form that both integrate-and-fire and runDecoder take. Rows that
    // stem from bucket padding are left behind.
    std::vector<float> flat(static_cast<std::size_t>(frames * dim));
    // Fewer than T rows of 512 values are as good as no output.
    if (!WholeClipModelFiles::copyRows(encOut, frames, dim, flat.data())) throw missing("encoder", "enc_out");
    std::vector<std::vector<float>> rows(static_cast<std::size_t>(frames));
    for (std::int64_t i = 0; i < frames; ++i)
        rows[static_cast<std::size_t>(i)].assign(flat.begin() + i * dim, flat.begin() + (i + 1) * dim);
    const auto cif = ParaformerCif::integrateAndFireWithFireFrames(rows, pass.alphas);
    // Tokens past 128 are dropped, because the decoder's embedding input has only that many rows
    // and runDecoder copies without checking again.
    pass.tokenCount = std::min<std::int64_t>(static_cast<std::int64_t>(cif.embeds.size()), ParaformerConfig::decoderMaxTokens);
    // Skips the decoder when nothing fired; logits stay default-constructed, so callers must test
    // tokenCount before reading them.
    if (pass.tokenCount == 0) return pass;
    pass.logits = runDecoder(rows, frames, cif.embeds, pass.tokenCount);
    return pass;
}

// A missing result becomes an exception here, so run can read the frame count straight from the
// shape.
ml::MLMultiArray ParaformerManager::runPreprocessor(std::span<const float> audio) {
    auto features = WholeClipModelFiles::waveformFeatures(models_.preprocessor, audio, ParaformerConfig::waveformScale,
                                                          ParaformerConfig::featureDim);
    if (!features) throw missing("preprocessor", "features");
    return *features;
}

// Pads the features with zero rows up to the bucket and passes the real length beside them: 200
// frames in bucket 256 leave 56 zero rows. validLen must not exceed bucket, or the copy would run
// past the array; the cap in run sees to that. A failed copy is blamed on the preprocessor, whose
// output it reads.
ml::MLMultiArray ParaformerManager::runEncoder(const ml::MLMultiArray& features, std::int64_t validLen, int bucket) {
    auto speech = zeros({1, bucket, ParaformerConfig::featureDim});
    if (!WholeClipModelFiles::copyRows(features, validLen, ParaformerConfig::featureDim,
                                       static_cast<float*>(speech.dataPointer())))
        throw missing("preprocessor", "features");
    const auto encOut = models_.encoder
                            .prediction(ml::MLDictionaryFeatureProvider(
                                {{"speech", speech}, {"speech_lengths", WholeClipModelFiles::int32Scalar(validLen)}}))
                            .multiArray("enc_out");
    if (!encOut) throw missing("encoder", "enc_out");
    return *encOut;
}

// The model sees the encoder output with its padding, but only the first validLen weights are
// kept, so padded rows can neither add to an embedding nor fire a token. The shape is checked
// before reading because every index up to validLen - 1 is used.
std::vector<float> ParaformerManager::runCifAlphas(const ml::MLMultiArray& encOut, std::int64_t validLen) {
    const auto alphas =
        models_.cifAlphas.prediction(ml::MLDictionaryFeatureProvider({{"enc_out", encOut}})).multiArray("alphas");
    // Read by declared type: fewer than T weights are as good as none.
    if (!alphas || alphas->shape().size() != 2 || alphas->shape()[0] < 1 || alphas->shape()[1] < validLen)
        throw missing("CifAlphas", "alphas");
    std::vector<float> weights(static_cast<std::size_t>(validLen));
    for (std::int64_t i = 0; i < validLen; ++i) weights[static_cast<std::size_t>(i)] = static_cast<float>(alphas->value({0, i}));
    return weights;
}

// Input sizes are fixed whatever the bucket: 512 encoder rows and 128 embedding rows, zero-filled
// past the real data, with elen and tn giving the real counts. The caller must keep validLen and
// tokenCount within those sizes, and each encoder row must hold 512 values.
ml::MLMultiArray ParaformerManager::runDecoder(const std::vector<std::vector<float>>& encRows, std::int64_t validLen,
                                               const std::vector<std::vector<float>>& embeds, std::int64_t tokenCount) {
    constexpr std::int64_t dim = ParaformerConfig::encoderDim;
    auto enc = zeros({1, ParaformerConfig::decoderEncFrames, dim});
    auto ac = zeros({1, ParaformerConfig::decoderMaxTokens, dim});
    auto* e = static_cast<float*>(enc.dataPointer());
    for (std::int64_t i = 0; i < validLen; ++i)
        std::copy_n(encRows[static_cast<std::size_t>(i)].begin(), dim, e + i * dim);
    auto* a = static_cast<float*>(ac.dataPointer());
    for (std::int64_t i = 0; i < tokenCount; ++i) {
        const auto& embed = embeds[static_cast<std::size_t>(i)];
        std::copy_n(embed.begin(), std::min<std::size_t>(embed.size(), dim), a + i * dim);
    }
    const auto logits = models_.decoder
                            .prediction(ml::MLDictionaryFeatureProvider({{"enc", enc},
                                                                         {"elen", WholeClipModelFiles::int32Scalar(validLen)},
                                                                         {"ac", ac},
                                                                         {"tn", WholeClipModelFiles::int32Scalar(tokenCount)}}))
                            .multiArray("logits");
    // The rank is checked here, so the callers' best-id search always gets a three-dimensional
    // array.
    if (!logits || logits->shape().size() != 3) throw missing("decoder", "logits");
    return *logits;
}

}  // namespace zuruduve
