/*
 * Turns audio into per-speaker predictions on a timeline, either piece by piece or over a whole
 * buffer. Streamed samples gather in audioBuffer_, become mel frames in featureBuffer_, are cut
 * into overlapping chunks and go through the model, whose output updates state_ and yields
 * confirmed and tentative values. Confirmed values accumulate, while tentative ones are replaced
 * by those of the next chunk. A model must be installed before processing, and installing one
 * discards audio added earlier. Methods ending in Locked expect the caller to hold lock_, which is
 * not recursive. Enrollment sends a speech sample down the streaming path, then rewinds the
 * counters but keeps state_.
 */
#include "zuruduve/Diarizer/Sortformer/SortformerDiarizer.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "platform/system/CancellationToken.hpp"
#include "platform/system/NumberFormat.hpp"
#include "zuruduve/Diarizer/Sortformer/SortformerError.hpp"
#include "zuruduve/Diarizer/Sortformer/SortformerSamples.hpp"
#include "zuruduve/Diarizer/Sortformer/SortformerFeatureLoader.hpp"
#include "zuruduve/Shared/AudioConverter.hpp"

namespace zuruduve {
namespace {

// Half of this, 256 samples, is also the padding placed before the first sample and after the last
// one, so the frame arithmetic below depends on it.
constexpr int kFFTSize = 512;
// Shared by the mel front end and the tail padding in padAndEmitRemainingMelLocked; the two must
// agree, or the padding would no longer cancel out under pre-emphasis.
constexpr float kPreemphasis = 0.97f;

DiarizerTimelineConfig withSlots(DiarizerTimelineConfig c, int numSpeakers) {
    c.numSpeakers = numSpeakers;
    return c;
}

std::string who(const std::optional<std::string>& name) { return name ? "named '" + *name + "'" : "(no name)"; }

// Runs f when the scope ends, whether by return or by exception. The destructor is implicitly
// noexcept, so an f that throws would terminate the program.
template <class F>
struct Finally {
    F f;
    ~Finally() { f(); }
};
template <class F>
Finally(F) -> Finally<F>;

}  // namespace

// Members are initialised in the order the class declares them, which puts timeline_ and state_
// ahead of config_. The initialisers therefore read the parameter config; reading config_ there
// would use it before it is constructed.
SortformerDiarizer::SortformerDiarizer(SortformerConfig config, DiarizerTimelineConfig timelineConfig)
    : timeline_(std::make_shared<DiarizerTimeline>(withSlots(std::move(timelineConfig), config.numSpeakers))),
      state_(config),
      config_(config),
      stateUpdater_(config),
      melSpectrogram_(config.sampleRate, config.melFeatures, kFFTSize, config.melStride, config.melWindow,
                      kPreemphasis, 1, 0x1p-24f, AudioMelSpectrogram::LogFloorMode::additive, false) {
    resetMelStreamLocked();
}

// ---- Models -------------------------------------------------------------

void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath,
                                    std::optional<ml::MLComputeUnits> computeUnits) {
    logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
    // A failed load throws before the lock is taken, so a model installed earlier stays in use.
    SortformerModels models = SortformerModels::load(config_, mainModelPath, computeUnits);
    validateConfigMatch(models);
    // Read now because models is moved from below.
    const double seconds = models.compilationDuration();
    {
        std::lock_guard g(lock_);
        installLocked(std::move(models));
    }
    logger_.info("Sortformer initialized in " + platform::system::formatPrintf("%.2f", seconds) + "s");
}

void SortformerDiarizer::initialize(SortformerModels models) {
    validateConfigMatch(models);
    std::lock_guard g(lock_);
    installLocked(std::move(models));
    logger_.info("Sortformer initialized with pre-loaded models");
}

// The streaming state is rebuilt along with the model, because its speaker cache and FIFO hold
// embeddings computed by the previous one. The timeline is cleared too, including its speakers.
void SortformerDiarizer::installLocked(SortformerModels models) {
    models_.emplace(std::move(models));
    state_ = SortformerStreamingState(config_);
    resetBuffersLocked(false);
}

// A mismatch is only logged and the model is installed all the same. Models without an embedded
// configuration skip the comparison.
void SortformerDiarizer::validateConfigMatch(const SortformerModels& models) const {
    const auto embedded = models.embeddedConfig();
    if (!embedded) return;
    const SortformerModels::EmbeddedConfig mine{config_.chunkLen, config_.chunkLeftContext, config_.chunkRightContext,
                                                config_.fifoLen, config_.spkcacheLen};
    if (*embedded == mine) return;
    auto describe = [](const SortformerModels::EmbeddedConfig& c) {
        return "chunkLen=" + std::to_string(c.chunkLen) + ", leftCtx=" + std::to_string(c.chunkLeftContext) +
               ", rightCtx=" + std::to_string(c.chunkRightContext) + ", fifoLen=" + std::to_string(c.fifoLen) +
               ", spkcacheLen=" + std::to_string(c.spkcacheLen);
    };
    logger_.error(
        "Sortformer config mismatch \u2014 diarizer config does not match the loaded model. This produces incorrect "
        "and much slower diarization (issue #726). diarizer(" +
        describe(mine) + ") vs model(" + describe(*embedded) +
        "). Construct SortformerDiarizer with the SortformerConfig matching the model variant.");
}

// ---- Readers --------------------------------------------------------------

SortformerStreamingState SortformerDiarizer::state() const {
    // Returns a copy taken under the lock, so the caller's snapshot does not change while chunks
    // run.
    std::lock_guard g(lock_);
    return state_;
}
std::int64_t SortformerDiarizer::melFramesEmitted() const {
    std::lock_guard g(lock_);
    return melFramesEmitted_;
}
bool SortformerDiarizer::isAvailable() const {
    std::lock_guard g(lock_);
    return models_.has_value();
}
std::int64_t SortformerDiarizer::numFramesProcessed() const {
    std::lock_guard g(lock_);
    return numFramesProcessed_;
}
// timeline_ is assigned only in the constructor and afterwards changed in place, so a pointer
// obtained here keeps showing the current timeline after reset() or a new model.
std::shared_ptr<DiarizerTimeline> SortformerDiarizer::timeline() const {
    std::lock_guard g(lock_);
    return timeline_;
}

// ---- Buffers --------------------------------------------------------------

void SortformerDiarizer::resetMelStreamLocked() {
    featureBuffer_.clear();
    // Counts floats, not frames, whereas startFeat_ counts frames from this position. The two have
    // to be cleared together with the buffer they index.
    featureHead_ = 0;
    startFeat_ = 0;
    lastAudioSample_ = 0.0f;
    melFramesEmitted_ = 0;
    melInputExhausted_ = false;
    warnedDroppedAudio_ = false;
    // Counts the caller's samples only. The 256 zeros placed in the buffer below are left out, and
    // the frame formulas account for them separately.
    realSamplesReceived_ = 0;
    audioBuffer_.clear();
    // The left half of centre framing: mel frame t is centred on sample t x stride.
    audioBuffer_.assign(kFFTSize / 2, 0.0f);
}

// Leaves state_ alone: callers that want a fresh speaker cache replace it themselves, and
// processCompleteSamples relies on this to keep enrolled speakers.
void SortformerDiarizer::resetBuffersLocked(bool keepingSpeakers) {
    resetMelStreamLocked();
    diarizerChunkIndex_ = 0;
    numFramesProcessed_ = 0;
    finalized_ = false;
    timeline_->reset(keepingSpeakers);
    // Room for one longest chunk plus one core. With the default configuration that is (112 + 48)
    // frames x 128 values = 20480 floats.
    featureBuffer_.reserve(static_cast<std::size_t>(config_.chunkMelFrames() + config_.coreFrames()) *
                           static_cast<std::size_t>(config_.melFeatures));
}

std::vector<float> SortformerDiarizer::normalizeSamples(std::span<const float> samples,
                                                        std::optional<double> sourceSampleRate) const {
    return normalizeSortformerSamples(samples, sourceSampleRate, config_.sampleRate);
}

// The result may point into storage, so storage must outlive it and stay unchanged while it is
// read. Callers do this before taking the lock, so a slow resampling does not hold up other
// operations.
std::span<const float> SortformerDiarizer::normalizedView(std::span<const float> samples,
                                                          std::optional<double> sourceSampleRate,
                                                          std::vector<float>& storage) const {
    // Samples at the model's rate are read where they are: no copy of a long buffer.
    if (!sourceSampleRate || *sourceSampleRate == static_cast<double>(config_.sampleRate)) return samples;
    storage = normalizeSamples(samples, sourceSampleRate);
    return storage;
}

bool SortformerDiarizer::intakeLocked(std::span<const float> samples) {
    if (samples.empty()) return true;  // changes nothing, warns of nothing
    if (melInputExhausted_) {
        // The flag limits the warning to one per session; resetMelStreamLocked rearms it.
        if (!warnedDroppedAudio_) {
            warnedDroppedAudio_ = true;
            logger_.warning("Audio added after finalizeSession is ignored; call reset() to start a new session");
        }
        return false;
    }
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    realSamplesReceived_ += static_cast<std::int64_t>(samples.size());
    const std::int64_t half = config_.melWindow / 2;
    // Needed because integer division rounds towards zero: with 100 samples, (100 - 200) / 160 + 1
    // would give 1 and emit a frame whose window is not yet filled.
    if (realSamplesReceived_ < half) return true;
    // Frame t needs 200 + 160t real samples with the default window and stride. So 200 samples
    // complete one frame and 360 complete two; frames emitted before are subtracted to leave only
    // the new ones.
    const std::int64_t ready = (realSamplesReceived_ - half) / config_.melStride + 1 - melFramesEmitted_;
    if (ready >= 1) emitMelFramesLocked(ready);
    return true;
}

void SortformerDiarizer::makeFeatureRoomLocked(std::size_t values) {
    // Consumed frames are dropped only when the storage would have to grow:
    // moving the rest forward for every chunk is quadratic on long buffers.
    if (featureBuffer_.capacity() < featureBuffer_.size() + values && featureHead_ > 0) {
        // startFeat_ needs no adjustment, since it is relative to featureHead_ and the live frames
        // keep their order.
        featureBuffer_.erase(featureBuffer_.begin(), featureBuffer_.begin() + static_cast<std::ptrdiff_t>(featureHead_));
        featureHead_ = 0;
    }
}

// Appends count frames to featureBuffer_ and removes count x stride samples from audioBuffer_, or
// as many as there are. The samples left over are the overlap that the next frame's window still
// needs, so the buffer start always matches the start of the next frame.
void SortformerDiarizer::emitMelFramesLocked(std::int64_t count) {
    const std::size_t stride = static_cast<std::size_t>(config_.melStride);
    // Samples a frame reads from its start on.
    const std::size_t reach = static_cast<std::size_t>((kFFTSize - config_.melWindow) / 2 + config_.melWindow);
    std::size_t offset = 0;  // samples of audioBuffer_ consumed so far
    std::int64_t done = 0;
    auto emit = [&](std::span<const float> audio, std::int64_t frames) {
        auto r = melSpectrogram_.computeFlatTransposed(audio, lastAudioSample_,
                                                       AudioMelSpectrogram::PaddingMode::prePadded,
                                                       static_cast<int>(frames));
        const auto values = std::min(static_cast<std::size_t>(frames) * static_cast<std::size_t>(config_.melFeatures),
                                     r.mel.size());
        makeFeatureRoomLocked(values);
        featureBuffer_.insert(featureBuffer_.end(), r.mel.begin(), r.mel.begin() + static_cast<std::ptrdiff_t>(values));
        // Bounded by what is left, because the last frames of a padded tail can advance past the
        // end of the buffer.
        const auto consumed = std::min(audioBuffer_.size() - offset, static_cast<std::size_t>(frames) * stride);
        if (consumed > 0) {
            offset += consumed;
            // Pre-emphasis of the next frame's first sample needs the sample just before it, which
            // is about to leave the buffer. Without it, the result would depend on how the audio
            // was split into calls.
            lastAudioSample_ = audioBuffer_[offset - 1];
        }
        done += frames;
    };
    // Much audio at once goes through in blocks whose windows lie wholly in
    // the buffer (the same frames as one pass), so the front end's scratch
    // stays small; the rest, with any frames past the end, in one pass.
    constexpr std::int64_t kBlockFrames = 1024;
    // With the defaults 1023 x 160 + 456 = 164136 samples are read per block, but only 1024 x 160
    // = 163840 are consumed. The next block reads the remaining 296 again, as its first windows
    // overlap this block's last ones.
    const std::size_t blockSpan = (kBlockFrames - 1) * stride + reach;
    if (count > kBlockFrames) {
        // Room for every frame at once, rather than growing block by block.
        const auto incoming = static_cast<std::size_t>(count) * static_cast<std::size_t>(config_.melFeatures);
        makeFeatureRoomLocked(incoming);
        featureBuffer_.reserve(featureBuffer_.size() + incoming);
    }
    // The strict comparison leaves at least one frame for the final pass. A count of 3000 gives
    // two blocks of 1024 and a last pass of 952.
    while (count - done > kBlockFrames && audioBuffer_.size() - offset >= blockSpan)
        emit(std::span<const float>(audioBuffer_).subspan(offset, blockSpan), kBlockFrames);
    emit(std::span<const float>(audioBuffer_).subspan(offset), count - done);
    // Erased once at the end: the spans given to emit view this buffer, and a single erase moves
    // the remaining samples only once.
    audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(offset));
    melFramesEmitted_ += count;
}

// Closes the mel stream: from here on intakeLocked refuses audio until a reset. The flag is set
// before the early returns, so a session without audio is closed as well, and a second call adds
// no padding.
void SortformerDiarizer::padAndEmitRemainingMelLocked() {
    if (melInputExhausted_) return;
    melInputExhausted_ = true;
    if (realSamplesReceived_ <= 0) return;
    // Counts the frames that fit once 256 samples are added at both ends. For 16000 samples that
    // is (16000 + 112) / 160 + 1 = 101 frames; intakeLocked had already emitted 99, which leaves
    // 2.
    const std::int64_t remaining =
        (realSamplesReceived_ + kFFTSize - config_.melWindow) / config_.melStride + 1 - melFramesEmitted_;
    if (remaining < 1) return;
    // Padding that pre-emphasis turns into silence, as centre framing pads
    // zeros after pre-emphasis.
    if (!audioBuffer_.empty()) {
        float v = audioBuffer_.back();
        for (int i = 0; i < kFFTSize / 2; ++i) {
            // Pre-emphasis subtracts 0.97 times the previous sample, so a tail that shrinks by
            // that factor cancels: after 0.5 comes 0.485, and 0.485 - 0.97 x 0.5 = 0. Plain zeros
            // would leave a step at the end of the audio.
            v *= kPreemphasis;
            audioBuffer_.push_back(v);
        }
    } else {
        audioBuffer_.assign(kFFTSize / 2, 0.0f);
    }
    emitMelFramesLocked(remaining);
}

// Cuts the next chunk, or returns nothing until its right context is there. With the defaults the
// core is 48 frames, the left context 8 and the right 56. The first chunk has no left context and
// takes frames 0 to 103. Then 40 frames are dropped and startFeat_ becomes 8, so the second chunk
// needs 112 live frames and takes them all. From then on each chunk drops 48.
std::optional<SortformerDiarizer::ChunkFeatures> SortformerDiarizer::getNextChunkFeaturesLocked() {
    const std::int64_t m = config_.melFeatures;
    const std::int64_t core = config_.coreFrames();
    const std::int64_t left = static_cast<std::int64_t>(config_.chunkLeftContext) * config_.subsamplingFactor;
    const std::int64_t right = static_cast<std::int64_t>(config_.chunkRightContext) * config_.subsamplingFactor;
    // Frames from featureHead_ on are live; startFeat_ counts from there.
    const auto live = featureBuffer_.begin() + static_cast<std::ptrdiff_t>(featureHead_);
    const std::int64_t available = (static_cast<std::int64_t>(featureBuffer_.size()) - featureHead_) / m;
    const std::int64_t end = std::min(available, startFeat_ + core);
    // With a right context above zero this also rejects a shortened core: end is then equal to
    // available, and no frames remain for the context.
    if (startFeat_ >= end || available < end + right) return std::nullopt;
    const std::int64_t leftOffset = std::min(startFeat_, left);
    const std::int64_t from = startFeat_ - leftOffset;
    ChunkFeatures chunk;
    chunk.mel.assign(live + from * m, live + (end + right) * m);
    chunk.melLength = static_cast<int>(end + right - from);
    startFeat_ = end;
    // Keeps exactly the left context of the next chunk. While end is not beyond left, nothing can
    // be dropped yet and startFeat_ simply moves on.
    const std::int64_t drop = end - left;
    if (drop >= 1) {
        featureHead_ += drop * m;
        startFeat_ -= drop;
    }
    return chunk;
}

// ---- Chunks ---------------------------------------------------------------

StreamingUpdateResult SortformerDiarizer::runChunkLocked(std::span<const float> mel, int melLength, int leftContext,
                                                         int rightContext) {
    // Placed before the model call and the state update, so stopping here leaves state_ as the
    // previous chunk left it.
    platform::system::checkCancellation();
    auto out = models_->runMainModel(mel, melLength, state_.spkcache, state_.spkcacheLength, state_.fifo,
                                     state_.fifoLength, config_);
    // Passes on only the rows the model reports as valid, clamped to the array's size; a negative
    // length counts as zero. For example, 14 rows of 512 values keep the first 7168.
    const auto keep = std::min(out.chunkEmbeddings.size(), static_cast<std::size_t>(std::max(out.chunkLength, 0)) *
                                                               static_cast<std::size_t>(config_.preEncoderDims));
    return stateUpdater_.streamingUpdate(state_, std::span<const float>(out.chunkEmbeddings).first(keep),
                                         out.predictions, leftContext, rightContext);
}

void SortformerDiarizer::runReadyChunksLocked(ChunkBatch& batch) {
    while (auto chunk = getNextChunkFeaturesLocked()) {
        // The first chunk of a stream starts at frame 0 and has no left context to cut off its
        // predictions.
        const int left = diarizerChunkIndex_ > 0 ? config_.chunkLeftContext : 0;
        auto result = runChunkLocked(chunk->mel, chunk->melLength, left, config_.chunkRightContext);
        batch.finalized.insert(batch.finalized.end(), result.confirmed.begin(), result.confirmed.end());
        batch.finalizedFrames += result.confirmedFrameCount();
        // Replaced rather than appended, because these frames overlap what the following chunk
        // predicts again.
        batch.tentative = std::move(result.tentative);
        batch.chunks += 1;
        diarizerChunkIndex_ += 1;
    }
}

SortformerDiarizer::ChunkBatch SortformerDiarizer::runReadyChunksDeliveringLocked() {
    ChunkBatch batch;
    try {
        runReadyChunksLocked(batch);
    } catch (...) {
        // The finished chunks advanced the streaming state: their predictions
        // must reach the timeline, or those frames would be lost for good.
        if (!batch.finalized.empty()) deliverLocked(std::move(batch));
        throw;
    }
    return batch;
}

DiarizerTimelineUpdate SortformerDiarizer::deliverLocked(ChunkBatch&& batch) {
    // Computed before batch.tentative is moved into the chunk. Values are stored per frame and
    // speaker, so 112 values with 4 speakers make 28 frames.
    const std::int64_t tentativeFrames = static_cast<std::int64_t>(batch.tentative.size()) / config_.numSpeakers;
    DiarizerChunkResult chunk(numFramesProcessed_, std::move(batch.finalized), batch.finalizedFrames,
                              std::move(batch.tentative), tentativeFrames);
    // Advanced only after the chunk was built with the old value as its start frame, and by
    // confirmed frames alone, so the next chunk begins where the tentative part did.
    numFramesProcessed_ += chunk.finalizedFrameCount;
    return timeline_->addChunk(chunk);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::processLocked(bool updateTimeline) {
    // Thrown before any chunk is cut, so buffered frames stay where they are.
    if (!models_) throw SortformerError::notInitialized();
    ChunkBatch batch = runReadyChunksDeliveringLocked();
    if (batch.finalized.empty()) return std::nullopt;
    if (!updateTimeline) {
        numFramesProcessed_ += batch.finalizedFrames;
        return std::nullopt;
    }
    return deliverLocked(std::move(batch));
}

// ---- Streaming ------------------------------------------------------------

void SortformerDiarizer::addAudio(std::span<const float> samples) {
    std::lock_guard g(lock_);
    intakeLocked(samples);
}

void SortformerDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    std::vector<float> converted;
    const auto normalized = normalizedView(samples, sourceSampleRate, converted);
    std::lock_guard g(lock_);
    intakeLocked(normalized);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process() {
    std::lock_guard g(lock_);
    return processLocked(true);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate) {
    std::vector<float> converted;
    const auto normalized = normalizedView(samples, sourceSampleRate, converted);
    std::lock_guard g(lock_);
    // After finalizeSession the samples are refused, and the call ends here without running the
    // model.
    if (!intakeLocked(normalized)) return std::nullopt;
    return processLocked(true);
}

// Confirms everything still open and closes the session. A second call after success returns
// nothing. finalized_ is set last, so a call that failed midway can be repeated; padding is not
// added twice because melInputExhausted_ is already set.
std::optional<DiarizerTimelineUpdate> SortformerDiarizer::finalizeSession() {
    std::lock_guard g(lock_);
    if (!models_) throw SortformerError::notInitialized();
    if (finalized_) return std::nullopt;
    padAndEmitRemainingMelLocked();
    ChunkBatch batch = runReadyChunksDeliveringLocked();
    std::vector<float> collected = std::move(batch.finalized);
    // If no chunk ran in this call, the last tentative values were already delivered, so they are
    // fetched back from the timeline.
    const std::vector<float> tentative = batch.chunks > 0 ? std::move(batch.tentative) : timeline_->tentativePredictions();
    // No later chunk will revise the tentative values, so they are appended to the confirmed ones
    // and handed over as such.
    collected.insert(collected.end(), tentative.begin(), tentative.end());
    numFramesProcessed_ += batch.finalizedFrames + static_cast<std::int64_t>(tentative.size()) / config_.numSpeakers;
    std::optional<DiarizerTimelineUpdate> update;
    if (!collected.empty()) update = timeline_->addPredictions(std::move(collected), {});
    timeline_->finalize();
    finalized_ = true;
    return update;
}

void SortformerDiarizer::reset() {
    std::lock_guard g(lock_);
    state_ = SortformerStreamingState(config_);
    resetBuffersLocked(false);
    logger_.debug("Sortformer state reset");
}

// Afterwards isAvailable() is false and processing throws until a model is installed again.
void SortformerDiarizer::cleanup() {
    std::lock_guard g(lock_);
    models_.reset();
    state_.cleanup();
    resetBuffersLocked(false);
    logger_.info("Sortformer resources cleaned up");
}

// ---- Whole buffers --------------------------------------------------------

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(std::span<const float> samples,
                                                                      std::optional<double> sourceSampleRate,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      ProgressCallback progressCallback) {
    return processCompleteSamples(normalizeSamples(samples, sourceSampleRate), keepingEnrolledSpeakers,
                                  finalizeOnCompletion, progressCallback);
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(const std::filesystem::path& audioFileURL,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      ProgressCallback progressCallback) {
    auto samples = AudioConverter(static_cast<double>(config_.sampleRate)).resampleAudioFile(audioFileURL);
    return processCompleteSamples(std::move(samples), keepingEnrolledSpeakers, finalizeOnCompletion,
                                  progressCallback);
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processCompleteSamples(
    std::vector<float> samples, std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
    const ProgressCallback& progressCallback) {
    std::unique_lock lk(lock_);
    if (!models_) throw SortformerError::notInitialized();
    // By default speakers are kept only if nothing was streamed since the last reset or
    // enrollment, which both leave these counters at zero. A preceding whole-buffer run that
    // processed a chunk raises the chunk index, so the next run starts afresh.
    const bool keep = keepingEnrolledSpeakers.value_or(realSamplesReceived_ == 0 && diarizerChunkIndex_ == 0);
    if (!keep) state_ = SortformerStreamingState(config_);
    resetBuffersLocked(keep);

    SortformerFeatureLoader loader(config_, samples);
    const int s = config_.subsamplingFactor;
    const auto total = static_cast<std::int64_t>(samples.size());
    std::vector<float> finalized, tentative;
    std::int64_t chunksRun = 0;
    while (auto chunk = loader.next()) {
        // The lock was released for the progress callback: the model may be gone.
        if (!models_) throw SortformerError::notInitialized();
        // Converts the contexts from mel frames to output frames. The left one is rounded to the
        // nearest, the right one up: with a factor of 8, a left offset of 8 gives 1 and a right
        // offset of 50 gives 7.
        auto result = runChunkLocked(chunk->chunkFeatures, chunk->chunkLength, (chunk->leftOffset + s / 2) / s,
                                     (chunk->rightOffset + s - 1) / s);
        finalized.insert(finalized.end(), result.confirmed.begin(), result.confirmed.end());
        tentative = std::move(result.tentative);
        diarizerChunkIndex_ += 1;
        chunksRun += 1;
        if (progressCallback) {
            // Each chunk stands for one core of audio, 48 x 160 = 7680 samples by default. The cap
            // matters for a short last chunk: with 20000 samples the third report is 20000, not
            // 23040.
            const std::int64_t done = std::min<std::int64_t>(
                total, diarizerChunkIndex_ * config_.coreFrames() * static_cast<std::int64_t>(config_.melStride));
            // Caller code never runs under the diarizer's lock.
            lk.unlock();
            progressCallback(done, total, chunksRun);
            lk.lock();
        }
    }
    // Tentative frames count as processed too, since the buffer has ended.
    const std::size_t values = finalized.size() + tentative.size();
    numFramesProcessed_ = static_cast<std::int64_t>(values) / config_.numSpeakers;
    if (config_.debugMode) {
        // Standard output belongs to the program (it may carry a protocol).
        std::fprintf(stderr, "[DEBUG] Phase 2 complete: diarizerChunks=%lld, totalProbs=%zu, totalFrames=%lld\n",
                    static_cast<long long>(diarizerChunkIndex_), values, static_cast<long long>(numFramesProcessed_));
        std::fflush(stderr);
    }
    // The timeline receives the whole result in one step after the loop, so a progress callback
    // does not see partial predictions there.
    timeline_->rebuild(std::move(finalized), std::move(tentative), keep, finalizeOnCompletion);
    return timeline_;
}

// ---- Enrollment -----------------------------------------------------------

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeaker(std::span<const float> samples,
                                                                   std::optional<double> sourceSampleRate,
                                                                   std::optional<std::string> name,
                                                                   bool overwritingAssignedSpeakerName) {
    if (samples.empty()) {
        logger_.warning("Failed to enroll speaker " + who(name) + " because no speech detected");
        return nullptr;
    }
    auto normalized = normalizeSamples(samples, sourceSampleRate);
    std::lock_guard g(lock_);
    return enrollSpeakerLocked(std::move(normalized), name, overwritingAssignedSpeakerName);
}

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeakerLocked(std::vector<float> samples,
                                                                         const std::optional<std::string>& name,
                                                                         bool overwriting) {
    // Checked before anything is touched, so a call without a model leaves the session and the
    // timeline unchanged.
    if (!models_) throw SortformerError::notInitialized();
    // Whatever happens, the next session starts with a fresh mel stream; the
    // streaming state keeps the sample's embeddings on purpose.
    Finally restore{[this] {
        resetMelStreamLocked();
        diarizerChunkIndex_ = 0;
        numFramesProcessed_ = 0;
    }};
    if (timeline_->hasSegments())
        logger_.warning("Trying to enroll a speaker while timeline has segments; timeline will be reset");
    timeline_->reset(true);
    // Remembers the slots in use before the sample runs, so that speakers which the sample itself
    // creates can be removed again afterwards.
    std::set<std::int64_t> existing;
    for (const auto& [slot, speaker] : timeline_->speakers()) existing.insert(slot);

    // Also reopens the stream: if melInputExhausted_ were still set, the padding call below would
    // return without emitting anything.
    resetMelStreamLocked();
    diarizerChunkIndex_ = 0;
    // Fills the buffer directly instead of through intakeLocked, so the single padding call emits
    // all frames of the sample, including its tail.
    realSamplesReceived_ = static_cast<std::int64_t>(samples.size());
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    padAndEmitRemainingMelLocked();

    std::map<std::int64_t, std::int64_t> active;
    std::optional<DiarizerTimelineUpdate> last;
    for (;;) {
        // A failing chunk still leaves the chunks before it on the timeline.
        ChunkBatch batch = runReadyChunksDeliveringLocked();
        // One pass takes every ready chunk, so the pass after it comes back empty and ends the
        // loop.
        if (batch.finalized.empty()) break;
        last = deliverLocked(std::move(batch));
        for (const auto& seg : last->finalizedSegments) active[seg.speakerIndex] += seg.length();
    }
    auto keepExisting = [&] {
        timeline_->reset([&](const DiarizerSpeaker& s) { return existing.count(s.index()) > 0; });
    };
    if (!last) {
        // The smallest first chunk is a core plus its right context: 0.08 s x (6 + 7) = 1.04 s
        // with the defaults.
        const float needed = config_.frameDurationSeconds() *
                             static_cast<float>(config_.chunkLen + config_.chunkRightContext);
        logger_.warning("Failed to enroll speaker " + who(name) + ": not enough audio was provided. " +
                        "Please provide at least " + platform::system::formatPrintf("%.2f", needed) +
                        " seconds of speech.");
        return nullptr;
    }
    // Added after the loop and from the last update only, because earlier tentative segments were
    // superseded and would be counted twice.
    for (const auto& seg : last->tentativeSegments) active[seg.speakerIndex] += seg.length();

    std::shared_ptr<DiarizerSpeaker> result;
    std::optional<std::int64_t> best;
    // Picks the slot with the most active frames. The map is ordered and the comparison strict, so
    // a tie goes to the lowest slot: 30, 41 and 41 frames in slots 0, 2 and 3 select slot 2.
    for (const auto& [slot, frames] : active)
        if (!best || frames > active[*best]) best = slot;
    if (!best || active[*best] < 1) {
        logger_.warning("Failed to enroll speaker " + who(name) + " because no speech detected");
    } else {
        const std::int64_t slot = *best;
        const auto speakers = timeline_->speakers();
        if (auto it = speakers.find(slot); it != speakers.end()) {
            // Only a named speaker blocks the slot; one without a name is taken over silently.
            if (const auto old = it->second->name()) {
                if (!overwriting) {
                    logger_.warning("Failed to enroll speaker " + who(name) + ": diarizer matched existing speaker '" +
                                    *old + "'" + " at index " + std::to_string(slot) +
                                    " and overwritingAssignedSpeakerName=false");
                    keepExisting();
                    return nullptr;
                }
                logger_.warning("Newly-enrolled speaker " + who(name) + " will overwrite the old one named " + *old +
                                " at index " + std::to_string(slot));
            }
        }
        result = timeline_->upsertSpeaker(name, slot);
        // Must come before keepExisting() below, which would otherwise remove the speaker just
        // enrolled.
        if (result) existing.insert(slot);
    }
    keepExisting();
    logger_.info("Enrolled speaker " + who(name) + " with " + std::to_string(samples.size()) + " samples (" +
                 platform::system::formatPrintf("%.1f", static_cast<double>(samples.size()) / config_.sampleRate) +
                 "s), spkcache=" + std::to_string(state_.spkcacheLength) +
                 ", fifo=" + std::to_string(state_.fifoLength));
    return result;
}

}  // namespace zuruduve
