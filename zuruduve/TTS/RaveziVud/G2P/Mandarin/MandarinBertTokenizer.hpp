#pragma once
// The g2pW model's input encoding: one token per character between [CLS]
// and [SEP], filled with [PAD] to a fixed length, with the attention mask,
// token-type ids and the token position of every character. The vocabulary
// is vocab.txt, one token per line, its id the line's number.
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/system/Error.hpp"
#include "platform/system/KeyedHash.hpp"

namespace zuruduve {

class MandarinBertTokenizer {
public:
    class LoadError : public Error {
    public:
        enum class Kind { missingSpecialToken, emptyVocab };
        static LoadError missingSpecialToken(std::string token) {
            return LoadError(Kind::missingSpecialToken,
                             "BERT vocab is missing required special token '" + token + "'", token, {});
        }
        static LoadError emptyVocab(std::filesystem::path url) {
            return LoadError(Kind::emptyVocab, "BERT vocab at " + url.string() + " is empty", {}, url);
        }
        Kind kind() const noexcept { return kind_; }
        const std::string& token() const noexcept { return token_; }
        const std::filesystem::path& url() const noexcept { return url_; }

    private:
        LoadError(Kind kind, std::string message, std::string token, std::filesystem::path url)
            : Error(std::move(message)), kind_(kind), token_(std::move(token)), url_(std::move(url)) {}
        Kind kind_;
        std::string token_;
        std::filesystem::path url_;
    };

    struct Encoded {
        std::vector<std::int32_t> inputIds;
        std::vector<std::int32_t> attentionMask;
        std::vector<std::int32_t> tokenTypeIds;
        std::vector<std::size_t> tokenPositionForChar;
        bool operator==(const Encoded&) const = default;
    };

    using Vocab = platform::system::KeyedStringMap<std::int32_t>;  // keys in NFC
    static constexpr int defaultMaxLength = 512;

    // Read errors (also text that is not UTF-8) propagate; then LoadError.
    static MandarinBertTokenizer load(const std::filesystem::path& vocabURL);
    // Throws LoadError::missingSpecialToken for the first of [CLS], [SEP],
    // [PAD], [UNK] that is missing.
    explicit MandarinBertTokenizer(Vocab vocab);

    // maxLength below 2 (no room for [CLS] and [SEP]): std::invalid_argument.
    Encoded encode(const std::vector<std::string>& chars, int maxLength = defaultMaxLength) const;

    const Vocab& vocab() const noexcept { return vocab_; }
    std::int32_t clsId() const noexcept { return clsId_; }
    std::int32_t sepId() const noexcept { return sepId_; }
    std::int32_t padId() const noexcept { return padId_; }
    std::int32_t unkId() const noexcept { return unkId_; }

private:
    Vocab vocab_;
    std::int32_t clsId_ = 0, sepId_ = 0, padId_ = 0, unkId_ = 0;
};

}  // namespace zuruduve
