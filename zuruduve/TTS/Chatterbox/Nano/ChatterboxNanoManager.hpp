#pragma once
// The public entry point of the English Chatterbox Nano engine, built for one
// output capacity: downloads and loads the bundle once, then speaks text as
// 24 kHz mono samples. The lock guards only the bundle pointer; loads and
// syntheses run outside it, so calls may overlap (an overlapping first call
// loads the bundle as well, and the bundle stored last stays).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zuruduve/Shared/Download/DownloadProgress.hpp"
#include "zuruduve/TTS/Chatterbox/ChatterboxConstants.hpp"
#include "zuruduve/TTS/Chatterbox/Nano/ChatterboxNanoConstants.hpp"
#include "zuruduve/TTS/Chatterbox/Nano/ChatterboxNanoOutputCapacity.hpp"

namespace zuruduve {

class AppLogger;
struct ChatterboxNanoModels;

class ChatterboxNanoManager {
public:
    struct Audio {
        std::vector<float> samples;
        int sampleRate = ChatterboxNanoConstants::sampleRate;
    };

    // `dims` defaults to the production dimensions of `outputCapacity`.
    explicit ChatterboxNanoManager(
        ChatterboxNanoOutputCapacity outputCapacity = ChatterboxNanoOutputCapacity::standard,
        const std::optional<ChatterboxConstants::Dims>& dims = std::nullopt);

    void initialize(DownloadProgressHandler progressHandler = nullptr);
    Audio synthesize(const std::string& text, float temperature = ChatterboxNanoConstants::temperature,
                     int topK = ChatterboxNanoConstants::topK, float topP = ChatterboxNanoConstants::topP,
                     float repetitionPenalty = ChatterboxNanoConstants::repetitionPenalty, std::uint64_t seed = 0);

    ChatterboxNanoOutputCapacity outputCapacity() const noexcept { return outputCapacity_; }
    bool isLoaded() const;
    static const AppLogger& logger();

private:
    ChatterboxNanoOutputCapacity outputCapacity_;
    ChatterboxConstants::Dims dims_;
    mutable std::mutex mutex_;
    std::shared_ptr<const ChatterboxNanoModels> models_;
};

}  // namespace zuruduve
