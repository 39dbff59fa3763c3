/*
 * Each factory composes a sentence around the detail and passes kind, detail and sentence to the
 * private constructor.
 */
#include "zuruduve/TTS/Shared/TTSError.hpp"

namespace zuruduve {

TTSError TTSError::downloadFailed(std::string detail) {
    // Composed in its own statement because the detail is moved away in the return, and the
    // evaluation order of constructor arguments is not fixed.
    std::string text = "Download failed: " + detail;
    return TTSError(Kind::downloadFailed, std::move(detail), std::move(text));
}

TTSError TTSError::corruptedModel(std::string detail) {
    std::string text = "Model " + detail + " is corrupted";
    return TTSError(Kind::corruptedModel, std::move(detail), std::move(text));
}

TTSError TTSError::modelNotFound(std::string detail) {
    std::string text = "Model " + detail + " not found";
    return TTSError(Kind::modelNotFound, std::move(detail), std::move(text));
}

TTSError TTSError::processingFailed(std::string detail) {
    std::string text = "Processing failed: " + detail;
    return TTSError(Kind::processingFailed, std::move(detail), std::move(text));
}

}  // namespace zuruduve
