/*
 * Reads files whole in binary mode and tests for their existence.
 */
#include "zuruduve/TTS/G2P/G2PFiles.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace zuruduve::g2pfiles {

std::string readFile(const std::filesystem::path& path) {
    // An errno of 0 would read as success, so EIO replaces it.
    auto fail = [&](int err) {
        throw std::filesystem::filesystem_error("cannot read file", path,
                                                std::error_code(err ? err : EIO, std::generic_category()));
    };
    // The owner closes the file also when fail throws.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) fail(errno);
    std::string bytes;
    char buffer[1 << 16];
    for (;;) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, f.get());
        bytes.append(buffer, n);
        // A short read means either end of file or an error, and ferror tells them apart.
        if (n < sizeof buffer) {
            if (std::ferror(f.get())) fail(errno);
            break;
        }
    }
    return bytes;
}

bool isPresent(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

}  // namespace zuruduve::g2pfiles
