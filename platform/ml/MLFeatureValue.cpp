/*
 * Builds and reads a tagged value whose kind is simply the alternative its variant holds. Reading
 * as the wrong kind does not throw: it gives nullopt, null, 0 or an empty string, so callers that
 * must know the difference ask type() first.
 */
#include "platform/ml/MLFeatureValue.hpp"

namespace ml {

MLFeatureValue MLFeatureValue::withInt64(std::int64_t v) {
    MLFeatureValue f;
    f.value_ = v;
    return f;
}
MLFeatureValue MLFeatureValue::withDouble(double v) {
    MLFeatureValue f;
    f.value_ = v;
    return f;
}
MLFeatureValue MLFeatureValue::withString(std::string v) {
    MLFeatureValue f;
    f.value_ = std::move(v);
    return f;
}

MLFeatureType MLFeatureValue::type() const noexcept {
    // The cases follow the order of the variant's alternatives, not the enum's numbers; reordering
    // the variant means changing them.
    switch (value_.index()) {
        case 1: return MLFeatureType::multiArray;
        case 2: return MLFeatureType::int64;
        case 3: return MLFeatureType::doubleValue;
        case 4: return MLFeatureType::string;
        default: return MLFeatureType::invalid;
    }
}

std::optional<MLMultiArray> MLFeatureValue::multiArrayValue() const {
    if (auto* a = std::get_if<MLMultiArray>(&value_)) return *a;
    return std::nullopt;
}

const MLMultiArray* MLFeatureValue::multiArrayPointer() const noexcept { return std::get_if<MLMultiArray>(&value_); }

std::int64_t MLFeatureValue::int64Value() const noexcept {
    if (auto* v = std::get_if<std::int64_t>(&value_)) return *v;
    // The cast drops the fraction: 2.9 gives 2 and -2.9 gives -2.
    if (auto* d = std::get_if<double>(&value_)) return static_cast<std::int64_t>(*d);
    return 0;
}

double MLFeatureValue::doubleValue() const noexcept {
    if (auto* d = std::get_if<double>(&value_)) return *d;
    // Integers beyond 2^53 may be rounded here.
    if (auto* v = std::get_if<std::int64_t>(&value_)) return static_cast<double>(*v);
    return 0;
}

std::string MLFeatureValue::stringValue() const {
    if (auto* s = std::get_if<std::string>(&value_)) return *s;
    return {};
}

}  // namespace ml
