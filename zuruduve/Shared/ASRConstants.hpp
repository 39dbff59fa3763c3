#pragma once
// Numbers shared by every Parakeet-family recogniser.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zuruduve/Shared/TokenVocabulary.hpp"

namespace zuruduve::ASRConstants {

inline constexpr int sampleRate = 16000;
inline constexpr double maxDurationSeconds = 15.0;
inline constexpr int maxModelSamples = 240000;
inline constexpr double minimumAudioDurationSeconds = 0.3;
inline constexpr int melHopSize = 160;
inline constexpr int encoderSubsampling = 8;
inline constexpr int samplesPerEncoderFrame = 1280;
inline constexpr double secondsPerEncoderFrame = 0.08;
inline constexpr int encoderHiddenSize = 1024;
inline constexpr int decoderHiddenSize = 640;
inline constexpr int standardOverlapFrames = 25;
inline constexpr int duplicateFrameTolerance = 25;
inline constexpr double highWERThreshold = 0.15;
inline constexpr float minConfidence = 0.1f;
inline constexpr float maxConfidence = 1.0f;
// U+2581, the word-start marker of SentencePiece pieces.
inline constexpr const char* sentencePieceWordBoundary = "\u2581";

// 7883, 7956, 8020, in this order.
const std::vector<int>& punctuationTokens();
// ".", "?", "!" and their full-width forms U+3002, U+FF1F, U+FF01.
const std::unordered_set<std::string>& sentenceFinalPunctuation();

// ceil(samples / 1280); 0 for 0.
std::int64_t calculateEncoderFrames(std::int64_t sampleCount);
// sampleRate x 0.3, truncated toward zero.
std::int64_t minimumRequiredSamples(std::int64_t sampleRate);
// Ids whose piece, after one leading marker or blank is dropped, is exactly a
// sentence-final mark.
VocabularyIdSet punctuationTokenIds(const TokenVocabulary& vocabulary);

}  // namespace zuruduve::ASRConstants
