/*
 * Looks up a state's buffers by name, either under the state's lock for the length of a callback
 * or without locking.
 */
#include "platform/ml/MLState.hpp"

#include "platform/ml/MLModelError.hpp"
#include "platform/ml/MLStateImpl.hpp"

namespace ml {

void MLState::withMultiArray(const std::string& name, const std::function<void(const MLMultiArray&)>& fn) const {
    // Held until fn returns, so fn must not call withMultiArray on the same state: this mutex is
    // not recursive.
    std::lock_guard lock(impl_->mutex);
    const MLMultiArray* a = impl_->find(name);
    if (!a) throw MLModelError::featureMismatch(name, "no such state");
    fn(*a);
}

std::vector<std::string> MLState::names() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : impl_->buffers) out.push_back(k);
    return out;
}

std::optional<MLMultiArray> MLState::multiArray(const std::string& name) const {
    const MLMultiArray* a = impl_->find(name);
    if (!a) return std::nullopt;
    return *a;
}

}  // namespace ml
