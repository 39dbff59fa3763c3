#pragma once
// Shared pieces of the multilingual Nemotron tests: the tiny model set
// loaded once, a manager filled with any part of it, and a recording hook.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/NemotronMultilingualModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

namespace multilingualtest {

using Models = testsupport::NemotronMultilingualModels;
using Manager = zuruduve::StreamingNemotronMultilingualAsrManager;
using State = zuruduve::NemotronMultilingualStreamState;

// The models of one written set, loaded.
struct LoadedSet {
    std::optional<ml::MLModel> encoder, decoder, joint, decoderJoint, decoderJointArgmax, decoderJointNoEncProj,
        jointNoEncProjBatched;
    std::shared_ptr<const zuruduve::NemotronMultilingualTokenizer> tokenizer;
};

// A set written and loaded once per process (keyed by the caller's name).
const LoadedSet& loadedSet(const std::string& name, const Models::Options& options);

struct Fill {
    bool decoder = true, joint = true, decoderJoint = false, decoderJointArgmax = false, decoderJointNoEncProj = false,
         jointNoEncProjBatched = false, tokenizer = true;
};

// Puts the configuration, mel extractors and the chosen models into the
// manager and resets its stream state.
void install(Manager& manager, const LoadedSet& set, const Fill& fill);

// Records every prediction (model name and each input's shape), then runs it.
struct PredictionLog {
    struct Call {
        std::string model;
        std::map<std::string, std::vector<std::int64_t>> inputShapes;
    };
    std::mutex mutex;
    std::vector<Call> calls;
    std::vector<std::string> names();
    std::size_t count(const std::string& model);
};

Manager::PredictionHook recordingHook(std::shared_ptr<PredictionLog> log, std::string failing = {});

}  // namespace multilingualtest
