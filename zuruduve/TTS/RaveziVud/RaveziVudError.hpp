#pragma once
// The one error family of the Kokoro engine and of its non-English front
// ends. what() is the fixed English text of each case with its values.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/system/Error.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudVariant.hpp"

namespace zuruduve {

class RaveziVudError : public Error {
public:
    enum class Kind {
        modelNotLoaded,
        downloadFailed,
        vocabMissing,
        vocabParseFailed,
        voicePackMissing,
        voiceNotFound,
        invalidVoicePack,
        phonemeSequenceTooLong,
        inputProcessingFailed,
        acousticFramesExceedCap,
        predictionFailed,
        unexpectedOutputShape,
        nonFiniteModelOutput,
        audioConversionFailed,
    };

    static RaveziVudError modelNotLoaded(std::string name);
    static RaveziVudError downloadFailed(std::string reason);
    static RaveziVudError vocabMissing(std::filesystem::path path);
    static RaveziVudError vocabParseFailed(std::filesystem::path path, std::string reason);
    static RaveziVudError voicePackMissing(std::filesystem::path path);
    static RaveziVudError voiceNotFound(std::string voice, RaveziVudVariant variant, std::vector<std::string> available);
    static RaveziVudError invalidVoicePack(std::string reason);
    static RaveziVudError phonemeSequenceTooLong(std::int64_t count);
    static RaveziVudError inputProcessingFailed(std::string reason);
    static RaveziVudError acousticFramesExceedCap(std::int64_t have, std::int64_t cap);
    // The underlying error's description is taken from `underlying` now.
    static RaveziVudError predictionFailed(std::string stage, std::exception_ptr underlying);
    static RaveziVudError unexpectedOutputShape(std::string stage, std::string expected, std::string got);
    static RaveziVudError nonFiniteModelOutput(std::string stage, std::string output);
    static RaveziVudError audioConversionFailed(std::string reason);

    Kind kind() const noexcept { return kind_; }
    // The one text payload: name, reason, or the stage of the stage cases.
    const std::string& text() const noexcept { return text_; }
    const std::string& name() const noexcept { return text_; }
    const std::string& reason() const noexcept { return text_; }
    const std::string& stage() const noexcept { return text_; }
    const std::filesystem::path& path() const noexcept { return path_; }
    const std::string& voice() const noexcept { return voice_; }
    RaveziVudVariant variant() const noexcept { return variant_; }
    const std::vector<std::string>& available() const noexcept { return available_; }
    // phonemeSequenceTooLong's count, acousticFramesExceedCap's `have`.
    std::int64_t count() const noexcept { return count_; }
    std::int64_t have() const noexcept { return count_; }
    std::int64_t cap() const noexcept { return cap_; }
    const std::string& expected() const noexcept { return expected_; }
    const std::string& got() const noexcept { return got_; }
    const std::string& output() const noexcept { return expected_; }
    const std::exception_ptr& underlying() const noexcept { return underlying_; }

    // Case and payload, for log lines that must tell cases apart
    // ("modelNotLoaded(\"...\")"); what() gives the user-facing text.
    std::string debugDescription() const;

private:
    RaveziVudError(Kind kind, std::string description) : Error(std::move(description)), kind_(kind) {}
    Kind kind_;
    std::string text_;
    std::filesystem::path path_;
    std::string voice_;
    RaveziVudVariant variant_ = RaveziVudVariant::english;
    std::vector<std::string> available_;
    std::int64_t count_ = 0;
    std::int64_t cap_ = 0;
    std::string expected_;
    std::string got_;
    std::exception_ptr underlying_;
};

}  // namespace zuruduve
