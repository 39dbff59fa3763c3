#pragma once
// Reads a PocketTTS language pack's constants_bin folder: the constants
// bundle and the cache snapshots of shipped voices (safetensors files).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/Error.hpp"
#include "zuruduve/TTS/PocketTTS/Assets/PocketTtsConstantsBundle.hpp"
#include "zuruduve/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"

namespace zuruduve {

struct PocketTtsConstantsLoader {
    PocketTtsConstantsLoader() = delete;

    // what() is the payload text.
    class LoadError : public Error {
    public:
        enum class Kind { fileNotFound, invalidSize, malformed, tokenizerLoadFailed };

        static LoadError fileNotFound(std::string name) { return LoadError(Kind::fileNotFound, std::move(name)); }
        static LoadError invalidSize(std::string name, std::int64_t expected, std::int64_t actual) {
            LoadError e(Kind::invalidSize, std::move(name));
            e.expected_ = expected;
            e.actual_ = actual;
            return e;
        }
        static LoadError malformed(std::string message) { return LoadError(Kind::malformed, std::move(message)); }
        static LoadError tokenizerLoadFailed(std::string description) {
            return LoadError(Kind::tokenizerLoadFailed, std::move(description));
        }

        Kind kind() const noexcept { return kind_; }
        const std::string& payload() const noexcept { return message(); }
        // invalidSize only.
        std::int64_t expected() const noexcept { return expected_; }
        std::int64_t actual() const noexcept { return actual_; }
        bool operator==(const LoadError& o) const {
            return kind_ == o.kind_ && message() == o.message() && expected_ == o.expected_ && actual_ == o.actual_;
        }

    private:
        LoadError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
        Kind kind_;
        std::int64_t expected_ = 0;
        std::int64_t actual_ = 0;
    };

    // The bundle of the pack at `languageRoot` (files in its constants_bin).
    static PocketTtsConstantsBundle load(const std::filesystem::path& languageRoot);
    // The voice name with every character dropped that is not a letter, a number or "_".
    static std::string sanitizedVoiceName(const std::string& name);
    // A shipped voice: constants_bin/<sanitised name>.safetensors.
    static PocketTtsVoiceData loadVoice(const std::string& name, const std::filesystem::path& languageRoot);
    // bos_before_voice.bin of a constants_bin folder, when present.
    static std::optional<std::vector<float>> loadBosBeforeVoiceIfPresent(const std::filesystem::path& constantsFolder);

private:
    static PocketTtsVoiceCacheSnapshot loadVoiceSnapshot(const std::filesystem::path& file, const std::string& voiceName);
};

}  // namespace zuruduve
