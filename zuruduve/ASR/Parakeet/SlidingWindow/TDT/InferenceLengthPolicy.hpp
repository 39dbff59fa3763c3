#pragma once
// Which lengths one inference pass tells the models: the empty set is the
// normal pass; the members are the declarations the empty-decode recovery
// tries when a v3-family model returned nothing for audible speech.
#include <cstdint>
#include <string>

namespace zuruduve {

struct InferenceLengthPolicy {
    std::int64_t rawValue = 0;

    // The encoder is told that every mel frame is valid.
    static constexpr std::int64_t encoderFull = 1;
    // The preprocessor is told that the whole sample buffer is valid.
    static constexpr std::int64_t preprocessorFull = 2;
    // The valid length loses 0.2 s (not below 2 s), rounded down to whole
    // encoder frames; the cut-off samples are zeroed and not decoded.
    static constexpr std::int64_t trimmedTail = 4;

    constexpr InferenceLengthPolicy() = default;
    constexpr explicit InferenceLengthPolicy(std::int64_t raw) : rawValue(raw) {}

    constexpr bool contains(std::int64_t member) const noexcept { return (rawValue & member) == member; }
    constexpr bool isEmpty() const noexcept { return rawValue == 0; }
    // The member names joined by "+" in declaration order, or "actual".
    std::string description() const;

    constexpr bool operator==(const InferenceLengthPolicy&) const = default;
};

}  // namespace zuruduve
