/*
 * Enhances a clip fed in pieces of any length by cutting it into fixed-size model calls and
 * carrying the model's state tensors from one call to the next. Incomplete calls wait in the
 * pending buffers, and emit removes the model's delay from the start of the output. Flush pads
 * with zeros to push out the rest, then clears the clip. Public operations take a first-come,
 * first-served lock, because they share the buffers, states and input arrays. A failure during
 * processing discards the clip, so the next enhance starts a new one.
 */
#include "zuruduve/Enhancement/LocalVQE/LocalVqeStream.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "platform/system/CancellationToken.hpp"
#include "platform/system/Error.hpp"
#include "zuruduve/Enhancement/LocalVQE/LocalVqeError.hpp"

namespace zuruduve {
namespace {

using platform::system::checkCancellation;
using platform::system::isCurrentTaskCancelled;

// How often a queued caller looks at its cancellation token.
constexpr auto kCancellationPoll = std::chrono::milliseconds(2);

// Folds a missing feature, a non-array type and an absent constraint into one null result. The
// pointer refers into the description and lives no longer than it.
const ml::MLMultiArrayConstraint* arrayConstraint(const ml::MLFeatureDescription* d) {
    if (d == nullptr || d->type != ml::MLFeatureType::multiArray || !d->multiArrayConstraint) return nullptr;
    return &*d->multiArrayConstraint;
}

// The product of the dimensions, so [1, 256] gives 256; an empty shape gives 1.
std::int64_t elementCount(const std::vector<std::int64_t>& shape) {
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    return n;
}

// Appends the first `count` values of `a` (zeros where it has fewer).
void appendFloats(const ml::MLMultiArray& a, std::size_t count, std::vector<float>& out) {
    const std::size_t start = out.size();
    out.resize(start + count, 0.0f);
    const std::size_t n = std::min<std::size_t>(count, static_cast<std::size_t>(std::max<std::int64_t>(a.count(), 0)));
    if (n == 0) return;
    // The block copy is valid only for gap-free Float32 storage with enough bytes; other layouts
    // and types are read element by element and converted.
    if (a.dataType() == ml::MLMultiArrayDataType::Float32 && a.isContiguous() &&
        a.byteCount() >= n * sizeof(float)) {
        std::memcpy(out.data() + start, a.dataPointer(), n * sizeof(float));
        return;
    }
    for (std::size_t i = 0; i < n; ++i) out[start + i] = static_cast<float>(a[static_cast<std::int64_t>(i)]);
}

}  // namespace

// One queued caller. Both the caller and the queue hold it by shared pointer, so it stays alive
// while releaseOperation signals it.
struct LocalVqeStream::Waiter {
    std::condition_variable wake;
    bool granted = false;
};

// Releases the operation lock on every way out of a public operation.
class LocalVqeStream::OperationHold {
public:
    // If acquiring throws, the object was never constructed and its destructor does not run, so a
    // lock that was not obtained is not released.
    explicit OperationHold(LocalVqeStream& s) : stream_(s) { stream_.acquireOperation(); }
    ~OperationHold() { stream_.releaseOperation(); }
    OperationHold(const OperationHold&) = delete;
    OperationHold& operator=(const OperationHold&) = delete;

private:
    LocalVqeStream& stream_;
};

// The lambda keeps its own copy of the model, so predictions do not depend on the caller's object
// staying alive.
LocalVqeStream::LocalVqeStream(ml::MLModel model, int samplesPerCall)
    : LocalVqeStream(model.modelDescription(),
                     [model](const ml::MLFeatureProvider& in) { return model.prediction(in); }, samplesPerCall) {}

// Checks the model's interface up front, so that a model of the wrong chunk size or without state
// tensors fails here and not in the middle of a clip. States are found by name: an input in_x must
// have an output out_x.
LocalVqeStream::LocalVqeStream(const ml::MLModelDescription& description, Predictor predictor, int samplesPerCall)
    : predictor_(std::move(predictor)), samplesPerCall_(samplesPerCall) {
    if (samplesPerCall < 1) throw std::invalid_argument("LocalVQE samples per call must be positive");
    const auto* mic = arrayConstraint(description.input("mic"));
    const auto* ref = arrayConstraint(description.input("ref"));
    if (mic == nullptr || ref == nullptr) throw LocalVqeError::modelLoadingFailed("model lacks 'mic'/'ref' inputs");
    const std::int64_t n = elementCount(mic->shape);
    if (n != samplesPerCall || ref->shape != mic->shape)
        throw LocalVqeError::modelLoadingFailed("model consumes " + std::to_string(n) + " samples per call, expected " +
                                                std::to_string(samplesPerCall));
    micInput_ = ml::MLMultiArray(mic->shape, ml::MLMultiArrayDataType::Float32);
    refInput_ = ml::MLMultiArray(ref->shape, ml::MLMultiArrayDataType::Float32);

    for (const auto& input : description.inputs) {
        if (input.name.rfind("in_", 0) != 0) continue;
        const auto* c = arrayConstraint(&input);
        if (c == nullptr) continue;
        const std::string s = input.name.substr(3);
        if (description.output("out_" + s) == nullptr)
            throw LocalVqeError::modelLoadingFailed("state '" + s + "' has no matching output");
        // The name is listed only when the map accepted it, so a repeated input cannot enter the
        // list twice.
        if (stateShapes_.emplace(s, c->shape).second) stateNames_.push_back(s);
    }
    if (stateNames_.empty()) throw LocalVqeError::modelLoadingFailed("model exposes no in_*/out_* state tensors");
    // Sorted before the prefixed names are built, because runCall uses one index across all three
    // lists.
    std::sort(stateNames_.begin(), stateNames_.end());
    for (const auto& s : stateNames_) {
        stateInputNames_.push_back("in_" + s);
        stateOutputNames_.push_back("out_" + s);
    }
    // Set once only: runCall refills these two arrays in place and relies on the provider seeing
    // the new samples.
    features_.set("mic", micInput_);
    features_.set("ref", refInput_);
    states_ = zeroStates();
    // Flush extends fewer than N pending samples to less than 2 * N plus the delay, so this room
    // also covers its padding.
    pendingMic_.reserve(static_cast<std::size_t>(samplesPerCall_) * 2 + outputDelaySamples);
    pendingRef_.reserve(pendingMic_.capacity());
}

LocalVqeStream::~LocalVqeStream() = default;

// Builds one new Float32 array per state in the shape the model declared, for the first call of a
// clip.
std::map<std::string, ml::MLMultiArray> LocalVqeStream::zeroStates() const {
    std::map<std::string, ml::MLMultiArray> zeros;
    for (const auto& s : stateNames_)
        zeros.emplace(s, ml::MLMultiArray(stateShapes_.at(s), ml::MLMultiArrayDataType::Float32));
    return zeros;
}

// ---- Operation lock ----------------------------------------------------------

void LocalVqeStream::acquireOperation() {
    // An already cancelled task leaves before it can take the lock or join the queue.
    checkCancellation();
    const auto token = platform::system::CancellationToken::current();
    std::unique_lock lock(lockMutex_);
    if (!operationInProgress_) {
        operationInProgress_ = true;
        return;
    }
    auto me = std::make_shared<Waiter>();
    operationWaiters_.push_back(me);
    for (;;) {
        // Handed over by releaseOperation: the lock is ours, even when the
        // task was cancelled meanwhile (the caller's own check releases it).
        if (me->granted) return;
        // Leaving the queue before throwing matters, since releaseOperation would otherwise grant
        // the lock to a caller that is gone.
        if (token.isCancelled()) {
            auto it = std::find(operationWaiters_.begin(), operationWaiters_.end(), me);
            if (it != operationWaiters_.end()) operationWaiters_.erase(it);
            throw CancellationError();
        }
        // A grant wakes this wait directly, but cancellation does not signal it, hence the short
        // timeout.
        me->wake.wait_for(lock, kCancellationPoll);
    }
}

std::size_t LocalVqeStream::waitingOperationCount() const {
    std::lock_guard lock(lockMutex_);
    return operationWaiters_.size();
}

// Hands the lock to the longest-waiting caller. Because the in-progress flag stays set during the
// handover, a newcomer cannot slip in ahead of the queue.
void LocalVqeStream::releaseOperation() {
    std::lock_guard lock(lockMutex_);
    if (operationWaiters_.empty()) {
        operationInProgress_ = false;
        return;
    }
    auto next = std::move(operationWaiters_.front());
    operationWaiters_.pop_front();
    next->granted = true;  // operationInProgress_ stays true: the lock passes straight on
    next->wake.notify_one();
}

// ---- Operations ----------------------------------------------------------------

std::vector<float> LocalVqeStream::enhance(std::span<const float> mic, std::span<const float> reference) {
    // Checked before the lock is taken, so a mismatch neither waits nor disturbs the clip in
    // progress.
    if (mic.size() != reference.size())
        throw LocalVqeError::lengthMismatch(static_cast<long long>(mic.size()),
                                            static_cast<long long>(reference.size()));
    OperationHold hold(*this);
    checkCancellation();
    try {
        return enhanceExclusive(mic, reference);
    } catch (...) {
        // The samples counted, the pending buffers and the states may no longer agree after a
        // failure, so the clip cannot be continued.
        clearClip();
        throw;
    }
}

std::vector<float> LocalVqeStream::flush() {
    OperationHold hold(*this);
    checkCancellation();
    try {
        return flushExclusive();
    } catch (...) {
        clearClip();
        throw;
    }
}

void LocalVqeStream::reset() {
    OperationHold hold(*this);
    checkCancellation();
    clearClip();
}

// Returns to the start of a clip. The callers hold the operation lock. Emptied states are the
// signal for runCall to build new ones, and the delay has to be dropped again from the next
// output.
void LocalVqeStream::clearClip() {
    states_.clear();
    pendingMic_.clear();
    pendingRef_.clear();
    samplesIn_ = 0;
    samplesOut_ = 0;
    leadingSamplesToDrop_ = outputDelaySamples;
}

// Runs as many whole calls as the pending and new samples allow. Between operations fewer than N
// samples are pending. With N = 4096, 1000 pending and 8000 new samples, 3096 complete the first
// call, 4096 run straight from the input, and 808 stay pending.
std::vector<float> LocalVqeStream::enhanceExclusive(std::span<const float> mic, std::span<const float> reference) {
    const std::size_t N = static_cast<std::size_t>(samplesPerCall_);
    const std::size_t n = mic.size();
    samplesIn_ += static_cast<std::int64_t>(n);
    std::vector<float> out;
    if (n == 0) return out;
    out.reserve(((pendingMic_.size() + n) / N) * N);

    // Same calls as appending everything to the pending buffers and cutting
    // whole calls from the front, without copying long inputs through them.
    std::size_t pos = 0;
    if (!pendingMic_.empty()) {
        const std::size_t need = N - pendingMic_.size();
        if (n < need) {
            pendingMic_.insert(pendingMic_.end(), mic.begin(), mic.end());
            pendingRef_.insert(pendingRef_.end(), reference.begin(), reference.end());
            return out;
        }
        // Both signals advance by the same amount, which keeps the microphone and reference
        // buffers aligned.
        pendingMic_.insert(pendingMic_.end(), mic.begin(), mic.begin() + static_cast<std::ptrdiff_t>(need));
        pendingRef_.insert(pendingRef_.end(), reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(need));
        runCall(pendingMic_.data(), pendingRef_.data(), out);
        pendingMic_.clear();
        pendingRef_.clear();
        pos = need;
    }
    for (; n - pos >= N; pos += N) runCall(mic.data() + pos, reference.data() + pos, out);
    pendingMic_.insert(pendingMic_.end(), mic.begin() + static_cast<std::ptrdiff_t>(pos), mic.end());
    pendingRef_.insert(pendingRef_.end(), reference.begin() + static_cast<std::ptrdiff_t>(pos), reference.end());
    return std::move(emit(out));
}

// Returns the input samples still owed and ends the clip. With N = 4096, a delay of 256 and 5000
// samples fed, 3840 are already out and 904 are pending. The padded length is (904 + 256 + 4095) /
// 4096 * 4096 = 4096, and its output is cut to the missing 1160.
std::vector<float> LocalVqeStream::flushExclusive() {
    const std::int64_t remaining = samplesIn_ - samplesOut_;
    if (remaining < 1) {
        clearClip();
        return {};
    }
    const std::size_t N = static_cast<std::size_t>(samplesPerCall_);
    const std::size_t c = pendingMic_.size();
    // The delay is added before rounding up to whole calls; without it the last real samples could
    // remain inside the model.
    const std::size_t target = (c + outputDelaySamples + N - 1) / N * N;
    pendingMic_.resize(target, 0.0f);
    pendingRef_.resize(target, 0.0f);
    std::vector<float> collected;
    collected.reserve(target);
    for (std::size_t at = 0; at < target; at += N) runCall(pendingMic_.data() + at, pendingRef_.data() + at, collected);
    emit(collected);
    // Cuts the output caused by padding, so the clip's total output is no longer than its input.
    if (static_cast<std::int64_t>(collected.size()) > remaining) collected.resize(static_cast<std::size_t>(remaining));
    clearClip();
    return collected;
}

// Removes the leading delay in place and counts what remains as delivered. The drop can span
// several blocks: a first block of 256 samples with a delay of 256 becomes empty, and later ones
// pass whole.
std::vector<float>& LocalVqeStream::emit(std::vector<float>& block) {
    if (leadingSamplesToDrop_ >= 1) {
        const auto k = std::min<std::int64_t>(static_cast<std::int64_t>(block.size()), leadingSamplesToDrop_);
        block.erase(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(k));
        leadingSamplesToDrop_ -= k;
    }
    samplesOut_ += static_cast<std::int64_t>(block.size());
    return block;
}

// Performs one model call on exactly N samples from each signal, stores the new states for the
// next call and appends N output samples. Calls must run in signal order, since each depends on
// the states left by the one before.
void LocalVqeStream::runCall(const float* mic, const float* reference, std::vector<float>& out) {
    checkCancellation();
    if (states_.empty()) states_ = zeroStates();
    const std::size_t N = static_cast<std::size_t>(samplesPerCall_);
    std::memcpy(micInput_.dataPointer(), mic, N * sizeof(float));
    std::memcpy(refInput_.dataPointer(), reference, N * sizeof(float));
    for (std::size_t k = 0; k < stateNames_.size(); ++k) features_.set(stateInputNames_[k], states_.at(stateNames_[k]));

    ml::MLDictionaryFeatureProvider result;
    try {
        result = predictor_(features_);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        // A prediction that fails while the task is being cancelled counts as cancellation, not as
        // a model failure.
        if (isCurrentTaskCancelled()) throw CancellationError();
        throw LocalVqeError::modelProcessingFailed(e.what());
    }
    // Checked again after the prediction, so a result that arrives after cancellation is neither
    // stored nor returned.
    checkCancellation();

    for (std::size_t k = 0; k < stateNames_.size(); ++k) {
        auto next = result.multiArray(stateOutputNames_[k]);
        // Some states may already be replaced when this throws; enhance and flush then clear the
        // clip, so the mixed set is not used.
        if (!next) throw LocalVqeError::modelProcessingFailed("missing state output '" + stateNames_[k] + "'");
        // Fed back as it is; only an output sharing storage with the reusable
        // inputs is copied, since refilling those would overwrite it.
        if (next->overlaps(micInput_) || next->overlaps(refInput_)) {
            ml::MLMultiArray copy(next->shape(), ml::MLMultiArrayDataType::Float32);
            const auto values = next->toFloats();
            copy.setFloats(values.data(), values.size());
            next = copy;
        }
        states_.insert_or_assign(stateNames_[k], std::move(*next));
    }
    auto enhanced = result.multiArray("enhanced");
    if (!enhanced) throw LocalVqeError::modelProcessingFailed("missing 'enhanced' output");
    appendFloats(*enhanced, N, out);
    // Reached only after the states and the output have been taken over, so failed calls are not
    // counted.
    operationCount_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace zuruduve
