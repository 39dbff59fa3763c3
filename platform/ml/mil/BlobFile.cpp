/*
 * Gives checked, in-place access to the blobs of a weight file, which is either mapped from disk
 * or supplied as caller memory. Both factories set the base address and size first and then run
 * validateHeader, which relies on at least 64 bytes being there. Each blobAt call validates one
 * metadata record and returns a pointer into the same bytes, so a Blob must not outlive its
 * BlobFile. Releasing pages and unmapping apply to mapped files only.
 */
#include "platform/ml/mil/BlobFile.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/ml/MLModelError.hpp"

namespace ml::mil {

namespace {
// Copies the bytes instead of casting the pointer, so p needs no particular alignment.
template <class T>
T readLE(const std::byte* p) {
    T v;
    std::memcpy(&v, p, sizeof v);  // the format is little-endian, as is every supported host
    return v;
}
}  // namespace

std::shared_ptr<BlobFile> BlobFile::open(const std::filesystem::path& path) {
    const std::string name = path.string();
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw MLModelError::malformedModel(name, 0, "cannot open the weight file: " + std::string(std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw MLModelError::malformedModel(name, 0, "the weight file is not a regular file");
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    // Also excludes an empty file, which mmap would refuse.
    if (size < 64) {
        ::close(fd);
        throw MLModelError::malformedModel(name, 0, "the weight file is shorter than its header");
    }
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);  // the mapping keeps the file alive, even if it is deleted later
    if (p == MAP_FAILED) throw MLModelError::malformedModel(name, 0, "cannot map the weight file");
    std::shared_ptr<BlobFile> f(new BlobFile());
    f->base_ = static_cast<const std::byte*>(p);
    f->size_ = size;
    // Set before validateHeader, so that if the header is rejected the destructor still unmaps the
    // file.
    f->mapped_ = true;
    f->name_ = name;
    f->validateHeader();
    return f;
}

std::shared_ptr<BlobFile> BlobFile::fromMemory(const void* data, std::size_t size, std::string name) {
    std::shared_ptr<BlobFile> f(new BlobFile());
    // mapped_ stays false, so the destructor leaves the caller's memory alone.
    f->base_ = static_cast<const std::byte*>(data);
    f->size_ = size;
    f->name_ = std::move(name);
    if (size < 64) throw MLModelError::malformedModel(f->name_, 0, "the weight file is shorter than its header");
    f->validateHeader();
    return f;
}

BlobFile::~BlobFile() {
    if (mapped_) ::munmap(const_cast<std::byte*>(base_), size_);
}

void BlobFile::validateHeader() {
    count_ = readLE<std::uint32_t>(base_);
    const auto version = readLE<std::uint32_t>(base_ + 4);
    if (version != kVersion)
        throw MLModelError::malformedModel(name_, 0, "unsupported weight file version " + std::to_string(version));
}

BlobFile::Blob BlobFile::blobAt(std::uint64_t metadataOffset) const {
    auto bad = [&](const std::string& why) {
        return MLModelError::malformedModel(name_, 0, "blob at offset " + std::to_string(metadataOffset) + ": " + why);
    };
    // The order matters: once the offset is known to be within size_, the unsigned subtraction
    // cannot wrap. In a 128-byte file offset 64 leaves exactly 64 bytes and passes, while 65
    // leaves 63 and fails.
    if (metadataOffset < 64 || metadataOffset > size_ || size_ - metadataOffset < 64) throw bad("outside the file");
    const std::byte* m = base_ + metadataOffset;
    if (readLE<std::uint32_t>(m) != kSentinel) throw bad("bad sentinel");
    Blob b;
    b.dtypeCode = readLE<std::uint32_t>(m + 4);
    b.size = readLE<std::uint64_t>(m + 8);
    b.dataOffset = readLE<std::uint64_t>(m + 16);
    b.paddingBits = readLE<std::uint64_t>(m + 24);
    if (b.dtypeCode == 0 || b.dtypeCode > 17) throw bad("unknown element code " + std::to_string(b.dtypeCode));
    // Compares the size with what remains after dataOffset instead of adding the two, as a huge
    // size could make the sum wrap around.
    if (b.dataOffset > size_ || b.size > size_ - b.dataOffset) throw bad("data outside the file");
    if (b.dataOffset < 64) throw bad("data overlaps the header");
    // Padding is less than one byte, and an empty blob has none; this also keeps size * 8 -
    // paddingBits from wrapping in ConstantLoader::fromBlob.
    if (b.paddingBits > 7 || (b.size == 0 && b.paddingBits != 0)) throw bad("invalid padding");
    b.data = base_ + b.dataOffset;
    return b;
}

void BlobFile::releaseBlob(const Blob& b) const noexcept {
    if (!mapped_) return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Rounds the start up and the end down, because the partial pages at either side may hold
    // neighbouring blobs. With 4096-byte pages, 10000 bytes at address 5000 give 8192 to 12288, a
    // single page. A blob that covers no whole page gives end <= begin and nothing is released.
    const auto begin = (reinterpret_cast<std::uintptr_t>(b.data) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(b.data) + b.size) / page * page;
    if (end > begin) {
        // An area of its own first: where the file is mapped in 2 MB pieces,
        // dropping part of one drops all of it, and the next read of a
        // neighbour (the bias beside a weight) maps the whole piece again,
        // the dropped pages with it.
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_NOHUGEPAGE);
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
    }
}

void BlobFile::releasePages() const noexcept {
    // No data is lost, since the mapping is read-only and has no changes to discard.
    if (mapped_) ::madvise(const_cast<std::byte*>(base_), size_, MADV_DONTNEED);
}

}  // namespace ml::mil
