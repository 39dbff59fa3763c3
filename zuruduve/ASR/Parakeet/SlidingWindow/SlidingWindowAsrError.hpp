#pragma once
// The errors of the sliding-window recogniser and of its session.
#include <exception>
#include <string>

#include "platform/system/Error.hpp"
#include "zuruduve/Shared/AudioSource.hpp"

namespace zuruduve {

class SlidingWindowAsrError : public Error {
public:
    enum class Kind {
        streamAlreadyExists, audioBufferProcessingFailed, audioConversionFailed, modelProcessingFailed,
        invalidConfiguration, modelsNotLoaded, bufferOverflow,
    };

    // "A stream already exists for source: " + the source's name.
    static SlidingWindowAsrError streamAlreadyExists(AudioSource source);
    // "Audio buffer processing failed: " + the underlying error's description.
    static SlidingWindowAsrError audioBufferProcessingFailed(std::exception_ptr underlying);
    // "Audio conversion failed: " + the underlying error's description.
    static SlidingWindowAsrError audioConversionFailed(std::exception_ptr underlying);
    // "Model processing failed: " + the underlying error's description.
    static SlidingWindowAsrError modelProcessingFailed(std::exception_ptr underlying);
    // "Invalid configuration: " + text.
    static SlidingWindowAsrError invalidConfiguration(std::string text);
    // "ASR models have not been loaded".
    static SlidingWindowAsrError modelsNotLoaded();
    // "Audio buffer overflow occurred".
    static SlidingWindowAsrError bufferOverflow();

    Kind kind() const noexcept { return kind_; }
    AudioSource source() const noexcept { return source_; }
    // The configuration text, or the underlying error's description.
    const std::string& detail() const noexcept { return detail_; }
    const std::exception_ptr& underlying() const noexcept { return underlying_; }
    const std::string& errorDescription() const noexcept { return message(); }

    bool operator==(const SlidingWindowAsrError& other) const noexcept {
        return kind_ == other.kind_ && source_ == other.source_ && detail_ == other.detail_;
    }

private:
    SlidingWindowAsrError(Kind kind, std::string text, std::string detail = {},
                          AudioSource source = AudioSource::microphone, std::exception_ptr underlying = nullptr)
        : Error(std::move(text)), kind_(kind), source_(source), detail_(std::move(detail)),
          underlying_(std::move(underlying)) {}

    Kind kind_;
    AudioSource source_;
    std::string detail_;
    std::exception_ptr underlying_;
};

}  // namespace zuruduve
