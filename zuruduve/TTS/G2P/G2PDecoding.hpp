#pragma once
// Pieces shared by the English and multilingual G2P models: lazy loading,
// the process-wide instance, predictions whose failures map to the model's
// own error, and greedy decoding.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/MLMultiArray.hpp"
#include "platform/system/CancellationToken.hpp"
#include "platform/system/Environment.hpp"
#include "platform/system/Error.hpp"
#include "zuruduve/Shared/AppLogger.hpp"

namespace zuruduve::g2pdecoding {

// A [1, n] Int32 array of the ids.
ml::MLMultiArray int32Row(const std::vector<std::int32_t>& ids);

// The arg-max over the scores of the last position of a [.., n, V] logits
// array: the running maximum starts at minus infinity and only a strictly
// greater score replaces it, so ties go to the lowest id, NaN never wins and
// a row with no score above minus infinity (or V = 0) gives 0. None when the
// array has no last dimension.
std::optional<std::int32_t> lastPositionArgmax(const ml::MLMultiArray& logits);

// Models loaded on first use. Loading runs without the lock (it reads files
// and plans models); of two overlapping first loads the first to finish is kept.
template <class T>
class LoadOnce {
public:
    bool isLoaded() const {
        std::lock_guard lock(mutex_);
        return value_ != nullptr;
    }
    template <class Load>
    std::shared_ptr<const T> get(Load&& load) {
        {
            std::lock_guard lock(mutex_);
            if (value_) return value_;
        }
        std::shared_ptr<const T> fresh = load();
        std::lock_guard lock(mutex_);
        if (!value_) value_ = std::move(fresh);
        return value_;
    }
    // Like get(), but with the variable CI set a failed load gives null and
    // logs `warning` instead of throwing.
    template <class Load>
    std::shared_ptr<const T> getOrNoneInCi(Load&& load, const AppLogger& logger, const std::string& warning) {
        try {
            return get(std::forward<Load>(load));
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception&) {
            if (!platform::system::environmentIsSet("CI")) throw;
            logger.warning(warning);
            return nullptr;
        }
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const T> value_;
};

// The process-wide instance of a model class, created on first use.
template <class Model>
class SharedInstance {
public:
    static std::shared_ptr<Model> get() {
        std::lock_guard lock(mutex());
        if (!slot()) slot() = std::make_shared<Model>();
        return slot();
    }
    static void reset(std::shared_ptr<Model> instance) {
        std::lock_guard lock(mutex());
        slot() = std::move(instance);
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::shared_ptr<Model>& slot() {
        static std::shared_ptr<Model> instance;
        return instance;
    }
};

// The array `predict` returns; any failure but cancellation, and no array,
// throws `error()`.
template <class Error, class Predict>
ml::MLMultiArray predictOrThrow(Predict&& predict, Error (*error)()) {
    std::optional<ml::MLMultiArray> out;
    try {
        out = predict();
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        throw error();
    }
    if (!out) throw error();
    return *out;
}

// Appends the arg-max id of the last position to `sequence` until `eosId`
// or `maxSteps` ids; `logitsFor` runs the decoder over the sequence so far.
// Failures throw `error()`.
template <class Error, class LogitsFor>
void decodeGreedily(std::vector<std::int32_t>& sequence, int maxSteps, std::int32_t eosId, LogitsFor&& logitsFor,
                    Error (*error)()) {
    sequence.reserve(sequence.size() + static_cast<std::size_t>(maxSteps));
    for (int step = 0; step < maxSteps; ++step) {
        platform::system::checkCancellation();
        const ml::MLMultiArray logits = predictOrThrow([&] { return logitsFor(sequence); }, error);
        const auto next = lastPositionArgmax(logits);
        if (!next) throw error();
        if (*next == eosId) break;
        sequence.push_back(*next);
    }
}

}  // namespace zuruduve::g2pdecoding
