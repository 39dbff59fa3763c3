/*
 * Turns a recording into the conditioning frames that stand for a voice, and stores such voices as
 * files. Audio is resampled to mono, fitted to the encoder's fixed input length and encoded; the
 * frames that cover real audio are then copied out and, if a projection is given, mapped into
 * another embedding space. Saved files hold nothing but the floats, so loading works out the frame
 * count from the file size. Nothing is kept between calls apart from the logger.
 */
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/accel/Blas.hpp"
#include "platform/accel/Half.hpp"
#include "platform/audio/AudioFormat.hpp"
#include "platform/system/NumberFormat.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/AudioConverter.hpp"
#include "zuruduve/Shared/Download/AssetDownloader.hpp"
#include "zuruduve/TTS/G2P/G2PFiles.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTTSError.hpp"

namespace zuruduve {

namespace fs = std::filesystem;
using ml::MLMultiArray;
using ml::MLMultiArrayDataType;

namespace {

const AppLogger& logger() {
    static const AppLogger log("PocketTtsVoiceCloner");
    return log;
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
}

// frames x embDim floats, frame-major; the batch axis is index 0.
std::vector<float> extractConditioning(const MLMultiArray& array, std::size_t frames, std::size_t embDim) {
    const auto& strides = array.strides();
    // Strides count elements, not bytes. With fewer than three axes the frames are taken to be
    // densely packed.
    const std::int64_t frameStride = strides.size() >= 3 ? strides[1] : static_cast<std::int64_t>(embDim);
    const std::int64_t valueStride = strides.size() >= 3 ? strides[2] : 1;
    const bool half = array.dataType() == MLMultiArrayDataType::Float16;
    // Types other than float16 are measured as 4 bytes for now; the float32 check further down
    // rejects the rest before any value is read.
    const std::size_t element = half ? 2 : 4;
    const std::size_t available = array.byteCount() / element;
    if (frames == 0 || embDim == 0) return {};
    // A hostile layout must not read outside the array, nor size the result
    // past what the array holds (an empty batch can declare any frame width).
    if (embDim > available || frames > available / embDim)
        throw PocketTTSError::processingFailed("Encoder conditioning output of shape " + shapeText(array.shape()) +
                                               " holds fewer values than it declares");
    // Index of the last element the loops would read. For 125 frames of 1024 values with strides
    // 1024 and 1 it is 124 x 1024 + 1023 = 127999, so 128000 elements are enough. With rows padded
    // to 1040 it is 129983, although the number of values is the same.
    const std::int64_t last =
        static_cast<std::int64_t>(frames - 1) * frameStride + static_cast<std::int64_t>(embDim - 1) * valueStride;
    if (frameStride < 0 || valueStride < 0 || last < 0 || static_cast<std::uint64_t>(last) >= available)
        throw PocketTTSError::processingFailed("Encoder conditioning output of shape " + shapeText(array.shape()) +
                                               " has strides outside the array");
    std::vector<float> out(frames * embDim);
    // Dense rows can be converted or copied in one call; padded or reordered layouts are gathered
    // element by element and come out dense.
    const bool contiguous = valueStride == 1 && frameStride == static_cast<std::int64_t>(embDim);
    if (half) {
        const auto* src = static_cast<const std::uint16_t*>(array.dataPointer());
        if (contiguous) {
            platform::accel::halfToFloat(src, out.data(), out.size());
        } else {
            for (std::size_t i = 0; i < frames; ++i)
                for (std::size_t j = 0; j < embDim; ++j)
                    out[i * embDim + j] = platform::accel::halfToFloat(
                        src[static_cast<std::int64_t>(i) * frameStride + static_cast<std::int64_t>(j) * valueStride]);
        }
        return out;
    }
    if (array.dataType() != MLMultiArrayDataType::Float32)
        throw PocketTTSError::processingFailed("Encoder conditioning output of shape " + shapeText(array.shape()) +
                                               " is neither float16 nor float32");
    const auto* src = static_cast<const float*>(array.dataPointer());
    if (contiguous) {
        std::memcpy(out.data(), src, out.size() * sizeof(float));
    } else {
        for (std::size_t i = 0; i < frames; ++i)
            for (std::size_t j = 0; j < embDim; ++j)
                out[i * embDim + j] =
                    src[static_cast<std::int64_t>(i) * frameStride + static_cast<std::int64_t>(j) * valueStride];
    }
    return out;
}

}  // namespace

// Delivers mono float samples at the encoder's rate, which is what the sample-based cloneVoice
// expects. Other errors are rewrapped so that callers see one error type for a file that cannot be
// used.
std::vector<float> PocketTtsVoiceCloner::loadAudio(const fs::path& url) {
    const auto format = platform::audio::AudioFormat::make(platform::audio::CommonFormat::pcmFormatFloat32,
                                                           sampleRate, 1, false);
    if (!format) throw PocketTTSError::processingFailed("Failed to create target audio format");
    try {
        AudioConverter converter(*format, false);
        auto samples = converter.resampleAudioFile(url);
        if (samples.empty()) throw PocketTTSError::processingFailed("Audio file contains no samples");
        // This handler has to stand before the general one, so that a cancelled load reaches the
        // caller as a cancellation and not as a failed file.
        return samples;
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        throw PocketTTSError::processingFailed(std::string("Failed to load audio file: ") + e.what());
    }
}

PocketTtsVoiceData PocketTtsVoiceCloner::cloneVoice(const fs::path& url, const ml::MLModel& encoder,
                                                    const std::optional<SpeakerProjection>& projection) {
    return cloneVoice(loadAudio(url), encoder, projection);
}

// Expects mono samples at sampleRate; the rate is not passed along, so audio at another rate would
// give a wrong duration and a wrong frame count.
PocketTtsVoiceData PocketTtsVoiceCloner::cloneVoice(const std::vector<float>& samples, const ml::MLModel& encoder,
                                                    const std::optional<SpeakerProjection>& projection) {
    const std::size_t n = samples.size();
    // Measured on the full recording, before it is cut to the encoder's length.
    const double duration = static_cast<double>(n) / sampleRate;
    if (duration < minDurationSeconds)
        throw PocketTTSError::processingFailed("Audio too short for voice cloning: " +
                                               platform::system::formatPrintf("%.1f", duration) + "s (minimum " +
                                               platform::system::formatDouble(minDurationSeconds) + "s required)");
    // The encoder takes exactly encoderInputSamples values. Longer audio loses its tail, shorter
    // audio is followed by silence, and m remembers how much of the buffer is real.
    const std::size_t m = std::min<std::size_t>(n, encoderInputSamples);
    MLMultiArray audio({1, 1, encoderInputSamples}, MLMultiArrayDataType::Float32);
    auto* buffer = static_cast<float*>(audio.dataPointer());
    std::fill(buffer, buffer + encoderInputSamples, 0.0f);
    std::copy(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(m), buffer);
    logger().info("Encoding " + std::to_string(m) + " samples (" + platform::system::formatPrintf("%.1f", duration) +
                  "s) padded/truncated to " + std::to_string(encoderInputSamples));
    const auto output =
        encoder.prediction(ml::MLDictionaryFeatureProvider({{"audio", ml::MLFeatureValue(audio)}}));
    const auto conditioning = output.multiArray("conditioning");
    if (!conditioning) throw PocketTTSError::processingFailed("Failed to get conditioning output from encoder");
    const auto& shape = conditioning->shape();
    // The expected layout is batch, frames, values per frame. Negative sizes are refused here
    // because the casts below would turn them into huge unsigned numbers.
    if (shape.size() < 3 || shape[1] < 0 || shape[2] < 0)
        throw PocketTTSError::processingFailed("Encoder conditioning output has unsupported shape " +
                                               shapeText(shape));
    const auto encoderFrames = static_cast<std::size_t>(shape[1]);
    const auto dim = static_cast<std::size_t>(shape[2]);
    // Only a projection fixes the width of a frame, since its matrices have embeddingDim rows;
    // without one the encoder's own width is kept.
    if (projection && dim != static_cast<std::size_t>(embeddingDim))
        throw PocketTTSError::processingFailed("Encoder conditioning output of shape " + shapeText(shape) +
                                               " cannot be re-projected (expected 1024 values per frame)");
    // Rounds up, so a partly filled last frame is kept: frameSize + 1 samples give 2 frames.
    // Frames after that would describe nothing but the padding and are dropped. The encoder's own
    // count is the upper limit.
    const std::size_t frames = std::min((m + frameSize - 1) / frameSize, encoderFrames);
    logger().info("Encoded to " + std::to_string(encoderFrames) + " frames, using " + std::to_string(frames));
    std::vector<float> values = extractConditioning(*conditioning, frames, dim);
    if (values.size() != frames * dim)
        throw PocketTTSError::processingFailed("Conditioning extraction mismatch: got " +
                                               std::to_string(values.size()) + ", expected " +
                                               std::to_string(frames * dim));
    if (projection) values = reproject(values, frames, *projection);
    PocketTtsVoiceData voice;
    voice.audioPrompt = std::move(values);
    voice.promptLength = static_cast<std::int64_t>(frames);
    return voice;
}

// Maps frames between embedding spaces through the smaller latent space. The first product
// recovers the latents, the second projects them with the target matrix. Both matrices are stored
// row by row as D x L.
std::vector<float> PocketTtsVoiceCloner::reproject(const std::vector<float>& conditioning, std::size_t frames,
                                                   const SpeakerProjection& projection) {
    constexpr std::size_t D = embeddingDim;
    constexpr std::size_t L = latentDim;
    // The raw pointers given to sgemm carry no sizes, so wrong dimensions have to be caught here.
    // The matrices are checked even when there are no frames.
    if (conditioning.size() != frames * D || projection.encoderRecoverPinv.size() != D * L ||
        projection.targetProj.size() != D * L)
        throw PocketTTSError::processingFailed("Speaker projection size mismatch");
    if (frames == 0) return {};
    using platform::accel::Transpose;
    std::vector<float> latent(frames * L);
    // (frames x D) times (D x L) gives frames x L. The zero before the result pointer means the
    // old contents of latent are not added in.
    platform::accel::sgemm(Transpose::no, Transpose::no, frames, L, D, 1.0f, conditioning.data(), D,
                           projection.encoderRecoverPinv.data(), L, 0.0f, latent.data(), L);
    std::vector<float> out(frames * D);
    // targetProj is used transposed, so (frames x L) times (L x D) returns to frames x D. Its row
    // length in memory is still L, which is why L is passed as its leading dimension.
    platform::accel::sgemm(Transpose::no, Transpose::yes, frames, D, L, 1.0f, latent.data(), L,
                           projection.targetProj.data(), L, 0.0f, out.data(), D);
    return out;
}

// Writes the floats as they lie in memory, with no header, so neither promptLength nor a frame
// width is recorded. A frame of 1024 values takes 4096 bytes, and 125 frames take 512000.
void PocketTtsVoiceCloner::saveVoice(const PocketTtsVoiceData& voice, const fs::path& url) {
    // A shipped voice has no frames; its file could never be loaded.
    if (voice.audioPrompt.empty())
        throw PocketTTSError::processingFailed("Voice has no conditioning frames to save");
    std::string bytes(voice.audioPrompt.size() * 4, '\0');
    std::memcpy(bytes.data(), voice.audioPrompt.data(), bytes.size());
    // The old file stays whole until the new one is complete.
    AssetDownloader::defaultDataWriter()(bytes, url);
    logger().info("Saved voice to " + url.filename().string() + " (" + std::to_string(bytes.size() / 1024) + " KB)");
}

PocketTtsVoiceData PocketTtsVoiceCloner::loadVoice(const fs::path& url) {
    const std::string bytes = g2pfiles::readFile(url);
    const std::size_t b = bytes.size();
    // The first test catches an empty file, which would pass the second because 0 is a multiple of
    // anything. The division by 4 rounds down, so up to three bytes after the last float are
    // ignored.
    if (b < 4 || (b / 4) % embeddingDim != 0)
        throw PocketTTSError::processingFailed("Invalid voice file size: " + std::to_string(b) +
                                               " bytes (not divisible by embedding dim " +
                                               std::to_string(embeddingDim) + ")");
    const std::size_t count = b / 4;
    const std::size_t frames = count / embeddingDim;
    // The limit is applied before the float buffer is allocated.
    if (frames > static_cast<std::size_t>(maxVoiceFrames))
        throw PocketTTSError::processingFailed("Voice file too large: " + std::to_string(frames) + " frames (max " +
                                               std::to_string(maxVoiceFrames) + ")");
    PocketTtsVoiceData voice;
    voice.audioPrompt.resize(count);
    std::memcpy(voice.audioPrompt.data(), bytes.data(), count * 4);
    // The frame count is derived from the size, so promptLength and audioPrompt agree for a loaded
    // voice.
    voice.promptLength = static_cast<std::int64_t>(frames);
    logger().info("Loaded voice from " + url.filename().string() + ": " + std::to_string(frames) + " frames (" +
                  std::to_string(b / 1024) + " KB)");
    return voice;
}

}  // namespace zuruduve
