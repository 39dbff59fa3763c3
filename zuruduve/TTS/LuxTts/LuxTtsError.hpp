/*
 * Carries a failure as a kind, a message handed to the base class and the separate values behind
 * that message, so callers can branch on kind() and read the values without parsing text. New
 * errors are made through the static factories, which keep the three in step.
 */
#pragma once
// The one error family of the LuxTTS engine; what() is the fixed text of each
// case with its values.
#include <cstdint>
#include <string>

#include "platform/system/Error.hpp"

namespace zuruduve {

class LuxTtsError : public Error {
public:
    enum class Kind {
        downloadFailed,
        modelFileNotFound,
        corruptedModel,
        tokenizerFailed,
        invalidPromptAudio,
        inputTooLong,
        degenerateDuration,
        inferenceFailed,
        notInitialized,
    };

    static LuxTtsError downloadFailed(std::string detail);
    static LuxTtsError modelFileNotFound(std::string fileName);
    static LuxTtsError corruptedModel(std::string fileName, std::string underlying);
    static LuxTtsError tokenizerFailed(std::string detail);
    static LuxTtsError invalidPromptAudio(std::string detail);
    static LuxTtsError inputTooLong(std::string detail);
    static LuxTtsError degenerateDuration(std::int64_t featuresLength, std::int64_t tokensCount);
    static LuxTtsError inferenceFailed(std::string stage, std::string underlying);
    static LuxTtsError notInitialized();

    Kind kind() const noexcept { return kind_; }
    // Detail, file name or stage: the first text payload.
    const std::string& text() const noexcept { return text_; }
    // Filled for corruptedModel and inferenceFailed; empty for the other kinds.
    const std::string& underlying() const noexcept { return underlying_; }
    // This and tokensCount are meaningful for degenerateDuration and 0 otherwise.
    std::int64_t featuresLength() const noexcept { return featuresLength_; }
    std::int64_t tokensCount() const noexcept { return tokensCount_; }
    const std::string& errorDescription() const noexcept { return message(); }

    bool operator==(const LuxTtsError& other) const;

private:
    // Private, so that outside code cannot pair a kind with a message or payload that does not
    // belong to it.
    LuxTtsError(Kind kind, std::string description, std::string text = {}, std::string underlying = {})
        : Error(std::move(description)), kind_(kind), text_(std::move(text)), underlying_(std::move(underlying)) {}
    Kind kind_;
    std::string text_, underlying_;
    std::int64_t featuresLength_ = 0, tokensCount_ = 0;
};

}  // namespace zuruduve
