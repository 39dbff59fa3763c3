#pragma once
// Turns an audio stream of any rate into LS-EEND model steps: resampling to
// the model's rate, whole audio chunks (with the analysis window's context)
// into log10 mel frames, normalised by the cumulative mean of every frame
// since the last reset, then overlapping mel windows with left and right
// context, each loaded with its slice of the sliding decoder mask into the
// one LSEENDInput this provider owns. At the end of a stream silence pushes
// the remaining context out. A snapshot keeps everything a later step
// depends on, for rolling back a refused enrolment.
//
// Every public operation holds the provider's lock; the model step on the
// input returned by emitNextChunk() runs outside it, before the next call
// that refills or replaces the input.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "zuruduve/Diarizer/LSEEND/LSEENDInput.hpp"
#include "zuruduve/Diarizer/LSEEND/LSEENDMetadata.hpp"
#include "zuruduve/Diarizer/LSEEND/LSEENDState.hpp"
#include "zuruduve/Diarizer/LSEEND/StreamingChunkQueue.hpp"
#include "zuruduve/Shared/AudioConverter.hpp"
#include "zuruduve/Shared/AudioMelSpectrogram.hpp"

namespace zuruduve {

class LSEENDFeatureProvider {
public:
    struct Snapshot {
        LSEENDState state;  // a deep copy
        StreamingChunkQueue melQueue;
        StreamingChunkQueue audioQueue;
        std::vector<float> cmnMean;
        std::int64_t cmnCount = 0;
        std::int64_t decoderMaskEnd = 0;
    };

    static constexpr float log10Scale = 0.43429446f;

    // The metadata is validated first; with a snapshot its queues,
    // statistics and state (whose tensors become the live state) are taken.
    explicit LSEENDFeatureProvider(const LSEENDMetadata& metadata,
                                   std::optional<Snapshot> restoringFrom = std::nullopt);
    LSEENDFeatureProvider(const LSEENDFeatureProvider&) = delete;
    LSEENDFeatureProvider& operator=(const LSEENDFeatureProvider&) = delete;

    // No rate: the samples are at the model's rate. With `eagerPreprocessing`
    // whole audio chunks become mel frames at once.
    void enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate, bool eagerPreprocessing);
    // Decodes and resamples the file, queues and converts it; the sample count.
    std::int64_t enqueueAudioFile(const std::filesystem::path& url);
    // Appends the end-of-stream silence and pads to whole chunks.
    void drainRightContextWithSilence(bool flush);
    // The input loaded with the next window; none when no window is ready.
    LSEENDInput* emitNextChunk();
    Snapshot takeSnapshot();
    void rollback(const Snapshot& snapshot, bool keepingState);
    void reset();

    // Windows ready in the mel queue (unconverted audio does not count).
    std::int64_t readyChunks() const;

    // Read under the lock, for inspection.
    StreamingChunkQueue audioQueue() const;
    StreamingChunkQueue melQueue() const;
    std::vector<float> cmnMean() const;
    std::int64_t cmnCount() const;
    std::int64_t decoderMaskEnd() const;
    // The shared model input (its state is the live recurrent state).
    LSEENDInput& input() noexcept { return input_; }

    const LSEENDMetadata& metadata() const noexcept { return metadata_; }
    const AudioConverter& converter() const noexcept { return converter_; }
    const std::vector<float>& decoderMask() const noexcept { return decoderMask_; }
    std::int64_t flushSampleCount() const noexcept { return flushSampleCount_; }
    std::int64_t chunkFrames() const noexcept { return chunkFrames_; }
    std::int64_t nMels() const noexcept { return nMels_; }

private:
    void convertAudioToFeaturesLocked();

    const LSEENDMetadata metadata_;
    AudioMelSpectrogram melSpectrogram_;
    AudioConverter converter_;
    LSEENDInput input_;
    StreamingChunkQueue melQueue_;
    StreamingChunkQueue audioQueue_;
    std::vector<float> cmnMean_;
    std::int64_t cmnCount_ = 0;
    std::int64_t decoderMaskEnd_ = 0;
    mutable std::mutex lock_;
    std::vector<float> decoderMask_;
    std::int64_t flushSampleCount_;
    std::int64_t chunkFrames_;
    std::int64_t nMels_;
};

}  // namespace zuruduve
