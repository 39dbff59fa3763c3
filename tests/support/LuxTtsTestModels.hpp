#pragma once
// A tiny "Vuzudarad/luxtts-coreml" with the real bundle names, feature names,
// element types and fixed shapes, so download -> load -> synthesize runs:
//
//   TextEncoder  "tokens" int32 [1, 256], "padding_mask" fp32 [1, 256]
//                -> "token_embeds" fp32 [1, 256, 100]: row of id i, channel c = embedScale x (i + 1) + 0.001 c
//   FmDecoder    "t" [1]; "x", "text_condition", "speech_condition" [1, 1024, 100]; "guidance_scale" [1];
//                "padding_mask" [1, 1024] -> "v" [1, 1024, 100]: 0, or speech_condition - x
//   VocoderB     "mel" [1, 100, B] -> "audio" [1, 512 B]: channel 0 of each column, times vocoderScale, 512 times
#include <cstdint>
#include <filesystem>
#include <string>

namespace testsupport {

class FakeHub;

inline const std::string kLuxTtsRepo = "Vuzudarad/luxtts-coreml";

struct LuxTtsModelOptions {
    enum class Velocity { zero, towardSpeech };
    Velocity velocity = Velocity::zero;
    float embedScale = 0.01f;
    float vocoderScale = 0.01f;
    std::int64_t vocabulary = 64;
    bool float16Embeds = false;  // the encoder's output in float16
    // "tokens.txt"; empty writes "_\t0" and the letters a ... z as 1 ... 26 plus " " as 27.
    std::string tokensTxt;
};

std::string luxTtsDefaultTokensTxt();
std::filesystem::path writeLuxTtsTextEncoder(const std::filesystem::path& bundle, const LuxTtsModelOptions& o = {});
std::filesystem::path writeLuxTtsFmDecoder(const std::filesystem::path& bundle, const LuxTtsModelOptions& o = {});
std::filesystem::path writeLuxTtsVocoder(const std::filesystem::path& bundle, std::int64_t bucket,
                                         const LuxTtsModelOptions& o = {});
// gpu/ and ane/ model folders, vocoder/, tokens.txt and config.json.
void writeLuxTtsRepository(const std::filesystem::path& repoFolder, const LuxTtsModelOptions& o = {});
void serveLuxTtsRepository(FakeHub& hub, const LuxTtsModelOptions& o = {});

}  // namespace testsupport
