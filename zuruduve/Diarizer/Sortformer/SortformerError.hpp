/*
 * Gives the Sortformer code one throwable type that carries a kind to branch on and, where there
 * is one, the caller's detail. Objects are made through the static factories, since the
 * constructor is private, and the readable message is handed to the Error base.
 */
#pragma once
// The failures of the Sortformer diarizers.
#include <string>

#include "platform/system/Error.hpp"

namespace zuruduve {

class SortformerError : public Error {
public:
    enum class Kind {
        modelLoadFailed, preprocessorFailed, inferenceFailed, invalidState, configurationError,
        insufficientChunkLength, insufficientPredsLength, notInitialized, invalidAudioData,
    };

    static SortformerError modelLoadFailed(std::string detail);
    static SortformerError preprocessorFailed(std::string detail);
    static SortformerError inferenceFailed(std::string detail);
    static SortformerError invalidState(std::string detail);
    static SortformerError configurationError(std::string detail);
    static SortformerError insufficientChunkLength(std::string detail);
    static SortformerError insufficientPredsLength(std::string detail);
    static SortformerError notInitialized();
    static SortformerError invalidAudioData();

    Kind kind() const noexcept { return kind_; }
    // The payload; empty for the two cases without one.
    const std::string& detail() const noexcept { return detail_; }
    // The message is left out of the comparison: the factories derive it from kind and detail, so
    // equal pairs have equal text.
    bool operator==(const SortformerError& o) const { return kind_ == o.kind_ && detail_ == o.detail_; }

private:
    SortformerError(Kind kind, std::string text, std::string detail)
        : Error(std::move(text)), kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

}  // namespace zuruduve
