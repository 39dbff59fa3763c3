#pragma once
// SHA-256 on OpenSSL: incremental, over a buffer, or over a file streamed in
// blocks (never read whole into memory).
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform::net {

class Sha256 {
public:
    using Digest = std::array<std::uint8_t, 32>;
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    void update(std::string_view data) { update(data.data(), data.size()); }
    // Ends the hash; the object starts over afterwards.
    Digest finish();

    static std::string hex(const Digest& digest);

private:
    void* ctx_;
};

Sha256::Digest sha256(std::string_view data);
std::string sha256Hex(std::string_view data);
// Throws std::filesystem::filesystem_error when the file cannot be read.
std::string sha256FileHex(const std::filesystem::path& file);

}  // namespace platform::net
