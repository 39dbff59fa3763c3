#pragma once
// Tiny LocalVQE models with the real feature names, for stream and manager
// tests. The standard model for N samples per call (256 or a multiple):
//
//   inputs  "mic" [1, N], "ref" [1, N], "in_tail" [1, 256], "in_calls" [1, 1]
//   outputs "enhanced" [1, N], "out_tail" [1, 256], "out_calls" [1, 1]
//
// with x = mic - refGain * ref: "enhanced" is the last 256 values of x of the
// previous call followed by the first N - 256 of this one (a one-frame
// delay, as the real model has), plus callBias * in_calls; "out_tail" keeps
// the last 256 values of x; "out_calls" = in_calls + 1 counts the calls since
// the state was last zeroed. So with callBias 0 a clip's output sample j is
// exactly mic[j] - refGain * ref[j]. The states are declared "tail" first,
// so their sorted order differs from the model's.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct LocalVqeModelWriter {
    int samplesPerCall = 4096;
    float refGain = 0.5f;
    float callBias = 0.0f;
    std::string enhancedType = "fp32";  // "fp16": the output is cast to half precision

    // Writes "<folder>/<bundle>"; returns it.
    std::filesystem::path write(const std::filesystem::path& folder, const std::string& bundle) const;
    // The bundle name a configuration with this chunk size looks for (v1.3).
    std::string bundleName() const;
};

// A model with exactly these inputs (name, shape) and outputs, each output a
// copy (times 1) of the named input: for contract checks.
struct LocalVqeContractModel {
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> inputs;
    // (output name, input it copies)
    std::vector<std::pair<std::string, std::string>> outputs;
    std::filesystem::path write(const std::filesystem::path& folder, const std::string& bundle) const;
};

}  // namespace testsupport
