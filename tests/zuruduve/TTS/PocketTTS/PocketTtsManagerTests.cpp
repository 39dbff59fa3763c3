// The manager end to end through the fake hub: download, load and speak on
// the key/value-cache and the stateful placement, the guard, cleanup, and
// cloning, saving and reloading a voice.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/audio/AudioFile.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/Caught.hpp"
#include "tests/zuruduve/TTS/PocketTTS/PocketTtsHubFixture.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTTSError.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTtsManager.hpp"

using namespace pockettest;
using testsupport::caught;
using zuruduve::PocketTtsLanguage;
using zuruduve::PocketTtsManager;
using zuruduve::PocketTtsModelPlacement;
using zuruduve::PocketTtsPrecision;
using zuruduve::PocketTTSError;
using S = zuruduve::PocketTtsSynthesizer;

namespace {

// Drives PocketTtsManager from outside: a small pack is put on the fake hub, the manager downloads
// and loads it under the temporary base folder, and the checks read the audio, the logs and the
// hub's request list. The fixture builds the packs, managers and recordings. A pack has to be
// served before the first initialize or clone, because those calls do the fetching. The last test
// works on raw frames instead of files, to show what a second chunk takes over from the first.
struct Manager : PocketTtsHubTest {
    // Speech ends at the first step, so every chunk is a few frames.
    static PocketTtsModels::HubPack pack(bool state = false) {
        PocketTtsModels::HubPack p;
        p.stages.eosPosition = 0;
        if (state) {
            // The state model has its own end position, apart from the one in stages, so it needs
            // the same 0 to keep stateful speech short.
            PocketTtsModels::StateModel m;
            m.eosPosition = 0;
            p.pocketState = m;
        }
        return p;
    }
    std::unique_ptr<PocketTtsManager> manager(PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu) {
        return std::make_unique<PocketTtsManager>("alba", PocketTtsLanguage::english, base, PocketTtsPrecision::fp16,
                                                  placement);
    }
    fs::path recording(double seconds) {
        const fs::path file = tmp / "recording.wav";
        // With 1920 samples to a frame the prompt lengths below follow from the duration: 2.0 s is
        // 48000 samples or 25 frames, 10.0 s is 240000 samples or 125 frames. Each call overwrites
        // the same recording.wav.
        std::vector<float> samples(static_cast<std::size_t>(seconds * 24000));
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * std::sin(0.01f * static_cast<float>(i));
        testsupport::writeFloatWav(file, 24000, 1, samples);
        return file;
    }
    // Returns only when the stream has ended, so a session must be finished before its stream is
    // drained.
    static std::vector<S::AudioFrame> drain(S::FrameStream stream) {
        std::vector<S::AudioFrame> frames;
        for (auto& f : stream) frames.push_back(f);
        return frames;
    }
};

void expectWav24k(const fs::path& file) {
    platform::audio::AudioFile audio(file);
    EXPECT_EQ(audio.processingFormat().sampleRate(), 24000.0);
    EXPECT_EQ(audio.processingFormat().channelCount(), 1u);
    EXPECT_GT(audio.length(), 0);
    // Audio comes in whole frames of 1920 samples; a remainder would mean that samples were lost
    // or added on the way to the file.
    EXPECT_EQ(audio.length() % 1920, 0);
}

}  // namespace

TEST_F(Manager, DownloadsLoadsAndSpeaksToAFileOnTheCachePlacement) {
    PocketTtsModels::servePack(hub, pack());
    auto m = manager();
    EXPECT_FALSE(m->isAvailable());
    m->initialize();
    EXPECT_TRUE(m->isAvailable());
    expectEnglishPackFetchedBySkipRules();

    const fs::path out = tmp / "out.wav";
    // With a file already at the target, the check that follows passes only if the old content is
    // replaced by real audio.
    testsupport::writeFile(out, "old");
    m->synthesizeToFile("Hello world.", out);
    expectWav24k(out);
    EXPECT_TRUE(logs.contains("Saved synthesized audio to: out.wav"));

    // From here on an empty request list proves that neither a repeated initialize nor the one
    // after cleanup goes back to the hub: cleanup drops the loaded models but leaves the pack on
    // disk.
    hub.clearRequests();
    m->initialize();
    EXPECT_TRUE(hub.requests().empty());
    m->cleanup();
    EXPECT_FALSE(m->isAvailable());
    EXPECT_EQ(caught<PocketTTSError>([&] { m->synthesize("Hello."); }),
              PocketTTSError::modelNotFound("PocketTTS model not initialized"));
    EXPECT_EQ(caught<PocketTTSError>([&] { m->makeSession(); }).detail(), "PocketTTS model not initialized");
    m->initialize();
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_FALSE(m->synthesize("Hello.", std::string("alba")).empty());
}

TEST_F(Manager, AnUninitialisedManagerKeepsTheOldFile) {
    auto m = manager();
    EXPECT_FALSE(m->isVoiceCloningAvailable());
    const fs::path out = tmp / "keep.wav";
    testsupport::writeFile(out, "old");
    // The error has to come before the output file is opened for writing, or the old recording
    // would be lost.
    EXPECT_THROW(m->synthesizeToFile("Hello.", out), PocketTTSError);
    EXPECT_EQ(testsupport::readFile(out), "old");
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(Manager, AFailedLoadLeavesTheStoreUnloadedSoTheNextCallRetries) {
    auto broken = pack();
    // The download itself succeeds with this tokenizer; only the load that follows can fail, which
    // leaves a full but unusable pack on disk.
    broken.constants.tokenizerModel = std::string("not a model");
    PocketTtsModels::servePack(hub, broken);
    auto m = manager();
    EXPECT_ANY_THROW(m->initialize());
    EXPECT_FALSE(m->isAvailable());
    // The repair is made on disk, not on the hub, so the second initialize succeeds only if it
    // reads the files again instead of keeping the earlier failure.
    testsupport::writeFile(languageRoot() / "constants_bin" / "tokenizer.model", PocketTtsModels::tokenizer().bytes());
    m->initialize();
    EXPECT_TRUE(m->isAvailable());
    EXPECT_FALSE(m->synthesize("Hello.").empty());
}

TEST_F(Manager, ClonesSavesAndReloadsAVoiceWithoutInitialising) {
    PocketTtsModels::servePack(hub, pack());
    auto m = manager();
    // No initialize comes before this, so cloning must fetch and load the encoder by itself.
    const auto voice = m->cloneVoice(recording(2.0));
    EXPECT_EQ(voice.promptLength, 25);
    EXPECT_GT(fetchesOf("mimi_encoderv2.mlmodelc/"), 0u);
    const fs::path file = tmp / "voice.bin";
    const auto direct = m->cloneVoiceToFile(recording(2.0), file);
    // Compares the whole voice, so writing and reading must give back the very same values.
    EXPECT_EQ(m->loadClonedVoice(file), direct);
    m->saveClonedVoice(voice, tmp / "again.bin");
    EXPECT_EQ(m->loadClonedVoice(tmp / "again.bin"), voice);
    // A last partial frame counts in full: 24000 / 1920 is 12.5, which gives 13.
    EXPECT_EQ(m->cloneVoice(std::vector<float>(24000, 0.25f)).promptLength, 13);

    m->initialize();
    EXPECT_TRUE(m->isVoiceCloningAvailable());
    EXPECT_FALSE(m->synthesize("Hello world.", voice).empty());
}

TEST_F(Manager, SpeaksOnTheStatefulPlacementWithShippedAndClonedVoices) {
    PocketTtsModels::servePack(hub, pack(true));
    auto m = manager(PocketTtsModelPlacement::aneState);
    m->initialize();
    EXPECT_GT(fetchesOf("v2.1/english/pocket_state.mlmodelc/"), 0u);
    // The stateful model takes over the prefill, so the cache placement's prefill model must not
    // be downloaded.
    EXPECT_EQ(fetchesOf("v2.1/english/cond_prefill.mlmodelc/"), 0u);
    const fs::path out = tmp / "state.wav";
    m->synthesizeToFile("Hello world.", out);
    expectWav24k(out);
    EXPECT_TRUE(logs.contains("Session state voice snapshot ready at position 4"));

    // The lambda runs at once, so the file is complete before its path reaches loadClonedVoice.
    const auto voice = m->loadClonedVoice([&] {
        const fs::path file = tmp / "cloned.bin";
        m->cloneVoiceToFile(recording(10.0), file);
        return file;
    }());
    EXPECT_EQ(voice.promptLength, 125);
    const auto frames = drain(m->synthesizeStreaming("Hello world.", voice));
    EXPECT_FALSE(frames.empty());
    // The BOS-before-voice vector and 125 frames.
    EXPECT_TRUE(logs.contains("Session state voice snapshot ready at position 126"));
}

TEST_F(Manager, StatefulChunksStartFromOneSnapshotWhileTheNoiseGoesOn) {
    PocketTtsModels::servePack(hub, pack(true));
    auto m = manager(PocketTtsModelPlacement::aneState);
    m->initialize();
    auto run = [&](const std::vector<std::string>& texts) {
        // A fixed seed makes the noise repeatable, so the test can draw the same sequence again
        // from its own generators.
        auto session = m->makeSession(std::nullopt, 1.0f, 42u);
        auto stream = session->frames();
        for (const auto& t : texts) session->enqueue(t);
        session->finish();
        return drain(std::move(stream));
    };
    const auto both = run({"Hello world.", "The apples came."});
    const auto alone = run({"The apples came."});
    // Counts the frames of the first chunk; the frame at this index is the first of the second
    // chunk.
    std::size_t first = 0;
    while (first < both.size() && both[first].utteranceIndex == 0) ++first;
    ASSERT_GT(first, 0u);
    // Also keeps the index first + f in the loop below within both.
    ASSERT_EQ(both.size() - first, alone.size());
    // Latent value j of a frame is noise_j + position + k_cache0's first value,
    // and the decoder adds its frame counter to every sample.
    zuruduve::SeededRNG rngBoth(42), rngAlone(42);
    // The step that ended the first chunk drew its noise too.
    for (std::size_t k = 0; k < first + 1; ++k) S::drawNoise(1.0f, rngBoth);
    // If the first chunk gave 3 frames, 4 draws are used up and the second chunk starts on the
    // fifth, while the run with one chunk starts on its first.
    for (std::size_t f = 0; f < alone.size(); ++f) {
        const auto noiseBoth = S::drawNoise(1.0f, rngBoth);
        const auto noiseAlone = S::drawNoise(1.0f, rngAlone);
        for (std::size_t j : {std::size_t{0}, std::size_t{17}}) {
            // Taking off the frame counter leaves noise, position and cache value. The last two
            // cancel in the difference only if both chunks start from the same voice snapshot; a
            // chunk that went on from the state of the one before would be off by the positions
            // already passed.
            const float latentBoth = both[first + f].samples[j] - static_cast<float>(first + f);
            const float latentAlone = alone[f].samples[j] - static_cast<float>(f);
            EXPECT_NEAR(latentBoth - latentAlone, noiseBoth[j] - noiseAlone[j], 2e-3f) << f;
        }
    }
}
