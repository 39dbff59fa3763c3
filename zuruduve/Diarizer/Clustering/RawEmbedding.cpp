/*
 * Normalises a segment embedding when it is built and converts records to and from JSON. Both
 * nlohmann JSON types go through one writer and one reader template, so they differ only in key
 * order.
 */
#include "zuruduve/Diarizer/Clustering/RawEmbedding.hpp"

#include <utility>

#include "zuruduve/Diarizer/Clustering/JsonCoding.hpp"
#include "zuruduve/Diarizer/Offline/Utils/VDSPOperations.hpp"

namespace zuruduve {

RawEmbedding::RawEmbedding(UUID segmentId, std::vector<float> embedding, Date timestamp)
    : segmentId_(segmentId), embedding_(std::move(embedding)), timestamp_(timestamp) {
    VDSPOperations::l2Normalize(embedding_.data(), embedding_.data(), embedding_.size());
}

namespace {
template <class J>
void writeRawEmbedding(J& j, const RawEmbedding& e) {
    j = J::object();
    j["segmentId"] = e.segmentId().uuidString();
    j["embedding"] = e.embedding();
    j["timestamp"] = speakerjson::encodeDate(e.timestamp());
}
}  // namespace

template <class J>
void readRawEmbedding(const J& j, RawEmbedding& e) {
    // Decoding fills a fresh record and moves it into e last, so a missing key or a wrong type
    // throws and leaves e unchanged. The members are set directly because the public constructor
    // would normalise the values again.
    RawEmbedding r;
    r.segmentId_ = speakerjson::decodeUUID(j.at("segmentId").template get<std::string>());
    r.embedding_ = j.at("embedding").template get<std::vector<float>>();
    r.timestamp_ = speakerjson::decodeDate(j.at("timestamp").template get<double>());
    e = std::move(r);
}

void to_json(nlohmann::json& j, const RawEmbedding& e) { writeRawEmbedding(j, e); }
void to_json(nlohmann::ordered_json& j, const RawEmbedding& e) { writeRawEmbedding(j, e); }
void from_json(const nlohmann::json& j, RawEmbedding& e) { readRawEmbedding(j, e); }
void from_json(const nlohmann::ordered_json& j, RawEmbedding& e) { readRawEmbedding(j, e); }

}  // namespace zuruduve
