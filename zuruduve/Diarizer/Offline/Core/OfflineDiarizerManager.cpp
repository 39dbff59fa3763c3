/*
 * Runs whole-recording diarization in two stages: preparation turns audio into segmentation and
 * embeddings, and clustering turns those into speaker segments, a speaker database and timings. In
 * preparation one worker segments the audio and streams chunks through a channel to a second
 * worker that embeds them, so the two overlap in time. Models must be present before either stage;
 * preparation loads them on demand, while clustering throws without them. The process overloads
 * chain both stages, and the prepared value between them keeps the audio source alive for
 * clustering, which may read it again.
 */
#include "zuruduve/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <variant>

#include "platform/ml/MLModelError.hpp"
#include "platform/system/AsyncChannel.hpp"
#include "platform/system/CancellationToken.hpp"
#include "platform/system/NumberFormat.hpp"
#include "platform/system/PlatformVersion.hpp"
#include "platform/system/TaskGroup.hpp"
#include "zuruduve/Diarizer/Offline/Clustering/AHCClustering.hpp"
#include "zuruduve/Diarizer/Offline/Clustering/ConstrainedClusterAssignment.hpp"
#include "zuruduve/Diarizer/Offline/Clustering/EmbeddingExport.hpp"
#include "zuruduve/Diarizer/Offline/Clustering/OfflineClusteringSteps.hpp"
#include "zuruduve/Diarizer/Offline/Clustering/OfflineReconstruction.hpp"
#include "zuruduve/Diarizer/Offline/Clustering/PLDATransform.hpp"
#include "zuruduve/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"
#include "zuruduve/Diarizer/Offline/Clustering/VBxClustering.hpp"
#include "zuruduve/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "zuruduve/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "zuruduve/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"
#include "zuruduve/Shared/ANEMemoryOptimizer.hpp"
#include "zuruduve/Shared/ArrayAudioSampleSource.hpp"
#include "zuruduve/Shared/AudioSourceFactory.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/Shared/Download/RetryPolicy.hpp"
#include "zuruduve/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

namespace zuruduve {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using platform::system::formatDouble;
using platform::system::formatPrintf;
namespace steps = OfflineClusteringSteps;

// The steady clock keeps durations valid when the system time is changed during a run.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Failures another download cannot mend, or must not be answered with one:
// the cache is kept and the error goes to the caller at once.
bool keepsCache(const std::exception_ptr& error) {
    // Offline, a purged cache could not be downloaded again, and a cancelled caller wants no
    // second attempt.
    if (ModelHub::offlineMode() || RetryPolicy::isCancellation(error)) return true;
    std::exception_ptr current = error;
    // Walks the chain of nested exceptions from the outermost inwards, since the telling cause may
    // be wrapped. The bound of 16 levels guarantees an end.
    for (int depth = 0; current && depth < 16; ++depth) {
        // A failure worth retrying says nothing against the files on disk, so they stay.
        if (RetryPolicy::isRetryable(current)) return true;
        try {
            std::rethrow_exception(current);
        } catch (const ml::MLModelError& m) {
            // A model error settles the answer at this level: an unsupported operation would fail
            // again with fresh files, while other kinds allow the purge.
            return m.kind() == ml::MLModelError::Kind::unsupportedOperation;
        } catch (const DownloadError& d) {
            if (d.kind() == DownloadError::Kind::networkDisabled || d.kind() == DownloadError::Kind::modelMissing)
                return true;
            // The type need not derive from nested_exception, so this is tested at run time.
            // Without an inner cause the pointer becomes null, the loop ends and the cache may be
            // purged.
            auto* nested = dynamic_cast<const std::nested_exception*>(&d);
            current = nested ? nested->nested_ptr() : nullptr;
        } catch (const std::nested_exception& n) {
            current = n.nested_ptr();
        } catch (...) {
            return false;
        }
    }
    return false;
}

// Lets both workers share one task group although they produce different types; the variant's
// active member tells whose result it is.
struct WorkerResult {
    std::variant<SegmentationOutput, std::vector<TimedEmbedding>> value;
    double seconds = 0;
};

}  // namespace

OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config)
    : logger_("OfflineDiarizer"), config_(std::move(config)) {}

fs::path OfflineDiarizerManager::diarizerRepoFolder(const fs::path& directory) {
    return directory / "speaker-diarization";
}

void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
    // Only logs a warning; the models are still accepted on this system version.
    if (platform::system::PlatformVersion::current().majorVersion == 14)
        logger_.warning(
            "macOS 14 has a known Apple BNNS bug that can crash offline diarization (EXC_BAD_ACCESS in libBNNS) when "
            "predictions run on the BNNS CPU path. Reproduced 1200/1200 with .cpuAndNeuralEngine on hosts without an "
            "ANE; serialization does not help. GPU-enabled routing (.all) is reported to stop reproduction but is "
            "unverified. Fixed in macOS 15.");
    models_ = std::move(models);
    logger_.info("Offline diarizer models initialized");
}

// Deletes only the diarizer's own folder below the models directory. A failed removal throws, and
// both callers log it and go on to load.
void OfflineDiarizerManager::purgeDiarizerRepo(const fs::path& directory) {
    const fs::path folder = diarizerRepoFolder(directory);
    std::error_code ec;
    // Looks at the entry itself without following a link, so a dangling link is still found and
    // removed. A missing folder, or a status that cannot be read, ends the call quietly.
    const auto status = fs::symlink_status(folder, ec);
    if (!fs::exists(status)) return;
    fs::remove_all(folder);
}

// Tries the cached or downloaded models first and, if they fail in a way that fresh files might
// cure, purges the folder and loads once more. A second failure goes to the caller.
void OfflineDiarizerManager::prepareModels(const std::optional<fs::path>& directory,
                                           const std::optional<ml::MLModelConfiguration>& configuration,
                                           bool forceRedownload) {
    // The directory and configuration arguments have no effect once models are held, unless a
    // reload is forced.
    if (!forceRedownload && models_) {
        logger_.debug("Offline diarizer models already prepared; skipping load");
        return;
    }
    const fs::path root = (directory ? *directory : OfflineDiarizerModels::defaultModelsDirectory()).lexically_normal();
    if (forceRedownload) {
        try {
            purgeDiarizerRepo(root);
        } catch (const std::exception& e) {
            // A failed purge does not stop the reload, which then works with whatever is still on
            // disk.
            logger_.warning(std::string("Failed to purge diarizer cache during forced reload: ") + e.what());
        }
    }
    try {
        auto loaded = OfflineDiarizerModels::load(root, configuration, nullptr);
        // The models are stored before the warm-up, so a cancellation during the warm-up is
        // reported although they are already usable.
        initialize(loaded);
        prewarmModelsIfNeeded(loaded);
        logger_.info("Offline diarizer models loaded from " + root.string());
        return;
    } catch (const CancellationError&) {
        // Caught apart from other failures so that a cancelled load never leads to the purge
        // below.
        throw;
    } catch (...) {
        const std::exception_ptr first = std::current_exception();
        logger_.error("Initial offline diarizer model load failed: " + describeError(first));
        // Rethrows the original exception with its type intact, before anything is deleted.
        if (keepsCache(first)) throw;
    }
    logger_.info("Attempting fallback download and compilation");
    try {
        // Without this the second load could meet the same files that just failed.
        purgeDiarizerRepo(root);
    } catch (const std::exception& e) {
        logger_.warning(std::string("Failed to remove cached diarizer repo before fallback: ") + e.what());
    }
    try {
        auto loaded = OfflineDiarizerModels::load(root, configuration, nullptr);
        initialize(loaded);
        prewarmModelsIfNeeded(loaded);
        logger_.info("Fallback download + compile completed in " +
                     formatPrintf("%.2f", loaded.compilationDuration) + "s at " + root.string());
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        logger_.error(std::string("Fallback offline diarizer model load failed: ") + e.what());
        throw;
    }
}

// Runs each stage once so that first-use costs are paid here instead of in the first real
// recording. The two parts have separate handlers: a failure in one is logged at debug level and
// the other still runs. Only cancellation is passed on.
void OfflineDiarizerManager::prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const {
    auto started = Clock::now();
    try {
        prewarmSegmentationModel(models.segmentationModel);
        logger_.debug("Segmentation model prewarmed in " + formatPrintf("%.3f", secondsSince(started)) + "s");
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        logger_.debug(std::string("Segmentation prewarm skipped: ") + e.what());
    }
    started = Clock::now();
    try {
        prewarmEmbeddingStack(models);
        logger_.debug("Embedding stack prewarmed in " + formatPrintf("%.3f", secondsSince(started)) + "s");
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        logger_.debug(std::string("Embedding prewarm skipped: ") + e.what());
    }
}

void OfflineDiarizerManager::prewarmSegmentationModel(const ml::MLModel& model) const {
    ANEMemoryOptimizer optimizer;
    // Shaped as one batch, one channel and one full window, 160000 samples with the preset, so the
    // warm-up uses the size derived from the current settings.
    const auto audio = optimizer.createAlignedArray({1, 1, config_.samplesPerWindow()}, ml::MLMultiArrayDataType::Float32);
    model.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", audio}}));
}

// Feeds the extractor the smallest segmentation that still describes speech: one chunk, one frame
// and one speaker with weight 1, over a window of zero samples. The embeddings are discarded.
void OfflineDiarizerManager::prewarmEmbeddingStack(const OfflineDiarizerModels& models) const {
    const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                              PLDATransform(models.pldaRhoModel, models.pldaPsi), config_);
    SegmentationOutput silence;
    silence.logProbs = {{{0.0f}}};
    silence.speakerWeights = {{{1.0f}}};
    silence.numChunks = silence.numFrames = silence.numSpeakers = 1;
    silence.chunkOffsets = {0.0};
    // The single frame has to span the whole window. The floor keeps the duration positive, since
    // models can be prepared before the settings are validated.
    silence.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
    extractor.extractEmbeddings(std::vector<float>(static_cast<std::size_t>(config_.samplesPerWindow()), 0.0f),
                                silence);
}

// ---- Preparation -------------------------------------------------------------

PreparedDiarization OfflineDiarizerManager::prepare(std::vector<float> audio, const ProgressCallback& progressCallback) {
    // Samples already in memory had no loading step to time, hence the 0.
    return prepare(std::make_shared<ArrayAudioSampleSource>(std::move(audio)), 0, progressCallback);
}

PreparedDiarization OfflineDiarizerManager::prepare(std::shared_ptr<const AudioSampleSource> audioSource,
                                                    double audioLoadingSeconds,
                                                    const ProgressCallback& progressCallback) {
    // A local copy, so that validation, the chunk estimate and both workers use the same settings.
    const OfflineDiarizerConfig config = config_;
    config.validate();
    if (!audioSource) throw OfflineDiarizationError::processingFailed("no audio source");
    // Runs after validation, so a bad configuration is reported before a download starts.
    if (!models_) prepareModels();
    if (!models_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
    const OfflineDiarizerModels models = *models_;
    const auto started = Clock::now();

    const std::int64_t sampleCount = audioSource->sampleCount();
    const std::int64_t step = config.samplesPerStep();
    // Rounds up the number of hops that cover the audio, for progress only. With a hop of 32000,
    // 160000 samples give 159999 / 32000 + 1 = 5, and one more sample gives 6. Empty audio reports
    // 1, so the total is never 0.
    const std::int64_t expected =
        std::max<std::int64_t>(1, sampleCount > 0 ? (sampleCount - 1) / step + 1 : 0);

    // Shared ownership, because both workers and the error path below use the channel.
    auto channel = std::make_shared<platform::system::AsyncChannel<SegmentationChunk>>();
    std::optional<WorkerResult> segmentation, embeddings;
    {
        platform::system::TaskGroup<WorkerResult> group;
        group.spawn([channel, audioSource, models, config, expected, progressCallback] {
            const OfflineSegmentationProcessor processor;
            const auto workerStarted = Clock::now();
            try {
                auto output = processor.process(
                    *audioSource, models.segmentationModel, config, [&](const SegmentationChunk& chunk) {
                        // The callback runs on the segmentation worker, before the chunk is passed
                        // on. Chunk index 0 is reported as 1 of the expected total.
                        if (progressCallback) progressCallback(chunk.chunkIndex + 1, expected);
                        // A refused chunk means that the stream has been closed, so segmentation
                        // stops instead of working for no reader.
                        return channel->yield(chunk) ? SegmentationChunkContinuation::proceed
                                                     : SegmentationChunkContinuation::stop;
                    });
                // Ends the stream so that the embedding worker stops expecting chunks. It has to
                // happen on the failing path too, where the error travels along.
                channel->finish();
                return WorkerResult{std::move(output), secondsSince(workerStarted)};
            } catch (...) {
                channel->finish(std::current_exception());
                throw;
            }
        });
        group.spawn([channel, audioSource, models, config] {
            const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                                      PLDATransform(models.pldaRhoModel, models.pldaPsi), config);
            const auto workerStarted = Clock::now();
            // Consumes chunks while segmentation is still producing them, so this worker's
            // measured time includes any waiting on the channel.
            auto list = extractor.extractEmbeddings(*audioSource, *channel);
            return WorkerResult{std::move(list), secondsSince(workerStarted)};
        });
        try {
            // Results come in order of completion, not of spawning, so they are told apart by
            // type.
            while (auto result = group.next()) {
                if (std::holds_alternative<SegmentationOutput>(result->value))
                    segmentation = std::move(*result);
                else
                    embeddings = std::move(*result);
            }
        } catch (...) {
            // The first failure is kept before the clean-up, because draining the group can raise
            // others.
            const std::exception_ptr error = std::current_exception();
            group.cancelAll();
            // Cancelling alone may not reach a worker that is waiting on the channel; closing it
            // with the error wakes that worker.
            channel->finish(error);
            // Let the other worker end; its own error (often the same one
            // through the stream) is not the one reported.
            for (;;) {
                try {
                    if (!group.next()) break;
                } catch (...) {
                }
            }
            std::rethrow_exception(error);
        }
    }
    // A group can end without throwing and still lack a result, and the std::get calls below need
    // both.
    if (!segmentation || !embeddings)
        throw OfflineDiarizationError::processingFailed("Offline preparation workers ended without complete results");

    auto& output = std::get<SegmentationOutput>(segmentation->value);
    auto& list = std::get<std::vector<TimedEmbedding>>(embeddings->value);
    logger_.debug("Segmentation completed in " + formatDouble(segmentation->seconds) + "s (async)");
    logger_.debug("Embedding extraction produced " + std::to_string(list.size()) + " vectors in " +
                  formatDouble(embeddings->seconds) + "s (async)");
    PreparedDiarization prepared;
    // Clustering may need the audio again for re-embedding, so the source travels with the
    // prepared data.
    prepared.audioSource = std::move(audioSource);
    prepared.segmentation = std::move(output);
    prepared.timedEmbeddings = std::move(list);
    prepared.audioLoadingSeconds = audioLoadingSeconds;
    prepared.segmentationSeconds = segmentation->seconds;
    prepared.embeddingExtractionSeconds = embeddings->seconds;
    // The elapsed time of the whole preparation. It can be shorter than the two worker times added
    // together, since they overlap.
    prepared.prepareWallSeconds = secondsSince(started);
    return prepared;
}

DiarizationResult OfflineDiarizerManager::process(std::shared_ptr<const AudioSampleSource> audioSource,
                                                  double audioLoadingSeconds, const ProgressCallback& progressCallback) {
    return cluster(prepare(std::move(audioSource), audioLoadingSeconds, progressCallback));
}

DiarizationResult OfflineDiarizerManager::process(std::vector<float> audio, const ProgressCallback& progressCallback) {
    return cluster(prepare(std::move(audio), progressCallback));
}

// Converts the file to a disk-backed source at the configured rate, runs both stages and releases
// the source afterwards, on success and on failure alike.
DiarizationResult OfflineDiarizerManager::process(const fs::path& file, const ProgressCallback& progressCallback) {
    // A bad configuration is reported before the file is decoded for nothing.
    config_.validate();
    const auto rate = config_.segmentation.sampleRate;
    // The source factory takes an int, so a larger 64-bit rate is refused here instead of being
    // narrowed.
    if (rate > std::numeric_limits<int>::max())
        throw OfflineDiarizationError::invalidConfiguration("sampleRate is too large");
    auto converted = AudioSourceFactory().makeDiskBackedSource(file, static_cast<int>(rate));
    const auto source = std::make_shared<DiskBackedAudioSampleSource>(std::move(converted.source));
    try {
        auto result = cluster(prepare(source, converted.loadDuration, progressCallback));
        // Must wait until clustering has finished, because zero-vote re-embedding reads samples
        // from this source.
        source->cleanup();
        return result;
    } catch (...) {
        source->cleanup();
        throw;
    }
}

// ---- Clustering --------------------------------------------------------------

DiarizationResult OfflineDiarizerManager::cluster(const PreparedDiarization& prepared) const {
    // The prepared data does not carry the models, so this instance must hold its own. Settings
    // are likewise read from the current configuration, not from the snapshot used in preparation.
    if (!models_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
    const auto started = Clock::now();
    const std::shared_ptr<const AudioSampleSource> source = prepared.audioSource;
    const SegmentationOutput& segmentation = prepared.segmentation;
    const std::vector<TimedEmbedding>& timed = prepared.timedEmbeddings;
    const PLDATransform plda(models_->pldaRhoModel, models_->pldaPsi);
    // Without embeddings there is nothing to group, and this is reported as missing speech rather
    // than as an empty result.
    if (timed.empty()) throw OfflineDiarizationError::noSpeechDetected();

    std::vector<std::vector<double>> allFeatures, allRho;
    allFeatures.reserve(timed.size());
    allRho.reserve(timed.size());
    // Row i of both tables belongs to timed embedding i; the assignments below rely on that shared
    // index.
    for (const auto& e : timed) {
        allFeatures.emplace_back(e.embedding256.begin(), e.embedding256.end());
        allRho.push_back(e.rho128);
    }

    const auto clusteringStarted = Clock::now();
    // Only the selected rows shape the clusters, but every embedding is assigned to one later. The
    // two training tables are filled from the same indices and so stay aligned with each other.
    const auto training = steps::selectTrainingEmbeddings(timed);
    std::vector<std::vector<double>> trainingFeatures, trainingRho;
    for (const auto i : training) {
        trainingFeatures.push_back(allFeatures[static_cast<std::size_t>(i)]);
        trainingRho.push_back(allRho[static_cast<std::size_t>(i)]);
    }
    logger_.debug("Clustering will use " + std::to_string(training.size()) + "/" + std::to_string(timed.size()) +
                  " embeddings (NaN filtered)");

    std::vector<std::int64_t> labels;
    // Agglomeration needs at least two rows. A single row becomes cluster 0, and with none the
    // labels stay empty.
    if (trainingFeatures.size() >= 2)
        labels = AHCClustering(AppLogger("OfflineAHC")).cluster(trainingFeatures, config_.clustering.threshold);
    else if (trainingFeatures.size() == 1)
        labels = {0};

    VBxOutput vbx;
    if (!trainingRho.empty() && !labels.empty()) {
        std::optional<SpeakerCountConstraints> constraints;
        const auto& c = config_.clustering;
        // With no count set the constraints remain absent, which differs from passing a range that
        // happens to be wide.
        if (c.numSpeakers || c.minSpeakers || c.maxSpeakers)
            constraints = SpeakerCountConstraints::resolve(static_cast<std::int64_t>(trainingFeatures.size()),
                                                           c.numSpeakers, c.minSpeakers, c.maxSpeakers);
        const VBxClustering clustering(config_, plda.phiParameters());
        // Refinement works on the PLDA features, while a correction of the speaker count
        // re-clusters the original embeddings.
        vbx = VBxClustering::applyConstraints(clustering.refine(trainingRho, labels), trainingFeatures, constraints);
    } else {
        vbx.hardClusters = {labels};
        // The count is the highest label plus one, so labels 0, 1 and 1 give 2, and no labels give
        // 0.
        vbx.numClusters = labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end()) + 1;
    }

    std::vector<std::int64_t> chunkIndices;
    chunkIndices.reserve(timed.size());
    for (const auto& e : timed) chunkIndices.push_back(e.chunkIndex);

    auto centroids = steps::computeCentroids(trainingFeatures, vbx, labels).centroids;
    // If the refined clusters yield no centroid, one is sought from all embeddings, including
    // those left out of training.
    if (centroids.empty()) centroids = steps::computeFallbackCentroids(allFeatures);

    std::vector<std::int64_t> assignments;
    // The constrained form takes the scores together with each row's chunk index. It is skipped
    // for a single centroid, where there is no choice to make, and after the speaker count was
    // adjusted; the plain assignment then applies.
    if (config_.clustering.constrainedAssignment && !vbx.wasAdjusted && centroids.size() >= 2)
        assignments = ConstrainedClusterAssignment::assign(steps::centroidScores(allFeatures, centroids), chunkIndices);
    else
        assignments = steps::assignEmbeddings(allFeatures, centroids);
    const auto chunkAssignments = steps::buildChunkAssignments(segmentation, timed, assignments,
                                                               static_cast<std::int64_t>(centroids.size()));
    // Taken before reconstruction and export, so their time counts as post-processing.
    const double clusteringSeconds = secondsSince(clusteringStarted);

    if (!assignments.empty()) {
        // The ordered map lists clusters by ascending index, for example 0: 12, 1: 5.
        std::map<std::int64_t, std::int64_t> histogram;
        for (const auto a : assignments) ++histogram[a];
        std::string pairs;
        for (const auto& [cluster, count] : histogram)
            pairs += (pairs.empty() ? "" : ", ") + std::to_string(cluster) + ": " + std::to_string(count);
        logger_.debug("Clustering completed in " + formatDouble(clusteringSeconds) + "s with " +
                      std::to_string(centroids.size()) + " centroids (assignment histogram: [" + pairs + "])");
    } else {
        logger_.debug("Clustering completed in " + formatDouble(clusteringSeconds) + "s with no assignments");
    }

    // Stays empty unless re-embedding is enabled and there are both centroids to compare with and
    // audio to read.
    OfflineReconstruction::SpanEmbedder spanEmbedder;
    if (config_.zeroVoteReembed.enabled && !centroids.empty() && source) {
        auto extractor = std::make_shared<const OfflineEmbeddingExtractor>(models_->fbankModel,
                                                                           models_->embeddingModel, plda, config_);
        // The lambda shares ownership of extractor and source, so copies of it remain valid. A
        // span that cannot be embedded gives no value and leaves the rest of the run unaffected,
        // but cancellation still ends it.
        spanEmbedder = [extractor, source](double start, double end) -> std::optional<std::vector<float>> {
            try {
                return extractor->embedSpan(*source, start, end);
            } catch (const CancellationError&) {
                throw;
            } catch (...) {
                return std::nullopt;
            }
        };
    }
    const OfflineReconstruction reconstruction(config_);
    auto segments = reconstruction.buildSegments(segmentation, chunkAssignments, centroids, spanEmbedder);
    // Built from the finished segments, and therefore before they are moved into the result.
    auto database = OfflineReconstruction::buildSpeakerDatabase(segments);

    if (config_.export_.embeddingsPath) exportEmbeddings(timed, assignments, *config_.export_.embeddingsPath, logger_);

    DiarizationResult result;
    if (config_.exposeChunkEmbeddings)
        result.chunkEmbeddings = steps::buildPublicChunkEmbeddings(timed, assignments, logger_);

    const double wall = secondsSince(started);
    // What remains of both stages after the named parts. With 12 s of preparation, 6 s of
    // segmentation, 5 s of embedding, 2 s in this method and 1 s of clustering, it is 12 + 2 - 6 -
    // 5 - 1 = 2 s.
    double post = prepared.prepareWallSeconds + wall - prepared.segmentationSeconds -
                  prepared.embeddingExtractionSeconds - clusteringSeconds;
    // Overlapping workers can push the sum below zero: with 8 s and 10 s in the same 12 s it would
    // be -5. The negated test also turns NaN into 0.
    if (!(post >= 0)) post = 0;
    result.timings = PipelineTimings(models_->compilationDuration, prepared.audioLoadingSeconds,
                                     prepared.segmentationSeconds, prepared.embeddingExtractionSeconds,
                                     clusteringSeconds, post);
    result.segments = std::move(segments);
    result.speakerDatabase = std::move(database);
    return result;
}

}  // namespace zuruduve
