#pragma once
// The --say mode: one text spoken with Kokoro through the default output,
// then one "said" event once the sound has actually been played.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/audio/AudioDevice.hpp"
#include "programs/lumenhall-voice/ModelPaths.hpp"
#include "programs/lumenhall-voice/Synthesiser.hpp"

namespace lumenhall::Preview {

// What the mode speaks with and plays on. The defaults are Kokoro in
// `<models>/kokoro` and the system's output device; tests put in their own.
struct Setup {
    using MakeSynthesiser =
        std::function<std::unique_ptr<Synthesiser>(const std::filesystem::path& folder, const std::string& voice)>;
    MakeSynthesiser synthesiser;
    std::shared_ptr<platform::audio::AudioDevice> device;
    // Playback that has not finished this long after the sound's own length
    // has failed (a device that stopped calling back, say).
    std::chrono::milliseconds playbackSlack{5000};
};

// Runs the whole mode and returns the exit status: 0 after "said", 1 after
// an "error" event.
int run(const std::string& text, const std::string& voice, const ModelPaths& models);
int run(const std::string& text, const std::string& voice, const ModelPaths& models, Setup setup);

}  // namespace lumenhall::Preview
