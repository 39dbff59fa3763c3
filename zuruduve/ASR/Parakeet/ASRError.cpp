/*
 * Creates each kind of recogniser error with its description already composed. The constructor is
 * private, so other code obtains errors through these factories, which also attach the payload
 * that belongs to the kind: a message, a path or the underlying exception.
 */
#include "zuruduve/ASR/Parakeet/ASRError.hpp"

#include "zuruduve/Shared/Download/DownloadError.hpp"

namespace zuruduve {

ASRError ASRError::processingFailed(std::string message) {
    // The text has to be composed before the message is moved into detail_, since its content is
    // unspecified afterwards.
    ASRError e(Kind::processingFailed, "ASR processing failed: " + message);
    e.detail_ = std::move(message);
    return e;
}

ASRError ASRError::unsupportedPlatform(std::string message) {
    // The description is the bare message with no prefix, so it equals detail().
    ASRError e(Kind::unsupportedPlatform, message);
    e.detail_ = std::move(message);
    return e;
}

ASRError ASRError::streamingConversionFailed(std::exception_ptr underlying) {
    // describeError must see the exception before the move below, which leaves the local pointer
    // null.
    ASRError e(Kind::streamingConversionFailed, "Streaming audio conversion failed: " + describeError(underlying));
    e.underlying_ = std::move(underlying);
    return e;
}

ASRError ASRError::fileAccessFailed(std::filesystem::path url, std::exception_ptr underlying) {
    // Both arguments are read into the text first and only then handed over to the members.
    ASRError e(Kind::fileAccessFailed,
               "Failed to access audio file at " + url.string() + ": " + describeError(underlying));
    e.url_ = std::move(url);
    e.underlying_ = std::move(underlying);
    return e;
}

ASRError ASRError::encoderInstantiationFailed(std::string message) {
    ASRError e(Kind::encoderInstantiationFailed, "Encoder ANE program failed to instantiate: " + message);
    e.detail_ = std::move(message);
    return e;
}

ASRError ASRError::notInitialized() {
    return ASRError(Kind::notInitialized, "AsrManager not initialized. Call initialize() first.");
}

ASRError ASRError::invalidAudioData() {
    return ASRError(Kind::invalidAudioData, "Invalid audio data provided. Must be at least 300ms of 16kHz audio.");
}

ASRError ASRError::modelLoadFailed() { return ASRError(Kind::modelLoadFailed, "Failed to load Parakeet CoreML models."); }

ASRError ASRError::modelCompilationFailed() {
    return ASRError(Kind::modelCompilationFailed, "CoreML model compilation failed after recovery attempts.");
}

}  // namespace zuruduve
