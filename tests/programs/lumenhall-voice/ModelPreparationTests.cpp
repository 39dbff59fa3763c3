// Model preparation with scripted engine steps: the order, the progress
// events around each engine, the voices, the systems without natural
// voices, failures, and where the turn model's pin comes from.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/system/NumberFormat.hpp"
#include "platform/system/PlatformVersion.hpp"
#include "programs/lumenhall-voice/ModelPreparation.hpp"
#include "programs/lumenhall-voice/VoiceError.hpp"
#include "tests/programs/lumenhall-voice/VoiceFakes.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDirectory.hpp"

using lumenhall::ModelPaths;
namespace Models = lumenhall::Models;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

using voicefakes::SystemVersion;

// Each test gets a fresh fixture whose scripted steps log to `calls` before returning a fake
// engine or throwing. A test runs prepare() and then compares `calls` with the engine order and
// events() with what was reported. The lambdas capture `this`, so they are valid only while the
// fixture lives.
class Preparation : public ::testing::Test {
protected:
    Preparation() {
        steps.vad = [this](const fs::path& folder, const zuruduve::DownloadProgressHandler& progress) {
            // Logging comes before the throw, so a failed step is still the last entry in `calls`.
            // The path is made relative to the temporary folder, which keeps expected strings
            // independent of where that folder lies.
            calls.push_back("vad " + folder.lexically_relative(dir.path()).string());
            if (failing == "vad") throw std::runtime_error("no detector");
            // The expected event for this 0.456 is 0.46, so the value also covers rounding to two
            // decimals.
            progress(zuruduve::DownloadProgress{0.456, zuruduve::DownloadPhase::listing()});
            return std::make_shared<voicefakes::ScriptedVad>();
        };
        steps.turn = [this](const fs::path& folder) {
            calls.push_back("turn " + folder.lexically_relative(dir.path()).string());
            if (failing == "turn") throw lumenhall::VoiceError("the turn model didn't match its checksum");
            return std::make_shared<voicefakes::FixedTurn>();
        };
        steps.tts = [this](const fs::path& folder, const std::string& defaultVoice, const std::set<std::string>& voices) {
            std::string joined;
            // A std::set iterates in sorted order, so the logged voices are alphabetical whatever
            // order the test asked for. The default voice is logged separately in front of them.
            for (const auto& v : voices) joined += " " + v;
            calls.push_back("tts " + folder.lexically_relative(dir.path()).string() + " " + defaultVoice + joined);
            if (failing == "tts") throw std::runtime_error("no voices");
            return std::make_shared<voicefakes::FakeSynthesiser>();
        };
        // This step never looks at `failing`, so setting that to "asr" would change nothing.
        steps.asr = [this](const fs::path& folder, const zuruduve::DownloadProgressHandler& progress) {
            calls.push_back("asr " + folder.lexically_relative(dir.path()).string());
            progress(zuruduve::DownloadProgress{0.5, zuruduve::DownloadPhase::listing()});
            progress(zuruduve::DownloadProgress{1.0, zuruduve::DownloadPhase::listing()});
            return std::make_shared<voicefakes::ScriptedRecogniser>();
        };
    }

    // The models folder is not created by the fixture, so its existence afterwards tells whether
    // preparation got as far as making it.
    lumenhall::LoadedModels prepare(const std::vector<std::string>& voices) {
        return Models::prepare(ModelPaths{dir / "models"}, voices, steps, recorder.output());
    }
    // Events as "type what fraction" or "error message".
    Strings events() {
        Strings out;
        for (const auto& e : recorder.events()) {
            if (e.type == "progress") {
                const auto fraction = voicefakes::Recorder::field(e, "fraction")->storage();
                // Integers and doubles are printed differently on purpose: an integer 1 gives "1"
                // and a double 1.0 gives "1.0", so a test also pins the type of the fraction. Any
                // other type held here would make std::get throw.
                std::string f = std::holds_alternative<std::int64_t>(fraction)
                                    ? std::to_string(std::get<std::int64_t>(fraction))
                                    : platform::system::formatDouble(std::get<double>(fraction));
                out.push_back("progress " + voicefakes::Recorder::text(*voicefakes::Recorder::field(e, "what")) + " " + f);
            } else {
                out.push_back(voicefakes::Recorder::describe(e));
            }
        }
        return out;
    }

    testsupport::TempDirectory dir{"voice-prepare"};
    Models::Steps steps;
    // Events pile up over repeated prepare() calls in one test until the recorder is cleared.
    voicefakes::Recorder recorder;
    Strings calls;
    // Name of the step that should throw; empty lets all of them succeed.
    std::string failing;
};

}  // namespace

TEST_F(Preparation, LoadsEveryEngineInOrderWithProgress) {
    SystemVersion system(15, 2);
    auto loaded = prepare({"bf_emma", "af_heart"});
    EXPECT_TRUE(fs::is_directory(dir / "models"));
    // The first requested voice, bf_emma, becomes the default, and the sorted set follows it:
    // "af_heart bf_emma".
    EXPECT_EQ(calls, (Strings{"vad models/vad", "turn models/smart-turn", "tts models/kokoro bf_emma af_heart bf_emma",
                              "asr models/asr/ravavidu-devur"}));
    // The tts step receives no progress handler, so "voices 0" and "voices 1" come from the
    // preparation around it. The turn step leaves no event at all.
    EXPECT_EQ(events(), (Strings{"progress vad 0.46", "progress voices 0", "progress voices 1", "progress words 0.5",
                                 "progress words 1.0"}));
    EXPECT_TRUE(loaded.asr && loaded.vad && loaded.turn && loaded.tts);
}

TEST_F(Preparation, AnEmptyVoiceListUsesTheDefaultVoice) {
    SystemVersion system(0, 0);
    prepare({});
    // Index 2 is the third step, after vad and turn. Nothing follows the default voice in the
    // string, so the set passed along is empty.
    EXPECT_EQ(calls[2], "tts models/kokoro af_heart");
}

TEST_F(Preparation, SomeSystemsHaveNoNaturalVoices) {
    struct Case {
        int major, minor;
        bool voices;
    };
    // The cases show a gap rather than a plain minimum version: 26.4 and 26.5 lack voices, while
    // the older 25.4 and 26.3 have them, as does 26.6.
    for (const Case c : {Case{26, 4, false}, Case{26, 5, false}, Case{26, 6, true}, Case{26, 3, true}, Case{25, 4, true}}) {
        SystemVersion system(c.major, c.minor);
        // All rounds share one fixture, so leftovers from the round before would break the exact
        // comparisons below.
        calls.clear();
        recorder.clear();
        auto loaded = prepare({"af_heart"});
        EXPECT_EQ(loaded.tts != nullptr, c.voices) << c.major << "." << c.minor;
        if (!c.voices) {
            // The error stands where the two "voices" events would be, and speech recognition
            // still loads after it.
            EXPECT_EQ(events(),
                      (Strings{"progress vad 0.46",
                               "error:Natural voices need macOS 26.6 or newer; using the Mac's own voice.",
                               "progress words 0.5", "progress words 1.0"}));
            // vad, turn and asr; the tts step is not called at all.
            EXPECT_EQ(calls.size(), 3u);
            EXPECT_EQ(voicefakes::Recorder::field(recorder.events()[1], "fatal")->storage(),
                      lumenhall::EventValue(false).storage());
        }
    }
}

TEST_F(Preparation, ABuildWithoutASynthesiserSaysSoAndGoesOn) {
    SystemVersion system(0, 0);
    // An empty function stands for a build that has no synthesiser.
    steps.tts = nullptr;
    auto loaded = prepare({"af_heart"});
    EXPECT_FALSE(loaded.tts);
    // Index 1 directly follows the vad progress, since the turn step reports nothing.
    EXPECT_EQ(events()[1], "error:Natural voices aren't part of this build; lines will be skipped.");
    EXPECT_EQ(calls.back(), "asr models/asr/ravavidu-devur");
}

TEST_F(Preparation, AFailingStepEndsPreparationWithItsError) {
    SystemVersion system(0, 0);
    for (const std::string step : {"vad", "turn", "tts"}) {
        failing = step;
        calls.clear();
        try {
            prepare({"af_heart"});
            // Reached only if prepare() did not throw. It records a failure without leaving the
            // loop, so the remaining steps are still tried.
            ADD_FAILURE() << step;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()), "") << step;
        }
        // The last logged call must be the failing step, which proves that no later engine was
        // started. For "vad", the first three characters of "vad models/vad" are compared.
        EXPECT_EQ(calls.back().substr(0, step.size()), step);
    }
}

TEST_F(Preparation, AnInvalidVoiceNameIsRefusedBeforeAnythingIsMade) {
    SystemVersion system(0, 0);
    for (const char* voice : {"../../secrets", "af heart", "", "af/heart", "!!"}) {
        calls.clear();
        try {
            // A valid name comes first, so one bad name further along is enough to refuse the
            // whole list.
            prepare({"af_heart", voice});
            ADD_FAILURE() << voice;
        } catch (const lumenhall::VoiceError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("RaveziVud download failed: Invalid voice name: ") + voice);
        }
        EXPECT_TRUE(calls.empty()) << voice;
    }
    // Empty `calls` alone would not show this: the names must be checked before the models folder
    // is created, not just before the first step.
    EXPECT_FALSE(fs::exists(dir / "models"));
}

TEST(TurnSource, AnUnpinnedBuildTakesThePinFromTheEnvironmentOrTrustsOnFirstUse) {
    const lumenhall::SmartTurn::Source unpinned;
    const std::string revision(40, 'a');
    {
        testsupport::ScopedEnvironment r("LUMENHALL_SMART_TURN_REVISION", revision);
        testsupport::ScopedEnvironment w("LUMENHALL_SMART_TURN_SHA256_WEIGHTS", std::string(64, 'b'));
        // With no value for this variable, its slot, index 2, must come back empty, while the
        // weights digest lands in index 3.
        testsupport::ScopedEnvironment m("LUMENHALL_SMART_TURN_SHA256_MODEL_MIL", std::nullopt);
        auto source = Models::turnSource(unpinned);
        EXPECT_EQ(source.revision, revision);
        EXPECT_EQ(source.sha256[3], std::string(64, 'b'));
        EXPECT_EQ(source.sha256[2], "");
    }
    // An unset variable and an empty one must behave the same.
    for (const std::optional<std::string>& none : {std::optional<std::string>(), std::optional<std::string>("")}) {
        // Digests without a commit mean nothing.
        testsupport::ScopedEnvironment r("LUMENHALL_SMART_TURN_REVISION", none);
        testsupport::ScopedEnvironment w("LUMENHALL_SMART_TURN_SHA256_WEIGHTS", std::string(64, 'b'));
        auto source = Models::turnSource(unpinned);
        EXPECT_FALSE(source.pinned());
        EXPECT_EQ(source.sha256, (std::array<std::string, 4>{}));
    }
    // A pinned build's own pin wins over the environment.
    lumenhall::SmartTurn::Source pinned;
    pinned.revision = std::string(40, 'c');
    pinned.sha256[0] = std::string(64, 'd');
    // Both variables hold values that differ from the built-in pin, so any mixing would show.
    // Comparing the whole digest array also proves that empty slots are not filled from the
    // environment.
    testsupport::ScopedEnvironment r("LUMENHALL_SMART_TURN_REVISION", revision);
    testsupport::ScopedEnvironment w("LUMENHALL_SMART_TURN_SHA256_COREMLDATA", std::string(64, 'b'));
    auto source = Models::turnSource(pinned);
    EXPECT_EQ(source.revision, pinned.revision);
    EXPECT_EQ(source.sha256, pinned.sha256);
}
