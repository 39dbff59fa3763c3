#pragma once
// Feature values held in a dictionary; the values (and their arrays) are
// referenced, not copied.
#include <map>

#include "platform/ml/MLFeatureProvider.hpp"

namespace ml {

class MLDictionaryFeatureProvider : public MLFeatureProvider {
public:
    MLDictionaryFeatureProvider() = default;
    // Arrays convert implicitly: MLDictionaryFeatureProvider({{"x", array}}).
    explicit MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue> dictionary)
        : dictionary_(std::move(dictionary)) {}

    std::set<std::string> featureNames() const override;
    std::optional<MLFeatureValue> featureValue(const std::string& name) const override;
    // The array under `name`, when there is one and it is a multi-array.
    std::optional<MLMultiArray> multiArray(const std::string& name) const;

    const std::map<std::string, MLFeatureValue>& dictionary() const noexcept { return dictionary_; }
    void set(const std::string& name, MLFeatureValue value) { dictionary_[name] = std::move(value); }

private:
    std::map<std::string, MLFeatureValue> dictionary_;
};

}  // namespace ml
