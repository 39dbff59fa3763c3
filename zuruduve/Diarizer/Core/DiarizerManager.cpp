/*
 * Runs diarization chunk by chunk: performCompleteDiarization cuts the samples,
 * processChunkWithSpeakerTracking pads and segments one chunk, and trackSpeakers embeds the local
 * speakers, asks the speaker database for their ids and builds timed segments.
 * processSegmentedChunk enters the same path at trackSpeakers with a segmentation already made. A
 * full run needs initialize first. Chunks share one speaker database, so they are processed in
 * time order and an earlier chunk can influence the ids given in a later one.
 */
#include "zuruduve/Diarizer/Core/DiarizerManager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "zuruduve/Diarizer/Core/AudioValidation.hpp"
#include "zuruduve/Diarizer/Core/DiarizerError.hpp"

namespace zuruduve {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Value of local speaker s in frame f; a frame shorter than s has none.
float valueAt(const std::vector<float>& frame, std::size_t s) { return s < frame.size() ? frame[s] : 0.0f; }

DiarizerError invalidChunkConfiguration() { return DiarizerError::processingFailed("Invalid chunk configuration"); }

// Longest chunk or overlap (s) whose sample count we compute: far beyond any
// recording, far below what a 64-bit count holds at 16 kHz.
constexpr double maxChunkSeconds = 1e12;

}  // namespace

// With the default threshold of 0.7 the database gets 0.84 and 0.56. These values are handed over
// once, here; a manager installed through setSpeakerManager brings its own.
DiarizerManager::DiarizerManager(DiarizerConfig config)
    : logger_("Diarizer"),
      config_(config),
      speakerManager_(config.clusteringThreshold * 1.2f, config.clusteringThreshold * 0.8f, config.minSpeechDuration,
                      config.minEmbeddingUpdateDuration) {}

void DiarizerManager::initialize(DiarizerModels models) {
    logger_.info("Initializing diarization system");
    // Must come before the move below, which leaves `models` without usable contents.
    embeddingExtractor_ = std::make_shared<EmbeddingExtractor>(models.embeddingModel);
    logger_.info("EmbeddingExtractor initialized with embedding model");
    models_.emplace(std::move(models));
}

std::optional<ml::MLModel> DiarizerManager::segmentationModel() const {
    if (!models_) return std::nullopt;
    return models_->segmentationModel;
}

// Drops the models but keeps the embedding extractor and the speaker database. Afterwards
// performCompleteDiarization throws until the next initialize, while processSegmentedChunk still
// works.
void DiarizerManager::cleanup() {
    models_.reset();
    logger_.info("Diarization resources cleaned up");
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers) {
    speakerManager_.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

AudioValidationResult DiarizerManager::validateAudio(std::span<const float> samples) const {
    return AudioValidation::validateAudio(samples);
}

bool DiarizerManager::validateEmbedding(std::span<const float> embedding) const {
    return AudioValidation::validateEmbedding(embedding);
}

std::vector<float> DiarizerManager::extractSpeakerEmbedding(std::span<const float> samples) {
    if (!embeddingExtractor_ || !models_) throw DiarizerError::notInitialized();
    // Only the declared output shape is read, the segmentation model is not run; dimension 1 is
    // taken as the number of frames the mask must have.
    const auto* segments = models_->segmentationModel.modelDescription().output("segments");
    if (!segments || !segments->multiArrayConstraint || segments->multiArrayConstraint->shape.size() < 2 ||
        segments->multiArrayConstraint->shape[1] < 0)
        throw DiarizerError::processingFailed("Cannot determine segmentation frame count from model output shape");
    const auto frames = static_cast<std::size_t>(segments->multiArrayConstraint->shape[1]);
    auto embeddings = embeddingExtractor_->getEmbeddings(samples, {std::vector<float>(frames, 1.0f)}, 10.0f);
    if (embeddings.empty()) throw DiarizerError::embeddingExtractionFailed();
    return std::move(embeddings.front());
}

DiarizationResult DiarizerManager::performCompleteDiarization(std::span<const float> samples, std::int64_t sampleRate,
                                                              double atTime, const ProgressHandler& progressHandler) {
    if (!models_) throw DiarizerError::notInitialized();
    // The models read 160000 samples at 16 kHz: any other rate, or a longer
    // chunk, would be misread or partly skipped.
    if (sampleRate != requiredSampleRate) throw DiarizerError::processingFailed("Sample rate must be 16000");
    // Rounding comes first, so the checks see the values really used: a chunk of 0.4 s becomes 0
    // and is refused below.
    const double chunkSeconds = std::round(static_cast<double>(config_.chunkDuration));
    const double overlapSeconds = std::round(static_cast<double>(config_.chunkOverlap));
    // Stops NaN and infinity before the casts below, where converting them to an integer would be
    // undefined.
    if (!std::isfinite(chunkSeconds) || !std::isfinite(overlapSeconds) || std::abs(overlapSeconds) > maxChunkSeconds)
        throw invalidChunkConfiguration();
    if (chunkSeconds * static_cast<double>(sampleRate) > static_cast<double>(modelChunkSamples))
        throw DiarizerError::processingFailed("Chunks longer than 10 s are not supported");
    const auto chunkSize = static_cast<std::int64_t>(chunkSeconds) * sampleRate;
    const auto overlap = static_cast<std::int64_t>(overlapSeconds) * sampleRate;
    // A 10 s chunk with 2 s overlap advances by 160000 - 32000 = 128000 samples, or 8 s. A
    // negative overlap makes the step longer than the chunk and leaves samples between chunks
    // unread.
    const std::int64_t step = chunkSize - overlap;
    if (chunkSize <= 0 || step == 0) throw invalidChunkConfiguration();

    // The loop works on its own copy, so a progress handler that calls cleanup() does not take the
    // models away in the middle of a run.
    const DiarizerModels models = *models_;
    std::vector<float> chunkBuffer(static_cast<std::size_t>(chunkSize), 0.0f);
    std::vector<TimedSpeakerSegment> segments;
    ChunkTimings sums;
    const auto total = static_cast<std::int64_t>(samples.size());
    // 25 s of audio in 10 s chunks without overlap starts at samples 0, 160000 and 320000, the
    // last chunk holding 80000. Segments are appended chunk by chunk; those from overlapping
    // stretches are neither merged nor removed.
    for (std::int64_t start = 0; step > 0 && start < total; start += step) {
        const auto count = static_cast<std::size_t>(std::min(chunkSize, total - start));
        const double chunkOffset = atTime + static_cast<double>(start) / static_cast<double>(sampleRate);
        auto chunk = processChunkWithSpeakerTracking(samples.subspan(static_cast<std::size_t>(start), count),
                                                     chunkOffset, models, chunkSize, chunkBuffer);
        segments.insert(segments.end(), std::make_move_iterator(chunk.segments.begin()),
                        std::make_move_iterator(chunk.segments.end()));
        if (progressHandler)
            progressHandler(static_cast<double>(std::min(start + step, total)) / static_cast<double>(total));
        sums.segmentation += chunk.timings.segmentation;
        sums.embeddingExtraction += chunk.timings.embeddingExtraction;
        sums.speakerClustering += chunk.timings.speakerClustering;
    }
    // Also reports completion for empty input, where the loop does not run. Otherwise the handler
    // gets 1.0 twice, since the last chunk already reached it.
    if (progressHandler) progressHandler(1.0);
    const auto postStart = Clock::now();
    const double postProcessing = secondsSince(postStart);

    DiarizationResult result;
    result.segments = std::move(segments);
    if (config_.debugMode) {
        std::map<std::string, std::vector<float>> database;
        for (const auto& [id, speaker] : speakerManager_.getAllSpeakers()) database.emplace(id, speaker.currentEmbedding);
        result.speakerDatabase = std::move(database);
        result.timings = PipelineTimings(models.compilationDuration, 0, sums.segmentation, sums.embeddingExtraction,
                                         sums.speakerClustering, postProcessing);
    }
    return result;
}

DiarizerManager::ChunkResult DiarizerManager::processChunkWithSpeakerTracking(std::span<const float> chunk,
                                                                              double chunkOffset,
                                                                              const DiarizerModels& models,
                                                                              std::int64_t chunkSize,
                                                                              std::vector<float>& chunkBuffer) {
    const auto segmentationStart = Clock::now();
    if (chunkBuffer.size() != static_cast<std::size_t>(chunkSize)) chunkBuffer.assign(static_cast<std::size_t>(chunkSize), 0.0f);
    const std::size_t n = std::min(chunkBuffer.size(), chunk.size());
    std::copy_n(chunk.begin(), n, chunkBuffer.begin());
    // The buffer is reused between chunks, so without this a short last chunk would be followed by
    // audio of the previous one.
    std::fill(chunkBuffer.begin() + static_cast<std::ptrdiff_t>(n), chunkBuffer.end(), 0.0f);
    const std::span<const float> buffer(chunkBuffer);
    auto segmented = segmentationProcessor_.getSegments(buffer, models.segmentationModel, modelChunkSamples);
    const double segmentation = secondsSince(segmentationStart);
    // Passes the padded buffer, not the raw chunk, so that segmentation and embedding see the same
    // samples. trackSpeakers leaves the segmentation time at zero, hence the assignment after it.
    ChunkResult result = trackSpeakers(segmented.first, buffer, chunkOffset);
    result.timings.segmentation = segmentation;
    return result;
}

DiarizerManager::ChunkResult DiarizerManager::processSegmentedChunk(const SegmentationResult& binarizedSegments,
                                                                    std::span<const float> chunkAudio,
                                                                    double chunkOffset) {
    return trackSpeakers(binarizedSegments, chunkAudio.first(std::min<std::size_t>(chunkAudio.size(), modelChunkSamples)),
                         chunkOffset);
}

DiarizerManager::ChunkResult DiarizerManager::trackSpeakers(const SegmentationResult& binarizedSegments,
                                                            std::span<const float> chunkAudio, double chunkOffset) {
    const auto embeddingStart = Clock::now();
    if (!embeddingExtractor_) throw DiarizerError::notInitialized();
    // Checked here because the segmentation may come straight from a caller of
    // processSegmentedChunk.
    if (binarizedSegments.empty() || binarizedSegments[0].empty())
        throw DiarizerError::processingFailed("Segmentation produced no frames");
    const auto masks = buildMasks(binarizedSegments);
    const auto embeddings = embeddingExtractor_->getEmbeddings(chunkAudio, masks, config_.minActiveFramesCount);
    ChunkResult result;
    result.timings.embeddingExtraction = secondsSince(embeddingStart);

    const auto clusteringStart = Clock::now();
    // Unlike the masks, activities include frames where speakers overlap, so a speaker heard
    // mostly in overlap can pass the activity test with a nearly empty mask.
    const auto activities = calculateSpeakerActivities(binarizedSegments);
    // An empty id means "no identity"; createTimedSegments drops the runs of such a speaker.
    std::vector<std::string> speakerIds(activities.size());
    for (std::size_t s = 0; s < activities.size() && s < embeddings.size(); ++s) {
        // Strictly more than the minimum: with the default of 10, a speaker with 10 active frames
        // gets no id and one with 11 may. The negated form also skips NaN.
        if (!(activities[s] > config_.minActiveFramesCount)) continue;
        if (!AudioValidation::validateEmbedding(embeddings[s])) continue;
        // Active frames are turned into seconds of speech for the database: 100 frames are 1.6875
        // s.
        const auto speaker =
            speakerManager_.assignSpeaker(embeddings[s], activities[s] * static_cast<float>(frameStep));
        if (speaker) speakerIds[s] = speaker->id();
    }
    result.timings.speakerClustering = secondsSince(clusteringStart);

    result.segments = createTimedSegments(binarizedSegments, SlidingWindow{chunkOffset, frameDuration, frameStep},
                                          embeddings, speakerIds, activities);
    return result;
}

// Turns the first batch entry from frames by speakers into one mask per speaker, each with one
// value per frame.
std::vector<std::vector<float>> DiarizerManager::buildMasks(const SegmentationResult& binarizedSegments) {
    constexpr std::size_t S = SegmentationProcessor::localSpeakers;
    std::vector<std::vector<float>> masks(S);
    if (binarizedSegments.empty()) return masks;
    const auto& frames = binarizedSegments[0];
    for (auto& m : masks) m.assign(frames.size(), 0.0f);
    for (std::size_t f = 0; f < frames.size(); ++f) {
        float sum = 0;
        for (std::size_t s = 0; s < S; ++s) sum += valueAt(frames[f], s);
        // With 0/1 values a sum of 2 means overlapping speech, and the frame stays zero in all
        // masks so that an embedding is not drawn from mixed voices. A NaN sum fails the test and
        // is left out too.
        if (!(sum < 2.0f)) continue;
        for (std::size_t s = 0; s < S; ++s) masks[s][f] = valueAt(frames[f], s);
    }
    return masks;
}

// Sums values instead of counting them; for 0/1 input the sum is the number of active frames.
std::vector<float> DiarizerManager::calculateSpeakerActivities(const SegmentationResult& binarizedSegments) {
    constexpr std::size_t S = SegmentationProcessor::localSpeakers;
    std::vector<float> activities(S, 0.0f);
    if (binarizedSegments.empty()) return activities;
    for (const auto& frame : binarizedSegments[0])
        for (std::size_t s = 0; s < S; ++s) activities[s] += valueAt(frame, s);
    return activities;
}

std::vector<TimedSpeakerSegment> DiarizerManager::createTimedSegments(
    const SegmentationResult& binarizedSegments, const SlidingWindow& slidingWindow,
    const std::vector<std::vector<float>>& embeddings, const std::vector<std::string>& speakerIds,
    const std::vector<float>& speakerActivities) const {
    std::vector<TimedSpeakerSegment> segments;
    if (binarizedSegments.empty() || binarizedSegments[0].empty()) return segments;
    const auto& frames = binarizedSegments[0];
    // The first frame sets the speaker count; valueAt reads 0 where a later frame is shorter.
    const std::size_t F = frames.size(), S = frames[0].size();
    const double start = slidingWindow.start, step = slidingWindow.step;

    for (std::size_t i = 0; i < S; ++i) {
        if (i >= speakerActivities.size() || speakerActivities[i] < config_.minActiveFramesCount) continue;
        // Turns the run of frames [a, e) into a segment, or drops it if the speaker has no id or
        // the run is too short. Runs are never empty, so the division by e - a below is sound.
        auto close = [&](std::size_t a, std::size_t e) {
            if (i >= speakerIds.size() || speakerIds[i].empty() || i >= embeddings.size()) return;
            const double begin = start + static_cast<double>(a) * step;
            const double end = start + static_cast<double>(e) * step;
            // At the default minimum of 1 s, 59 frames (0.995625 s) are dropped and 60 frames
            // (1.0125 s) are kept.
            if (static_cast<float>(end - begin) < config_.minSpeechDuration) return;
            const auto& embedding = embeddings[i];
            double squares = 0;
            for (float v : embedding) squares += static_cast<double>(v) * v;
            const float norm = static_cast<float>(std::sqrt(squares));
            // The activity is that of the whole chunk, not of this run, so the value is not
            // limited to 1: two runs of 100 frames and a norm of 10 or more give 200 / 100 = 2 for
            // each. A norm of 5 would halve that.
            const float quality = (speakerActivities[i] / static_cast<float>(e - a)) * std::min(norm / 10.0f, 1.0f);
            segments.emplace_back(speakerIds[i], embedding, static_cast<float>(begin), static_cast<float>(end), quality);
        };
        bool open = false;
        std::size_t a = 0;
        for (std::size_t f = 0; f < F; ++f) {
            const float v = valueAt(frames[f], i);
            // A NaN neither opens nor closes a run; the state of the previous frame carries on.
            if (std::isnan(v)) continue;
            // The bar drops to 0.15 while another speaker is above 0.3, so a weaker voice is kept
            // during overlap: 0.2 beside 0.8 counts as active, 0.2 alone does not. For 0/1 values
            // both thresholds act alike.
            float threshold = 0.3f;
            for (std::size_t k = 0; k < S; ++k)
                if (k != i && valueAt(frames[f], k) > 0.3f) {
                    threshold = 0.15f;
                    break;
                }
            if (v > threshold) {
                if (!open) open = true, a = f;
            } else if (open) {
                close(a, f);
                open = false;
            }
        }
        // A run still open at the end of the chunk is closed at F, otherwise it would be lost.
        // Speech going on in the next chunk becomes a separate segment.
        if (open) close(a, F);
    }
    // Segments were collected speaker by speaker, so they need ordering by time; the stable sort
    // keeps local speaker order where starts are equal.
    std::stable_sort(segments.begin(), segments.end(), [](const TimedSpeakerSegment& x, const TimedSpeakerSegment& y) {
        return x.startTimeSeconds() < y.startTimeSeconds();
    });
    return segments;
}

}  // namespace zuruduve
