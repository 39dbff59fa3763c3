/*
 * Supplies the loading and text helpers that the unified recognisers share. fetchAndLoad gets the
 * listed files into a folder and hands it to the caller's load step, which can use the
 * configuration functions and loadEncoder to open the models. The remaining functions prepare
 * token text and timings and check integer outputs.
 */
#include "zuruduve/Shared/MLModelConfigurationUtils.hpp"
#include "zuruduve/ASR/Parakeet/Unified/UnifiedModelSupport.hpp"

#include <algorithm>
#include <limits>

#include "platform/system/Paths.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Repo.hpp"
#include "zuruduve/Shared/Download/DownloadConfig.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/Shared/MLMultiArrayExtensions.hpp"

namespace zuruduve::UnifiedModelSupport {

ml::MLModelConfiguration defaultConfiguration() {
    ml::MLModelConfiguration c;
    c.allowLowPrecisionAccumulationOnGPU = true;
    c.computeUnits = ml::MLComputeUnits::cpuAndNeuralEngine;
    return c;
}

ml::MLModelConfiguration stepConfiguration() {
    ml::MLModelConfiguration c;
    c.computeUnits = ml::MLComputeUnits::cpuOnly;
    return c;
}

ml::MLModelConfiguration encoderConfiguration(UnifiedEncoderPrecision precision, const ml::MLModelConfiguration& base) {
    // Only this pairing is overridden, and by a fresh configuration, so other settings of base are
    // not carried over. The result of defaultConfiguration() passes through unchanged because it
    // does not ask for all units.
    if (precision == UnifiedEncoderPrecision::int8 && base.computeUnits == ml::MLComputeUnits::all) {
        ml::MLModelConfiguration c;
        c.computeUnits = ml::MLComputeUnits::cpuAndNeuralEngine;
        return c;
    }
    return base;
}

ml::MLModel loadEncoder(const std::filesystem::path& path, UnifiedEncoderPrecision precision,
                        const ml::MLModelConfiguration& base, const AppLogger& logger) {
    try {
        return ml::MLModel::load(path, encoderConfiguration(precision, base));
    } catch (const std::exception& e) {
        if (precision == UnifiedEncoderPrecision::int8)
            logger.error(
                "int8 unified encoder failed to load. On some A-series chips (A16 verified) it cannot build an "
                "execution plan on any compute unit even from an intact download \u2014 retry with encoderPrecision: "
                ".fp16 (see the project's known issues). Underlying error: " +
                std::string(e.what()));
        // Rethrows the same exception, so callers still see the underlying failure and not just
        // the log entry.
        throw;
    }
}

std::vector<std::string> requiredFiles(const std::string& encoderFile) {
    return {encoderFile, ModelNames::ParakeetUnified::decoderFile, ModelNames::ParakeetUnified::jointDecisionFile,
            ModelNames::ParakeetUnified::vocab};
}

void fetchAndLoad(const std::string& encoderFile, const std::optional<std::string>& variant,
                  const std::optional<std::filesystem::path>& to, DownloadProgressHandler progressHandler,
                  const std::function<void(const std::filesystem::path& folder)>& load) {
    const std::filesystem::path base =
        to ? *to : MLModelConfigurationUtils::defaultModelsDirectory();
    const std::filesystem::path folder = base / "parakeet-unified-en-0.6b";
    const auto files = requiredFiles(encoderFile);
    const ModelNames::NameSet names(files.begin(), files.end());
    // ModelHub gets the parent directory while load gets the model folder inside it. The lambda
    // captures by reference, so it must not be run after this function returns.
    ModelHub::loadWithRecovery(Repo::parakeetUnified, base, names, variant, DownloadConfig::defaultConfig(),
                               std::move(progressHandler), [&] { load(folder); });
}

std::string displayPiece(std::string piece) {
    static const std::string mark = "\u2581";
    // The mark takes three bytes in UTF-8 and shrinks to one, so the search resumes just after the
    // inserted space.
    for (std::size_t at = piece.find(mark); at != std::string::npos; at = piece.find(mark, at + 1))
        piece.replace(at, mark.size(), " ");
    return piece;
}

void appendClipped(std::vector<TokenTiming>& timings, TokenTiming timing) {
    // If the previous token spans 1.0 to 1.4 and the next starts at 1.2, the previous now ends at
    // 1.2. A next start of 0.9 ends it at 1.0 instead, so its length can drop to zero but not
    // below.
    if (!timings.empty() && timings.back().endTime > timing.startTime)
        timings.back().endTime = std::max(timings.back().startTime, timing.startTime);
    timings.push_back(std::move(timing));
}

std::string trimBlanks(const std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    // Empty or all-blank text has no first position and must return before the length is computed.
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

std::int32_t int32Output(double value, const std::string& failure) {
    const auto checked = checkedInt32Output(value);
    // An empty result means the value has no 32-bit integer form; it becomes an error carrying the
    // caller's message.
    if (!checked) throw ASRError::processingFailed(failure);
    return *checked;
}

}  // namespace zuruduve::UnifiedModelSupport
