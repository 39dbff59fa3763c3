/*
 * Works out how the decoder's state is carried from one call to the next, by finding for each
 * known state input the output that holds its new value. The audio output is singled out first,
 * then outputs named like an input are paired with it directly, and the rest are grouped by shape
 * and handed out in numeric name order. The fixed list of input names drives that handout, so its
 * order is part of the result. A missing audio output or a state input left without a partner
 * throws a DiscoveryError.
 */
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsMimiKeys.hpp"

#include "zuruduve/Shared/StringUtils.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"

namespace zuruduve {

PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::unmatchedStateInput(
    std::string name, std::vector<std::int64_t> shape) {
    // The message is formatted while name and shape still hold their values; the moves into the
    // fields come afterwards.
    DiscoveryError e(Kind::unmatchedStateInput, "PocketTTS Mimi decoder: no output of shape " + StringUtils::formatIntegerList(shape) +
                                                    " for state input '" + name + "'");
    e.name_ = std::move(name);
    e.shape_ = std::move(shape);
    return e;
}

PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::missingAudioOutput() {
    return DiscoveryError(Kind::missingAudioOutput, "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output");
}

// Do not reorder this list: among inputs of one shape the n-th one without a namesake receives the
// n-th candidate, so a swap would connect states to each other's outputs without an error.
const std::vector<std::string>& PocketTtsMimiKeys::stateInputNames() {
    static const std::vector<std::string> names{
        "upsample_partial", "attn0_cache",      "attn0_offset",     "attn1_cache",      "attn1_offset",
        "conv0_prev",       "conv0_first",      "convtr0_partial",  "res0_conv0_prev",  "res0_conv0_first",
        "res0_conv1_prev",  "res0_conv1_first", "convtr1_partial",  "res1_conv0_prev",  "res1_conv0_first",
        "res1_conv1_prev",  "res1_conv1_first", "convtr2_partial",  "res2_conv0_prev",  "res2_conv0_first",
        "res2_conv1_prev",  "res2_conv1_first", "conv_final_prev",  "conv_final_first"};
    return names;
}

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const ml::MLModel& model) { return discover(model.modelDescription()); }

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const ml::MLModelDescription& description) {
    static const std::vector<std::int64_t> kAudioShape{1, 1, 1920};
    PocketTtsMimiKeys keys;
    const ml::MLFeatureDescription* audio = nullptr;
    for (const auto& output : description.outputs)
        if (output.multiArrayConstraint && output.multiArrayConstraint->shape == kAudioShape) {
            // Points into description.outputs, which stays unchanged during the call, so the
            // address can identify this output in the loop below.
            audio = &output;
            break;
        }
    if (!audio) throw DiscoveryError::missingAudioOutput();
    keys.audioOutput = audio->name;

    for (const auto& input : description.inputs)
        if (input.name != "latent" && input.multiArrayConstraint)
            keys.stateShapes[input.name] = input.multiArrayConstraint->shape;

    std::map<std::string, std::string> exact;
    std::map<std::vector<std::int64_t>, std::vector<std::string>> candidates;
    for (const auto& output : description.outputs) {
        // Compared by address, so a second output of the audio shape still counts as a candidate.
        if (&output == audio) continue;
        // An output that shares its name with a state input is reserved for it and never enters
        // the shape groups.
        if (keys.stateShapes.count(output.name)) {
            exact.emplace(output.name, output.name);
        } else if (output.multiArrayConstraint) {
            candidates[output.multiArrayConstraint->shape].push_back(output.name);
        }
    }
    // Numeric order matters here: "var_9" must come before "var_10" for the handout to follow the
    // numbering.
    for (auto& [shape, names] : candidates) PocketTtsLayerKeys::sortByKey(names, &PocketTtsLayerKeys::trailingNumber);

    std::map<std::vector<std::int64_t>, std::size_t> taken;  // candidates used per shape
    for (const std::string& name : stateInputNames()) {
        const auto state = keys.stateShapes.find(name);
        // A listed name the model does not have is skipped, so a decoder with fewer states is
        // accepted.
        if (state == keys.stateShapes.end()) continue;
        if (exact.count(name)) {
            keys.stateMapping.push_back({name, name});
            continue;
        }
        const auto it = candidates.find(state->second);
        // Starts at 0 for a new shape. Two inputs of one shape with candidates "var_9" and
        // "var_10" take them in that order, and a third throws.
        std::size_t& used = taken[state->second];
        if (it == candidates.end() || used >= it->second.size())
            throw DiscoveryError::unmatchedStateInput(name, state->second);
        keys.stateMapping.push_back({name, it->second[used++]});
    }
    return keys;
}

}  // namespace zuruduve
