/*
 * Builds the multilingual G2P errors, each pairing a kind with an English message; the load
 * failure also carries its detail.
 */
#include "zuruduve/TTS/G2P/MultilingualG2PError.hpp"

namespace zuruduve {

MultilingualG2PError MultilingualG2PError::modelLoadFailed(std::string detail) {
    // The message is composed first because detail is moved into the error on the next line.
    std::string text = "Failed to load multilingual G2P CoreML model: " + detail;
    return MultilingualG2PError(Kind::modelLoadFailed, std::move(detail), std::move(text));
}

MultilingualG2PError MultilingualG2PError::encoderPredictionFailed() {
    return MultilingualG2PError(Kind::encoderPredictionFailed, {}, "Multilingual G2P encoder prediction failed.");
}

MultilingualG2PError MultilingualG2PError::decoderPredictionFailed() {
    return MultilingualG2PError(Kind::decoderPredictionFailed, {}, "Multilingual G2P decoder prediction failed.");
}

}  // namespace zuruduve
