#pragma once
// Voices from a recording: the Mimi encoder turns up to 10 s of 24 kHz mono
// audio into conditioning frames (1024 values per 80 ms), optionally
// re-projected into a pack's conditioning space. Voice files hold the frames
// as raw little-endian float32, no header.
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/ml/MLModel.hpp"
#include "zuruduve/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"

namespace zuruduve {

struct PocketTtsVoiceCloner {
    PocketTtsVoiceCloner() = delete;

    static constexpr int sampleRate = 24000;
    static constexpr int frameSize = 1920;
    static constexpr int encoderInputSamples = 240000;
    static constexpr int maxVoiceFrames = 125;
    static constexpr double minDurationSeconds = 1.0;
    static constexpr double maxDurationSeconds = 10.0;
    static constexpr int embeddingDim = 1024;
    static constexpr int latentDim = 32;

    // Maps the shared encoder's frames into a pack's conditioning space.
    struct SpeakerProjection {
        // 1024 x 32, row-major: encoder frame -> latent.
        std::vector<float> encoderRecoverPinv;
        // 1024 x 32, row-major: latent -> pack frame.
        std::vector<float> targetProj;
        SpeakerProjection(std::vector<float> encoderRecoverPinv, std::vector<float> targetProj)
            : encoderRecoverPinv(std::move(encoderRecoverPinv)), targetProj(std::move(targetProj)) {}
    };

    static PocketTtsVoiceData cloneVoice(const std::filesystem::path& url, const ml::MLModel& encoder,
                                         const std::optional<SpeakerProjection>& projection);
    // `samples`: mono, 24 kHz.
    static PocketTtsVoiceData cloneVoice(const std::vector<float>& samples, const ml::MLModel& encoder,
                                         const std::optional<SpeakerProjection>& projection);
    // Replaces the file atomically; a voice without frames is refused.
    static void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& url);
    static PocketTtsVoiceData loadVoice(const std::filesystem::path& url);
    // The file as 24 kHz mono samples.
    static std::vector<float> loadAudio(const std::filesystem::path& url);

    // C (frames x 1024) -> (C P) W^T, frames x 1024.
    static std::vector<float> reproject(const std::vector<float>& conditioning, std::size_t frames,
                                        const SpeakerProjection& projection);
};

}  // namespace zuruduve
