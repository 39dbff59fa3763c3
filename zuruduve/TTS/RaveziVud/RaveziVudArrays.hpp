#pragma once
// Multi-arrays that carry tensors between the Kokoro stages: created over
// 64-byte aligned, zero-filled memory with 16 KiB of slack after the data
// and explicit row-major strides, filled and read by single bulk copies or
// half <-> single conversions whenever the layout allows.
#include <cstdint>
#include <vector>

#include "platform/ml/MLMultiArray.hpp"

namespace zuruduve {

struct RaveziVudArrays {
    RaveziVudArrays() = delete;

    using Shape = std::vector<std::int64_t>;

    // Zero-filled. Throws std::invalid_argument for a negative dimension,
    // std::bad_alloc when the memory cannot be had.
    static ml::MLMultiArray makeArray(const Shape& shape, ml::MLMultiArrayDataType dataType);

    // The value count must equal the product of the shape (else std::invalid_argument).
    static ml::MLMultiArray int32Array(const Shape& shape, const std::vector<std::int32_t>& values);
    static ml::MLMultiArray float32Array(const Shape& shape, const std::vector<float>& values);
    static ml::MLMultiArray float16Array(const Shape& shape, const std::vector<float>& values);

    // Fresh copies of a multi-array in the target type (its count must equal
    // the product of `shape`).
    static ml::MLMultiArray float32Array(const Shape& shape, const ml::MLMultiArray& source);
    static ml::MLMultiArray float16Array(const Shape& shape, const ml::MLMultiArray& source);

    // Every element in row-major order as a float.
    static std::vector<float> readFloats(const ml::MLMultiArray& array);

    // Same rank of shape and strides, and every dimension above 1 strided
    // by the product of the dimensions after it (size-1 and size-0
    // dimensions impose nothing on their stride).
    static bool isContiguous(const ml::MLMultiArray& array);
};

}  // namespace zuruduve
