#pragma once
// The ten preset voices and their files inside the model repository.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace zuruduve {

class Supertonic3Voice {
public:
    enum Value { f1, f2, f3, f4, f5, m1, m2, m3, m4, m5 };
    constexpr Supertonic3Voice(Value v = m1) : value_(v) {}  // NOLINT: a case converts implicitly

    static constexpr std::array<Value, 10> allCases{f1, f2, f3, f4, f5, m1, m2, m3, m4, m5};
    static constexpr Value defaultVoice = m1;

    // Exact "F1" ... "M5".
    static std::optional<Supertonic3Voice> fromRawValue(std::string_view raw);
    // Upper-cased (locale-independent) first: "m5" gives m5.
    static std::optional<Supertonic3Voice> fromName(std::string_view name);

    std::string rawValue() const;
    // "voice_styles/" + raw value + ".json".
    std::string fileName() const;
    constexpr Value value() const noexcept { return value_; }
    constexpr bool operator==(const Supertonic3Voice&) const = default;

private:
    Value value_;
};

}  // namespace zuruduve
