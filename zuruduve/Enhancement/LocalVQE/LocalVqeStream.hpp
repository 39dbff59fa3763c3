#pragma once
// Streaming LocalVQE echo and noise removal. Callers push microphone blocks
// of any length with the far-end reference of the same instants; the stream
// buffers them, runs the model on whole calls of `samplesPerCall` samples,
// carries the model's recurrent state from call to call, removes the model's
// 256-sample output delay and, at flush(), drains the tail so that a clip's
// outputs total exactly as many samples as its input (output sample j
// belongs to input sample j).
//
// enhance, flush and reset run one at a time in arrival order: callers queue
// on a first-come-first-served operation lock, and a caller whose task is
// cancelled while it waits leaves the queue with CancellationError without
// disturbing the others.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelDescription.hpp"
#include "platform/ml/MLMultiArray.hpp"

namespace zuruduve {

class LocalVqeStream {
public:
    // One model call: the input features in, the outputs out.
    using Predictor = std::function<ml::MLDictionaryFeatureProvider(const ml::MLFeatureProvider&)>;

    static constexpr int outputDelaySamples = 256;

    // Checks the model against the LocalVQE contract for `samplesPerCall`
    // samples per call; LocalVqeError::modelLoadingFailed when it does not
    // meet it. std::invalid_argument when samplesPerCall is not positive.
    LocalVqeStream(ml::MLModel model, int samplesPerCall);
    // The same over any predictor, described by `description` (wrappers
    // around a model: instrumentation, test doubles).
    LocalVqeStream(const ml::MLModelDescription& description, Predictor predictor, int samplesPerCall);
    ~LocalVqeStream();
    LocalVqeStream(const LocalVqeStream&) = delete;
    LocalVqeStream& operator=(const LocalVqeStream&) = delete;

    int samplesPerCall() const noexcept { return samplesPerCall_; }
    int stateCount() const noexcept { return static_cast<int>(stateNames_.size()); }
    // State names (the part after "in_"/"out_"), ascending.
    const std::vector<std::string>& stateNames() const noexcept { return stateNames_; }
    // Model calls that completed since the stream was made.
    std::int64_t operationCount() const noexcept { return operationCount_.load(std::memory_order_relaxed); }
    // Callers queued for the operation lock right now.
    std::size_t waitingOperationCount() const;

    // The enhanced samples that became available. Unequal lengths fail with
    // lengthMismatch before anything else and leave the clip untouched; any
    // other failure after the lock was taken (cancellation during a model
    // call included) drops the clip: the next call starts a new one.
    std::vector<float> enhance(std::span<const float> mic, std::span<const float> reference);
    // The rest of the clip, then a new clip begins.
    std::vector<float> flush();
    // Starts a new clip, dropping what was buffered.
    void reset();

private:
    struct Waiter;
    class OperationHold;

    void acquireOperation();
    void releaseOperation();
    void clearClip();
    std::vector<float> enhanceExclusive(std::span<const float> mic, std::span<const float> reference);
    std::vector<float> flushExclusive();
    std::vector<float>& emit(std::vector<float>& block);
    void runCall(const float* mic, const float* reference, std::vector<float>& out);
    std::map<std::string, ml::MLMultiArray> zeroStates() const;

    Predictor predictor_;
    int samplesPerCall_;
    ml::MLMultiArray micInput_, refInput_;
    std::vector<std::string> stateNames_;
    std::vector<std::string> stateInputNames_, stateOutputNames_;
    std::map<std::string, std::vector<std::int64_t>> stateShapes_;
    // The feature set of the next call: "mic", "ref" and the current states.
    ml::MLDictionaryFeatureProvider features_;

    // The clip; touched only by the holder of the operation lock.
    std::map<std::string, ml::MLMultiArray> states_;  // empty: start from zeros
    std::vector<float> pendingMic_, pendingRef_;
    std::int64_t leadingSamplesToDrop_ = outputDelaySamples;
    std::int64_t samplesIn_ = 0;
    std::int64_t samplesOut_ = 0;
    std::atomic<std::int64_t> operationCount_{0};

    // The operation lock.
    mutable std::mutex lockMutex_;
    bool operationInProgress_ = false;
    std::deque<std::shared_ptr<Waiter>> operationWaiters_;
};

}  // namespace zuruduve
