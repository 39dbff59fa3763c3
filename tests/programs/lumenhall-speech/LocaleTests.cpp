/*
 * Checks how locale strings become a language and region, and how those pick a PocketSphinx model
 * directory on disk. The locale tests drive the lookup through environment variables under a
 * ScopedEnvironment. The model tests mostly build a small fake model tree in a temporary
 * directory, search it directly, then go through the provider, which adds the user's default
 * language. The last test is different: it loads the model installed on the machine, so it fails
 * where that model is absent.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "programs/lumenhall-speech/LocaleIdentifier.hpp"
#include "programs/lumenhall-speech/PocketSphinxRecognizer.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDirectory.hpp"

using namespace lumenhall;
using testsupport::ScopedEnvironment;

TEST(SpeechLocale, CurrentLocaleComesFromTheEnvironment) {
    struct Case {
        std::optional<std::string> lcAll, lcMessages, lang;
        std::string identifier;
    };
    // LC_ALL wins over LC_MESSAGES, which wins over LANG, and an empty LC_ALL counts as not set.
    // The codeset and modifier are dropped, so "de_DE.UTF-8@euro" gives "de_DE". C, POSIX and no
    // setting at all share one fallback identifier.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, "en_GB.UTF-8", "en_GB"},
        {std::nullopt, "de_DE.UTF-8@euro", "en_GB.UTF-8", "de_DE"},
        {"fr_CA", "de_DE", "en_GB", "fr_CA"},
        {"", std::nullopt, "pt_BR", "pt_BR"},
        {std::nullopt, std::nullopt, "C.UTF-8", "en_US_POSIX"},
        {std::nullopt, std::nullopt, "POSIX", "en_US_POSIX"},
        {std::nullopt, std::nullopt, std::nullopt, "en_US_POSIX"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        ScopedEnvironment env;
        // All three variables are given in each case, so the locale of the machine running the
        // tests doesn't decide the result.
        env.set("LC_ALL", c.lcAll).set("LC_MESSAGES", c.lcMessages).set("LANG", c.lang);
        EXPECT_EQ(currentLocaleIdentifier(), c.identifier);
    }
}

TEST(SpeechLocale, DefaultLanguageIsLanguagesFirstEntryOrTheLocale) {
    ScopedEnvironment env;
    env.unset("LC_ALL").unset("LC_MESSAGES").set("LANG", "es_ES.UTF-8");
    env.set("LANGUAGE", "en_GB:en");
    EXPECT_EQ(userDefaultLanguage(), "en_GB");
    // An empty LANGUAGE must act like a missing one and fall through to LANG, not give an empty
    // language.
    env.set("LANGUAGE", "");
    EXPECT_EQ(userDefaultLanguage(), "es_ES");
    env.unset("LANGUAGE");
    EXPECT_EQ(userDefaultLanguage(), "es_ES");
}

TEST(SpeechLocale, ParsesLanguageAndRegion) {
    struct Case {
        std::string identifier;
        std::optional<std::pair<std::string, std::string>> parts;
    };
    // Both parts come back in lower case, and "-" and "_" separate equally. A four-letter script
    // is skipped, so "sr-Latn-RS" gives "sr" and "rs". A region may be three digits or absent, but
    // a language that isn't two or three letters rejects the whole identifier, which also keeps
    // "../en-us" from yielding a name.
    const std::vector<Case> cases = {
        {"en_US", std::pair{"en", "us"}},
        {"en-US", std::pair{"en", "us"}},
        {"EN_us", std::pair{"en", "us"}},
        {"en_US_POSIX", std::pair{"en", "us"}},
        {"en_US.UTF-8", std::pair{"en", "us"}},
        {"sr-Latn-RS", std::pair{"sr", "rs"}},
        {"es-419", std::pair{"es", "419"}},
        {"en", std::pair{"en", ""}},
        {"yue_HK", std::pair{"yue", "hk"}},
        {"", std::nullopt},
        {"C", std::nullopt},
        {"e1_US", std::nullopt},
        {"../en-us", std::nullopt},
        {"english", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        auto parts = parseLocaleIdentifier(c.identifier);
        ASSERT_EQ(parts.has_value(), c.parts.has_value());
        // Both sides are known to be empty here, so there are no parts to compare.
        if (!parts) continue;
        EXPECT_EQ(parts->language, c.parts->first);
        EXPECT_EQ(parts->region, c.parts->second);
    }
}

namespace {

void makeModel(const std::filesystem::path& root, const std::string& name, bool withLm = true) {
    std::filesystem::create_directories(root / name / name);
    testsupport::writeFile(root / name / name / "mdef", "x");
    testsupport::writeFile(root / name / ("cmudict-" + name + ".dict"), "x");
    if (withLm) testsupport::writeFile(root / name / (name + ".lm.bin"), "x");
}

}  // namespace

TEST(SpeechModels, FindsTheInstalledModelForALocale) {
    testsupport::TempDirectory root;
    makeModel(root.path(), "en-us");
    makeModel(root.path(), "en-gb", false);
    makeModel(root.path(), "de-de");

    auto en = findPocketSphinxModel(root.path(), "en_US.UTF-8");
    ASSERT_TRUE(en);
    EXPECT_EQ(en->name, "en-us");
    EXPECT_EQ(en->acousticModel, root / "en-us" / "en-us");
    EXPECT_EQ(en->languageModel, root / "en-us" / "en-us.lm.bin");
    EXPECT_EQ(en->dictionary, root / "en-us" / "cmudict-en-us.dict");
    EXPECT_TRUE(findPocketSphinxModel(root.path(), "en_US_POSIX"));
    EXPECT_TRUE(findPocketSphinxModel(root.path(), "de-DE"));

    // A model without its language model is incomplete; other locales have none.
    EXPECT_FALSE(findPocketSphinxModel(root.path(), "en_GB"));
    EXPECT_FALSE(findPocketSphinxModel(root.path(), "fr_FR"));
    EXPECT_FALSE(findPocketSphinxModel(root.path(), "xx-YY"));
    EXPECT_FALSE(findPocketSphinxModel(root.path(), "C"));
    // A bare language takes an installed model of that language.
    auto bare = findPocketSphinxModel(root.path(), "en");
    // The incomplete en-gb directory also matches the language "en", so this shows that a bare
    // language passes over it and settles on en-us.
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->name, "en-us");
    EXPECT_FALSE(findPocketSphinxModel(root.path() / "missing", "en_US"));
}

TEST(SpeechModels, TheProviderFallsBackThroughTheUsersDefaultLanguage) {
    testsupport::TempDirectory root;
    makeModel(root.path(), "en-us");
    PocketSphinxRecognizerProvider provider(root.path());
    EXPECT_TRUE(provider.recognizer("en-US"));
    EXPECT_FALSE(provider.recognizer("fr-FR"));

    ScopedEnvironment env;
    // With these settings the default language is en_US_POSIX, which parses to "en" and "us" and
    // so reaches the en-us model.
    env.unset("LC_ALL").unset("LC_MESSAGES").unset("LANGUAGE").set("LANG", "C.UTF-8");
    EXPECT_TRUE(provider.defaultRecognizer());
    env.set("LANG", "fr_FR.UTF-8");
    EXPECT_FALSE(provider.defaultRecognizer());
    // LANG still says French, so a recognizer can only come from the first LANGUAGE entry taking
    // precedence.
    env.set("LANGUAGE", "en_US:fr");
    EXPECT_TRUE(provider.defaultRecognizer());
}

TEST(SpeechModels, ADamagedModelRunsTheFatalLoadHandlerBeforeTheProcessEnds) {
    // The threadsafe style runs the test binary afresh for the child process, so the lines before
    // EXPECT_EXIT are executed there too and the child builds its own model tree.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testsupport::TempDirectory root;
    makeModel(root.path(), "en-us");
    auto model = findPocketSphinxModel(root.path(), "en_US");
    ASSERT_TRUE(model);
    // Loading the "x" files must fail inside the child. The handler exits with 3, while a load
    // that came back normally would reach the exit with 0, so the code tells the two apart.
    EXPECT_EXIT(
        {
            PocketSphinxRecognizer::setFatalLoadHandler([] {
                // EXPECT_EXIT matches its pattern against the child's stderr. That stream is
                // unbuffered, so the text gets out even though _Exit flushes nothing.
                std::fputs("fatal load handled\n", stderr);
                std::_Exit(3);
            });
            PocketSphinxRecognizer recognizer(*model);
            recognizer.isAvailable();
            std::_Exit(0);
        },
        testing::ExitedWithCode(3), "fatal load handled");
}

TEST(SpeechModels, TheInstalledUsEnglishModelLoads) {
    auto model = findPocketSphinxModel(defaultPocketSphinxModelRoot(), "en_US");
    ASSERT_TRUE(model) << "pocketsphinx-en-us is not installed under " << defaultPocketSphinxModelRoot();
    PocketSphinxRecognizer recognizer(*model);
    EXPECT_TRUE(recognizer.isAvailable());
    EXPECT_TRUE(recognizer.supportsOnDeviceRecognition());
}
