/*
 * Builds each error of the engine through a named factory. A factory first composes the full
 * message from its arguments, then moves those arguments into the general payload slots, so a
 * caller can read the values back without parsing the text. Which slot holds what depends on the
 * kind. Equality compares the kind and the slots.
 */
#include "zuruduve/TTS/Supertonic3/Supertonic3Error.hpp"

#include "zuruduve/TTS/Supertonic3/Supertonic3Constants.hpp"

namespace zuruduve {

// An empty shape gives "[]", and {1, 50, 256} gives "[1, 50, 256]".
std::string Supertonic3Error::shapeText(const std::vector<std::int64_t>& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(shape[i]);
    }
    return out + "]";
}

Supertonic3Error Supertonic3Error::modelFileNotFound(std::string fileName) {
    // The message must be built before the move on the next line, which leaves fileName
    // unspecified. The other factories with text or shape arguments keep the same order.
    Supertonic3Error e(Kind::modelFileNotFound, "Supertonic3 model file not found: " + fileName);
    e.text_ = std::move(fileName);
    return e;
}

Supertonic3Error Supertonic3Error::corruptedModel(std::string fileName, std::string underlying) {
    // The file name goes to the first slot and the cause to the second, where underlying() reads
    // it.
    Supertonic3Error e(Kind::corruptedModel,
                       "Supertonic3 model appears corrupted: " + fileName + " (" + underlying + ")");
    e.text_ = std::move(fileName);
    e.second_ = std::move(underlying);
    return e;
}

Supertonic3Error Supertonic3Error::downloadFailed(std::string detail) {
    Supertonic3Error e(Kind::downloadFailed, "Supertonic3 download failed: " + detail);
    e.text_ = std::move(detail);
    return e;
}

// The message lists the supported codes from the constants table, so it follows any change made
// there.
Supertonic3Error Supertonic3Error::unsupportedLanguage(std::string code) {
    Supertonic3Error e(Kind::unsupportedLanguage, "Supertonic3 unsupported language '" + code + "'. Available: " +
                                                      Supertonic3Constants::availableLanguagesText());
    e.text_ = std::move(code);
    return e;
}

Supertonic3Error Supertonic3Error::voiceStyleLoadFailed(std::string path, std::string underlying) {
    Supertonic3Error e(Kind::voiceStyleLoadFailed,
                       "Supertonic3 voice style load failed at " + path + ": " + underlying);
    e.text_ = std::move(path);
    e.second_ = std::move(underlying);
    return e;
}

// Both shapes are kept as vectors as well as printed, so expected() and got() return the numbers
// themselves.
Supertonic3Error Supertonic3Error::voiceStyleShapeMismatch(std::string component, std::vector<std::int64_t> expected,
                                                           std::vector<std::int64_t> got) {
    Supertonic3Error e(Kind::voiceStyleShapeMismatch, "Supertonic3 voice style " + component +
                                                          " shape mismatch: expected " + shapeText(expected) +
                                                          ", got " + shapeText(got));
    e.text_ = std::move(component);
    e.expectedShape_ = std::move(expected);
    e.gotShape_ = std::move(got);
    return e;
}

Supertonic3Error Supertonic3Error::unicodeIndexerLoadFailed(std::string detail) {
    Supertonic3Error e(Kind::unicodeIndexerLoadFailed, "Supertonic3 unicode_indexer.json load failed: " + detail);
    e.text_ = std::move(detail);
    return e;
}

Supertonic3Error Supertonic3Error::configLoadFailed(std::string detail) {
    Supertonic3Error e(Kind::configLoadFailed, "Supertonic3 tts.json load failed: " + detail);
    e.text_ = std::move(detail);
    return e;
}

// The counts are stored only as numbers, so text() stays empty for this kind. The manager passes
// scalars of the tagged chunk as charCount, which can be more than the characters a user sees.
Supertonic3Error Supertonic3Error::textTooLong(std::int64_t charCount, std::int64_t maxLength) {
    Supertonic3Error e(Kind::textTooLong, "Supertonic3 input chunk has " + std::to_string(charCount) +
                                              " chars; max chunk length is " + std::to_string(maxLength) + ".");
    e.charCount_ = charCount;
    e.maxLength_ = maxLength;
    return e;
}

// The stage leads the message and is what text() returns, so a handler can tell which step failed.
Supertonic3Error Supertonic3Error::inferenceFailed(std::string stage, std::string underlying) {
    Supertonic3Error e(Kind::inferenceFailed, "Supertonic3 " + stage + " inference failed: " + underlying);
    e.text_ = std::move(stage);
    e.second_ = std::move(underlying);
    return e;
}

// The shapes arrive here as ready text, so they fill the second and third text slots and leave the
// shape vectors empty.
Supertonic3Error Supertonic3Error::invalidTensorShape(std::string stage, std::string expected, std::string got) {
    Supertonic3Error e(Kind::invalidTensorShape,
                       "Supertonic3 " + stage + " tensor shape mismatch: expected " + expected + ", got " + got);
    e.text_ = std::move(stage);
    e.second_ = std::move(expected);
    e.third_ = std::move(got);
    return e;
}

// Carries no payload, so any two errors of this kind compare equal.
Supertonic3Error Supertonic3Error::notInitialized() {
    return Supertonic3Error(Kind::notInitialized,
                            "Supertonic3 manager has not been initialized. Call initialize() first.");
}

Supertonic3Error Supertonic3Error::emptyText() {
    return Supertonic3Error(Kind::emptyText, "Supertonic3 received empty text after normalization.");
}

// what() is left out because the factories derive it from the kind and these same fields. Slots a
// kind does not use keep their defaults and so compare equal. A new payload field must be added
// here too.
bool Supertonic3Error::operator==(const Supertonic3Error& other) const {
    return kind_ == other.kind_ && text_ == other.text_ && second_ == other.second_ && third_ == other.third_ &&
           expectedShape_ == other.expectedShape_ && gotShape_ == other.gotShape_ &&
           charCount_ == other.charCount_ && maxLength_ == other.maxLength_;
}

}  // namespace zuruduve
