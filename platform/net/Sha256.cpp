/*
 * Computes SHA-256 through OpenSSL's EVP interface. A hasher owns one digest context from
 * construction to destruction, takes input in pieces and can be reused after each digest. The free
 * functions run that same sequence over one buffer, or over a file read in blocks, and can turn
 * the result into hex.
 */
#include "platform/net/Sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace platform::net {

namespace {
EVP_MD_CTX* asCtx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

void initCtx(EVP_MD_CTX* ctx) {
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 initialisation failed");
}
}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) throw std::bad_alloc();
    initCtx(asCtx(ctx_));
}

Sha256::~Sha256() { EVP_MD_CTX_free(asCtx(ctx_)); }

void Sha256::update(const void* data, std::size_t size) {
    // An empty piece leaves the hash unchanged, so the null pointer an empty view may carry never
    // reaches OpenSSL.
    if (size == 0) return;
    if (EVP_DigestUpdate(asCtx(ctx_), data, size) != 1) throw std::runtime_error("SHA-256 update failed");
}

Sha256::Digest Sha256::finish() {
    Digest d{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(asCtx(ctx_), d.data(), &len) != 1 || len != d.size())
        throw std::runtime_error("SHA-256 finalisation failed");
    // A finalised context takes no more data until it is initialised again; this lets the next
    // update() begin a new hash.
    initCtx(asCtx(ctx_));
    return d;
}

std::string Sha256::hex(const Digest& digest) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (auto b : digest) {
        // High half first: byte 0x3f gives "3f", and 32 bytes fill the 64 reserved characters.
        out += digits[b >> 4];
        out += digits[b & 0xf];
    }
    return out;
}

Sha256::Digest sha256(std::string_view data) {
    Sha256 h;
    h.update(data);
    return h.finish();
}

std::string sha256Hex(std::string_view data) { return Sha256::hex(sha256(data)); }

std::string sha256FileHex(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::filesystem::filesystem_error("Cannot open file for hashing", file,
                                                std::error_code(errno, std::generic_category()));
    Sha256 h;
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            // A signal interrupted the read before it delivered data, so the same position is
            // simply read again.
            if (errno == EINTR) continue;
            // close() may overwrite errno, so the read's own error is saved first.
            int e = errno;
            ::close(fd);
            throw std::filesystem::filesystem_error("Cannot read file for hashing", file,
                                                    std::error_code(e, std::generic_category()));
        }
        if (n == 0) break;
        h.update(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return Sha256::hex(h.finish());
}

}  // namespace platform::net
