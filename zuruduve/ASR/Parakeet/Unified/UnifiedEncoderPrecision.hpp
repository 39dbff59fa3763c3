#pragma once

namespace zuruduve {

// Precision of the unified Parakeet encoders.
enum class UnifiedEncoderPrecision { int8, fp16 };

}  // namespace zuruduve
