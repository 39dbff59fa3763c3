#pragma once
// A typed n-dimensional array over a block of memory. MLMultiArray is a
// handle: copies refer to the same array (as the original platform's
// reference type does); use sameArray() to test identity.
//
// Strides are in elements. Element access by linear index walks the shape in
// row-major order and honours the strides, so padded rows read correctly.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "platform/ml/MLMultiArrayDataType.hpp"

namespace ml {

class MLMultiArray {
public:
    using Deallocator = std::function<void(void*)>;

    // An empty Float32 array of shape [0].
    MLMultiArray();
    // A new zero-filled, densely stored array (64-byte aligned). Throws
    // std::invalid_argument for a negative dimension and std::bad_alloc when
    // the size is unreasonable.
    MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType);
    // An array over caller memory; `deallocator` (may be empty) runs once when
    // the last handle goes. Throws std::invalid_argument when the strides or
    // the byte count cannot address every element.
    MLMultiArray(void* data, std::size_t byteCount, std::vector<std::int64_t> shape, MLMultiArrayDataType dataType,
                 std::vector<std::int64_t> strides, Deallocator deallocator = {});

    // A view onto `source`'s storage starting `offset` elements in; it keeps
    // the source's storage alive. Strides default to dense strides of `shape`.
    // Throws std::out_of_range when the view reaches outside the source's block.
    static MLMultiArray view(const MLMultiArray& source, std::int64_t offset, std::vector<std::int64_t> shape,
                             std::vector<std::int64_t> strides = {});

    static std::vector<std::int64_t> denseStrides(const std::vector<std::int64_t>& shape);

    const std::vector<std::int64_t>& shape() const noexcept;
    const std::vector<std::int64_t>& strides() const noexcept;
    MLMultiArrayDataType dataType() const noexcept;
    // Number of elements (product of the shape; 1 for an empty shape).
    std::int64_t count() const noexcept;
    // First element; writable (arrays are mutable through any handle).
    void* dataPointer() const noexcept;
    // Bytes addressable from dataPointer() to the end of the block.
    std::size_t byteCount() const noexcept;
    // True when the strides are the dense row-major strides of the shape.
    bool isContiguous() const noexcept;
    bool sameArray(const MLMultiArray& other) const noexcept { return impl_ == other.impl_; }
    // True when both arrays address overlapping bytes.
    bool overlaps(const MLMultiArray& other) const noexcept;
    // True when this array owns its memory and no other handle or view
    // refers to it, so writing it in place cannot be seen elsewhere.
    bool isSolelyHeld() const noexcept;
    // True when the shape is `dims` (an empty `dims` matches a shape of [1]).
    bool hasShape(const std::int64_t* dims, std::size_t rank) const noexcept;

    // Element at linear index i (row-major over the shape), converted.
    double operator[](std::int64_t i) const;
    double value(std::int64_t i) const { return (*this)[i]; }
    void setValue(std::int64_t i, double v) const;
    double value(std::initializer_list<std::int64_t> index) const;
    void setValue(std::initializer_list<std::int64_t> index, double v) const;
    // Storage offset (in elements) of linear index i; throws std::out_of_range.
    std::int64_t storageOffset(std::int64_t i) const;

    // Copies every element, in linear order, into floats (converting).
    std::vector<float> toFloats() const;
    // Writes values in linear order (converting); at most count() values.
    void setFloats(const float* values, std::size_t n) const;

private:
    struct Impl;
    explicit MLMultiArray(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace ml
