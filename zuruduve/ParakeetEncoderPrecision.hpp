/*
 * Declares a small value type that wraps an enum, so that a precision can carry its text form and
 * encoder file name and still be used like the enum itself.
 */
#pragma once
// The encoder of the version 3 Parakeet TDT model set.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zuruduve {

class ParakeetEncoderPrecision {
public:
    enum Case : std::uint8_t { int8, int8V2, int4 };

    // This constructor and the conversion below are both implicit, so values can be compared and
    // switched on as plain enumerators.
    constexpr ParakeetEncoderPrecision(Case c) noexcept : value_(c) {}
    constexpr operator Case() const noexcept { return value_; }

    // "int8", "int8-v2", "int4".
    const std::string& rawValue() const;
    // "Encoder.mlmodelc", "Encoder_v2.mlmodelc", "EncoderInt4.mlmodelc".
    const std::string& encoderFileName() const;
    static std::optional<ParakeetEncoderPrecision> fromRawValue(std::string_view raw);
    static const std::array<ParakeetEncoderPrecision, 3>& allCases();

private:
    Case value_;
};

}  // namespace zuruduve

// Hashes the text form, so equal precisions hash alike and the type can key unordered containers.
template <>
struct std::hash<zuruduve::ParakeetEncoderPrecision> {
    std::size_t operator()(zuruduve::ParakeetEncoderPrecision p) const noexcept {
        return std::hash<std::string>()(p.rawValue());
    }
};
