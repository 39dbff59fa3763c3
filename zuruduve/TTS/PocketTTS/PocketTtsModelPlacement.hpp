#pragma once

namespace zuruduve {

// Where the PocketTTS models run, which decides the model files it needs.
enum class PocketTtsModelPlacement { gpu, ane, aneState };

}  // namespace zuruduve
