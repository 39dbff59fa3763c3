/*
 * Forms the error for a prediction count that does not divide evenly among the speakers. Each
 * factory fixes the kind, and the private constructor turns it and the two numbers into the base
 * class's message while also keeping them as fields, so a handler need not parse the text.
 */
#include "zuruduve/Diarizer/DiarizerTimeline/DiarizerTimelineError.hpp"

#include <string>

namespace zuruduve {
namespace {
std::string text(bool finalized, std::int64_t count, std::int64_t numSpeakers) {
    return std::string("The number of ") + (finalized ? "finalized" : "tentative") + " predictions (" +
           std::to_string(count) + ") isn't a multiple of the speaker count (" + std::to_string(numSpeakers) + ").";
}
}  // namespace

// The base is initialised before the fields, so the message is made from the parameters, not from
// kind_ or count_.
DiarizerTimelineError::DiarizerTimelineError(Kind kind, std::int64_t count, std::int64_t numSpeakers)
    : Error(text(kind == Kind::misalignedFinalizedPredictions, count, numSpeakers)),
      kind_(kind),
      count_(count),
      numSpeakers_(numSpeakers) {}

DiarizerTimelineError DiarizerTimelineError::misalignedFinalizedPredictions(std::int64_t count,
                                                                            std::int64_t numSpeakers) {
    return DiarizerTimelineError(Kind::misalignedFinalizedPredictions, count, numSpeakers);
}

DiarizerTimelineError DiarizerTimelineError::misalignedTentativePredictions(std::int64_t count,
                                                                            std::int64_t numSpeakers) {
    return DiarizerTimelineError(Kind::misalignedTentativePredictions, count, numSpeakers);
}

}  // namespace zuruduve
