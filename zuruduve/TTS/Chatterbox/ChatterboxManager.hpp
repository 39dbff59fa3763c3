#pragma once
// The public entry point of the multilingual Chatterbox engine: downloads and
// loads the bundle once, then speaks text as 24 kHz mono samples. The lock
// guards only the bundle pointer; loads and syntheses run outside it, so
// calls may overlap (an overlapping first call loads the bundle as well, and
// the bundle stored last stays).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zuruduve/Shared/Download/DownloadProgress.hpp"
#include "zuruduve/TTS/Chatterbox/ChatterboxConstants.hpp"

namespace zuruduve {

class AppLogger;
struct ChatterboxModels;

class ChatterboxManager {
public:
    struct Audio {
        std::vector<float> samples;
        int sampleRate = ChatterboxConstants::sampleRate;
    };

    explicit ChatterboxManager(const ChatterboxConstants::Dims& dims = ChatterboxConstants::production());

    void initialize(DownloadProgressHandler progressHandler = nullptr);
    Audio synthesize(const std::string& text, const std::string& language, float cfgWeight, float temperature,
                     float repetitionPenalty, float minP, float topP, std::uint64_t seed);

    bool isLoaded() const;
    static const AppLogger& logger();

private:
    ChatterboxConstants::Dims dims_;
    mutable std::mutex mutex_;
    std::shared_ptr<const ChatterboxModels> models_;
};

}  // namespace zuruduve
