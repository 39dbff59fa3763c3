#pragma once
// The recurrent state of the prediction network, carried from one decode to
// the next. The arrays are handles: copying a state shares them, and the
// decoder updates them in place. from() makes an independent copy.
#include <cstdint>
#include <optional>

#include "platform/ml/MLFeatureProvider.hpp"
#include "platform/ml/MLMultiArray.hpp"

namespace zuruduve {

struct TdtDecoderState {
    ml::MLMultiArray hiddenState;  // Float32 [decoderLayers, 1, 640]
    ml::MLMultiArray cellState;    // Float32 [decoderLayers, 1, 640]
    // Last token fed to the prediction network (emitted or suppressed).
    std::optional<std::int64_t> lastToken;
    // The network's "decoder" output for lastToken, so the next step can skip a run.
    std::optional<ml::MLMultiArray> predictorOutput;
    // Frames the previous decode ran past the end of its chunk (negative when
    // it stopped early); absent after a last chunk.
    std::optional<std::int64_t> timeJump;

    // Zero-filled arrays and no token, cached output or time jump. Throws
    // std::bad_alloc (or std::invalid_argument for a negative layer count).
    explicit TdtDecoderState(int decoderLayers);
    // The same for callers that have no recovery of their own; an allocation
    // failure still propagates as an exception.
    static TdtDecoderState make(int decoderLayers);
    // A deep copy: new arrays with the source's contents, the same lastToken
    // and timeJump, and no cached output (so the copy re-runs the network for
    // lastToken). The source is unchanged.
    static TdtDecoderState from(const TdtDecoderState& source);

    // Takes "h_out" and "c_out" from a prediction-network output when it has them.
    void update(const ml::MLFeatureProvider& decoderOutput);
    // Zeroes the arrays in place (same arrays, same shape) and clears
    // lastToken, predictorOutput and timeJump.
    void reset();
};

}  // namespace zuruduve
