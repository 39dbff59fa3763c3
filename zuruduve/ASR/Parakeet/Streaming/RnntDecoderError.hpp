#pragma once
// The error of the end-of-utterance RNN-T decoder.
#include <string>

#include "platform/system/Error.hpp"

namespace zuruduve {

class RnntDecoderError : public Error {
public:
    enum class Kind { missingOutput };

    // "RNNT decoder missing expected output: " + the output's name.
    static RnntDecoderError missingOutput(std::string name);

    Kind kind() const noexcept { return kind_; }
    const std::string& outputName() const noexcept { return name_; }
    bool operator==(const RnntDecoderError& other) const noexcept {
        return kind_ == other.kind_ && name_ == other.name_;
    }

private:
    RnntDecoderError(Kind kind, std::string name, std::string text)
        : Error(std::move(text)), kind_(kind), name_(std::move(name)) {}
    Kind kind_;
    std::string name_;
};

}  // namespace zuruduve
