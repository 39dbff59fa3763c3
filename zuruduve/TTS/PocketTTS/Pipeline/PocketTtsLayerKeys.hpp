#pragma once
// Feature names of the per-layer cache outputs of the conditioning and
// flow-LM models, found by shape in a model's description (the converted
// models carry no fixed names for them), or fixed for the Neural Engine
// variants.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelDescription.hpp"
#include "platform/system/Error.hpp"

namespace zuruduve {

struct PocketTtsLayerKeys {
    // Entry i is layer i.
    std::vector<std::string> cacheKeys;
    // Present only for models with separate key and value caches.
    std::optional<std::vector<std::string>> vCacheKeys;
    std::vector<std::string> positionKeys;
    // Flow-LM kind only.
    std::optional<std::string> transformerOut;
    std::optional<std::string> eosLogit;
    bool operator==(const PocketTtsLayerKeys&) const = default;

    enum class ModelKind { conditioner, flowLM };

    class DiscoveryError : public Error {
    public:
        enum class Kind { shapeMismatch, positionMismatch, missingFlowLMOutputs };
        static DiscoveryError shapeMismatch(std::string modelName, int expectedLayers, int actualCaches);
        static DiscoveryError positionMismatch(std::string modelName, int cacheCount, int positionCount);
        static DiscoveryError missingFlowLMOutputs(std::string modelName, bool hasTransformer, bool hasEos);

        Kind kind() const noexcept { return kind_; }
        const std::string& modelName() const noexcept { return modelName_; }
        int expectedLayers() const noexcept { return first_; }
        int actualCaches() const noexcept { return second_; }
        int cacheCount() const noexcept { return first_; }
        int positionCount() const noexcept { return second_; }
        bool hasTransformer() const noexcept { return first_ != 0; }
        bool hasEos() const noexcept { return second_ != 0; }

    private:
        DiscoveryError(Kind kind, std::string modelName, int first, int second, std::string text)
            : Error(std::move(text)), kind_(kind), modelName_(std::move(modelName)), first_(first), second_(second) {}
        Kind kind_;
        std::string modelName_;
        int first_;
        int second_;
    };

    // `modelName` is used in error texts only.
    static PocketTtsLayerKeys discover(const ml::MLModel& model, ModelKind kind, int expectedLayers,
                                       const std::string& modelName);
    static PocketTtsLayerKeys discover(const ml::MLModelDescription& description, ModelKind kind, int expectedLayers,
                                       const std::string& modelName);
    // "new_k_cache<i>", "new_v_cache<i>", "new_position<i>" (+ "transformer_out", "is_eos").
    static PocketTtsLayerKeys aneKeys(int layers, ModelKind kind);
    // The decimal number at the end of a name, within 64 bits.
    static std::optional<std::int64_t> trailingNumber(std::string_view name);

    // Sorts names by a key ascending, names without one last and equal keys
    // by name; stable.
    static void sortByKey(std::vector<std::string>& names, std::optional<std::int64_t> (*key)(std::string_view));

private:
    static std::optional<std::int64_t> cacheLayerIndex(std::string_view name);
};

}  // namespace zuruduve
