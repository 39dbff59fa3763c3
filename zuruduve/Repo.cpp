/*
 * Holds one table of model repositories and derives from it the strings that the Repo accessors
 * return. kRows states the name, an optional subpath and an optional folder. The first accessor
 * call makes entries() turn the rows into owned strings, and later calls index that table by the
 * enum value. Lookup therefore depends on the rows standing in enum order, which is checked at
 * compile time. The same order lets fromRawValue and allCases turn a position back into a Repo.
 */
#include "zuruduve/Repo.hpp"

#include <utility>
#include <vector>

namespace zuruduve {

namespace {

constexpr const char* kOrganisation = "Vuzudarad/";
// A fixed commit for the diarizer repo, so later changes on its main branch do not alter what is
// fetched under this revision.
constexpr const char* kDiarizerRevision = "df2625ac79a7ac6b65ad868fee6d80f320da4232";

// Holds just what cannot be derived. The name may contain a slash, and the part before it is then
// the remote repository.
struct Row {
    Repo::Case repo;
    const char* name;
    const char* subPath;     // nullptr: none
    const char* folderName;  // nullptr: the name without "-coreml"
};

// In declaration order.
constexpr Row kRows[Repo::caseCount] = {
    {Repo::cuaS1Forms, "dir-i1-zivuz-coreml", nullptr, nullptr},
    {Repo::vad, "silero-vad-coreml", nullptr, nullptr},
    {Repo::localVqe, "localvqe-coreml", nullptr, nullptr},
    {Repo::parakeetV3, "parakeet-tdt-0.6b-v3-coreml", nullptr, nullptr},
    {Repo::parakeetRedux, "darovude-zudiz-coreml", nullptr, nullptr},
    {Repo::parakeetUltra, "ravavidu-devur-coreml", nullptr, nullptr},
    {Repo::rodode2, "rodode-2-coreml", nullptr, nullptr},
    {Repo::parakeetV2, "parakeet-tdt-0.6b-v2-coreml", nullptr, nullptr},
    {Repo::parakeetCtc110m, "parakeet-ctc-110m-coreml", nullptr, "parakeet-ctc-110m-coreml"},
    {Repo::parakeetCtc06b, "parakeet-ctc-0.6b-coreml", nullptr, "parakeet-ctc-0.6b-coreml"},
    {Repo::senseVoiceSmall, "sensevoice-small-coreml", nullptr, nullptr},
    {Repo::campPlus, "campplus-coreml", nullptr, nullptr},
    {Repo::fsmnVad, "fsmn-vad-coreml", nullptr, nullptr},
    {Repo::paraformerLargeZh, "paraformer-large-zh-coreml", nullptr, nullptr},
    {Repo::parakeetJa, "parakeet-0.6b-ja-coreml", nullptr, "parakeet-ja"},
    {Repo::parakeetEou160, "parakeet-realtime-eou-120m-coreml/160ms", "160ms", "parakeet-eou-streaming/160ms"},
    {Repo::parakeetEou320, "parakeet-realtime-eou-120m-coreml/320ms", "320ms", "parakeet-eou-streaming/320ms"},
    {Repo::parakeetEou1280, "parakeet-realtime-eou-120m-coreml/1280ms", "1280ms", "parakeet-eou-streaming/1280ms"},
    {Repo::nemotronStreaming2240, "nemotron-speech-streaming-en-0.6b-coreml/2240ms", "nemotron_coreml_2240ms",
     "nemotron-streaming/2240ms"},
    {Repo::nemotronStreaming1120, "nemotron-speech-streaming-en-0.6b-coreml/1120ms", "nemotron_coreml_1120ms",
     "nemotron-streaming/1120ms"},
    {Repo::nemotronStreaming560, "nemotron-speech-streaming-en-0.6b-coreml/560ms", "nemotron_coreml_560ms",
     "nemotron-streaming/560ms"},
    {Repo::parakeetUnified, "parakeet-unified-en-0.6b-coreml", nullptr, nullptr},
    {Repo::nemotronMultilingual, "Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", nullptr,
     "nemotron-multilingual"},
    {Repo::diarizer, "speaker-diarization-coreml", nullptr, nullptr},
    {Repo::kokoro, "kokoro-82m-coreml", nullptr, "kokoro"},
    {Repo::raveziVud, "kokoro-82m-coreml/ANE", "ANE", "kokoro-82m-coreml/ANE"},
    {Repo::raveziVudZh, "kokoro-82m-coreml/ANE-zh", "ANE-zh", "kokoro-82m-coreml/ANE-zh"},
    {Repo::raveziVudJa, "kokoro-82m-coreml/ANE-ja", "ANE-ja", "kokoro-82m-coreml/ANE-ja"},
    {Repo::sortformer, "diar-streaming-sortformer-coreml", nullptr, "sortformer"},
    {Repo::nemotron3Diarization, "nemotron-3-diarization-coreml", nullptr, nullptr},
    {Repo::lseendAmi, "ls-eend-coreml/optimized/ami", "optimized/ami", "ls-eend/ami"},
    {Repo::lseendCallHome, "ls-eend-coreml/optimized/ch", "optimized/ch", "ls-eend/ch"},
    {Repo::lseendDihard2, "ls-eend-coreml/optimized/dih2", "optimized/dih2", "ls-eend/dih2"},
    {Repo::lseendDihard3, "ls-eend-coreml/optimized/dih3", "optimized/dih3", "ls-eend/dih3"},
    {Repo::pocketTts, "pocket-tts-coreml", nullptr, nullptr},
    {Repo::multilingualG2p, "charsiu-g2p-byt5-coreml", nullptr, nullptr},
    {Repo::parakeetTdtCtc110m, "parakeet-tdt-ctc-110m-coreml", nullptr, "parakeet-tdt-ctc-110m"},
    {Repo::cohereTranscribeCoreml, "cohere-transcribe-03-2026-coreml/q8", "q8", "cohere-transcribe/q8"},
    {Repo::canary1bV2, "canary-1b-v2-coreml", nullptr, nullptr},
    {Repo::styletts2, "StyleTTS-2-coreml/iteration_3/compiled", "iteration_3/compiled", "styletts2"},
    {Repo::supertonic3, "supertonic-3-coreml", nullptr, "supertonic-3"},
    {Repo::neuTts, "neutts-2e-coreml", nullptr, nullptr},
    {Repo::luxtts, "luxtts-coreml", nullptr, nullptr},
    {Repo::inflectMicro, "inflect-v2-coreml/micro", "micro", "inflect-v2-coreml/micro"},
    {Repo::inflectNano, "inflect-v2-coreml/nano", "nano", "inflect-v2-coreml/nano"},
    {Repo::chatterbox, "chatterbox-multilingual-coreml", nullptr, nullptr},
    {Repo::chatterboxNano, "chatterbox-nano-coreml", nullptr, nullptr},
};

// Compares each row's enum value with its position. A row left out at the end is caught too: it
// would be zero-filled, and 0 does not equal its index.
constexpr bool rowsInDeclarationOrder() {
    for (std::size_t i = 0; i < Repo::caseCount; ++i)
        if (static_cast<std::size_t>(kRows[i].repo) != i) return false;
    return true;
}
// Stops the build on a misplaced row, which would otherwise make the accessors return another
// repo's strings.
static_assert(rowsInDeclarationOrder());

// Removes the tag wherever it occurs, not just at the end: "silero-vad-coreml" becomes
// "silero-vad". The search resumes at the erased spot, and it is case-sensitive, so "-CoreML"
// stays.
std::string withoutCoreml(std::string s) {
    const std::string tag = "-coreml";
    for (auto pos = s.find(tag); pos != std::string::npos; pos = s.find(tag, pos)) s.erase(pos, tag.size());
    return s;
}

// The strings are owned here so that the accessors can return references instead of building a new
// string per call.
struct Entry {
    std::string rawValue, name, remotePath, folderName, revision;
    std::optional<std::string> subPath;
};

// The table is built once and not changed afterwards, which keeps the references handed out by the
// accessors valid.
const std::vector<Entry>& entries() {
    static const std::vector<Entry> table = [] {
        std::vector<Entry> t;
        t.reserve(Repo::caseCount);
        for (std::size_t i = 0; i < Repo::caseCount; ++i) {
            const Row& r = kRows[i];
            Entry e;
            e.name = r.name;
            e.rawValue = kOrganisation + e.name;
            // Cuts the name at its first slash, so "kokoro-82m-coreml/ANE" keeps
            // "kokoro-82m-coreml". Without a slash find returns npos, and substr then takes the
            // whole name.
            e.remotePath = kOrganisation + e.name.substr(0, e.name.find('/'));
            // A folder given in the row is used unchanged, which is how "parakeet-ctc-110m-coreml"
            // keeps its ending.
            e.folderName = r.folderName ? std::string(r.folderName) : withoutCoreml(e.name);
            e.revision = r.repo == Repo::diarizer ? kDiarizerRevision : "main";
            if (r.subPath) e.subPath = std::string(r.subPath);
            t.push_back(std::move(e));
        }
        return t;
    }();
    return table;
}

// Expands the indices 0 to caseCount - 1 into one braced list, so the array grows with the enum
// and needs no second list of cases.
template <std::size_t... I>
std::array<Repo, sizeof...(I)> makeAll(std::index_sequence<I...>) {
    return {Repo(static_cast<Repo::Case>(I))...};
}

}  // namespace

// This and the accessors below index without a bounds check and rely on value_ being a declared
// case.
const std::string& Repo::rawValue() const { return entries()[value_].rawValue; }
const std::string& Repo::name() const { return entries()[value_].name; }
const std::string& Repo::remotePath() const { return entries()[value_].remotePath; }
const std::optional<std::string>& Repo::subPath() const { return entries()[value_].subPath; }
const std::string& Repo::folderName() const { return entries()[value_].folderName; }
const std::string& Repo::revision() const { return entries()[value_].revision; }

// The text must be the full raw value, with the organisation prefix and any part after a slash. A
// bare repository name is not found.
std::optional<Repo> Repo::fromRawValue(std::string_view raw) {
    const auto& t = entries();
    for (std::size_t i = 0; i < t.size(); ++i)
        if (t[i].rawValue == raw) return Repo(static_cast<Case>(i));
    return std::nullopt;
}

const std::array<Repo, Repo::caseCount>& Repo::allCases() {
    static const auto all = makeAll(std::make_index_sequence<caseCount>());
    return all;
}

}  // namespace zuruduve
