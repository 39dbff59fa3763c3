// The interactive mode under continuous speech: lumenhall-voice hears a
// 28-s stretch of speech through --input (in real time) with a recogniser
// whose encoder costs what the real 0.6-billion-weight one does, so every
// partial and the final re-transcribe the growing thought at real cost.
// Reports the blocks the sound stream dropped, the final's recognition time
// ("asrMs") and endpoint latency ("endpointMs"), the partials that came, the
// slow steps the listener logged (their count, largest and sum, and the
// median partial by the encoder windows its thought needed), the wall
// time from the speech's start to the first partial and from its end to the
// final; also whether the voices were ready (1), the load time and the
// count of error events (non-fatal ones; a fatal one ends the run).
//
// TranscribeThought/<seconds>/<heavy> transcribes a thought of that length
// in this process, from a fresh decoder state as the listener does for every
// partial, with the heavy encoder (1) or the same encoder without its
// feed-forward pairs (0): what one partial costs as the thought grows, and
// the encoder's share of it.
//
// The encoder: the synthetic Parakeet set's code (so the text is known)
// plus VOICE_BENCH_ENCODER_LAYERS (default 72) feed-forward pairs of width
// 1024/4096 over the stacked mel frames (about 0.6 billion random weights,
// written to a temporary folder at start-up), whose result is multiplied
// by zero and added to the output. VOICE_BENCH_SPEECH_SECONDS (default 28)
// sets the length of the speech; VOICE_BENCH_LOG names a file that each run
// appends the program's standard error to.
//
// The models are served as the interactive tests serve them: the detector's
// and the turn model (at a pinned revision with its digests) and the Kokoro
// stage models with the English front end from a fake hub, the recogniser
// written into the models folder.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "platform/net/Sha256.hpp"
#include "platform/system/Environment.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/FakeHub.hpp"
#include "tests/support/InteractiveProcess.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/RaveziVudStageModels.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/Subprocess.hpp"
#include "tests/support/SyntheticParakeet.hpp"
#include "tests/support/TempDirectory.hpp"
#include "tests/support/TurnModel.hpp"
#include "tests/support/VadModelWriter.hpp"
#include "zuruduve/ASR/Parakeet/ASRConfig.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::MilValue;
using testsupport::ModelWriter;
using testsupport::SyntheticParakeet;

constexpr std::int32_t kMel = 128, kMelFrames = 1501, kFrames = 188, kHidden = 1024, kWide = 4096;
const std::string kRevision = "4f1c2e3d5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d";

std::vector<float> randomValues(std::size_t n, std::mt19937& rng, float scale) {
    std::uniform_real_distribution<float> d(-scale, scale);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

// "encoder" [1, 1024, 188]: a token every third frame (about four a
// second, as in speech; ids cycle through 100 ... 149, each heard whatever
// the decoder was fed last) and blank between, whatever the audio, plus zero
// times `layers` feed-forward pairs over the mel; "encoder_length" as the
// real encoder computes it. Tokens as dense as speech's matter: sparse ones
// leave long loud gaps between tokens that long-audio seam repair decodes
// again, a cost real speech does not have.
void writeHeavyEncoder(const fs::path& path, int layers, int blankId) {
    ModelWriter w;
    auto mel = w.input("mel", "fp32", {1, kMel, kMelFrames});
    auto melLength = w.input("mel_length", "int32", {1});
    auto rows = w.op("reshape", {{"x", mel}, {"shape", w.ints({kMel, kMelFrames})}}, "fp32", {kMel, kMelFrames});
    auto timeMajor = w.op("transpose", {{"x", rows}, {"perm", w.ints({1, 0})}}, "fp32", {kMelFrames, kMel});
    auto cut = w.op("slice_by_index", {{"x", timeMajor}, {"begin", w.ints({0, 0})}, {"end", w.ints({1496, kMel})}},
                    "fp32", {1496, kMel});
    MilValue x = w.op("reshape", {{"x", cut}, {"shape", w.ints({187, kHidden})}}, "fp32", {187, kHidden});
    std::mt19937 rng(5);
    for (int i = 0; i < layers; ++i) {
        const std::string n = std::to_string(i);
        auto up = w.op("linear",
                       {{"x", x},
                        {"weight", w.constant("up_" + n, "fp32", {kWide, kHidden},
                                              randomValues(std::size_t{kWide} * kHidden, rng, 1.0f / 32))}},
                       "fp32", {187, kWide});
        auto act = w.op("relu", {{"x", up}}, "fp32", {187, kWide});
        auto down = w.op("linear",
                         {{"x", act},
                          {"weight", w.constant("down_" + n, "fp32", {kHidden, kWide},
                                                randomValues(std::size_t{kHidden} * kWide, rng, 1.0f / 64))}},
                         "fp32", {187, kHidden});
        x = w.op("tanh", {{"x", down}}, "fp32", {187, kHidden});
    }
    auto total = w.op("reduce_sum", {{"x", x}, {"axes", w.ints({0, 1})}, {"keep_dims", w.boolean(true)}}, "fp32", {1, 1});
    auto nothing = w.op("mul", {{"x", total}, {"y", w.scalar(0.0f)}}, "fp32", {1, 1});
    auto zero3 = w.op("reshape", {{"x", nothing}, {"shape", w.ints({1, 1, 1})}}, "fp32", {1, 1, 1});

    std::vector<float> code(static_cast<std::size_t>(kHidden) * kFrames, 0.0f);
    auto at = [&](int channel, int frame) -> float& { return code[static_cast<std::size_t>(channel) * kFrames + frame]; };
    for (int f = 0; f < kFrames; ++f) at(1, f) = static_cast<float>(blankId);
    for (int f = 0; f < kFrames; f += 3) {
        at(0, f) = static_cast<float>(100 + (f / 3) % 50);  // token
        at(1, f) = static_cast<float>(SyntheticParakeet::anyContext);
        at(2, f) = 0.9f;  // probability
        at(3, f) = 2;     // 1 + duration class 1
    }
    auto constant = w.constant("code", "fp32", {1, kHidden, kFrames}, code);
    w.output(w.op("add", {{"x", constant}, {"y", zero3}}, "fp32", {1, kHidden, kFrames}, "encoder"));
    auto plus7 = w.op("add", {{"x", melLength}, {"y", w.ints({7})}}, "int32", {1});
    auto frames8 = w.op("floor_div", {{"x", plus7}, {"y", w.ints({8})}}, "int32", {1});
    w.output(w.op("minimum", {{"x", frames8}, {"y", w.ints({kFrames})}}, "int32", {1}, "encoder_length"));
    w.write(path);
}

// Loud noise is speech to the detector.
std::vector<float> noise(std::size_t count, unsigned seed) { return testsupport::randomValues(count, seed, 0.9f); }

struct Setup {
    testsupport::TempDirectory dir{"voice-listen-bench"};
    fs::path models = dir / "models";
    fs::path light = dir / "light/asr/ravavidu-devur";
    fs::path input = dir / "speech.wav";
    int layers = 72;
    int speechSeconds = 28;
    SyntheticParakeet::Options options;

    Setup() {
        layers = static_cast<int>(platform::system::environmentInteger("VOICE_BENCH_ENCODER_LAYERS").value_or(72));
        const long long speech = platform::system::environmentInteger("VOICE_BENCH_SPEECH_SECONDS").value_or(28);
        speechSeconds = static_cast<int>(std::clamp<long long>(speech, 1, 60));
        const fs::path asr = models / "asr/ravavidu-devur";
        SyntheticParakeet::write(asr, options);
        fs::remove_all(asr / "Encoder.mlmodelc");
        writeHeavyEncoder(asr / "Encoder.mlmodelc", layers, options.version.blankId());
        // The same code without the feed-forward pairs: what the rest costs.
        SyntheticParakeet::write(light, options);
        fs::remove_all(light / "Encoder.mlmodelc");
        writeHeavyEncoder(light / "Encoder.mlmodelc", 0, options.version.blankId());
        testsupport::VadModelWriter().write(dir / "vad");
        // The speech, then 4 s of silence.
        std::vector<float> samples = noise(static_cast<std::size_t>(speechSeconds) * 16000, 3);
        samples.resize(samples.size() + 4 * 16000, 0.0f);
        testsupport::writeAudioFile(
            input, 16000, 1, static_cast<std::int64_t>(samples.size()),
            [&](std::int64_t frame, int) { return samples[static_cast<std::size_t>(frame)]; },
            testsupport::AudioFileType::wavFloat());
    }
};

// Built on first use and destroyed at exit, so its 2.4 GB of weights go
// with it; a setup that fails is reported (and cleans up) instead of
// ending the program.
Setup* setup(benchmark::State& state) {
    static std::unique_ptr<Setup> made;
    static std::string failure;
    if (!made && failure.empty()) {
        try {
            made = std::make_unique<Setup>();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    if (!made) state.SkipWithError(("setup failed: " + failure).c_str());
    return made.get();
}

// The models the program fetches, served as the interactive and say tests serve them.
void serveModels(testsupport::FakeHub& hub, const Setup& s, testsupport::ScopedEnvironment& env) {
    for (const auto& entry : fs::recursive_directory_iterator(s.dir / "vad"))
        if (entry.is_regular_file())
            hub.addFile("Vuzudarad/silero-vad-coreml", entry.path().lexically_relative(s.dir / "vad").string(),
                        testsupport::readFile(entry.path()));
    const auto turnFiles = testsupport::TurnModel::files(testsupport::TurnModel::Answer::lastSample);
    testsupport::FakeHub::FileOptions at;
    at.revision = kRevision;
    for (const auto& [path, bytes] : turnFiles) hub.addFile(testsupport::TurnModel::repository, path, bytes, at);
    env.set("LUMENHALL_SMART_TURN_REVISION", kRevision);
    const char* digests[] = {"LUMENHALL_SMART_TURN_SHA256_COREMLDATA", "LUMENHALL_SMART_TURN_SHA256_ANALYTICS",
                             "LUMENHALL_SMART_TURN_SHA256_MODEL_MIL", "LUMENHALL_SMART_TURN_SHA256_WEIGHTS"};
    const char* files[] = {"smart_turn.mlmodelc/coremldata.bin", "smart_turn.mlmodelc/analytics/coremldata.bin",
                           "smart_turn.mlmodelc/model.mil", "smart_turn.mlmodelc/weights/weight.bin"};
    for (std::size_t i = 0; i < 4; ++i) env.set(digests[i], platform::net::sha256Hex(turnFiles.at(files[i])));
    testsupport::serveRaveziVudRepository(hub);
    testsupport::serveRaveziVudEnglishFrontEnd(
        hub, {{"hello", {"h", "\u0259", "l", "\u02c8", "O"}}, {"world", {"w", "\u02c8", "\u025c", "\u0279", "l", "d"}}});
}

std::vector<double> slowSteps(const std::string& log) {
    static const std::regex slow(R"(slow step: ([0-9]+) ms)");
    std::vector<double> out;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), slow); it != std::sregex_iterator(); ++it)
        out.push_back(std::stod((*it)[1].str()));
    return out;
}

// Encoder windows the recogniser runs for a thought: one up to its 15-s
// window, then chunks of 14.88 s every 12.88 s.
int windowsFor(double samples) {
    if (samples <= 240000) return 1;
    return static_cast<int>(std::ceil(samples / 206080));
}

// The median partial step by the windows its thought needed. Every partial
// step is slow with a heavy encoder; the first (which also warms up) and
// the last (the final) are left out. A thought is about 0.5 s long at its
// first partial and grows by three detector chunks (0.768 s) per partial.
std::map<int, double> partialMsByWindows(const std::vector<double>& steps) {
    std::map<int, std::vector<double>> by;
    for (std::size_t k = 1; k + 1 < steps.size(); ++k)
        by[windowsFor(8000.0 + 12288.0 * static_cast<double>(k))].push_back(steps[k]);
    std::map<int, double> out;
    for (auto& [windows, ms] : by) {
        std::sort(ms.begin(), ms.end());
        out[windows] = ms[ms.size() / 2];
    }
    return out;
}

double droppedBlocks(const std::string& log) {
    static const std::regex drops(R"(dropped [0-9]+ blocks \(([0-9]+) in all\))");
    double lastTotal = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), drops); it != std::sregex_iterator(); ++it)
        lastTotal = std::stod((*it)[1].str());
    return lastTotal;
}

void ContinuousSpeechThroughInput(benchmark::State& state) {
    Setup* made = setup(state);
    if (!made) return;
    Setup& s = *made;
    testsupport::FakeHub hub;
    testsupport::ScopedEnvironment env;
    env.set("REGISTRY_URL", hub.baseURL()).unset("MODEL_REGISTRY_URL");
    env.unset("HF_TOKEN").unset("HUGGING_FACE_HUB_TOKEN").unset("HUGGINGFACEHUB_API_TOKEN");
    env.unset("https_proxy").unset("http_proxy").unset("CI").unset("TDT_EMISSION_DELAY_FRAMES");
    env.set("XDG_CACHE_HOME", (s.dir / "cache").string());
    env.set("ZURUDUVE_AUDIO_DEVICE", "virtual");
    serveModels(hub, s, env);
    // The pump plays 1 s of silence before the file.
    const double speechEnd = 1.0 + s.speechSeconds;

    double finals = 0, partials = 0, slowCount = 0, slowMax = 0, slowSum = 0, dropped = 0, asrSum = 0, asrMax = 0,
           endpointSum = 0, endpointMax = 0, lagSum = 0, firstPartialSum = 0, voices = 0, loadMs = 0, errors = 0;
    std::map<int, double> partialMsSum;
    for (auto _ : state) {
        fs::remove_all(s.models / "smart-turn");
        fs::remove_all(s.models / "vad");
        fs::remove_all(s.models / "kokoro");
        testsupport::InteractiveProcess voice(testsupport::programPath("lumenhall-voice"),
                                              {"--models", s.models.string(), "--input", s.input.string(), "--mute"});
        voice.write("{\"cmd\":\"listen\"}\n{\"cmd\":\"prepare\"}\n");
        std::optional<std::chrono::steady_clock::time_point> ready;
        std::optional<double> firstPartial;
        bool gotFinal = false;
        while (auto line = voice.readLine(600)) {
            auto event = nlohmann::json::parse(*line);
            const std::string type = event.at("type");
            const auto at = std::chrono::steady_clock::now();
            const auto sinceSpeechEnd = [&] {
                return std::chrono::duration<double>(at - *ready).count() - speechEnd;
            };
            if (type == "ready") {
                ready = at;
                voices += event.at("voices").get<bool>() ? 1 : 0;
                loadMs += event.at("loadMs").get<double>();
            }
            if (type == "error") ++errors;
            if (type == "error" && event.at("fatal").get<bool>()) {
                state.SkipWithError(event.at("message").get<std::string>().c_str());
                break;
            }
            if (type == "partial") {
                ++partials;
                if (ready && !firstPartial) firstPartial = sinceSpeechEnd() + s.speechSeconds;
            }
            if (type == "final") {
                const double asr = event.at("asrMs").get<double>(), endpoint = event.at("endpointMs").get<double>();
                ++finals;
                asrSum += asr;
                endpointSum += endpoint;
                asrMax = std::max(asrMax, asr);
                endpointMax = std::max(endpointMax, endpoint);
                if (ready) lagSum += sinceSpeechEnd();
                if (firstPartial) firstPartialSum += *firstPartial;
                gotFinal = true;
                break;
            }
        }
        if (!gotFinal && !state.error_occurred()) state.SkipWithError("no final came");
        voice.closeInput();
        voice.wait(30);
        const std::string log = voice.standardError();
        if (auto path = platform::system::environmentValue("VOICE_BENCH_LOG"))
            std::ofstream(*path, std::ios::app) << "--- run\n" << log;
        const auto steps = slowSteps(log);
        slowCount += static_cast<double>(steps.size());
        for (double ms : steps) {
            slowMax = std::max(slowMax, ms);
            slowSum += ms;
        }
        for (const auto& [windows, ms] : partialMsByWindows(steps)) partialMsSum[windows] += ms;
        dropped += droppedBlocks(log);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["encoderLayers"] = s.layers;
    state.counters["speechS"] = s.speechSeconds;
    state.counters["voices"] = voices / runs;
    state.counters["loadMs"] = loadMs / runs;
    state.counters["errors"] = errors / runs;
    state.counters["blocksDropped"] = dropped / runs;
    state.counters["finals"] = finals / runs;
    state.counters["partials"] = partials / runs;
    state.counters["slowSteps"] = slowCount / runs;
    state.counters["slowStepMsMax"] = slowMax;
    state.counters["slowStepMsSum"] = slowSum / runs;
    for (const auto& [windows, ms] : partialMsSum)
        state.counters["partialMs" + std::to_string(windows) + "Windows"] = ms / runs;
    if (finals > 0) {
        state.counters["asrMsMean"] = asrSum / finals;
        state.counters["asrMsMax"] = asrMax;
        state.counters["endpointMsMean"] = endpointSum / finals;
        state.counters["endpointMsMax"] = endpointMax;
        state.counters["finalAfterSpeechEndS"] = lagSum / finals;
        state.counters["firstPartialAfterSpeechStartS"] = firstPartialSum / finals;
    }
}

// One recogniser per encoder, loaded once.
zuruduve::AsrManager& recogniser(const Setup& s, bool heavy) {
    static std::map<bool, std::unique_ptr<zuruduve::AsrManager>> made;
    auto& slot = made[heavy];
    if (!slot) {
        slot = std::make_unique<zuruduve::AsrManager>(zuruduve::ASRConfig::defaultConfig());
        slot->loadModels(SyntheticParakeet::load(heavy ? s.models / "asr/ravavidu-devur" : s.light, s.options.version));
        // The first call pays for warming up; the listener pays it once too.
        zuruduve::TdtDecoderState fresh(2);
        slot->transcribe(noise(16000, 1), fresh, std::nullopt);
    }
    return *slot;
}

// What one partial costs: the whole thought from a fresh decoder state.
void TranscribeThought(benchmark::State& state) {
    const auto seconds = state.range(0);
    const bool heavy = state.range(1) != 0;
    Setup* s = setup(state);
    if (!s) return;
    zuruduve::AsrManager& asr = recogniser(*s, heavy);
    const std::vector<float> thought = noise(static_cast<std::size_t>(seconds) * 16000, 9);
    std::size_t characters = 0;
    for (auto _ : state) {
        zuruduve::TdtDecoderState fresh(2);
        characters = asr.transcribe(thought, fresh, std::nullopt).text.size();
    }
    if (characters == 0) state.SkipWithError("no words came");
    state.counters["characters"] = static_cast<double>(characters);
    state.counters["thoughtS"] = static_cast<double>(seconds);
    state.counters["heavyEncoder"] = heavy ? 1 : 0;
}

}  // namespace

BENCHMARK(ContinuousSpeechThroughInput)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(TranscribeThought)
    ->ArgsProduct({{1, 5, 10, 14, 15, 16, 20, 25, 28}, {1, 0}})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_MAIN();
