/*
 * Builds each Sortformer failure from a kind, a readable message and the raw detail. Seven
 * factories put a fixed prefix before the caller's detail and also store that detail alone, so it
 * can be read without parsing the message. The other two take no detail and leave it empty.
 */
#include "zuruduve/Diarizer/Sortformer/SortformerError.hpp"

namespace zuruduve {

SortformerError SortformerError::modelLoadFailed(std::string d) {
    // d is used twice: "no file" gives the text "Failed to load Sortformer model: no file" and the
    // detail "no file".
    return {Kind::modelLoadFailed, "Failed to load Sortformer model: " + d, d};
}
SortformerError SortformerError::preprocessorFailed(std::string d) {
    return {Kind::preprocessorFailed, "Preprocessor failed: " + d, d};
}
SortformerError SortformerError::inferenceFailed(std::string d) {
    return {Kind::inferenceFailed, "Inference failed: " + d, d};
}
SortformerError SortformerError::invalidState(std::string d) { return {Kind::invalidState, "Invalid state: " + d, d}; }
SortformerError SortformerError::configurationError(std::string d) {
    return {Kind::configurationError, "Configuration error: " + d, d};
}
SortformerError SortformerError::insufficientChunkLength(std::string d) {
    return {Kind::insufficientChunkLength, "Insufficient chunk length: " + d, d};
}
SortformerError SortformerError::insufficientPredsLength(std::string d) {
    return {Kind::insufficientPredsLength, "Insufficient preds length: " + d, d};
}
SortformerError SortformerError::notInitialized() {
    return {Kind::notInitialized, "Sortformer diarizer not initialized. Call initialize() first.", {}};
}
SortformerError SortformerError::invalidAudioData() {
    return {Kind::invalidAudioData, "Invalid audio data provided.", {}};
}

}  // namespace zuruduve
