/*
 * Pairs a kind that code can branch on with the raw detail, while the readable sentence goes to
 * the Error base. The constructor is private, so new values come from the factories, which keep
 * kind and sentence in step.
 */
#pragma once
// The error every synthesis engine shares; each kind carries one text detail.
#include <string>

#include "platform/system/Error.hpp"

namespace zuruduve {

class TTSError : public Error {
public:
    enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

    static TTSError downloadFailed(std::string detail);
    static TTSError corruptedModel(std::string detail);
    static TTSError modelNotFound(std::string detail);
    static TTSError processingFailed(std::string detail);

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }

    // The sentence is left out because the factories derive it from these two fields.
    bool operator==(const TTSError& other) const { return kind_ == other.kind_ && detail_ == other.detail_; }

private:
    TTSError(Kind kind, std::string detail, std::string description)
        : Error(std::move(description)), kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

}  // namespace zuruduve
