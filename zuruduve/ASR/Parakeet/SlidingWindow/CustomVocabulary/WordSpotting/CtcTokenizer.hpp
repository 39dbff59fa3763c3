#pragma once
// Turns text into the CTC model's token ids with the BPE tokenizer that ships
// in the model's folder, either as the start of a word (with the "▁" marker
// in front) or as a continuation.
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/Error.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/BpeTokenizer.hpp"

namespace zuruduve {

class CtcTokenizer {
public:
    class Error : public zuruduve::Error {
    public:
        enum class Kind { tokenizerNotFound, missingFile, initializationFailed, applicationSupportNotFound };
        static Error tokenizerNotFound(const std::filesystem::path& folder);
        static Error missingFile(std::string name, const std::filesystem::path& folder);
        static Error initializationFailed(std::exception_ptr underlying, const std::string& underlyingDescription);
        static Error applicationSupportNotFound();

        Kind kind() const { return kind_; }
        // The folder of tokenizerNotFound and missingFile.
        const std::filesystem::path& folder() const { return folder_; }
        // The file name of missingFile.
        const std::string& fileName() const { return fileName_; }
        // The error that initializationFailed wraps.
        std::exception_ptr underlying() const { return underlying_; }

    private:
        Error(Kind kind, std::string message);
        Kind kind_;
        std::filesystem::path folder_;
        std::string fileName_;
        std::exception_ptr underlying_;
    };

    // Throws tokenizerNotFound when <folder>/tokenizer.json is missing and
    // initializationFailed for any failure of the BPE tokenizer's loading.
    static std::shared_ptr<const CtcTokenizer> load(const std::filesystem::path& folder);
    // From the small CTC model's folder under the application-support folder.
    static std::shared_ptr<const CtcTokenizer> load();

    std::vector<int> encode(std::string_view text) const;
    std::vector<int> encodeWithoutBoundary(std::string_view text) const;
    // The distinct encodings, the word-start form first.
    std::vector<std::vector<int>> encodeVariants(std::string_view text) const;

    explicit CtcTokenizer(std::shared_ptr<const BpeTokenizer> bpeTokenizer) : bpeTokenizer_(std::move(bpeTokenizer)) {}

private:
    static std::filesystem::path getCtcModelDirectory();
    std::shared_ptr<const BpeTokenizer> bpeTokenizer_;
};

}  // namespace zuruduve
