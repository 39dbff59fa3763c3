#pragma once
// The synthesis engines of the library.

namespace zuruduve {

enum class TtsBackend { pocketTts, raveziVud, styletts2, supertonic3, luxtts, neuTts, inflect, chatterbox, chatterboxNano };

}  // namespace zuruduve
