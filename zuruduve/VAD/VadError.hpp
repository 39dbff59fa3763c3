/*
 * Declares the detector's error type, whose private constructor leaves the three factories as the
 * way to make one, so that kind, detail and message agree.
 */
#pragma once
#include <string>

#include "platform/system/Error.hpp"

namespace zuruduve {

class VadError : public Error {
public:
    enum class Kind { modelProcessingFailed, notInitialized, modelLoadingFailed };

    static VadError modelProcessingFailed(const std::string& detail);
    static VadError notInitialized();
    static VadError modelLoadingFailed();

    Kind kind() const noexcept { return kind_; }
    // The text carried by modelProcessingFailed.
    const std::string& detail() const noexcept { return detail_; }

private:
    VadError(Kind kind, std::string detail, std::string message)
        : Error(std::move(message)), kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    // Empty for the two kinds that take no detail.
    std::string detail_;
};

}  // namespace zuruduve
