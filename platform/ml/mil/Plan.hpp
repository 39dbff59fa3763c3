#pragma once
// A function of a program, checked and planned for execution: slots for every
// value, constants materialised, one kernel per operation, release points.
#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/ml/mil/Program.hpp"
#include "platform/ml/ops/Kernel.hpp"

namespace ml::mil {

struct FunctionPlan {
    struct Input {
        std::string name;
        int slot = -1;
        ValueType type;
        bool isState = false;
        // A cache the function updates in place into output `cacheOutput`:
        // bound to that output's array (or a copy of its own), never to
        // caller memory the output does not own.
        int cacheOutput = -1;
    };
    struct Output {
        std::string name;
        int slot = -1;
        ValueType type;
    };

    int slotCount = 0;
    std::deque<ValueType> slotTypes;                           // per slot
    std::vector<std::pair<int, const ops::Tensor*>> constantSlots;
    std::vector<std::shared_ptr<ops::OwnedTensor>> constants;  // owns constant storage
    std::vector<std::shared_ptr<const ops::LazyLayout>> lazyLayouts;
    std::vector<std::unique_ptr<ops::Kernel>> kernels;
    std::deque<ops::BlockPlan> nestedBlocks;
    ops::BlockPlan body;
    std::vector<Input> inputs;
    std::vector<Output> outputs;
    std::vector<std::string> stateNameOfSlot;  // per slot; empty unless a state parameter
    int stateChainCount = 0;                   // read_state -> slice_update (or select) -> write_state chains

    // Bytes the constants keep resident (each shared constant counted once).
    std::size_t residentConstantBytes() const noexcept {
        std::vector<const ops::OwnedTensor*> all;
        for (const auto& c : constants) all.push_back(c.get());
        std::sort(all.begin(), all.end());
        all.erase(std::unique(all.begin(), all.end()), all.end());
        std::size_t bytes = 0;
        for (const auto* c : all) bytes += c->residentBytes();
        for (const auto& l : lazyLayouts) bytes += l->residentBytes();
        return bytes;
    }
};

}  // namespace ml::mil
