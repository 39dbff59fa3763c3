// The manager's download and load through the model hub, against the fake
// hub: the first download, the one purge of a damaged cache, and the
// failures that keep the cache.
#include <gtest/gtest.h>

#include <regex>

#include "platform/ml/MLModelError.hpp"
#include "platform/system/CancellationToken.hpp"
#include "tests/support/VadModelWriter.hpp"
#include "tests/zuruduve/Download/HubFixture.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Repo.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/VAD/VadManager.hpp"

using namespace zuruduve;
using hubtest::HubTest;
using hubtest::ProgressLog;
using testsupport::readFile;
using testsupport::writeFile;
namespace fs = std::filesystem;

namespace {

const std::string kVadRepo = "Vuzudarad/silero-vad-coreml";
const std::string kVadModel = ModelNames::VAD::sileroVadFile;

// Fixture that gives a test its own cache root below tmp and fills the fake hub only when
// publish() is called. The VadManager constructor does both the download and the load, so a test
// builds a manager and then looks at the folder, the log and the recorded requests.
struct VadLoadingTest : HubTest {
    void SetUp() override {
        HubTest::SetUp();
        base = tmp / "vad";
        // Has to match the place where the manager caches the model, since programFile() reads and
        // overwrites the cached file there.
        folder = base / "Models" / Repo(Repo::vad).folderName();
    }

    // Puts every file of a VAD model bundle on the hub.
    void publish(const testsupport::VadModelWriter& writer = {}) {
        // The counter gives every call a new folder (staged1, staged2), so files from an earlier
        // bundle cannot slip into a later one.
        const fs::path staged = writer.write(tmp / ("staged" + std::to_string(++stagings)));
        for (const auto& entry : fs::recursive_directory_iterator(staged)) {
            if (!entry.is_regular_file()) continue;
            hub.addFile(kVadRepo, kVadModel + "/" + fs::relative(entry.path(), staged).generic_string(),
                        readFile(entry.path()));
        }
    }

    fs::path programFile() const { return folder / kVadModel / "model.mil"; }
    std::size_t fileRequests() const { return hub.requestsMatching("/resolve/").size(); }
    // Counts entries instead of asking whether one exists, which lets a test tell one purge from
    // two.
    std::size_t logCount(const std::string& fragment) const {
        std::size_t n = 0;
        for (const auto& e : logs.entries())
            if (e.message.find(fragment) != std::string::npos) ++n;
        return n;
    }
    // A downloaded, working cache whose program file is then overwritten.
    void corruptedCache() {
        publish();
        VadManager first(VadConfig::defaultConfig(), base);
        ASSERT_TRUE(first.isAvailable());
        goodProgram = readFile(programFile());
        writeFile(programFile(), "program(1.0) { not a program");
        // Cleared last: the counts in the tests must cover only the manager they build themselves,
        // not this first download.
        logs.clear();
        hub.clearRequests();
    }

    fs::path base, folder;
    std::string goodProgram;
    int stagings = 0;
};

// One full chunk with mean square 0.25, which the test model scores as speech.
std::vector<float> loud() { return std::vector<float>(4096, 0.5f); }

}  // namespace

TEST_F(VadLoadingTest, DownloadsIntoTheModelsFolderAndLoads) {
    publish();
    ProgressLog progress;
    VadManager m(VadConfig::defaultConfig(), base, progress.handler());
    EXPECT_TRUE(m.isAvailable());
    EXPECT_TRUE(fs::exists(programFile()));
    EXPECT_GT(m.processChunk(loud()).probability, 0.99f);
    EXPECT_LT(m.processChunk(std::vector<float>(4096, 0.0f)).probability, 0.01f);

    EXPECT_TRUE(logs.contains("VAD model loaded successfully", "VadManager"));
    bool timed = false;
    // regex_match must fit the whole message, so the seconds need exactly two decimals, as in
    // 0.05s.
    for (const auto& e : logs.entries())
        if (e.category == "VadManager" && std::regex_match(e.message, std::regex("VAD system initialized in \\d+\\.\\d\\ds")))
            timed = true;
    EXPECT_TRUE(timed);
    EXPECT_TRUE(logs.contains("Models not found in cache at " + folder.string(), "DownloadUtils"));
    ASSERT_FALSE(progress.all().empty());
    EXPECT_TRUE(progress.monotone());
    EXPECT_EQ(progress.all().back().fractionCompleted, 1.0);

    // A second manager finds the cache and asks the hub for nothing.
    hub.clearRequests();
    VadManager again(VadConfig::defaultConfig(), base);
    EXPECT_TRUE(again.isAvailable());
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(VadLoadingTest, CorruptedModelIsPurgedAndDownloadedOnce) {
    corruptedCache();
    VadManager m(VadConfig::defaultConfig(), base);
    EXPECT_TRUE(m.isAvailable());
    EXPECT_GT(m.processChunk(loud()).probability, 0.99f);
    // Equal content shows that the damaged file was replaced by a new copy.
    EXPECT_EQ(readFile(programFile()), goodProgram);
    EXPECT_EQ(logCount("First load failed: "), 1u);
    EXPECT_EQ(logCount("Deleting cache and re-downloading\u2026"), 1u);
    // Only a lower bound, as the number of requests depends on how many files are fetched again.
    EXPECT_GE(fileRequests(), 1u);
}

TEST_F(VadLoadingTest, ModelBrokenOnTheHubTooFailsAfterOnePurge) {
    corruptedCache();
    // The hub now serves the same damage.
    hub.addFile(kVadRepo, kVadModel + "/model.mil", "program(1.0) { not a program");
    // Caught by hand because EXPECT_THROW would check the type but not the kind.
    try {
        VadManager m(VadConfig::defaultConfig(), base);
        FAIL() << "expected the load error";
    } catch (const ml::MLModelError& e) {
        EXPECT_EQ(e.kind(), ml::MLModelError::Kind::malformedModel);  // passed through unchanged
    }
    // The load after the purge fails as well, and a count of one shows that no further round
    // follows.
    EXPECT_EQ(logCount("Deleting cache and re-downloading\u2026"), 1u);
    EXPECT_TRUE(logs.contains("Load still failing"));
}

TEST_F(VadLoadingTest, CancellationNeverPurges) {
    corruptedCache();
    const std::string damaged = readFile(programFile());
    platform::system::CancellationToken token;
    // The constructor takes no token, so the scope is what makes this one visible to the work done
    // inside it.
    platform::system::CancellationScope scope(token);
    // Cancelled at the first progress report, before the damaged file is read.
    EXPECT_THROW(VadManager(VadConfig::defaultConfig(), base, [&](const DownloadProgress&) { token.cancel(); }),
                 CancellationError);
    EXPECT_EQ(readFile(programFile()), damaged);
    EXPECT_TRUE(logs.contains("Load cancelled; preserving model cache. "));
    EXPECT_FALSE(logs.contains("Deleting cache"));
    EXPECT_EQ(fileRequests(), 0u);
}

TEST_F(VadLoadingTest, CancellationDuringTheFirstDownloadKeepsWhatArrived) {
    publish();
    platform::system::CancellationToken token;
    platform::system::CancellationScope scope(token);
    // The first progress report cancels a download that starts from an empty cache. Neither a
    // purge nor a failed first load may be logged, since cancelling is no sign of a damaged model.
    EXPECT_THROW(VadManager(VadConfig::defaultConfig(), base, [&](const DownloadProgress&) { token.cancel(); }),
                 CancellationError);
    EXPECT_FALSE(logs.contains("Deleting cache"));
    EXPECT_FALSE(logs.contains("First load failed"));
}

TEST_F(VadLoadingTest, OfflineWithoutTheModelAsksNothing) {
    publish();
    // The files are on the hub, so only the offline switch can explain the error and the empty
    // request list.
    ModelHub::setOfflineMode(true);
    EXPECT_THROW(VadManager(VadConfig::defaultConfig(), base), DownloadError);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(VadLoadingTest, OfflineLoadFailureKeepsTheDamagedCache) {
    corruptedCache();
    const std::string damaged = readFile(programFile());
    // Set only now, because corruptedCache() needs the hub for its download.
    ModelHub::setOfflineMode(true);
    // The files are present, so the load itself runs and its error comes out, unlike the
    // DownloadError for an absent model.
    EXPECT_THROW(VadManager(VadConfig::defaultConfig(), base), ml::MLModelError);
    EXPECT_EQ(readFile(programFile()), damaged);
    EXPECT_TRUE(logs.contains("Offline mode: load failed and re-download blocked. "));
    EXPECT_TRUE(hub.requests().empty());
}
