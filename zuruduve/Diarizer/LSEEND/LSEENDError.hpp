#pragma once
// The failures of the LS-EEND model, feature provider and diarizer.
#include <string>

#include "platform/system/Error.hpp"

namespace zuruduve {

class LSEENDError : public Error {
public:
    enum class Kind { initializationFailed, inferenceFailed, invalidInputSize, notInitialized };

    static LSEENDError initializationFailed(std::string message);
    static LSEENDError inferenceFailed(std::string message);
    static LSEENDError invalidInputSize(std::string message);
    static LSEENDError notInitialized();

    Kind kind() const noexcept { return kind_; }
    // The case's message; empty for notInitialized.
    const std::string& detail() const noexcept { return detail_; }
    bool operator==(const LSEENDError& o) const { return kind_ == o.kind_ && detail_ == o.detail_; }

private:
    LSEENDError(Kind kind, std::string detail);
    Kind kind_;
    std::string detail_;
};

}  // namespace zuruduve
