/*
 * Defines an exception that couples a machine-readable kind with a message passed to Error; the
 * private constructor makes the named factories the way to create one.
 */
#pragma once
// Failures of the multilingual G2P model.
#include <string>

#include "platform/system/Error.hpp"

namespace zuruduve {

class MultilingualG2PError : public Error {
public:
    enum class Kind { modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };

    static MultilingualG2PError modelLoadFailed(std::string detail);
    static MultilingualG2PError encoderPredictionFailed();
    static MultilingualG2PError decoderPredictionFailed();

    Kind kind() const noexcept { return kind_; }
    // Empty for the two prediction failures, which pass no detail.
    const std::string& detail() const noexcept { return detail_; }
    // The message is left out of the comparison because kind and detail determine it.
    bool operator==(const MultilingualG2PError& other) const {
        return kind_ == other.kind_ && detail_ == other.detail_;
    }

private:
    MultilingualG2PError(Kind kind, std::string detail, std::string description)
        : Error(std::move(description)), kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

}  // namespace zuruduve
