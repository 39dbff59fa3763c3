/*
 * Converts a ChunkEmbedding to and from JSON, with one template pair serving both the sorted and
 * the ordered JSON type.
 */
#include "zuruduve/Diarizer/Core/ChunkEmbedding.hpp"

#include <nlohmann/json.hpp>

namespace zuruduve {

namespace {
template <class J>
void write(J& j, const ChunkEmbedding& e) {
    // Discards whatever j held before. The assignments that follow set the key order in
    // ordered_json.
    j = J::object();
    j["speakerId"] = e.speakerId;
    j["chunkIndex"] = e.chunkIndex;
    j["speakerIndex"] = e.speakerIndex;
    j["startTimeSeconds"] = e.startTimeSeconds;
    j["endTimeSeconds"] = e.endTimeSeconds;
    j["embedding256"] = e.embedding256;
    j["rho128"] = e.rho128;
}

template <class J>
void read(const J& j, ChunkEmbedding& e) {
    // Decoding fills a temporary because at and get throw on a missing key or wrong type; e is
    // then left as it was.
    ChunkEmbedding r;
    r.speakerId = j.at("speakerId").template get<std::string>();
    r.chunkIndex = j.at("chunkIndex").template get<std::int64_t>();
    r.speakerIndex = j.at("speakerIndex").template get<std::int64_t>();
    r.startTimeSeconds = j.at("startTimeSeconds").template get<double>();
    r.endTimeSeconds = j.at("endTimeSeconds").template get<double>();
    r.embedding256 = j.at("embedding256").template get<std::vector<float>>();
    r.rho128 = j.at("rho128").template get<std::vector<double>>();
    e = std::move(r);
}
}  // namespace

void to_json(nlohmann::json& j, const ChunkEmbedding& e) { write(j, e); }
void to_json(nlohmann::ordered_json& j, const ChunkEmbedding& e) { write(j, e); }
void from_json(const nlohmann::json& j, ChunkEmbedding& e) { read(j, e); }
void from_json(const nlohmann::ordered_json& j, ChunkEmbedding& e) { read(j, e); }

}  // namespace zuruduve
