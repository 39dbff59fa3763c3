#pragma once
// The custom-vocabulary logit biaser of the multilingual Nemotron
// recogniser, as the stream operations and the greedy decoder see it: it is
// told every emitted token, offers the ids to boost at the current step, and
// forgets its recent-text memory at the end of an utterance. The matcher
// behind it comes with the vocabulary biasing.
#include <cstdint>
#include <vector>

namespace zuruduve {

class NemotronVocabularyBias {
public:
    struct Candidate {
        std::int64_t tokenId = 0;
        float boost = 0;
        bool operator==(const Candidate&) const = default;
    };

    virtual ~NemotronVocabularyBias() = default;
    // One emitted token id (language tags included).
    virtual void observe(std::int64_t tokenId) = 0;
    // The ids to boost after the text observed so far, each once, with its
    // bonus; kept until the next observed token with a piece.
    virtual const std::vector<Candidate>& candidates() = 0;
    // Forgets the recently emitted text and the cached candidates.
    virtual void resetMatchState() noexcept = 0;
};

}  // namespace zuruduve
