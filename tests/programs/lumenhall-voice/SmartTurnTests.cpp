#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/MLModelError.hpp"
#include "platform/net/Sha256.hpp"
#include "platform/net/UrlError.hpp"
#include "programs/lumenhall-voice/SmartTurn.hpp"
#include "programs/lumenhall-voice/VoiceError.hpp"
#include "tests/programs/lumenhall-voice/EventLines.hpp"
#include "tests/support/FakeHub.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/StandardStreamCapture.hpp"
#include "tests/support/TempDirectory.hpp"
#include "tests/support/TurnModel.hpp"

using eventlines::lines;
using eventlines::withoutTime;
using lumenhall::SmartTurn;
using lumenhall::VoiceError;
using testsupport::FakeHub;
using testsupport::TurnModel;
namespace fs = std::filesystem;

namespace {

const std::string revision = "0123456789abcdef0123456789abcdef01234567";
const std::string otherRevision = "89abcdef0123456789abcdef0123456789abcdef";

// The event lines without their "t": each must be JSON with an integer "t".
std::vector<std::string> eventFields(const std::string& captured) {
    std::vector<std::string> out;
    for (const auto& line : lines(captured)) {
        EXPECT_TRUE(nlohmann::json::parse(line).at("t").is_number_integer()) << line;
        out.push_back(withoutTime(line));
    }
    return out;
}

const std::vector<std::string> allProgress = {
    R"({"type":"progress","what":"turns","fraction":0})",
    R"({"type":"progress","what":"turns","fraction":0.25})",
    R"({"type":"progress","what":"turns","fraction":0.5})",
    R"({"type":"progress","what":"turns","fraction":0.75})",
    R"({"type":"progress","what":"turns","fraction":1.0})",
};

// A hub serving the tiny turn model at `revision`, and a source that pins it
// with the digests of those very files.
class SmartTurnLoad : public ::testing::Test {
protected:
    void SetUp() override {
        files = TurnModel::files();
        for (const auto& [path, bytes] : files) serve(path, bytes, revision);
        source.revision = revision;
        for (std::size_t i = 0; i < SmartTurn::fileCount; ++i)
            source.sha256[i] = platform::net::sha256Hex(files.at(SmartTurn::filePaths()[i]));
    }

    void serve(const std::string& path, const std::string& bytes, const std::string& rev) {
        FakeHub::FileOptions options;
        options.revision = rev;
        hub.addFile(TurnModel::repository, path, bytes, options);
    }

    // Loads and returns the events written meanwhile; the error, if any, in `error`.
    std::vector<std::string> load(std::optional<std::string>* error = nullptr, const fs::path* at = nullptr) {
        testsupport::StandardStreamCapture out(1);
        std::optional<std::string> message;
        try {
            loaded = std::make_unique<SmartTurn>(SmartTurn::load(at ? *at : folder, source));
        } catch (const std::exception& e) {
            message = e.what();
        }
        auto text = out.text();
        if (error) {
            *error = message;
        } else {
            EXPECT_EQ(message, std::nullopt);
        }
        return eventFields(text);
    }

    std::size_t fileRequests() const { return hub.requestsMatching("/resolve/").size(); }
    fs::path file(std::size_t i) const { return folder / SmartTurn::filePaths()[i]; }

    FakeHub hub;
    testsupport::ScopedEnvironment env{"REGISTRY_URL", hub.baseURL()};
    testsupport::TempDirectory dir{"smart-turn"};
    fs::path folder = dir / "models/smart-turn";
    std::map<std::string, std::string> files;
    SmartTurn::Source source;
    std::unique_ptr<SmartTurn> loaded;
};

}  // namespace

TEST(SmartTurn, FilesAndMarker) {
    SmartTurn::Source s;
    s.revision = revision;
    s.sha256 = {"a", "", "c", "d"};
    auto f = SmartTurn::files(s);
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0].path, "smart_turn.mlmodelc/coremldata.bin");
    EXPECT_EQ(f[1].path, "smart_turn.mlmodelc/analytics/coremldata.bin");
    EXPECT_EQ(f[2].path, "smart_turn.mlmodelc/model.mil");
    EXPECT_EQ(f[3].path, "smart_turn.mlmodelc/weights/weight.bin");
    EXPECT_EQ(f[0].sha256, "a");
    EXPECT_EQ(f[1].sha256, std::nullopt);
    EXPECT_EQ(f[2].sha256, "c");
    EXPECT_EQ(SmartTurn::markerName(revision), ".ready-" + revision);
}

TEST_F(SmartTurnLoad, DownloadsTheFourFilesChecksThemAndLoads) {
    auto events = load();
    EXPECT_EQ(events, allProgress);
    for (std::size_t i = 0; i < SmartTurn::fileCount; ++i)
        EXPECT_EQ(testsupport::readFile(file(i)), files.at(SmartTurn::filePaths()[i])) << i;
    const fs::path marker = folder / (".ready-" + revision);
    ASSERT_TRUE(fs::exists(marker));
    EXPECT_EQ(fs::file_size(marker), 0u);
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        EXPECT_EQ(entry.path().string().find(".download"), std::string::npos) << entry.path();

    auto requests = hub.requestsMatching("/resolve/");
    ASSERT_EQ(requests.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(requests[i].path,
                  std::string("/bellwright/Smart-Turn-v3.2-CoreML/resolve/") + revision + "/" + SmartTurn::filePaths()[i]);

    ASSERT_NE(loaded, nullptr);
    EXPECT_FLOAT_EQ(loaded->probability(std::vector<float>{0.1f, 0.2f, 0.7f}), 0.7f);
}

TEST_F(SmartTurnLoad, WithTheMarkerASecondLoadMakesNoRequest) {
    load();
    hub.clearRequests();
    auto events = load();
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(hub.requests().empty());
    ASSERT_NE(loaded, nullptr);
    EXPECT_FLOAT_EQ(loaded->probability(std::vector<float>{0.3f}), 0.3f);
}

TEST_F(SmartTurnLoad, AMismatchStopsBeforeTheFileIsWritten) {
    // Every file is checked, model.mil included.
    for (std::size_t bad = 0; bad < SmartTurn::fileCount; ++bad) {
        testsupport::TempDirectory here("smart-turn-bad");
        const fs::path at = here / "smart-turn";
        SmartTurn::Source pinned = source;
        source.sha256[bad] = std::string(64, 'e');
        hub.clearRequests();
        std::optional<std::string> error;
        auto events = load(&error, &at);
        source = pinned;

        EXPECT_EQ(error, "the turn model didn't match its checksum") << bad;
        EXPECT_EQ(events, std::vector<std::string>(allProgress.begin(), allProgress.begin() + 1 + bad)) << bad;
        for (std::size_t i = 0; i < SmartTurn::fileCount; ++i)
            EXPECT_EQ(fs::exists(at / SmartTurn::filePaths()[i]), i < bad) << bad << " " << i;
        EXPECT_FALSE(fs::exists(at / (".ready-" + revision)));
        EXPECT_EQ(fileRequests(), bad + 1);
    }
}

TEST_F(SmartTurnLoad, A404ForTheSecondFileStopsAfterTheFirstIsWritten) {
    hub.removeFile(TurnModel::repository, SmartTurn::filePaths()[1], revision);
    std::optional<std::string> error;
    auto events = load(&error);
    EXPECT_EQ(error, "couldn't download the turn model (smart_turn.mlmodelc/analytics/coremldata.bin)");
    EXPECT_EQ(events, std::vector<std::string>(allProgress.begin(), allProgress.begin() + 2));
    EXPECT_TRUE(fs::exists(file(0)));
    EXPECT_FALSE(fs::exists(file(1)));
    EXPECT_FALSE(fs::exists(folder / (".ready-" + revision)));
    EXPECT_EQ(fileRequests(), 2u);
}

TEST_F(SmartTurnLoad, AnyStatusButTwoHundredIsRefused) {
    for (int status : {500, 403, 206}) {
        hub.addFault("model.mil", FakeHub::Fault::reply(status, "no"));
        testsupport::TempDirectory here("smart-turn-status");
        const fs::path at = here / "smart-turn";
        std::optional<std::string> error;
        load(&error, &at);
        EXPECT_EQ(error, "couldn't download the turn model (smart_turn.mlmodelc/model.mil)") << status;
        EXPECT_FALSE(fs::exists(at / SmartTurn::filePaths()[2])) << status;
    }
}

TEST_F(SmartTurnLoad, AnOversizedBodyIsRefused) {
    // The first two files fit; model.mil does not.
    source.maximumFileBytes =
        std::max(files.at(SmartTurn::filePaths()[0]).size(), files.at(SmartTurn::filePaths()[1]).size());
    ASSERT_GT(files.at(SmartTurn::filePaths()[2]).size(), source.maximumFileBytes);
    std::optional<std::string> error;
    load(&error);
    EXPECT_EQ(error, "the turn model's smart_turn.mlmodelc/model.mil is too large (over " +
                         std::to_string(source.maximumFileBytes) + " bytes)");
    EXPECT_TRUE(fs::exists(file(1)));
    EXPECT_FALSE(fs::exists(file(2)));
    EXPECT_FALSE(fs::exists(folder / (".ready-" + revision)));
}

TEST_F(SmartTurnLoad, AFileWithoutADigestIsStoredUnchecked) {
    const std::string otherMil = files.at(SmartTurn::filePaths()[2]) + "\n";
    hub.removeFile(TurnModel::repository, SmartTurn::filePaths()[2], revision);
    serve(SmartTurn::filePaths()[2], otherMil, revision);
    source.sha256[2].clear();
    load();
    EXPECT_EQ(testsupport::readFile(file(2)), otherMil);
}

TEST_F(SmartTurnLoad, FilesOfAnInterruptedAttemptAreReplaced) {
    fs::create_directories(file(3).parent_path());
    testsupport::writeFile(file(0), "stale");
    testsupport::writeFile(file(3), "stale");
    load();
    EXPECT_EQ(testsupport::readFile(file(0)), files.at(SmartTurn::filePaths()[0]));
    EXPECT_EQ(testsupport::readFile(file(3)), files.at(SmartTurn::filePaths()[3]));
}

TEST_F(SmartTurnLoad, AMarkerOfAnotherRevisionDoesNotCount) {
    fs::create_directories(folder);
    testsupport::writeFile(folder / (".ready-" + otherRevision), "");
    auto events = load();
    EXPECT_EQ(events, allProgress);
    EXPECT_EQ(fileRequests(), 4u);
    EXPECT_TRUE(fs::exists(folder / (".ready-" + revision)));
}

TEST_F(SmartTurnLoad, WithTheMarkerAndNoModelTheLoadErrorIsThrownAndNothingDownloaded) {
    fs::create_directories(folder);
    testsupport::writeFile(folder / (".ready-" + revision), "");
    testsupport::StandardStreamCapture out(1);
    bool modelError = false;
    try {
        SmartTurn::load(folder, source);
    } catch (const ml::MLModelError& e) {
        modelError = e.kind() == ml::MLModelError::Kind::modelNotFound;
    }
    auto text = out.text();
    EXPECT_TRUE(modelError);
    EXPECT_EQ(text, "");
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(SmartTurnLoad, ATransportErrorIsThrownUnchanged) {
    std::string closedBase;
    {
        FakeHub gone;
        closedBase = gone.baseURL();
    }
    testsupport::ScopedEnvironment elsewhere("REGISTRY_URL", closedBase);
    testsupport::StandardStreamCapture out(1);
    bool transport = false;
    try {
        SmartTurn::load(folder, source);
    } catch (const platform::net::UrlError&) {
        transport = true;
    }
    out.text();
    EXPECT_TRUE(transport);
}

TEST_F(SmartTurnLoad, AnUnpinnedSourceNamesTheSettingsAndMakesNoRequest) {
    source = SmartTurn::Source{};
    std::optional<std::string> error;
    auto events = load(&error);
    ASSERT_TRUE(error.has_value());
    for (const char* name : {"LUMENHALL_SMART_TURN_REVISION", "LUMENHALL_SMART_TURN_SHA256_COREMLDATA",
                             "LUMENHALL_SMART_TURN_SHA256_ANALYTICS", "LUMENHALL_SMART_TURN_SHA256_MODEL_MIL",
                             "LUMENHALL_SMART_TURN_SHA256_WEIGHTS"})
        EXPECT_NE(error->find(name), std::string::npos) << name;
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(SmartTurnLoad, MalformedPinsAreRefused) {
    struct Case {
        std::string revision;
        std::string digest;
        const char* names;
    };
    const Case cases[] = {
        {"0123456789ABCDEF0123456789ABCDEF01234567", "", "LUMENHALL_SMART_TURN_REVISION"},
        {"0123456789abcdef", "", "LUMENHALL_SMART_TURN_REVISION"},
        {"../../../../etc/passwd/0123456789abcdef01", "", "LUMENHALL_SMART_TURN_REVISION"},
        {revision, std::string(63, 'a'), "LUMENHALL_SMART_TURN_SHA256_WEIGHTS"},
        {revision, std::string(64, 'G'), "LUMENHALL_SMART_TURN_SHA256_WEIGHTS"},
    };
    for (const auto& c : cases) {
        source.revision = c.revision;
        source.sha256[3] = c.digest;
        std::optional<std::string> error;
        load(&error);
        ASSERT_TRUE(error.has_value()) << c.revision;
        EXPECT_EQ(error->rfind(c.names, 0), 0u) << *error;
    }
    EXPECT_TRUE(hub.requests().empty());
}

TEST(SmartTurnBuild, AnUnpinnedBuildRefusesToLoad) {
    if (!SmartTurn::Source::builtIn().revision.empty()) GTEST_SKIP() << "this build pins the turn model";
    testsupport::TempDirectory dir("smart-turn");
    try {
        SmartTurn::load(dir / "smart-turn");
        FAIL() << "loaded without a pinned revision";
    } catch (const VoiceError& e) {
        EXPECT_NE(std::string(e.what()).find("LUMENHALL_SMART_TURN_REVISION"), std::string::npos) << e.what();
    }
}

namespace {

// A turn model on disk with its marker, loaded without any network.
class SmartTurnProbability : public ::testing::Test {
protected:
    SmartTurn make(TurnModel::Answer answer) {
        const fs::path folder = dir / ("turn-" + std::to_string(static_cast<int>(answer)));
        TurnModel::write(folder, answer);
        testsupport::writeFile(folder / (".ready-" + revision), "");
        SmartTurn::Source source;
        source.revision = revision;
        return SmartTurn::load(folder, source);
    }

    static std::vector<float> ramp(std::size_t n) {
        std::vector<float> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i + 1) / static_cast<float>(n);
        return v;
    }

    testsupport::TempDirectory dir{"smart-turn-p"};
};

}  // namespace

TEST_F(SmartTurnProbability, AShortSliceIsPaddedWithZerosOnTheLeft) {
    SmartTurn turn = make(TurnModel::Answer::lastSample);
    const auto audio = ramp(16000);
    EXPECT_FLOAT_EQ(turn.probability(audio), 1.0f);
    auto input = turn.input().toFloats();
    ASSERT_EQ(input.size(), 128000u);
    EXPECT_EQ(turn.input().shape(), (std::vector<std::int64_t>{1, 128000}));
    EXPECT_EQ(std::vector<float>(input.begin(), input.begin() + 112000), std::vector<float>(112000, 0.0f));
    EXPECT_EQ(std::vector<float>(input.begin() + 112000, input.end()), audio);
}

TEST_F(SmartTurnProbability, ALongSliceUsesOnlyItsNewest128000Samples) {
    SmartTurn turn = make(TurnModel::Answer::mean);
    const auto audio = ramp(200000);
    const std::vector<float> newest(audio.end() - 128000, audio.end());
    double mean = 0;
    for (float v : newest) mean += v;
    mean /= 128000;
    EXPECT_NEAR(turn.probability(audio), mean, 1e-4);
    EXPECT_EQ(turn.input().toFloats(), newest);
}

TEST_F(SmartTurnProbability, AnEmptySliceRunsTheModelOnZeros) {
    SmartTurn turn = make(TurnModel::Answer::mean);
    turn.probability(ramp(500));  // leaves samples behind
    EXPECT_FLOAT_EQ(turn.probability({}), 0.0f);
    EXPECT_EQ(turn.input().toFloats(), std::vector<float>(128000, 0.0f));
}

TEST_F(SmartTurnProbability, SamplesAreCopiedUnchanged) {
    SmartTurn turn = make(TurnModel::Answer::lastSample);
    for (float v : {-3.5f, 0.0f, 0.25f, 42.0f}) EXPECT_FLOAT_EQ(turn.probability(std::vector<float>{0.9f, v}), v);
}

TEST_F(SmartTurnProbability, AFailureAnswersOneAndIsLoggedOnce) {
    SmartTurn turn = make(TurnModel::Answer::misnamed);
    testsupport::StandardStreamCapture err(2);
    const float first = turn.probability(ramp(100));
    const float second = turn.probability(ramp(100));
    auto logged = lines(err.text());
    EXPECT_EQ(first, 1.0f);
    EXPECT_EQ(second, 1.0f);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("] the turn model failed"), std::string::npos) << logged[0];
    EXPECT_NE(logged[0].find("probability"), std::string::npos) << logged[0];
}
