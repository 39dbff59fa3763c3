/*
 * Builds each error from a kind and its readable text. Most kinds have a fixed sentence, while
 * processingFailed takes the caller's message and keeps it twice: behind a prefix in the text, and
 * unchanged as the detail.
 */
#include "zuruduve/Diarizer/Core/DiarizerError.hpp"

namespace zuruduve {

DiarizerError DiarizerError::processingFailed(std::string message) {
    // The text is built in a statement of its own, before the message is moved. Within one call
    // the order of argument evaluation is unspecified, so the concatenation could read a string
    // already emptied.
    std::string text = "Processing failed: " + message;
    return DiarizerError(Kind::processingFailed, std::move(text), std::move(message));
}
DiarizerError DiarizerError::notInitialized() {
    return DiarizerError(Kind::notInitialized, "Diarization system not initialized. Call initialize() first.");
}
DiarizerError DiarizerError::modelDownloadFailed() {
    return DiarizerError(Kind::modelDownloadFailed, "Failed to download required models.");
}
DiarizerError DiarizerError::modelCompilationFailed() {
    return DiarizerError(Kind::modelCompilationFailed, "Failed to compile CoreML models.");
}
DiarizerError DiarizerError::embeddingExtractionFailed() {
    return DiarizerError(Kind::embeddingExtractionFailed, "Failed to extract speaker embedding from audio.");
}
DiarizerError DiarizerError::invalidAudioData() {
    return DiarizerError(Kind::invalidAudioData, "Invalid audio data provided.");
}
DiarizerError DiarizerError::memoryAllocationFailed() {
    return DiarizerError(Kind::memoryAllocationFailed, "Failed to allocate ANE-aligned memory.");
}
DiarizerError DiarizerError::invalidArrayBounds() {
    return DiarizerError(Kind::invalidArrayBounds, "Array bounds exceeded for zero-copy view.");
}

}  // namespace zuruduve
