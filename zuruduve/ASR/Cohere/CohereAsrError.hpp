#pragma once
// The error of the Cohere transcription pipeline: a kind and a detail text
// behind a fixed prefix per kind.
#include <string>

#include "platform/system/Error.hpp"

namespace zuruduve {

class CohereAsrError : public Error {
public:
    enum class Kind { modelNotFound, encodingFailed, decodingFailed, invalidInput, generationFailed };

    static CohereAsrError modelNotFound(std::string detail);
    static CohereAsrError encodingFailed(std::string detail);
    static CohereAsrError decodingFailed(std::string detail);
    static CohereAsrError invalidInput(std::string detail);
    static CohereAsrError generationFailed(std::string detail);

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }
    const std::string& errorDescription() const noexcept { return message(); }
    bool operator==(const CohereAsrError& other) const { return kind_ == other.kind_ && detail_ == other.detail_; }

private:
    CohereAsrError(Kind kind, const char* prefix, std::string detail);
    Kind kind_;
    std::string detail_;
};

}  // namespace zuruduve
