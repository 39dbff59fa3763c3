/*
 * Copies a decoding configuration and replaces only its blank id.
 */
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV2.hpp"

namespace zuruduve {

TdtDecoderV2::TdtDecoderV2(const ASRConfig& c) : config(c) { config.tdtConfig.blankId = blankId; }

}  // namespace zuruduve
