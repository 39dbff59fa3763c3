/*
 * Builds the three detector errors, pairing each kind with its message; only a processing failure
 * carries a detail, kept without the message's prefix.
 */
#include "zuruduve/VAD/VadError.hpp"

namespace zuruduve {

VadError VadError::modelProcessingFailed(const std::string& detail) {
    return VadError(Kind::modelProcessingFailed, detail, "Model processing failed: " + detail);
}
VadError VadError::notInitialized() { return VadError(Kind::notInitialized, "", "VAD system not initialized"); }
VadError VadError::modelLoadingFailed() { return VadError(Kind::modelLoadingFailed, "", "Failed to load VAD model"); }

}  // namespace zuruduve
