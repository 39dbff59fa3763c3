#pragma once
// The end-of-turn classifier: a compiled model that takes the last 8 s of
// 16 kHz samples as they are and answers the probability that the user has
// finished speaking. Its four files come from one model-hub repository. A
// pinned build fetches them at its commit, checks them against its SHA-256
// digests and records a complete download with an empty marker named after
// the commit. An unpinned build trusts the repository's current commit on
// first use: it records that commit and each file's digest in the marker,
// and every later start checks the files against them without the network.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLMultiArray.hpp"

namespace lumenhall {

class SmartTurn {
public:
    static constexpr const char* repository = "bellwright/Smart-Turn-v3.2-CoreML";
    static constexpr const char* modelFolder = "smart_turn.mlmodelc";
    static constexpr const char* inputFeature = "audio";
    static constexpr const char* outputFeature = "probability";
    static constexpr std::int64_t inputLength = 128000;  // 8 s at 16 kHz
    static constexpr std::size_t fileCount = 4;

    // The four files, relative to the turn folder, in download order.
    static const std::array<const char*, fileCount>& filePaths();

    // Which published model to fetch and how to check it. The built-in one
    // comes from the build settings; tests hand in their own.
    struct Source {
        // A 40-character lower-case hexadecimal commit; empty: not pinned,
        // so the current commit is trusted on first use.
        std::string revision;
        // SHA-256 of each file of filePaths(), 64 lower-case hexadecimal
        // characters; an empty one leaves that file unchecked. Only a pinned
        // source has them.
        std::array<std::string, fileCount> sha256;
        // A response body larger than this is refused.
        std::size_t maximumFileBytes = std::size_t{256} << 20;

        bool pinned() const noexcept { return !revision.empty(); }
        // LUMENHALL_SMART_TURN_REVISION and LUMENHALL_SMART_TURN_SHA256_*.
        static Source builtIn();
    };

    // What an unpinned build recorded on first use.
    struct Trust {
        std::string commit;
        std::array<std::string, fileCount> sha256;
    };

    struct File {
        std::string path;
        std::optional<std::string> sha256;
    };
    static std::vector<File> files(const Source& source);
    // ".ready-" and the revision.
    static std::string markerName(const std::string& revision);
    // A first-use marker's text: one "path digest" line per file.
    static std::string trustText(const Trust& trust);
    // The newest first-use marker in `folder` that names a valid commit and
    // a valid digest for each of the four files; a marker that is a link is none.
    static std::optional<Trust> recordedTrust(const std::filesystem::path& folder);

    // Files and markers are written as private temporaries renamed into
    // place, never through a link planted in `folder`.
    // Pinned: downloads the files into `folder` unless the marker of the
    // revision is there as a plain file, then loads the model. Unpinned: with a recorded
    // trust, checks the files against it (fetching them again once, at that
    // commit, when one differs), else resolves the current commit, fetches
    // and records it. Throws VoiceError for a malformed pin or commit, a
    // non-200 answer, a digest mismatch or an oversized body,
    // platform::system::UnsafePathError for a subfolder linked out of
    // `folder`; transport, file-system and model-load errors as they come.
    static SmartTurn load(const std::filesystem::path& folder);
    static SmartTurn load(const std::filesystem::path& folder, const Source& source);

    SmartTurn(SmartTurn&&) noexcept = default;
    SmartTurn& operator=(SmartTurn&&) noexcept = default;
    SmartTurn(const SmartTurn&) = delete;
    SmartTurn& operator=(const SmartTurn&) = delete;

    // The probability that the turn is complete, from the newest
    // min(count, 128000) samples, zero-padded on the left. Any failure gives
    // 1.0 (the first one is logged to standard error); only cancellation is
    // thrown. Not to be called concurrently with itself.
    float probability(std::span<const float> audio);

    // The model's input as the last call left it.
    const ml::MLMultiArray& input() const noexcept { return input_; }

private:
    // Throws when the input array cannot be allocated.
    explicit SmartTurn(ml::MLModel model);
    static SmartTurn loadTrusted(const std::filesystem::path& folder, const Source& source);
    float failed(const std::string& reason);

    ml::MLModel model_;
    ml::MLMultiArray input_;
    bool failureLogged_ = false;
};

}  // namespace lumenhall
