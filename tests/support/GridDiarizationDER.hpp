#pragma once
// The diarization error rate computed the plain way, on full frame-by-speaker
// activity grids: the reference the library's sweep is checked and timed
// against. Inputs must be valid (positive step, finite times, small grids).
#include <vector>

#include "zuruduve/Diarizer/Core/DiarizationDER.hpp"

namespace testsupport {

zuruduve::DERResult gridDiarizationDER(const std::vector<zuruduve::DERSpeakerSegment>& ref,
                                       const std::vector<zuruduve::DERSpeakerSegment>& hyp, double frameStep,
                                       double collar);

}  // namespace testsupport
