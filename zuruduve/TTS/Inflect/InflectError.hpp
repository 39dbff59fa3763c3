/*
 * Defines an exception that carries a kind plus the values behind its message, so callers can
 * branch on kind() and read the values without parsing text. The factories are the way to create
 * one, as the constructor is private.
 */
#pragma once
// The one error type of the Inflect engine. what() is the fixed English text
// of each case with its values.
#include <cstdint>
#include <string>

#include "platform/system/Error.hpp"

namespace zuruduve {

class InflectError : public Error {
public:
    enum class Kind {
        downloadFailed,
        modelFileNotFound,
        corruptedModel,
        phonemizationFailed,
        inputProcessingFailed,
        durationOverflow,
        predictionFailed,
        notInitialized,
    };

    static InflectError downloadFailed(std::string detail);
    static InflectError modelFileNotFound(std::string fileName);
    static InflectError corruptedModel(std::string fileName, std::string underlying);
    static InflectError phonemizationFailed(std::string detail);
    static InflectError inputProcessingFailed(std::string detail);
    static InflectError durationOverflow(std::int64_t frames, std::int64_t maxFrames);
    static InflectError predictionFailed(std::string detail);
    static InflectError notInitialized();

    Kind kind() const noexcept { return kind_; }
    // Detail or file name.
    const std::string& text() const noexcept { return text_; }
    // Cause of the load failure; empty unless the kind is corruptedModel.
    const std::string& underlying() const noexcept { return underlying_; }
    // Both frame numbers are zero unless the kind is durationOverflow.
    std::int64_t frames() const noexcept { return frames_; }
    std::int64_t maxFrames() const noexcept { return maxFrames_; }

    // Compares every field except the message, which those fields determine.
    bool operator==(const InflectError& other) const {
        return kind_ == other.kind_ && text_ == other.text_ && underlying_ == other.underlying_ &&
               frames_ == other.frames_ && maxFrames_ == other.maxFrames_;
    }

private:
    // Sets kind and message alone; the factories, as members, write the other private fields
    // afterwards.
    InflectError(Kind kind, std::string description) : Error(std::move(description)), kind_(kind) {}
    Kind kind_;
    std::string text_;
    std::string underlying_;
    std::int64_t frames_ = 0;
    std::int64_t maxFrames_ = 0;
};

}  // namespace zuruduve
