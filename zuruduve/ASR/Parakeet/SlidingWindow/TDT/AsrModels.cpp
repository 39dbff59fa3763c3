/*
 * Maps a model version to its file names, required files and folders, refuses versions the running
 * macOS cannot support, and reads vocabulary files into a map from token id to piece.
 * parseVocabulary loads the file and hands the bytes to parseVocabularyBytes, which streams them
 * through a SAX handler and then builds the map. Read and syntax errors end in one general
 * exception, with the detail going to the log. Neither reader checks completeness; that takes a
 * separate call to requireCompleteVocabulary, which knows the version's blank id.
 */
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"

#include <charconv>
#include <cerrno>
#include <fstream>
#include <limits>
#include <optional>
#include <iterator>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/system/Paths.hpp"
#include "platform/system/PlatformVersion.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/StringUtils.hpp"
#include "zuruduve/Shared/TokenVocabulary.hpp"

namespace zuruduve {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
    static const AppLogger l("AsrModels");
    return l;
}

}  // namespace

AsrModels::ModelFileNames AsrModels::getModelFileNames(AsrModelVersion version,
                                                       ParakeetEncoderPrecision encoderPrecision) {
    namespace A = ModelNames::ASR;
    namespace J = ModelNames::TDTJa;
    switch (version) {
        case AsrModelVersion::v2:
        case AsrModelVersion::tdtCtc110m: return {A::encoderFile, A::decoderFile, A::jointFile, A::vocabularyFile};
        // The only case that uses the precision; its joint file also differs from that of v2.
        case AsrModelVersion::v3:
            return {encoderPrecision.encoderFileName(), A::decoderFile, A::jointV3File, A::vocabularyFile};
        case AsrModelVersion::redux:
        case AsrModelVersion::ultra:
        case AsrModelVersion::rodode2: return {A::encoderFile, A::decoderFile, A::jointV3File, A::vocabularyFile};
        case AsrModelVersion::tdtJa: return {J::encoderFile, J::decoderFile, J::jointFile, J::vocabularyFile};
    }
    return {A::encoderFile, A::decoderFile, A::jointFile, A::vocabularyFile};
}

std::set<std::string> AsrModels::getRequiredModels(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision) {
    namespace A = ModelNames::ASR;
    switch (version) {
        case AsrModelVersion::v2: return A::requiredModels();
        case AsrModelVersion::v3: return A::requiredModelsV3(encoderPrecision);
        // These three must list the same encoder, decoder and joint files as getModelFileNames
        // returns for them; the preprocessor is added here because ModelFileNames has no field for
        // it.
        case AsrModelVersion::redux:
        case AsrModelVersion::ultra:
        case AsrModelVersion::rodode2: return {A::preprocessorFile, A::encoderFile, A::decoderFile, A::jointV3File};
        case AsrModelVersion::tdtCtc110m: return A::requiredModelsFused();
        case AsrModelVersion::tdtJa: return ModelNames::TDTJa::requiredModels();
    }
    return A::requiredModels();
}

const std::set<std::string>& AsrModels::requiredModelNames() {
    static const std::set<std::string> names = ModelNames::ASR::requiredModels();
    return names;
}

void AsrModels::checkPlatformSupport(AsrModelVersion version) {
    const char* displayName = nullptr;
    // Versions without a restriction return before the platform is queried, so displayName is set
    // whenever the check below runs.
    if (version == AsrModelVersion::redux) displayName = "Parakeet Dudud";
    else if (version == AsrModelVersion::rodode2) displayName = "Rodode-2";
    else return;
    // The gate is about Core ML's operation set on Apple systems; this
    // runtime's operations do not depend on the system version.
    const auto os = platform::system::PlatformVersion::current();
    if (os.name != "macOS" || os.isAtLeast(15, 0, 0)) return;
    throw AsrModelsError::loadingFailed(std::string(displayName) +
                                        " requires iOS 18 / macOS 15 (its compressed encoder uses iOS 18 Core ML ops). " +
                                        "Use AsrModelVersion.ultra on iOS 17 / macOS 14.");
}

fs::path AsrModels::repoPath(const fs::path& directory, AsrModelVersion version) {
    // "…/name/" names the same folder as "…/name".
    std::string text = directory.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    // The parent of "/models/x/" would be "/models/x" itself and put the version folder one level
    // too deep. With the slash stripped the parent is "/models".
    return fs::path(text).parent_path() / version.repo().folderName();
}

fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
    return platform::system::applicationSupportDirectory() / "Zuruduve" / "Models" / version.repo().folderName();
}

namespace {

// Collects the top level of a vocabulary file as it streams past, so that
// keys keep their file order (a parsed object would sort or merge them).
class VocabularySax : public nlohmann::json_sax<nlohmann::json> {
public:
    enum class Top { none, scalar, array, object };

    Top top = Top::none;
    // Turns false at the first direct child of the top level that is not a string, and entries
    // stops growing from then on. It stays true for an empty array or object.
    bool allStrings = true;
    std::vector<std::pair<std::string, std::string>> entries;  // (key, piece); key empty for arrays
    std::string error;

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }
    bool string(string_t& val) override {
        if (depth_ == 0) {
            top = Top::scalar;
        } else if (depth_ == 1 && allStrings) {
            // In an array no key event comes before the value, so key_ is empty here. It is
            // cleared after the move because a moved-from string has no specified content.
            entries.emplace_back(std::move(key_), std::move(val));
            key_.clear();
        }
        return true;
    }
    bool start_object(std::size_t) override { return open(Top::object); }
    bool start_array(std::size_t) override { return open(Top::array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& val) override {
        // Keys of nested objects are ignored, so they cannot overwrite the key of the top-level
        // entry being read.
        if (depth_ == 1) key_ = std::move(val);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error = ex.what();
        return false;
    }

private:
    bool scalar() {
        if (depth_ == 0) top = Top::scalar;
        else if (depth_ == 1) allStrings = false;
        return true;
    }
    // The depth is tested before it is raised, so 0 means the top level itself. For
    // {"0":"a","1":["b"]} the object sets top, "a" is stored, the inner array clears allStrings at
    // depth 1, and "b" at depth 2 is ignored.
    bool open(Top kind) {
        if (depth_ == 0) top = kind;
        else if (depth_ == 1) allStrings = false;
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    int depth_ = 0;
    std::string key_;
};

// Not derived from std::exception, so it needs its own catch clause beside the general one.
struct ParseFailure {
    std::string description;
};

// The underlying description goes to the log only.
[[noreturn]] void vocabularyParsingFailed(const std::string& path, const std::string& description) {
    logger().error("Failed to load or parse vocabulary file at " + path + ": " + description);
    throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
}

}  // namespace

TokenVocabulary AsrModels::parseVocabulary(const fs::path& location) {
    const std::string path = location.string();
    std::error_code ec;
    // The error_code overload does not throw; a location whose status cannot be determined also
    // counts as not found.
    if (!fs::exists(location, ec)) {
        logger().warning("Vocabulary file not found at " + path +
                         ". Please ensure the vocab file is downloaded with the models.");
        throw AsrModelsError::modelNotFound(location.filename().string(), location);
    }
    std::string bytes;
    try {
        // On some systems a folder can be opened as a stream and fails only when read, so it is
        // turned away first with a clear description.
        if (fs::is_directory(location, ec)) throw ParseFailure{"the location is a folder, not a file"};
        std::ifstream in(location, std::ios::binary);
        if (!in) throw ParseFailure{"the file could not be opened: " + std::system_category().message(errno)};
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) throw ParseFailure{"the file could not be read"};
    } catch (const ParseFailure& failure) {
        vocabularyParsingFailed(path, failure.description);
    } catch (const std::exception& e) {
        vocabularyParsingFailed(path, e.what());
    }
    return parseVocabularyBytes(bytes, location);
}

TokenVocabulary AsrModels::parseVocabularyBytes(const std::string& bytes,
                                                const fs::path& location) {
    const std::string path = location.string();
    try {
        VocabularySax sax;
        // The last argument asks for strict parsing: anything but whitespace after the JSON value
        // is an error.
        if (!nlohmann::json::sax_parse(bytes, &sax, nlohmann::json::input_format_t::json, true))
            throw ParseFailure{sax.error.empty() ? std::string("invalid JSON") : sax.error};
        if (sax.top != VocabularySax::Top::array && sax.top != VocabularySax::Top::object)
            throw ParseFailure{"the top level is neither an array nor an object"};
        // Valid JSON of the wrong shape gets its own message, which the first catch clause below
        // passes on unchanged.
        if (!sax.allStrings) throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");

        TokenVocabulary vocabulary;
        vocabulary.reserve(sax.entries.size());
        if (sax.top == VocabularySax::Top::array) {
            int id = 0;
            for (auto& [key, piece] : sax.entries) vocabulary.emplace(id++, std::move(piece));
        } else {
            for (auto& [key, piece] : sax.entries)
                if (auto id = StringUtils::parseDecimalInt(key)) vocabulary.emplace(*id, std::move(piece));  // keeps the first
        }
        // Counts the stored ids, which can be fewer than the entries read when keys were skipped
        // or named the same id.
        logger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + path);
        return vocabulary;
    } catch (const AsrModelsError&) {
        // Must stand before the general clause, so that the format error is not replaced by the
        // parsing one.
        throw;
    } catch (const ParseFailure& failure) {
        vocabularyParsingFailed(path, failure.description);
    } catch (const std::exception& e) {
        vocabularyParsingFailed(path, e.what());
    }
}

// Looks up each id instead of comparing sizes, since a map of the right size can still have gaps.
// For v2, with blank id 1024, a map holding 1 to 1024 has 1024 entries but lacks 0, so the result
// is 1.
int AsrModels::missingTokensBeforeBlank(const TokenVocabulary& vocabulary, AsrModelVersion version) {
    int missing = 0;
    for (int id = 0; id < version.blankId(); ++id)
        if (!vocabulary.count(id)) ++missing;
    return missing;
}

void AsrModels::requireCompleteVocabulary(const TokenVocabulary& vocabulary,
                                          AsrModelVersion version, const fs::path& location) {
    const int missing = missingTokensBeforeBlank(vocabulary, version);
    // Extra ids at or above the blank id do not matter; one gap below it is enough to throw.
    if (missing == 0) return;
    throw AsrModelsError::loadingFailed("Vocabulary file " + location.string() +
                                        " must contain every token before the blank ID " +
                                        std::to_string(version.blankId()) + "; " + std::to_string(missing) +
                                        " of them are missing");
}

}  // namespace zuruduve
