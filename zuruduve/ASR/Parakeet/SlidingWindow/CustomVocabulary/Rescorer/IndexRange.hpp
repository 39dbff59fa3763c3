#pragma once
// A half-open range of integer indices or offsets, lowerBound ..< upperBound.
namespace zuruduve {

struct IndexRange {
    int lowerBound = 0;
    int upperBound = 0;

    bool isEmpty() const { return upperBound <= lowerBound; }
    int count() const { return upperBound - lowerBound; }
    bool contains(int i) const { return lowerBound <= i && i < upperBound; }
    bool operator==(const IndexRange&) const = default;
};

}  // namespace zuruduve
