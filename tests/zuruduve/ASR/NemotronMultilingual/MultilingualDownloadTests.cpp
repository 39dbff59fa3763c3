// Fetching a multilingual variant from the (fake) hub by language group and
// chunk length, the cached copy, resumed downloads and the tokenizer repair.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/system/SafeFile.hpp"
#include "tests/support/CallbackReentry.hpp"
#include "tests/support/FakeHub.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/zuruduve/ASR/NemotronMultilingual/MultilingualTestKit.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/SharedNemotronMultilingualModels.hpp"
#include "zuruduve/Repo.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"

using namespace multilingualtest;
using zuruduve::ModelHub;
namespace fs = std::filesystem;

namespace {

// Serves both as the blank token in the scripted decoder below and as the one tokenizer id where
// "<blank>" counts as correctly placed.
constexpr int kDownloadBlank = Models::blankId;
const std::string repoPath = zuruduve::Repo(zuruduve::Repo::nemotronMultilingual).remotePath();

// Binary mode keeps the bytes exact, because the result is served by the fake hub and compared
// with downloaded copies. A missing file reads as an empty string instead of raising an error, so
// a check against known text still fails when the file is gone.
std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Creates missing parent folders and replaces earlier content. The stream is a temporary, so it is
// flushed and closed before the function returns and the code under test sees the whole file.
void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Turns on the process-wide offline switch for one scope. The destructor sets it to false instead
// of restoring the earlier value, so nesting two of these would put the outer scope back online
// early.
struct Offline {
    Offline() { ModelHub::setOfflineMode(true); }
    ~Offline() { ModelHub::setOfflineMode(false); }
};

// A fake hub serving a planted variant under latin/560ms, with an encoder
// package among its files.
struct Hub {
    testsupport::FakeHub hub;
    // Depends on the member order: the hub must already exist to give its address. Destruction
    // runs in reverse, so the variable is restored before the hub goes away.
    testsupport::ScopedEnvironment env{"REGISTRY_URL", hub.baseURL()};
    testsupport::TempDirectory source{"ml-hub-src"};
    testsupport::TempDirectory base{"ml-hub-base"};
    // Where a download into base is expected to land. It is built from base and so must be
    // declared after it.
    fs::path variant = base / "nemotron-multilingual/latin/560ms";

    Hub() {
        Models::Options o;
        o.decoderJointArgmax = true;
        o.script.set(1, kDownloadBlank, Models::deTag).set(2, Models::deTag, 1).set(2, 1, 2);
        const fs::path folder = Models::writeSet(source / "v", o);
        // The package is planted so that skipping it can be observed: the hub does offer it, and
        // its absence after a download is then the downloader's choice.
        Models::writeEncoderPackage(folder / "encoder.mlpackage");
        // Model folders are nested, so the walk is recursive and registers files only. Each path
        // is taken relative to the set's folder and written with forward slashes, giving names
        // such as latin/560ms/encoder.mlmodelc/model.mil.
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.is_regular_file())
                hub.addFile(repoPath, "latin/560ms/" + fs::relative(entry.path(), folder).generic_string(),
                            read(entry.path()));
    }
    std::size_t gets(const std::string& fragment) { return hub.requestsMatching("/resolve/main/" + fragment).size(); }
};

// Builds the JSON by hand so that keys stay exactly as given, including malformed ones. For {"3"}
// the result holds id 0 as an ordinary word and id 3 as "<blank>". Keys are not escaped, so they
// must not contain quotes or backslashes.
std::string tokenizerWithBlankAt(const std::vector<std::string>& keys) {
    std::string json = "{\"0\": \"\u2581w0\"";
    for (const auto& key : keys) json += ", \"" + key + "\": \"<blank>\"";
    return json + "}";
}

}  // namespace

// Case, a region suffix after either "-" or "_", and full English names must not change the group.
// The second list shows the fallback: a code outside the latin group, even nl or an empty string,
// gets the multilingual folder.
TEST(MultilingualDownload, LanguageGroups) {
    for (const char* code : {"de", "DE", "en-GB", "italian", "EN", "en-US", "pt_BR", "english", "es", "fr"})
        EXPECT_EQ(Manager::languageDirectory(code), "latin") << code;
    for (const char* code : {"ja", "zh", "nl", ""}) EXPECT_EQ(Manager::languageDirectory(code), "multilingual") << code;
}

TEST(MultilingualDownload, CachedVariantsAreUsedOfflineAtTheirPaths) {
    testsupport::TempDirectory home("ml-home");
    // Points the default model location into the temporary folder, so the call without a base
    // folder neither finds nor touches models in the user's real data directory.
    testsupport::ScopedEnvironment xdg("XDG_DATA_HOME", home.path().string());
    const fs::path defaultVariant = home / "Zuruduve/Models/nemotron-multilingual/latin/560ms";
    const fs::path givenVariant = home / "x/nemotron-multilingual/multilingual/1120ms";
    for (const fs::path& v : {defaultVariant, givenVariant}) {
        // No model files are written: metadata, tokenizer and marker are enough for a variant to
        // count as cached. The marker is empty, so its presence is what matters.
        write(v / "metadata.json", Models::metadataJson());
        Models::writeTokenizer(v / "tokenizer.json");
        write(v / ".zuruduve-complete", "");
    }
    const Offline offline;
    testsupport::LogCapture logs;
    EXPECT_EQ(Manager::downloadVariant("fr", 560), defaultVariant);
    EXPECT_EQ(Manager::downloadVariant("ja", 1120, home / "x"), givenVariant);
    EXPECT_TRUE(logs.contains("Using cached multilingual variant at " + givenVariant.string()));
}

TEST(MultilingualDownload, AVariantDownloadsSkippingPackagesAndTranscribes) {
    Hub h;
    testsupport::LogCapture logs;
    int progress = 0;
    const fs::path v = Manager::downloadVariant("de", 560, h.base.path(), [&](const auto&) { ++progress; });
    EXPECT_EQ(v, h.variant);
    EXPECT_TRUE(logs.contains("Downloading multilingual variant latin/560ms (.mlmodelc only)..."));
    EXPECT_GT(progress, 0);
    EXPECT_EQ(h.gets(".mlpackage"), 0u);
    // The hub serves this package beside the compiled model, so only the filter keeps it off the
    // disk.
    EXPECT_FALSE(fs::exists(v / "encoder.mlpackage"));
    EXPECT_TRUE(fs::exists(v / "encoder.mlmodelc/model.mil"));
    Manager manager;
    // Loading and transcribing shows that the fetched files form a usable set, not merely that
    // they exist.
    manager.loadModels(v);
    manager.process(Models::audio({true, true}));
    EXPECT_EQ(manager.finish(), "w1 w2");

    // A second call finds it cached and asks the hub nothing.
    const std::size_t before = h.hub.requests().size();
    // "en" and "de" both map to latin, so this call resolves to the folder the first one filled.
    // The unchanged request count then proves the cache was used.
    const zuruduve::SharedNemotronMultilingualModels set =
        Manager::downloadAndPreloadShared("en", 560, h.base.path());
    EXPECT_EQ(h.hub.requests().size(), before);
    // Present because the planted set was written with decoderJointArgmax switched on.
    EXPECT_TRUE(set.decoderJointArgmax.has_value());
}

// A progress handler may fetch the same variant itself, or wait for another
// thread that does: the fetch in progress keeps the variant's lock on a
// thread of its own while the handler runs without it, so the second call
// waits its turn, finds the variant complete and both finish.
TEST(MultilingualDownload, AProgressHandlerMayFetchTheSameVariant) {
    // Used for both the outer and the inner fetch. The inner one passes a null handler, which
    // stops the recursion after one level.
    const auto fetch = [](Hub& h, const zuruduve::DownloadProgressHandler& handler) {
        EXPECT_EQ(Manager::downloadVariant("de", 560, h.base.path(), handler), h.variant);
    };
    testsupport::expectLoadsWithReentrantProgress<Hub>(
        "StreamingNemotronMultilingualAsrManager::downloadVariant with a handler fetching the same variant",
        [] { return std::make_unique<Hub>(); }, fetch, [&](Hub& h) { fetch(h, nullptr); },
        [](Hub& h) {
            // Checked on the end state: the marker must be a real file and the model must be in
            // place, whichever call did the work.
            return platform::system::isPlainFile(h.variant / ".zuruduve-complete") &&
                   fs::exists(h.variant / "encoder.mlmodelc/model.mil");
        });
}

// A marker that cannot be written (a folder in its place) costs only the
// marker: the fetched variant is returned and loads.
TEST(MultilingualDownload, AMarkerThatCannotBeWrittenDoesNotFailTheFetch) {
    Hub h;
    // Also creates the variant folder itself, which holds no metadata yet, so the call has to
    // fetch everything.
    fs::create_directories(h.variant / ".zuruduve-complete");
    const fs::path v = Manager::downloadVariant("de", 560, h.base.path());
    EXPECT_EQ(v, h.variant);
    EXPECT_FALSE(platform::system::isPlainFile(v / ".zuruduve-complete"));
    // Loading does not depend on the marker, so the variant remains usable without one.
    Manager manager;
    EXPECT_NO_THROW(manager.loadModels(v));
}

TEST(MultilingualDownload, ADownloadCutAfterTheMetadataCompletesOnTheNextCall) {
    Hub h;
    // What an interrupted download leaves: the small metadata.json, nothing else.
    write(h.variant / "metadata.json", Models::metadataJson());
    const fs::path v = Manager::downloadVariant("it", 560, h.base.path());
    EXPECT_TRUE(fs::exists(v / "tokenizer.json"));
    EXPECT_TRUE(fs::exists(v / "encoder.mlmodelc/model.mil"));
    EXPECT_TRUE(fs::exists(v / ".zuruduve-complete"));
    Manager manager;
    EXPECT_NO_THROW(manager.loadModels(v));
}

TEST(MultilingualDownload, ALinkAtTheCompletionMarkerIsNoMarkerAndIsNeverWrittenThrough) {
    struct Case {
        const char* name;
        bool metadataPresent;
    };
    // With the metadata there the link would pass for a finished download;
    // without it, writing the marker would empty the file it leads to.
    for (const Case& c : {Case{"after a cut download", true}, Case{"in an empty folder", false}}) {
        SCOPED_TRACE(c.name);
        Hub h;
        testsupport::TempDirectory outside("ml-outside");
        const fs::path victim = outside / "notes.txt";
        write(victim, "keep");
        // The folder must exist before the link can be created in it. In the second case it then
        // holds nothing but that link.
        fs::create_directories(h.variant);
        if (c.metadataPresent) write(h.variant / "metadata.json", Models::metadataJson());
        fs::create_symlink(victim, h.variant / ".zuruduve-complete");
        const fs::path v = Manager::downloadVariant("it", 560, h.base.path());
        // At least one request shows that the link was not accepted as proof of a finished
        // download.
        EXPECT_GT(h.gets("latin/560ms/"), 0u);
        EXPECT_TRUE(fs::exists(v / "encoder.mlmodelc/model.mil"));
        // symlink_status does not follow links, so this passes only if the link itself was
        // replaced by a regular file. A plain status check would also accept a link still leading
        // to notes.txt.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(v / ".zuruduve-complete")));
        EXPECT_EQ(read(victim), "keep");
    }
}

// The same folder would be completed online, but offline there is nothing to complete it from, so
// metadata alone is enough to return it. No marker is written, which leaves the variant open to
// completion by a later online call.
TEST(MultilingualDownload, AnUnmarkedVariantIsUsedAsItIsOffline) {
    Hub h;
    write(h.variant / "metadata.json", Models::metadataJson());
    const Offline offline;
    testsupport::LogCapture logs;
    EXPECT_EQ(Manager::downloadVariant("it", 560, h.base.path()), h.variant);
    EXPECT_TRUE(logs.contains("Using unverified multilingual variant at " + h.variant.string() + " (offline mode)"));
    EXPECT_TRUE(h.hub.requests().empty());
    EXPECT_FALSE(fs::exists(h.variant / ".zuruduve-complete"));
}

TEST(MultilingualDownload, CorruptBlankDetection) {
    testsupport::TempDirectory root("ml-corrupt");
    const fs::path metadata = root / "metadata.json";
    write(metadata, Models::metadataJson());
    const std::string blank = std::to_string(kDownloadBlank);
    struct Case {
        std::string tokenizer;
        bool corrupt;
    };
    // An entry is corrupt when "<blank>" sits at a key that parses as an integer other than the
    // blank id. One leading sign is accepted, so "+3" and "-1" count, while "++5", "3x" and a bare
    // sign are not numbers. Twenty nines exceed 64 bits and are ignored too. With {blank, "3"} the
    // correct entry does not excuse the stray one. A non-string value, an array or broken JSON
    // gives false, even where "3" holds "<blank>".
    const Case cases[] = {
        {tokenizerWithBlankAt({blank}), false},
        {tokenizerWithBlankAt({blank, "3"}), true},
        {tokenizerWithBlankAt({"3"}), true},
        {tokenizerWithBlankAt({"+3"}), true},
        {tokenizerWithBlankAt({"-1"}), true},
        {tokenizerWithBlankAt({"+-5"}), false},
        {tokenizerWithBlankAt({"-+5"}), false},
        {tokenizerWithBlankAt({"++5"}), false},
        {tokenizerWithBlankAt({"--5"}), false},
        {tokenizerWithBlankAt({"+"}), false},
        {tokenizerWithBlankAt({"-"}), false},
        {tokenizerWithBlankAt({"blank"}), false},
        {tokenizerWithBlankAt({""}), false},
        {tokenizerWithBlankAt({"3x"}), false},
        {tokenizerWithBlankAt({"99999999999999999999"}), false},
        {"{\"3\": \"<blank>\", \"4\": 7}", false},
        {"[\"<blank>\"]", false},
        {"{ broken", false},
    };
    for (const Case& c : cases) {
        write(root / "tokenizer.json", c.tokenizer);
        EXPECT_EQ(Manager::tokenizerHasCorruptBlankEntry(root / "tokenizer.json", metadata), c.corrupt) << c.tokenizer;
    }
    EXPECT_FALSE(Manager::tokenizerHasCorruptBlankEntry(root / "tokenizer.json", root / "missing.json"));
    EXPECT_FALSE(Manager::tokenizerHasCorruptBlankEntry(root / "missing.json", metadata));
}

TEST(MultilingualDownload, ACorruptCachedTokenizerIsRepaired) {
    Hub h;
    Manager::downloadVariant("de", 560, h.base.path());
    const std::string good = read(h.variant / "tokenizer.json");
    const std::string bad = tokenizerWithBlankAt({"3"});
    // Only the tokenizer is damaged; the completion marker from the first download stays, so the
    // repair has to happen on the cached path.
    write(h.variant / "tokenizer.json", bad);
    {
        // This block covers a failed repair: the call still returns the variant, the bad tokenizer
        // stays in place and no .corrupt file remains. Its end switches the hub back on for the
        // second half.
        const Offline offline;
        testsupport::LogCapture logs;
        EXPECT_EQ(Manager::downloadVariant("de", 560, h.base.path()), h.variant);
        EXPECT_TRUE(logs.contains("Cached tokenizer.json at " + (h.variant / "tokenizer.json").string() +
                                  " has a corrupt duplicate '<blank>' entry \u2014 re-downloading the fixed file"));
        EXPECT_TRUE(logs.contains("Could not re-download tokenizer.json ("));
        EXPECT_EQ(read(h.variant / "tokenizer.json"), bad);
        EXPECT_FALSE(fs::exists(h.variant / "tokenizer.json.corrupt"));
    }
    // A .corrupt file left from an earlier attempt must neither block the repair nor survive it.
    write(h.variant / "tokenizer.json.corrupt", "leftover");
    testsupport::LogCapture logs;
    EXPECT_EQ(Manager::downloadVariant("de", 560, h.base.path()), h.variant);
    EXPECT_TRUE(logs.contains("Repaired tokenizer.json for latin/560ms"));
    // Compared with the text saved before the damage, so the file must match the hub's copy byte
    // for byte.
    EXPECT_EQ(read(h.variant / "tokenizer.json"), good);
    EXPECT_FALSE(fs::exists(h.variant / "tokenizer.json.corrupt"));
}
