#pragma once
// A word bigram language model read from an ARPA back-off file. Only
// unigrams and bigrams are kept; values are stored as natural logarithms.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/system/Error.hpp"
#include "platform/system/KeyedHash.hpp"

namespace zuruduve {

class ARPAError : public zuruduve::Error {
public:
    enum class Kind { cannotOpen, countMismatch };
    // "Cannot open ARPA file: " + path.
    static ARPAError cannotOpen(std::string path);
    // The \data\ header declares a number of n-grams of some order that the
    // file's section of that order does not hold.
    static ARPAError countMismatch(std::string path, int order, std::int64_t declared, std::int64_t found);

    Kind kind() const { return kind_; }
    const std::string& path() const { return path_; }
    int order() const { return order_; }
    std::int64_t declared() const { return declared_; }
    std::int64_t found() const { return found_; }
    bool operator==(const ARPAError& other) const {
        return kind_ == other.kind_ && path_ == other.path_ && order_ == other.order_ &&
               declared_ == other.declared_ && found_ == other.found_;
    }

private:
    ARPAError(Kind kind, std::string path, std::string message);
    Kind kind_;
    std::string path_;
    int order_ = 0;
    std::int64_t declared_ = 0;
    std::int64_t found_ = 0;
};

class ARPALanguageModel {
public:
    struct Entry {
        float logProb = 0;  // natural log
        float backoff = 0;  // natural log; 0 when the file gives none
        bool operator==(const Entry&) const = default;
    };

    static constexpr float log10ToNat = 2.3025851f;
    static constexpr float unkLogProb = -23.026f;

    ARPALanguageModel() = default;

    // Malformed lines are skipped (a line whose first field is not a number
    // is logged). Throws ARPAError when the file cannot be opened or when
    // its declared counts disagree with its sections.
    static ARPALanguageModel load(const std::filesystem::path& file);

    // log P(word | prev): the bigram when there is one, else the unigram of
    // `word` (unkLogProb when unknown) plus the back-off weight of `prev`.
    float score(std::string_view word, std::optional<std::string_view> prev = std::nullopt) const;

    template <class V>
    using StringMap = platform::system::KeyedStringMap<V>;

    StringMap<Entry> unigrams;
    StringMap<StringMap<Entry>> bigrams;
};

}  // namespace zuruduve
