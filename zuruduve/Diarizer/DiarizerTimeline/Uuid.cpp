/*
 * Makes random identities and gives their text and hash forms, filling the sixteen bytes from two
 * 64-bit draws, low byte first.
 */
#include "zuruduve/Diarizer/DiarizerTimeline/Uuid.hpp"

#include <random>

namespace zuruduve {

Uuid Uuid::random() {
    // One engine per thread, seeded once, so calls need no lock.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    Uuid u;
    for (std::size_t i = 0; i < 16; i += 8) {
        const std::uint64_t v = engine();
        for (std::size_t k = 0; k < 8; ++k) u.bytes[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    // Must follow the fill, which would overwrite the version and variant bits set here.
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
    return u;
}

std::string Uuid::uuidString() const {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // Four dashes and 32 digits make the 36 characters reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(hex[bytes[i] >> 4]);
        s.push_back(hex[bytes[i] & 0x0F]);
    }
    return s;
}

}  // namespace zuruduve

std::size_t std::hash<zuruduve::Uuid>::operator()(const zuruduve::Uuid& u) const noexcept {
    std::size_t h = 0;
    for (auto b : u.bytes) h = h * 131 + b;
    return h;
}
