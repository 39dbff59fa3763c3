#include "zuruduve/Diarizer/LSEEND/LSEENDError.hpp"

namespace zuruduve {

// The cases carry no description of their own: the text is the message, and
// the case without one reads as the platform's generic error text.
LSEENDError::LSEENDError(Kind kind, std::string detail)
    : Error(kind == Kind::notInitialized
                ? "The operation couldn\u2019t be completed. (Zuruduve.LSEENDError error 3.)"
                : detail),
      kind_(kind),
      detail_(std::move(detail)) {}

LSEENDError LSEENDError::initializationFailed(std::string m) { return {Kind::initializationFailed, std::move(m)}; }
LSEENDError LSEENDError::inferenceFailed(std::string m) { return {Kind::inferenceFailed, std::move(m)}; }
LSEENDError LSEENDError::invalidInputSize(std::string m) { return {Kind::invalidInputSize, std::move(m)}; }
LSEENDError LSEENDError::notInitialized() { return {Kind::notInitialized, {}}; }

}  // namespace zuruduve
