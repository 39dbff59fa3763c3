/*
 * Builds the StyleTTS2 errors, one factory per kind. A factory composes the message while its
 * string arguments still hold their values, then moves them into the payload fields that the
 * accessors read. What a field means depends on the kind: text_ takes a name, a detail or a stage,
 * and underlying_ takes an inner failure or an expected shape.
 */
#include "zuruduve/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include "zuruduve/TTS/StyleTTS2/StyleTTS2Constants.hpp"

namespace zuruduve {

StyleTTS2Error StyleTTS2Error::modelFileNotFound(std::string name) {
    StyleTTS2Error e(Kind::modelFileNotFound, "StyleTTS2 model file not found: " + name);
    // The move must follow the constructor call, which copies name into the message; the other way
    // round what() could lose the name.
    e.text_ = std::move(name);
    return e;
}

StyleTTS2Error StyleTTS2Error::corruptedModel(std::string name, std::string underlying) {
    StyleTTS2Error e(Kind::corruptedModel, "StyleTTS2 model appears corrupted: " + name + " (" + underlying + ")");
    e.text_ = std::move(name);
    e.underlying_ = std::move(underlying);
    return e;
}

StyleTTS2Error StyleTTS2Error::downloadFailed(std::string detail) {
    StyleTTS2Error e(Kind::downloadFailed, "StyleTTS2 download failed: " + detail);
    e.text_ = std::move(detail);
    return e;
}

StyleTTS2Error StyleTTS2Error::unsupportedReferenceAudio(std::string detail) {
    StyleTTS2Error e(Kind::unsupportedReferenceAudio, "StyleTTS2 reference audio could not be loaded: " + detail);
    e.text_ = std::move(detail);
    return e;
}

StyleTTS2Error StyleTTS2Error::textTooLong(std::int64_t tokenCount, std::int64_t maxLength) {
    StyleTTS2Error e(Kind::textTooLong, "Text produced " + std::to_string(tokenCount) +
                                            " tokens; StyleTTS2 max bucket holds " + std::to_string(maxLength) + ".");
    // Both numbers are kept beside the message, so a catcher need not parse them out of "Text
    // produced 300 tokens; StyleTTS2 max bucket holds 256."
    e.tokenCount_ = tokenCount;
    e.maxLength_ = maxLength;
    return e;
}

StyleTTS2Error StyleTTS2Error::noBucketAvailable(std::int64_t tokenCount) {
    StyleTTS2Error e(Kind::noBucketAvailable, "No StyleTTS2 token-axis bucket fits " + std::to_string(tokenCount) +
                                                  " tokens (max bucket = " +
                                                  std::to_string(StyleTTS2Constants::largestBucket()) + ").");
    // maxLength_ stays 0 for this kind; the bucket size goes into the message only.
    e.tokenCount_ = tokenCount;
    return e;
}

StyleTTS2Error StyleTTS2Error::phonemizationFailed(std::string detail) {
    StyleTTS2Error e(Kind::phonemizationFailed, "StyleTTS2 phonemization failed: " + detail);
    e.text_ = std::move(detail);
    return e;
}

StyleTTS2Error StyleTTS2Error::inferenceFailed(std::string stage, std::string underlying) {
    StyleTTS2Error e(Kind::inferenceFailed, "StyleTTS2 " + stage + " inference failed: " + underlying);
    e.text_ = std::move(stage);
    e.underlying_ = std::move(underlying);
    return e;
}

StyleTTS2Error StyleTTS2Error::invalidTensorShape(std::string stage, std::string expected, std::string got) {
    StyleTTS2Error e(Kind::invalidTensorShape,
                     "StyleTTS2 " + stage + " tensor shape mismatch: expected " + expected + ", got " + got);
    e.text_ = std::move(stage);
    // The expected shape shares this field with the inner error text of other kinds, so expected()
    // and underlying() return the same string.
    e.underlying_ = std::move(expected);
    e.got_ = std::move(got);
    return e;
}

StyleTTS2Error StyleTTS2Error::notInitialized() {
    // Carries no payload: the string accessors return empty text and the counts are 0.
    return StyleTTS2Error(Kind::notInitialized, "StyleTTS2 manager has not been initialized. Call initialize() first.");
}

}  // namespace zuruduve
