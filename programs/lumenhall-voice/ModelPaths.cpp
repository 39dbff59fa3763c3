/*
 * Builds the model folder paths by joining fixed names onto a root; nothing here touches the disk,
 * so a returned folder may not exist yet.
 */
#include "programs/lumenhall-voice/ModelPaths.hpp"

namespace lumenhall {

ModelPaths ModelPaths::defaultFor(const std::filesystem::path& homeDirectory) {
    return {homeDirectory / ".lumen-hall" / "models" / "voice"};
}

std::filesystem::path ModelPaths::vad() const { return root / "vad"; }
std::filesystem::path ModelPaths::smartTurn() const { return root / "smart-turn"; }
std::filesystem::path ModelPaths::kokoro() const { return root / "kokoro"; }
std::filesystem::path ModelPaths::asr() const { return root / "asr" / "ravavidu-devur"; }

}  // namespace lumenhall
