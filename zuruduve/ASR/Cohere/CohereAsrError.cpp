/*
 * Builds each error from a kind, a fixed prefix and the caller's detail text. The named factories
 * are the way in, because the constructor they share is private.
 */
#include "zuruduve/ASR/Cohere/CohereAsrError.hpp"

namespace zuruduve {

// The base is initialised first, so the full message is built while detail still holds its text;
// only then is detail moved into the member.
CohereAsrError::CohereAsrError(Kind kind, const char* prefix, std::string detail)
    : Error(prefix + detail), kind_(kind), detail_(std::move(detail)) {}

CohereAsrError CohereAsrError::modelNotFound(std::string detail) {
    return {Kind::modelNotFound, "Model not found: ", std::move(detail)};
}
CohereAsrError CohereAsrError::encodingFailed(std::string detail) {
    return {Kind::encodingFailed, "Encoding failed: ", std::move(detail)};
}
CohereAsrError CohereAsrError::decodingFailed(std::string detail) {
    return {Kind::decodingFailed, "Decoding failed: ", std::move(detail)};
}
CohereAsrError CohereAsrError::invalidInput(std::string detail) {
    return {Kind::invalidInput, "Invalid input: ", std::move(detail)};
}
CohereAsrError CohereAsrError::generationFailed(std::string detail) {
    return {Kind::generationFailed, "Generation failed: ", std::move(detail)};
}

}  // namespace zuruduve
