#pragma once
// Voice names arrive from commands and the command line and end up in file
// names of the synthesiser's voice packs, so they pass the synthesiser's
// own voice-name rule before they go anywhere.
#include <optional>
#include <string>

namespace lumenhall::VoiceNames {

// Accepted: a non-empty name made only of letters, numbers and "_", the
// form the synthesiser keeps of a name. Otherwise the synthesiser's own
// error for it ("... Invalid voice name: " and the name).
std::optional<std::string> problem(const std::string& voice);

}  // namespace lumenhall::VoiceNames
