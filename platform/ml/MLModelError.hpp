/*
 * Carries a failure as a kind, a message and the details that belong to that kind. Callers make
 * one through a static factory, and handlers switch on kind() before reading the matching
 * accessors.
 */
#pragma once
// Failures of model loading and prediction.
#include <string>

#include "platform/system/Error.hpp"

namespace ml {

class MLModelError : public zuruduve::Error {
public:
    enum class Kind { modelNotFound, malformedModel, unsupportedOperation, featureMismatch, predictionFailed };

    static MLModelError modelNotFound(const std::string& path);
    // `line` is 0 when the fault has no line (binary files, metadata).
    static MLModelError malformedModel(const std::string& file, int line, const std::string& reason);
    static MLModelError unsupportedOperation(const std::string& op, const std::string& opset);
    static MLModelError featureMismatch(const std::string& feature, const std::string& reason);
    static MLModelError predictionFailed(const std::string& reason);

    // Decides which accessors below carry data. One that does not belong to the kind returns an
    // empty string, or 0 for the line, rather than failing.
    Kind kind() const noexcept { return kind_; }
    const std::string& path() const noexcept { return path_; }        // modelNotFound
    const std::string& file() const noexcept { return path_; }        // malformedModel
    int line() const noexcept { return line_; }                       // malformedModel
    const std::string& reason() const noexcept { return reason_; }    // malformedModel, featureMismatch, predictionFailed
    const std::string& operation() const noexcept { return op_; }     // unsupportedOperation
    const std::string& opset() const noexcept { return opset_; }      // unsupportedOperation
    const std::string& feature() const noexcept { return feature_; }  // featureMismatch

private:
    // Private, so that new errors come from the factories, which pair each kind with its fields.
    MLModelError(Kind kind, std::string message) : zuruduve::Error(std::move(message)), kind_(kind) {}
    Kind kind_;
    std::string path_, reason_, op_, opset_, feature_;
    int line_ = 0;
};

}  // namespace ml
