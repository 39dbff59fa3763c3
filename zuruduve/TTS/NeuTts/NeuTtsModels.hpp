#pragma once
// Everything one NeuTTS synthesis needs, loaded once: the prefill and
// stateful decode language models, the codec decoder, the tokenizer and the
// repository folder that holds the speaker reference files.
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/ml/MLModel.hpp"
#include "zuruduve/Shared/Download/DownloadProgress.hpp"

namespace zuruduve {

class AppLogger;
class NeuTtsBpeTokenizer;

struct NeuTtsModels {
    ml::MLModel prefill;
    ml::MLModel decode;
    ml::MLModel codec;
    std::shared_ptr<const NeuTtsBpeTokenizer> tokenizer;
    std::filesystem::path repoDir;

    // `directory` is the models root (the repository folder is "neutts-2e"
    // inside it); without one, the synthesis cache's "Models" folder.
    static std::shared_ptr<const NeuTtsModels> load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                                    DownloadProgressHandler progressHandler = nullptr);

    // Fetches the speaker files that are missing, one GET each; a body that
    // does not decode as a speaker reference fails and writes nothing.
    static void ensureSpeakerReferences(const std::filesystem::path& repoDir);
    // True when the three model folders are complete and every other file exists.
    static bool isComplete(const std::filesystem::path& repoDir);

    static const AppLogger& logger();
};

}  // namespace zuruduve
