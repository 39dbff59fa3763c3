// Loads one compiled model of a synthesis engine's bundle and names it in the
// engine's own errors: `Error::modelFileNotFound` for a missing file,
// `Error::corruptedModel` for one the runtime refuses. Cancellation passes.
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelConfiguration.hpp"
#include "platform/system/Error.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"

namespace zuruduve {

template <class Error>
ml::MLModel loadBundleModel(const std::filesystem::path& repoDir, const std::string& fileName,
                            const ml::MLModelConfiguration& config, const AppLogger& logger) {
    const std::filesystem::path path = repoDir / fileName;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) throw Error::modelFileNotFound(fileName);
    try {
        auto model = ml::MLModel::load(path, config);
        logger.info("Loaded " + fileName);
        return model;
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        throw Error::corruptedModel(fileName, describeError(std::current_exception()));
    }
}

}  // namespace zuruduve
