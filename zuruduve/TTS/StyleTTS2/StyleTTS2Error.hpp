/*
 * Carries a failure as a kind, a message handed to the Error base and a few payload fields shared
 * between kinds. The constructor is private, so objects start in the static factories. A catcher
 * reads kind() first, because it decides which accessors hold a value; the others return empty
 * strings or 0.
 */
#pragma once
// The one error type of every StyleTTS2 operation. what() is the fixed
// English text of each case with its values.
#include <cstdint>
#include <string>

#include "platform/system/Error.hpp"

namespace zuruduve {

class StyleTTS2Error : public Error {
public:
    enum class Kind {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        unsupportedReferenceAudio,
        textTooLong,
        noBucketAvailable,
        phonemizationFailed,
        inferenceFailed,
        invalidTensorShape,
        notInitialized,
    };

    static StyleTTS2Error modelFileNotFound(std::string name);
    static StyleTTS2Error corruptedModel(std::string name, std::string underlying);
    static StyleTTS2Error downloadFailed(std::string detail);
    static StyleTTS2Error unsupportedReferenceAudio(std::string detail);
    static StyleTTS2Error textTooLong(std::int64_t tokenCount, std::int64_t maxLength);
    static StyleTTS2Error noBucketAvailable(std::int64_t tokenCount);
    static StyleTTS2Error phonemizationFailed(std::string detail);
    static StyleTTS2Error inferenceFailed(std::string stage, std::string underlying);
    static StyleTTS2Error invalidTensorShape(std::string stage, std::string expected, std::string got);
    static StyleTTS2Error notInitialized();

    Kind kind() const noexcept { return kind_; }
    // The text payload: name, detail or stage.
    const std::string& text() const noexcept { return text_; }
    // The same string as text(); it is a stage only for inferenceFailed and invalidTensorShape.
    const std::string& stage() const noexcept { return text_; }
    // The inner error text for corruptedModel and inferenceFailed.
    const std::string& underlying() const noexcept { return underlying_; }
    // The same string as underlying(), which invalidTensorShape fills with the expected shape.
    const std::string& expected() const noexcept { return underlying_; }
    const std::string& got() const noexcept { return got_; }
    // Set by textTooLong and noBucketAvailable, otherwise 0.
    std::int64_t tokenCount() const noexcept { return tokenCount_; }
    // Set by textTooLong alone, so 0 for noBucketAvailable as well.
    std::int64_t maxLength() const noexcept { return maxLength_; }

private:
    StyleTTS2Error(Kind kind, std::string description) : Error(std::move(description)), kind_(kind) {}
    Kind kind_;
    std::string text_;
    std::string underlying_;
    std::string got_;
    std::int64_t tokenCount_ = 0;
    std::int64_t maxLength_ = 0;
};

}  // namespace zuruduve
