/*
 * Each factory builds the readable message around its detail and passes kind, detail and message
 * to the private constructor.
 */
#include "zuruduve/TTS/PocketTTS/PocketTTSError.hpp"

namespace zuruduve {

PocketTTSError PocketTTSError::downloadFailed(std::string detail) {
    // Built before the return because detail is moved from there; a detail of "timeout" gives
    // "Download failed: timeout". The other factories follow the same order.
    std::string text = "Download failed: " + detail;
    return PocketTTSError(Kind::downloadFailed, std::move(detail), std::move(text));
}

PocketTTSError PocketTTSError::corruptedModel(std::string detail) {
    std::string text = "Model " + detail + " is corrupted";
    return PocketTTSError(Kind::corruptedModel, std::move(detail), std::move(text));
}

PocketTTSError PocketTTSError::modelNotFound(std::string detail) {
    // The detail lands mid-sentence, so it reads best as a bare name.
    std::string text = "Model " + detail + " not found";
    return PocketTTSError(Kind::modelNotFound, std::move(detail), std::move(text));
}

PocketTTSError PocketTTSError::processingFailed(std::string detail) {
    std::string text = "Processing failed: " + detail;
    return PocketTTSError(Kind::processingFailed, std::move(detail), std::move(text));
}

}  // namespace zuruduve
