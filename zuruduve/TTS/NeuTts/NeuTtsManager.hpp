#pragma once
// The public entry point of the NeuTTS engine: downloads and loads the
// bundle once, then speaks text in one of four speakers and seven emotions
// as 24 kHz mono samples. The lock guards only the bundle pointer; loads and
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
#include "zuruduve/TTS/NeuTts/NeuTtsConstants.hpp"

namespace zuruduve {

class AppLogger;
struct NeuTtsModels;

class NeuTtsManager {
public:
    struct Audio {
        std::vector<float> samples;
        int sampleRate = NeuTtsConstants::sampleRate;
    };

    // `dims` defaults to the production dimensions.
    explicit NeuTtsManager(const std::optional<ChatterboxConstants::Dims>& dims = std::nullopt);

    void initialize(DownloadProgressHandler progressHandler = nullptr);
    Audio synthesize(const std::string& text, const std::string& speaker, const std::string& emotion,
                     float temperature, int topK, std::uint64_t seed);

    bool isLoaded() const;
    static const AppLogger& logger();

private:
    ChatterboxConstants::Dims dims_;
    mutable std::mutex mutex_;
    std::shared_ptr<const NeuTtsModels> models_;
};

}  // namespace zuruduve
