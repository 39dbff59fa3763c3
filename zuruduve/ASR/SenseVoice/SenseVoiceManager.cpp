/*
 * Runs a clip through the preprocessor, the encoder, a greedy CTC decode and the tag parser. Both
 * transcribe overloads end in transcribeDetailed, which holds the mutex for the whole chain and
 * hands each stage's result to the next. The encoder takes a few fixed lengths, so features are
 * cut or zero-padded to a bucket, and the real frame count travels along to keep padding out of
 * the decoded text.
 */
#include "zuruduve/ASR/SenseVoice/SenseVoiceManager.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.hpp"
#include "zuruduve/ASR/Shared/LogitsArgmax.hpp"
#include "zuruduve/ASR/Shared/WholeClipModelFiles.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/AudioConverter.hpp"

namespace zuruduve {
namespace {

const AppLogger& logger() {
    static const AppLogger log("SenseVoiceManager");
    return log;
}

}  // namespace

SenseVoiceManager::SenseVoiceManager(SenseVoiceModels models, std::int32_t language, std::int32_t textNorm)
    : models_(std::move(models)), language_(language), textNorm_(textNorm) {}

SenseVoiceManager SenseVoiceManager::load(SenseVoiceEncoderPrecision precision,
                                          DownloadProgressHandler progressHandler) {
    return SenseVoiceManager(SenseVoiceModels::downloadAndLoad(precision, std::move(progressHandler)),
                             SenseVoiceConfig::defaultLanguage, SenseVoiceConfig::defaultTextNorm);
}

std::string SenseVoiceManager::transcribe(const std::filesystem::path& audioURL) {
    const AudioConverter converter;
    // The file is read and resampled before the lock is taken, so a slow conversion doesn't hold
    // up other transcriptions.
    const auto samples = converter.resampleAudioFile(audioURL);
    return transcribeDetailed(samples).text;
}

std::string SenseVoiceManager::transcribe(std::span<const float> audio) { return transcribeDetailed(audio).text; }

SenseVoiceTranscription SenseVoiceManager::transcribeDetailed(std::span<const float> audio) {
    // The mutex is not recursive: nothing called below may enter a public transcribe method of the
    // same manager.
    const std::lock_guard lock(mutex_);
    const auto features = runPreprocessor(audio);
    const auto encoded = runEncoder(features);
    return parseTags(decodeRaw(encoded.logits, encoded.validFrames));
}

ml::MLMultiArray SenseVoiceManager::runPreprocessor(std::span<const float> audio) {
    // Features not of the form [1, T, 560] are as good as none.
    auto features = WholeClipModelFiles::waveformFeatures(models_.preprocessor, audio, SenseVoiceConfig::waveformScale,
                                                          SenseVoiceConfig::featureDim);
    if (!features) throw ASRError::processingFailed("SenseVoice preprocessor produced no `features`");
    return *features;
}

SenseVoiceManager::EncoderOutput SenseVoiceManager::runEncoder(const ml::MLMultiArray& features) {
    // Dimension 1 is the frame count T. Frames past the limit are dropped from the end of the clip
    // with a warning, not an error.
    std::int64_t frames = features.shape()[1];
    if (frames > SenseVoiceConfig::maxFrames) {
        logger().warning("Audio exceeds max length; truncating " + std::to_string(frames) + " \u2192 " +
                         std::to_string(SenseVoiceConfig::maxFrames) + " frames");
        frames = SenseVoiceConfig::maxFrames;
    }
    // After the cut, frames is at most 1800, so a bucket that holds them exists and the copy below
    // fits.
    const int bucket = SenseVoiceConfig::pickBucket(frames);
    ml::MLMultiArray speech({1, bucket, SenseVoiceConfig::featureDim}, ml::MLMultiArrayDataType::Float32);
    auto* s = static_cast<float*>(speech.dataPointer());
    // Rows after the real frames must be zero: 300 frames go into a bucket of 512 and leave rows
    // 300 to 511 as padding.
    std::memset(s, 0, static_cast<std::size_t>(bucket) * SenseVoiceConfig::featureDim * sizeof(float));
    if (!WholeClipModelFiles::copyRows(features, frames, SenseVoiceConfig::featureDim, s))
        throw ASRError::processingFailed("SenseVoice preprocessor produced no `features`");
    const auto logits = models_.encoder
                            .prediction(ml::MLDictionaryFeatureProvider(
                                {{"speech", speech},
                                 {"speech_lengths", WholeClipModelFiles::int32Scalar(static_cast<std::int32_t>(frames))},
                                 {"language", WholeClipModelFiles::int32Scalar(language_)},
                                 {"textnorm", WholeClipModelFiles::int32Scalar(textNorm_)}}))
                            .multiArray("ctc_logits");
    // The shape and type are checked here because decodeRaw indexes dimension 1 without a check of
    // its own.
    if (!logits || logits->shape().size() != 3 ||
        (logits->dataType() != ml::MLMultiArrayDataType::Float32 &&
         logits->dataType() != ml::MLMultiArrayDataType::Float16))
        throw ASRError::processingFailed("SenseVoice encoder produced no `ctc_logits`");
    // The output starts with the prompt positions, so 300 audio frames give 304 valid ones.
    return {*logits, frames + SenseVoiceConfig::numQueryTokens};
}

std::string SenseVoiceManager::decodeRaw(const ml::MLMultiArray& logits, std::int64_t validFrames) const {
    // The smaller count keeps the argmax inside the logits and leaves out the padded frames.
    const std::int64_t frames = std::min(logits.shape()[1], validFrames);
    return decodeCtcTokenIds(collapse(LogitsArgmax::argmaxPerFrame(logits, frames)), models_.vocabulary);
}

std::vector<int> SenseVoiceManager::collapse(const std::vector<int>& classes) {
    std::vector<int> ids;
    // Class ids from the argmax are not negative, so -1 lets the first frame's class through.
    int previous = -1;
    for (int c : classes) {
        if (c != SenseVoiceConfig::blankId && c != previous) ids.push_back(c);
        // Updated for blanks too, which is what separates real repeats: 0 5 5 0 5 7 collapses to 5
        // 5 7.
        previous = c;
    }
    return ids;
}

SenseVoiceTranscription SenseVoiceManager::parseTags(const std::string& raw) {
    // The group captures the tag's name. Excluding "|" inside it stops one match from running
    // across neighbouring tags.
    static const platform::system::unicode::Regex tagPattern("<\\|([^|]*)\\|>");
    static const platform::system::unicode::Regex anyTag("<\\|[^|]*\\|>");
    SenseVoiceTranscription result;
    // For "<|en|><|X|>hello" the tags become "en" and "X", and the text left after removal is
    // "hello".
    for (const auto& match : tagPattern.allMatches(raw)) result.tags.push_back(match.group(1, raw).value_or(""));
    result.text = WholeClipModelFiles::trimHorizontalWhitespace(anyTag.replaceAll(raw, ""));
    static constexpr std::array<const char*, 6> languages = {"zh", "en", "yue", "ja", "ko", "nospeech"};
    // The first tag with a known language code wins, wherever it stands among the tags.
    for (const auto& tag : result.tags)
        if (std::find(languages.begin(), languages.end(), tag) != languages.end()) {
            result.language = tag;
            break;
        }
    // With no known code the first tag is taken as the language; with no tags at all the language
    // stays unset.
    if (!result.language && !result.tags.empty()) result.language = result.tags.front();
    return result;
}

}  // namespace zuruduve
