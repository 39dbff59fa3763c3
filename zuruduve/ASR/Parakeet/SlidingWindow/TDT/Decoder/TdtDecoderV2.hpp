#pragma once
// Configuration adapter for models whose blank symbol is id 1024 (v2 and the
// 110M model): every other decoding setting is kept.
#include "zuruduve/ASR/Parakeet/ASRConfig.hpp"

namespace zuruduve {

struct TdtDecoderV2 {
    static constexpr std::int64_t blankId = 1024;

    ASRConfig config;

    explicit TdtDecoderV2(const ASRConfig& config);
};

}  // namespace zuruduve
