/*
 * Builds a small Core ML classifier whose logits are the sum of two table rows, one chosen by the
 * token at the target position and one by the token after it. The sample functions supply a
 * matching vocabulary, reading list and filled tables; their token ids and label numbers depend on
 * each other, so change them together.
 */
#include "tests/support/G2pwTestModels.hpp"

#include "tests/support/ModelWriter.hpp"

namespace testsupport {

G2pwModelSpec G2pwModelSpec::zeros(int vocabSize, int labels, int length) {
    G2pwModelSpec spec;
    spec.length = length;
    spec.vocabSize = vocabSize;
    spec.labels = labels;
    // Row-major, one row of `labels` scores per token id, matching the {V, C} constants in
    // write().
    spec.targetTable.assign(static_cast<std::size_t>(vocabSize * labels), 0.0f);
    spec.neighbourTable.assign(static_cast<std::size_t>(vocabSize * labels), 0.0f);
    return spec;
}

std::filesystem::path G2pwModelSpec::write(const std::filesystem::path& path) const {
    ModelWriter w;
    const std::int64_t L = length;
    auto ids = w.input("input_ids", "int32", {1, L});
    // This input and token_type_ids belong to the interface only; the logits don't depend on them.
    auto mask = w.input("attention_mask", "int32", {1, L});
    auto types = w.input("token_type_ids", "int32", {1, L});
    auto target = w.input("target_position", "int32", {1});
    (void)mask;
    (void)types;
    auto tokenAt = [&](const MilValue& position) {
        // The gather gives [1, 1]; the reshape to [1] makes the table lookup return [1, C].
        auto g = w.op("gather", {{"x", ids}, {"indices", position}, {"axis", w.scalarInt(1)}}, "int32", {1, 1});
        return w.op("reshape", {{"x", g}, {"shape", w.ints({1})}}, "int32", {1});
    };
    auto here = tokenAt(target);
    // Reads one past the target, so target_position should be at most length - 2.
    auto next = tokenAt(w.op("add", {{"x", target}, {"y", w.scalarInt(1)}}, "int32", {1}));
    const std::int64_t V = vocabSize, C = labels;
    auto t1 = w.constant("target_table", "fp32", {V, C}, targetTable);
    auto t2 = w.constant("neighbour_table", "fp32", {V, C}, neighbourTable);
    auto s1 = w.op("gather", {{"x", t1}, {"indices", here}, {"axis", w.scalarInt(0)}}, "fp32", {1, C});
    auto s2 = w.op("gather", {{"x", t2}, {"indices", next}, {"axis", w.scalarInt(0)}}, "fp32", {1, C});
    if (logitsType == "fp32") {
        w.output(w.op("add", {{"x", s1}, {"y", s2}}, "fp32", {1, C}, logitsName));
    } else {
        auto sum = w.op("add", {{"x", s1}, {"y", s2}}, "fp32", {1, C});
        w.output(w.op("cast", {{"x", sum}, {"dtype", w.string(logitsType)}}, logitsType, {1, C}, logitsName));
    }
    return w.write(path);
}

std::string g2pwVocabText(const std::vector<std::string>& tokens) {
    // The special tokens take ids 0 to 3, so the first caller token gets id 4.
    std::string text = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n";
    for (const auto& t : tokens) text += t + "\n";
    return text;
}

std::string sampleG2pwVocab() { return g2pwVocabText({"行", "长", "好", "人"}); }

std::string samplePolyphonicChars() {
    return "# polyphones\n\u884C\t\u3112\u3127\u3125\u02CA\n\u884C\t\u310F\u3124\u02CA\n"
           "\u957F\t\u3114\u3124\u02CA\n\u957F\t\u3113\u3124\u02C7\n";
}

G2pwModelSpec sampleG2pwModel() {
    // Eight tokens: four special ones, then 行 4, 长 5, 好 6, 人 7. Labels 0 to 3 are the sample
    // readings in code-point order, not file order. For 行 before 长, label 0 scores 5 against 1 for
    // label 1, so the neighbour decides.
    auto spec = G2pwModelSpec::zeros(8, 4);
    spec.setTarget(4, 1, 1.0f);     // 行: xíng
    spec.setNeighbour(5, 0, 5.0f);  // before 长: háng
    spec.setTarget(5, 3, 1.0f);     // 长: cháng
    spec.setNeighbour(6, 2, 5.0f);  // before 好: zhǎng
    return spec;
}

}  // namespace testsupport
