/*
 * Covers the small types that the speech engines share: the error type, the cache folder, the
 * constants, the list of engines and a text normalizer that returns its input. The cache tests
 * steer the lookup through HOME and XDG_CACHE_HOME and point both into temporary folders, or unset
 * the latter, so the user's real cache isn't touched. The remaining tests pin messages, raw
 * strings and numeric values that other code may depend on.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/Shared/NemoTextNormalizer.hpp"
#include "zuruduve/TTS/Shared/TTSError.hpp"
#include "zuruduve/TTS/Shared/TtsBackend.hpp"
#include "zuruduve/TTS/Shared/TtsCacheDirectory.hpp"
#include "zuruduve/TTS/Shared/TtsConstants.hpp"

using namespace zuruduve;
namespace fs = std::filesystem;

TEST(TTSError, DescribesEachKind) {
    struct Case {
        TTSError error;
        TTSError::Kind kind;
        const char* description;
    } cases[] = {
        {TTSError::downloadFailed("timeout"), TTSError::Kind::downloadFailed, "Download failed: timeout"},
        {TTSError::downloadFailed(""), TTSError::Kind::downloadFailed, "Download failed: "},
        {TTSError::corruptedModel("G2PEncoder"), TTSError::Kind::corruptedModel, "Model G2PEncoder is corrupted"},
        {TTSError::modelNotFound("vocab.json"), TTSError::Kind::modelNotFound, "Model vocab.json not found"},
        {TTSError::processingFailed("bad lexicon"), TTSError::Kind::processingFailed, "Processing failed: bad lexicon"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.error.what(), c.description);
        EXPECT_EQ(c.error.kind(), c.kind);
    }
    EXPECT_EQ(TTSError::modelNotFound("x"), TTSError::modelNotFound("x"));
    // The detail is the same here, so equality has to take the kind into account as well.
    EXPECT_FALSE(TTSError::modelNotFound("x") == TTSError::corruptedModel("x"));
    EXPECT_EQ(TTSError::processingFailed("why").detail(), "why");
    // Binding the temporary to a const reference keeps the whole derived object alive to the end
    // of the test, so what() below reads a live message.
    const Error& base = TTSError::downloadFailed("d");
    EXPECT_STREQ(base.what(), "Download failed: d");
}

TEST(TtsCacheDirectory, CreatesTheFolderAndItsParentsOnce) {
    testsupport::TempDirectory home;
    testsupport::ScopedEnvironment env;
    // XDG_CACHE_HOME takes precedence when set, so it has to be removed for the HOME fallback to
    // be used.
    env.set("HOME", home.path().string()).unset("XDG_CACHE_HOME");
    const fs::path expected = home.path() / ".cache" / "zuruduve";
    ASSERT_FALSE(fs::exists(home.path() / ".cache"));
    EXPECT_EQ(TtsCacheDirectory::ensure(), expected);
    EXPECT_TRUE(fs::is_directory(expected));
    // A second call finds it and changes nothing.
    testsupport::writeFile(expected / "marker", "x");
    EXPECT_EQ(TtsCacheDirectory::ensure(), expected);
    // The marker would be gone if the second call had deleted and recreated the folder.
    EXPECT_EQ(testsupport::readFile(expected / "marker"), "x");
}

// The "caches" folder doesn't exist beforehand either, so ensure() has to create both levels. With
// this variable set, no ".cache" level is added.
TEST(TtsCacheDirectory, FollowsTheCachesFolder) {
    testsupport::TempDirectory dir;
    testsupport::ScopedEnvironment env("XDG_CACHE_HOME", (dir.path() / "caches").string());
    EXPECT_EQ(TtsCacheDirectory::ensure(), dir.path() / "caches" / "zuruduve");
    EXPECT_TRUE(fs::is_directory(dir.path() / "caches" / "zuruduve"));
}

TEST(TtsCacheDirectory, AcceptsAnExistingFileAndReportsCreationFailures) {
    testsupport::TempDirectory home;
    testsupport::ScopedEnvironment env;
    env.set("HOME", home.path().string()).unset("XDG_CACHE_HOME");
    fs::create_directories(home.path() / ".cache");
    testsupport::writeFile(home.path() / ".cache" / "zuruduve", "not a folder");
    // A plain file at the final path is accepted and its path returned, so a successful call
    // doesn't prove that the result is a folder.
    EXPECT_EQ(TtsCacheDirectory::ensure(), home.path() / ".cache" / "zuruduve");

    testsupport::TempDirectory other;
    // The same process now gets a different home, which works only because ensure() reads the
    // environment on each call instead of remembering the first path.
    env.set("HOME", other.path().string());
    testsupport::writeFile(other.path() / ".cache", "a file where the folder should be");
    // Nothing can be created below ".cache" while it is a file, and the error reaches the caller
    // as an exception.
    EXPECT_THROW(TtsCacheDirectory::ensure(), fs::filesystem_error);
}

TEST(TtsConstants, RecommendsTheDefaultVoice) { EXPECT_EQ(TtsConstants::recommendedVoice, "af_heart"); }

// Inserting an engine before the last of these shifts the numbers, which matters wherever they are
// stored.
TEST(TtsBackend, ListsTheEnginesInOrder) {
    EXPECT_EQ(static_cast<int>(TtsBackend::pocketTts), 0);
    EXPECT_EQ(static_cast<int>(TtsBackend::raveziVud), 1);
    EXPECT_EQ(static_cast<int>(TtsBackend::chatterboxNano), 8);
}

// The sentence holds an abbreviation, an amount and a date, which a working normalizer would
// rewrite, so getting it back unchanged shows that nothing was applied.
TEST(NemoTextNormalizer, IsUnavailableAndPassesTextThrough) {
    EXPECT_FALSE(NemoTextNormalizer::isAvailable);
    using L = NemoTextNormalizer::Language;
    struct Case {
        L language;
        const char* raw;
    } cases[] = {{L::english, "en"}, {L::mandarin, "zh"}, {L::japanese, "ja"}, {L::french, "fr"},
                 {L::spanish, "es"}, {L::german, "de"},   {L::hindi, "hi"}};
    for (const auto& c : cases) {
        EXPECT_EQ(NemoTextNormalizer::rawValue(c.language), c.raw);
        EXPECT_EQ(NemoTextNormalizer::languageFromRawValue(c.raw), c.language);
        EXPECT_EQ(NemoTextNormalizer::normalize("Dr. Smith paid $1,234 on 3/4/2024.", c.language),
                  "Dr. Smith paid $1,234 on 3/4/2024.");
    }
    // Raw values match by exact case, and an unknown one gives an empty optional rather than a
    // default language.
    EXPECT_FALSE(NemoTextNormalizer::languageFromRawValue("EN").has_value());
    EXPECT_EQ(NemoTextNormalizer::normalize("", L::english), "");
}
