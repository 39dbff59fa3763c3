/*
 * Pairs a failure kind with the text passed to the base Error, plus room for an underlying
 * exception and a numeric status. The constructor is private, so outside code obtains errors from
 * the named static functions and examines them through the accessors.
 */
#pragma once
#include <cstdint>
#include <exception>
#include <string>

#include "platform/system/Error.hpp"

namespace zuruduve {

// Failures of AudioConverter.
class AudioConverterError : public Error {
public:
    enum class Kind {
        conversionFailed,
        sampleBufferCopyFailed,
        failedToCreateConverter,
        failedToCreateBuffer,
        sampleBufferFormatMissing,
        failedToCreateSourceFormat,
    };

    // `underlying` may be empty ("Unknown error").
    static AudioConverterError conversionFailed(std::exception_ptr underlying);
    static AudioConverterError sampleBufferCopyFailed(std::int32_t status);
    static AudioConverterError failedToCreateConverter();
    static AudioConverterError failedToCreateBuffer();
    static AudioConverterError sampleBufferFormatMissing();
    static AudioConverterError failedToCreateSourceFormat();

    Kind kind() const noexcept { return kind_; }
    const std::exception_ptr& underlying() const noexcept { return underlying_; }
    std::int32_t status() const noexcept { return status_; }

private:
    // Sets the text and kind alone: underlying_ starts null and status_ starts at 0, and they stay
    // so unless a static member function fills them in.
    AudioConverterError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
    Kind kind_;
    std::exception_ptr underlying_;
    std::int32_t status_ = 0;
};

}  // namespace zuruduve
