/*
 * Builds the missing-output error, composing its message before the name is moved into the error.
 */
#include "zuruduve/ASR/Parakeet/Streaming/RnntDecoderError.hpp"

namespace zuruduve {

RnntDecoderError RnntDecoderError::missingOutput(std::string name) {
    std::string text = "RNNT decoder missing expected output: " + name;
    return RnntDecoderError(Kind::missingOutput, std::move(name), std::move(text));
}

}  // namespace zuruduve
