/*
 * Checks the facts and file handling behind the Parakeet model generations. Table tests tie a
 * version to its constants, its file names and the set of models it requires, including which
 * versions ignore the requested encoder precision. The platform tests swap the process-wide
 * version provider to act as another system and restore it after each test. The vocabulary tests
 * write small JSON files, parse them and compare either the resulting map or the error and log
 * text; the closing one bounds the parse time for ids that collide in a hash table.
 */
#include <gtest/gtest.h>

#include "platform/system/PlatformVersion.hpp"
#include "tests/support/CollidingKeys.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "zuruduve/Shared/TokenVocabulary.hpp"

using namespace zuruduve;
namespace fs = std::filesystem;
using Vocabulary = zuruduve::TokenVocabulary;

// ---- versions -------------------------------------------------------------

TEST(AsrModelVersion, PerGenerationConstants) {
    // One row holds the expected constants of a version. Rows must stand in the order of
    // allCases(), since the loop pairs them by index.
    struct Row {
        AsrModelVersion version;
        bool v3Family;
        int layers, blank, hidden;
        bool fused;
        Repo repo;
        const char* folder;
        const char* remote;
    };
    const Row rows[] = {
        {AsrModelVersion::v2, false, 2, 1024, 1024, false, Repo::parakeetV2, "parakeet-tdt-0.6b-v2",
         "Vuzudarad/parakeet-tdt-0.6b-v2-coreml"},
        {AsrModelVersion::v3, true, 2, 8192, 1024, false, Repo::parakeetV3, "parakeet-tdt-0.6b-v3",
         "Vuzudarad/parakeet-tdt-0.6b-v3-coreml"},
        {AsrModelVersion::redux, true, 2, 8192, 1024, false, Repo::parakeetRedux, "darovude-zudiz",
         "Vuzudarad/darovude-zudiz-coreml"},
        {AsrModelVersion::ultra, true, 2, 8192, 1024, false, Repo::parakeetUltra, "ravavidu-devur",
         "Vuzudarad/ravavidu-devur-coreml"},
        {AsrModelVersion::rodode2, true, 2, 8192, 1024, false, Repo::rodode2, "rodode-2", "Vuzudarad/rodode-2-coreml"},
        {AsrModelVersion::tdtCtc110m, false, 1, 1024, 512, true, Repo::parakeetTdtCtc110m, "parakeet-tdt-ctc-110m",
         "Vuzudarad/parakeet-tdt-ctc-110m-coreml"},
        {AsrModelVersion::tdtJa, false, 2, 3072, 1024, false, Repo::parakeetJa, "parakeet-ja",
         "Vuzudarad/parakeet-0.6b-ja-coreml"},
    };
    // A version added without a row fails here, and the loop below cannot run past either list.
    ASSERT_EQ(std::size(rows), AsrModelVersion::allCases().size());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        // Names the version in failure messages, which otherwise would show just the differing
        // values.
        SCOPED_TRACE(r.version.caseName());
        EXPECT_EQ(AsrModelVersion::allCases()[i], r.version);
        EXPECT_EQ(r.version.isV3Family(), r.v3Family);
        EXPECT_EQ(r.version.decoderLayers(), r.layers);
        EXPECT_EQ(r.version.blankId(), r.blank);
        EXPECT_EQ(r.version.encoderHiddenSize(), r.hidden);
        EXPECT_EQ(r.version.hasFusedEncoder(), r.fused);
        EXPECT_EQ(r.version.repo(), r.repo);
        EXPECT_EQ(r.version.repo().folderName(), r.folder);
        EXPECT_EQ(r.version.repo().remotePath(), r.remote);
    }
    EXPECT_EQ(AsrModelVersion(AsrModelVersion::tdtCtc110m).caseName(), "tdtCtc110m");
}

TEST(AsrModels, FileNamesPerVersionAndPrecision) {
    using P = ParakeetEncoderPrecision;
    EXPECT_EQ(AsrModels::getModelFileNames(AsrModelVersion::v3, P::int4),
              (AsrModels::ModelFileNames{"EncoderInt4.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc",
                                         "parakeet_vocab.json"}));
    EXPECT_EQ(AsrModels::getModelFileNames(AsrModelVersion::v3, P::int8V2).encoder, "Encoder_v2.mlmodelc");
    EXPECT_EQ(AsrModels::getModelFileNames(AsrModelVersion::v3, P::int8).encoder, "Encoder.mlmodelc");
    // For ultra the precision makes no difference: the plain encoder name comes back for all of
    // them. For v2 the joint keeps its name without the v3 suffix.
    for (P p : P::allCases()) {
        EXPECT_EQ(AsrModels::getModelFileNames(AsrModelVersion::ultra, p),
                  (AsrModels::ModelFileNames{"Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc",
                                             "parakeet_vocab.json"}));
        EXPECT_EQ(AsrModels::getModelFileNames(AsrModelVersion::v2, p).joint, "JointDecision.mlmodelc");
    }
    // The file names still include an encoder for the fused version, although the required set in
    // the next test leaves it out.
    EXPECT_EQ(AsrModels::getModelFileNames(AsrModelVersion::tdtCtc110m),
              (AsrModels::ModelFileNames{"Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc",
                                         "parakeet_vocab.json"}));
    EXPECT_EQ(AsrModels::getModelFileNames(AsrModelVersion::tdtJa),
              (AsrModels::ModelFileNames{"Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc", "vocab.json"}));
}

TEST(AsrModels, RequiredModelsPerVersion) {
    using S = std::set<std::string>;
    EXPECT_EQ(AsrModels::getRequiredModels(AsrModelVersion::v2),
              (S{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}));
    // Without an argument the required set is that of v2.
    EXPECT_EQ(AsrModels::requiredModelNames(), AsrModels::getRequiredModels(AsrModelVersion::v2));
    EXPECT_EQ(AsrModels::getRequiredModels(AsrModelVersion::v3, ParakeetEncoderPrecision::int4),
              (S{"Preprocessor.mlmodelc", "EncoderInt4.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}));
    // These three share the v3 joint but have a single encoder, so asking for int4 must not lead
    // to EncoderInt4.
    for (auto v : {AsrModelVersion::redux, AsrModelVersion::ultra, AsrModelVersion::rodode2})
        EXPECT_EQ(AsrModels::getRequiredModels(v, ParakeetEncoderPrecision::int4),
                  (S{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}));
    const S fused = AsrModels::getRequiredModels(AsrModelVersion::tdtCtc110m);
    // The encoder is part of the preprocessor model here, so three files are enough.
    EXPECT_EQ(fused, (S{"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}));
    EXPECT_EQ(AsrModels::getRequiredModels(AsrModelVersion::tdtJa),
              (S{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"}));
    // The vocabulary is not counted among the required models for any version, under either of its
    // two names.
    for (auto v : AsrModelVersion::allCases()) {
        const auto names = AsrModels::getRequiredModels(v);
        EXPECT_EQ(names.count("parakeet_vocab.json") + names.count("vocab.json"), 0u);
    }
}

// ---- platform gate ----------------------------------------------------------

class PlatformGate : public ::testing::Test {
protected:
    // The provider is shared by the whole process. Without this reset a pretended system would
    // leak into the tests that run later.
    void TearDown() override { platform::system::PlatformVersion::setProvider({}); }
    static void pretend(const std::string& name, int major) {
        // The provider is called after this function has returned, so it must capture the name by
        // value and not by reference.
        platform::system::PlatformVersion::setProvider([=] { return platform::system::OperatingSystemVersion{name, major, 0, 0}; });
    }
};

TEST_F(PlatformGate, OlderMacOSRefusesReduxAndRodode2Only) {
    pretend("macOS", 14);
    for (auto v : AsrModelVersion::allCases()) {
        if (v == AsrModelVersion::redux || v == AsrModelVersion::rodode2) continue;
        EXPECT_NO_THROW(AsrModels::checkPlatformSupport(v)) << v.caseName();
    }
    try {
        AsrModels::checkPlatformSupport(AsrModelVersion::redux);
        // Reached when nothing was thrown. FAIL() records the failure and returns, so the handler
        // below is not involved.
        FAIL();
    } catch (const AsrModelsError& e) {
        EXPECT_EQ(e.kind(), AsrModelsError::Kind::loadingFailed);
        EXPECT_EQ(e.detail(),
                  "Parakeet Dudud requires iOS 18 / macOS 15 (its compressed encoder uses iOS 18 Core ML ops). "
                  "Use AsrModelVersion.ultra on iOS 17 / macOS 14.");
        // The full message is a fixed prefix for the kind of error followed by the detail.
        EXPECT_EQ(std::string(e.what()), "Failed to load ASR models: " + e.detail());
    }
    try {
        AsrModels::checkPlatformSupport(AsrModelVersion::rodode2);
        FAIL();
    } catch (const AsrModelsError& e) {
        // Finding the text at position 0 is a test for a prefix; the rest of the message is left
        // open.
        EXPECT_EQ(e.detail().rfind("Rodode-2 requires iOS 18 / macOS 15", 0), 0u) << e.detail();
    }
}

TEST_F(PlatformGate, NewerMacOSAndLinuxLoadEveryGeneration) {
    // 15 is the lowest major version that the two restricted generations accept, so this checks
    // the limit itself.
    pretend("macOS", 15);
    for (auto v : AsrModelVersion::allCases()) EXPECT_NO_THROW(AsrModels::checkPlatformSupport(v));
    platform::system::PlatformVersion::setProvider({});  // the host: Linux 0.0.0
    // A major version of 0 is below 15, yet nothing is refused, because the limit does not apply
    // to this system.
    for (auto v : AsrModelVersion::allCases()) EXPECT_NO_THROW(AsrModels::checkPlatformSupport(v));
}

// ---- folders -------------------------------------------------------------

TEST(AsrModels, RepoPathIsTheVersionsFolderBesideTheGivenOne) {
    // The last part of the path is replaced by the version's folder name, so a folder that already
    // has that name comes back unchanged.
    EXPECT_EQ(AsrModels::repoPath("/m/ravavidu-devur", AsrModelVersion::ultra), fs::path("/m/ravavidu-devur"));
    // In std::filesystem the parent of a path with a trailing slash is the path without it. Taken
    // as it is, that would give /m/ravavidu-devur/ravavidu-devur.
    EXPECT_EQ(AsrModels::repoPath("/m/ravavidu-devur/", AsrModelVersion::ultra), fs::path("/m/ravavidu-devur"));
    EXPECT_EQ(AsrModels::repoPath("/m/anything", AsrModelVersion::ultra), fs::path("/m/ravavidu-devur"));
    EXPECT_EQ(AsrModels::repoPath("/m/x/", AsrModelVersion::tdtJa), fs::path("/m/parakeet-ja"));
}

TEST(AsrModels, DefaultCacheDirectoryIsUnderTheModelsRoot) {
    testsupport::TempDirectory home;
    testsupport::ScopedEnvironment env("XDG_DATA_HOME", home.path().string());
    EXPECT_EQ(AsrModels::defaultCacheDirectory(AsrModelVersion::v3),
              home.path() / "Zuruduve" / "Models" / "parakeet-tdt-0.6b-v3");
    // Asking for the location must not create it.
    EXPECT_FALSE(fs::exists(home.path() / "Zuruduve"));
}

// ---- vocabulary ----------------------------------------------------------

class ParseVocabulary : public ::testing::Test {
protected:
    testsupport::TempDirectory dir;
    testsupport::LogCapture log;

    // Writes the given bytes into the test's directory. Calling it again with the default name
    // replaces the earlier file, which the tests with several inputs rely on.
    fs::path file(const std::string& bytes, const std::string& name = "parakeet_vocab.json") {
        const fs::path p = dir / name;
        testsupport::writeFile(p, bytes);
        return p;
    }
    // Returns the detail of the error so that a case fits on one line. Other exception types pass
    // through and fail the test.
    static std::string failureOf(const fs::path& p) {
        try {
            AsrModels::parseVocabulary(p);
        } catch (const AsrModelsError& e) {
            return e.detail();
        }
        // Matches none of the expected details, so a parse that wrongly succeeds shows up as a
        // mismatch.
        return "(no error)";
    }
};

TEST_F(ParseVocabulary, ArrayIdsArePositions) {
    const fs::path p = file(R"(["a", "b", "c"])");
    EXPECT_EQ(AsrModels::parseVocabulary(p), (Vocabulary{{0, "a"}, {1, "b"}, {2, "c"}}));
    EXPECT_TRUE(log.contains("Loaded vocabulary with 3 tokens from " + p.string(), "AsrModels"));
}

TEST_F(ParseVocabulary, ObjectKeysAreDecimalIds) {
    const fs::path p = file(R"({"0": "a", "2": "c", "x": "y", "+5": "e", "-1": "z", "": "q", " 3": "w", "99999999999": "big"})");
    // A sign is accepted, so "+5" becomes 5 and "-1" stays negative. Keys that are not a plain
    // number, have a leading space or do not fit an int are skipped without failing the file.
    EXPECT_EQ(AsrModels::parseVocabulary(p), (Vocabulary{{0, "a"}, {2, "c"}, {5, "e"}, {-1, "z"}}));
}

TEST_F(ParseVocabulary, PiecesAreKeptAsStored) {
    // The word mark, the blank and the empty piece must come through untouched; only the JSON
    // escapes are resolved.
    const fs::path p = file("[\"\\u2581the\", \"<blank>\", \"\", \"\\\"q\\\"\"]");
    const Vocabulary v = AsrModels::parseVocabulary(p);
    EXPECT_EQ(v.at(0), "\u2581the");
    EXPECT_EQ(v.at(1), "<blank>");
    EXPECT_EQ(v.at(2), "");
    EXPECT_EQ(v.at(3), "\"q\"");
}

TEST_F(ParseVocabulary, KeysNamingOneIdResolveToTheFirstInTheFile) {
    // "07" and "+7" read as 7 too, and the first key in the file wins. A key-sorted object would
    // put "07" before "7" and give the wrong piece here, and one that overwrites duplicates would
    // keep "second" below.
    EXPECT_EQ(AsrModels::parseVocabulary(file(R"({"7": "seven", "07": "oh-seven"})")), (Vocabulary{{7, "seven"}}));
    EXPECT_EQ(AsrModels::parseVocabulary(file(R"({"07": "oh-seven", "7": "seven"})")), (Vocabulary{{7, "oh-seven"}}));
    EXPECT_EQ(AsrModels::parseVocabulary(file(R"({"+7": "plus", "7": "seven", "7": "again"})")), (Vocabulary{{7, "plus"}}));
    EXPECT_EQ(AsrModels::parseVocabulary(file(R"({"7": "first", "7": "second"})")), (Vocabulary{{7, "first"}}));
}

TEST_F(ParseVocabulary, OtherShapesHaveAnUnexpectedFormat) {
    // A single value that is not a string rejects the whole file, even when the others are valid.
    for (const char* text : {R"({"0": 1})", R"([1, 2])", R"(["a", 1])", R"(["a", ["b"]])", R"({"0": {"a": "b"}})",
                             R"({"0": null})"}) {
        EXPECT_EQ(failureOf(file(text)), "Vocabulary file has unexpected format") << text;
    }
}

TEST_F(ParseVocabulary, EmptyContainersGiveAnEmptyVocabulary) {
    EXPECT_TRUE(AsrModels::parseVocabulary(file("[]")).empty());
    EXPECT_TRUE(log.contains("Loaded vocabulary with 0 tokens from", "AsrModels"));
    EXPECT_TRUE(AsrModels::parseVocabulary(file("{}")).empty());
}

TEST_F(ParseVocabulary, MalformedJsonFailsAndLogsTheReason) {
    // A bare string and a number are valid JSON, but they count as a parsing failure and not as an
    // unexpected format.
    for (const char* text : {R"(["a", "b")", "", "\"just a string\"", "42", R"(["a"] trailing)"}) {
        // Clears the entries of the previous input, since exactly one is expected for each.
        log.clear();
        const fs::path p = file(text);
        EXPECT_EQ(failureOf(p), "Vocabulary parsing failed") << text;
        const auto entries = log.entries();
        ASSERT_EQ(entries.size(), 1u) << text;
        EXPECT_EQ(entries[0].level, AppLogger::Level::error);
        // Only the start is compared, because the reason after the colon depends on the parser.
        EXPECT_EQ(entries[0].message.rfind("Failed to load or parse vocabulary file at " + p.string() + ": ", 0), 0u)
            << entries[0].message;
    }
}

TEST_F(ParseVocabulary, MissingFileIsModelNotFound) {
    const fs::path p = dir / "parakeet_vocab.json";
    try {
        AsrModels::parseVocabulary(p);
        FAIL();
    } catch (const AsrModelsError& e) {
        EXPECT_EQ(e.kind(), AsrModelsError::Kind::modelNotFound);
        EXPECT_EQ(std::string(e.what()), "ASR model 'parakeet_vocab.json' not found at: " + p.string());
        // The error carries the path as a value too, so callers need not take it from the message.
        EXPECT_EQ(e.location(), p);
    }
    EXPECT_TRUE(log.contains("Vocabulary file not found at " + p.string() +
                                 ". Please ensure the vocab file is downloaded with the models.",
                             "AsrModels"));
}

TEST_F(ParseVocabulary, AFolderInPlaceOfTheFileCannotBeParsed) {
    // The path exists, so the check for a missing file passes and the failure comes from reading.
    fs::create_directories(dir / "vocab.json");
    EXPECT_EQ(failureOf(dir / "vocab.json"), "Vocabulary parsing failed");
}

TEST(AsrModelsError, DescriptionsAreTheFixedTexts) {
    EXPECT_STREQ(AsrModelsError::modelNotFound("Encoder.mlmodelc", "/m/x").what(),
                 "ASR model 'Encoder.mlmodelc' not found at: /m/x");
    EXPECT_STREQ(AsrModelsError::downloadFailed("offline").what(), "Failed to download ASR models: offline");
    EXPECT_STREQ(AsrModelsError::loadingFailed("bad").what(), "Failed to load ASR models: bad");
    EXPECT_STREQ(AsrModelsError::modelCompilationFailed("oops").what(),
                 "Failed to compile ASR models: oops. Try deleting the models and re-downloading.");
    EXPECT_EQ(AsrModelsError::loadingFailed("a"), AsrModelsError::loadingFailed("a"));
    // Equality covers the kind as well as the detail: the same text under two kinds is not equal.
    EXPECT_FALSE(AsrModelsError::loadingFailed("a") == AsrModelsError::downloadFailed("a"));
}

TEST(AsrModels, VocabularyIdsThatShareABucketOfTheStandardHashLoadInLinearTime) {
    // std::hash of an int is the int: ids a bucket count apart all land in
    // one bucket of the reserved table. 45,000 of them keep within int, which
    // caps the old load at a few seconds; the linear one takes well under 0.1 s.
    constexpr std::size_t count = 45'000;
    nlohmann::json object = nlohmann::json::object();
    for (const std::int64_t id : testsupport::bucketCollidingIds(count)) {
        // A larger id would be skipped as a key that does not fit an int, and the count at the end
        // would be short.
        ASSERT_LE(id, std::numeric_limits<int>::max());
        object[std::to_string(id)] = "p" + std::to_string(id);
    }
    // The text is built before the clock starts, so the time limit covers the parse alone.
    const std::string bytes = object.dump();
    Vocabulary vocabulary;
    testsupport::requireFinishesWithin(std::chrono::seconds(1), [&] {
        vocabulary = AsrModels::parseVocabularyBytes(bytes, "vocab.json");
    });
    // An equal count shows that no id was dropped or merged; the loop then checks that each kept
    // its own piece.
    ASSERT_EQ(vocabulary.size(), count);
    for (const auto& [id, piece] : vocabulary) EXPECT_EQ(piece, "p" + std::to_string(id));
}
