#pragma once
// Which LocalVQE model a manager uses and how it is run.
#include <string>

#include "platform/ml/MLComputeUnits.hpp"
#include "zuruduve/Enhancement/LocalVQE/LocalVqeChunk.hpp"
#include "zuruduve/Enhancement/LocalVQE/LocalVqeVariant.hpp"

namespace zuruduve {

struct LocalVqeConfig {
    LocalVqeVariant variant = LocalVqeVariant::v13;
    LocalVqeChunk chunk = LocalVqeChunk::batch256ms;
    ml::MLComputeUnits computeUnits = ml::MLComputeUnits::cpuOnly;

    // v1.3, 256 ms calls, the CPU alone.
    static LocalVqeConfig defaultConfig() { return LocalVqeConfig{}; }

    // "localvqe-v1.3-4.8M-256ms.mlmodelc" and "v1.3-256ms" for the default.
    std::string modelFile() const;
    std::string variantKey() const;

    bool operator==(const LocalVqeConfig&) const = default;
};

}  // namespace zuruduve
