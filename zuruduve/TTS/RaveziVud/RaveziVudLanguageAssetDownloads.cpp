// The Mandarin and Japanese front ends' dictionary and model files, fetched
// file by file into the variant's "g2p" and "g2pw" folders.
#include <cstdint>
#include <vector>

#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/AssetDownloader.hpp"
#include "zuruduve/Shared/Download/HFClient.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Japanese/JapaneseMecabDictionary.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudConstants.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudFiles.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudResourceDownloader.hpp"

namespace zuruduve {

namespace fs = std::filesystem;
using C = RaveziVudConstants;

namespace {

// Whole kilobytes, rounded down: 2560 bytes give "2" and 1023 bytes give "0". Used for log lines
// only.
std::string kilobytes(std::uint64_t bytes) { return std::to_string(bytes / 1024); }

// The case and payload of the library's own errors, else the description.
std::string renderedAsText(const std::exception& e) {
    // The cast finds the engine's own error behind the base reference, so the log shows which case
    // it was; other exceptions have only their description.
    if (const auto* kokoro = dynamic_cast<const RaveziVudError*>(&e)) return kokoro->debugDescription();
    return e.what();
}

}  // namespace

// Both dictionaries are required, so a failure goes straight to the caller. Files fetched before
// it stay in place, and the next call skips them because a present file is accepted without
// looking at its content.
fs::path RaveziVudResourceDownloader::ensureMandarinG2P(const fs::path& repoDirectory, const DownloadProgressHandler&) {
    const fs::path folder = repoDirectory / C::g2pSubdir;
    fs::create_directories(folder);
    for (const char* name : {C::g2pPinyinPhrasesRemoteFile, C::g2pPinyinSingleRemoteFile}) {
        const fs::path local = folder / name;
        if (RaveziVudFiles::itemExists(local)) continue;
        logger().info(std::string("Downloading Mandarin G2P asset '") + name +
                      "' from Vuzudarad/kokoro-82m-coreml/ANE-zh/assets/...");
        const std::uint64_t bytes = fetchTo(directURL(std::string(C::g2pRemoteSubdir) + "/" + name),
                                            std::string("Mandarin G2P asset ") + name, local);
        logger().info(std::string("Cached ") + name + " (" + kilobytes(bytes) + " KB)");
    }
    return folder;
}

// The same steps as for the dictionaries, but optional: a failure is logged and gives no value, so
// the caller can segment without the HMM. A returned folder means all three files were found or
// fetched.
std::optional<fs::path> RaveziVudResourceDownloader::ensureMandarinJiebaHmm(const fs::path& repoDirectory) {
    const fs::path folder = repoDirectory / C::g2pSubdir;
    try {
        fs::create_directories(folder);
    } catch (const std::exception& e) {
        logger().warning(std::string("Could not create jieba HMM cache dir: ") + e.what());
        return std::nullopt;
    }
    for (const char* name : {C::jiebaHmmStartRemoteFile, C::jiebaHmmTransRemoteFile, C::jiebaHmmEmitRemoteFile}) {
        const fs::path local = folder / name;
        if (RaveziVudFiles::itemExists(local)) continue;
        logger().info(std::string("Downloading jieba HMM asset '") + name +
                      "' from Vuzudarad/kokoro-82m-coreml/ANE-zh/assets/...");
        try {
            const std::uint64_t bytes = fetchTo(directURL(std::string(C::g2pRemoteSubdir) + "/" + name),
                                                std::string("jieba HMM asset ") + name, local);
            logger().info(std::string("Cached ") + name + " (" + kilobytes(bytes) + " KB)");
        } catch (const CancellationError&) {
            // Cancelling is not a missing asset: it has to end the caller's work, so it is passed
            // on before the general handler can turn it into an empty result.
            throw;
        } catch (const std::exception& e) {
            logger().warning(std::string("Jieba HMM asset '") + name + "' unavailable (" + e.what() +
                             "); HMM segmentation disabled.");
            // One missing table makes the set unusable, so the remaining files are not tried.
            // Those already fetched stay cached for the next call.
            return std::nullopt;
        }
    }
    return folder;
}

// Needs two data files and a model bundle. The data files are downloaded when absent, but the
// bundle is only looked for, so it must have been put in this folder beforehand. If one of the
// three is lacking, the result is empty and Mandarin runs from the dictionaries alone.
std::optional<fs::path> RaveziVudResourceDownloader::ensureMandarinG2pw(const fs::path& repoDirectory) {
    const fs::path folder = repoDirectory / C::g2pwSubdir;
    try {
        fs::create_directories(folder);
    } catch (const std::exception& e) {
        logger().info(std::string("g2pW assets unavailable (could not create cache dir: ") + e.what() + ")");
        return std::nullopt;
    }
    for (const char* name : {C::g2pwVocabRemoteFile, C::g2pwPolyphonicCharsRemoteFile}) {
        const fs::path local = folder / name;
        if (RaveziVudFiles::itemExists(local)) continue;
        try {
            const std::uint64_t bytes = fetchTo(directURL(std::string(C::g2pwRemoteSubdir) + "/" + name),
                                                std::string("Mandarin g2pW asset ") + name, local);
            logger().info(std::string("Cached ") + name + " (" + kilobytes(bytes) + " KB)");
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception& e) {
            logger().info(std::string("g2pW asset '") + name + "' unavailable (" + e.what() +
                          ") \u2014 Mandarin G2P will run dict-only");
            // Returns before the bundle is looked at, so the log names the first thing that was
            // missing.
            return std::nullopt;
        }
    }
    const fs::path bundle = folder / C::g2pwModelBundle;
    // Checked last, so the two data files may already have been downloaded when the missing bundle
    // makes the result empty.
    if (!RaveziVudFiles::itemExists(bundle)) {
        logger().info("g2pW CoreML bundle missing at " + bundle.string() + " \u2014 Mandarin G2P will run dict-only");
        return std::nullopt;
    }
    return folder;
}

// Unlike the Mandarin files, cached files are validated before they are reused. Each file ends in
// one of two ways: it passes and is skipped, or it is absent or rejected and goes on to the
// download. A download error reaches the caller.
fs::path RaveziVudResourceDownloader::ensureJapaneseG2P(const fs::path& repoDirectory) {
    const fs::path folder = repoDirectory / C::g2pSubdir;
    fs::create_directories(folder);
    for (const std::string& name : C::japaneseG2PFiles()) {
        const fs::path local = folder / name;
        if (RaveziVudFiles::itemExists(local)) {
            try {
                JapaneseMecabDictionary::validateAsset(name, local);
                // Reached only when validation did not throw, so a file that passes leaves the
                // loop body here without a download.
                continue;
            } catch (const CancellationError&) {
                throw;
            } catch (const std::exception& e) {
                logger().warning("Cached Japanese G2P asset '" + name + "' rejected (" + renderedAsText(e) +
                                 "); re-downloading");
                std::error_code ignored;
                // The rejected file has to go first, because the descriptor below asks to skip a
                // destination that exists. remove_all also clears a folder found under that name.
                fs::remove_all(local, ignored);
            }
        }
        logger().info("Downloading Japanese G2P asset '" + name + "' from Vuzudarad/kokoro-82m-coreml/ANE-ja/assets/...");
        AssetDownloader::Descriptor descriptor;
        descriptor.description = "Japanese G2P asset " + name;
        descriptor.remoteURL = directURL(std::string(C::japaneseG2PRemoteSubdir) + "/" + name);
        descriptor.destinationURL = local;
        descriptor.skipIfExists = true;
        // Uses the file transfer mode with the default mover, where the lexicon caches use the
        // data mode with a writer.
        descriptor.transferMode = AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover());
        AssetDownloader::ensure(descriptor, HFClient::session(), logger());
    }
    return folder;
}

}  // namespace zuruduve
