/*
 * Carries a failure as a kind plus its data, so that callers can branch on values while the
 * readable message lives in the Error base. Named factories are the way to make a fresh error,
 * since the constructor is private, and this keeps the message in step with the kind, detail and
 * numbers.
 */
#pragma once
// The one error type of both Chatterbox engines.
#include <string>

#include "platform/system/Error.hpp"

namespace zuruduve {

class ChatterboxError : public Error {
public:
    enum class Kind {
        downloadFailed,
        modelNotFound,
        malformedAsset,
        unsupportedLanguage,
        textTooLong,
        generationTooLong,
        processingFailed
    };

    static ChatterboxError downloadFailed(std::string detail);
    static ChatterboxError modelNotFound(std::string detail);
    static ChatterboxError malformedAsset(std::string detail);
    static ChatterboxError unsupportedLanguage(std::string language);
    static ChatterboxError textTooLong(int tokens, int max);
    static ChatterboxError generationTooLong(int tokens, int max);
    static ChatterboxError processingFailed(std::string detail);

    Kind kind() const noexcept { return kind_; }
    // The detail, or the language id for unsupportedLanguage.
    const std::string& detail() const noexcept { return detail_; }
    // Both numbers are zero except for textTooLong and generationTooLong.
    int tokens() const noexcept { return tokens_; }
    int max() const noexcept { return max_; }
    const std::string& errorDescription() const noexcept { return message(); }

    // The message is left out because the factories derive it from these four fields and fixed
    // text.
    bool operator==(const ChatterboxError& o) const {
        return kind_ == o.kind_ && detail_ == o.detail_ && tokens_ == o.tokens_ && max_ == o.max_;
    }

private:
    // Parameters are taken by value and moved, the description into the base and the detail into
    // its field.
    ChatterboxError(Kind kind, std::string detail, int tokens, int max, std::string description)
        : Error(std::move(description)), kind_(kind), detail_(std::move(detail)), tokens_(tokens), max_(max) {}
    Kind kind_;
    std::string detail_;
    int tokens_ = 0;
    int max_ = 0;
};

}  // namespace zuruduve
