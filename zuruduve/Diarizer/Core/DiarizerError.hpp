/*
 * Gives several failures one exception type, told apart by a kind instead of by subclasses, so a
 * handler catches once and then switches on kind(). New errors are made through the static
 * factories, which keep kind, text and detail consistent.
 */
#pragma once
#include <string>

#include "platform/system/Error.hpp"

namespace zuruduve {

// The failures of the chunked diarizer and of the aligned-array services.
class DiarizerError : public Error {
public:
    enum class Kind {
        processingFailed, notInitialized, modelDownloadFailed, modelCompilationFailed,
        embeddingExtractionFailed, invalidAudioData, memoryAllocationFailed, invalidArrayBounds,
    };

    static DiarizerError processingFailed(std::string message);
    static DiarizerError notInitialized();
    static DiarizerError modelDownloadFailed();
    static DiarizerError modelCompilationFailed();
    static DiarizerError embeddingExtractionFailed();
    static DiarizerError invalidAudioData();
    static DiarizerError memoryAllocationFailed();
    static DiarizerError invalidArrayBounds();

    Kind kind() const noexcept { return kind_; }
    // The message of processingFailed; empty otherwise.
    const std::string& detail() const noexcept { return detail_; }
    // Leaves out the base class text, which the factories derive from kind and detail alone.
    bool operator==(const DiarizerError& other) const { return kind_ == other.kind_ && detail_ == other.detail_; }

private:
    // Private, so that callers cannot pair a kind with a text that does not belong to it.
    DiarizerError(Kind kind, std::string text, std::string detail = {})
        : Error(std::move(text)), kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

}  // namespace zuruduve
