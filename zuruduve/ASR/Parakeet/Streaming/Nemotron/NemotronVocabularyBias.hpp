#pragma once
// The custom-vocabulary logit biaser of the multilingual Nemotron
// recogniser, as the stream operations and the greedy decoder see it: it is
// told every emitted token, and forgets its recent-text memory at the end of
// an utterance. The matcher behind it comes with the vocabulary biasing.
#include <cstdint>

namespace zuruduve {

class NemotronVocabularyBias {
public:
    virtual ~NemotronVocabularyBias() = default;
    // One emitted token id (language tags included).
    virtual void observe(std::int64_t tokenId) = 0;
    // Forgets the recently emitted text and the cached candidates.
    virtual void resetMatchState() noexcept = 0;
};

}  // namespace zuruduve
