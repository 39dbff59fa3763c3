/*
 * Buffers audio and cuts it into model inputs through two queues: samples wait in audioQueue_
 * until whole chunks can become mel frames, and those wait in melQueue_ until a full window is
 * ready. convertAudioToFeaturesLocked() is the only bridge between them and updates the running
 * mean on the way. emitNextChunk() then pairs a window with its part of the decoder mask. Queues,
 * mean, mask position and recurrent state describe one point in the stream, so snapshot, rollback
 * and reset treat them as a set.
 */
#include "zuruduve/Diarizer/LSEEND/LSEENDFeatureProvider.hpp"

#include <algorithm>

#include "zuruduve/Diarizer/LSEEND/LSEENDError.hpp"

namespace zuruduve {
namespace {

// Used to initialise metadata_, the first member declared, so bad metadata throws before another
// member is sized from it.
const LSEENDMetadata& validated(const LSEENDMetadata& m) {
    m.validate();
    return m;
}

StreamingChunkQueue freshAudioQueue(const LSEENDMetadata& m) {
    const std::int64_t half = m.nFFT() / 2;
    // The two contexts add up to nFFT minus one hop, exactly what a chunk needs to give one frame
    // per hop. With nFFT 400, hop 160 and 50 frames: 8000 + 200 + 40 = 8240 samples, and (8240 -
    // 400) / 160 + 1 = 50.
    return StreamingChunkQueue(m.subsampling() * m.chunkSize() * m.hopLength(), half, half - m.hopLength(), 1);
}

StreamingChunkQueue freshMelQueue(const LSEENDMetadata& m) {
    // Sized so that each output frame sees contextSize mel frames on both sides. With chunkSize 5,
    // subsampling 8 and contextSize 10 that is 40 + 10 + 3 = 53 frames, the span of five 21-frame
    // windows set 8 apart.
    return StreamingChunkQueue(m.subsampling() * m.chunkSize(), m.contextSize(),
                               m.contextSize() - m.subsampling() + 1, m.nMels());
}

// convDelay zeros followed by one chunk of ones; emitNextChunk() slides a chunk-wide view along
// it.
std::vector<float> warmupMask(const LSEENDMetadata& m) {
    std::vector<float> mask(static_cast<std::size_t>(m.convDelay()), 0.0f);
    mask.insert(mask.end(), static_cast<std::size_t>(m.chunkSize()), 1.0f);
    return mask;
}

LSEENDInput makeInput(const LSEENDMetadata& m, std::optional<LSEENDFeatureProvider::Snapshot>& snapshot) {
    if (snapshot) return LSEENDInput(m, snapshot->state);
    return LSEENDInput(m);
}

}  // namespace

LSEENDFeatureProvider::LSEENDFeatureProvider(const LSEENDMetadata& metadata, std::optional<Snapshot> snapshot)
    : metadata_(validated(metadata)),
      melSpectrogram_(static_cast<int>(metadata.sampleRate()), static_cast<int>(metadata.nMels()),
                      static_cast<int>(metadata.nFFT()), static_cast<int>(metadata.hopLength()),
                      static_cast<int>(metadata.winLength()), 0.0f, 1, 1e-10f,
                      AudioMelSpectrogram::LogFloorMode::clamped, true),
      converter_(static_cast<double>(metadata.sampleRate())),
      input_(makeInput(metadata, snapshot)),
      melQueue_(snapshot ? snapshot->melQueue : freshMelQueue(metadata)),
      audioQueue_(snapshot ? snapshot->audioQueue : freshAudioQueue(metadata)),
      cmnMean_(snapshot ? snapshot->cmnMean : std::vector<float>(static_cast<std::size_t>(metadata.nMels()), 0.0f)),
      cmnCount_(snapshot ? snapshot->cmnCount : 0),
      decoderMaskEnd_(snapshot ? snapshot->decoderMaskEnd : 0),
      decoderMask_(warmupMask(metadata)),
      flushSampleCount_(metadata.hopLength() * (metadata.contextSize() + metadata.convDelay() * metadata.subsampling()) +
                        metadata.nFFT() / 2),
      chunkFrames_(metadata.chunkSize()),
      nMels_(metadata.nMels()) {
    // A snapshot of another model's framing would misread every window.
    if (cmnMean_.size() != static_cast<std::size_t>(nMels_) || melQueue_.stride() != nMels_ ||
        melQueue_.paddedChunkFloats() != metadata.melFrames() * nMels_ || audioQueue_.stride() != 1)
        throw LSEENDError::invalidInputSize("Input size mismatch: new=" + std::to_string(melQueue_.paddedChunkFloats()) +
                                            " expected=" + std::to_string(metadata.melFrames() * nMels_));
}

void LSEENDFeatureProvider::enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate,
                                         bool eagerPreprocessing) {
    // Declared outside the branch because toQueue may point into it until the append.
    std::vector<float> converted;
    std::span<const float> toQueue = samples;
    const double target = static_cast<double>(metadata_.sampleRate());
    if (sampleRate && !samples.empty() && *sampleRate != target) {
        // Resampled before the lock: a failure queues nothing.
        converted = converter_.resampleWithAVAudio(samples, *sampleRate, target);
        toQueue = converted;
    }
    std::lock_guard g(lock_);
    audioQueue_.append(toQueue);
    // Without eager conversion the samples stay raw, and readyChunks() does not see them until a
    // drain or emitNextChunk() converts them.
    if (eagerPreprocessing) convertAudioToFeaturesLocked();
}

std::int64_t LSEENDFeatureProvider::enqueueAudioFile(const std::filesystem::path& url) {
    // Decoded before the lock is taken, so a slow or failing file neither blocks other calls nor
    // changes the queue.
    const std::vector<float> samples = converter_.resampleAudioFile(url);
    std::lock_guard g(lock_);
    audioQueue_.append(samples);
    convertAudioToFeaturesLocked();
    // Counted after resampling, so it can differ from the file's own sample count.
    return static_cast<std::int64_t>(samples.size());
}

// The caller must hold lock_. The mutex is not recursive, so nothing in here may call a public
// method that locks it.
void LSEENDFeatureProvider::convertAudioToFeaturesLocked() {
    const auto audio = audioQueue_.popAllChunks();
    if (!audio) return;
    // The queue already supplied the context around the chunk, hence the prePadded mode.
    auto result =
        melSpectrogram_.computeFlatTransposed(*audio, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded, std::nullopt);
    const auto bands = static_cast<std::size_t>(nMels_);
    // Bounded by both the reported length and the data actually present, with a negative length
    // read as zero.
    const std::size_t frames = std::min(static_cast<std::size_t>(std::max(result.melLength, 0)),
                                        result.mel.size() / bands);
    std::vector<float>& x = result.mel;
    float* mean = cmnMean_.data();
    // The mean takes in each frame before it is subtracted, so order matters. Band values 2 then 4
    // give means 2 and 3 and outputs 0 and 1; the first frame after a reset is always zero.
    for (std::size_t t = 0; t < frames; ++t) {
        float* frame = x.data() + t * bands;
        cmnCount_ += 1;
        const float w = 1.0f / static_cast<float>(cmnCount_);
        for (std::size_t m = 0; m < bands; ++m) {
            const float v = frame[m] * log10Scale;
            mean[m] += w * (v - mean[m]);
            frame[m] = v - mean[m];
        }
    }
    melQueue_.append(std::span<const float>(x.data(), frames * bands));
}

void LSEENDFeatureProvider::drainRightContextWithSilence(bool flush) {
    std::lock_guard g(lock_);
    // Covers the right context, the convolution delay converted to mel frames, and half an
    // analysis window. With hop 160, contextSize 10, convDelay 9, subsampling 8 and nFFT 400 this
    // is 160 * 82 + 200 = 13320 samples.
    audioQueue_.append(0.0f, flushSampleCount_);
    const std::int64_t chunk = audioQueue_.chunkFloats();
    // The part beyond the last whole chunk, context excluded. With a chunk of 8000, a context of
    // 240 and 21560 unread, r is 5320, so 2680 zeros complete the third chunk.
    const std::int64_t r = std::max<std::int64_t>(0, audioQueue_.unreadFloats() - audioQueue_.contextFloats()) % chunk;
    if (r > 0) audioQueue_.append(0.0f, chunk - r);
    if (flush) convertAudioToFeaturesLocked();
}

LSEENDInput* LSEENDFeatureProvider::emitNextChunk() {
    std::lock_guard g(lock_);
    convertAudioToFeaturesLocked();
    const auto window = melQueue_.popNextChunk();
    // Returns before the mask position moves, so polling without a ready window does not use up
    // warm-up.
    if (!window) return nullptr;
    const auto maskCount = static_cast<std::int64_t>(decoderMask_.size());
    // With convDelay 9 and chunkFrames_ 4 the end runs 4, 8, 12, 13 and then stays at 13, while
    // warm runs 4, 4, 1, 0. The mask holds at least one chunk, so start cannot go negative.
    const std::int64_t end = std::min(maskCount, decoderMaskEnd_ + chunkFrames_);
    decoderMaskEnd_ = end;
    const std::int64_t start = end - chunkFrames_;
    const std::int64_t warm = std::min(chunkFrames_, maskCount - end);
    input_.loadInputs(*window, std::span<const float>(decoderMask_).subspan(static_cast<std::size_t>(start),
                                                                           static_cast<std::size_t>(chunkFrames_)),
                      warm);
    return &input_;
}

LSEENDFeatureProvider::Snapshot LSEENDFeatureProvider::takeSnapshot() {
    std::lock_guard g(lock_);
    // The state needs an explicit copy because later model steps advance the live one.
    return Snapshot{input_.state().copy(), melQueue_, audioQueue_, cmnMean_, cmnCount_, decoderMaskEnd_};
}

void LSEENDFeatureProvider::rollback(const Snapshot& snapshot, bool keepingState) {
    std::lock_guard g(lock_);
    // With keepingState the model's memory stays as it is and only queues, statistics and mask
    // position go back.
    if (!keepingState) input_.setState(snapshot.state);
    melQueue_ = snapshot.melQueue;
    audioQueue_ = snapshot.audioQueue;
    cmnMean_ = snapshot.cmnMean;
    cmnCount_ = snapshot.cmnCount;
    decoderMaskEnd_ = snapshot.decoderMaskEnd;
}

// Covers the same fields as Snapshot. A new field that depends on the stream has to be added here,
// in takeSnapshot() and in rollback().
void LSEENDFeatureProvider::reset() {
    std::lock_guard g(lock_);
    std::fill(cmnMean_.begin(), cmnMean_.end(), 0.0f);
    cmnCount_ = 0;
    decoderMaskEnd_ = 0;
    melQueue_.reset();
    audioQueue_.reset();
    input_.resetState();
}

std::int64_t LSEENDFeatureProvider::readyChunks() const {
    std::lock_guard g(lock_);
    return melQueue_.readyChunks();
}

// Returns a copy made under the lock, so the caller's queue does not follow later changes.
StreamingChunkQueue LSEENDFeatureProvider::audioQueue() const {
    std::lock_guard g(lock_);
    return audioQueue_;
}
StreamingChunkQueue LSEENDFeatureProvider::melQueue() const {
    std::lock_guard g(lock_);
    return melQueue_;
}
std::vector<float> LSEENDFeatureProvider::cmnMean() const {
    std::lock_guard g(lock_);
    return cmnMean_;
}
std::int64_t LSEENDFeatureProvider::cmnCount() const {
    std::lock_guard g(lock_);
    return cmnCount_;
}
std::int64_t LSEENDFeatureProvider::decoderMaskEnd() const {
    std::lock_guard g(lock_);
    return decoderMaskEnd_;
}

}  // namespace zuruduve
