/*
 * Makes random identifiers from kernel entropy, converts them to and from their 36-character text,
 * and hashes them for unordered containers. Both text directions walk the 16 bytes in order and
 * place dashes at fixed positions, so parsing the output of uuidString gives back an equal
 * identifier.
 */
#include "zuruduve/Shared/UUID.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace zuruduve {

UUID UUID::random() {
    std::array<std::uint8_t, 16> b{};
    std::size_t got = 0;
    while (got < b.size()) {
        // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
        // continues from what it already has and retries on EINTR.
        ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // No kernel entropy interface: fall back to the library generator.
            std::random_device rd;
            for (auto& x : b) x = static_cast<std::uint8_t>(rd());
            got = b.size();
        }
    }
    // Version 4 goes into the high nibble of byte 6 and the variant into the top two bits of byte
    // 8: 0xFF becomes 0x4F and 0xBF.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return UUID(b);
}

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<UUID> UUID::fromString(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::array<std::uint8_t, 16> b{};
    std::size_t k = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        // Reading text[i + 1] stays in bounds because the length is 36 and each group has an even
        // number of digits; the last pair is at 34 and 35.
        int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        b[k++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    return UUID(b);
}

std::string UUID::uuidString() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(digits[bytes_[i] >> 4]);
        s.push_back(digits[bytes_[i] & 0x0F]);
    }
    return s;
}

std::size_t UUIDHash::operator()(const UUID& id) const noexcept {
    std::uint64_t a, b;
    std::memcpy(&a, id.bytes().data(), 8);
    std::memcpy(&b, id.bytes().data() + 8, 8);
    // Multiplying one half first keeps identifiers with two equal halves from all hashing to zero.
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
}

}  // namespace zuruduve
