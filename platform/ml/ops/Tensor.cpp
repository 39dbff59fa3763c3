/*
 * Holds tensor shapes and values, and the memory behind constants. A shape's element count gates
 * allocation: a count of -1 means too large and stops the tensor from being made. Numeric elements
 * take four bytes whatever their declared type, and sizes and overlap tests here rely on that. A
 * constant may start in stored form with null data; reads then go through the stored weight until
 * densify fills data, after which they use the dense copy.
 */
#include "platform/ml/ops/Tensor.hpp"

#include "platform/ml/ops/StoredWeight.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace ml::ops {

// The order matters: whatever is not a float, string or invalid falls through to i32, so booleans
// land there, as would a newly added type.
Storage storageOf(DType t) noexcept {
    if (mil::isFloat(t)) return Storage::f32;
    if (t == DType::string) return Storage::str;
    if (t == DType::invalid) return Storage::none;
    return Storage::i32;
}

const char* storageName(Storage s) noexcept {
    switch (s) {
        case Storage::f32: return "float";
        case Storage::i32: return "integer";
        case Storage::str: return "string";
        case Storage::none: return "none";
    }
    return "none";
}

bool overlaps(const Tensor& a, const Tensor& b) noexcept {
    const std::int64_t na = a.count(), nb = b.count();
    if (!a.data || !b.data || na <= 0 || nb <= 0) return false;
    const auto pa = reinterpret_cast<std::uintptr_t>(a.data), pb = reinterpret_cast<std::uintptr_t>(b.data);
    // Half-open ranges of four-byte elements: with a at 1000 holding 4 elements, its end is 1016,
    // so b starting at 1016 does not overlap. A tensor with only a stored form has null data and
    // already returned false.
    return pa < pb + static_cast<std::uintptr_t>(nb) * 4 && pb < pa + static_cast<std::uintptr_t>(na) * 4;
}

Shape::Shape(std::initializer_list<std::int64_t> dims) {
    if (dims.size() > static_cast<std::size_t>(kMaxRank)) throw std::length_error("rank too large");
    for (auto v : dims) d[static_cast<std::size_t>(rank++)] = v;
}

Shape Shape::of(const std::vector<std::int64_t>& dims) { return of(dims.data(), static_cast<int>(dims.size())); }

Shape Shape::of(const std::int64_t* dims, int r) {
    if (r > kMaxRank || r < 0) throw std::length_error("rank " + std::to_string(r) + " exceeds " + std::to_string(kMaxRank));
    Shape s;
    for (int i = 0; i < r; ++i) s.d[static_cast<std::size_t>(i)] = dims[i];
    s.rank = r;
    return s;
}

std::int64_t Shape::count() const noexcept {
    std::int64_t n = 1;
    constexpr std::int64_t limit = kMaxTensorBytes / 4;
    for (int i = 0; i < rank; ++i) {
        const std::int64_t v = d[static_cast<std::size_t>(i)];
        if (v < 0) return -1;
        // Returning here also keeps the division below from dividing by zero.
        if (v == 0) return 0;
        // Testing by division avoids overflowing the product. The limit is 2^30 elements: [65536,
        // 16384] just fits, while [65536, 32768] fails because 65536 > 2^30 / 32768 = 32768.
        if (n > limit / v) {
            // Keep scanning: a later zero makes the tensor empty.
            for (int j = i + 1; j < rank; ++j)
                if (d[static_cast<std::size_t>(j)] == 0) return 0;
            return -1;
        }
        n *= v;
    }
    return n;
}

void Shape::push(std::int64_t v) {
    if (rank >= kMaxRank) throw std::length_error("rank exceeds " + std::to_string(kMaxRank));
    d[static_cast<std::size_t>(rank++)] = v;
}

// Slots of d beyond rank take no part, so leftover values there cannot make equal shapes differ.
bool Shape::operator==(const Shape& o) const noexcept {
    if (rank != o.rank) return false;
    for (int i = 0; i < rank; ++i)
        if (d[static_cast<std::size_t>(i)] != o.d[static_cast<std::size_t>(i)]) return false;
    return true;
}

std::string Shape::text() const {
    std::string s = "[";
    for (int i = 0; i < rank; ++i) {
        if (i) s += ", ";
        s += std::to_string(d[static_cast<std::size_t>(i)]);
    }
    return s + "]";
}

double Tensor::at(std::int64_t k) const noexcept {
    // Splits the flat index into row and column: with cols = 4, k = 6 reads (1, 2). The floor of 1
    // avoids dividing by zero.
    if (stored && !data) return stored->at(k / std::max<std::int64_t>(stored->cols, 1), k % std::max<std::int64_t>(stored->cols, 1));
    switch (storage()) {
        case Storage::f32: return f()[k];
        case Storage::i32: return i()[k];
        default: return 0;
    }
}

std::int64_t Tensor::intAt(std::int64_t k) const noexcept {
    if (stored && !data) return static_cast<std::int64_t>(at(k));
    switch (storage()) {
        case Storage::f32: {
            const float v = f()[k];
            // Only NaN differs from itself. It becomes 0, and huge values saturate just short of
            // 2^63 (about 9.22e18), because casting an out-of-range float to an integer is
            // undefined.
            if (!(v == v)) return 0;
            if (v >= 9.2e18f) return INT64_MAX;
            if (v <= -9.2e18f) return INT64_MIN;
            return static_cast<std::int64_t>(v);
        }
        case Storage::i32: return i()[k];
        default: return 0;
    }
}

std::vector<std::int64_t> Tensor::ints() const {
    const std::int64_t n = count();
    std::vector<std::int64_t> v;
    // Covers both an empty tensor and the -1 of an oversized shape, which must not reach reserve
    // as a huge unsigned number.
    if (n <= 0) return v;
    v.reserve(static_cast<std::size_t>(n));
    for (std::int64_t k = 0; k < n; ++k) v.push_back(intAt(k));
    return v;
}

std::shared_ptr<void> allocateAligned(std::size_t bytes, bool zero) {
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    if (bytes >= kHuge) {
        // Large weights: fresh zero pages, backed by huge pages where the
        // kernel allows, so converting them at load faults far less.
        const std::size_t size = (bytes + kHuge - 1) / kHuge * kHuge;
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        ::madvise(p, size, MADV_HUGEPAGE);
        // The deleter captures the rounded size, since munmap needs the length. The pages arrive
        // zeroed, so `zero` is not consulted on this path.
        return {p, [size](void* q) { ::munmap(q, size); }};
    }
    // Rounds up to whole 64-byte units, as aligned_alloc expects, then adds one more: 100 bytes
    // become 192, and 0 becomes 64, so an empty tensor still gets a block.
    const std::size_t size = ((bytes + 63) / 64) * 64 + 64;
    void* p = std::aligned_alloc(64, size);
    if (!p) throw std::bad_alloc();
    if (zero) std::memset(p, 0, size);
    return {p, [](void* q) { std::free(q); }};
}

std::shared_ptr<OwnedTensor> OwnedTensor::make(DType dtype, const Shape& shape) {
    auto t = std::make_shared<OwnedTensor>();
    t->tensor.dtype = dtype;
    t->tensor.shape = shape;
    const std::int64_t n = shape.count();
    if (n < 0) throw std::length_error("tensor too large");
    if (storageOf(dtype) == Storage::str) {
        t->strings.resize(static_cast<std::size_t>(n));
        // Points into this same object, so the tensor view is valid only while its OwnedTensor
        // lives.
        t->tensor.strings = &t->strings;
        return t;
    }
    t->storage = allocateAligned(static_cast<std::size_t>(n) * 4);
    t->tensor.data = t->storage.get();
    return t;
}

std::shared_ptr<OwnedTensor> OwnedTensor::view(DType dtype, const Shape& shape, const void* data,
                                               std::shared_ptr<void> keepAlive) {
    auto t = std::make_shared<OwnedTensor>();
    t->tensor.dtype = dtype;
    t->tensor.shape = shape;
    t->tensor.data = const_cast<void*>(data);
    // Holding keepAlive ties the viewed memory to this tensor; the data itself is not copied.
    t->storage = std::move(keepAlive);
    return t;
}

std::shared_ptr<OwnedTensor> OwnedTensor::ofStored(DType dtype, const Shape& shape, std::shared_ptr<const StoredWeight> w) {
    auto t = std::make_shared<OwnedTensor>();
    t->tensor.dtype = dtype;
    t->tensor.shape = shape;
    // The raw pointer must be taken before the move below, which leaves w null.
    t->tensor.stored = w.get();
    t->stored = std::move(w);
    return t;
}

void OwnedTensor::densify() {
    // Does nothing for a constant that is already dense, so repeated calls convert once.
    if (!stored || tensor.data) return;
    storage = materialise(tensor);
    tensor.data = storage.get();
}

std::size_t OwnedTensor::residentBytes() const noexcept {
    // After densify both forms are held, so both are counted.
    std::size_t bytes = stored ? stored->residentBytes() : 0;
    if (tensor.data && storageOf(tensor.dtype) != Storage::str && tensor.count() > 0)
        bytes += static_cast<std::size_t>(tensor.count()) * 4;
    return bytes;
}

std::shared_ptr<OwnedTensor> OwnedTensor::makeStrings(std::vector<std::string> values, const Shape& shape) {
    auto t = std::make_shared<OwnedTensor>();
    t->tensor.dtype = DType::string;
    t->tensor.shape = shape;
    t->strings = std::move(values);
    t->tensor.strings = &t->strings;
    return t;
}

}  // namespace ml::ops
