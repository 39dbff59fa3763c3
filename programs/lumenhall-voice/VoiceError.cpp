/*
 * Passes the description to the base error as its message.
 */
#include "programs/lumenhall-voice/VoiceError.hpp"

#include <utility>

namespace lumenhall {

VoiceError::VoiceError(std::string description) : zuruduve::Error(std::move(description)) {}

}  // namespace lumenhall
