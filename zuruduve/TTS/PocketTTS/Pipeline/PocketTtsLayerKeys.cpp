/*
 * Finds which model outputs carry each transformer layer's cache and position, so that entry i of
 * every list belongs to layer i. The discovery path groups outputs by exact array shape, orders
 * each group by a number parsed from the names, checks the counts and only then fills a result, so
 * a caller gets either a consistent set of names or a DiscoveryError. The fixed-name path looks at
 * no model and builds the names from the layer number. Nothing is kept between calls.
 */
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"

#include <algorithm>
#include <limits>

#include "platform/system/Unicode.hpp"
#include "zuruduve/Shared/StringUtils.hpp"

namespace zuruduve {

namespace {

// Sort key for names that yield no number, which places them after all smaller keys.
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// Rank and each dimension must agree, so {1} does not match {1, 1, 1}. An output without an array
// constraint matches nothing.
bool hasShape(const ml::MLFeatureDescription& f, std::initializer_list<std::int64_t> shape) {
    return f.multiArrayConstraint && f.multiArrayConstraint->shape == std::vector<std::int64_t>(shape);
}

std::string boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

// The expected and actual counts go into the two integer slots that all three error kinds share;
// kind() tells which pair of accessors is meaningful.
PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::shapeMismatch(std::string modelName,
                                                                                     int expectedLayers,
                                                                                     int actualCaches) {
    // Built in its own statement because the return below moves modelName, and the order in which
    // arguments are evaluated is not fixed.
    std::string text = "PocketTTS layer-key discovery on " + modelName + ": expected " + std::to_string(expectedLayers) +
                       " cache outputs, found " + std::to_string(actualCaches);
    return DiscoveryError(Kind::shapeMismatch, std::move(modelName), expectedLayers, actualCaches, std::move(text));
}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::positionMismatch(std::string modelName,
                                                                                        int cacheCount,
                                                                                        int positionCount) {
    std::string text = "PocketTTS layer-key discovery on " + modelName + ": " + std::to_string(cacheCount) +
                       " cache outputs but " + std::to_string(positionCount) + " position outputs";
    return DiscoveryError(Kind::positionMismatch, std::move(modelName), cacheCount, positionCount, std::move(text));
}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::missingFlowLMOutputs(std::string modelName,
                                                                                            bool hasTransformer,
                                                                                            bool hasEos) {
    std::string text = "PocketTTS " + modelName + " missing flowlm outputs (transformer=" + boolText(hasTransformer) +
                       ", eos=" + boolText(hasEos) + ")";
    // The two flags are stored as 0 or 1 in the shared integer slots, and hasTransformer() and
    // hasEos() read them back by comparing with 0.
    return DiscoveryError(Kind::missingFlowLMOutputs, std::move(modelName), hasTransformer, hasEos, std::move(text));
}

// Walks back from the end over number characters and parses the run: "var_12" gives 12, "var_12a"
// gives nothing. The name is split into Unicode scalars first, so a multi-byte character is judged
// as a whole.
std::optional<std::int64_t> PocketTtsLayerKeys::trailingNumber(std::string_view name) {
    const auto scalars = platform::system::unicode::scalars(name);
    std::size_t start = scalars.size();
    while (start > 0 && platform::system::unicode::isNumber(scalars[start - 1])) --start;
    // No number character at the end means no key, and sortByKey then puts the name last.
    if (start == scalars.size()) return std::nullopt;
    std::string run;
    for (std::size_t i = start; i < scalars.size(); ++i) {
        if (scalars[i] > 0x7F) return std::nullopt;  // only ASCII digits parse
        run += static_cast<char>(scalars[i]);
    }
    return StringUtils::parseDecimalInteger(run);
}

// Reads the number between "new_cache_" and the next underscore and maps odd numbers to layers:
// "new_cache_5_x" gives 5, then (5 - 1) / 2 = layer 2. Numbers 1, 3 and 5 become 0, 1 and 2.
std::optional<std::int64_t> PocketTtsLayerKeys::cacheLayerIndex(std::string_view name) {
    constexpr std::string_view prefix = "new_cache_";
    if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::string_view rest = name.substr(prefix.size());
    // Without a further underscore find returns npos, and substr then keeps the whole remainder.
    rest = rest.substr(0, rest.find('_'));
    const auto n = StringUtils::parseDecimalInteger(rest);
    // The smallest 64-bit value has no predecessor.
    if (!n || *n == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    // Integer division makes an even number share the layer of the odd one before it: 3 and 4 both
    // give 1.
    return (*n - 1) / 2;
}

// Pairs each name with its key, sorts the pairs and writes the names back. Numeric keys put "v2"
// before "v10", which plain text order would reverse.
void PocketTtsLayerKeys::sortByKey(std::vector<std::string>& names,
                                   std::optional<std::int64_t> (*key)(std::string_view)) {
    std::vector<std::pair<std::int64_t, std::string>> keyed;
    keyed.reserve(names.size());
    for (auto& n : names) {
        // The key must be taken before the name is moved out on the next line, since it is parsed
        // from that same string.
        const auto k = key(n);
        keyed.emplace_back(k.value_or(kInt64Max), std::move(n));
    }
    // Pair comparison looks at the number first and at the name on a tie, which gives names
    // without a key an order that does not depend on the input.
    std::stable_sort(keyed.begin(), keyed.end());
    for (std::size_t i = 0; i < keyed.size(); ++i) names[i] = std::move(keyed[i].second);
}

PocketTtsLayerKeys PocketTtsLayerKeys::discover(const ml::MLModel& model, ModelKind kind, int expectedLayers,
                                                const std::string& modelName) {
    return discover(model.modelDescription(), kind, expectedLayers, modelName);
}

PocketTtsLayerKeys PocketTtsLayerKeys::discover(const ml::MLModelDescription& description, ModelKind kind,
                                                int expectedLayers, const std::string& modelName) {
    std::vector<std::string> caches, positions;
    std::optional<std::string> transformer, eos;
    for (const auto& output : description.outputs) {
        // The shapes tested here exclude one another, so the order of the tests does not matter.
        // Outputs of other shapes are ignored, and a model exported with other dimensions ends in
        // a shapeMismatch.
        if (hasShape(output, {2, 1, 512, 16, 64}))
            caches.push_back(output.name);
        else if (hasShape(output, {1}))
            positions.push_back(output.name);
        else if (hasShape(output, {1, 1, 1024})) {
            if (!transformer) transformer = output.name;  // the first in declaration order
        } else if (hasShape(output, {1, 1, 1})) {
            if (!eos) eos = output.name;
        }
    }
    // Cache names have their number in the middle and position names at the end, hence the
    // different key functions. Both lists must end up in layer order, because callers pair them by
    // index.
    sortByKey(caches, &cacheLayerIndex);
    sortByKey(positions, &trailingNumber);
    // The error fields are int, so a larger size is capped instead of wrapping.
    const auto count = [](const std::vector<std::string>& v) {
        return static_cast<int>(std::min<std::size_t>(v.size(), INT32_MAX));
    };
    // A negative expectation is rejected before the cast to an unsigned size. With 6 expected
    // layers exactly 6 cache outputs pass.
    if (expectedLayers < 0 || caches.size() != static_cast<std::size_t>(expectedLayers))
        throw DiscoveryError::shapeMismatch(modelName, expectedLayers, count(caches));
    // The check above has established that expectedLayers equals the cache count, so it can stand
    // in for it in the error.
    if (positions.size() != caches.size())
        throw DiscoveryError::positionMismatch(modelName, expectedLayers, count(positions));
    PocketTtsLayerKeys keys;
    keys.cacheKeys = std::move(caches);
    keys.positionKeys = std::move(positions);
    // A conditioner returns here with transformerOut and eosLogit empty, even if outputs of those
    // shapes were seen.
    if (kind == ModelKind::conditioner) return keys;
    if (!transformer || !eos) throw DiscoveryError::missingFlowLMOutputs(modelName, transformer.has_value(), eos.has_value());
    keys.transformerOut = std::move(transformer);
    keys.eosLogit = std::move(eos);
    return keys;
}

// For 2 layers cacheKeys is new_k_cache0 and new_k_cache1, with values and positions numbered
// alike. Zero or fewer layers give empty lists.
PocketTtsLayerKeys PocketTtsLayerKeys::aneKeys(int layers, ModelKind kind) {
    PocketTtsLayerKeys keys;
    std::vector<std::string> values;
    for (int i = 0; i < layers; ++i) {
        keys.cacheKeys.push_back("new_k_cache" + std::to_string(i));
        values.push_back("new_v_cache" + std::to_string(i));
        keys.positionKeys.push_back("new_position" + std::to_string(i));
    }
    // Set even when the list is empty, so its presence alone marks separate key and value caches.
    keys.vCacheKeys = std::move(values);
    if (kind == ModelKind::flowLM) {
        keys.transformerOut = "transformer_out";
        keys.eosLogit = "is_eos";
    }
    return keys;
}

}  // namespace zuruduve
