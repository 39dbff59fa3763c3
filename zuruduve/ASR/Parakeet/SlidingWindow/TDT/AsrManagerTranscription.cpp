// The transcription entry points of AsrManager: samples, PCM buffers and
// files, one model window or the long-audio path.
#include <algorithm>
#include <cmath>
#include <exception>

#include "platform/audio/AudioFile.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "zuruduve/Shared/ASRConstants.hpp"
#include "zuruduve/Shared/AudioSourceFactory.hpp"

namespace zuruduve {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The caller's samples, read in place for the duration of one transcription.
class BorrowedSampleSource final : public AudioSampleSource {
public:
    explicit BorrowedSampleSource(std::span<const float> samples) : samples_(samples) {}
    std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples_.size()); }
    void copySamples(std::span<float> destination, std::int64_t offset, std::int64_t count) const override {
        const std::int64_t n = copiedSampleCount(sampleCount(), destination.size(), offset, count);
        // A negative offset reads from the first sample, and the copy lands at the front of the
        // destination in any case.
        if (n > 0) std::copy_n(samples_.begin() + std::max<std::int64_t>(offset, 0), n, destination.begin());
    }

private:
    std::span<const float> samples_;
};

// Empty text counts as blank too, since the search then finds nothing.
bool isBlankText(const std::string& text) {
    return text.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
}

// Runs `body` inside a progress session when the audio is long: the stream
// ends with 1.0 on success and with the error on failure.
template <class F>
ASRResult withProgressSession(ProgressEmitter& emitter, bool longAudio, F&& body) {
    // Audio of one window opens no session, so it leaves the progress stream alone.
    if (!longAudio) return body();
    emitter.ensureSession();
    try {
        ASRResult result = body();
        emitter.finishSession();
        return result;
    } catch (...) {
        emitter.failSession(std::current_exception());
        throw;
    }
}

}  // namespace

// Uses the same limit as transcribeWithState, so a session is open exactly when that method takes
// the long path. Audio of exactly maxModelSamples is still one window.
ASRResult AsrManager::transcribe(std::span<const float> samples, TdtDecoderState& decoderState,
                                 std::optional<Language> language) {
    const bool longAudio = static_cast<std::int64_t>(samples.size()) > maxModelSamples;
    return withProgressSession(*progressEmitter_, longAudio,
                               [&] { return transcribeWithState(samples, decoderState, language); });
}

ASRResult AsrManager::transcribe(const platform::audio::PcmBuffer& buffer, TdtDecoderState& decoderState,
                                 std::optional<Language> language) {
    // Lives until transcribe returns, which matters because long audio is read in place through
    // the span and not copied.
    const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    return transcribe(std::span<const float>(samples), decoderState, language);
}

// With streaming enabled, estimates the length after resampling from the file's format, without
// decoding it, and leaves files above the threshold on disk. Everything else is decoded into
// memory and handled like samples.
ASRResult AsrManager::transcribe(const std::filesystem::path& url, TdtDecoderState& decoderState,
                                 std::optional<Language> language) {
    if (config_.streamingEnabled) {
        bool diskBacked;
        {
            // The inner scope closes this handle before the file is opened again by path.
            const platform::audio::AudioFile file(url);
            const double rate = file.processingFormat().sampleRate();
            // Scales the file's frames to the target rate: 2,880,000 frames at 48000 become
            // 960,000 at a configured rate of 16000.
            const double estimate =
                std::ceil(static_cast<double>(config_.sampleRate) / rate * static_cast<double>(file.length()));
            // Written as a negated comparison so that an estimate that is not a number, such as
            // from a zero rate and zero length, selects the disk path.
            diskBacked = !(estimate <= static_cast<double>(config_.streamingThreshold));
        }
        if (diskBacked) return transcribeDiskBacked(url, decoderState, language);
    }
    const std::vector<float> samples = audioConverter_.resampleAudioFile(url);
    return transcribe(std::span<const float>(samples), decoderState, language);
}

// Sends the file through runLongAudio whatever its length; one that fits a single window merely
// goes without a progress session. The source is cleaned up on each way out, whether too short,
// finished or failed, and a new exit has to do the same.
ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& url, TdtDecoderState& /*decoderState*/,
                                           std::optional<Language> language) {
    if (!isAvailable()) throw ASRError::notInitialized();
    const Clock::time_point start = Clock::now();
    const AudioSourceFactory factory;
    const auto made = factory.makeDiskBackedSource(url, static_cast<int>(config_.sampleRate));
    const DiskBackedAudioSampleSource& source = made.source;
    const std::int64_t n = source.sampleCount();
    // Checked before the session opens, so a file that is too short fails without starting a
    // progress stream.
    if (n < ASRConstants::minimumRequiredSamples(config_.sampleRate)) {
        source.cleanup();
        throw ASRError::invalidAudioData();
    }
    const bool longAudio = n > maxModelSamples;
    if (longAudio) progressEmitter_->ensureSession();
    try {
        ASRResult result = runLongAudio(source, n, start, language);
        source.cleanup();
        if (longAudio) progressEmitter_->finishSession();
        return result;
    } catch (...) {
        source.cleanup();
        if (longAudio) progressEmitter_->failSession(std::current_exception());
        throw;
    }
}

// Rejects audio below the minimum length, hands anything longer than one window to runLongAudio,
// and decodes the rest in a single pass over a zero-filled window. Only the single pass uses
// decoderState.
ASRResult AsrManager::transcribeWithState(std::span<const float> samples, TdtDecoderState& decoderState,
                                          std::optional<Language> language) {
    if (!isAvailable()) throw ASRError::notInitialized();
    const auto n = static_cast<std::int64_t>(samples.size());
    if (n < ASRConstants::minimumRequiredSamples(config_.sampleRate)) throw ASRError::invalidAudioData();
    const Clock::time_point start = Clock::now();

    if (n > maxModelSamples) {
        // No copy of the whole recording: chunks read their windows from it.
        const BorrowedSampleSource source(samples);
        return runLongAudio(source, n, start, language);
    }

    // One window: whole encoder frames when they fit, then zeros to the window.
    std::int64_t valid = n;
    // Integer rounding up: one sample more than a frame gives two frames, while an exact multiple
    // stays as it is.
    const std::int64_t aligned = (n + samplesPerEncoderFrame - 1) / samplesPerEncoderFrame * samplesPerEncoderFrame;
    // Near the end of the window the next frame boundary may lie outside it; then the real sample
    // count is declared.
    if (aligned > n && aligned <= maxModelSamples) valid = aligned;
    // The full fixed size is also what lets runInference give its audio array back to the pool
    // afterwards.
    std::vector<float> window(static_cast<std::size_t>(maxModelSamples), 0.0f);
    std::copy(samples.begin(), samples.end(), window.begin());

    // The window is passed whole with valid as its declared length. Giving no frame count makes
    // runInference derive it from valid. Being first and last chunk at once, it has offset 0 and
    // the last-chunk flag set.
    const InferenceResult pass = executeMLInferenceWithTimings(window, valid, std::nullopt, decoderState, 0, true, 0,
                                                               language, std::nullopt, std::nullopt);
    // Passes n rather than valid, so the reported duration leaves out the alignment padding.
    return resultFromHypothesis(pass.hypothesis, n, start);
}

ASRResult AsrManager::resultFromHypothesis(const TdtHypothesis& h, std::int64_t sampleCount,
                                           Clock::time_point startTime) const {
    ASRResult result;
    result.text = convertTokensToText(h.ySequence);
    result.tokenTimings = createTokenTimings(h.ySequence, h.timestamps, h.tokenConfidences, h.tokenDurations);
    // Blankness is judged on the converted text, since tokens can exist and still yield nothing
    // but whitespace.
    result.confidence = calculateConfidence(static_cast<std::int64_t>(h.ySequence.size()), isBlankText(result.text),
                                            h.tokenConfidences);
    result.duration = static_cast<double>(sampleCount) / static_cast<double>(config_.sampleRate);
    result.processingTime = secondsSince(startTime);
    return result;
}

// Takes no decoder state, so the caller's is neither read nor changed for long audio. The source
// is passed on by reference and has to outlive this call.
ASRResult AsrManager::runLongAudio(const AudioSampleSource& source, std::int64_t totalSamples,
                                   Clock::time_point startTime, std::optional<Language> language) {
    // Holds the emitter weakly: a late report never keeps a released manager's stream alive.
    std::weak_ptr<ProgressEmitter> emitter = progressEmitter_;
    const LongAudioTranscriber::Request request{
        source, totalSamples, startTime,
        [emitter](double progress) {
            if (auto e = emitter.lock()) e->report(progress);
        },
        language};
    return longAudioTranscriber()->process(*this, request);
}

}  // namespace zuruduve
