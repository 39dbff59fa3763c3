/*
 * Finds or downloads the NeuTTS files and loads them into one shared, read-only bundle. load first
 * asks isComplete about the cached folder; if anything is absent it runs the hub download and then
 * ensureSpeakerReferences, which fills in the speaker files still missing. The models and the
 * tokenizer are opened after that step, since they are read from the same folder.
 */
#include "zuruduve/TTS/NeuTts/NeuTtsModels.hpp"

#include <system_error>

#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Repo.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/DownloadConfig.hpp"
#include "zuruduve/Shared/Download/ModelCache.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/TTS/Chatterbox/ChatterboxBundleLoader.hpp"
#include "zuruduve/TTS/NeuTts/NeuTtsConstants.hpp"
#include "zuruduve/TTS/NeuTts/NeuTtsPrompt.hpp"
#include "zuruduve/TTS/NeuTts/Tokenizer/NeuTtsBpeTokenizer.hpp"
#include "zuruduve/TTS/Shared/RepoFileFetch.hpp"

namespace zuruduve {

namespace fs = std::filesystem;
namespace names = ModelNames::NeuTts;

namespace {

ml::MLModelConfiguration configuration(ml::MLComputeUnits units) {
    ml::MLModelConfiguration c;
    c.computeUnits = units;
    return c;
}

// The path is relative to the repository, so the same string serves as the remote path and as the
// place below repoDir.
std::string speakerFile(const std::string& speaker) { return "samples/" + speaker + ".json"; }

}  // namespace

const AppLogger& NeuTtsModels::logger() {
    static const AppLogger l("NeuTtsModels");
    return l;
}

bool NeuTtsModels::isComplete(const fs::path& repoDir) {
    // Model folders are checked for completeness, not mere existence, so an
    // interrupted download takes the download step again.
    if (!ModelCache::incompleteFiles(repoDir, names::requiredModels()).empty()) return false;
    // With an error code, exists does not throw; a path that cannot be examined counts as missing
    // and sends load to the download step.
    std::error_code ec;
    if (!fs::exists(repoDir / names::tokenizerFile, ec)) return false;
    for (const auto& speaker : NeuTtsConstants::speakers())
        if (!fs::exists(repoDir / speakerFile(speaker), ec)) return false;
    return true;
}

void NeuTtsModels::ensureSpeakerReferences(const fs::path& repoDir) {
    fs::create_directories(repoDir / "samples");
    for (const auto& speaker : NeuTtsConstants::speakers()) {
        const std::string path = speakerFile(speaker);
        std::error_code ec;
        // A file that is already present is kept without looking at its contents, so repeated
        // calls fetch just what is absent.
        if (fs::exists(repoDir / path, ec)) continue;
        // The decoded value is dropped: decode runs here as a check, and its exception is what
        // rejects a bad body.
        RepoFileFetch::fetch(Repo::neuTts, path, repoDir / path, "neutts " + path, logger(),
                             [](const std::string& body) { NeuTtsPrompt::SpeakerReference::decode(body); });
    }
}

std::shared_ptr<const NeuTtsModels> NeuTtsModels::load(const std::optional<fs::path>& directory,
                                                       DownloadProgressHandler progressHandler) {
    const fs::path root = directory ? *directory : ChatterboxBundleLoader::defaultCacheRoot();
    const fs::path repoDir = root / Repo(Repo::neuTts).folderName();
    // A cache that lacks a single speaker file also takes the download branch. When everything is
    // present, progressHandler is never called.
    if (isComplete(repoDir)) {
        logger().info("NeuTTS-2E assets found in cache at " + repoDir.string());
    } else {
        logger().info("Downloading NeuTTS-2E CoreML assets from HuggingFace\u2026");
        ModelHub::download(Repo::neuTts, root, std::nullopt, {}, DownloadConfig::defaultConfig(),
                           std::move(progressHandler));
        ensureSpeakerReferences(repoDir);
    }
    auto prefill = ml::MLModel::load(repoDir / names::prefillFile, configuration(ml::MLComputeUnits::all));
    auto decode = ml::MLModel::load(repoDir / names::decodeFile, configuration(ml::MLComputeUnits::cpuAndGPU));
    auto codec = ml::MLModel::load(repoDir / names::codecFile, configuration(ml::MLComputeUnits::cpuAndNeuralEngine));
    auto tokenizer = std::make_shared<const NeuTtsBpeTokenizer>(repoDir / names::tokenizerFile);
    // The values follow the field order of NeuTtsModels. The first three share one type, so
    // swapping them would still compile and put a model in the wrong role.
    return std::make_shared<const NeuTtsModels>(
        NeuTtsModels{std::move(prefill), std::move(decode), std::move(codec), std::move(tokenizer), repoDir});
}

}  // namespace zuruduve
