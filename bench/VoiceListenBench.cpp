// The interactive mode under continuous speech: lumenhall-voice hears a
// 28-s stretch of speech through --input (in real time) with a recogniser
// whose encoder costs what the real 0.6-billion-weight one does, so every
// partial and the final re-transcribe the growing thought at real cost.
// Reports the blocks the sound stream dropped, the final's recognition time
// ("asrMs") and endpoint latency ("endpointMs"), the partials that came, the
// slow steps the listener logged and the wall time from the speech's end to
// the final.
//
// The encoder: the synthetic Parakeet set's code (so the text is known)
// plus VOICE_BENCH_ENCODER_LAYERS (default 72) feed-forward pairs of width
// 1024/4096 over the stacked mel frames (about 0.6 billion random weights,
// written to a temporary folder at start-up), whose result is multiplied
// by zero and added to the output.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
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
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/Subprocess.hpp"
#include "tests/support/SyntheticParakeet.hpp"
#include "tests/support/TempDirectory.hpp"
#include "tests/support/TurnModel.hpp"
#include "tests/support/VadModelWriter.hpp"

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

// "encoder" [1, 1024, 188]: one token (id 100, "w100") at frame 0 and blank
// elsewhere, whatever the audio, plus zero times `layers` feed-forward pairs
// over the mel; "encoder_length" as the real encoder computes it.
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
    at(0, 0) = 100;    // token
    at(2, 0) = 0.9f;   // probability
    at(3, 0) = 2;      // 1 + duration class 1
    auto constant = w.constant("code", "fp32", {1, kHidden, kFrames}, code);
    w.output(w.op("add", {{"x", constant}, {"y", zero3}}, "fp32", {1, kHidden, kFrames}, "encoder"));
    auto plus7 = w.op("add", {{"x", melLength}, {"y", w.ints({7})}}, "int32", {1});
    auto frames8 = w.op("floor_div", {{"x", plus7}, {"y", w.ints({8})}}, "int32", {1});
    w.output(w.op("minimum", {{"x", frames8}, {"y", w.ints({kFrames})}}, "int32", {1}, "encoder_length"));
    w.write(path);
}

struct Setup {
    testsupport::TempDirectory dir{"voice-listen-bench"};
    fs::path models = dir / "models";
    fs::path input = dir / "speech.wav";
    int layers = 72;

    Setup() {
        layers = static_cast<int>(platform::system::environmentInteger("VOICE_BENCH_ENCODER_LAYERS").value_or(72));
        SyntheticParakeet::Options o;
        const fs::path asr = models / "asr/ravavidu-devur";
        SyntheticParakeet::write(asr, o);
        fs::remove_all(asr / "Encoder.mlmodelc");
        writeHeavyEncoder(asr / "Encoder.mlmodelc", layers, o.version.blankId());
        testsupport::VadModelWriter().write(dir / "vad");
        // 28 s of loud noise (speech to the detector), then 4 s of silence.
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> d(-0.9f, 0.9f);
        std::vector<float> samples(32 * 16000, 0.0f);
        for (std::size_t i = 0; i < 28 * 16000; ++i) samples[i] = d(rng);
        testsupport::writeAudioFile(
            input, 16000, 1, static_cast<std::int64_t>(samples.size()),
            [&](std::int64_t frame, int) { return samples[static_cast<std::size_t>(frame)]; },
            testsupport::AudioFileType::wavFloat());
    }
};

Setup& setup() {
    static Setup* s = new Setup();
    return *s;
}

void ContinuousSpeechThroughInput(benchmark::State& state) {
    Setup& s = setup();
    testsupport::FakeHub hub;
    for (const auto& entry : fs::recursive_directory_iterator(s.dir / "vad"))
        if (entry.is_regular_file())
            hub.addFile("Vuzudarad/silero-vad-coreml", entry.path().lexically_relative(s.dir / "vad").string(),
                        testsupport::readFile(entry.path()));
    const auto turnFiles = testsupport::TurnModel::files(testsupport::TurnModel::Answer::lastSample);
    testsupport::FakeHub::FileOptions at;
    at.revision = kRevision;
    for (const auto& [path, bytes] : turnFiles) hub.addFile(testsupport::TurnModel::repository, path, bytes, at);
    testsupport::ScopedEnvironment registry("REGISTRY_URL", hub.baseURL());
    testsupport::ScopedEnvironment device("ZURUDUVE_AUDIO_DEVICE", "virtual");
    testsupport::ScopedEnvironment pin("LUMENHALL_SMART_TURN_REVISION", kRevision);

    double finals = 0, partials = 0, slowSteps = 0, dropped = 0, asrSum = 0, asrMax = 0, endpointSum = 0,
           endpointMax = 0, lagSum = 0;
    for (auto _ : state) {
        fs::remove_all(s.models / "smart-turn");
        fs::remove_all(s.models / "vad");
        testsupport::InteractiveProcess voice(testsupport::programPath("lumenhall-voice"),
                                              {"--models", s.models.string(), "--input", s.input.string(), "--mute"});
        voice.write("{\"cmd\":\"listen\"}\n{\"cmd\":\"prepare\"}\n");
        std::optional<std::chrono::steady_clock::time_point> ready;
        bool gotFinal = false;
        while (auto line = voice.readLine(600)) {
            auto event = nlohmann::json::parse(*line);
            const std::string type = event.at("type");
            if (type == "ready") ready = std::chrono::steady_clock::now();
            if (type == "error" && event.at("fatal").get<bool>()) {
                state.SkipWithError(event.at("message").get<std::string>().c_str());
                break;
            }
            if (type == "partial") ++partials;
            if (type == "final") {
                const double asr = event.at("asrMs").get<double>(), endpoint = event.at("endpointMs").get<double>();
                ++finals;
                asrSum += asr;
                endpointSum += endpoint;
                asrMax = std::max(asrMax, asr);
                endpointMax = std::max(endpointMax, endpoint);
                // The speech ends 29 s after the sound starts (1 s of lead-in).
                if (ready)
                    lagSum += std::chrono::duration<double>(std::chrono::steady_clock::now() - *ready).count() - 29.0;
                gotFinal = true;
                break;
            }
        }
        if (!gotFinal) state.SkipWithError("no final came");
        voice.closeInput();
        voice.wait(30);
        const std::string log = voice.standardError();
        static const std::regex slow(R"(slow step: [0-9]+ ms)");
        slowSteps += static_cast<double>(std::distance(std::sregex_iterator(log.begin(), log.end(), slow), std::sregex_iterator()));
        static const std::regex drops(R"(dropped [0-9]+ blocks \(([0-9]+) in all\))");
        double lastTotal = 0;
        for (auto it = std::sregex_iterator(log.begin(), log.end(), drops); it != std::sregex_iterator(); ++it)
            lastTotal = std::stod((*it)[1].str());
        dropped += lastTotal;
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["encoderLayers"] = s.layers;
    state.counters["blocksDropped"] = dropped / runs;
    state.counters["finals"] = finals / runs;
    state.counters["partials"] = partials / runs;
    state.counters["slowSteps"] = slowSteps / runs;
    if (finals > 0) {
        state.counters["asrMsMean"] = asrSum / finals;
        state.counters["asrMsMax"] = asrMax;
        state.counters["endpointMsMean"] = endpointSum / finals;
        state.counters["endpointMsMax"] = endpointMax;
        state.counters["finalAfterSpeechEndS"] = lagSum / finals;
    }
}

}  // namespace

BENCHMARK(ContinuousSpeechThroughInput)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
