// The load-or-compile step every multilingual model goes through: a
// compiled folder is taken as it is; a package is compiled once and the
// result kept beside it.
#include <system_error>

#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

namespace zuruduve {

namespace fs = std::filesystem;

fs::path StreamingNemotronMultilingualAsrManager::locateModelBundle(const fs::path& folder, const std::string& compiled,
                                                                    const std::string& uncompiled) {
    std::error_code ec;
    if (const fs::path direct = folder / compiled; fs::exists(direct, ec)) return direct;
    const fs::path package = folder / uncompiled;
    if (!fs::exists(package, ec))
        throw ASRError::processingFailed("Could not find " + compiled + " or " + uncompiled + " in " + folder.string());
    const fs::path kept = folder / (package.stem().string() + ".mlmodelc");
    if (fs::exists(kept, ec)) return kept;
    logger_.info("Compiling " + uncompiled + " to .mlmodelc (first run only)...");
    // The runtime compiles a package into its kept location beside it.
    return ml::MLModel::compileModel(package);
}

}  // namespace zuruduve
