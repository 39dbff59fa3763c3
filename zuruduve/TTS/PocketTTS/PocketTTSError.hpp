/*
 * Carries a kind to branch on, the raw detail, and a message held by the base class. Errors start
 * in the static factories, which derive the message from the other two values.
 */
#pragma once
// The one error type of PocketTTS operations; each case carries one detail.
#include <string>

#include "platform/system/Error.hpp"

namespace zuruduve {

class PocketTTSError : public Error {
public:
    enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

    static PocketTTSError downloadFailed(std::string detail);
    static PocketTTSError corruptedModel(std::string detail);
    static PocketTTSError modelNotFound(std::string detail);
    static PocketTTSError processingFailed(std::string detail);

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }
    // The same as what().
    const std::string& errorDescription() const noexcept { return message(); }

    // The message is not compared: the factories derive it from kind and detail, so equal pairs
    // already have equal text.
    bool operator==(const PocketTTSError& other) const { return kind_ == other.kind_ && detail_ == other.detail_; }

private:
    // Private, so callers cannot pair a kind with a message that does not belong to it.
    PocketTTSError(Kind kind, std::string detail, std::string description)
        : Error(std::move(description)), kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

}  // namespace zuruduve
