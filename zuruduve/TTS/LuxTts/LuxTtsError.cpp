/*
 * Builds each error with its finished message and, beside it, the raw values the message was made
 * from. Most factories pass everything through the private constructor; degenerateDuration adds
 * its two numbers afterwards. Equality works on the kind and the raw values.
 */
#include "zuruduve/TTS/LuxTts/LuxTtsError.hpp"

namespace zuruduve {

LuxTtsError LuxTtsError::downloadFailed(std::string detail) {
    // The detail is copied, not moved, into the second argument: the order in which arguments are
    // initialised is unspecified, so a move could empty it before the message is built.
    return LuxTtsError(Kind::downloadFailed, "LuxTTS model download failed: " + detail, detail);
}

LuxTtsError LuxTtsError::modelFileNotFound(std::string fileName) {
    return LuxTtsError(Kind::modelFileNotFound, "LuxTTS model file not found: " + fileName, fileName);
}

LuxTtsError LuxTtsError::corruptedModel(std::string fileName, std::string underlying) {
    return LuxTtsError(Kind::corruptedModel, "LuxTTS model " + fileName + " failed to load: " + underlying, fileName,
                       underlying);
}

LuxTtsError LuxTtsError::tokenizerFailed(std::string detail) {
    return LuxTtsError(Kind::tokenizerFailed, "LuxTTS tokenizer failure: " + detail, detail);
}

LuxTtsError LuxTtsError::invalidPromptAudio(std::string detail) {
    return LuxTtsError(Kind::invalidPromptAudio, "LuxTTS prompt audio invalid: " + detail, detail);
}

LuxTtsError LuxTtsError::inputTooLong(std::string detail) {
    return LuxTtsError(Kind::inputTooLong, "LuxTTS input exceeds the fixed CoreML shape bucket: " + detail, detail);
}

LuxTtsError LuxTtsError::degenerateDuration(std::int64_t featuresLength, std::int64_t tokensCount) {
    LuxTtsError e(Kind::degenerateDuration,
                  "LuxTTS duration estimate is degenerate: features length " + std::to_string(featuresLength) +
                      " < token count " + std::to_string(tokensCount) +
                      " yields < 1 frame per token, which would collapse every frame onto the pad slot "
                      "(prompt too short or too many tokens)");
    // The constructor takes text payloads alone, so the counts are set here; in the other kinds
    // they stay 0.
    e.featuresLength_ = featuresLength;
    e.tokensCount_ = tokensCount;
    return e;
}

LuxTtsError LuxTtsError::inferenceFailed(std::string stage, std::string underlying) {
    return LuxTtsError(Kind::inferenceFailed, "LuxTTS inference failed at " + stage + ": " + underlying, stage,
                       underlying);
}

LuxTtsError LuxTtsError::notInitialized() {
    return LuxTtsError(Kind::notInitialized, "LuxTTS is not initialized. Call initialize() first.");
}

bool LuxTtsError::operator==(const LuxTtsError& other) const {
    // The message is left out because it follows from the compared fields. Two inference failures
    // at the same stage still differ when their underlying texts do.
    return kind_ == other.kind_ && text_ == other.text_ && underlying_ == other.underlying_ &&
           featuresLength_ == other.featuresLength_ && tokensCount_ == other.tokensCount_;
}

}  // namespace zuruduve
