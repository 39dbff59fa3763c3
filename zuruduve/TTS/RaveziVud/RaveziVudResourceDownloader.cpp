/*
 * Works out where a variant's files live on disk and fetches the ones that are missing. The cache
 * root is the base of each folder path, with a repository folder name appended. Model sets are
 * repaired, checked by name and then downloaded through ModelHub. A voice pack goes through name
 * reduction, a confinement check and a disk lookup before the raw pack is requested, with a JSON
 * conversion as second source for variants without a voices subfolder. Single files get their URL
 * from directURL, then land in memory through fetch or on disk through fetchTo.
 */
#include "zuruduve/TTS/RaveziVud/RaveziVudResourceDownloader.hpp"

#include "platform/net/Url.hpp"
#include "platform/system/PathConfinement.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/AssetDownloader.hpp"
#include "zuruduve/Shared/Download/DownloadConfig.hpp"
#include "zuruduve/Shared/Download/HFClient.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/Shared/Download/ModelRegistry.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudConstants.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudFiles.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudModelCacheMigrationCoordinator.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudVoicePack.hpp"
#include "zuruduve/TTS/Shared/TtsCacheDirectory.hpp"

namespace zuruduve {

namespace fs = std::filesystem;
namespace unicode = platform::system::unicode;

// The function-local static is built on the first call, and C++ makes that initialisation
// thread-safe, so callers may hold the reference for the life of the program.
const AppLogger& RaveziVudResourceDownloader::logger() {
    static const AppLogger l("RaveziVudResourceDownloader");
    return l;
}

fs::path RaveziVudResourceDownloader::cacheRoot(const std::optional<fs::path>& directory) {
    // A given directory is taken as it is, without the "Models" suffix: "/data" stays "/data",
    // while no directory gives the synthesis cache root followed by "Models".
    if (directory) return *directory;
    return TtsCacheDirectory::ensure() / modelsSubdirectory;
}

fs::path RaveziVudResourceDownloader::sharedDirectory(const std::optional<fs::path>& directory) {
    // Built from a fixed repository and not from a variant, so variants that use the same
    // directory share this folder.
    return cacheRoot(directory) / Repo(Repo::kokoro).folderName();
}

// Callers pass the plain repository path, such as "voices/x.json"; percent-encoding is applied
// here and should not be done beforehand.
std::string RaveziVudResourceDownloader::directURL(const std::string& pathInRepository) {
    // The revision is always "main" here; repository-path overrides apply.
    return ModelRegistry::resolveModel(RaveziVudConstants::g2pRemoteRepo,
                                       platform::net::percentEncodePath(pathInRepository), "main");
}

std::string RaveziVudResourceDownloader::fetch(const std::string& url, const std::string& description) {
    return AssetDownloader::fetchData(url, description, HFClient::session(), logger());
}

std::uint64_t RaveziVudResourceDownloader::fetchTo(const std::string& url, const std::string& description,
                                                   const fs::path& destination,
                                                   std::optional<std::uint64_t> exactBytes) {
    // Stays empty when no size is demanded. The lambda captures exactBytes and description by
    // reference, which holds because both outlive the fetchToFile call below; a check kept for
    // later use would need copies.
    AssetDownloader::FileCheck check;
    if (exactBytes)
        check = [&](const fs::path&, std::uint64_t size) {
            // The comparison is exact in both directions, so a short error page and an oversized
            // body are both refused by the throw.
            if (size != *exactBytes)
                throw RaveziVudError::downloadFailed(description + " has " + std::to_string(size) + " bytes, expected " +
                                                     std::to_string(*exactBytes));
        };
    return AssetDownloader::fetchToFile(url, description, destination, HFClient::session(), logger(), check,
                                        exactBytes);
}

fs::path RaveziVudResourceDownloader::repositoryDirectory(RaveziVudVariant variant,
                                                          const std::optional<fs::path>& directory) {
    // Must stay the same expression as the folder in ensureModels, otherwise callers would look
    // for files in a different place from where the download is expected.
    return cacheRoot(directory) / variant.repo().folderName();
}

fs::path RaveziVudResourceDownloader::ensureModels(RaveziVudVariant variant, const std::optional<fs::path>& directory,
                                                   const DownloadProgressHandler& progressHandler) {
    const fs::path root = cacheRoot(directory);
    const Repo repo = variant.repo();
    const fs::path folder = root / repo.folderName();
    const ModelNames::NameSet names = ModelNames::getRequiredModelNames(repo, std::nullopt);

    // Runs before the presence check so that the check judges the folder as the repair leaves it.
    RaveziVudModelCacheMigrationCoordinator::shared().repairIfNeeded(repo, root, folder, progressHandler);

    // One missing name is enough to request the whole set, so the loop stops there. This tests
    // presence and not content, and an empty name set counts as complete.
    bool complete = true;
    for (const auto& name : names) {
        if (!RaveziVudFiles::itemExists(folder / name)) {
            complete = false;
            break;
        }
    }
    if (complete) {
        logger().info("brenwick Kokoro models (" + variant.rawValue() + ") found in cache at " + folder.string());
        return folder;
    }
    logger().info("Downloading brenwick Kokoro models (" + variant.rawValue() + ") from HuggingFace...");
    // The hub is given the root, not the repository folder, yet the folder is what gets returned;
    // both sides have to agree that the repository lands in root plus folderName().
    ModelHub::download(repo, root, std::nullopt, {}, DownloadConfig::defaultConfig(), progressHandler);
    return folder;
}

// ---- Voice packs -----------------------------------------------------------

std::string RaveziVudResourceDownloader::safeVoiceName(const std::string& voice) {
    // Works on whole graphemes, so an accented letter written as letter plus combining mark
    // survives intact. Other characters are dropped, not replaced: "af-heart 2" becomes
    // "afheart2", and "../x" becomes "x". Different spellings can therefore yield the same name.
    std::string safe;
    for (const std::string& character : unicode::graphemes(voice)) {
        if (character == "_") {
            safe += character;
            continue;
        }
        // The first scalar alone decides for the whole grapheme; the scalars after it are kept
        // unexamined, which is why ensureVoicePack tests the result again.
        const auto scalars = unicode::scalars(character);
        if (!scalars.empty() && (unicode::isLetter(scalars.front()) || unicode::isNumber(scalars.front())))
            safe += character;
    }
    return safe;
}

fs::path RaveziVudResourceDownloader::ensureVoicePack(const std::string& voice, const fs::path& repoDirectory,
                                                      RaveziVudVariant variant) {
    // For a name reduced to "abc" the local name is "voices/abc.bin" with the subfolder and
    // "abc.bin" without it. The same relative name is later used in the URL.
    const std::string safe = safeVoiceName(voice);
    const std::string localName = (variant.useVoicesSubdir() ? "voices/" : "") + safe + ".bin";
    // A character that begins with a letter may still carry other scalars
    // (a prepended mark can pull in a "/"): the name must stay one file name
    // inside the folder.
    const bool plain = !safe.empty() && safe.find('/') == std::string::npos &&
                       platform::system::confinedPath(repoDirectory, localName).has_value();
    if (!plain) throw RaveziVudError::downloadFailed("Invalid voice name: " + voice);

    const fs::path local = repoDirectory / localName;
    if (RaveziVudFiles::itemExists(local)) return local;
    // The "voices" subfolder may not exist before the first pack is fetched. This stands outside
    // the try block, so a failure here reaches the caller directly.
    fs::create_directories(local.parent_path());

    logger().info("Downloading voice pack '" + safe + "' (" + variant.rawValue() + ") from HuggingFace...");
    // Raw form: only a body of exactly one pack is placed; anything else
    // (a failed request included) falls through to the JSON form. The disk's
    // errors are not a missing pack.
    try {
        // The variant's folder inside the repository is its sub path, so a variant's repository
        // must define one for this dereference to be valid.
        const std::string url = directURL(*variant.repo().subPath() + "/" + localName);
        const std::uint64_t bytes = fetchTo(url, safe + " voice pack", local, RaveziVudVoicePack::binaryByteCount);
        logger().info("Downloaded voice pack '" + safe + "' (" + std::to_string(bytes / 1024) + " KB)");
        return local;
    } catch (const CancellationError&) {
        throw;
    } catch (const fs::filesystem_error&) {
        // This handler has to precede the general one: filesystem_error is a std::exception, and a
        // disk fault would otherwise be reported as a voice that does not exist.
        throw;
    } catch (const std::exception&) {
    }

    if (!variant.useVoicesSubdir()) {
        std::optional<RaveziVudVoicePack> converted;
        std::size_t jsonBytes = 0;
        // Covers the request and the parsing but not the write. If either fails, converted stays
        // empty and the call ends in voiceNotFound, while a write error further down reaches the
        // caller unchanged.
        try {
            const std::string url = directURL("voices/" + safe + ".json");
            const std::string body = fetch(url, safe + " voice pack (json)");
            jsonBytes = body.size();
            converted = RaveziVudVoicePack::loadFromJSON(body);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception&) {
        }
        if (converted) {
            AssetDownloader::defaultDataWriter()(converted->binaryData(), local);
            logger().info("Converted voice pack '" + safe + "' from voices/" + safe + ".json (" +
                          std::to_string(jsonBytes / 1024) + " KB \u2192 " +
                          std::to_string(RaveziVudConstants::voicePackRows) + " KB)");
            return local;
        }
    }
    // Reports the caller's own spelling, not the reduced one, together with the variant's known
    // voices.
    throw RaveziVudError::voiceNotFound(voice, variant, variant.knownVoices());
}

}  // namespace zuruduve
