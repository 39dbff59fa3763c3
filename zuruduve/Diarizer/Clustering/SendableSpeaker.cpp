/*
 * Copies a speaker's summary fields into a value that no longer depends on the Speaker, turning
 * its text id into a number on the way.
 */
#include "zuruduve/Diarizer/Clustering/SendableSpeaker.hpp"

#include <utility>

#include "zuruduve/Diarizer/Clustering/Speaker.hpp"

namespace zuruduve {

namespace {
// FNV-1a over the bytes, kept to 63 bits so it is never negative.
std::int64_t stableTextHash(std::string_view text) {
    std::uint64_t h = 0xCBF29CE484222325ull;
    // Reading bytes as unsigned keeps those above 127 from being sign-extended before the xor,
    // which would alter the hash.
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001B3ull;
    }
    // Clearing the top bit makes the cast fit: an empty text gives 0x4BF29CE484222325.
    return static_cast<std::int64_t>(h & 0x7FFFFFFFFFFFFFFFull);
}
}  // namespace

// Ids "7" and "+7" both become 7; "spk7" is hashed.
SendableSpeaker::SendableSpeaker(const Speaker& speaker)
    : id_(numericSpeakerId(speaker.id()).value_or(stableTextHash(speaker.id()))),
      name_(speaker.name),
      duration_(speaker.duration),
      mainEmbedding_(speaker.currentEmbedding),
      createdAt_(speaker.createdAt),
      updatedAt_(speaker.updatedAt) {}

SendableSpeaker::SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                                 Date createdAt, Date updatedAt)
    : id_(id),
      name_(std::move(name)),
      duration_(duration),
      mainEmbedding_(std::move(mainEmbedding)),
      createdAt_(createdAt),
      updatedAt_(updatedAt) {}

std::string SendableSpeaker::label() const { return name_.empty() ? "Speaker #" + std::to_string(id_) : name_; }

}  // namespace zuruduve
