/*
 * Pins down the download layer's value types: the defaults and unchecked initialisation of the
 * configuration, the progress record with its phase, and the error class with its exact texts and
 * accessors. The error tests build an error through a static factory, then read it back through
 * its kind, its text and the fields of that case. Because texts are compared character for
 * character, rewording a message in the library means changing the expected strings here too.
 * Every test builds its own values; the shared default configuration is only read or copied.
 */
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zuruduve/Shared/Download/DownloadConfig.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/Shared/Download/DownloadProgress.hpp"

using namespace zuruduve;

namespace {

// Stands in for a transport error whose description the platform supplies.
class StatusError : public std::runtime_error {
public:
    // Within the initialiser the argument `code` hides the member of the same name, so
    // `code(code)` sets the member from the argument. The base is built first and takes its text
    // from the argument as well.
    explicit StatusError(int code) : std::runtime_error("HTTP status " + std::to_string(code)), code(code) {}
    int code;
};

}  // namespace

TEST(DownloadConfig, DefaultValues) {
    // A reference to the shared default is compared with a freshly constructed object below, so
    // the two ways of getting defaults can't drift apart for the fields checked.
    const DownloadConfig& c = DownloadConfig::defaultConfig();
    EXPECT_EQ(c.timeout, 1800.0);
    EXPECT_EQ(c.minStallBytes, 1048576);
    EXPECT_EQ(c.stallWindow, 120.0);
    EXPECT_EQ(c.maxConcurrentFiles, 4);
    DownloadConfig made;
    EXPECT_EQ(made.timeout, c.timeout);
    EXPECT_EQ(made.maxConcurrentFiles, c.maxConcurrentFiles);
}

TEST(DownloadConfig, InitialiserTakesFieldsInOrderWithoutChecks) {
    // Positional values follow the declaration order: timeout, minStallBytes, stallWindow,
    // maxConcurrentFiles. Reordering the struct's fields would silently change what such
    // initialisers mean. Zero and negative values must come through unaltered.
    DownloadConfig c{5.5, 0, -1, 0};
    EXPECT_EQ(c.timeout, 5.5);
    EXPECT_EQ(c.minStallBytes, 0);
    EXPECT_EQ(c.stallWindow, -1.0);
    EXPECT_EQ(c.maxConcurrentFiles, 0);
    // The shared default is untouched by copies.
    DownloadConfig copy = DownloadConfig::defaultConfig();
    copy.timeout = 1;
    EXPECT_EQ(copy.timeout, 1.0);
    EXPECT_EQ(DownloadConfig::defaultConfig().timeout, 1800.0);
}

TEST(DownloadProgress, StoresFractionAndPhaseUnchanged) {
    DownloadProgress listing{0.0, DownloadPhase::listing()};
    EXPECT_EQ(listing.phase.kind, DownloadPhase::Kind::listing);
    DownloadProgress dl{0.25, DownloadPhase::downloading(3, 12)};
    EXPECT_EQ(dl.fractionCompleted, 0.25);
    EXPECT_EQ(dl.phase.kind, DownloadPhase::Kind::downloading);
    EXPECT_EQ(dl.phase.completedFiles, 3);
    EXPECT_EQ(dl.phase.totalFiles, 12);
    DownloadProgress compiling{1.0, DownloadPhase::compiling("")};
    EXPECT_EQ(compiling.phase.kind, DownloadPhase::Kind::compiling);
    EXPECT_EQ(compiling.phase.modelName, "");
    EXPECT_EQ(DownloadPhase::compiling("Encoder.mlmodelc").modelName, "Encoder.mlmodelc");
    EXPECT_EQ(DownloadPhase::downloading(1, 2), DownloadPhase::downloading(1, 2));
    // Same kind and same total, so only the completed count tells these two apart; equality has to
    // look at the numbers and not just at the kind.
    EXPECT_NE(DownloadPhase::downloading(1, 2), DownloadPhase::downloading(2, 2));
    // An empty model name must not make the compiling phase equal to listing, since the kinds
    // still differ.
    EXPECT_NE(DownloadPhase::listing(), DownloadPhase::compiling(""));
    // Out-of-range fractions are stored as given; the aggregation decides them.
    DownloadProgress odd{1.5, DownloadPhase::listing()};
    EXPECT_EQ(odd.fractionCompleted, 1.5);
}

TEST(DownloadError, DescriptionTexts) {
    // One row for each factory that needs no underlying exception; downloadFailed has a test of
    // its own below.
    struct Row {
        DownloadError error;
        DownloadError::Kind kind;
        const char* text;
    } rows[] = {
        {DownloadError::rateLimited(429, "slow down"), DownloadError::Kind::rateLimited,
         "Hugging Face rate limit encountered: slow down"},
        {DownloadError::modelNotFound("Encoder.mlmodelc"), DownloadError::Kind::modelNotFound,
         "Model file not found: Encoder.mlmodelc"},
        {DownloadError::htmlErrorResponse("api/models/x/tree/main", "<!DOCTYPE html>"),
         DownloadError::Kind::htmlErrorResponse,
         "HuggingFace returned HTML instead of JSON for api/models/x/tree/main (rate limit or server issue): "
         "<!DOCTYPE html>"},
        {DownloadError::invalidArtifact("vocab.json", "HTML body"), DownloadError::Kind::invalidArtifact,
         "Downloaded artifact for vocab.json is invalid (HTML body); refusing to cache it."},
        {DownloadError::stalled("weights/weight.bin", 120), DownloadError::Kind::stalled,
         "Download of weights/weight.bin stalled (no meaningful progress for 120s); cancelled for retry."},
        {DownloadError::networkDisabled("listing Vuzudarad/silero-vad-coreml"), DownloadError::Kind::networkDisabled,
         "Zuruduve offline mode: listing Vuzudarad/silero-vad-coreml blocked"},
        {DownloadError::modelMissing("Vuzudarad/kokoro-82m-coreml", {"a.mlmodelc"}), DownloadError::Kind::modelMissing,
         "Zuruduve offline mode: required models missing for Vuzudarad/kokoro-82m-coreml: a.mlmodelc"},
        {DownloadError::invalidResponse(), DownloadError::Kind::invalidResponse,
         "Received an invalid response from Hugging Face."},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.error.kind(), r.kind);
        // what() and message() are both held to the same text, so neither may add a prefix of its
        // own.
        EXPECT_STREQ(r.error.what(), r.text);
        EXPECT_EQ(r.error.message(), r.text);
        std::string t = r.error.what();
        // The empty check comes first because back() on an empty string is undefined.
        EXPECT_TRUE(t.empty() || t.back() != '\n');
    }
}

TEST(DownloadError, RateLimitedLeavesTheStatusOutOfTheText) {
    // The code is kept out of the sentence yet stays readable through statusCode(), so callers
    // need not parse the text for it.
    auto e = DownloadError::rateLimited(429, "Too many requests");
    EXPECT_STREQ(e.what(), "Hugging Face rate limit encountered: Too many requests");
    EXPECT_EQ(std::string(e.what()).find("429"), std::string::npos);
    EXPECT_EQ(e.statusCode(), 429);
    EXPECT_EQ(e.rateLimitMessage(), "Too many requests");
}

TEST(DownloadError, StalledWindowIsTruncatedToAWholeNumber) {
    // Truncation goes towards zero: -3.7 shows as -3 and -0.5 as 0 without a minus sign. 1e20 is
    // beyond any 64-bit integer, so a plain cast could not produce its digits, and NaN must come
    // out as 0.
    struct Row {
        double window;
        const char* shown;
    } rows[] = {
        {120.9, "120"}, {120.0, "120"}, {0.4, "0"}, {0, "0"}, {-0.5, "0"}, {-3.7, "-3"}, {1e20, "100000000000000000000"},
        {std::numeric_limits<double>::quiet_NaN(), "0"},
    };
    for (const auto& r : rows) {
        auto e = DownloadError::stalled("f.bin", r.window);
        EXPECT_EQ(std::string(e.what()), std::string("Download of f.bin stalled (no meaningful progress for ") + r.shown +
                                             "s); cancelled for retry.")
            << r.window;
    }
    // Only the text is truncated; window() still returns the full 120.9.
    auto e = DownloadError::stalled("f.bin", 120.9);
    EXPECT_EQ(e.window(), 120.9);
    EXPECT_EQ(e.path(), "f.bin");
}

TEST(DownloadError, ModelMissingJoinsNamesInOrder) {
    // With no names the text ends right after the colon and space.
    EXPECT_STREQ(DownloadError::modelMissing("Vuzudarad/x", {}).what(),
                 "Zuruduve offline mode: required models missing for Vuzudarad/x: ");
    // The names are deliberately not in alphabetical order, so sorting them would fail here.
    auto two = DownloadError::modelMissing("Vuzudarad/x", {"b.mlmodelc", "a.json"});
    EXPECT_STREQ(two.what(), "Zuruduve offline mode: required models missing for Vuzudarad/x: b.mlmodelc, a.json");
    EXPECT_EQ(two.repo(), "Vuzudarad/x");
    EXPECT_EQ(two.missing(), (std::vector<std::string>{"b.mlmodelc", "a.json"}));
}

TEST(DownloadError, DownloadFailedShowsAndKeepsTheUnderlyingError) {
    auto e = DownloadError::downloadFailed("Encoder.mlmodelc/weights/weight.bin",
                                           std::make_exception_ptr(StatusError(404)));
    EXPECT_STREQ(e.what(), "Failed to download Encoder.mlmodelc/weights/weight.bin: HTTP status 404");
    EXPECT_EQ(e.kind(), DownloadError::Kind::downloadFailed);
    // This has to stop the test on failure, because rethrowing a null exception_ptr is undefined.
    ASSERT_TRUE(e.underlying());
    try {
        // Rethrowing recovers the concrete type with its status code, which a copy of the text
        // alone would lose.
        std::rethrow_exception(e.underlying());
    } catch (const StatusError& s) {
        EXPECT_EQ(s.code, 404);
    }
    // Nested download errors and non-standard exceptions are described too.
    auto nested = DownloadError::downloadFailed("a", std::make_exception_ptr(DownloadError::invalidResponse()));
    EXPECT_STREQ(nested.what(), "Failed to download a: Received an invalid response from Hugging Face.");
    // An int has no what(), so the description falls back to a fixed phrase.
    auto odd = DownloadError::downloadFailed("b", std::make_exception_ptr(42));
    EXPECT_STREQ(odd.what(), "Failed to download b: unknown error");
}

TEST(DownloadError, FieldsOfEachCase) {
    auto html = DownloadError::htmlErrorResponse("p", "s");
    EXPECT_EQ(html.path(), "p");
    EXPECT_EQ(html.snippet(), "s");
    auto bad = DownloadError::invalidArtifact("q", "r");
    EXPECT_EQ(bad.path(), "q");
    EXPECT_EQ(bad.reason(), "r");
    EXPECT_EQ(DownloadError::networkDisabled("op").operation(), "op");
    // A missing model's name is read through path(), the same accessor the other cases use.
    EXPECT_EQ(DownloadError::modelNotFound("m").path(), "m");
}

TEST(DownloadError, IsALibraryErrorAndCopiesAcrossThreads) {
    auto e = DownloadError::modelNotFound("x");
    std::string seen;
    // The lambda owns a copy of the error but writes to `seen` by reference. Joining within the
    // same statement finishes that write before the check below, and keeps the temporary thread
    // from being destroyed while joinable, which would terminate the program.
    std::thread([copy = e, &seen] { seen = copy.what(); }).join();
    EXPECT_EQ(seen, "Model file not found: x");
    try {
        throw DownloadError::invalidResponse();
    } catch (const Error& base) {
        EXPECT_STREQ(base.what(), "Received an invalid response from Hugging Face.");
    }
}
