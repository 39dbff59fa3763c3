/*
 * Builds the recogniser's errors, each from a kind, a finished message and whatever detail, source
 * or underlying exception belongs to it. Recovery code branches on the kind, while equality
 * compares kind, source and detail but neither the message nor the underlying exception.
 */
#include "zuruduve/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.hpp"

#include "zuruduve/Shared/Download/DownloadError.hpp"

namespace zuruduve {


SlidingWindowAsrError SlidingWindowAsrError::streamAlreadyExists(AudioSource source) {
    return {Kind::streamAlreadyExists, std::string("A stream already exists for source: ") + audioSourceName(source),
            {}, source};
}

SlidingWindowAsrError SlidingWindowAsrError::audioBufferProcessingFailed(std::exception_ptr underlying) {
    // Described before the pointer is moved into the result; the text serves both as the end of
    // the message and as the detail.
    std::string d = describeError(underlying);
    return {Kind::audioBufferProcessingFailed, "Audio buffer processing failed: " + d, d, AudioSource::microphone,
            std::move(underlying)};
}

SlidingWindowAsrError SlidingWindowAsrError::audioConversionFailed(std::exception_ptr underlying) {
    std::string d = describeError(underlying);
    return {Kind::audioConversionFailed, "Audio conversion failed: " + d, d, AudioSource::microphone,
            std::move(underlying)};
}

SlidingWindowAsrError SlidingWindowAsrError::modelProcessingFailed(std::exception_ptr underlying) {
    std::string d = describeError(underlying);
    return {Kind::modelProcessingFailed, "Model processing failed: " + d, d, AudioSource::microphone,
            std::move(underlying)};
}

SlidingWindowAsrError SlidingWindowAsrError::invalidConfiguration(std::string text) {
    // The message has to be built first, since text is moved into the detail afterwards.
    std::string message = "Invalid configuration: " + text;
    return {Kind::invalidConfiguration, std::move(message), std::move(text)};
}

SlidingWindowAsrError SlidingWindowAsrError::modelsNotLoaded() {
    return {Kind::modelsNotLoaded, "ASR models have not been loaded"};
}

SlidingWindowAsrError SlidingWindowAsrError::bufferOverflow() {
    return {Kind::bufferOverflow, "Audio buffer overflow occurred"};
}

}  // namespace zuruduve
