#pragma once
// A compiled ML Program (".mlmodelc" folder), loaded, checked and planned
// once. A loaded model is immutable: any number of threads may predict on it
// at once, each call with its own scratch memory. MLModel is a cheap handle.
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/ml/MLModelConfiguration.hpp"
#include "platform/ml/MLModelDescription.hpp"
#include "platform/ml/MLModelError.hpp"
#include "platform/ml/MLPredictionOptions.hpp"
#include "platform/ml/MLState.hpp"

namespace ml {

class MLModel {
public:
    // Throws MLModelError: modelNotFound, malformedModel (parse, type or
    // weight-file fault) or unsupportedOperation (an op the runtime lacks).
    static MLModel load(const std::filesystem::path& url, const MLModelConfiguration& configuration = {});

    const MLModelDescription& modelDescription() const noexcept;
    const MLModelConfiguration& configuration() const noexcept;

    // Runs the selected function. Extra input features are ignored; a missing
    // or mis-shaped input throws featureMismatch naming it; anything failing
    // during execution throws predictionFailed.
    MLDictionaryFeatureProvider prediction(const MLFeatureProvider& input,
                                           const MLPredictionOptions& options = {}) const;
    MLDictionaryFeatureProvider prediction(const MLFeatureProvider& input, const MLState& state,
                                           const MLPredictionOptions& options = {}) const;
    // A batch: one result per provider, in order. The first failing
    // prediction is thrown and the results before it are dropped.
    std::vector<MLDictionaryFeatureProvider> predictions(std::span<const MLFeatureProvider* const> inputs,
                                                         const MLPredictionOptions& options = {}) const;
    // The same, into `result`, for loops: outputs replace its entries, and an
    // output array from the last call that nobody else still holds is
    // rewritten in place, so a steady loop allocates nothing. After a
    // failure the entries of `result` are unspecified.
    void predict(const MLFeatureProvider& input, const MLPredictionOptions& options,
                 MLDictionaryFeatureProvider& result) const;
    void predict(const MLFeatureProvider& input, const MLState& state, const MLPredictionOptions& options,
                 MLDictionaryFeatureProvider& result) const;

    // Bytes of weights and other constants the loaded model keeps resident,
    // by the runtime's own accounting: weights in their stored precision,
    // dense copies made for kernels that need them, and packed layouts.
    std::size_t residentWeightBytes() const noexcept;

    // Zero-filled buffers for every state of the selected function.
    MLState newState() const;
    MLState makeState() const { return newState(); }

    // A compiled folder is returned as it is. A package ("X.mlpackage") is
    // compiled once into "X.mlmodelc" beside it, which is returned (and
    // reused while the package is unchanged): callers load from there and
    // must not move it onto itself. Throws malformedModel for a damaged
    // package and unsupportedOperation when its model is not an ML Program.
    static std::filesystem::path compileModel(const std::filesystem::path& url);

    struct Impl;

private:
    explicit MLModel(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

}  // namespace ml
