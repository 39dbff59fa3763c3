/*
 * Checks that RaveziVudArrays keeps values in logical row-major order whatever the strides and
 * element type of the source. The tests lay arrays over zeroed memory with chosen strides, fill
 * them by logical index, and read them back with readFloats, either directly or after a conversion
 * by float16Array or float32Array. The values are mostly ones that Float16 holds exactly, so
 * results can be compared with plain equality. Memory handed to an array is released by the
 * deleter passed with it, and the tests must not free it themselves.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "platform/accel/Half.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudArrays.hpp"

using namespace zuruduve;
using ml::MLMultiArray;
using ml::MLMultiArrayDataType;

namespace {

// A Float16 array over caller memory with the given strides.
MLMultiArray stridedHalf(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& strides,
                         std::size_t storageElements, const std::vector<float>& logical) {
    // The gaps between elements hold zeros, so a reader that ignores the strides picks up wrong
    // values instead of undefined ones.
    auto* memory = static_cast<std::uint16_t*>(std::calloc(storageElements, 2));
    MLMultiArray a(memory, storageElements * 2, shape, MLMultiArrayDataType::Float16, strides,
                   [](void* p) { std::free(p); });
    // The index counts logical elements, and the strides decide where each lands. With a last
    // stride of 2 the values go to storage positions 0, 2, 4 and so on.
    for (std::size_t i = 0; i < logical.size(); ++i) a.setValue(static_cast<std::int64_t>(i), logical[i]);
    return a;
}

// Steps of 0.5 starting at -7 are exact in Float16 for the small sizes used here; forty values end
// at 12.5. A round trip through half precision must therefore return the same floats.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) * 0.5f - 7.0f;
    return v;
}

}  // namespace

// The allocation is larger than the elements need: 128 half floats take 256 bytes, and at least
// 16384 more must follow. Strides come from the shape alone, so 2 by 3 by 4 gives 12, 4 and 1.
TEST(RaveziVudArraysTests, MakeArrayIsZeroedAlignedAndRowMajor) {
    const auto a = RaveziVudArrays::makeArray({1, 128}, MLMultiArrayDataType::Float16);
    EXPECT_EQ(a.strides(), (std::vector<std::int64_t>{128, 1}));
    EXPECT_EQ(a.count(), 128);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.dataPointer()) % 64, 0u);
    EXPECT_GE(a.byteCount(), 128u * 2 + 16384);
    for (std::int64_t i = 0; i < 128; ++i) EXPECT_EQ(a[i], 0.0);
    const auto b = RaveziVudArrays::makeArray({2, 3, 4}, MLMultiArrayDataType::Int32);
    EXPECT_EQ(b.strides(), (std::vector<std::int64_t>{12, 4, 1}));
    EXPECT_THROW(RaveziVudArrays::makeArray({2, -1}, MLMultiArrayDataType::Float32), std::invalid_argument);
}

TEST(RaveziVudArraysTests, PlainValuesGoInWhole) {
    const auto ids = RaveziVudArrays::int32Array({1, 4}, {0, 50, 83, 0});
    EXPECT_EQ(ids.dataType(), MLMultiArrayDataType::Int32);
    EXPECT_EQ(ids[1], 50.0);
    const auto half = RaveziVudArrays::float16Array({1, 3}, {1.5f, -2.0f, 0.1f});
    EXPECT_EQ(half.dataType(), MLMultiArrayDataType::Float16);
    const auto back = RaveziVudArrays::readFloats(half);
    EXPECT_EQ(back[0], 1.5f);
    EXPECT_EQ(back[1], -2.0f);
    // 0.1 has no exact Float16 form, so the expected value makes the same trip through half
    // precision.
    EXPECT_EQ(back[2], platform::accel::halfToFloat(platform::accel::floatToHalf(0.1f)));
    // Three values cannot fill four elements. The mismatch is refused, not padded with zeros.
    EXPECT_THROW(RaveziVudArrays::float32Array({2, 2}, std::vector<float>{1, 2, 3}), std::invalid_argument);
}

// A dimension of size 1 is never stepped over, so its stride of 64 does not matter. The other two
// arrays have real gaps: a step of 2 between elements, or rows of 4 padded to 6. An array without
// elements counts as contiguous.
TEST(RaveziVudArraysTests, ContiguityIgnoresSizeOneDimensions) {
    const auto dense = stridedHalf({1, 1, 40}, {64, 64, 1}, 64, ramp(40));
    EXPECT_TRUE(RaveziVudArrays::isContiguous(dense));
    const auto strided = stridedHalf({1, 1, 40}, {80, 80, 2}, 80, ramp(40));
    EXPECT_FALSE(RaveziVudArrays::isContiguous(strided));
    const auto padded = stridedHalf({3, 4}, {6, 1}, 18, ramp(12));
    EXPECT_FALSE(RaveziVudArrays::isContiguous(padded));
    EXPECT_TRUE(RaveziVudArrays::isContiguous(RaveziVudArrays::makeArray({0, 5}, MLMultiArrayDataType::Float32)));
}

TEST(RaveziVudArraysTests, StridedHalfArraysRoundTrip) {
    const auto values = ramp(40);
    for (const auto& strides : {std::vector<std::int64_t>{64, 64, 1}, std::vector<std::int64_t>{80, 80, 2}}) {
        // Eighty elements are enough for both layouts, since with a step of 2 the last of the 40
        // values sits at position 78.
        const auto source = stridedHalf({1, 1, 40}, strides, 80, values);
        EXPECT_EQ(RaveziVudArrays::readFloats(source), values);
        const auto wide = RaveziVudArrays::float32Array({1, 1, 40}, source);
        EXPECT_EQ(wide.dataType(), MLMultiArrayDataType::Float32);
        EXPECT_EQ(wide.strides(), (std::vector<std::int64_t>{40, 40, 1}));
        EXPECT_EQ(RaveziVudArrays::readFloats(wide), values);
        // The target shape has one dimension fewer than the source; the element count is what has
        // to agree.
        const auto narrow = RaveziVudArrays::float16Array({1, 40}, wide);
        EXPECT_EQ(RaveziVudArrays::readFloats(narrow), values);
        const auto copy = RaveziVudArrays::float16Array({1, 1, 40}, source);
        // Source and target share type and shape here, yet the result must be a new array and not
        // the source handed back.
        EXPECT_FALSE(copy.sameArray(source));
        EXPECT_EQ(RaveziVudArrays::readFloats(copy), values);
    }
    const auto padded = stridedHalf({3, 4}, {6, 1}, 18, ramp(12));
    EXPECT_EQ(RaveziVudArrays::readFloats(RaveziVudArrays::float32Array({3, 4}, padded)), ramp(12));
}

TEST(RaveziVudArraysTests, OtherElementTypesAreCopiedOneByOne) {
    const auto ints = RaveziVudArrays::int32Array({1, 3}, {7, -2, 65536});
    // 65536 fits a Float32 exactly but exceeds the largest finite Float16, 65504, so the
    // conversion below turns it into infinity.
    EXPECT_EQ(RaveziVudArrays::readFloats(ints), (std::vector<float>{7.0f, -2.0f, 65536.0f}));
    EXPECT_EQ(RaveziVudArrays::readFloats(RaveziVudArrays::float16Array({3}, ints)),
              (std::vector<float>{7.0f, -2.0f, std::numeric_limits<float>::infinity()}));
    const auto doubles = RaveziVudArrays::makeArray({2}, MLMultiArrayDataType::Float64);
    doubles.setValue(0, 0.25);
    doubles.setValue(1, -3.5);
    EXPECT_EQ(RaveziVudArrays::readFloats(RaveziVudArrays::float32Array({2}, doubles)), (std::vector<float>{0.25f, -3.5f}));
}

TEST(RaveziVudArraysTests, PaddedSingleArraysAreReadRowByRow) {
    // [2, 3, 5] Float32 with rows padded to 8 and planes to 32 elements.
    const std::vector<std::int64_t> shape{2, 3, 5};
    // Two planes of 32 elements take 64. Rows and planes have separate gaps: three rows of 8 reach
    // 24, and the next plane starts only at 32, so the last value lies at 32 + 2 × 8 + 4 = 52.
    auto* memory = static_cast<float*>(std::calloc(64, sizeof(float)));
    MLMultiArray padded(memory, 64 * sizeof(float), shape, MLMultiArrayDataType::Float32, {32, 8, 1},
                        [](void* p) { std::free(p); });
    const auto values = ramp(30);
    for (std::size_t i = 0; i < values.size(); ++i) padded.setValue(static_cast<std::int64_t>(i), values[i]);
    EXPECT_FALSE(RaveziVudArrays::isContiguous(padded));
    EXPECT_EQ(RaveziVudArrays::readFloats(padded), values);
    EXPECT_EQ(RaveziVudArrays::readFloats(RaveziVudArrays::float16Array(shape, padded)), values);
    // Flattening to a single dimension must leave out the padding and keep row order.
    EXPECT_EQ(RaveziVudArrays::readFloats(RaveziVudArrays::float32Array({30}, padded)), values);

    // A one-dimensional view of every other element.
    auto* every = static_cast<float*>(std::calloc(20, sizeof(float)));
    // With a step of 2 the ten values occupy positions 0 to 18, so even the innermost dimension
    // cannot be copied as one block.
    MLMultiArray strided(every, 20 * sizeof(float), {10}, MLMultiArrayDataType::Float32, {2},
                         [](void* p) { std::free(p); });
    for (std::int64_t i = 0; i < 10; ++i) strided.setValue(i, static_cast<double>(i) - 4.5);
    const auto read = RaveziVudArrays::readFloats(strided);
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(read[i], static_cast<float>(i) - 4.5f);
}
