/*
 * Builds the errors the audio converter throws, each pairing a kind that code can test with a
 * message for people. Two of them carry more: a failed conversion keeps the exception behind it,
 * and a failed sample copy keeps its status code.
 */
#include "zuruduve/Shared/AudioConverterError.hpp"

namespace zuruduve {

AudioConverterError AudioConverterError::conversionFailed(std::exception_ptr underlying) {
    // Stays in place when there is no underlying exception, or one not derived from
    // std::exception.
    std::string detail = "Unknown error";
    if (underlying) {
        try {
            // An exception_ptr cannot be inspected directly, so it is rethrown and caught here to
            // read its message.
            std::rethrow_exception(underlying);
        } catch (const std::exception& e) {
            detail = e.what();
        } catch (...) {
        }
    }
    AudioConverterError e(Kind::conversionFailed, "Audio conversion failed: " + detail);
    e.underlying_ = std::move(underlying);
    return e;
}

AudioConverterError AudioConverterError::sampleBufferCopyFailed(std::int32_t status) {
    AudioConverterError e(Kind::sampleBufferCopyFailed,
                          "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status) + ")");
    // Stored as a number too, so callers need not parse the message.
    e.status_ = status;
    return e;
}

AudioConverterError AudioConverterError::failedToCreateConverter() {
    return AudioConverterError(Kind::failedToCreateConverter, "Failed to create audio converter");
}

AudioConverterError AudioConverterError::failedToCreateBuffer() {
    return AudioConverterError(Kind::failedToCreateBuffer, "Failed to create conversion buffer");
}

AudioConverterError AudioConverterError::sampleBufferFormatMissing() {
    return AudioConverterError(Kind::sampleBufferFormatMissing,
                               "Sample buffer is missing a valid audio format description.");
}

AudioConverterError AudioConverterError::failedToCreateSourceFormat() {
    return AudioConverterError(Kind::failedToCreateSourceFormat,
                               "Failed to create a source audio format description for CMSampleBuffer.");
}

}  // namespace zuruduve
