#pragma once
// Feature names of the streaming Mimi decoder: its audio output and, for
// each streaming-state input, the output that feeds it on the next call.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelDescription.hpp"
#include "platform/system/Error.hpp"

namespace zuruduve {

struct PocketTtsMimiKeys {
    struct StatePair {
        std::string input;
        std::string output;
        bool operator==(const StatePair&) const = default;
    };

    std::string audioOutput;
    // In the order of stateInputNames().
    std::vector<StatePair> stateMapping;
    // Every multi-array input but "latent", paired or not.
    std::map<std::string, std::vector<std::int64_t>> stateShapes;
    bool operator==(const PocketTtsMimiKeys&) const = default;

    class DiscoveryError : public Error {
    public:
        enum class Kind { unmatchedStateInput, missingAudioOutput };
        static DiscoveryError unmatchedStateInput(std::string name, std::vector<std::int64_t> shape);
        static DiscoveryError missingAudioOutput();
        Kind kind() const noexcept { return kind_; }
        const std::string& name() const noexcept { return name_; }
        const std::vector<std::int64_t>& shape() const noexcept { return shape_; }

    private:
        DiscoveryError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
        Kind kind_;
        std::string name_;
        std::vector<std::int64_t> shape_;
    };

    // The 24 state inputs in pairing order.
    static const std::vector<std::string>& stateInputNames();

    static PocketTtsMimiKeys discover(const ml::MLModel& model);
    static PocketTtsMimiKeys discover(const ml::MLModelDescription& description);
};

}  // namespace zuruduve
