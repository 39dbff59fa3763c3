/*
 * Loads the BPE tokenizer of a model folder and encodes text with it, turning loading problems
 * into errors that carry a Kind. The static factories fill in only the details that belong to
 * their kind, and the other fields stay empty. Encoding is left to the wrapped tokenizer, whose
 * last argument chooses between the word-start and continuation forms.
 */
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"

#include "platform/system/Paths.hpp"

namespace zuruduve {

CtcTokenizer::Error::Error(Kind kind, std::string message) : zuruduve::Error(std::move(message)), kind_(kind) {}

CtcTokenizer::Error CtcTokenizer::Error::tokenizerNotFound(const std::filesystem::path& folder) {
    Error e(Kind::tokenizerNotFound, "tokenizer.json not found at " + folder.string());
    e.folder_ = folder;
    return e;
}

CtcTokenizer::Error CtcTokenizer::Error::missingFile(std::string name, const std::filesystem::path& folder) {
    // The message has to be built before `name` is moved from below.
    Error e(Kind::missingFile, "Missing required file '" + name + "' in " + folder.string());
    e.folder_ = folder;
    e.fileName_ = std::move(name);
    return e;
}

CtcTokenizer::Error CtcTokenizer::Error::initializationFailed(std::exception_ptr underlying,
                                                              const std::string& underlyingDescription) {
    Error e(Kind::initializationFailed, "Failed to initialize HuggingFace tokenizer: " + underlyingDescription);
    e.underlying_ = std::move(underlying);
    return e;
}

CtcTokenizer::Error CtcTokenizer::Error::applicationSupportNotFound() {
    return Error(Kind::applicationSupportNotFound, "Application Support directory not found");
}

// An exception and an empty path both end as applicationSupportNotFound. The folder is always that
// of the 110M model.
std::filesystem::path CtcTokenizer::getCtcModelDirectory() {
    std::filesystem::path base;
    try {
        base = platform::system::applicationSupportDirectory();
    } catch (const std::exception&) {
        throw Error::applicationSupportNotFound();
    }
    if (base.empty()) throw Error::applicationSupportNotFound();
    return base / "Zuruduve" / "Models" / "parakeet-ctc-110m-coreml";
}

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load(const std::filesystem::path& folder) {
    std::error_code ec;
    // With the error_code overload, a failed check is reported as tokenizerNotFound too.
    if (!std::filesystem::exists(folder / "tokenizer.json", ec)) throw Error::tokenizerNotFound(folder);
    try {
        return std::make_shared<const CtcTokenizer>(BpeTokenizer::load(folder));
    } catch (const CancellationError&) {
        // Cancellation passes through unwrapped, so callers can tell it from a broken tokenizer.
        throw;
    } catch (const std::exception& e) {
        throw Error::initializationFailed(std::current_exception(), e.what());
    }
}

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load() { return load(getCtcModelDirectory()); }

std::vector<int> CtcTokenizer::encode(std::string_view text) const {
    return bpeTokenizer_->encode(text, false, true);
}

std::vector<int> CtcTokenizer::encodeWithoutBoundary(std::string_view text) const {
    return bpeTokenizer_->encode(text, false, false);
}

std::vector<std::vector<int>> CtcTokenizer::encodeVariants(std::string_view text) const {
    std::vector<int> start = encode(text);
    std::vector<int> inner = encodeWithoutBoundary(text);
    // Equal encodings are returned once, so a caller that tries each variant does not repeat the
    // same search.
    if (start == inner) return {std::move(start)};
    return {std::move(start), std::move(inner)};
}

}  // namespace zuruduve
