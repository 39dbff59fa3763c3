/*
 * Describes a model choice as a kind plus an optional weight precision. Values are made through
 * the static factories, which decide whether a precision is present, and downloadVariant relies on
 * that pairing when it builds a name. Instances are small values that can be copied and compared.
 */
#pragma once
// Which vector-estimator model the engine loads, and its weight precision.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace zuruduve {

enum class Supertonic3Quantization { int8, int6, int4 };

struct Supertonic3QuantizationInfo {
    // fromRawValue searches this list, so a new precision has to be added here as well as in
    // rawValue to be recognised.
    static constexpr std::array<Supertonic3Quantization, 3> allCases{
        Supertonic3Quantization::int8, Supertonic3Quantization::int6, Supertonic3Quantization::int4};
    static std::string rawValue(Supertonic3Quantization q);
    static std::optional<Supertonic3Quantization> fromRawValue(std::string_view raw);
};

class Supertonic3VectorEstimator {
public:
    enum class Kind { dynamic, aneBucketed, fp16Dynamic };

    static Supertonic3VectorEstimator dynamic(Supertonic3Quantization q) { return {Kind::dynamic, q}; }
    static Supertonic3VectorEstimator aneBucketed(Supertonic3Quantization q) { return {Kind::aneBucketed, q}; }
    static Supertonic3VectorEstimator fp16Dynamic() { return {Kind::fp16Dynamic, std::nullopt}; }
    // aneBucketed(int4).
    static Supertonic3VectorEstimator defaultOption() { return aneBucketed(Supertonic3Quantization::int4); }

    Kind kind() const noexcept { return kind_; }
    // Empty for fp16Dynamic, so check before dereferencing.
    std::optional<Supertonic3Quantization> quantization() const noexcept { return quantization_; }
    // "dyn-int8", "ane-int4", or none for fp16Dynamic.
    std::optional<std::string> downloadVariant() const;
    bool operator==(const Supertonic3VectorEstimator&) const = default;

private:
    // Private so that a dynamic or aneBucketed value without a precision cannot be constructed
    // from outside.
    Supertonic3VectorEstimator(Kind kind, std::optional<Supertonic3Quantization> q) : kind_(kind), quantization_(q) {}
    Kind kind_;
    std::optional<Supertonic3Quantization> quantization_;
};

}  // namespace zuruduve
