#pragma once
// One embedding of one local speaker of one chunk.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zuruduve {

struct ChunkEmbedding {
    std::string speakerId;          // global speaker the local speaker was assigned to
    std::int64_t chunkIndex = 0;    // index of the chunk (window)
    std::int64_t speakerIndex = 0;  // local speaker within the chunk
    double startTimeSeconds = 0;    // span of the chunk the embedding was computed from
    double endTimeSeconds = 0;
    std::vector<float> embedding256;  // the speaker embedding
    std::vector<double> rho128;       // the projected (PLDA) feature vector

    bool operator==(const ChunkEmbedding&) const = default;
};

// The seven fields under their own names, all required when decoding.
void to_json(nlohmann::json& j, const ChunkEmbedding& e);
void to_json(nlohmann::ordered_json& j, const ChunkEmbedding& e);
void from_json(const nlohmann::json& j, ChunkEmbedding& e);
void from_json(const nlohmann::ordered_json& j, ChunkEmbedding& e);

}  // namespace zuruduve
