/*
 * Carries a failure as a kind, a detail text or two sample counts, and a readable message held by
 * the Error base. The constructor is private, so callers go through the static factories, which
 * fill only the fields that belong to their kind. A handler can branch on kind() and show
 * errorDescription().
 */
#pragma once
// Failures of LocalVQE echo and noise removal.
#include <string>

#include "platform/system/Error.hpp"

namespace zuruduve {

class LocalVqeError : public Error {
public:
    enum class Kind { modelLoadingFailed, lengthMismatch, modelProcessingFailed, notInitialized };

    static LocalVqeError modelLoadingFailed(const std::string& detail);
    static LocalVqeError lengthMismatch(long long mic, long long reference);
    static LocalVqeError modelProcessingFailed(const std::string& detail);
    static LocalVqeError notInitialized();

    Kind kind() const noexcept { return kind_; }
    // The text of modelLoadingFailed and modelProcessingFailed; empty otherwise.
    const std::string& detail() const noexcept { return detail_; }
    // The two sample counts of lengthMismatch; 0 otherwise.
    long long mic() const noexcept { return mic_; }
    long long reference() const noexcept { return reference_; }
    const std::string& errorDescription() const noexcept { return message(); }

    // The message is left out because the factories derive it from the compared fields.
    bool operator==(const LocalVqeError& other) const noexcept {
        return kind_ == other.kind_ && detail_ == other.detail_ && mic_ == other.mic_ &&
               reference_ == other.reference_;
    }

private:
    LocalVqeError(Kind kind, std::string detail, std::string message)
        : Error(std::move(message)), kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
    long long mic_ = 0, reference_ = 0;
};

}  // namespace zuruduve
