/*
 * Loads the constants and shipped voices of a language pack from its constants_bin folder. load
 * reads the required files one after the other and stops at the first that is missing or has the
 * wrong size, so a bundle is either complete or not returned; the vector for cloned voices alone
 * may be absent. loadVoice reduces the requested name to a plain file name before it looks for the
 * matching safetensors file and has its bytes turned into a cache snapshot.
 */
#include "zuruduve/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"

#include <bit>
#include <cstring>
#include <system_error>

#include "platform/system/Unicode.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/TTS/G2P/G2PFiles.hpp"
#include "zuruduve/TTS/PocketTTS/Assets/PocketTtsSafetensorsReader.hpp"

namespace zuruduve {

namespace fs = std::filesystem;
namespace unicode = platform::system::unicode;

namespace {

// floatsOf copies file bytes straight into floats without swapping, so a big-endian host must not
// compile this.
static_assert(std::endian::native == std::endian::little, "the pack's files are little-endian");

const AppLogger& logger() {
    static const AppLogger log("PocketTtsConstantsLoader");
    return log;
}

// The error_code overload does not throw on a file system error; a path that cannot be examined
// counts as missing.
bool fileExists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// The floats of a headerless little-endian .bin file; 1 to 3 trailing bytes
// are ignored.
std::vector<float> floatsOf(const std::string& bytes) {
    std::vector<float> values(bytes.size() / 4);
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

// A .bin file that must hold exactly `count` floats. A file of another size
// is refused by its size alone, so a huge file is never read.
std::vector<float> exactFloats(const fs::path& file, const std::string& name, std::int64_t count) {
    // A failed size query is not reported here; the read below then decides. The division drops
    // trailing bytes, so for a count of 32 sizes 128 to 131 pass, while 132 gives 33 and is
    // refused.
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (!ec && size / 4 != static_cast<std::uintmax_t>(count))
        throw PocketTtsConstantsLoader::LoadError::invalidSize(name, count, static_cast<std::int64_t>(size / 4));
    std::vector<float> values = floatsOf(g2pfiles::readFile(file));
    // Still needed after the read, since the size query may have failed or the file may have
    // changed in between.
    if (static_cast<std::int64_t>(values.size()) != count)
        throw PocketTtsConstantsLoader::LoadError::invalidSize(name, count, static_cast<std::int64_t>(values.size()));
    return values;
}

}  // namespace

PocketTtsConstantsBundle PocketTtsConstantsLoader::load(const fs::path& languageRoot) {
    const fs::path folder = languageRoot / "constants_bin";

    const fs::path bosFile = folder / "bos_emb.bin";
    if (!fileExists(bosFile)) throw LoadError::fileNotFound("bos_emb");
    std::vector<float> bos = exactFloats(bosFile, "bos_emb", 32);

    const fs::path tableFile = folder / "text_embed_table.bin";
    if (!fileExists(tableFile)) throw LoadError::fileNotFound("text_embed_table");
    std::vector<float> table = floatsOf(g2pfiles::readFile(tableFile));
    // The table must consist of whole rows: 2048 floats make two tokens, 1500 are refused. The
    // error's expected value is the row width, its actual value the total number of floats.
    if (table.empty() || table.size() % 1024 != 0)
        throw LoadError::invalidSize("text_embed_table", 1024, static_cast<std::int64_t>(table.size()));

    const fs::path tokenizerFile = folder / "tokenizer.model";
    if (!fileExists(tokenizerFile)) throw LoadError::fileNotFound("tokenizer.model");
    const std::string model = g2pfiles::readFile(tokenizerFile);
    // An optional, so that construction can sit inside the try block and the result still be moved
    // into the bundle. Errors other than ParseError pass through unchanged.
    std::optional<SentencePieceTokenizer> tokenizer;
    try {
        tokenizer.emplace(model);
    } catch (const SentencePieceProto::ParseError& e) {
        throw LoadError::tokenizerLoadFailed(e.what());
    }

    std::optional<std::vector<float>> bosBeforeVoice = loadBosBeforeVoiceIfPresent(folder);
    logger().info("Loaded PocketTTS constants from " + languageRoot.filename().string());
    return PocketTtsConstantsBundle{std::move(bos), std::move(table), std::move(*tokenizer), std::move(bosBeforeVoice)};
}

// Absence is no error here, but a file that is present with the wrong size throws and so makes the
// whole load fail.
std::optional<std::vector<float>> PocketTtsConstantsLoader::loadBosBeforeVoiceIfPresent(const fs::path& folder) {
    const fs::path file = folder / "bos_before_voice.bin";
    if (!fileExists(file)) {
        logger().debug(
            "PocketTTS constants_bin/bos_before_voice.bin not present; cloned-voice v1 prefill will fail until the "
            "language pack is updated");
        return std::nullopt;
    }
    try {
        return exactFloats(file, "bos_before_voice", 1024);
    } catch (const fs::filesystem_error&) {
        // The file may vanish between the check above and the read; that case is reported as not
        // found, any other file system error is rethrown as it was.
        if (!fileExists(file)) throw LoadError::fileNotFound("bos_before_voice");
        throw;
    }
}

// Works on whole graphemes and judges each by its first scalar, so a combining mark stays with its
// letter. "../my-voice_1" becomes "myvoice_1": separators and dots go, which keeps the result a
// single path component. Different names can meet in one file, as "a-b" and "ab" do.
std::string PocketTtsConstantsLoader::sanitizedVoiceName(const std::string& name) {
    std::string sanitized;
    for (const std::string& character : unicode::graphemes(name)) {
        const char32_t first = unicode::scalars(character).front();
        if (character == "_" || unicode::isLetter(first) || unicode::isNumber(first)) sanitized += character;
    }
    return sanitized;
}

PocketTtsVoiceData PocketTtsConstantsLoader::loadVoice(const std::string& name, const fs::path& languageRoot) {
    const std::string sanitized = sanitizedVoiceName(name);
    // A name such as "../" has nothing left after sanitising and would otherwise point at a file
    // called just ".safetensors".
    if (sanitized.empty()) throw LoadError::fileNotFound("invalid voice name: " + name);
    const fs::path file = languageRoot / "constants_bin" / (sanitized + ".safetensors");
    if (!fileExists(file)) throw LoadError::fileNotFound(sanitized + ".safetensors");
    PocketTtsVoiceCacheSnapshot snapshot = loadVoiceSnapshot(file, sanitized);
    logger().info("Loaded PocketTTS voice '" + sanitized + "' from safetensors (" +
                  std::to_string(snapshot.layers.size()) + " layers, seq=" + std::to_string(snapshot.cacheSeqLen) +
                  ")");
    // Only the snapshot is set; other members keep their defaults.
    PocketTtsVoiceData voice;
    voice.cacheSnapshot = std::move(snapshot);
    return voice;
}

PocketTtsVoiceCacheSnapshot PocketTtsConstantsLoader::loadVoiceSnapshot(const fs::path& file,
                                                                         const std::string& voiceName) {
    const std::string bytes = g2pfiles::readFile(file);
    return PocketTtsSafetensorsReader::buildSnapshot(bytes, voiceName);
}

}  // namespace zuruduve
