// The load-or-compile step every multilingual model goes through: a
// compiled folder is taken as it is; a package is compiled once and the
// result kept beside it.
#include <unistd.h>

#include <system_error>

#include "platform/system/Error.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualModelLoading.hpp"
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
    try {
        // Compiled under a private name beside the package, then moved into
        // place, so concurrent first loads never see half a folder.
        return ml::MLModel::compileModel(package);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        // A folder we may write to means the package itself is at fault.
        if (::access(folder.c_str(), W_OK) == 0) throw;
        logger_.warning(std::string("Could not cache compiled model next to .mlpackage (") + e.what() +
                        "); using temp path.");
        return NemotronMultilingualModelLoading::compileIntoPrivateFolder(package);
    }
}

}  // namespace zuruduve
