/*
 * Builds the four kinds of model store error, each with a readable text for the user and the raw
 * argument kept in a field, so that callers can tell errors apart without parsing the text.
 */
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.hpp"

namespace zuruduve {

AsrModelsError AsrModelsError::modelNotFound(std::string name, std::filesystem::path location) {
    AsrModelsError e(Kind::modelNotFound, "ASR model '" + name + "' not found at: " + location.string());
    // Moved only now, since the text above is built from both arguments and would otherwise read
    // emptied values.
    e.detail_ = std::move(name);
    e.location_ = std::move(location);
    return e;
}

AsrModelsError AsrModelsError::downloadFailed(std::string message) {
    AsrModelsError e(Kind::downloadFailed, "Failed to download ASR models: " + message);
    e.detail_ = std::move(message);
    return e;
}

AsrModelsError AsrModelsError::loadingFailed(std::string message) {
    AsrModelsError e(Kind::loadingFailed, "Failed to load ASR models: " + message);
    e.detail_ = std::move(message);
    return e;
}

AsrModelsError AsrModelsError::modelCompilationFailed(std::string message) {
    AsrModelsError e(Kind::modelCompilationFailed,
                     "Failed to compile ASR models: " + message + ". Try deleting the models and re-downloading.");
    e.detail_ = std::move(message);
    return e;
}

}  // namespace zuruduve
