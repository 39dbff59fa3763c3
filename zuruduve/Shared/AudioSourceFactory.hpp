#pragma once
// Builds disk-backed sample sources: an audio file is streamed through the
// converter block by block, at the target rate and in mono, into a
// temporary file that is then mapped, so a long recording never sits in
// process memory as one array.
#include <filesystem>

#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/AudioSourceError.hpp"
#include "zuruduve/Shared/DiskBackedAudioSampleSource.hpp"

namespace zuruduve {

class AudioSourceFactory {
public:
    struct DiskBackedResult {
        DiskBackedAudioSampleSource source;
        double loadDuration;  // seconds
    };

    AudioSourceFactory() = default;

    // The temporary file "zuruduve-streaming-<UUID>.raw" in the temporary
    // folder is created exclusively with mode 0600 and removed again on every
    // failure; on success the caller removes it with cleanup(). Fails with
    // AudioSourceError.
    DiskBackedResult makeDiskBackedSource(const std::filesystem::path& url, int targetSampleRate) const;

    // A fresh temporary location.
    static std::filesystem::path makeTemporaryURL();

private:
    AppLogger logger_{"AudioSourceFactory"};
};

}  // namespace zuruduve
