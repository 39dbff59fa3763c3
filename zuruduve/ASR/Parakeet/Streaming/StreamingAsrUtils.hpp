#pragma once
// The buffering and decoding steps every streaming engine performs the same way.
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio/PcmBuffer.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "zuruduve/Shared/AudioConverter.hpp"

namespace zuruduve::StreamingAsrUtils {

// Converts `buffer` and appends its samples; on a conversion error the error
// passes on and `audioBuffer` is unchanged.
void appendAudio(const platform::audio::PcmBuffer& buffer, const AudioConverter& converter,
                 std::vector<float>& audioBuffer);

void resetSharedState(std::vector<float>& audioBuffer, std::vector<int>& accumulatedTokenIds, int& processedChunks);

// The last, incomplete chunk of a stream: nothing when `audioBuffer` is
// empty (false); otherwise it is padded with zeros to `chunkSamples`, its
// first `chunkSamples` samples go to `processChunk`, and on success the
// buffer is emptied, excess included (true). A failure passes on and leaves
// the padded buffer. `chunkSamples` must be positive.
bool processRemainingAudio(std::vector<float>& audioBuffer, int chunkSamples,
                           const std::function<void(std::span<const float> chunk)>& processChunk);

inline std::string decodeTokens(std::span<const int> ids, const Tokenizer& tokenizer) { return tokenizer.decode(ids); }

}  // namespace zuruduve::StreamingAsrUtils
