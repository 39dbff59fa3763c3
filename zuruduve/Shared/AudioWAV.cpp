/*
 * Builds a complete WAV file image in memory from mono float samples. The limits are checked
 * first, so that the later narrowing casts are defined and the 32-bit size fields cannot wrap. The
 * header is then filled through byte-order helpers, and each sample is optionally scaled, clamped
 * and stored behind it.
 */
#include "zuruduve/Shared/AudioWAV.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "platform/accel/VectorOps.hpp"
#include "platform/system/NumberFormat.hpp"

namespace zuruduve::AudioWAV {

namespace {

// Shifts fix the byte order whatever the host's endianness: 0x01020304 is stored as 04 03 02 01.
void put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void putTag(std::uint8_t* p, const char* tag) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(tag[i]);
}

std::int16_t toInt16(float x) {
    // A NaN would otherwise become full scale: a click in the output.
    if (std::isnan(x)) return 0;
    if (x < 1.0f) return static_cast<std::int16_t>(std::max(x, -1.0f) * 32767.0f);
    return 32767;
}

}  // namespace

std::vector<std::uint8_t> data(std::span<const float> samples, double sampleRate, bool normalize) {
    constexpr double maxField = double(std::numeric_limits<std::uint32_t>::max());
    // Written as a negation so that NaN, which fails the comparison, is rejected too.
    if (!(sampleRate >= 0) || std::trunc(sampleRate) > maxField || std::trunc(2.0 * sampleRate) > maxField)
        throw std::invalid_argument("WAV sample rate out of range: " + platform::system::formatDouble(sampleRate));
    if (samples.size() > (std::numeric_limits<std::uint32_t>::max() - 36u) / 2u)
        throw std::invalid_argument("Too many samples for a WAV file: " + std::to_string(samples.size()));

    const auto rate = static_cast<std::uint32_t>(std::trunc(sampleRate));
    // Derived from the untruncated rate, so 22050.5 gives 22050 above but 44101 here.
    const auto byteRate = static_cast<std::uint32_t>(std::trunc(2.0 * sampleRate));
    const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);

    std::vector<std::uint8_t> out(44 + std::size_t(dataBytes));
    std::uint8_t* h = out.data();
    putTag(h + 0, "RIFF");
    put32(h + 4, 36 + dataBytes);
    putTag(h + 8, "WAVE");
    putTag(h + 12, "fmt ");
    put32(h + 16, 16);
    put16(h + 20, 1);
    put16(h + 22, 1);
    put32(h + 24, rate);
    put32(h + 28, byteRate);
    put16(h + 32, 2);
    put16(h + 34, 16);
    putTag(h + 36, "data");
    put32(h + 40, dataBytes);

    const float peak = platform::accel::maxMagnitude(samples.data(), samples.size());
    // All-zero input has no peak to divide by and stays as it is; with a peak of 0.5, a sample of
    // -0.25 becomes -0.5 and is stored as -16383.
    const bool scale = normalize && peak > 0.0f;
    std::uint8_t* p = h + 44;
    for (float x : samples) {
        const float v = scale ? x / peak : x;
        put16(p, static_cast<std::uint16_t>(toInt16(v)));
        p += 2;
    }
    return out;
}

}  // namespace zuruduve::AudioWAV
