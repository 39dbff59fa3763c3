#include "tests/support/LocalVqeModels.hpp"

#include <map>
#include <stdexcept>

#include "tests/support/ModelWriter.hpp"

namespace testsupport {

std::filesystem::path LocalVqeModelWriter::write(const std::filesystem::path& folder, const std::string& bundle) const {
    const std::int64_t N = samplesPerCall, D = 256;
    // The tail holds 256 samples, so a shorter call could not fill it.
    if (N < D || N % D != 0) throw std::invalid_argument("tiny LocalVQE models need a multiple of 256 samples per call");
    ModelWriter w;
    auto mic = w.input("mic", "fp32", {1, N});
    auto ref = w.input("ref", "fp32", {1, N});
    auto tail = w.input("in_tail", "fp32", {1, D});
    auto calls = w.input("in_calls", "fp32", {1, 1});
    auto scaled = w.op("mul", {{"x", ref}, {"y", w.scalar(refGain)}}, "fp32", {1, N});
    auto x = w.op("sub", {{"x", mic}, {"y", scaled}}, "fp32", {1, N});
    // At 256 samples per call the whole output is the previous tail, and the branch below avoids
    // an empty slice.
    MilValue delayed = tail;
    if (N > D) {
        // For 4096 samples the head is the first 3840 values, which together with the 256 of the
        // tail fill the output.
        auto head = w.op("slice_by_index", {{"x", x}, {"begin", w.ints({0, 0})}, {"end", w.ints({1, static_cast<std::int32_t>(N - D)})}},
                         "fp32", {1, N - D});
        delayed = w.op("concat", {{"values", std::vector<MilValue>{tail, head}}, {"axis", w.scalarInt(1)},
                                  {"interleave", w.boolean(false)}},
                       "fp32", {1, N});
    }
    auto bias = w.op("mul", {{"x", calls}, {"y", w.scalar(callBias)}}, "fp32", {1, 1});
    // The public name must sit on the last op, so the add stays unnamed when a cast follows.
    const std::string outName = enhancedType == "fp32" ? "enhanced" : "";
    auto enhanced = w.op("add", {{"x", delayed}, {"y", bias}}, "fp32", {1, N}, outName);
    if (enhancedType != "fp32")
        enhanced = w.op("cast", {{"x", enhanced}, {"dtype", w.string(enhancedType)}}, enhancedType, {1, N}, "enhanced");
    w.output(enhanced);
    auto lastX = w.op("slice_by_index", {{"x", x}, {"begin", w.ints({0, static_cast<std::int32_t>(N - D)})}, {"end", w.ints({1, static_cast<std::int32_t>(N)})}},
                      "fp32", {1, D}, "out_tail");
    w.output(lastX);
    w.output(w.op("add", {{"x", calls}, {"y", w.scalar(1.0f)}}, "fp32", {1, 1}, "out_calls"));
    return w.write(folder / bundle);
}

std::string LocalVqeModelWriter::bundleName() const {
    return samplesPerCall == 256 ? "localvqe-v1.3-4.8M-16ms.mlmodelc" : "localvqe-v1.3-4.8M-256ms.mlmodelc";
}

std::filesystem::path LocalVqeContractModel::write(const std::filesystem::path& folder, const std::string& bundle) const {
    ModelWriter w;
    std::map<std::string, MilValue> byName;
    for (const auto& [name, shape] : inputs) byName.emplace(name, w.input(name, "fp32", shape));
    for (const auto& [out, source] : outputs) {
        // at() throws std::out_of_range when an output names an undeclared input.
        const auto& in = byName.at(source);
        w.output(w.op("mul", {{"x", in}, {"y", w.scalar(1.0f)}}, "fp32", in.shape, out));
    }
    return w.write(folder / bundle);
}

}  // namespace testsupport
