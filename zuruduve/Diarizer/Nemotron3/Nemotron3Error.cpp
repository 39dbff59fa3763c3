/*
 * Builds each error through a named factory that pairs a kind with its fixed message prefix, since
 * the constructor is private; the detail is moved in unchanged.
 */
#include "zuruduve/Diarizer/Nemotron3/Nemotron3Error.hpp"

namespace zuruduve {

Nemotron3Error Nemotron3Error::modelLoadFailed(std::string d) {
    return {Kind::modelLoadFailed, "Failed to load Nemotron 3 diarization model: ", std::move(d)};
}
Nemotron3Error Nemotron3Error::inferenceFailed(std::string d) {
    return {Kind::inferenceFailed, "Nemotron 3 diarization inference failed: ", std::move(d)};
}
Nemotron3Error Nemotron3Error::invalidState(std::string d) {
    return {Kind::invalidState, "Invalid Nemotron 3 diarization state: ", std::move(d)};
}

}  // namespace zuruduve
