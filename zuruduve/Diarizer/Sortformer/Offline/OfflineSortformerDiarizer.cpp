/*
 * Runs whole-file diarization from samples to timeline. Audio is brought to the configured rate
 * and turned into log-mel frames, mergeWindows feeds these to the model window by window and joins
 * the returned scores in one frame-major array, and a new timeline is built from it. An initialize
 * call has to install the models first, or processing throws notInitialized. lock_ guards the
 * models and stays held for a whole run, so runs on one object take turns and a model swap waits
 * for the current run.
 */
#include "zuruduve/Diarizer/Sortformer/Offline/OfflineSortformerDiarizer.hpp"

#include <algorithm>

#include "zuruduve/Diarizer/Sortformer/Offline/SortformerSpeakerStitcher.hpp"
#include "zuruduve/Diarizer/Sortformer/SortformerError.hpp"
#include "zuruduve/Diarizer/Sortformer/SortformerSamples.hpp"
#include "zuruduve/Shared/AudioConverter.hpp"

namespace zuruduve {
namespace {

constexpr int kFFTSize = 512;
constexpr float kPreemphasis = 0.97f;

// Rounds up for a >= 0 and b > 0, so a last partial group of mel frames still gets an output
// frame: 2728 / 8 is 341, 2729 / 8 gives 342.
std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

}  // namespace

OfflineSortformerDiarizer::OfflineSortformerDiarizer(OfflineSortformerConfig config,
                                                     std::optional<DiarizerTimelineConfig> timelineConfig)
    : config_(config),
      timelineConfig_(timelineConfig.value_or(
          DiarizerTimelineConfig::defaultConfig(config.numSpeakers, config.frameDurationSeconds()))),
      melSpectrogram_(static_cast<int>(config.sampleRate), static_cast<int>(config.melFeatures), kFFTSize,
                      static_cast<int>(config.melStride), static_cast<int>(config.melWindow), kPreemphasis, 1,
                      0x1p-24f, AudioMelSpectrogram::LogFloorMode::additive, false) {}

bool OfflineSortformerDiarizer::isAvailable() const {
    std::lock_guard g(lock_);
    return models_.has_value();
}

// Loading happens before the lock is taken, so a slow load does not hold up a run, and a load that
// throws leaves the earlier models in place.
void OfflineSortformerDiarizer::initialize(const std::filesystem::path& modelPath, ml::MLComputeUnits computeUnits) {
    auto models = OfflineSortformerModels::load(config_, modelPath, computeUnits);
    std::lock_guard g(lock_);
    models_.emplace(std::move(models));
}

void OfflineSortformerDiarizer::initializeFromHuggingFace(ml::MLComputeUnits computeUnits,
                                                          DownloadProgressHandler progressHandler) {
    auto models = OfflineSortformerModels::loadFromHuggingFace(config_, std::nullopt, computeUnits,
                                                               std::move(progressHandler));
    std::lock_guard g(lock_);
    models_.emplace(std::move(models));
}

void OfflineSortformerDiarizer::initialize(OfflineSortformerModels models) {
    std::lock_guard g(lock_);
    models_.emplace(std::move(models));
}

std::vector<float> OfflineSortformerDiarizer::normalizeSamples(std::span<const float> samples,
                                                               std::optional<double> sourceSampleRate) const {
    return normalizeSortformerSamples(samples, sourceSampleRate, config_.sampleRate);
}

// Takes no lock here: the overload it calls locks lock_, and one thread must not lock a std::mutex
// twice. The converter is set to the configured rate, hence no source rate.
std::shared_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(const std::filesystem::path& audioFileURL) {
    const auto samples = AudioConverter(static_cast<double>(config_.sampleRate)).resampleAudioFile(audioFileURL);
    return processComplete(samples, std::nullopt);
}

std::shared_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(std::span<const float> samples,
                                                                             std::optional<double> sourceSampleRate) {
    std::lock_guard g(lock_);
    // Checked before the audio, so empty input without models throws instead of giving an empty
    // timeline.
    if (!models_) throw SortformerError::notInitialized();
    const auto audio = normalizeSamples(samples, sourceSampleRate);
    if (audio.empty()) return std::make_shared<DiarizerTimeline>(timelineConfig_);
    const auto features =
        melSpectrogram_.computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center, std::nullopt);
    const std::int64_t m = config_.melFeatures;
    // The smaller of the reported frame count and what the buffer holds, so that no window's
    // subspan runs past the end of mel.
    const std::int64_t t =
        std::min<std::int64_t>(features.numFrames, static_cast<std::int64_t>(features.mel.size()) / m);
    if (t < 1) return std::make_shared<DiarizerTimeline>(timelineConfig_);

    const auto& models = *models_;
    auto merged = mergeWindows(config_, t, [&](std::int64_t first, std::int64_t frames) {
        return models.runOffline(std::span<const float>(features.mel).subspan(static_cast<std::size_t>(first * m),
                                                                              static_cast<std::size_t>(frames * m)),
                                 frames);
    });
    logger_.info("Offline diarization: " + std::to_string(merged.windows) + " window(s), " +
                 std::to_string(merged.totalFrames) + " frames");
    return std::make_shared<DiarizerTimeline>(std::move(merged.predictions), std::vector<float>{}, timelineConfig_,
                                              true);
}

OfflineSortformerDiarizer::Merged OfflineSortformerDiarizer::mergeWindows(const OfflineSortformerConfig& config,
                                                                          std::int64_t melFrames,
                                                                          const WindowRunner& runWindow) {
    Merged merged;
    const std::int64_t w = config.windowOutputFrames, s = config.subsamplingFactor, n = config.numSpeakers;
    const std::int64_t bigW = config.windowMelFrames();
    const std::int64_t t = melFrames;
    if (t < 1 || w < 1 || s < 1 || n < 1) return merged;
    // At most w - 1, so step is at least one output frame and the loop moves on. With 384 frames,
    // overlap 100 and factor 8, step is 284 * 8 = 2272 mel frames.
    const std::int64_t overlap = std::min(w - 1, config.overlapOutputFrames);
    const std::int64_t overlapPos = std::max<std::int64_t>(overlap, 0);
    const std::int64_t step = (w - overlapPos) * s;
    const std::int64_t total = ceilDiv(t, s);
    merged.totalFrames = total;
    auto& global = merged.predictions;
    global.assign(static_cast<std::size_t>(total * n), 0.0f);
    std::vector<bool> filled(static_cast<std::size_t>(total), false);

    for (std::int64_t h = 0, k = 0; h < t; h += step, ++k) {
        const std::int64_t count = std::min(t - h, bigW);
        const auto p = runWindow(h, count);
        // A short last window needs fewer scores: 2728 mel frames give 341 valid rows, so 1364
        // values suffice for four slots, and any rows after them are ignored.
        const std::int64_t valid = std::min(ceilDiv(count, s), w);
        if (static_cast<std::int64_t>(p.size()) < valid * n) throw SortformerError::inferenceFailed("Missing speaker_preds");
        const std::int64_t o = h / s;
        std::vector<std::int64_t> order(static_cast<std::size_t>(n));
        for (std::int64_t j = 0; j < n; ++j) order[static_cast<std::size_t>(j)] = j;
        if (k > 0 && overlap >= 1) {
            // The window before was full length, or the loop would have ended, so these l rows of
            // global are already filled and can be compared with the new window's first rows.
            const std::int64_t l = std::min({total - o, valid, overlapPos});
            if (l > 0)
                order = SortformerSpeakerStitcher::alignment(
                    std::span<const float>(global).subspan(static_cast<std::size_t>(o * n), static_cast<std::size_t>(l * n)),
                    std::span<const float>(p).first(static_cast<std::size_t>(l * n)), l, n);
        }
        for (std::int64_t i = 0; i < valid && o + i < total; ++i) {
            const auto frame = static_cast<std::size_t>(o + i);
            for (std::int64_t j = 0; j < n; ++j) {
                float& target = global[frame * static_cast<std::size_t>(n) + static_cast<std::size_t>(order[static_cast<std::size_t>(j)])];
                const float value = p[static_cast<std::size_t>(i * n + j)];
                // A frame seen before is averaged with what is there: 0.8 and 0.6 give 0.7. A
                // third window over the same frame would weigh one half, the first two a quarter
                // each.
                target = filled[frame] ? (target + value) * 0.5f : value;
            }
            // Set after all slots are written, or the slots after the first would be averaged with
            // the initial zero.
            filled[frame] = true;
        }
        merged.windows = k + 1;
        // Without this, 5000 mel frames would get a third window at 4544 although the second, 2728
        // frames from 2272 on, already covers the rest.
        if (t - h < bigW) break;  // this window reached the end
    }
    return merged;
}

}  // namespace zuruduve
