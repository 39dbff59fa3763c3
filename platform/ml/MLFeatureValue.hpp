#pragma once
// One input or output value of a model.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/ml/MLMultiArray.hpp"

namespace ml {

enum class MLFeatureType { invalid = 0, int64 = 1, doubleValue = 2, string = 3, multiArray = 5 };

class MLFeatureValue {
public:
    MLFeatureValue() = default;
    MLFeatureValue(MLMultiArray array) : value_(std::move(array)) {}  // NOLINT: implicit on purpose
    static MLFeatureValue withMultiArray(MLMultiArray array) { return MLFeatureValue(std::move(array)); }
    static MLFeatureValue withInt64(std::int64_t v);
    static MLFeatureValue withDouble(double v);
    static MLFeatureValue withString(std::string v);

    MLFeatureType type() const noexcept;
    std::optional<MLMultiArray> multiArrayValue() const;
    // The array held here, without taking a handle to it; null for other types.
    const MLMultiArray* multiArrayPointer() const noexcept;
    std::int64_t int64Value() const noexcept;
    double doubleValue() const noexcept;
    std::string stringValue() const;

private:
    std::variant<std::monostate, MLMultiArray, std::int64_t, double, std::string> value_;
};

}  // namespace ml
