// Hub -> disk -> loaded models -> a planted WAV streamed through the
// end-of-utterance recogniser, buffer by buffer.
#include <gtest/gtest.h>

#include "platform/audio/AudioFile.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/BoundedWait.hpp"
#include "tests/support/CallbackReentry.hpp"
#include "tests/zuruduve/ASR/Streaming/EouTestSets.hpp"
#include "tests/zuruduve/Download/HubFixture.hpp"

using namespace zuruduve;
using namespace eoutest;
namespace fs = std::filesystem;

namespace {

// Fixture for the hub tests. The base set-up runs first because the line after it uses its tmp and
// env. Pointing XDG_DATA_HOME below tmp keeps the default models folder inside the temporary
// directory, and clearing the other variable keeps a value from the surrounding shell out of the
// tests.
struct EouHub : hubtest::HubTest {
    void SetUp() override {
        HubTest::SetUp();
        env.set("XDG_DATA_HOME", (tmp / "data").string()).unset("LIRRA_EOU_FUSED");
    }
    // The default models directory supplies the first "parakeet-eou-streaming" and the
    // repository's folder name the second. A load into a chosen folder therefore has the name only
    // once, as the "chosen" test below checks.
    fs::path doubledFolder(const std::string& size) const {
        return tmp / "data" / "Zuruduve" / "Models" / "parakeet-eou-streaming" / "parakeet-eou-streaming" / size;
    }
};

}  // namespace

TEST_F(EouHub, DefaultFolderNamesTheRepositoryTwice) {
    EXPECT_EQ(StreamingEouAsrManager::defaultModelsDirectory() / Repo(Repo::parakeetEou320).folderName(),
              doubledFolder("320ms"));
}

TEST_F(EouHub, LoadsFromTheHubAndStreamsAPlantedWav) {
    StreamingAsrModels::publishEouSet(hub, StreamingChunkSize::ms160, stagedSet(StreamingChunkSize::ms160));
    // The last argument is the debounce in milliseconds. At 80 ms of new audio per chunk, 1280 ms
    // is the 16 chunks of the timing worked out below.
    StreamingEouAsrManager m({}, StreamingChunkSize::ms160, 1280);
    m.loadModels();
    for (const char* f : {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"})
        EXPECT_TRUE(fs::exists(doubledFolder("160ms") / f)) << f;
    EXPECT_TRUE(logs.contains("Models missing or incomplete in cache at "));
    EXPECT_TRUE(m.isLoaded());
    const auto fetched = hub.requestsMatching("/resolve/").size();
    // Some files must have been fetched here, or the equal count after the second load would prove
    // nothing.
    EXPECT_GT(fetched, 0u);

    // "hello" at 40 ms, "world" at 360 ms, the end-of-utterance token at
    // 480 ms (chunk 6), then silence: confirmed 16 chunks later.
    const fs::path wav = tmp / "planted.wav";
    // Positions count 40 ms frames, so 1, 9 and 12 fall at 40, 360 and 480 ms. Two seconds of
    // audio leave enough silence for the debounce to run out before the file ends.
    testsupport::writeFloatWav(wav, 16000, 1,
                               planted(StreamingChunkSize::ms160, {{1, kHello}, {9, kWorld}, {12, kEou}}, 16000 * 2));

    Recorder r;
    r.attach(m);
    platform::audio::AudioFile file(wav);
    // 1000 frames are 62.5 ms at 16 kHz, which does not line up with the 80 ms chunk step, so
    // samples must carry over from one process() call to the next.
    auto block = *platform::audio::PcmBuffer::make(file.processingFormat(), 1000);
    for (;;) {
        file.read(block);
        // A read that yields no frames marks the end of the file.
        if (block.frameLength() == 0) break;
        EXPECT_EQ(m.process(block), "");
    }
    EXPECT_EQ(r.partials, (std::vector<std::string>{"hello", "hello world"}));
    // Three timestamps for two words: "hello" is made of two tokens emitted on the same frame,
    // hence 40 twice.
    EXPECT_EQ(m.getTokenTimestampsMs(), (std::vector<std::int64_t>{40, 40, 360}));
    EXPECT_EQ(r.eous, (std::vector<std::string>{"hello world"}));
    // The token arrives in chunk 6 and is confirmed in chunk 22. That chunk ends at 23 * 80 = 1840
    // ms, which is the time reported, not the 480 ms of the token itself.
    EXPECT_EQ(m.getEouTimestampsMs(), (std::vector<std::int64_t>{1840}));
    EXPECT_TRUE(m.eouDetected());
    EXPECT_EQ(m.finish(), "hello world");

    // A second recogniser loads from the cache without fetching again.
    StreamingEouAsrManager again({}, StreamingChunkSize::ms160);
    // The chunk size must match the first manager's, since each size has its own folder.
    again.loadModels();
    EXPECT_EQ(hub.requestsMatching("/resolve/").size(), fetched);
}

TEST_F(EouHub, AChosenFolderAndConfigurationAreUsed) {
    StreamingAsrModels::publishEouSet(hub, StreamingChunkSize::ms1280, stagedSet(StreamingChunkSize::ms1280));
    StreamingEouAsrManager m({}, StreamingChunkSize::ms1280);
    ml::MLModelConfiguration cpu;
    cpu.computeUnits = ml::MLComputeUnits::cpuOnly;
    hubtest::ProgressLog progress;
    m.loadModelsTo(tmp / "chosen", cpu, progress.handler());
    EXPECT_TRUE(fs::exists(tmp / "chosen" / "parakeet-eou-streaming" / "1280ms" / "vocab.json"));
    // The manager was constructed with a default configuration, so cpuOnly here shows that the one
    // passed to the load call took its place.
    EXPECT_EQ(m.configuration().computeUnits, ml::MLComputeUnits::cpuOnly);
    EXPECT_FALSE(progress.all().empty());
    EXPECT_TRUE(progress.monotone());
}

// A download progress handler may call the manager it loads, on its own
// thread or by waiting for another one: the operation lock is not held
// while the download reports.
TEST_F(EouHub, AProgressHandlerMayResetItsManager) {
    StreamingAsrModels::publishEouSet(hub, StreamingChunkSize::ms160, stagedSet(StreamingChunkSize::ms160));
    testsupport::expectLoadsWithReentrantProgress<StreamingEouAsrManager>(
        "StreamingEouAsrManager::loadModelsTo with a handler calling reset()",
        [&] {
            // The folder is emptied before each manager is made, so that every load has to
            // download and the handler has progress to react to.
            fs::remove_all(tmp / "chosen");
            return std::make_unique<StreamingEouAsrManager>(ml::MLModelConfiguration{}, StreamingChunkSize::ms160);
        },
        [&](auto& m, const auto& handler) { m.loadModelsTo(tmp / "chosen", std::nullopt, handler); },
        [](auto& m) { m.reset(); }, [](auto& m) { return m.isLoaded(); });
}
