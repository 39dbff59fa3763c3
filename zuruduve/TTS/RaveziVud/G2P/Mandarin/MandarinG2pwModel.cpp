/*
 * Chooses a reading for polyphonic characters by running a classifier and comparing the scores of
 * the readings the catalogue lists for them. disambiguate tokenizes the sentence once, wraps the
 * three token vectors as int32 arrays and passes these same arrays to runOne for one target after
 * another, so repeated predictions differ just in the target position. runOne returns the logits
 * as plain floats through flatten, and a score's index is also the index of its label in the
 * catalogue. A wrong element count or a missing output leaves as an InferenceError, and the
 * decisions gathered so far are then lost.
 */
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinG2pwModel.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/ml/MLDictionaryFeatureProvider.hpp"

namespace zuruduve {

namespace {

std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(shape[i]);
    }
    return out + "]";
}

}  // namespace

MandarinG2pwModel::MandarinG2pwModel(ml::MLModel model, MandarinBertTokenizer tokenizer,
                                     MandarinPolyphoneCatalog catalog, int maxLength)
    : model_(std::move(model)),
      tokenizer_(std::move(tokenizer)),
      catalog_(std::move(catalog)),
      maxLength_(maxLength) {}

std::map<std::size_t, std::string> MandarinG2pwModel::disambiguate(const std::vector<std::string>& chars,
                                                                   const std::vector<std::size_t>& targets) {
    std::map<std::size_t, std::string> decided;
    if (targets.empty()) return decided;
    const auto encoded = tokenizer_.encode(chars, maxLength_);
    // A batch of one sentence: 32 token ids give the shape {1, 32}. The three arrays share it, so
    // a mask or type vector of another length is rejected by makeInt32Array.
    const std::vector<std::int64_t> shape = {1, static_cast<std::int64_t>(encoded.inputIds.size())};
    const ml::MLMultiArray ids = makeInt32Array(encoded.inputIds, shape);
    const ml::MLMultiArray mask = makeInt32Array(encoded.attentionMask, shape);
    const ml::MLMultiArray types = makeInt32Array(encoded.tokenTypeIds, shape);
    const auto& labels = catalog_.labels();
    for (const std::size_t p : targets) {
        // Both bounds are needed, since the token map can be shorter than chars; p indexes both
        // vectors below.
        if (p >= chars.size() || p >= encoded.tokenPositionForChar.size()) continue;
        const auto* candidates = catalog_.candidates(chars[p]);
        if (!candidates || candidates->empty()) continue;
        // The inference is the costly step, so it comes after the checks that can skip a target. A
        // position listed twice is scored twice and keeps one entry.
        const auto scores = runOne(ids, mask, types, encoded.tokenPositionForChar[p]);
        // The first candidate stands if no score beats minus infinity, for instance when the
        // listed indices lie beyond the output.
        std::size_t best = candidates->front();
        float bestScore = -std::numeric_limits<float>::infinity();
        for (const std::size_t c : *candidates) {
            if (c >= scores.size()) continue;
            // The strict comparison keeps the earlier candidate on a tie: candidates 4, 7, 9
            // scoring 0.1, 2.3, 2.3 give 7. Classes that are not candidates are not compared,
            // however high they score.
            if (scores[c] > bestScore) best = c, bestScore = scores[c];
        }
        if (best < labels.size()) decided[p] = labels[best];
    }
    return decided;
}

std::vector<float> MandarinG2pwModel::runOne(const ml::MLMultiArray& inputIds, const ml::MLMultiArray& attentionMask,
                                             const ml::MLMultiArray& tokenTypeIds, std::size_t targetPosition) const {
    // The token position, not the character position: the two differ whenever the tokenizer puts
    // tokens before the character or merges some.
    const ml::MLMultiArray target = makeInt32Array({static_cast<std::int32_t>(targetPosition)}, {1});
    const ml::MLDictionaryFeatureProvider input({{"input_ids", ml::MLFeatureValue(inputIds)},
                                                 {"attention_mask", ml::MLFeatureValue(attentionMask)},
                                                 {"token_type_ids", ml::MLFeatureValue(tokenTypeIds)},
                                                 {"target_position", ml::MLFeatureValue(target)}});
    const auto output = model_.prediction(input);
    const auto logits = output.featureValue("logits");
    if (!logits || !logits->multiArrayValue()) throw InferenceError::missingOutput("logits");
    return flatten(*logits->multiArrayValue());
}

ml::MLMultiArray MandarinG2pwModel::makeInt32Array(const std::vector<std::int32_t>& values,
                                                   const std::vector<std::int64_t>& shape) {
    // Starts at 1 so that the dimensions multiply up: {1, 32} needs 32 values. The check must
    // precede the memcpy, which copies by the length of values and would otherwise overrun a
    // smaller array.
    std::int64_t product = 1;
    for (const auto d : shape) product *= d;
    if (product != static_cast<std::int64_t>(values.size()))
        throw InferenceError::shapeMismatch("expected " + std::to_string(product) + " elements for shape " +
                                            shapeText(shape) + ", got " + std::to_string(values.size()));
    ml::MLMultiArray array(shape, ml::MLMultiArrayDataType::Int32);
    if (!values.empty()) std::memcpy(array.dataPointer(), values.data(), values.size() * sizeof(std::int32_t));
    return array;
}

std::vector<float> MandarinG2pwModel::flatten(const ml::MLMultiArray& array) {
    const auto count = static_cast<std::size_t>(array.count());
    std::vector<float> out(count);
    // A raw copy is right just for contiguous storage; with strides, the bytes after one element
    // need not belong to the next one.
    if (array.dataType() == ml::MLMultiArrayDataType::Float32 && array.isContiguous()) {
        if (count) std::memcpy(out.data(), array.dataPointer(), count * sizeof(float));
        return out;
    }
    if (array.dataType() == ml::MLMultiArrayDataType::Float64 && array.isContiguous()) {
        const auto* d = static_cast<const double*>(array.dataPointer());
        for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(d[i]);
        return out;
    }
    // Other types, and strided storage, through the element accessor.
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(array[static_cast<std::int64_t>(i)]);
    return out;
}

}  // namespace zuruduve
