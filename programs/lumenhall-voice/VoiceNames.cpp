#include "programs/lumenhall-voice/VoiceNames.hpp"

#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudResourceDownloader.hpp"

namespace lumenhall::VoiceNames {

std::optional<std::string> problem(const std::string& voice) {
    const std::string safe = zuruduve::RaveziVudResourceDownloader::safeVoiceName(voice);
    // A name the synthesiser would have to reduce is refused rather than
    // silently turned into another voice's name.
    if (!safe.empty() && safe == voice && safe.find('/') == std::string::npos) return std::nullopt;
    return zuruduve::RaveziVudError::downloadFailed("Invalid voice name: " + voice).what();
}

}  // namespace lumenhall::VoiceNames
