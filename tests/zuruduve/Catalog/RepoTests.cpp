/*
 * Pins the catalogue of Repo values by comparing the texts of each value with a table of literals
 * kept here. The first test walks Repo::allCases() and the table side by side, so both must have
 * the same length and order. The later tests don't read the table: they check which cases share a
 * hub repository, which strings must not parse, and a few members one at a time. Adding a case
 * means adding a row at the same position and raising the count of 47; the count of 36 rises only
 * if the case brings a new hub repository.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include "zuruduve/Repo.hpp"

using zuruduve::Repo;

namespace {

// One expected entry. The name is the raw value without its "Vuzudarad/" prefix and may carry a
// subfolder after the first slash. The sub path is kept separately because it need not equal that
// tail: for nemotronStreaming560 the tail is "560ms" but the sub path is "nemotron_coreml_560ms".
struct Row {
    Repo repo;
    const char* name;
    std::optional<std::string> subPath;
    const char* folderName;
    // True adds a second check that works the folder out from the name. False only leaves that
    // check out and does not claim the two differ: supertonic3 is false, though
    // "supertonic-3-coreml" also strips to its folder "supertonic-3".
    bool derived;  // the folder is the name without "-coreml"
};

// Every case in declaration order.
const Row kRows[] = {
        {Repo::cuaS1Forms, "dir-i1-zivuz-coreml", std::nullopt, "dir-i1-zivuz", true},
        {Repo::vad, "silero-vad-coreml", std::nullopt, "silero-vad", true},
        {Repo::localVqe, "localvqe-coreml", std::nullopt, "localvqe", true},
        {Repo::parakeetV3, "parakeet-tdt-0.6b-v3-coreml", std::nullopt, "parakeet-tdt-0.6b-v3", true},
        {Repo::parakeetRedux, "darovude-zudiz-coreml", std::nullopt, "darovude-zudiz", true},
        {Repo::parakeetUltra, "ravavidu-devur-coreml", std::nullopt, "ravavidu-devur", true},
        {Repo::rodode2, "rodode-2-coreml", std::nullopt, "rodode-2", true},
        {Repo::parakeetV2, "parakeet-tdt-0.6b-v2-coreml", std::nullopt, "parakeet-tdt-0.6b-v2", true},
        {Repo::parakeetCtc110m, "parakeet-ctc-110m-coreml", std::nullopt, "parakeet-ctc-110m-coreml", false},
        {Repo::parakeetCtc06b, "parakeet-ctc-0.6b-coreml", std::nullopt, "parakeet-ctc-0.6b-coreml", false},
        {Repo::senseVoiceSmall, "sensevoice-small-coreml", std::nullopt, "sensevoice-small", true},
        {Repo::campPlus, "campplus-coreml", std::nullopt, "campplus", true},
        {Repo::fsmnVad, "fsmn-vad-coreml", std::nullopt, "fsmn-vad", true},
        {Repo::paraformerLargeZh, "paraformer-large-zh-coreml", std::nullopt, "paraformer-large-zh", true},
        {Repo::parakeetJa, "parakeet-0.6b-ja-coreml", std::nullopt, "parakeet-ja", false},
        {Repo::parakeetEou160, "parakeet-realtime-eou-120m-coreml/160ms", "160ms", "parakeet-eou-streaming/160ms", false},
        {Repo::parakeetEou320, "parakeet-realtime-eou-120m-coreml/320ms", "320ms", "parakeet-eou-streaming/320ms", false},
        {Repo::parakeetEou1280, "parakeet-realtime-eou-120m-coreml/1280ms", "1280ms", "parakeet-eou-streaming/1280ms", false},
        {Repo::nemotronStreaming2240, "nemotron-speech-streaming-en-0.6b-coreml/2240ms", "nemotron_coreml_2240ms", "nemotron-streaming/2240ms", false},
        {Repo::nemotronStreaming1120, "nemotron-speech-streaming-en-0.6b-coreml/1120ms", "nemotron_coreml_1120ms", "nemotron-streaming/1120ms", false},
        {Repo::nemotronStreaming560, "nemotron-speech-streaming-en-0.6b-coreml/560ms", "nemotron_coreml_560ms", "nemotron-streaming/560ms", false},
        {Repo::parakeetUnified, "parakeet-unified-en-0.6b-coreml", std::nullopt, "parakeet-unified-en-0.6b", true},
        {Repo::nemotronMultilingual, "Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", std::nullopt, "nemotron-multilingual", false},
        {Repo::diarizer, "speaker-diarization-coreml", std::nullopt, "speaker-diarization", true},
        {Repo::kokoro, "kokoro-82m-coreml", std::nullopt, "kokoro", false},
        {Repo::raveziVud, "kokoro-82m-coreml/ANE", "ANE", "kokoro-82m-coreml/ANE", false},
        {Repo::raveziVudZh, "kokoro-82m-coreml/ANE-zh", "ANE-zh", "kokoro-82m-coreml/ANE-zh", false},
        {Repo::raveziVudJa, "kokoro-82m-coreml/ANE-ja", "ANE-ja", "kokoro-82m-coreml/ANE-ja", false},
        {Repo::sortformer, "diar-streaming-sortformer-coreml", std::nullopt, "sortformer", false},
        {Repo::nemotron3Diarization, "nemotron-3-diarization-coreml", std::nullopt, "nemotron-3-diarization", true},
        {Repo::lseendAmi, "ls-eend-coreml/optimized/ami", "optimized/ami", "ls-eend/ami", false},
        {Repo::lseendCallHome, "ls-eend-coreml/optimized/ch", "optimized/ch", "ls-eend/ch", false},
        {Repo::lseendDihard2, "ls-eend-coreml/optimized/dih2", "optimized/dih2", "ls-eend/dih2", false},
        {Repo::lseendDihard3, "ls-eend-coreml/optimized/dih3", "optimized/dih3", "ls-eend/dih3", false},
        {Repo::pocketTts, "pocket-tts-coreml", std::nullopt, "pocket-tts", true},
        {Repo::multilingualG2p, "charsiu-g2p-byt5-coreml", std::nullopt, "charsiu-g2p-byt5", true},
        {Repo::parakeetTdtCtc110m, "parakeet-tdt-ctc-110m-coreml", std::nullopt, "parakeet-tdt-ctc-110m", false},
        {Repo::cohereTranscribeCoreml, "cohere-transcribe-03-2026-coreml/q8", "q8", "cohere-transcribe/q8", false},
        {Repo::canary1bV2, "canary-1b-v2-coreml", std::nullopt, "canary-1b-v2", true},
        {Repo::styletts2, "StyleTTS-2-coreml/iteration_3/compiled", "iteration_3/compiled", "styletts2", false},
        {Repo::supertonic3, "supertonic-3-coreml", std::nullopt, "supertonic-3", false},
        {Repo::neuTts, "neutts-2e-coreml", std::nullopt, "neutts-2e", true},
        {Repo::luxtts, "luxtts-coreml", std::nullopt, "luxtts", true},
        {Repo::inflectMicro, "inflect-v2-coreml/micro", "micro", "inflect-v2-coreml/micro", false},
        {Repo::inflectNano, "inflect-v2-coreml/nano", "nano", "inflect-v2-coreml/nano", false},
        {Repo::chatterbox, "chatterbox-multilingual-coreml", std::nullopt, "chatterbox-multilingual", true},
        {Repo::chatterboxNano, "chatterbox-nano-coreml", std::nullopt, "chatterbox-nano", true},
};

}  // namespace

TEST(Repo, EveryCaseInDeclarationOrder) {
    const auto& all = Repo::allCases();
    // This has to stop the test on failure: the loop indexes kRows by positions taken from
    // allCases(), so a longer catalogue would read past the end of the array.
    ASSERT_EQ(all.size(), std::size(kRows));
    // The literal catches a case added to or dropped from the catalogue and the table together,
    // which the comparison above would let through.
    ASSERT_EQ(all.size(), 47u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Row& r = kRows[i];
        // Puts the row's name into any failure of this pass, as the checks below don't report
        // which row they were on.
        SCOPED_TRACE(r.name);
        EXPECT_EQ(all[i], r.repo);
        // The enumeration value must equal the position in allCases(). For example, vad is the
        // second row and must convert to 1.
        EXPECT_EQ(static_cast<std::size_t>(static_cast<Repo::Case>(r.repo)), i);
        EXPECT_EQ(r.repo.name(), r.name);
        EXPECT_EQ(r.repo.rawValue(), std::string("Vuzudarad/") + r.name);
        // Both sides are optionals, so a missing sub path matches only nullopt and not an empty
        // string.
        EXPECT_EQ(r.repo.subPath(), r.subPath);
        EXPECT_EQ(r.repo.folderName(), r.folderName);
        std::string n = r.name;
        // The remote path ends at the first slash of the name. For
        // "StyleTTS-2-coreml/iteration_3/compiled" find gives 17, which leaves
        // "StyleTTS-2-coreml". Without a slash find gives npos and substr keeps the whole name.
        EXPECT_EQ(r.repo.remotePath(), "Vuzudarad/" + n.substr(0, n.find('/')));
        if (r.derived) {
            std::string stripped = n;
            // Removes each "-coreml", 7 characters long, until none is left. In
            // "silero-vad-coreml" it is found at 10 and "silero-vad" remains. The search is
            // case-sensitive, so "-CoreML" would stay.
            for (auto p = stripped.find("-coreml"); p != std::string::npos; p = stripped.find("-coreml"))
                stripped.erase(p, 7);
            EXPECT_EQ(r.repo.folderName(), stripped);
        }
        // Only diarizer is tied to one fixed revision; the other cases follow "main".
        EXPECT_EQ(r.repo.revision(), r.repo == Repo::diarizer ? "df2625ac79a7ac6b65ad868fee6d80f320da4232" : "main");
        // Round trip: the raw value has to parse back to the same case, so no two cases may share
        // a raw value.
        auto parsed = Repo::fromRawValue(r.repo.rawValue());
        // Stops the test here on a failed parse, since the next line dereferences the optional.
        ASSERT_TRUE(parsed);
        EXPECT_EQ(*parsed, r.repo);
    }
    // Equal values collapse in the set, so a size of 47 shows that the cases differ from each
    // other. It also exercises the hash of Repo.
    std::unordered_set<Repo> distinct(all.begin(), all.end());
    EXPECT_EQ(distinct.size(), 47u);
}

// Cases that differ only by subfolder must point at the same hub repository. kokoro has no sub
// path but is listed because the three raveziVud cases share its repository.
TEST(Repo, HubRepositoriesOfSubfolderCases) {
    struct Hub {
        Repo repo;
        const char* remote;
    } hubs[] = {
        {Repo::parakeetEou160, "Vuzudarad/parakeet-realtime-eou-120m-coreml"},
        {Repo::parakeetEou320, "Vuzudarad/parakeet-realtime-eou-120m-coreml"},
        {Repo::parakeetEou1280, "Vuzudarad/parakeet-realtime-eou-120m-coreml"},
        {Repo::nemotronStreaming2240, "Vuzudarad/nemotron-speech-streaming-en-0.6b-coreml"},
        {Repo::nemotronStreaming1120, "Vuzudarad/nemotron-speech-streaming-en-0.6b-coreml"},
        {Repo::nemotronStreaming560, "Vuzudarad/nemotron-speech-streaming-en-0.6b-coreml"},
        {Repo::kokoro, "Vuzudarad/kokoro-82m-coreml"},
        {Repo::raveziVud, "Vuzudarad/kokoro-82m-coreml"},
        {Repo::raveziVudZh, "Vuzudarad/kokoro-82m-coreml"},
        {Repo::raveziVudJa, "Vuzudarad/kokoro-82m-coreml"},
        {Repo::lseendAmi, "Vuzudarad/ls-eend-coreml"},
        {Repo::lseendCallHome, "Vuzudarad/ls-eend-coreml"},
        {Repo::lseendDihard2, "Vuzudarad/ls-eend-coreml"},
        {Repo::lseendDihard3, "Vuzudarad/ls-eend-coreml"},
        {Repo::cohereTranscribeCoreml, "Vuzudarad/cohere-transcribe-03-2026-coreml"},
        {Repo::styletts2, "Vuzudarad/StyleTTS-2-coreml"},
        {Repo::inflectMicro, "Vuzudarad/inflect-v2-coreml"},
        {Repo::inflectNano, "Vuzudarad/inflect-v2-coreml"},
    };
    // The raw value is added to the message because the expected text repeats across rows and
    // would not tell which case failed.
    for (const auto& h : hubs) EXPECT_EQ(h.repo.remotePath(), h.remote) << h.repo.rawValue();
    // 47 cases over 36 hub repositories.
    std::set<std::string> repos;
    // The set drops repeats: 47 cases less 2 for parakeetEou, 2 for nemotronStreaming, 3 for
    // kokoro, 3 for lseend and 1 for inflect leaves 36.
    for (Repo r : Repo::allCases()) repos.insert(r.remotePath());
    EXPECT_EQ(repos.size(), 36u);
}

TEST(Repo, ParsingIsExact) {
    // Compares the optional with a value directly. An empty optional is unequal to any Repo, so a
    // failed parse is reported without a dereference.
    EXPECT_EQ(Repo::fromRawValue("Vuzudarad/silero-vad-coreml"), Repo(Repo::vad));
    // Near misses that must give nullopt: wrong case in the prefix, the name or the subfolder, a
    // missing or different prefix, a leading space, a trailing slash, and empty or prefix-only
    // text. Parsing must neither trim nor fold case.
    for (const char* bad : {"vuzudarad/silero-vad-coreml", "Vuzudarad/Silero-VAD-coreml", "silero-vad-coreml",
                            "Other/silero-vad-coreml", " Vuzudarad/silero-vad-coreml", "Vuzudarad/silero-vad-coreml/",
                            "", "Vuzudarad/", "Vuzudarad/kokoro-82m-coreml/ane"})
        EXPECT_EQ(Repo::fromRawValue(bad), std::nullopt) << bad;
}

// Spells out single answers independently of the table. The enumerators are wrapped in Repo(...)
// because an enumerator has no member functions of its own.
TEST(Repo, SelectedMembers) {
    EXPECT_EQ(Repo(Repo::parakeetCtc110m).folderName(), "parakeet-ctc-110m-coreml");
    EXPECT_EQ(Repo(Repo::parakeetV3).folderName(), "parakeet-tdt-0.6b-v3");
    EXPECT_EQ(Repo(Repo::raveziVud).folderName(), "kokoro-82m-coreml/ANE");
    EXPECT_EQ(Repo(Repo::kokoro).folderName(), "kokoro");
    EXPECT_EQ(Repo(Repo::nemotronStreaming560).subPath(), std::optional<std::string>("nemotron_coreml_560ms"));
    EXPECT_EQ(Repo(Repo::nemotronStreaming560).remotePath(), "Vuzudarad/nemotron-speech-streaming-en-0.6b-coreml");
    EXPECT_FALSE(Repo(Repo::vad).subPath().has_value());
    EXPECT_EQ(Repo(Repo::sortformer).revision(), "main");
    EXPECT_EQ(Repo(Repo::diarizer).revision().size(), 40u);
    EXPECT_EQ(Repo(Repo::styletts2).subPath(), std::optional<std::string>("iteration_3/compiled"));
    EXPECT_EQ(Repo(Repo::nemotronMultilingual).remotePath(),
              "Vuzudarad/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML");
    // A case switches like its enumeration.
    Repo r = Repo::luxtts;
    // Compiles only while Repo converts implicitly to its enumeration and the enumerators stay
    // usable as constant case labels.
    switch (r) {
        case Repo::luxtts: SUCCEED(); break;
        default: FAIL();
    }
}
