#pragma once
// Shared pieces of the multilingual Nemotron tests: the tiny model set
// loaded once, a manager filled with any part of it, and a recording hook.
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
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

// Options whose script gives `token` at frames of row `row` after the token
// `fed`, for each (row, fed, token); K frames per batched joint call.
Models::Options scriptedOptions(const std::vector<std::tuple<int, int, int>>& entries,
                                int batchedK = Models::Options{}.batchedK);

// A set written and loaded once per process (keyed by the caller's name).
const LoadedSet& loadedSet(const std::string& name, const Models::Options& options);

struct Fill {
    bool decoder = true, joint = true, decoderJoint = false, decoderJointArgmax = false, decoderJointNoEncProj = false,
         jointNoEncProjBatched = false, tokenizer = true;
    // The loader's reusable input buffers and prediction options.
    bool buffers = false;
};

// A stream state as a load and a reset leave it.
void fillState(State& state, const LoadedSet& set, const Fill& fill);

// The manager's side of the engine seam, for driving an engine directly.
class DirectContext final : public zuruduve::NemotronMultilingualChunkEngine::Context {
public:
    explicit DirectContext(Manager::PredictionHook hook = {});
    const zuruduve::AppLogger& logger() const override { return logger_; }
    std::mutex& stateMutex() override { return mutex_; }
    void recordDetectedLanguage(State& state, const std::string& language) override;
    void emitPartialTranscript(State& state) override;
    // Counts the calls; the seeding itself is the manager's.
    void applyForcedPrefix(State&) override { ++forcedPrefixCalls; }
    std::filesystem::path locateModelBundle(const std::filesystem::path& folder, const std::string& compiled,
                                            const std::string&) override {
        return folder / compiled;
    }
    const Manager::PredictionHook& predictionHook() const override { return hook_; }
    std::vector<std::string> partials;
    int forcedPrefixCalls = 0;

private:
    zuruduve::AppLogger logger_{"NemotronMultilingualStreaming"};
    std::mutex mutex_;
    Manager::PredictionHook hook_;
};

// Puts the configuration, mel extractors and the chosen models into the
// manager and resets its stream state.
void install(Manager& manager, const LoadedSet& set, const Fill& fill);

// Records every prediction (model name and each input's shape), then runs it.
struct PredictionLog {
    struct Call {
        std::string model;
        std::map<std::string, std::vector<std::int64_t>> inputShapes;
        std::map<std::string, double> scalarInputs;  // the value of each one-element input
    };
    std::mutex mutex;
    std::vector<Call> calls;
    std::vector<std::string> names();
    std::size_t count(const std::string& model);
};

Manager::PredictionHook recordingHook(std::shared_ptr<PredictionLog> log, std::string failing = {});
// Runs the prediction, then drops output `output` of model `model` from
// its call number `skip` (0-based) on, for `times` calls (-1: all).
Manager::PredictionHook droppingHook(std::shared_ptr<PredictionLog> log, std::string model, std::string output,
                                     int skip = 0, int times = -1);

}  // namespace multilingualtest
