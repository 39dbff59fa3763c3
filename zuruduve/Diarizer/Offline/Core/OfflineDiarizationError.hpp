/*
 * Defines one error type for the offline diarizer, told apart by a kind instead of by subclasses.
 * Errors come from the static factories, which pass the readable text to the base class and keep
 * kind and detail here.
 */
#pragma once
// The failures of the whole-recording diarizer.
#include <string>

#include "platform/system/Error.hpp"

namespace zuruduve {

class OfflineDiarizationError : public Error {
public:
    enum class Kind { modelNotLoaded, invalidConfiguration, invalidBatchSize, processingFailed, exportFailed, noSpeechDetected };

    static OfflineDiarizationError modelNotLoaded(std::string detail);
    static OfflineDiarizationError invalidConfiguration(std::string detail);
    static OfflineDiarizationError invalidBatchSize(std::string detail);
    static OfflineDiarizationError processingFailed(std::string detail);
    static OfflineDiarizationError exportFailed(std::string detail);
    static OfflineDiarizationError noSpeechDetected();

    Kind kind() const noexcept { return kind_; }
    // The case's detail; empty for noSpeechDetected.
    const std::string& detail() const noexcept { return detail_; }
    const std::string& errorDescription() const noexcept { return message(); }
    // The text is left out of the comparison because it follows from the kind and the detail.
    bool operator==(const OfflineDiarizationError& other) const { return kind_ == other.kind_ && detail_ == other.detail_; }

private:
    // Private, so a kind cannot be paired with a text that belongs to another.
    OfflineDiarizationError(Kind kind, std::string text, std::string detail)
        : Error(std::move(text)), kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

}  // namespace zuruduve
