/*
 * Converts precisions to and from their text names and builds the variant name of a model from its
 * kind and precision.
 */
#include "zuruduve/TTS/Supertonic3/Supertonic3VectorEstimator.hpp"

namespace zuruduve {

std::string Supertonic3QuantizationInfo::rawValue(Supertonic3Quantization q) {
    switch (q) {
        case Supertonic3Quantization::int8: return "int8";
        case Supertonic3Quantization::int6: return "int6";
        case Supertonic3Quantization::int4: return "int4";
    }
    return "int4";
}

// Searches allCases through rawValue, so both directions share one set of names. Matching is
// exact: "INT8" gives nullopt.
std::optional<Supertonic3Quantization> Supertonic3QuantizationInfo::fromRawValue(std::string_view raw) {
    for (auto q : allCases)
        if (rawValue(q) == raw) return q;
    return std::nullopt;
}

std::optional<std::string> Supertonic3VectorEstimator::downloadVariant() const {
    switch (kind_) {
        // Dereferencing is valid because the factories for this kind and aneBucketed always store
        // a precision.
        case Kind::dynamic: return "dyn-" + Supertonic3QuantizationInfo::rawValue(*quantization_);
        case Kind::aneBucketed: return "ane-" + Supertonic3QuantizationInfo::rawValue(*quantization_);
        case Kind::fp16Dynamic: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace zuruduve
