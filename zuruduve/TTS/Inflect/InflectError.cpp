/*
 * Builds each Inflect error by composing its message and then filling in just the fields its kind
 * uses. The rest keep their defaults, empty strings and zeros, which operator== also compares.
 */
#include "zuruduve/TTS/Inflect/InflectError.hpp"

namespace zuruduve {

InflectError InflectError::downloadFailed(std::string detail) {
    // The message must be built before detail is moved into text_; the other factories taking
    // strings rely on the same order.
    InflectError e(Kind::downloadFailed, "Inflect model download failed: " + detail);
    e.text_ = std::move(detail);
    return e;
}

InflectError InflectError::modelFileNotFound(std::string fileName) {
    InflectError e(Kind::modelFileNotFound, "Inflect model file not found: " + fileName);
    e.text_ = std::move(fileName);
    return e;
}

InflectError InflectError::corruptedModel(std::string fileName, std::string underlying) {
    // Two strings are kept: the file name in text_ and the cause in underlying_.
    InflectError e(Kind::corruptedModel, "Inflect model " + fileName + " failed to load: " + underlying);
    e.text_ = std::move(fileName);
    e.underlying_ = std::move(underlying);
    return e;
}

InflectError InflectError::phonemizationFailed(std::string detail) {
    InflectError e(Kind::phonemizationFailed, "Inflect phonemization failed: " + detail);
    e.text_ = std::move(detail);
    return e;
}

InflectError InflectError::inputProcessingFailed(std::string detail) {
    InflectError e(Kind::inputProcessingFailed, "Inflect input processing failed: " + detail);
    e.text_ = std::move(detail);
    return e;
}

InflectError InflectError::durationOverflow(std::int64_t frames, std::int64_t maxFrames) {
    // With 2100 frames and a limit of 2048 the text reads "Predicted duration 2100 frames exceeds
    // the largest bucket (2048); shorten the input chunk."
    InflectError e(Kind::durationOverflow, "Predicted duration " + std::to_string(frames) +
                                               " frames exceeds the largest bucket (" + std::to_string(maxFrames) +
                                               "); shorten the input chunk.");
    e.frames_ = frames;
    e.maxFrames_ = maxFrames;
    return e;
}

InflectError InflectError::predictionFailed(std::string detail) {
    InflectError e(Kind::predictionFailed, "Inflect CoreML prediction failed: " + detail);
    e.text_ = std::move(detail);
    return e;
}

InflectError InflectError::notInitialized() {
    return InflectError(Kind::notInitialized, "Inflect backend is not initialized; call initialize() first.");
}

}  // namespace zuruduve
