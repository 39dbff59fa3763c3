/*
 * Carries one failure message in two forms: prefixed as the base Error's text and unchanged as
 * detail(), which equality compares.
 */
#pragma once
#include <string>

#include "platform/system/Error.hpp"

namespace zuruduve {

// Failures of AudioSourceFactory.
class AudioSourceError : public Error {
public:
    enum class Kind { processingFailed };

    static AudioSourceError processingFailed(std::string message);

    Kind kind() const noexcept { return Kind::processingFailed; }
    const std::string& detail() const noexcept { return detail_; }
    bool operator==(const AudioSourceError& other) const { return detail_ == other.detail_; }

private:
    // The base is initialised before detail_, so the prefixed text is composed while message is
    // still intact.
    explicit AudioSourceError(std::string message) : Error("Processing failed: " + message), detail_(std::move(message)) {}
    std::string detail_;
};

}  // namespace zuruduve
