/*
 * Builds the errors of the Kokoro engine, and the compact text that tells them apart in logs. Each
 * factory first composes the full user-facing sentence, hands it to the private constructor
 * together with the kind, and then moves its arguments into the fields that belong to that kind.
 * Fields are shared between kinds, so a stored value has a meaning only together with the kind,
 * and fields a kind does not use keep their defaults. The debug text reads the same fields back,
 * so a factory and its case in the switch must agree on where a value is kept.
 */
#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"

#include "platform/system/JsonString.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudConstants.hpp"

namespace zuruduve {

namespace {

// Puts a payload through the JSON string writer, so quotes or line breaks inside a reason or path
// cannot be mistaken for the end of the payload in a log line.
std::string jsonString(const std::string& text) {
    std::string out;
    platform::system::appendJsonString(out, text);
    return out;
}

// The separator goes before each item but the first, so {"a", "b"} with ", " gives "a, b", one
// item gives itself, and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

}  // namespace

// The message must be built before the argument is moved into the field: after the move the
// string's content is unspecified and the sentence could lose the name. The other factories keep
// the same order.
RaveziVudError RaveziVudError::modelNotLoaded(std::string name) {
    RaveziVudError e(Kind::modelNotLoaded, "RaveziVud model '" + name + "' not loaded. Call initialize() first.");
    e.text_ = std::move(name);
    return e;
}

RaveziVudError RaveziVudError::downloadFailed(std::string reason) {
    RaveziVudError e(Kind::downloadFailed, "RaveziVud download failed: " + reason);
    e.text_ = std::move(reason);
    return e;
}

RaveziVudError RaveziVudError::vocabMissing(std::filesystem::path path) {
    RaveziVudError e(Kind::vocabMissing, "RaveziVud vocab.json not found at " + path.string() + ".");
    e.path_ = std::move(path);
    return e;
}

// Uses two payload fields, the path and the reason. Both are copied into the message before either
// is moved.
RaveziVudError RaveziVudError::vocabParseFailed(std::filesystem::path path, std::string reason) {
    RaveziVudError e(Kind::vocabParseFailed, "RaveziVud vocab.json at " + path.string() + " is malformed: " + reason);
    e.path_ = std::move(path);
    e.text_ = std::move(reason);
    return e;
}

RaveziVudError RaveziVudError::voicePackMissing(std::filesystem::path path) {
    RaveziVudError e(Kind::voicePackMissing, "RaveziVud voice pack not found at " + path.string() + ".");
    e.path_ = std::move(path);
    return e;
}

// The names are joined into the message before the list itself is moved into the error. With no
// voices available the sentence simply ends after "Available: ".
RaveziVudError RaveziVudError::voiceNotFound(std::string voice, RaveziVudVariant variant,
                                             std::vector<std::string> available) {
    RaveziVudError e(Kind::voiceNotFound, "RaveziVud voice '" + voice + "' is not available for the " +
                                              variant.rawValue() + " variant. Available: " + joined(available, ", "));
    e.voice_ = std::move(voice);
    e.variant_ = variant;
    e.available_ = std::move(available);
    return e;
}

RaveziVudError RaveziVudError::invalidVoicePack(std::string reason) {
    RaveziVudError e(Kind::invalidVoicePack, "RaveziVud voice pack is invalid: " + reason);
    e.text_ = std::move(reason);
    return e;
}

// Only the count is kept as a field. The limit appears in the message, taken from the constants,
// and cannot be read back from the error.
RaveziVudError RaveziVudError::phonemeSequenceTooLong(std::int64_t count) {
    RaveziVudError e(Kind::phonemeSequenceTooLong,
                     "RaveziVud phoneme sequence has " + std::to_string(count) + " characters (max " +
                         std::to_string(RaveziVudConstants::maxPhonemeLength) + ").");
    e.count_ = count;
    return e;
}

RaveziVudError RaveziVudError::inputProcessingFailed(std::string reason) {
    RaveziVudError e(Kind::inputProcessingFailed, "RaveziVud input processing failed: " + reason);
    e.text_ = std::move(reason);
    return e;
}

// `have` is stored in the same field as the phoneme count, which is why count() and have() return
// one value. With have 2100 and cap 2000 the message reads "T_a=2100 frames > MAX_FRAMES=2000".
RaveziVudError RaveziVudError::acousticFramesExceedCap(std::int64_t have, std::int64_t cap) {
    RaveziVudError e(Kind::acousticFramesExceedCap, "RaveziVud PostAlbert produced T_a=" + std::to_string(have) +
                                                        " frames > MAX_FRAMES=" + std::to_string(cap) +
                                                        ". Chunk the input.");
    e.count_ = have;
    e.cap_ = cap;
    return e;
}

// The cause is described while the message is built, so what() does not depend on the exception
// later. The pointer is kept as well, so callers can rethrow the original or inspect its type.
RaveziVudError RaveziVudError::predictionFailed(std::string stage, std::exception_ptr underlying) {
    RaveziVudError e(Kind::predictionFailed, "RaveziVud stage '" + stage + "' failed: " + describeError(underlying));
    e.text_ = std::move(stage);
    e.underlying_ = std::move(underlying);
    return e;
}

RaveziVudError RaveziVudError::unexpectedOutputShape(std::string stage, std::string expected, std::string got) {
    RaveziVudError e(Kind::unexpectedOutputShape, "RaveziVud stage '" + stage + "' returned unexpected shape (expected " +
                                                      expected + ", got " + got + ").");
    e.text_ = std::move(stage);
    e.expected_ = std::move(expected);
    e.got_ = std::move(got);
    return e;
}

// The output's name is kept in the field that otherwise holds the expected shape; output() and the
// debug text both read it from there.
RaveziVudError RaveziVudError::nonFiniteModelOutput(std::string stage, std::string output) {
    RaveziVudError e(Kind::nonFiniteModelOutput,
                     "RaveziVud stage '" + stage + "' returned non-finite values in '" + output + "'. " +
                         "The CoreML runtime mis-executed the model on this OS (seen on iOS 27 betas, " +
                         "see Zuruduve issue #738).");
    e.text_ = std::move(stage);
    e.expected_ = std::move(output);
    return e;
}

RaveziVudError RaveziVudError::audioConversionFailed(std::string reason) {
    RaveziVudError e(Kind::audioConversionFailed, "RaveziVud audio conversion failed: " + reason);
    e.text_ = std::move(reason);
    return e;
}

// Chooses the payload fields by kind. A new kind needs a case here that reads the fields its
// factory fills; without one, the plain message is returned.
std::string RaveziVudError::debugDescription() const {
    switch (kind_) {
        case Kind::modelNotLoaded: return "modelNotLoaded(" + jsonString(text_) + ")";
        case Kind::downloadFailed: return "downloadFailed(" + jsonString(text_) + ")";
        case Kind::vocabMissing: return "vocabMissing(" + jsonString(path_.string()) + ")";
        case Kind::vocabParseFailed:
            return "vocabParseFailed(" + jsonString(path_.string()) + ", " + jsonString(text_) + ")";
        case Kind::voicePackMissing: return "voicePackMissing(" + jsonString(path_.string()) + ")";
        case Kind::voiceNotFound: {
            std::string list;
            // Each voice name is quoted on its own, so a name that contains a comma still shows as
            // one entry: two voices a and b give ["a", "b"].
            for (std::size_t i = 0; i < available_.size(); ++i) list += (i ? ", " : "") + jsonString(available_[i]);
            return "voiceNotFound(voice: " + jsonString(voice_) + ", variant: " + variant_.rawValue() +
                   ", available: [" + list + "])";
        }
        case Kind::invalidVoicePack: return "invalidVoicePack(" + jsonString(text_) + ")";
        case Kind::phonemeSequenceTooLong: return "phonemeSequenceTooLong(" + std::to_string(count_) + ")";
        case Kind::inputProcessingFailed: return "inputProcessingFailed(" + jsonString(text_) + ")";
        case Kind::acousticFramesExceedCap:
            return "acousticFramesExceedCap(have: " + std::to_string(count_) + ", cap: " + std::to_string(cap_) + ")";
        case Kind::predictionFailed:
            // Describes the stored exception afresh instead of cutting it out of the message, then
            // quotes it because that text comes from elsewhere and may contain quotes.
            return "predictionFailed(stage: " + jsonString(text_) +
                   ", underlying: " + jsonString(describeError(underlying_)) + ")";
        case Kind::unexpectedOutputShape:
            return "unexpectedOutputShape(stage: " + jsonString(text_) + ", expected: " + jsonString(expected_) +
                   ", got: " + jsonString(got_) + ")";
        case Kind::nonFiniteModelOutput:
            return "nonFiniteModelOutput(stage: " + jsonString(text_) + ", output: " + jsonString(expected_) + ")";
        case Kind::audioConversionFailed: return "audioConversionFailed(" + jsonString(text_) + ")";
    }
    // Every listed kind returns inside the switch. This covers a value outside the enumerators,
    // and leaving out a default lets compilers warn when a new kind has no case.
    return message();
}

}  // namespace zuruduve
