/*
 * Keeps a list of definitions per op name, sorted by opset. Registration fills the lists once, and
 * lookups then scan them for the newest entry the requested opset allows.
 */
#include "platform/ml/ops/OpRegistry.hpp"

#include <algorithm>

namespace ml::ops {

// Generated at configure time from the *Ops.cpp files of this folder.
void registerAllOpFamilies(OpRegistry& registry);

const OpRegistry& OpRegistry::shared() {
    // Initialising a function-local static is thread-safe, so concurrent first callers still fill
    // the table once.
    static const OpRegistry registry = [] {
        OpRegistry r;
        registerAllOpFamilies(r);
        return r;
    }();
    return registry;
}

void OpRegistry::add(std::string name, int sinceOpset, PrepareFn prepare) {
    auto& defs = ops_[std::move(name)];
    for (auto& d : defs) {
        if (d.sinceOpset == sinceOpset) {
            d.prepare = prepare;
            return;
        }
    }
    defs.push_back({sinceOpset, prepare});
    // find keeps the last match, so it needs ascending order: with 15 and 17 registered, opset 16
    // gets 15, 18 gets 17 and 14 gets null.
    std::sort(defs.begin(), defs.end(), [](const Definition& a, const Definition& b) { return a.sinceOpset < b.sinceOpset; });
}

const OpRegistry::Definition* OpRegistry::find(std::string_view name, int opset) const {
    auto it = ops_.find(std::string(name));
    if (it == ops_.end()) return nullptr;
    const Definition* best = nullptr;
    for (const auto& d : it->second)
        if (d.sinceOpset <= opset) best = &d;
    return best;
}

bool OpRegistry::knows(std::string_view name) const { return ops_.count(std::string(name)) != 0; }

std::vector<std::string> OpRegistry::names() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : ops_) out.push_back(k);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace ml::ops
