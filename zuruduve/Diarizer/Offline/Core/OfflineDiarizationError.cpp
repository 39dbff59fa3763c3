/*
 * Builds each failure as a kind, a readable text made from a fixed prefix plus the detail, and the
 * bare detail, so callers can compare errors without parsing the text.
 */
#include "zuruduve/Diarizer/Offline/Core/OfflineDiarizationError.hpp"

namespace zuruduve {

OfflineDiarizationError OfflineDiarizationError::modelNotLoaded(std::string detail) {
    return {Kind::modelNotLoaded, "Model not loaded: " + detail, detail};
}
OfflineDiarizationError OfflineDiarizationError::invalidConfiguration(std::string detail) {
    return {Kind::invalidConfiguration, "Invalid configuration: " + detail, detail};
}
OfflineDiarizationError OfflineDiarizationError::invalidBatchSize(std::string detail) {
    return {Kind::invalidBatchSize, "Invalid batch size: " + detail, detail};
}
OfflineDiarizationError OfflineDiarizationError::processingFailed(std::string detail) {
    return {Kind::processingFailed, "Processing failed: " + detail, detail};
}
OfflineDiarizationError OfflineDiarizationError::exportFailed(std::string detail) {
    return {Kind::exportFailed, "Failed to export data: " + detail, detail};
}
// With no detail to carry, two of these errors compare equal.
OfflineDiarizationError OfflineDiarizationError::noSpeechDetected() {
    return {Kind::noSpeechDetected, "No speech detected in audio", {}};
}

}  // namespace zuruduve
