#pragma once
// Buffers that a stateful program reads and writes across predictions. Made
// zero-filled by MLModel::newState(); a handle, so copies share the buffers.
// Predictions that use one state object are serialised with each other and
// with withMultiArray().
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/MLMultiArray.hpp"

namespace ml {

class MLState {
public:
    // Runs fn with the buffer of that state; throws MLModelError
    // (featureMismatch) for an unknown name.
    void withMultiArray(const std::string& name, const std::function<void(const MLMultiArray&)>& fn) const;
    std::vector<std::string> names() const;
    // Direct access without the lock, for callers that own the state exclusively.
    std::optional<MLMultiArray> multiArray(const std::string& name) const;

    struct Impl;
    explicit MLState(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    Impl& impl() const noexcept { return *impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace ml
