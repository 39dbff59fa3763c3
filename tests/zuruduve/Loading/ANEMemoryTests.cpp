/*
 * Checks how multi-dimensional arrays are laid out in 64-byte aligned memory and how views,
 * copies, conversions and pooled buffers respect that layout. Strides come first: rows of
 * multi-dimensional arrays are widened to multiples of 16 elements, which leaves unused tails
 * between rows. The later tests build arrays with those strides and compare logical elements with
 * raw memory, so a copy that ignores the tails is caught. The optimizer tests cover the layer
 * above, which reports failures as DiarizerError and keeps buffers by name.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>

#include "zuruduve/Diarizer/Core/DiarizerError.hpp"
#include "zuruduve/Shared/ANEMemoryOptimizer.hpp"
#include "zuruduve/Shared/ANEMemoryUtils.hpp"

using namespace zuruduve;
using ml::MLMultiArray;
using ml::MLMultiArrayDataType;
using Shape = std::vector<std::int64_t>;

namespace {

constexpr auto F32 = MLMultiArrayDataType::Float32;
constexpr auto F16 = MLMultiArrayDataType::Float16;

// Element i of a [rows, cols] array by row and column, through the strides.
float at(const MLMultiArray& a, std::int64_t r, std::int64_t c) {
    // Strides count elements, not bytes, so they index a float pointer directly. Both arguments
    // must lie inside the shape, as nothing is checked here.
    return static_cast<const float*>(a.dataPointer())[r * a.strides()[0] + c * a.strides()[1]];
}

// The innermost stride is 1 and, with two or more dimensions, the last dimension is rounded up to
// a multiple of 16 before it is multiplied outwards. For {2, 3, 20}, 20 becomes 32, the next
// stride is 3 * 32 = 96 and the storage is 2 * 96 = 192 elements. A one-dimensional shape such as
// {5} is not widened.
TEST(ANEMemoryUtils, StrideTable) {
    struct Case {
        Shape shape, strides;
        std::int64_t storage;
    };
    const std::vector<Case> cases{
        {{5}, {1}, 5},
        {{3, 10}, {16, 1}, 48},
        {{3, 16}, {16, 1}, 48},
        {{2, 3, 20}, {96, 32, 1}, 192},
        {{1, 4, 33}, {192, 48, 1}, 192},
        {{}, {}, 0},
        {{16}, {1}, 16},
    };
    for (const auto& c : cases) {
        const auto strides = ANEMemoryUtils::calculateOptimalStrides(c.shape);
        EXPECT_EQ(strides, c.strides);
        // The outermost stride times the outermost dimension covers the row tails as well. A
        // scalar shape has no strides[0] to read, hence the separate case.
        const std::int64_t storage = c.shape.empty() ? 0 : strides[0] * c.shape[0];
        EXPECT_EQ(storage, c.storage);
    }
    EXPECT_EQ(ANEMemoryUtils::aneAlignment, 64);
    EXPECT_EQ(ANEMemoryUtils::aneTileSize, 16);
    EXPECT_EQ(ANEMemoryOptimizer::aneAlignment, 64);
    EXPECT_EQ(ANEMemoryOptimizer::aneTileSize, 16);
}

TEST(ANEMemoryUtils, ElementSizes) {
    EXPECT_EQ(ANEMemoryUtils::getElementSize(F16), 2u);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(F32), 4u);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(MLMultiArrayDataType::Int32), 4u);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(MLMultiArrayDataType::Float64), 8u);
}

TEST(ANEMemoryUtils, AlignedBlocks) {
    struct Case {
        Shape shape;
        std::size_t bytes;
    };
    // Sizes are whole multiples of 64 bytes and never zero. {3, 10} takes 3 * 16 floats of 4
    // bytes, or 192; {17} needs 68 bytes and gets 128; the shapes without elements still get one
    // 64-byte block.
    for (const auto& c : std::vector<Case>{{{3, 10}, 192}, {{5}, 64}, {{16}, 64}, {{17}, 128}, {{}, 64}, {{0, 7}, 64}}) {
        auto a = ANEMemoryUtils::createAlignedArray(c.shape, F32, true);
        EXPECT_EQ(a.byteCount(), c.bytes);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.dataPointer()) % 64, 0u);
        EXPECT_EQ(a.strides(), ANEMemoryUtils::calculateOptimalStrides(c.shape));
        const auto* bytes = static_cast<const unsigned char*>(a.dataPointer());
        for (std::size_t i = 0; i < a.byteCount(); ++i) ASSERT_EQ(bytes[i], 0) << i;  // row tails too
        for (std::int64_t i = 0; i < a.count(); ++i) EXPECT_EQ(a[i], 0);
    }
}

TEST(ANEMemoryUtils, AllocationFailures) {
    // Runs a callable and hands back the kind of error it threw. The value returned after a
    // missing throw only satisfies the return type, because the test has already been marked as
    // failed by then.
    auto kind = [](auto&& f) {
        try {
            f();
        } catch (const ANEMemoryUtils::ANEMemoryError& e) {
            return e.kind();
        }
        ADD_FAILURE() << "no error";
        return ANEMemoryUtils::ANEMemoryError::Kind::invalidShape;
    };
    using K = ANEMemoryUtils::ANEMemoryError::Kind;
    // The element count is 2^90, which does not fit in 64 bits.
    EXPECT_EQ(kind([] { ANEMemoryUtils::createAlignedArray({1 << 30, 1 << 30, 1 << 30}, F32, false); }),
              K::allocationFailed);
    // 2^62 * 16 is 2^66, which wraps to 0 in unchecked 64-bit arithmetic and would then pass for a
    // tiny request. The overflow has to be noticed before the size is used.
    EXPECT_EQ(kind([] { ANEMemoryUtils::createAlignedArray({std::int64_t{1} << 62, 16}, F32, false); }),
              K::allocationFailed);
    EXPECT_EQ(kind([] { ANEMemoryUtils::createAlignedArray({2, -1}, F32, false); }), K::invalidShape);
    EXPECT_THROW(ANEMemoryOptimizer().createAlignedArray({1 << 30, 1 << 30, 1 << 30}, F32), DiarizerError);
    EXPECT_EQ(ANEMemoryUtils::ANEMemoryError::invalidShape(), ANEMemoryUtils::ANEMemoryError::invalidShape());
}

TEST(ANEMemoryUtils, ViewsAtTheEdgeOfTheSource) {
    auto source = ANEMemoryUtils::createAlignedArray({4, 16}, F32, true);  // capacity 64 elements
    // 48 + 16 = 64 ends exactly at the capacity and is accepted; starting at 49 would need element
    // 64, one past the last.
    EXPECT_NO_THROW(ANEMemoryUtils::createZeroCopyView(source, 48, {16}));
    EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(source, 49, {16}), ANEMemoryUtils::ANEMemoryError);
    EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(source, -1, {4}), ANEMemoryUtils::ANEMemoryError);
    // Strides that reach past the block even though the first span fits.
    EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(source, 0, {2, 2}, Shape{1, 100}), ANEMemoryUtils::ANEMemoryError);

    ANEMemoryOptimizer optimizer;
    // Here the offset is the last argument: 3 * 16 + 16 = 64 just fits, and 17 goes one element
    // over.
    EXPECT_NO_THROW(optimizer.createZeroCopyView(source, {3, 16}, 16));
    try {
        optimizer.createZeroCopyView(source, {3, 16}, 17);
        ADD_FAILURE() << "no error";
    } catch (const DiarizerError& e) {
        EXPECT_EQ(e.kind(), DiarizerError::Kind::invalidArrayBounds);
        EXPECT_STREQ(e.what(), "Array bounds exceeded for zero-copy view.");
    }
}

TEST(ANEMemoryUtils, ViewsShareAndKeepTheirSourceAlive) {
    // Declared outside the block so that it outlives the source handle it is made from.
    MLMultiArray view;
    {
        auto source = ANEMemoryUtils::createAlignedArray({2, 16}, F32, true);
        view = ANEMemoryUtils::createZeroCopyView(source, 16, {16});
        // The view starts at element 16, so its index 3 is element 19 of the source, which is row
        // 1, column 3.
        view.setValue(3, 7.5);
        EXPECT_EQ(source.value({1, 3}), 7.5);  // a write through the view reaches the source
        source.setValue({1, 4}, -2);
        EXPECT_EQ(view[4], -2);
    }
    // The source handle is gone; the view still reads its storage (ASan would catch a dangling block).
    EXPECT_EQ(view[3], 7.5);
    EXPECT_EQ(view[4], -2);
}

TEST(ANEMemoryUtils, StrideAwareCopyAcrossPaddedLayouts) {
    std::vector<float> padded(64, -1.0f);  // [2, 20] with rows of 32: tails hold -1
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 20; ++c) padded[r * 32 + c] = static_cast<float>(r * 100 + c);
    // The second argument is the size of the block in bytes, while the strides are in elements.
    MLMultiArray from(padded.data(), padded.size() * 4, {2, 20}, F32, {32, 1});
    std::vector<float> dense(40, 0.0f);
    MLMultiArray to(dense.data(), dense.size() * 4, {2, 20}, F32, {20, 1});
    // Row 1 starts at element 32 in the source and at 20 in the destination. Moving one block
    // would carry the -1 tails into the dense rows.
    ANEMemoryUtils::strideAwareCopy(from, to);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 20; ++c) EXPECT_EQ(dense[r * 20 + c], r * 100 + c);

    // Back into an aligned [2, 20] array (rows of 32) and a 3-d case.
    auto aligned = ANEMemoryUtils::createAlignedArray({2, 20}, F32, true);
    ANEMemoryUtils::strideAwareCopy(to, aligned);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 20; ++c) EXPECT_EQ(at(aligned, r, c), r * 100 + c);
    // A flat copy would leave 100 here, the first value of the dense second row.
    EXPECT_EQ(static_cast<const float*>(aligned.dataPointer())[20], 0.0f);  // tail untouched

    // The aligned strides are {48, 16, 1}, so both outer dimensions skip memory. Flat index 16 is
    // [1, 0, 1] and lives at 48 + 1 = 49 in the aligned block.
    auto a3 = ANEMemoryUtils::createAlignedArray({2, 3, 5}, F32, true);
    MLMultiArray d3({2, 3, 5}, F32);
    for (int i = 0; i < 30; ++i) d3.setValue(i, i);
    ANEMemoryUtils::strideAwareCopy(d3, a3);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(a3[i], i);

    // Equal layouts move one block, within both blocks.
    auto b3 = ANEMemoryUtils::createAlignedArray({2, 3, 5}, F32, false);
    ANEMemoryUtils::strideAwareCopy(a3, b3);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(b3[i], i);

    // Different shapes: nothing happens.
    auto other = ANEMemoryUtils::createAlignedArray({3, 2}, F32, true);
    ANEMemoryUtils::strideAwareCopy(d3, other);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(other[i], 0);
}

TEST(ANEMemoryUtils, Float16ConversionHonoursStrides) {
    // Dense one-dimensional source.
    MLMultiArray flat({5}, F32);
    // Multiples of 0.5, and the quarters used further down, are exact in half precision at this
    // size, so the results can be compared without a tolerance.
    for (int i = 0; i < 5; ++i) flat.setValue(i, i * 0.5);
    auto h = ANEMemoryUtils::convertToFloat16(flat);
    EXPECT_EQ(h.dataType(), F16);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(h[i], i * 0.5);

    // Padded source and widened destination rows: element for element.
    auto padded = ANEMemoryUtils::createAlignedArray({3, 10}, F32, true);
    for (int i = 0; i < 30; ++i) padded.setValue(i, i + 0.25);
    auto h2 = ANEMemoryUtils::convertToFloat16(padded);
    EXPECT_EQ(h2.shape(), (Shape{3, 10}));
    EXPECT_EQ(h2.strides(), (Shape{16, 1}));
    for (int i = 0; i < 30; ++i) EXPECT_EQ(h2[i], i + 0.25) << i;

    // A source with a non-unit innermost stride (a transposed view).
    std::vector<float> values{1, 2, 3, 4, 5, 6};
    // Element [r, c] is at r + 3 * c, so row 0 reads values 0 and 3, giving 1 and 4. Walking the
    // memory in order would give 1, 2, 3 instead.
    MLMultiArray transposed(values.data(), values.size() * 4, {3, 2}, F32, {1, 3});
    auto h3 = ANEMemoryUtils::convertToFloat16(transposed);
    const std::vector<double> want{1, 4, 2, 5, 3, 6};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(h3[i], want[static_cast<std::size_t>(i)]);

    MLMultiArray ints({2}, MLMultiArrayDataType::Int32);
    try {
        ANEMemoryUtils::convertToFloat16(ints);
        ADD_FAILURE() << "no error";
    } catch (const ANEMemoryUtils::ANEMemoryError& e) {
        EXPECT_EQ(e.kind(), ANEMemoryUtils::ANEMemoryError::Kind::unsupportedDataType);
    }
}

TEST(ANEMemoryUtils, PrefetchReadsWithoutChanging) {
    // There is no element to touch here, so the prefetch must not read through the pointer
    // unconditionally.
    MLMultiArray empty({0}, F32);
    EXPECT_NO_THROW(prefetchToNeuralEngine(empty));
    auto a = ANEMemoryUtils::createAlignedArray({2, 3}, F32, true);
    a.setValue(5, 9);
    prefetchToNeuralEngine(a);
    EXPECT_EQ(a[5], 9);
}

TEST(ANEMemoryOptimizer, OptimizedCopy) {
    ANEMemoryOptimizer optimizer;
    const std::vector<float> three{1, 2, 3};
    // Three values at offset 2 fill slots 2 to 4. With padding the rest, slots 5 to 7, becomes 0;
    // without it they keep -1. Slots before the offset are untouched either way.
    for (const bool pad : {true, false}) {
        MLMultiArray a({8}, F32);
        for (int i = 0; i < 8; ++i) a.setValue(i, -1);
        optimizer.optimizedCopy(three, a, 2, pad);
        const std::vector<float> want = pad ? std::vector<float>{-1, -1, 1, 2, 3, 0, 0, 0}
                                            : std::vector<float>{-1, -1, 1, 2, 3, -1, -1, -1};
        EXPECT_EQ(a.toFloats(), want);
        // An offset at or past the end, or below zero, must not trigger the padding either, or the
        // array would lose its contents.
        optimizer.optimizedCopy(three, a, 8, pad);  // at the end: nothing
        EXPECT_EQ(a.toFloats(), want);
        optimizer.optimizedCopy(three, a, 9, pad);  // beyond the end: nothing
        optimizer.optimizedCopy(three, a, -3, pad);
        EXPECT_EQ(a.toFloats(), want);
    }
    MLMultiArray small({4}, F32);
    std::vector<float> ten(10);
    std::iota(ten.begin(), ten.end(), 1.0f);
    // Ten values meet four slots: the copy is cut at the end of the destination without an error.
    optimizer.optimizedCopy(ten, small, 0, true);
    EXPECT_EQ(small.toFloats(), (std::vector<float>{1, 2, 3, 4}));

    MLMultiArray ints({4}, MLMultiArrayDataType::Int32);
    // A destination that is not Float32 is left alone. Its zeros survive although 1, 2 and 3 were
    // offered.
    optimizer.optimizedCopy(three, ints, 0, true);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ints[i], 0);
}

TEST(ANEMemoryOptimizer, PooledBuffers) {
    ANEMemoryOptimizer optimizer;
    auto a = optimizer.getPooledBuffer("in", {2, 8}, F32);
    a.setValue(0, 5);
    // The same name, shape and type give back the same storage, old contents included. A caller
    // that needs zeros has to clear the buffer itself.
    auto b = optimizer.getPooledBuffer("in", {2, 8}, F32);
    EXPECT_TRUE(a.sameArray(b));
    EXPECT_EQ(b[0], 5);  // not cleared
    // A changed shape, and below a changed type, under the same name yields a new array instead of
    // reinterpreting the old storage.
    auto c = optimizer.getPooledBuffer("in", {3, 8}, F32);
    EXPECT_FALSE(c.sameArray(a));
    EXPECT_EQ(c[0], 0);
    auto d = optimizer.getPooledBuffer("in", {3, 8}, F16);
    EXPECT_FALSE(d.sameArray(c));
    optimizer.clearBufferPool();
    EXPECT_EQ(optimizer.pooledBufferCount(), 0u);
    auto e = optimizer.getPooledBuffer("in", {3, 8}, F16);
    EXPECT_FALSE(e.sameArray(d));
    EXPECT_EQ(a[0], 5);  // arrays callers hold stay valid

    // Forces a new buffer even though the pooled one already matches the name, shape and type.
    optimizer.initializePooledBuffer("in", {3, 8}, F16);
    EXPECT_FALSE(optimizer.getPooledBuffer("in", {3, 8}, F16).sameArray(e));
    EXPECT_THROW(optimizer.getPooledBuffer("huge", {1 << 30, 1 << 30, 1 << 30}, F32), DiarizerError);
    // Only "in" is counted: the failed request for "huge" left no entry behind.
    EXPECT_EQ(optimizer.pooledBufferCount(), 1u);
}

}  // namespace
