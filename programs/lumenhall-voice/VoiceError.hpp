#pragma once
// The voice program's own error: one description, which is also its whole text.
#include <string>

#include "platform/system/Error.hpp"

namespace lumenhall {

class VoiceError : public zuruduve::Error {
public:
    explicit VoiceError(std::string description);
    const std::string& description() const noexcept { return message(); }
    bool operator==(const VoiceError& other) const noexcept { return description() == other.description(); }
};

}  // namespace lumenhall
