#pragma once
// What one change of a timeline produced: the segments that became final,
// all tentative segments as they now stand, and the predictions behind them.
#include <vector>

#include "zuruduve/Diarizer/DiarizerTimeline/DiarizerChunkResult.hpp"
#include "zuruduve/Diarizer/DiarizerTimeline/DiarizerSegment.hpp"

namespace zuruduve {

struct DiarizerTimelineUpdate {
    DiarizerTimelineUpdate(std::vector<DiarizerSegment> finalizedSegments,
                           std::vector<DiarizerSegment> tentativeSegments, DiarizerChunkResult chunkResult)
        : finalizedSegments(std::move(finalizedSegments)),
          tentativeSegments(std::move(tentativeSegments)),
          chunkResult(std::move(chunkResult)) {}

    std::vector<DiarizerSegment> finalizedSegments;
    std::vector<DiarizerSegment> tentativeSegments;
    DiarizerChunkResult chunkResult;
};

}  // namespace zuruduve
