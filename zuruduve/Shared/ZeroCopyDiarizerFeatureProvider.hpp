#pragma once
// The diarizers' model inputs: feature values handed over without copying,
// chaining one model's output into the next, and batches of waveform and
// mask inputs. Immutable once made.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/ml/MLFeatureProvider.hpp"

namespace zuruduve {

class ZeroCopyDiarizerFeatureProvider : public ml::MLFeatureProvider {
public:
    explicit ZeroCopyDiarizerFeatureProvider(std::map<std::string, ml::MLFeatureValue> features)
        : features_(std::move(features)) {}

    std::set<std::string> featureNames() const override;
    std::optional<ml::MLFeatureValue> featureValue(const std::string& name) const override;
    const std::map<std::string, ml::MLFeatureValue>& features() const noexcept { return features_; }

    // The additional features plus `from`'s output `outputName` under
    // `inputName` (it wins over an additional feature of that name); nothing
    // when `from` lacks the output.
    static std::optional<ZeroCopyDiarizerFeatureProvider> chain(
        const ml::MLFeatureProvider& from, const std::string& outputName, const std::string& inputName,
        const std::map<std::string, ml::MLFeatureValue>& additionalFeatures = {});

    // One provider with "waveform" and "mask" per pair, for as many pairs as
    // the shorter list has, in order.
    static std::vector<ZeroCopyDiarizerFeatureProvider> batchProvider(const std::vector<ml::MLMultiArray>& waveforms,
                                                                      const std::vector<ml::MLMultiArray>& masks);

private:
    std::map<std::string, ml::MLFeatureValue> features_;
};

}  // namespace zuruduve
