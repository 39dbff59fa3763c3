#pragma once
// Loading rules and token-timing steps shared by the unified recognisers.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelConfiguration.hpp"
#include "zuruduve/ASR/Parakeet/TokenTiming.hpp"
#include "zuruduve/ASR/Parakeet/Unified/UnifiedEncoderPrecision.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/DownloadProgress.hpp"

namespace zuruduve::UnifiedModelSupport {

// CPU and Neural Engine, low-precision GPU accumulation allowed.
ml::MLModelConfiguration defaultConfiguration();
// The decoder and joint always run on the CPU.
ml::MLModelConfiguration stepConfiguration();
// An int8 encoder asked for "all" compute units gets CPU and Neural Engine.
ml::MLModelConfiguration encoderConfiguration(UnifiedEncoderPrecision precision, const ml::MLModelConfiguration& base);
// Loads an encoder; an int8 failure is logged at error level before it passes on.
ml::MLModel loadEncoder(const std::filesystem::path& path, UnifiedEncoderPrecision precision,
                        const ml::MLModelConfiguration& base, const AppLogger& logger);
// The encoder, decoder, joint and vocabulary files.
std::vector<std::string> requiredFiles(const std::string& encoderFile);
// Fetches what is missing of `requiredFiles(encoderFile)` into `to` (default:
// the per-user models folder) + "parakeet-unified-en-0.6b" and runs `load`
// on that folder, with one delete-and-download recovery.
void fetchAndLoad(const std::string& encoderFile, const std::optional<std::string>& variant,
                  const std::optional<std::filesystem::path>& to, DownloadProgressHandler progressHandler,
                  const std::function<void(const std::filesystem::path& folder)>& load);
// Every "▁" of a piece as a space.
std::string displayPiece(std::string piece);
// Appends `timing`, first ending the previous one no later than its start.
void appendClipped(std::vector<TokenTiming>& timings, TokenTiming timing);
// Spaces and tabs trimmed at both ends, line breaks kept.
std::string trimBlanks(const std::string& text);
// A model's integer output read as a number (a float array from a broken
// model may hold NaN, an infinity or anything): the value as a 32-bit
// integer, else ASRError::processingFailed(`failure`).
std::int32_t int32Output(double value, const std::string& failure);
inline constexpr const char* encoderLengthFailure = "Unified encoder returned an invalid encoder_length";

}  // namespace zuruduve::UnifiedModelSupport
