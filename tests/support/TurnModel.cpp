/*
 * Builds a one-layer linear model whose answer can be worked out by hand from its input, either as
 * a bundle on disk or as a map of file bytes made from a temporary copy.
 */
#include "tests/support/TurnModel.hpp"

#include <vector>

#include "tests/support/ModelWriter.hpp"
#include "tests/support/TempDirectory.hpp"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t inputLength = 128000;

const char* const filePaths[] = {
    "smart_turn.mlmodelc/coremldata.bin",
    "smart_turn.mlmodelc/analytics/coremldata.bin",
    "smart_turn.mlmodelc/model.mil",
    "smart_turn.mlmodelc/weights/weight.bin",
};

}  // namespace

fs::path TurnModel::write(const fs::path& folder, Answer answer) {
    ModelWriter w;
    auto audio = w.input("audio", "fp32", {1, inputLength});
    // Each mean weight is 1/128000, so the weighted sum is the average. The other answers use
    // zeros with a final 1, which picks the last sample; misnamed differs from lastSample only in
    // the output's name.
    std::vector<float> weights(static_cast<std::size_t>(inputLength),
                               answer == Answer::mean ? 1.0f / static_cast<float>(inputLength) : 0.0f);
    if (answer != Answer::mean) weights.back() = 1.0f;
    auto weight = w.constant("weight", "fp32", {1, inputLength}, weights);
    auto bias = w.constant("bias", "fp32", {1}, {0.0f});
    const char* name = answer == Answer::misnamed ? "score" : "probability";
    w.output(w.op("linear", {{"x", audio}, {"weight", weight}, {"bias", bias}}, "fp32", {1, 1}, name));
    w.omitMetadata();
    return w.write(folder / "smart_turn.mlmodelc");
}

std::map<std::string, std::string> TurnModel::files(Answer answer) {
    TempDirectory dir("turn-model");
    write(dir.path(), answer);
    std::map<std::string, std::string> out;
    // The bytes are copied out before dir is destroyed, which deletes the bundle.
    for (const char* path : filePaths) out[path] = readFile(dir / path);
    return out;
}

}  // namespace testsupport
