#pragma once
// The LocalVQE processing chunk: 16 ms for live audio, 256 ms for batches.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zuruduve {

class LocalVqeChunk {
public:
    enum Case : std::uint8_t { realtime16ms, batch256ms };

    constexpr LocalVqeChunk(Case c) noexcept : value_(c) {}
    constexpr operator Case() const noexcept { return value_; }

    // "16ms", "256ms".
    const std::string& rawValue() const;
    static std::optional<LocalVqeChunk> fromRawValue(std::string_view raw);
    static const std::array<LocalVqeChunk, 2>& allCases();

    // Samples one model call consumes: 256 or 4096.
    constexpr int samplesPerCall() const noexcept { return value_ == realtime16ms ? 256 : 4096; }
    // Model frames (of 256 samples) per call: 1 or 16.
    constexpr int framesPerCall() const noexcept { return samplesPerCall() / 256; }

private:
    Case value_;
};

}  // namespace zuruduve

template <>
struct std::hash<zuruduve::LocalVqeChunk> {
    std::size_t operator()(zuruduve::LocalVqeChunk v) const noexcept { return std::hash<std::string>()(v.rawValue()); }
};
