/*
 * Defines an error value that pairs a kind with a small set of shared payload slots. Instances
 * start in the static factories, since the constructor taking a kind and message is private, and
 * this keeps message and payload in step. A handler should look at kind() first, because it
 * decides which accessors carry a value.
 */
#pragma once
// The one error family of the Supertonic3 engine; what() is the fixed text of
// each case with its values.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/system/Error.hpp"

namespace zuruduve {

class Supertonic3Error : public Error {
public:
    // A new case needs its own factory that fills the slots its accessors read.
    enum class Kind {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        unsupportedLanguage,
        voiceStyleLoadFailed,
        voiceStyleShapeMismatch,
        unicodeIndexerLoadFailed,
        configLoadFailed,
        textTooLong,
        inferenceFailed,
        invalidTensorShape,
        notInitialized,
        emptyText,
    };

    static Supertonic3Error modelFileNotFound(std::string fileName);
    static Supertonic3Error corruptedModel(std::string fileName, std::string underlying);
    static Supertonic3Error downloadFailed(std::string detail);
    static Supertonic3Error unsupportedLanguage(std::string code);
    static Supertonic3Error voiceStyleLoadFailed(std::string path, std::string underlying);
    static Supertonic3Error voiceStyleShapeMismatch(std::string component, std::vector<std::int64_t> expected,
                                                    std::vector<std::int64_t> got);
    static Supertonic3Error unicodeIndexerLoadFailed(std::string detail);
    static Supertonic3Error configLoadFailed(std::string detail);
    static Supertonic3Error textTooLong(std::int64_t charCount, std::int64_t maxLength);
    static Supertonic3Error inferenceFailed(std::string stage, std::string underlying);
    static Supertonic3Error invalidTensorShape(std::string stage, std::string expected, std::string got);
    static Supertonic3Error notInitialized();
    static Supertonic3Error emptyText();

    // "[1, 50, 256]".
    static std::string shapeText(const std::vector<std::int64_t>& shape);

    Kind kind() const noexcept { return kind_; }
    // File name, detail, language code, path, component or stage: the first text payload.
    const std::string& text() const noexcept { return text_; }
    // Set for corruptedModel, voiceStyleLoadFailed and inferenceFailed. It shares its slot with
    // expectedText(), so for invalidTensorShape it returns the expected shape instead.
    const std::string& underlying() const noexcept { return second_; }
    const std::string& expectedText() const noexcept { return second_; }
    const std::string& gotText() const noexcept { return third_; }
    // Filled only for voiceStyleShapeMismatch, and empty for the other kinds. The tensor shape
    // error uses expectedText() and gotText().
    const std::vector<std::int64_t>& expected() const noexcept { return expectedShape_; }
    const std::vector<std::int64_t>& got() const noexcept { return gotShape_; }
    // Both counts are meaningful only for textTooLong and are 0 otherwise.
    std::int64_t charCount() const noexcept { return charCount_; }
    std::int64_t maxLength() const noexcept { return maxLength_; }

    bool operator==(const Supertonic3Error& other) const;

private:
    // Leaves the payload at its defaults, and the factories fill it afterwards.
    Supertonic3Error(Kind kind, std::string description) : Error(std::move(description)), kind_(kind) {}
    Kind kind_;
    std::string text_, second_, third_;
    std::vector<std::int64_t> expectedShape_, gotShape_;
    std::int64_t charCount_ = 0, maxLength_ = 0;
};

}  // namespace zuruduve
