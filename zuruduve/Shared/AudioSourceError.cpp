/*
 * Hands the message to the private constructor, which composes the text.
 */
#include "zuruduve/Shared/AudioSourceError.hpp"

namespace zuruduve {

AudioSourceError AudioSourceError::processingFailed(std::string message) {
    return AudioSourceError(std::move(message));
}

}  // namespace zuruduve
