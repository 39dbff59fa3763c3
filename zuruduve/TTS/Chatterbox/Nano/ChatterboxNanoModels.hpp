#pragma once
// The loaded Chatterbox Nano bundle for one output capacity: the four stage
// models (flow and vocoder of that capacity), the byte-level tokenizer, the
// tables and the default voice. It loads through the same routine as the
// multilingual bundle.
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/ml/MLModel.hpp"
#include "zuruduve/Shared/Download/DownloadProgress.hpp"
#include "zuruduve/TTS/Chatterbox/Assets/ChatterboxTables.hpp"
#include "zuruduve/TTS/Chatterbox/ChatterboxConstants.hpp"
#include "zuruduve/TTS/Chatterbox/Nano/ChatterboxNanoOutputCapacity.hpp"

namespace zuruduve {

class AppLogger;
class ChatterboxNanoTokenizer;

struct ChatterboxNanoModels {
    ml::MLModel prefill;
    ml::MLModel decode;
    ml::MLModel flow;
    ml::MLModel vocoder;
    ChatterboxNanoOutputCapacity capacity = ChatterboxNanoOutputCapacity::standard;
    std::shared_ptr<const ChatterboxNanoTokenizer> tokenizer;
    ChatterboxTables::Nano tables;
    ChatterboxTables::Voice voice;
    std::filesystem::path repoDir;

    // `directory` is the models root (the bundle folder is "chatterbox-nano"
    // inside it). An extended load downloads with the "extended" variant.
    // `dims` defaults to the production dimensions of `capacity`.
    static std::shared_ptr<const ChatterboxNanoModels> load(
        const std::optional<std::filesystem::path>& directory = std::nullopt,
        ChatterboxNanoOutputCapacity capacity = ChatterboxNanoOutputCapacity::standard,
        DownloadProgressHandler progressHandler = nullptr,
        const std::optional<ChatterboxConstants::Dims>& dims = std::nullopt);

    // The Nano table and voice checks ("tables dimensions mismatch", then
    // "voice dimensions mismatch").
    static void validate(const ChatterboxTables::Nano& tables, const ChatterboxTables::Voice& voice,
                         const ChatterboxConstants::Dims& dims);

    static const AppLogger& logger();
};

}  // namespace zuruduve
