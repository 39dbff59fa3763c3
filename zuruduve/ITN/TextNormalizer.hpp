#pragma once
// Inverse text normalisation facade. The native engine is not part of this
// build, so every operation leaves text unchanged and rule edits are ignored.
#include <cstdint>
#include <optional>
#include <string>

#include "zuruduve/ASR/Parakeet/ASRResult.hpp"

namespace zuruduve {

class TextNormalizer {
public:
    // The process-wide instance, never released.
    static TextNormalizer& shared();
    TextNormalizer() = default;

    bool isNativeAvailable() const { return isNativeAvailable_; }
    bool isTnAvailable() const { return false; }
    std::optional<std::string> version() const { return std::nullopt; }
    int ruleCount() const { return 0; }

    std::string normalize(const std::string& text) const { return tnNormalize(text); }
    std::string normalizeSentence(const std::string& text) const { return tnNormalize(text); }
    std::string normalizeSentence(const std::string& text, std::uint32_t maxSpanTokens) const;
    std::string tnNormalize(const std::string& text) const { return text; }
    std::string tnNormalizeSentence(const std::string& text) const { return tnNormalize(text); }
    ASRResult normalize(const ASRResult& result) const { return result; }

    // Logs a warning on the "ITN" logger.
    void addRule(const std::string& spoken, const std::string& written);
    bool removeRule(const std::string& spoken);
    void clearRules() {}

private:
    const bool isNativeAvailable_ = false;
};

}  // namespace zuruduve
