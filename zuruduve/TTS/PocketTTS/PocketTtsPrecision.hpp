#pragma once

namespace zuruduve {

// Precision of PocketTTS's flow language model.
enum class PocketTtsPrecision { fp16, int8 };

}  // namespace zuruduve
