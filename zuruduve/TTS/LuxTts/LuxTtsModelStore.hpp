#pragma once
// Loads and keeps the LuxTTS models of one engine: the variant's text encoder
// and flow decoder and the token table at load, each vocoder bucket on first
// use.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ml/MLComputeUnits.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelConfiguration.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/DownloadProgress.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsTokenizer.hpp"

namespace zuruduve {

class LuxTtsModelStore {
public:
    LuxTtsModelStore(std::optional<std::filesystem::path> directory, std::string variant,
                     std::optional<ml::MLComputeUnits> computeUnitsOverride = std::nullopt);

    void loadIfNeeded(const DownloadProgressHandler& progressHandler = nullptr);
    ml::MLModel textEncoder() const;
    ml::MLModel fmDecoder() const;
    LuxTtsTokenizer tokenizer() const;
    ml::MLModel vocoder(int bucket);
    void unload();

    const std::string& variant() const noexcept { return variant_; }
    std::optional<std::filesystem::path> repoDirectory() const;
    // Units of the variant models: the override, else CPU and Neural Engine
    // for exactly "ane", else CPU and GPU.
    ml::MLComputeUnits variantComputeUnits() const;
    ml::MLComputeUnits vocoderComputeUnits() const;

private:
    ml::MLModel loadModel(const std::filesystem::path& repoDir, const std::string& fileName,
                          const ml::MLModelConfiguration& config) const;

    AppLogger logger_{"LuxTtsModelStore"};
    const std::optional<std::filesystem::path> directory_;
    const std::optional<ml::MLComputeUnits> computeUnitsOverride_;
    const std::string variant_;

    mutable std::mutex mutex_;  // guards the fields below
    std::mutex vocoderMutex_;   // one vocoder load at a time
    std::optional<std::filesystem::path> repoDirectory_;
    std::optional<ml::MLModel> textEncoderModel_;
    std::optional<ml::MLModel> fmDecoderModel_;
    std::map<int, ml::MLModel> vocoderModels_;
    std::optional<LuxTtsTokenizer> loadedTokenizer_;
};

}  // namespace zuruduve
