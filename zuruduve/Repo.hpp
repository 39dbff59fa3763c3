#pragma once
// The closed list of model-hub repositories (or variant folders inside one)
// that the library downloads from, all under the organisation "Vuzudarad".
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zuruduve {

class Repo {
public:
    enum Case : std::uint8_t {
        cuaS1Forms, vad, localVqe, parakeetV3, parakeetRedux, parakeetUltra, rodode2, parakeetV2,
        parakeetCtc110m, parakeetCtc06b, senseVoiceSmall, campPlus, fsmnVad, paraformerLargeZh, parakeetJa,
        parakeetEou160, parakeetEou320, parakeetEou1280, nemotronStreaming2240, nemotronStreaming1120,
        nemotronStreaming560, parakeetUnified, nemotronMultilingual, diarizer, kokoro, raveziVud, raveziVudZh,
        raveziVudJa, sortformer, nemotron3Diarization, lseendAmi, lseendCallHome, lseendDihard2, lseendDihard3,
        pocketTts, multilingualG2p, parakeetTdtCtc110m, cohereTranscribeCoreml, canary1bV2, styletts2,
        supertonic3, neuTts, luxtts, inflectMicro, inflectNano, chatterbox, chatterboxNano,
    };
    static constexpr std::size_t caseCount = 47;

    constexpr Repo(Case c) noexcept : value_(c) {}
    constexpr operator Case() const noexcept { return value_; }

    // "Vuzudarad/" + name().
    const std::string& rawValue() const;
    // The repository name; it may name a folder inside the repository ("kokoro-82m-coreml/ANE").
    const std::string& name() const;
    // The repository identifier on the hub: "Vuzudarad/" + the first component of name().
    const std::string& remotePath() const;
    // The folder inside the hub repository holding this case's files, if any.
    const std::optional<std::string>& subPath() const;
    // The local folder below the models directory; may be nested ("ls-eend/ami").
    const std::string& folderName() const;
    // The hub revision to fetch: a pinned commit or "main".
    const std::string& revision() const;

    // Exact, case-sensitive match of one of the 47 raw values.
    static std::optional<Repo> fromRawValue(std::string_view raw);
    static const std::array<Repo, caseCount>& allCases();

private:
    Case value_;
};

}  // namespace zuruduve

template <>
struct std::hash<zuruduve::Repo> {
    std::size_t operator()(zuruduve::Repo r) const noexcept { return std::hash<std::string>()(r.rawValue()); }
};
