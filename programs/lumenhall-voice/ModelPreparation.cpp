/*
 * Builds the engines for the interactive mode through replaceable steps and gathers them in
 * LoadedModels. prepare() checks the voice names, creates the root folder, then runs the detector,
 * turn, synthesis and recogniser steps one after another. Missing synthesis is reported and
 * skipped, while an exception from a step ends the preparation.
 */
#include "programs/lumenhall-voice/ModelPreparation.hpp"

#include <array>
#include <utility>

#include "platform/system/Environment.hpp"
#include "platform/system/PlatformVersion.hpp"
#include "programs/lumenhall-voice/Event.hpp"
#include "programs/lumenhall-voice/VoiceError.hpp"
#include "programs/lumenhall-voice/VoiceNames.hpp"
#include "zuruduve/ASR/Parakeet/ASRConfig.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "zuruduve/ParakeetEncoderPrecision.hpp"
#include "zuruduve/VAD/VadConfig.hpp"
#include "zuruduve/VAD/VadManager.hpp"

namespace lumenhall::Models {

namespace fs = std::filesystem;

namespace {

// The handler holds its own copy of the output but only the pointer `what`, so pass a string that
// outlives the handler, such as a literal.
zuruduve::DownloadProgressHandler progressOf(const VoiceOutput& output, const char* what) {
    return [output, what](const zuruduve::DownloadProgress& p) {
        output.emit(events::progress(what, events::roundedFraction(p.fractionCompleted)));
    };
}

}  // namespace

std::shared_ptr<zuruduve::AsrManager> loadRecogniser(const fs::path& folder,
                                                     const zuruduve::DownloadProgressHandler& progress) {
    const auto version = zuruduve::AsrModelVersion::ultra;
    const auto precision = zuruduve::ParakeetEncoderPrecision::int8;
    // download() returns the folder of the model set, and load() must read from that one rather
    // than from `folder`. Both get the same version and precision so that they agree on the files.
    const fs::path set = zuruduve::AsrModels::download(folder, false, version, precision, progress);
    auto models = zuruduve::AsrModels::load(set, std::nullopt, version, precision, std::nullopt, progress);
    auto manager = std::make_shared<zuruduve::AsrManager>(zuruduve::ASRConfig::defaultConfig());
    manager->loadModels(std::move(models));
    return manager;
}

SmartTurn::Source turnSource() { return turnSource(SmartTurn::Source::builtIn()); }

SmartTurn::Source turnSource(SmartTurn::Source build) {
    if (build.pinned()) return build;
    static constexpr std::array<const char*, SmartTurn::fileCount> digests = {
        "LUMENHALL_SMART_TURN_SHA256_COREMLDATA", "LUMENHALL_SMART_TURN_SHA256_ANALYTICS",
        "LUMENHALL_SMART_TURN_SHA256_MODEL_MIL", "LUMENHALL_SMART_TURN_SHA256_WEIGHTS"};
    // Must come before the loop, which asks pinned() again to decide whether the digests are read
    // at all.
    build.revision = platform::system::environmentValue("LUMENHALL_SMART_TURN_REVISION").value_or("");
    // Without a commit the digests mean nothing: the model is trusted on first use.
    for (std::size_t i = 0; i < SmartTurn::fileCount; ++i)
        build.sha256[i] =
            build.pinned() ? platform::system::environmentValue(digests[i]).value_or("") : std::string();
    return build;
}

Steps Steps::real() {
    Steps steps;
    steps.vad = [](const fs::path& folder, const zuruduve::DownloadProgressHandler& progress) {
        zuruduve::VadConfig config{0.85f, false, ml::MLComputeUnits::cpuAndNeuralEngine};
        return std::make_shared<VadActivity>(std::make_shared<zuruduve::VadManager>(config, folder, progress));
    };
    steps.turn = [](const fs::path& folder) {
        return std::make_shared<SmartTurnDetector>(std::make_shared<SmartTurn>(SmartTurn::load(folder, turnSource())));
    };
    steps.tts = [](const fs::path& folder, const std::string& defaultVoice, const std::set<std::string>& voices) {
        std::shared_ptr<Synthesiser> tts = makeKokoroSynthesiser(folder, defaultVoice);
        // Voices are loaded inside the step, so a failure surfaces during preparation and not at
        // the first spoken line.
        tts->prepare(voices);
        return tts;
    };
    steps.asr = [](const fs::path& folder, const zuruduve::DownloadProgressHandler& progress) {
        return std::make_shared<ParakeetRecogniser>(loadRecogniser(folder, progress));
    };
    return steps;
}

bool naturalVoicesWork() {
    const auto system = platform::system::PlatformVersion::current();
    // Only these two minor versions are ruled out: 26.3 and 27.0 both give true.
    return !(system.majorVersion == 26 && (system.minorVersion == 4 || system.minorVersion == 5));
}

LoadedModels prepare(const ModelPaths& paths, const std::vector<std::string>& voices) {
    // Built on the first call and reused; the steps hold no models, so each call still loads
    // afresh.
    static const Steps steps = Steps::real();
    return prepare(paths, voices, steps);
}

LoadedModels prepare(const ModelPaths& paths, const std::vector<std::string>& voices, const Steps& steps,
                     const VoiceOutput& output) {
    // Names are checked before anything is made from them.
    for (const auto& voice : voices)
        if (auto problem = VoiceNames::problem(voice)) throw VoiceError(*problem);

    fs::create_directories(paths.root);
    LoadedModels loaded;
    loaded.vad = steps.vad(paths.vad(), progressOf(output, "vad"));
    loaded.turn = steps.turn(paths.smartTurn());

    // Both refusals leave loaded.tts null and go on to the recogniser, so hearing works without a
    // voice. As branches of one chain they can give one error at most.
    if (!naturalVoicesWork()) {
        output.emit(events::error("Natural voices need macOS 26.6 or newer; using the Mac's own voice.", false));
    } else if (!steps.tts) {
        output.emit(events::error("Natural voices aren't part of this build; lines will be skipped.", false));
    } else {
        // The synthesis step takes no progress handler, so the start and the end are all that is
        // reported.
        output.emit(events::progress("voices", 0));
        // The default comes from the list because the set below sorts and drops duplicates: for b,
        // a, b the default is b and the set holds a and b.
        loaded.defaultVoice = voices.empty() ? std::string("af_heart") : voices.front();
        loaded.tts = steps.tts(paths.kokoro(), loaded.defaultVoice, std::set<std::string>(voices.begin(), voices.end()));
        output.emit(events::progress("voices", 1));
    }

    loaded.asr = steps.asr(paths.asr(), progressOf(output, "words"));
    return loaded;
}

}  // namespace lumenhall::Models
