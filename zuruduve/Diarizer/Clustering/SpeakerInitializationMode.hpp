#pragma once
// How the speaker database loads known speakers whose ids it already holds.
namespace zuruduve {

enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

}  // namespace zuruduve
