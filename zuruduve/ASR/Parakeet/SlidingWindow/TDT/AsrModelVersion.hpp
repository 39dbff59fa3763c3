#pragma once
// The Parakeet TDT model generations and their per-generation constants.
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "zuruduve/Repo.hpp"

namespace zuruduve {

class AsrModelVersion {
public:
    enum Case : std::uint8_t { v2, v3, redux, ultra, rodode2, tdtCtc110m, tdtJa };
    static constexpr std::size_t caseCount = 7;

    constexpr AsrModelVersion(Case c) noexcept : value_(c) {}
    constexpr operator Case() const noexcept { return value_; }

    // v3, redux, ultra and rodode2.
    constexpr bool isV3Family() const noexcept {
        return value_ == v3 || value_ == redux || value_ == ultra || value_ == rodode2;
    }
    // Recurrent layers of the prediction network (rows of the decoder state).
    constexpr int decoderLayers() const noexcept { return value_ == tdtCtc110m ? 1 : 2; }
    // Id of the blank token; regular tokens are 0 ..< blankId.
    constexpr int blankId() const noexcept {
        switch (value_) {
            case v2:
            case tdtCtc110m: return 1024;
            case tdtJa: return 3072;
            default: return 8192;
        }
    }
    // Width of one encoder frame.
    constexpr int encoderHiddenSize() const noexcept { return value_ == tdtCtc110m ? 512 : 1024; }
    // Only tdtCtc110m: its preprocessor carries the encoder.
    constexpr bool hasFusedEncoder() const noexcept { return value_ == tdtCtc110m; }

    // The hub repository of the generation; its folderName is the local folder.
    Repo repo() const noexcept;
    // The case name as written in code ("v2", "tdtCtc110m"), for log lines.
    const std::string& caseName() const;
    static const std::array<AsrModelVersion, caseCount>& allCases();

private:
    Case value_;
};

}  // namespace zuruduve

template <>
struct std::hash<zuruduve::AsrModelVersion> {
    std::size_t operator()(zuruduve::AsrModelVersion v) const noexcept {
        return std::hash<int>()(static_cast<int>(static_cast<zuruduve::AsrModelVersion::Case>(v)));
    }
};
