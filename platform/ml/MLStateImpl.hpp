#pragma once
// Storage of an MLState, for the runtime and state ops.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/ml/MLState.hpp"

namespace ml {

struct MLState::Impl {
    std::mutex mutex;  // held by a prediction that uses the state, and by withMultiArray
    std::vector<std::pair<std::string, MLMultiArray>> buffers;
    const MLMultiArray* find(const std::string& name) const {
        for (const auto& [k, v] : buffers)
            if (k == name) return &v;
        return nullptr;
    }
};

}  // namespace ml
