#pragma once
// The stateful decode step of the speech-token benchmark models: the key or
// value row of this step written into the fp16 state at cur_len with
// slice_update (dimension 2 is the position), the state written back, and
// the whole cache returned as fp32 for attention.
#include <string>
#include <vector>

#include "tests/support/ModelWriter.hpp"

namespace benchsupport {

// [begin, end) of the position dimension: {0, 0, cur_len, 0} and {0, 0, cur_len + 1, 0}.
struct KvSlice {
    testsupport::MilValue begin, end;
    KvSlice(testsupport::ModelWriter& w, const testsupport::MilValue& cur) {
        using testsupport::MilValue;
        auto next = w.op("add", {{"x", cur}, {"y", w.scalarInt(1)}}, "int32", {1});
        begin = w.op("concat", {{"values", std::vector<MilValue>{w.ints({0, 0}), cur, w.ints({0})}},
                                {"axis", w.scalarInt(0)}, {"interleave", w.boolean(false)}},
                     "int32", {4});
        end = w.op("concat", {{"values", std::vector<MilValue>{w.ints({0, 0}), next, w.ints({0})}},
                              {"axis", w.scalarInt(0)}, {"interleave", w.boolean(false)}},
                   "int32", {4});
    }
};

// The cache `old` with this step's rows written at the position.
inline testsupport::MilValue sliceUpdateKv(testsupport::ModelWriter& w, const testsupport::MilValue& old,
                                           const testsupport::MilValue& rowHalf, const KvSlice& slice,
                                           const std::vector<std::int64_t>& cacheShape) {
    return w.op("slice_update",
                {{"x", old}, {"update", rowHalf}, {"begin", slice.begin}, {"end", slice.end},
                 {"begin_mask", w.bools({true, true, false, true})}, {"end_mask", w.bools({true, true, false, true})}},
                "fp16", cacheShape);
}

inline testsupport::MilValue updateKvState(testsupport::ModelWriter& w, const std::string& name,
                                           const testsupport::MilValue& rowHalf, const KvSlice& slice,
                                           const std::vector<std::int64_t>& cacheShape) {
    auto s = w.stateInput(name, "fp16", cacheShape);
    auto old = w.op("read_state", {{"input", s}}, "fp16", cacheShape);
    auto updated = sliceUpdateKv(w, old, rowHalf, slice, cacheShape);
    w.opN("write_state", {{"data", updated}, {"input", s}}, {});
    return w.op("cast", {{"x", updated}, {"dtype", w.string("fp32")}}, "fp32", cacheShape);
}

}  // namespace benchsupport
