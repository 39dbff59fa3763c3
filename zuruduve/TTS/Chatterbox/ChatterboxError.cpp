/*
 * Builds each kind of error together with its full message. The factories compose the message
 * first and only then move the detail into the error, because the message needs the text before it
 * is moved away. The two length errors carry their numbers and leave the detail empty; the others
 * carry a detail and zeros.
 */
#include "zuruduve/TTS/Chatterbox/ChatterboxError.hpp"

#include <fmt/format.h>

#include "zuruduve/TTS/Chatterbox/ChatterboxConstants.hpp"

namespace zuruduve {

ChatterboxError ChatterboxError::downloadFailed(std::string detail) {
    std::string d = "Chatterbox download failed: " + detail;
    return {Kind::downloadFailed, std::move(detail), 0, 0, std::move(d)};
}

ChatterboxError ChatterboxError::modelNotFound(std::string detail) {
    std::string d = "Chatterbox model not found: " + detail;
    return {Kind::modelNotFound, std::move(detail), 0, 0, std::move(d)};
}

ChatterboxError ChatterboxError::malformedAsset(std::string detail) {
    std::string d = "Chatterbox asset is malformed: " + detail;
    return {Kind::malformedAsset, std::move(detail), 0, 0, std::move(d)};
}

ChatterboxError ChatterboxError::unsupportedLanguage(std::string language) {
    std::string supported;
    // The separator goes before each id except the first, so the list reads "ar, da, de" with no
    // trailing comma.
    for (const auto& id : ChatterboxConstants::supportedLanguages())  // a std::set: ascending order
        supported += (supported.empty() ? "" : ", ") + id;
    std::string d = "Chatterbox language '" + language +
                    "' is not supported by the Brisel frontend yet (needs language-specific text preprocessing). "
                    "Supported: " +
                    supported;
    return {Kind::unsupportedLanguage, std::move(language), 0, 0, std::move(d)};
}

ChatterboxError ChatterboxError::textTooLong(int tokens, int max) {
    std::string d = "Text tokenizes to " + std::to_string(tokens) + " BPE tokens but the usable budget is " +
                    std::to_string(max) + " (the prefill window minus the voice's conditioning); split the text";
    return {Kind::textTooLong, {}, tokens, max, std::move(d)};
}

ChatterboxError ChatterboxError::generationTooLong(int tokens, int max) {
    // One second of audio is 25 speech tokens: a token covers two mel frames of 480 samples, and
    // 24000 / 960 is 25. A budget of 250 tokens is therefore reported as 10.0 s.
    std::string d = "Generated " + std::to_string(tokens) + " speech tokens but the usable budget is " +
                    std::to_string(max) + " \u2248 " + fmt::format("{:.1f}", static_cast<double>(max) / 25.0) +
                    " s of audio (the flow bucket minus the voice's prompt tokens); split the text "
                    "or load ChatterboxNanoOutputCapacity.extended (Nano only)";
    return {Kind::generationTooLong, {}, tokens, max, std::move(d)};
}

ChatterboxError ChatterboxError::processingFailed(std::string detail) {
    std::string d = "Chatterbox synthesis failed: " + detail;
    return {Kind::processingFailed, std::move(detail), 0, 0, std::move(d)};
}

}  // namespace zuruduve
