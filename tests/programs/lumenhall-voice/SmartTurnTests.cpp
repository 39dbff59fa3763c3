/*
 * Tests how the turn model is fetched, checked, marked as ready and run. A load with a pinned
 * revision compares each download with the digests given and leaves an empty marker; a load
 * without one asks the hub for its current commit and keeps the digests in the marker for later
 * starts. SmartTurnLoad covers the pinned path and SmartTurnFirstUse builds on it for the other,
 * both against a fake hub whose request log shows what was fetched. SmartTurnProbability skips the
 * network by writing model and marker itself, then looks at the samples the model is given.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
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

// Forty lowercase hex digits, the form a revision must have. MalformedPinsAreRefused shows other
// forms being turned away.
const std::string revision = "0123456789abcdef0123456789abcdef01234567";
const std::string otherRevision = "89abcdef0123456789abcdef0123456789abcdef";

// The event lines without their "t": each must be JSON with an integer "t".
std::vector<std::string> eventFields(const std::string& captured) {
    std::vector<std::string> out;
    for (const auto& line : lines(captured)) {
        // A line that is not JSON, or has no "t", makes nlohmann throw, which fails the test just
        // as a wrong type does.
        EXPECT_TRUE(nlohmann::json::parse(line).at("t").is_number_integer()) << line;
        out.push_back(withoutTime(line));
    }
    return out;
}

// One line before the first file and one after each of the four. A load that fails on the file
// with index k has therefore written the first k + 1 lines. These are compared as text, so the
// first must read 0 and the last 1.0.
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
        // The digests go by position: sha256[i] belongs to filePaths()[i]. Tests that spoil one
        // digest or replace one file rely on this shared order.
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
        // Progress is written to descriptor 1, so the capture must be open before the load starts.
        testsupport::StandardStreamCapture out(1);
        std::optional<std::string> message;
        try {
            // Assigned only when the load succeeds. After a failure `loaded` still holds the model
            // of an earlier load, so a non-null pointer says nothing about a load that failed.
            loaded = std::make_unique<SmartTurn>(SmartTurn::load(at ? *at : folder, source));
        } catch (const std::exception& e) {
            message = e.what();
        }
        auto text = out.text();
        if (error) {
            *error = message;
        } else {
            // A caller that passes no `error` thereby claims that the load succeeds, and any
            // exception becomes a test failure here.
            EXPECT_EQ(message, std::nullopt);
        }
        return eventFields(text);
    }

    // Counts file downloads only. The lookup of the current commit goes to "/revision/" and is
    // counted by commitLookups.
    std::size_t fileRequests() const { return hub.requestsMatching("/resolve/").size(); }
    fs::path file(std::size_t i) const { return folder / SmartTurn::filePaths()[i]; }

    // The order of these members matters: `env` is built from the hub's address and `folder` from
    // `dir`, and members are initialised in the order they are declared.
    FakeHub hub;
    testsupport::ScopedEnvironment env{"REGISTRY_URL", hub.baseURL()};
    testsupport::TempDirectory dir{"smart-turn"};
    // Not created here, so a plain load also shows that the missing folders are made.
    fs::path folder = dir / "models/smart-turn";
    std::map<std::string, std::string> files;
    SmartTurn::Source source;
    std::unique_ptr<SmartTurn> loaded;
};

}  // namespace

// Checks the fixed order of the files and the marker's name without any hub.
TEST(SmartTurn, FilesAndMarker) {
    SmartTurn::Source s;
    s.revision = revision;
    // The empty second digest must come out as no digest at all, which means the file is stored
    // unchecked, and not as an empty string to compare with.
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

// A load from nothing: all four files arrive, the marker is set and the model answers.
TEST_F(SmartTurnLoad, DownloadsTheFourFilesChecksThemAndLoads) {
    auto events = load();
    EXPECT_EQ(events, allProgress);
    for (std::size_t i = 0; i < SmartTurn::fileCount; ++i)
        EXPECT_EQ(testsupport::readFile(file(i)), files.at(SmartTurn::filePaths()[i])) << i;
    const fs::path marker = folder / (".ready-" + revision);
    ASSERT_TRUE(fs::exists(marker));
    // With a pinned revision the marker is an empty file, since the digests come with the source.
    // Without a pin it holds a record.
    EXPECT_EQ(fs::file_size(marker), 0u);
    // Files are first written under a name ending in .download; none of those may be left behind
    // after a good load.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        EXPECT_EQ(entry.path().string().find(".download"), std::string::npos) << entry.path();

    auto requests = hub.requestsMatching("/resolve/");
    // The files are asked for in the order of filePaths(), each at the pinned revision.
    ASSERT_EQ(requests.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(requests[i].path,
                  std::string("/bellwright/Smart-Turn-v3.2-CoreML/resolve/") + revision + "/" + SmartTurn::filePaths()[i]);

    ASSERT_NE(loaded, nullptr);
    // The tiny model answers with the last sample it is given, so 0.7 shows that the downloaded
    // model really ran.
    EXPECT_FLOAT_EQ(loaded->probability(std::vector<float>{0.1f, 0.2f, 0.7f}), 0.7f);
}

// The marker alone decides that nothing needs fetching. No progress is written either, because
// there is no download to report.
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
        // A fresh folder for each round, since files written in one round would spoil the check of
        // which files exist in the next.
        testsupport::TempDirectory here("smart-turn-bad");
        const fs::path at = here / "smart-turn";
        // load() reads the fixture's `source`, so it is spoiled in place and put back after the
        // load. Otherwise the wrong digests would pile up and the first one would stop every later
        // round.
        SmartTurn::Source pinned = source;
        // Well formed but wrong: 64 hex digits pass the check on the digest's form, so the load
        // fails at the comparison.
        source.sha256[bad] = std::string(64, 'e');
        hub.clearRequests();
        std::optional<std::string> error;
        auto events = load(&error, &at);
        source = pinned;

        EXPECT_EQ(error, "the turn model didn't match its checksum") << bad;
        // With bad = 2 the first three lines are expected: 0, 0.25 and 0.5.
        EXPECT_EQ(events, std::vector<std::string>(allProgress.begin(), allProgress.begin() + 1 + bad)) << bad;
        // With bad = 2, files 0 and 1 are on disk while files 2 and 3 are not: a file is checked
        // before it gets its name, and a mismatch ends the load.
        for (std::size_t i = 0; i < SmartTurn::fileCount; ++i)
            EXPECT_EQ(fs::exists(at / SmartTurn::filePaths()[i]), i < bad) << bad << " " << i;
        EXPECT_FALSE(fs::exists(at / (".ready-" + revision)));
        // The mismatching file was itself fetched, hence one more request than there are good
        // files.
        EXPECT_EQ(fileRequests(), bad + 1);
    }
}

// The message names the missing file. One file was finished, so the events end at 0.25, and the
// second request is the one that failed.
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

// 206 belongs to the success codes of HTTP but stands for partial content, so a check for "2xx"
// would not be enough.
TEST_F(SmartTurnLoad, AnyStatusButTwoHundredIsRefused) {
    for (int status : {500, 403, 206}) {
        hub.addFault("model.mil", FakeHub::Fault::reply(status, "no"));
        testsupport::TempDirectory here("smart-turn-status");
        // Without a new folder the marker or files of another round could hide the refusal.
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
    // Guards the premise. The limit equals the larger of the first two files, so a file exactly at
    // the limit must still pass and model.mil must be above it.
    ASSERT_GT(files.at(SmartTurn::filePaths()[2]).size(), source.maximumFileBytes);
    std::optional<std::string> error;
    load(&error);
    EXPECT_EQ(error, "the turn model's smart_turn.mlmodelc/model.mil is too large (over " +
                         std::to_string(source.maximumFileBytes) + " bytes)");
    EXPECT_TRUE(fs::exists(file(1)));
    // The first two files stay, but the oversized one is not stored and no marker is set, so the
    // folder does not count as complete.
    EXPECT_FALSE(fs::exists(file(2)));
    EXPECT_FALSE(fs::exists(folder / (".ready-" + revision)));
}

// The extra newline changes the digest of model.mil but leaves it loadable. With its pin cleared
// the bytes are stored just as served.
TEST_F(SmartTurnLoad, AFileWithoutADigestIsStoredUnchecked) {
    const std::string otherMil = files.at(SmartTurn::filePaths()[2]) + "\n";
    hub.removeFile(TurnModel::repository, SmartTurn::filePaths()[2], revision);
    serve(SmartTurn::filePaths()[2], otherMil, revision);
    source.sha256[2].clear();
    load();
    EXPECT_EQ(testsupport::readFile(file(2)), otherMil);
}

TEST_F(SmartTurnLoad, FilesOfAnInterruptedAttemptAreReplaced) {
    // Making the weights folder also makes smart_turn.mlmodelc above it, where file(0) goes.
    fs::create_directories(file(3).parent_path());
    // Files without a marker prove nothing, so they are fetched again even where they already
    // exist.
    testsupport::writeFile(file(0), "stale");
    testsupport::writeFile(file(3), "stale");
    load();
    EXPECT_EQ(testsupport::readFile(file(0)), files.at(SmartTurn::filePaths()[0]));
    EXPECT_EQ(testsupport::readFile(file(3)), files.at(SmartTurn::filePaths()[3]));
}

// The revision is part of the marker's name, so a pin that moves to another revision leads to a
// full download.
TEST_F(SmartTurnLoad, AMarkerOfAnotherRevisionDoesNotCount) {
    fs::create_directories(folder);
    testsupport::writeFile(folder / (".ready-" + otherRevision), "");
    auto events = load();
    EXPECT_EQ(events, allProgress);
    EXPECT_EQ(fileRequests(), 4u);
    EXPECT_TRUE(fs::exists(folder / (".ready-" + revision)));
}

// The marker is believed without looking at the files, so the missing model shows up only when it
// is opened.
TEST_F(SmartTurnLoad, WithTheMarkerAndNoModelTheLoadErrorIsThrownAndNothingDownloaded) {
    fs::create_directories(folder);
    testsupport::writeFile(folder / (".ready-" + revision), "");
    testsupport::StandardStreamCapture out(1);
    bool modelError = false;
    try {
        // Called directly and not through load(), which keeps just the message; here the type and
        // kind of the exception matter. ATransportErrorIsThrownUnchanged does the same.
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
        // Lives only to the end of this block. What remains is the address of a server that no
        // longer listens, so the connection itself fails.
        FakeHub gone;
        closedBase = gone.baseURL();
    }
    // Overrides the address set by the fixture for the rest of this test.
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

TEST_F(SmartTurnLoad, MalformedPinsAreRefused) {
    struct Case {
        std::string revision;
        std::string digest;
        const char* names;
    };
    // The first three cases have a bad revision and no digest, the last two a good revision with a
    // bad digest: one 63 characters long, one with 64 characters that are not hex. Each case thus
    // has one possible cause.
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
        // rfind with position 0 finds a match only at the start, so this asks that the message
        // begins with the name of the setting at fault.
        EXPECT_EQ(error->rfind(c.names, 0), 0u) << *error;
    }
    // The pins are checked before the first request, so no malformed revision ever becomes part of
    // a URL.
    EXPECT_TRUE(hub.requests().empty());
}

// Puts a symbolic link where each temporary file will be written. Opening such a name for writing
// in the ordinary way would follow the link and overwrite the file behind it.
TEST_F(SmartTurnLoad, LinksPlantedAtTheTemporaryNamesAreNeverWrittenThrough) {
    testsupport::TempDirectory outside("smart-turn-outside");
    std::vector<fs::path> victims;
    for (std::size_t i = 0; i < SmartTurn::fileCount; ++i) {
        victims.push_back(outside / ("victim-" + std::to_string(i)));
        testsupport::writeFile(victims.back(), "keep");
        fs::create_directories(file(i).parent_path());
        fs::path temporary = file(i);
        // += adds to the file name itself, giving model.mil.download; / would have made a path
        // below model.mil.
        temporary += ".download";
        fs::create_symlink(victims.back(), temporary);
    }
    load();
    for (std::size_t i = 0; i < SmartTurn::fileCount; ++i) {
        // The untouched victim and the right content at the final name together show that the link
        // was replaced and not followed.
        EXPECT_EQ(testsupport::readFile(victims[i]), "keep") << i;
        EXPECT_EQ(testsupport::readFile(file(i)), files.at(SmartTurn::filePaths()[i])) << i;
    }
    ASSERT_NE(loaded, nullptr);
}

// A marker counts only as a regular file. In each case the load must download everything and then
// put a real marker in place of the link.
TEST_F(SmartTurnLoad, ALinkAtTheMarkerIsNoMarkerAndIsReplacedNotFollowed) {
    struct Case {
        const char* name;
        bool targetExists;
        bool toItself;
    };
    for (const Case& c : {Case{"dangling", false, false}, Case{"to a file elsewhere", true, false},
                          Case{"to itself", false, true}}) {
        SCOPED_TRACE(c.name);
        testsupport::TempDirectory here("smart-turn-link"), outside("smart-turn-outside");
        const fs::path at = here / "smart-turn";
        const fs::path marker = at / (".ready-" + revision);
        const fs::path target = outside / "target";
        if (c.targetExists) testsupport::writeFile(target, "keep");
        fs::create_directories(at);
        if (c.toItself) {
            // The relative target is the link's own name, so following it never arrives anywhere.
            fs::create_symlink(marker.filename(), marker);
        } else {
            fs::create_symlink(target, marker);
        }
        hub.clearRequests();
        std::optional<std::string> error;
        load(&error, &at);
        EXPECT_EQ(error, std::nullopt);
        EXPECT_EQ(fileRequests(), SmartTurn::fileCount);  // the link vouched for nothing
        // symlink_status looks at the name itself without following it. Plain is_regular_file
        // would also accept a link to a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(marker)));
        // Writing through the dangling link would have created the target, so it must still be
        // missing in that case.
        EXPECT_EQ(fs::exists(target), c.targetExists);  // nothing made outside the folder
        if (c.targetExists) {
            EXPECT_EQ(testsupport::readFile(target), "keep");
        }
        ASSERT_NE(loaded, nullptr);
    }
}

// Here a folder on the way, not the file, is the link. The load fails at the first file below it
// and writes nothing on the other side.
TEST_F(SmartTurnLoad, ASubfolderLinkedOutOfTheFolderIsRefused) {
    testsupport::TempDirectory outside("smart-turn-outside");
    fs::create_directories(folder);
    fs::create_directory_symlink(outside.path(), folder / "smart_turn.mlmodelc");
    std::optional<std::string> error;
    load(&error);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("smart_turn.mlmodelc/coremldata.bin"), std::string::npos) << *error;
    EXPECT_TRUE(fs::is_empty(outside.path()));
    // Asks about the name itself, so even a dangling link in the marker's place would be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / (".ready-" + revision))));
}

namespace {

// An unpinned source against a hub whose "main" is at `commit`, serving the
// tiny turn model there.
class SmartTurnFirstUse : public SmartTurnLoad {
protected:
    // The base class has served the files at `revision` only, so they are served again at the
    // commit the hub reports. The source is emptied last, because the base SetUp fills in the
    // pins.
    void SetUp() override {
        SmartTurnLoad::SetUp();
        for (const auto& [path, bytes] : files) serve(path, bytes, commit);
        source = SmartTurn::Source{};
    }

    // Loads with standard error captured into `logged`.
    std::vector<std::string> loadLogged(std::optional<std::string>* error = nullptr) {
        // Standard error is captured here while load() captures standard output inside; the two
        // use different descriptors and can be nested. `logged` is replaced on each call.
        testsupport::StandardStreamCapture err(2);
        auto events = load(error);
        logged = lines(err.text());
        return events;
    }

    // The marker text expected after a first load: one line per file with its path, a space and
    // its digest, in the order of filePaths().
    std::string recorded() const {
        std::string text;
        for (std::size_t i = 0; i < SmartTurn::fileCount; ++i)
            text += std::string(SmartTurn::filePaths()[i]) + " " +
                    platform::net::sha256Hex(files.at(SmartTurn::filePaths()[i])) + "\n";
        return text;
    }
    fs::path marker() const { return folder / (".ready-" + commit); }
    std::size_t commitLookups() const { return hub.requestsMatching("/revision/").size(); }
    std::size_t fetchesAtCommit() const {
        return hub.requestsMatching("/bellwright/Smart-Turn-v3.2-CoreML/resolve/" + commit + "/").size();
    }

    // What the hub names as its current commit unless setCommit changes it.
    const std::string commit = FakeHub::defaultCommit();
    std::vector<std::string> logged;
};

}  // namespace

// The first load asks for the commit, fetches at that commit and writes the record; later loads
// live off the record alone.
TEST_F(SmartTurnFirstUse, RecordsTheCommitAndDigestsAndLaterLoadsMakeNoRequest) {
    auto events = loadLogged();
    EXPECT_EQ(events, allProgress);
    auto requests = hub.requests();
    // One lookup and four files. The lookup must come first, since its answer is part of the other
    // four addresses.
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].path, "/api/models/bellwright/Smart-Turn-v3.2-CoreML/revision/main");
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(requests[i + 1].path,
                  "/bellwright/Smart-Turn-v3.2-CoreML/resolve/" + commit + "/" + SmartTurn::filePaths()[i]);
    EXPECT_EQ(testsupport::readFile(marker()), recorded());
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_EQ(entry.path().filename().string().find(".download"), std::string::npos) << entry.path();
    // One line says so, with the commit to pin.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("the turn model was trusted on first use at commit " + commit), std::string::npos)
        << logged[0];
    EXPECT_NE(logged[0].find("LUMENHALL_SMART_TURN_REVISION=" + commit), std::string::npos) << logged[0];
    ASSERT_NE(loaded, nullptr);
    EXPECT_FLOAT_EQ(loaded->probability(std::vector<float>{0.4f}), 0.4f);

    // Later starts: checked against the record, no network at all, nothing said.
    hub.clearRequests();
    // Two starts, so that the second also shows the record to be usable after an offline load.
    for (int start = 0; start < 2; ++start) {
        EXPECT_TRUE(loadLogged().empty());
        EXPECT_TRUE(logged.empty());
        EXPECT_TRUE(hub.requests().empty());
        ASSERT_NE(loaded, nullptr);
        EXPECT_FLOAT_EQ(loaded->probability(std::vector<float>{0.6f}), 0.6f);
    }
    // The hub's "main" moving on changes nothing: the trusted commit stays.
    hub.setCommit(TurnModel::repository, otherRevision);
    loadLogged();
    EXPECT_TRUE(hub.requests().empty());
}

// Unlike the empty marker of a pinned load, a record has its files checked on every start. One
// changed file has all four fetched again, with the commit taken from the record.
TEST_F(SmartTurnFirstUse, AFileChangedOnDiskIsFetchedAgainOnceAtTheTrustedCommit) {
    loadLogged();
    // Moves the hub's current commit away, so that fetches at the old one can only come from the
    // record.
    hub.setCommit(TurnModel::repository, otherRevision);
    hub.clearRequests();
    for (std::size_t changed : {std::size_t{3}, std::size_t{0}}) {
        testsupport::writeFile(file(changed), "tampered");
        auto events = loadLogged();
        EXPECT_EQ(events, allProgress) << changed;
        // No lookup: asking again would give the other commit and so replace the recorded one.
        EXPECT_EQ(commitLookups(), 0u);
        EXPECT_EQ(fetchesAtCommit(), 4u) << changed;
        EXPECT_EQ(testsupport::readFile(file(changed)), files.at(SmartTurn::filePaths()[changed]));
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_NE(logged[0].find("the turn model didn't match its checksum"), std::string::npos) << logged[0];
        EXPECT_EQ(testsupport::readFile(marker()), recorded());
        ASSERT_NE(loaded, nullptr);
        // Clears the count for the next round, and after the last round for the offline check
        // below.
        hub.clearRequests();
    }
    // Mended: the next start is offline again.
    loadLogged();
    EXPECT_TRUE(hub.requests().empty());

    // A missing file counts as changed.
    fs::remove(file(2));
    loadLogged();
    EXPECT_EQ(fetchesAtCommit(), 4u);
    EXPECT_TRUE(fs::exists(file(2)));
}

// The fetched bytes are held to the recorded digests, not taken as a new first use, so different
// content at the same commit ends in an error.
TEST_F(SmartTurnFirstUse, ARefetchThatStillDiffersFailsWithTheChecksumError) {
    loadLogged();
    testsupport::writeFile(file(3), "tampered");
    // The hub now serves other bytes at the same commit.
    hub.removeFile(TurnModel::repository, SmartTurn::filePaths()[3], commit);
    serve(SmartTurn::filePaths()[3], "other weights", commit);
    hub.clearRequests();
    std::optional<std::string> error;
    auto events = loadLogged(&error);
    EXPECT_EQ(error, "the turn model didn't match its checksum");
    // The first three files match and the fourth does not, so the events stop at 0.75.
    EXPECT_EQ(events, std::vector<std::string>(allProgress.begin(), allProgress.begin() + 4));
    EXPECT_EQ(fetchesAtCommit(), 4u);
    EXPECT_EQ(testsupport::readFile(file(3)), "tampered");  // what failed is not written
    // The record survives the failure unchanged, so the digests that differ never replace the
    // recorded ones.
    EXPECT_EQ(testsupport::readFile(marker()), recorded());
}

// The commit becomes part of both the addresses and the marker's name, so its form is checked
// first. One lookup is made, no file is fetched and the folder is not even created.
TEST_F(SmartTurnFirstUse, AMalformedCommitIsRefusedBeforeAnyFileIsFetched) {
    for (const std::string& bad : {std::string("0123456789ABCDEF0123456789ABCDEF01234567"), std::string("0123abc"),
                                  std::string("../../../../etc/passwd/0123456789abcdef01"), std::string()}) {
        hub.setCommit(TurnModel::repository, bad);
        hub.clearRequests();
        std::optional<std::string> error;
        auto events = loadLogged(&error);
        EXPECT_EQ(error, "the model hub gave no valid commit for the turn model") << bad;
        EXPECT_TRUE(events.empty()) << bad;
        EXPECT_EQ(commitLookups(), 1u);
        EXPECT_EQ(fileRequests(), 0u) << bad;
        EXPECT_FALSE(fs::exists(folder)) << bad;
    }
    // A lookup answered with something other than 200, or no JSON object.
    hub.setCommit(TurnModel::repository, commit);
    hub.addFault("/revision/main", FakeHub::Fault::json("{\"error\":\"gone\"}", 404));
    std::optional<std::string> error;
    loadLogged(&error);
    EXPECT_EQ(error, "couldn't look up the turn model's current commit");
    // A JSON array holding the right commit is still refused: the answer must be an object. The
    // message differs from the one for a bad status.
    hub.addFault("/revision/main", FakeHub::Fault::json("[\"" + commit + "\"]"));
    loadLogged(&error);
    EXPECT_EQ(error, "the model hub gave no valid commit for the turn model");
    EXPECT_EQ(fileRequests(), 0u);
}

TEST_F(SmartTurnFirstUse, AMarkerWithoutAValidRecordIsNoTrust) {
    // Whatever is wrong with the record, the load starts over as a first use: one lookup, four
    // files and a new record.
    const std::vector<std::string> markers = {
        "",                                                  // a pinned build's empty marker
        recorded().substr(0, recorded().size() / 2),         // cut short
        recorded() + "smart_turn.mlmodelc/model.mil " + std::string(64, 'a') + "\n",  // a file twice
        std::string(8192, 'x'),                              // no record at all
    };
    for (const auto& text : markers) {
        testsupport::TempDirectory here("smart-turn-marker");
        // load(), file() and marker() all build on `folder`, so changing it moves the whole round
        // to the new place.
        folder = here / "smart-turn";
        fs::create_directories(folder);
        testsupport::writeFile(marker(), text);
        hub.clearRequests();
        loadLogged();
        EXPECT_EQ(commitLookups(), 1u) << text.size();
        EXPECT_EQ(fetchesAtCommit(), 4u) << text.size();
        EXPECT_EQ(testsupport::readFile(marker()), recorded());
        EXPECT_TRUE(SmartTurn::recordedTrust(folder).has_value());
    }
}

// Three loads against one wrong record: pinned with the marker present, pinned in an empty folder,
// and unpinned beside good files.
TEST_F(SmartTurnFirstUse, APinnedSourceIgnoresTheRecordedDigests) {
    loadLogged();
    // The record no longer fits the files; a pinned build of the same
    // commit neither reads it nor fetches: its marker is there.
    std::string wrong;
    // Well-formed lines with digests that fit no file, so the record is readable but its content
    // is wrong.
    for (std::size_t i = 0; i < SmartTurn::fileCount; ++i)
        wrong += std::string(SmartTurn::filePaths()[i]) + " " + std::string(64, 'e') + "\n";
    testsupport::writeFile(marker(), wrong);
    SmartTurn::Source pinned;
    pinned.revision = commit;
    for (std::size_t i = 0; i < SmartTurn::fileCount; ++i)
        pinned.sha256[i] = platform::net::sha256Hex(files.at(SmartTurn::filePaths()[i]));
    source = pinned;
    hub.clearRequests();
    EXPECT_TRUE(loadLogged().empty());
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logged.empty());
    ASSERT_NE(loaded, nullptr);
    // The marker is left as it was; a pinned load does not mend the record.
    EXPECT_EQ(testsupport::readFile(marker()), wrong);

    // Elsewhere the pinned build fetches with its own digests: one of them
    // wrong stops it, whatever the record says.
    testsupport::TempDirectory here("smart-turn-pinned");
    folder = here / "smart-turn";
    source.sha256[1] = std::string(64, 'e');
    std::optional<std::string> error;
    loadLogged(&error);
    EXPECT_EQ(error, "the turn model didn't match its checksum");
    // The first file matches its pin and the second does not, so the load stops after two fetches.
    EXPECT_EQ(fetchesAtCommit(), 2u);

    // And the unpinned one, meeting the wrong record, fetches again.
    source = SmartTurn::Source{};
    testsupport::TempDirectory there("smart-turn-unpinned");
    folder = there / "smart-turn";
    // The files are good, so the record alone causes the mismatch that starts the new download.
    TurnModel::write(folder);
    testsupport::writeFile(marker(), wrong);
    hub.clearRequests();
    loadLogged(&error);
    EXPECT_EQ(error, "the turn model didn't match its checksum");
    EXPECT_EQ(commitLookups(), 0u);
    // The commit is taken from the marker, so there is no lookup. The very first file already
    // fails against the recorded digest, and the load stops there.
    EXPECT_EQ(fetchesAtCommit(), 1u);
}

// The file behind the link holds a perfectly valid record, so the link itself is the sole reason
// to reject it.
TEST_F(SmartTurnFirstUse, AMarkerThatIsALinkIsNoRecord) {
    testsupport::TempDirectory outside("smart-turn-outside");
    testsupport::writeFile(outside / "record", recorded());
    fs::create_directories(folder);
    fs::create_symlink(outside / "record", marker());
    EXPECT_FALSE(SmartTurn::recordedTrust(folder).has_value());
    loadLogged();
    EXPECT_EQ(commitLookups(), 1u);
    EXPECT_EQ(fetchesAtCommit(), 4u);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(marker())));
    EXPECT_EQ(testsupport::readFile(marker()), recorded());
    EXPECT_EQ(testsupport::readFile(outside / "record"), recorded());
}

TEST_F(SmartTurnFirstUse, TheNewestValidRecordIsTheTrustedOne) {
    fs::create_directories(folder);
    SmartTurn::Trust older{otherRevision, {}};
    // Any 64 hex digits will do, as recordedTrust reads the record without comparing it with
    // files.
    older.sha256.fill(std::string(64, 'a'));
    testsupport::writeFile(folder / (".ready-" + otherRevision), SmartTurn::trustText(older));
    // Set back an hour so that the order by modification time is certain even if both files are
    // written within the same clock tick.
    fs::last_write_time(folder / (".ready-" + otherRevision), fs::file_time_type::clock::now() - std::chrono::hours(1));
    // Valid content under a name that is no commit, which must not be taken for a record.
    testsupport::writeFile(folder / ".ready-not-a-commit", recorded());
    testsupport::writeFile(marker(), recorded());
    auto trust = SmartTurn::recordedTrust(folder);
    ASSERT_TRUE(trust);
    EXPECT_EQ(trust->commit, commit);
    // Writing the parsed record out again must give the same text, so reading and trustText agree
    // on the format.
    EXPECT_EQ(SmartTurn::trustText(*trust), recorded());
    // A folder that does not exist means no record, not an exception.
    EXPECT_FALSE(SmartTurn::recordedTrust(dir / "nowhere").has_value());
}

namespace {

// A turn model on disk with its marker, loaded without any network.
class SmartTurnProbability : public ::testing::Test {
protected:
    // The answer's number names the folder, so models with different answers do not share one. The
    // empty marker for the pinned revision makes load() skip the download; that matters because
    // this fixture sets up no hub.
    SmartTurn make(TurnModel::Answer answer) {
        const fs::path folder = dir / ("turn-" + std::to_string(static_cast<int>(answer)));
        TurnModel::write(folder, answer);
        testsupport::writeFile(folder / (".ready-" + revision), "");
        SmartTurn::Source source;
        source.revision = revision;
        return SmartTurn::load(folder, source);
    }

    // Rises from 1/n to 1: ramp(4) is 0.25, 0.5, 0.75, 1. No value is zero, so the samples can be
    // told from padding, and the last is exactly 1.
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
    // 128000 - 16000 = 112000 zeros come first. The newest sample stays at the end, which is why
    // the model answers 1 here.
    EXPECT_EQ(std::vector<float>(input.begin(), input.begin() + 112000), std::vector<float>(112000, 0.0f));
    EXPECT_EQ(std::vector<float>(input.begin() + 112000, input.end()), audio);
}

TEST_F(SmartTurnProbability, ALongSliceUsesOnlyItsNewest128000Samples) {
    SmartTurn turn = make(TurnModel::Answer::mean);
    const auto audio = ramp(200000);
    const std::vector<float> newest(audio.end() - 128000, audio.end());
    // Summed in double, since adding 128000 floats would build up rounding errors.
    double mean = 0;
    for (float v : newest) mean += v;
    mean /= 128000;
    // The newest part averages about 0.68 and the whole ramp about 0.5, so using the wrong samples
    // falls far outside the tolerance.
    EXPECT_NEAR(turn.probability(audio), mean, 1e-4);
    EXPECT_EQ(turn.input().toFloats(), newest);
}

TEST_F(SmartTurnProbability, AnEmptySliceRunsTheModelOnZeros) {
    SmartTurn turn = make(TurnModel::Answer::mean);
    turn.probability(ramp(500));  // leaves samples behind
    // Samples left over from the call before would give about 0.002 (250.5 / 128000) instead of 0,
    // so the input must be cleared on each call.
    EXPECT_FLOAT_EQ(turn.probability({}), 0.0f);
    EXPECT_EQ(turn.input().toFloats(), std::vector<float>(128000, 0.0f));
}

TEST_F(SmartTurnProbability, SamplesAreCopiedUnchanged) {
    SmartTurn turn = make(TurnModel::Answer::lastSample);
    // Values beyond the range of audio, and of a probability, come back as they are: neither the
    // samples nor the answer are clipped or scaled.
    for (float v : {-3.5f, 0.0f, 0.25f, 42.0f}) EXPECT_FLOAT_EQ(turn.probability(std::vector<float>{0.9f, v}), v);
}

// A model that cannot answer does not make probability() throw. It returns 1 each time, and only
// the first failure is logged, so repeated calls do not fill the log.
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
