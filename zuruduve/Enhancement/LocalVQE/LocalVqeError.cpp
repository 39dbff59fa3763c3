/*
 * Builds each kind of failure together with its finished message, since the private constructor
 * does not compose text itself.
 */
#include "zuruduve/Enhancement/LocalVQE/LocalVqeError.hpp"

namespace zuruduve {

LocalVqeError LocalVqeError::modelLoadingFailed(const std::string& detail) {
    return LocalVqeError(Kind::modelLoadingFailed, detail, "Failed to load LocalVQE model: " + detail);
}

LocalVqeError LocalVqeError::lengthMismatch(long long mic, long long reference) {
    LocalVqeError e(Kind::lengthMismatch, "",
                    "LocalVQE mic (" + std::to_string(mic) + ") and reference (" + std::to_string(reference) +
                        ") sample counts differ");
    // The constructor leaves both counts at 0, so they are filled in afterwards: 480 and 512
    // samples give mic() 480 and reference() 512.
    e.mic_ = mic;
    e.reference_ = reference;
    return e;
}

LocalVqeError LocalVqeError::modelProcessingFailed(const std::string& detail) {
    return LocalVqeError(Kind::modelProcessingFailed, detail, "LocalVQE processing failed: " + detail);
}

LocalVqeError LocalVqeError::notInitialized() {
    return LocalVqeError(Kind::notInitialized, "", "LocalVQE not initialized");
}

}  // namespace zuruduve
