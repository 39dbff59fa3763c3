#pragma once
// One known voice of the speaker database: its id, a main embedding that
// stands for the voice, the recent segment embeddings it is rebuilt from,
// and bookkeeping. Records are equal when their ids are.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zuruduve/Diarizer/Clustering/RawEmbedding.hpp"

namespace zuruduve {

class SendableSpeaker;

// The number an id text stands for: an optional single "+" or "-", then
// ASCII digits only, within the 64-bit range; anything else gives none.
std::optional<std::int64_t> numericSpeakerId(std::string_view id);

class Speaker {
public:
    // Most raw embeddings a record keeps.
    static constexpr std::size_t maxRawEmbeddings = 50;

    // No id gives a fresh UUID text, no name the id; the embedding is stored
    // L2-normalised; missing dates take one reading of the clock.
    explicit Speaker(std::optional<std::string> id = std::nullopt, std::optional<std::string> name = std::nullopt,
                     std::vector<float> currentEmbedding = {}, float duration = 0,
                     std::optional<Date> createdAt = std::nullopt, std::optional<Date> updatedAt = std::nullopt,
                     bool isPermanent = false);

    const std::string& id() const { return id_; }

    std::string name;
    std::vector<float> currentEmbedding;  // the main embedding
    float duration = 0;                   // speech time (s)
    Date createdAt{};
    Date updatedAt{};                     // last change of the main embedding or the speech time
    std::int64_t updateCount = 1;
    std::vector<RawEmbedding> rawEmbeddings;  // oldest first
    bool isPermanent = false;

    // Folds a segment in: adds it as a raw embedding, then blends the
    // recomputed mean (weight alpha) with the new embedding (weight 1 - alpha).
    // A record that has a main embedding but no raw ones (enrolled or loaded)
    // first keeps that main embedding as a raw one, so the first match does
    // not throw the enrolled voice away. An embedding of squared norm at most
    // 0.01 changes nothing.
    void updateMainEmbedding(float duration, const std::vector<float>& embedding, const UUID& segmentId,
                             float alpha);
    // Appends (dropping the oldest beyond capacity) and recomputes the main
    // embedding; ignores an embedding of squared norm at most 0.01.
    void addRawEmbedding(RawEmbedding raw);
    // The main embedding becomes the normalised mean of the raw embeddings
    // that have the first one's length.
    void recalculateMainEmbedding();
    std::optional<RawEmbedding> removeRawEmbedding(const UUID& segmentId);
    // Absorbs the other record's raw embeddings (newest 50 when over),
    // speech time and update count; a given name replaces this one's.
    void mergeWith(const Speaker& other, const std::optional<std::string>& keepName = std::nullopt);
    SendableSpeaker toSendable() const;

    friend bool operator==(const Speaker& a, const Speaker& b) { return a.id_ == b.id_; }

    // Keys "id", "name", "currentEmbedding", "duration", "createdAt",
    // "updatedAt", "updateCount", "rawEmbeddings", "isPermanent", all required;
    // decoding keeps every value as stored.
    friend void to_json(nlohmann::json& j, const Speaker& s);
    friend void to_json(nlohmann::ordered_json& j, const Speaker& s);
    friend void from_json(const nlohmann::json& j, Speaker& s);
    friend void from_json(const nlohmann::ordered_json& j, Speaker& s);

private:
    template <class J> friend void readSpeaker(const J& j, Speaker& s);
    std::string id_;
};

struct SpeakerHash {
    std::size_t operator()(const Speaker& s) const noexcept;
};

}  // namespace zuruduve
