#pragma once

namespace zuruduve {

// The live inputs the streaming recognisers key their streams by.
enum class AudioSource { microphone, system };

}  // namespace zuruduve
