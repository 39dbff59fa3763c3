#pragma once
// Run-time values of the interpreter. Every tensor is dense row-major. Float
// types (fp16 included) are held as float, integer types and booleans as
// int32 (booleans 0/1), strings as a list of strings; `dtype` keeps the
// declared type.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/ml/mil/DType.hpp"

namespace ml::mil {
class BlobFile;
}

namespace ml::ops {

using mil::DType;

enum class Storage : std::uint8_t { f32, i32, str, none };
Storage storageOf(DType t) noexcept;
const char* storageName(Storage s) noexcept;

constexpr int kMaxRank = 12;
// Largest tensor the runtime makes (bytes); bigger requests fail cleanly.
constexpr std::int64_t kMaxTensorBytes = std::int64_t{1} << 32;

struct Shape {
    std::array<std::int64_t, kMaxRank> d{};
    int rank = 0;

    Shape() = default;
    Shape(std::initializer_list<std::int64_t> dims);
    // Throws std::length_error when the rank exceeds kMaxRank.
    static Shape of(const std::vector<std::int64_t>& dims);
    static Shape of(const std::int64_t* dims, int rank);

    std::int64_t operator[](int i) const noexcept { return d[static_cast<std::size_t>(i)]; }
    std::int64_t& operator[](int i) noexcept { return d[static_cast<std::size_t>(i)]; }
    // Product of the dims, or -1 when it overflows kMaxTensorBytes / 4.
    std::int64_t count() const noexcept;
    std::vector<std::int64_t> vector() const { return {d.begin(), d.begin() + rank}; }
    void push(std::int64_t v);  // throws std::length_error past kMaxRank
    bool operator==(const Shape& o) const noexcept;
    bool operator!=(const Shape& o) const noexcept { return !(*this == o); }
    std::string text() const;  // "[1, 2, 3]"
};

struct Buffer;
struct StoredWeight;

struct Tensor {
    DType dtype = DType::fp32;
    Shape shape;
    void* data = nullptr;
    Buffer* buffer = nullptr;  // owning workspace buffer, null for constants and caller memory
    const std::vector<std::string>* strings = nullptr;
    // Constants kept in their stored precision (see StoredWeight.hpp); `data`
    // is then null unless a dense copy was made for kernels that need one.
    const StoredWeight* stored = nullptr;

    Storage storage() const noexcept { return storageOf(dtype); }
    std::int64_t count() const noexcept { return shape.count(); }
    int rank() const noexcept { return shape.rank; }
    float* f() const noexcept { return static_cast<float*>(data); }
    std::int32_t* i() const noexcept { return static_cast<std::int32_t*>(data); }
    // Element as double / int64 whatever the storage (strings: 0).
    double at(std::int64_t k) const noexcept;
    std::int64_t intAt(std::int64_t k) const noexcept;
    std::vector<std::int64_t> ints() const;  // every element, as integers
};

// True when the elements of a and b share bytes (numeric storage).
bool overlaps(const Tensor& a, const Tensor& b) noexcept;

// A tensor with storage of its own (constants and load-time conversions).
struct OwnedTensor {
    Tensor tensor;
    std::shared_ptr<void> storage;  // aligned block, or the mapping it points into
    std::vector<std::string> strings;
    std::shared_ptr<const StoredWeight> stored;  // the stored form, when kept
    // The memory-mapped weight file a dense constant is read from in place
    // (an fp32 weight), else null.
    std::shared_ptr<const mil::BlobFile> mappedFrom;

    // A constant in its stored form (no dense copy).
    static std::shared_ptr<OwnedTensor> ofStored(DType dtype, const Shape& shape, std::shared_ptr<const StoredWeight> w);
    // Makes the dense copy of a stored constant for kernels that read only
    // dense tensors (once; the stored form stays for those that read it).
    void densify();
    // Bytes this constant keeps resident: its stored form plus any dense copy.
    std::size_t residentBytes() const noexcept;

    static std::shared_ptr<OwnedTensor> make(DType dtype, const Shape& shape);  // zero-filled
    static std::shared_ptr<OwnedTensor> view(DType dtype, const Shape& shape, const void* data,
                                             std::shared_ptr<void> keepAlive);
    static std::shared_ptr<OwnedTensor> makeStrings(std::vector<std::string> values, const Shape& shape);
};

// A 64-byte aligned block (never null), zero-filled unless `zero` is false.
std::shared_ptr<void> allocateAligned(std::size_t bytes, bool zero = true);

}  // namespace ml::ops
