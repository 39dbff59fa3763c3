#pragma once
// The one loading routine of the Chatterbox bundles (multilingual and Nano):
// completeness check, hub download, stage loads, sequential auxiliary
// fetches and the one auxiliary repair. The families differ only in the
// values of Spec and in their auxiliary loader.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/MLModel.hpp"
#include "zuruduve/Repo.hpp"
#include "zuruduve/Shared/Download/DownloadProgress.hpp"

namespace zuruduve {

class AppLogger;

struct ChatterboxBundleLoader {
    ChatterboxBundleLoader() = delete;

    struct Spec {
        Repo repo;
        // Compiled stage folders in load order: prefill, decode, flow, vocoder.
        std::vector<std::string> stages;
        std::vector<std::string> auxFiles;
        std::optional<std::string> variant;
        std::string foundLine;     // followed by the bundle folder
        std::string downloadLine;
        std::string describePrefix;  // "chatterbox " or "chatterbox-nano "
        const AppLogger* logger = nullptr;
    };

    struct Loaded {
        std::vector<ml::MLModel> stages;  // in Spec::stages order
        std::filesystem::path repoDir;
    };

    // Runs loadAux on the bundle folder after the stages are loaded.
    static Loaded load(const Spec& spec, const std::optional<std::filesystem::path>& directory,
                       DownloadProgressHandler progressHandler,
                       const std::function<void(const std::filesystem::path& repoDir)>& loadAux);

    // The synthesis cache's "Models" folder, created when missing.
    static std::filesystem::path defaultCacheRoot();
    // Fetches the auxiliary files that are missing, one after another.
    static void ensureAuxAssets(const Spec& spec, const std::filesystem::path& repoDir);
    // True when every stage folder is complete and every auxiliary file exists.
    static bool isComplete(const Spec& spec, const std::filesystem::path& repoDir);
};

}  // namespace zuruduve
