#pragma once
// A snapshot of a speaker without its segment embeddings, with a numeric id.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zuruduve/Diarizer/Clustering/RawEmbedding.hpp"

namespace zuruduve {

class Speaker;

class SendableSpeaker {
public:
    // A numeric id text gives its number; any other text a stable 63-bit
    // hash of it (FNV-1a), the same in every run.
    explicit SendableSpeaker(const Speaker& speaker);
    SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                    Date createdAt, Date updatedAt);

    std::int64_t id() const { return id_; }
    const std::string& name() const { return name_; }
    float duration() const { return duration_; }
    const std::vector<float>& mainEmbedding() const { return mainEmbedding_; }
    Date createdAt() const { return createdAt_; }
    Date updatedAt() const { return updatedAt_; }
    // The name, or "Speaker #" and the id when the name is empty.
    std::string label() const;

    friend bool operator==(const SendableSpeaker& a, const SendableSpeaker& b) {
        return a.id_ == b.id_ && a.name_ == b.name_;
    }

private:
    std::int64_t id_;
    std::string name_;
    float duration_;
    std::vector<float> mainEmbedding_;
    Date createdAt_;
    Date updatedAt_;
};

struct SendableSpeakerHash {
    std::size_t operator()(const SendableSpeaker& s) const noexcept { return std::hash<std::int64_t>{}(s.id()); }
};

}  // namespace zuruduve
