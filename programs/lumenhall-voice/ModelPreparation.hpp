#pragma once
// Loads, in a fixed order and with progress events, every model the
// interactive mode needs: the voice-activity detector, the turn model, the
// synthesiser with the requested voices and the recogniser. Each engine
// downloads on first use and loads from the models folder afterwards.
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "programs/lumenhall-voice/ModelPaths.hpp"
#include "programs/lumenhall-voice/SmartTurn.hpp"
#include "programs/lumenhall-voice/VoiceEngines.hpp"
#include "zuruduve/Shared/Download/DownloadProgress.hpp"

namespace zuruduve {
class AsrManager;
}

namespace lumenhall {

struct LoadedModels {
    std::shared_ptr<Recogniser> asr;
    std::shared_ptr<VoiceActivity> vad;
    std::shared_ptr<TurnDetector> turn;
    // None when synthesis is unavailable on this system.
    std::shared_ptr<Synthesiser> tts;
    // What the synthesiser speaks lines with that name no voice.
    std::string defaultVoice = "af_heart";
};

namespace Models {

// How each engine is made; real() makes the real ones. A step throws what
// its engine throws.
struct Steps {
    std::function<std::shared_ptr<VoiceActivity>(const std::filesystem::path& folder,
                                                 const zuruduve::DownloadProgressHandler& progress)>
        vad;
    std::function<std::shared_ptr<TurnDetector>(const std::filesystem::path& folder)> turn;
    // Null when this build has no synthesiser. The voices are preloaded.
    std::function<std::shared_ptr<Synthesiser>(const std::filesystem::path& folder, const std::string& defaultVoice,
                                               const std::set<std::string>& voices)>
        tts;
    std::function<std::shared_ptr<Recogniser>(const std::filesystem::path& folder,
                                              const zuruduve::DownloadProgressHandler& progress)>
        asr;

    static Steps real();
};

// The recogniser both modes use, Parakeet ultra with its int8 encoder:
// downloaded into `folder` when missing, then loaded.
std::shared_ptr<zuruduve::AsrManager> loadRecogniser(const std::filesystem::path& folder,
                                                     const zuruduve::DownloadProgressHandler& progress);

// The turn model this program fetches: the build's pin, or, in a build
// that pins none, LUMENHALL_SMART_TURN_REVISION and the
// LUMENHALL_SMART_TURN_SHA256_* digests from the environment; without
// either the model is trusted on first use. The second form takes the
// build's source, so tests choose a pinned or an unpinned build.
SmartTurn::Source turnSource();
SmartTurn::Source turnSource(SmartTurn::Source build);

// False on the system versions whose natural voices do not work (macOS
// 26.4 and 26.5); preparation and --say both ask here.
bool naturalVoicesWork();

// Emits "progress" events and at most one non-fatal "error"; throws the
// first failure (an invalid voice name among them) unchanged.
LoadedModels prepare(const ModelPaths& paths, const std::vector<std::string>& voices);
LoadedModels prepare(const ModelPaths& paths, const std::vector<std::string>& voices, const Steps& steps,
                     const VoiceOutput& output = VoiceOutput::standard());

}  // namespace Models

}  // namespace lumenhall
