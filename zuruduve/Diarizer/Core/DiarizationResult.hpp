#pragma once
// The outcome of one diarization run, chunked or offline.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zuruduve/Diarizer/Core/ChunkEmbedding.hpp"
#include "zuruduve/Diarizer/Core/PipelineTimings.hpp"
#include "zuruduve/Diarizer/Core/TimedSpeakerSegment.hpp"

namespace zuruduve {

struct DiarizationResult {
    std::vector<TimedSpeakerSegment> segments;
    // Speaker id -> that speaker's embedding, when the producer exposes it.
    std::optional<std::map<std::string, std::vector<float>>> speakerDatabase;
    std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings;
    std::optional<PipelineTimings> timings;
};

}  // namespace zuruduve
