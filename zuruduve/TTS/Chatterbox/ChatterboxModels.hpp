#pragma once
// The loaded multilingual Chatterbox bundle: the four stage models, the
// tokenizer, the tables and the default voice. Built once by load() and
// never changed; managers and synthesizers share it by pointer.
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/ml/MLModel.hpp"
#include "zuruduve/Shared/Download/DownloadProgress.hpp"
#include "zuruduve/TTS/Chatterbox/Assets/ChatterboxTables.hpp"
#include "zuruduve/TTS/Chatterbox/ChatterboxConstants.hpp"
#include "zuruduve/TTS/Chatterbox/Tokenizer/ChatterboxTokenizer.hpp"

namespace zuruduve {

class AppLogger;

struct ChatterboxModels {
    ml::MLModel prefill;
    ml::MLModel decode;
    ml::MLModel flow;
    ml::MLModel vocoder;
    std::shared_ptr<const ChatterboxTokenizer> tokenizer;
    ChatterboxTables tables;
    ChatterboxTables::Voice voice;
    std::filesystem::path repoDir;

    // `directory` is the models root (the bundle folder is
    // "chatterbox-multilingual" inside it); none: the synthesis cache's
    // "Models" folder. Downloads what is missing, loads the stages on CPU
    // and GPU, and loads the auxiliary files with one repair.
    static std::shared_ptr<const ChatterboxModels> load(
        const std::optional<std::filesystem::path>& directory = std::nullopt,
        DownloadProgressHandler progressHandler = nullptr,
        const ChatterboxConstants::Dims& dims = ChatterboxConstants::production());

    static const AppLogger& logger();
};

}  // namespace zuruduve
