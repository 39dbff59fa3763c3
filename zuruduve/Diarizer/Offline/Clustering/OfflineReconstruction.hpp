#pragma once
// Speaker turns on the recording's time line from window-level votes.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zuruduve/Diarizer/Core/TimedSpeakerSegment.hpp"
#include "zuruduve/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "zuruduve/Diarizer/Offline/Core/SegmentationOutput.hpp"
#include "zuruduve/Shared/AppLogger.hpp"

namespace zuruduve {

class OfflineReconstruction {
public:
    // Embeds the stretch (start, end) seconds of the recording, or gives none.
    using SpanEmbedder = std::function<std::optional<std::vector<float>>(double, double)>;

    explicit OfflineReconstruction(OfflineDiarizerConfig config)
        : config_(std::move(config)), logger_("OfflineReconstruction") {}

    // `hardClusters` is window x local speaker (-2 for none).
    std::vector<TimedSpeakerSegment> buildSegments(const SegmentationOutput& segmentation,
                                                   const std::vector<std::vector<std::int64_t>>& hardClusters,
                                                   const std::vector<std::vector<double>>& centroids,
                                                   const SpanEmbedder& spanEmbedder = nullptr) const;

    // Speaker id -> mean embedding of that speaker's segments.
    static std::map<std::string, std::vector<float>> buildSpeakerDatabase(
        const std::vector<TimedSpeakerSegment>& segments);

    // The post-processing steps, exposed for tests.
    static std::vector<TimedSpeakerSegment> mergeSegments(std::vector<TimedSpeakerSegment> segments,
                                                          double gapThreshold);
    std::vector<TimedSpeakerSegment> sanitize(std::vector<TimedSpeakerSegment> segments) const;
    std::vector<TimedSpeakerSegment> excludeOverlaps(const std::vector<TimedSpeakerSegment>& segments) const;

private:
    void applyZeroVoteReembed(std::vector<std::vector<std::int64_t>>& perFrameClusters,
                              const std::vector<std::int64_t>& speakerCountPerFrame,
                              const std::vector<std::vector<double>>& activationSums, double frameDuration,
                              const std::vector<std::vector<double>>& centroids,
                              const SpanEmbedder& spanEmbedder) const;

    OfflineDiarizerConfig config_;
    AppLogger logger_;
};

}  // namespace zuruduve
