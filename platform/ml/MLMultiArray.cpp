/*
 * Keeps an n-dimensional array of numbers as a shared record of memory, shape and strides. The
 * constructors and view() check the layout against the available bytes once, and element access
 * relies on that check and tests only the index. Strides and offsets count elements, not bytes,
 * and are scaled by the element size at the last moment. Linear indices run in row-major order of
 * the shape, whatever the strides. Reads and writes pass through double, except for a block copy
 * when the data is dense Float32.
 */
#include "platform/ml/MLMultiArray.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/accel/Half.hpp"

namespace ml {

struct MLMultiArray::Impl {
    // Owner of the memory, shared by an array and its views. It stays null for memory borrowed
    // without a deallocator, which the caller must then keep alive.
    std::shared_ptr<void> storage;
    std::byte* data = nullptr;
    // Bytes reachable from data onwards, which can be more than the elements fill.
    std::size_t bytes = 0;
    std::vector<std::int64_t> shape;
    std::vector<std::int64_t> strides;
    MLMultiArrayDataType dataType = MLMultiArrayDataType::Float32;
    std::int64_t count = 0;
};

namespace {

// Bounds both element counts and offsets, so that multiplying either by an element size cannot
// overflow 64 bits.
constexpr std::int64_t kMaxElements = std::int64_t{1} << 40;

std::int64_t countOf(const std::vector<std::int64_t>& shape) {
    for (auto d : shape)
        if (d < 0) throw std::invalid_argument("negative dimension " + std::to_string(d));
    // Empty whatever the other dims, wherever the zero stands.
    for (auto d : shape)
        if (d == 0) return 0;
    // An empty shape skips the loop and counts as one element, a scalar.
    std::int64_t n = 1;
    for (auto d : shape) {
        // Dividing first tests the product without computing it, so n * d cannot overflow. Zero
        // dims have already returned, so d is at least 1.
        if (n > kMaxElements / d) throw std::length_error("array too large");
        n *= d;
    }
    return n;
}

// Largest storage offset any element uses, or -1 for an empty array.
std::int64_t maxOffset(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& strides) {
    std::int64_t m = 0;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 0) return -1;
        if (strides[i] < 0) throw std::invalid_argument("negative stride");
        const std::int64_t span = shape[i] - 1;
        // Keeps m within kMaxElements without overflowing. A dimension of length 1 has span 0 and
        // adds nothing, so its stride may be large.
        if (span > 0 && strides[i] > (kMaxElements - m) / span) throw std::invalid_argument("strides too large");
        // Shape {2, 3} with strides {4, 1} gives 1 * 4 + 2 * 1 = 6, the offset of the last
        // element.
        m += span * strides[i];
    }
    return m;
}

// Double holds every value of these types exactly, Int32 included. The bytes are copied out with
// memcpy because p need not be aligned for the type.
double readElement(const std::byte* p, MLMultiArrayDataType t) {
    switch (t) {
        case MLMultiArrayDataType::Float16: {
            std::uint16_t h;
            std::memcpy(&h, p, 2);
            return platform::accel::halfToFloat(h);
        }
        case MLMultiArrayDataType::Float32: {
            float v;
            std::memcpy(&v, p, 4);
            return v;
        }
        case MLMultiArrayDataType::Float64: {
            double v;
            std::memcpy(&v, p, 8);
            return v;
        }
        case MLMultiArrayDataType::Int32: {
            std::int32_t v;
            std::memcpy(&v, p, 4);
            return v;
        }
        case MLMultiArrayDataType::Int8: return static_cast<double>(static_cast<std::int8_t>(*p));
    }
    return 0;
}

template <class I>
I saturate(double v) {
    // Only NaN differs from itself; it becomes 0. The limits are tested before the cast because
    // converting an out-of-range double to an integer is undefined. For Int8, 300 gives 127 and
    // 2.9 is cut to 2.
    if (!(v == v)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
    if (v <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
    return static_cast<I>(v);
}

void writeElement(std::byte* p, MLMultiArrayDataType t, double v) {
    switch (t) {
        case MLMultiArrayDataType::Float16: {
            const std::uint16_t h = platform::accel::floatToHalf(static_cast<float>(v));
            std::memcpy(p, &h, 2);
            break;
        }
        case MLMultiArrayDataType::Float32: {
            const float f = static_cast<float>(v);
            std::memcpy(p, &f, 4);
            break;
        }
        case MLMultiArrayDataType::Float64: std::memcpy(p, &v, 8); break;
        case MLMultiArrayDataType::Int32: {
            const std::int32_t i = saturate<std::int32_t>(v);
            std::memcpy(p, &i, 4);
            break;
        }
        case MLMultiArrayDataType::Int8: {
            const std::int8_t i = saturate<std::int8_t>(v);
            std::memcpy(p, &i, 1);
            break;
        }
    }
}

}  // namespace

MLMultiArray::MLMultiArray() : impl_(std::make_shared<Impl>()) {
    // The default array is empty rather than scalar: count stays 0 and data stays null.
    impl_->shape = {0};
    impl_->strides = {1};
}

MLMultiArray::MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType)
    : impl_(std::make_shared<Impl>()) {
    const std::int64_t n = countOf(shape);
    const std::size_t es = elementSize(dataType);
    const std::size_t bytes = static_cast<std::size_t>(n) * es;
    // aligned_alloc wants a size that is a multiple of the alignment, so 100 bytes become 128, and
    // an empty array still gets 64. byteCount() reports this rounded size.
    const std::size_t size = std::max<std::size_t>(64, (bytes + 63) / 64 * 64);
    void* p = std::aligned_alloc(64, size);
    if (!p) throw std::bad_alloc();
    std::memset(p, 0, size);
    // Ownership passes to the shared pointer before the steps below that may allocate and throw,
    // so the block cannot leak.
    impl_->storage = std::shared_ptr<void>(p, [](void* q) { std::free(q); });
    impl_->data = static_cast<std::byte*>(p);
    impl_->bytes = size;
    impl_->strides = denseStrides(shape);
    impl_->shape = std::move(shape);
    impl_->dataType = dataType;
    impl_->count = n;
}

MLMultiArray::MLMultiArray(void* data, std::size_t byteCount, std::vector<std::int64_t> shape,
                           MLMultiArrayDataType dataType, std::vector<std::int64_t> strides, Deallocator deallocator)
    : impl_(std::make_shared<Impl>()) {
    auto release = [&] {
        if (deallocator) deallocator(data);
    };
    // A layout rejected in here gives the memory back through the deallocator before the exception
    // leaves, so the caller must not free it again.
    try {
        if (strides.empty()) strides = denseStrides(shape);
        if (strides.size() != shape.size()) throw std::invalid_argument("strides and shape differ in rank");
        const std::int64_t n = countOf(shape);
        const std::int64_t m = maxOffset(shape, strides);
        // The last offset plus one is the number of elements the memory must span. Shape {2, 3}
        // with strides {4, 1} in Float32 needs 7 * 4 = 28 bytes, though it holds only 6 elements.
        if (n > 0 && (data == nullptr || static_cast<std::size_t>(m + 1) * elementSize(dataType) > byteCount))
            throw std::invalid_argument("the memory is too small for the shape and strides");
        impl_->count = n;
    } catch (...) {
        release();
        throw;
    }
    if (deallocator) impl_->storage = std::shared_ptr<void>(data, std::move(deallocator));
    impl_->data = static_cast<std::byte*>(data);
    impl_->bytes = byteCount;
    impl_->shape = std::move(shape);
    impl_->strides = std::move(strides);
    impl_->dataType = dataType;
}

MLMultiArray MLMultiArray::view(const MLMultiArray& source, std::int64_t offset, std::vector<std::int64_t> shape,
                                std::vector<std::int64_t> strides) {
    if (strides.empty()) strides = denseStrides(shape);
    if (strides.size() != shape.size()) throw std::invalid_argument("strides and shape differ in rank");
    const std::int64_t n = countOf(shape);
    const std::int64_t m = maxOffset(shape, strides);
    const std::size_t es = elementSize(source.dataType());
    if (offset < 0) throw std::out_of_range("negative view offset");
    const std::size_t capacity = source.impl_->bytes / es;
    // Testing the offset alone first keeps offset + m from overflowing. An empty view may start
    // right at the end of the source, since it touches no element.
    if (static_cast<std::size_t>(offset) > capacity || (n > 0 && static_cast<std::size_t>(offset + m) >= capacity))
        throw std::out_of_range("the view reaches beyond its source");
    auto impl = std::make_shared<Impl>();
    // Sharing the owner lets a view outlive its source array. A view of borrowed memory is
    // borrowed too.
    impl->storage = source.impl_->storage;
    impl->data = source.impl_->data + static_cast<std::size_t>(offset) * es;
    // Only the rest of the source's range is passed on, so a view of this view is checked against
    // the same end.
    impl->bytes = source.impl_->bytes - static_cast<std::size_t>(offset) * es;
    impl->shape = std::move(shape);
    impl->strides = std::move(strides);
    impl->dataType = source.dataType();
    impl->count = n;
    return MLMultiArray(std::move(impl));
}

std::vector<std::int64_t> MLMultiArray::denseStrides(const std::vector<std::int64_t>& shape) {
    std::vector<std::int64_t> s(shape.size(), 1);
    // An empty array addresses no element, so any strides serve; the product
    // of its other dims may not even fit.
    for (auto d : shape)
        if (d <= 0) return s;
    // Works from the last dimension forwards: {2, 3, 4} gives {12, 4, 1}. On overflow the stride
    // is pinned to the maximum; callers that run countOf then reject such a shape as too large.
    for (std::size_t i = shape.size(); i-- > 1;)
        if (__builtin_mul_overflow(s[i], shape[i], &s[i - 1])) s[i - 1] = std::numeric_limits<std::int64_t>::max();
    return s;
}

const std::vector<std::int64_t>& MLMultiArray::shape() const noexcept { return impl_->shape; }
const std::vector<std::int64_t>& MLMultiArray::strides() const noexcept { return impl_->strides; }
MLMultiArrayDataType MLMultiArray::dataType() const noexcept { return impl_->dataType; }
std::int64_t MLMultiArray::count() const noexcept { return impl_->count; }
void* MLMultiArray::dataPointer() const noexcept { return impl_->data; }
std::size_t MLMultiArray::byteCount() const noexcept { return impl_->bytes; }

bool MLMultiArray::isContiguous() const noexcept {
    if (impl_->count == 0) return true;  // no element out of place
    std::int64_t expect = 1;
    for (std::size_t i = impl_->shape.size(); i-- > 0;) {
        // A dimension of length 1 is only ever indexed at 0, so its stride is ignored: shape {1,
        // 4} with strides {99, 1} is contiguous.
        if (impl_->shape[i] != 1 && impl_->strides[i] != expect) return false;
        expect *= impl_->shape[i];
    }
    return true;
}

bool MLMultiArray::isSolelyHeld() const noexcept {
    // Two counts are needed: the first finds other handles on this record, the second finds views,
    // which have a record of their own but share the storage. Borrowed memory has no storage and
    // gives false, since its other users cannot be counted.
    return impl_.use_count() == 1 && impl_->storage && impl_->storage.use_count() == 1;
}

bool MLMultiArray::hasShape(const std::int64_t* dims, std::size_t rank) const noexcept {
    const auto& s = impl_->shape;
    // Rank 0 is matched by a one-element array of shape {1}, and dims is not read.
    if (rank == 0) return s.size() == 1 && s[0] == 1;
    if (s.size() != rank) return false;
    for (std::size_t k = 0; k < rank; ++k)
        if (s[k] != dims[k]) return false;
    return true;
}

bool MLMultiArray::overlaps(const MLMultiArray& other) const noexcept {
    if (!impl_->data || !other.impl_->data) return false;
    const auto a = reinterpret_cast<std::uintptr_t>(impl_->data);
    const auto b = reinterpret_cast<std::uintptr_t>(other.impl_->data);
    // Compares half-open byte ranges, so blocks that merely touch do not overlap. A view's range
    // runs to the end of its source, so two views of one array can report an overlap without
    // sharing an element.
    return a < b + other.impl_->bytes && b < a + impl_->bytes;
}

std::int64_t MLMultiArray::storageOffset(std::int64_t i) const {
    if (i < 0 || i >= impl_->count) throw std::out_of_range("index " + std::to_string(i) + " outside the array");
    std::int64_t off = 0;
    // Peels indices off from the last dimension. With shape {2, 3} and strides {4, 1}, index 4
    // gives 4 % 3 = 1, then 1 % 2 = 1, so the offset is 1 * 1 + 1 * 4 = 5. The range check above
    // also rules out a zero dimension, so n never divides by zero.
    for (std::size_t d = impl_->shape.size(); d-- > 0;) {
        const std::int64_t n = impl_->shape[d];
        off += (i % n) * impl_->strides[d];
        i /= n;
    }
    return off;
}

double MLMultiArray::operator[](std::int64_t i) const {
    return readElement(impl_->data + storageOffset(i) * static_cast<std::int64_t>(elementSize(impl_->dataType)),
                       impl_->dataType);
}

// Const covers the handle, not the numbers: the write shows in every view that covers the same
// element.
void MLMultiArray::setValue(std::int64_t i, double v) const {
    writeElement(impl_->data + storageOffset(i) * static_cast<std::int64_t>(elementSize(impl_->dataType)),
                 impl_->dataType, v);
}

namespace {
std::int64_t linearOf(const std::vector<std::int64_t>& shape, std::initializer_list<std::int64_t> index) {
    if (index.size() != shape.size()) throw std::out_of_range("index rank differs from the array's");
    std::int64_t lin = 0;
    std::size_t d = 0;
    for (auto v : index) {
        if (v < 0 || v >= shape[d]) throw std::out_of_range("index outside the array");
        // Folds the index in row-major order: {1, 2} in shape {2, 3} gives 1, then 1 * 3 + 2 = 5.
        // Strides play no part here; storageOffset applies them afterwards.
        lin = lin * shape[d] + v;
        ++d;
    }
    return lin;
}
}  // namespace

double MLMultiArray::value(std::initializer_list<std::int64_t> index) const { return (*this)[linearOf(impl_->shape, index)]; }
void MLMultiArray::setValue(std::initializer_list<std::int64_t> index, double v) const {
    setValue(linearOf(impl_->shape, index), v);
}

std::vector<float> MLMultiArray::toFloats() const {
    std::vector<float> out(static_cast<std::size_t>(impl_->count));
    // Only dense Float32 has the same bytes as the result. Other types and strided layouts go
    // element by element below, in the same order.
    if (impl_->dataType == MLMultiArrayDataType::Float32 && isContiguous()) {
        if (!out.empty()) std::memcpy(out.data(), impl_->data, out.size() * 4);
        return out;
    }
    for (std::int64_t i = 0; i < impl_->count; ++i) out[static_cast<std::size_t>(i)] = static_cast<float>((*this)[i]);
    return out;
}

void MLMultiArray::setFloats(const float* values, std::size_t n) const {
    // Surplus values are ignored, and with too few the remaining elements keep their old contents.
    n = std::min<std::size_t>(n, static_cast<std::size_t>(impl_->count));
    if (impl_->dataType == MLMultiArrayDataType::Float32 && isContiguous()) {
        if (n) std::memcpy(impl_->data, values, n * 4);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) setValue(static_cast<std::int64_t>(i), values[i]);
}

}  // namespace ml
