#pragma once
// Drives the stateful multifunction model: "prefill" feeds conditioning
// vectors into the cache, "generate" makes one latent frame. Both share one
// state of float16 key/value caches ("k_cache<i>", "v_cache<i>", 512
// positions x 1024 values each, position-major), which the engine also
// writes and reads directly to restore and capture voice snapshots.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ml/MLState.hpp"
#include "platform/system/Error.hpp"
#include "zuruduve/TTS/PocketTTS/Assets/PocketTtsVoiceCacheSnapshot.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsStateModels.hpp"

namespace zuruduve {

class PocketTtsStateEngine {
public:
    static constexpr std::size_t positions = 512;
    static constexpr std::size_t positionWidth = 1024;
    static constexpr std::size_t bufferValues = positions * positionWidth;  // 524288
    static constexpr std::size_t prefillWindow = 256;

    struct Fp16Snapshot {
        // One buffer of bufferValues half-precision patterns per layer.
        std::vector<std::vector<std::uint16_t>> kBuffers;
        std::vector<std::vector<std::uint16_t>> vBuffers;
        float position = 0;
    };

    // what() names the case and its payload, e.g.
    // "stateBufferMismatch(k_cache0, expected 524288, actual 10240)".
    class StateError : public Error {
    public:
        enum class Kind { stateBufferMismatch, unsupportedStateLayout, missingOutput };
        static StateError stateBufferMismatch(std::string name, std::int64_t expected, std::int64_t actual);
        static StateError unsupportedStateLayout(std::string name);
        static StateError missingOutput(std::string name);
        Kind kind() const noexcept { return kind_; }
        const std::string& name() const noexcept { return name_; }
        std::int64_t expected() const noexcept { return expected_; }
        std::int64_t actual() const noexcept { return actual_; }
        bool operator==(const StateError& o) const {
            return kind_ == o.kind_ && name_ == o.name_ && expected_ == o.expected_ && actual_ == o.actual_;
        }

    private:
        StateError(Kind kind, std::string name, std::int64_t expected, std::int64_t actual, std::string text)
            : Error(std::move(text)), kind_(kind), name_(std::move(name)), expected_(expected), actual_(actual) {}
        Kind kind_;
        std::string name_;
        std::int64_t expected_;
        std::int64_t actual_;
    };

    struct Frame {
        std::vector<float> latent;  // 32 values
        float eosLogit = 0;
    };

    // One state, made from the "generate" model.
    PocketTtsStateEngine(PocketTtsStateModels models, int layers);

    float position() const;
    int layers() const noexcept { return layers_; }
    // Loads a snapshot into the state; one with fewer layers than the engine
    // is refused before anything is written.
    void reset(const Fp16Snapshot& snapshot);
    void resetToZero();
    Fp16Snapshot captureSnapshot() const;
    // `flatConditioning`: tokenCount x 1024 floats, token after token.
    void prefill(const std::vector<float>& flatConditioning, std::int64_t tokenCount);
    Frame generateFrame(const std::vector<float>& sequence, const std::vector<float>& noise);

    // A shipped voice's float32 cache snapshot as float16 buffers.
    static Fp16Snapshot fp16Snapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers);
    static bool isContiguous(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& strides);

private:
    void writeStateBuffer(const std::uint16_t* values, std::size_t count, const std::string& name) const;
    std::vector<std::uint16_t> readStateBuffer(const std::string& name) const;
    std::int64_t positionCount() const;

    PocketTtsStateModels models_;
    ml::MLState mlState_;
    const int layers_;
    // The engine runs one operation at a time.
    mutable std::mutex mutex_;
    float position_ = 0;
};

}  // namespace zuruduve
