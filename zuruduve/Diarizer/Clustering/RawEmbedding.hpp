#pragma once
// One stored segment embedding of a speaker record.
#include <chrono>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zuruduve/Shared/UUID.hpp"

namespace zuruduve {

using Date = std::chrono::system_clock::time_point;

class RawEmbedding {
public:
    // The nil segment, no values, the epoch: the state decoding starts from.
    RawEmbedding() = default;
    // Stores the embedding L2-normalised.
    RawEmbedding(UUID segmentId, std::vector<float> embedding, Date timestamp);

    const UUID& segmentId() const { return segmentId_; }
    const std::vector<float>& embedding() const { return embedding_; }
    Date timestamp() const { return timestamp_; }

    bool operator==(const RawEmbedding&) const = default;

    // Keys "segmentId", "embedding", "timestamp", all required; decoding keeps
    // the values as stored (no normalisation). Dates are seconds since
    // 1970-01-01, UUIDs their upper-case text.
    friend void to_json(nlohmann::json& j, const RawEmbedding& e);
    friend void to_json(nlohmann::ordered_json& j, const RawEmbedding& e);
    friend void from_json(const nlohmann::json& j, RawEmbedding& e);
    friend void from_json(const nlohmann::ordered_json& j, RawEmbedding& e);

private:
    template <class J> friend void readRawEmbedding(const J& j, RawEmbedding& e);
    UUID segmentId_;
    std::vector<float> embedding_;
    Date timestamp_{};
};

}  // namespace zuruduve
