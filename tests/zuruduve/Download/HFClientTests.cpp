/*
 * Calls HFClient's static helpers directly on hand-built requests, responses and strings, and
 * checks their results. The token tests share a fixture that clears the token and registry
 * variables first, because the helpers look at the environment on each call and the tests change
 * it between calls. The remaining tests cover the offline flag, Link and Retry-After parsing, and
 * telling markup from JSON. Table-driven cases stream their input into the failure message, so a
 * broken row can be found without a debugger.
 */
#include <gtest/gtest.h>

#include "tests/support/ScopedEnvironment.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/Shared/Download/HFClient.hpp"

using platform::net::HttpRequest;
using platform::net::HttpResponse;
using zuruduve::DownloadError;
using zuruduve::HFClient;

namespace {

HttpResponse withHeader(const std::string& name, const std::string& value) {
    HttpResponse r;
    r.statusCode = 200;
    r.headers.add(name, value);
    return r;
}

struct TokenTest : ::testing::Test {
    void SetUp() override {
        // Cleared before each test so that a token or registry address set on the machine running
        // the tests cannot change the results.
        env.unset("HF_TOKEN").unset("HUGGING_FACE_HUB_TOKEN").unset("HUGGINGFACEHUB_API_TOKEN");
        env.unset("MODEL_REGISTRY_URL").unset("REGISTRY_URL");
    }
    testsupport::ScopedEnvironment env;
};

}  // namespace

// The variables are set from lowest to highest priority, so each new one has to override those
// already set. A value comes back untrimmed, and a variable set to an empty string still counts as
// found: the final "" hides both "third" and " second ".
TEST_F(TokenTest, TheFirstSetVariableWinsEvenWhenEmpty) {
    EXPECT_FALSE(HFClient::huggingFaceToken());
    env.set("HUGGINGFACEHUB_API_TOKEN", "third");
    EXPECT_EQ(HFClient::huggingFaceToken(), "third");
    env.set("HUGGING_FACE_HUB_TOKEN", " second ");
    EXPECT_EQ(HFClient::huggingFaceToken(), " second ");
    env.set("HF_TOKEN", "");
    EXPECT_EQ(HFClient::huggingFaceToken(), "");
}

TEST_F(TokenTest, GoesOnlyToTheConfiguredHostOverHttpsOrLoopback) {
    struct Case {
        const char* base;
        const char* url;
        bool allowed;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"https://huggingface.co", "https://huggingface.co/o/r/resolve/main/x", true},
             {"https://huggingface.co", "https://HuggingFace.co:443/api/models/o/r/tree/main", true},
             {"https://huggingface.co", "http://huggingface.co/o/r/resolve/main/x", false},
             {"https://huggingface.co", "https://cdn-lfs.huggingface.co/x", false},
             {"https://huggingface.co", "https://evil.example/x", false},
             {"https://huggingface.co", "https://huggingface.co:8443/x", false},
             {"http://hub.internal", "http://hub.internal/x", false},
             {"http://127.0.0.1:8080", "http://127.0.0.1:8080/x", true},
             {"http://127.0.0.1:8080", "http://127.0.0.1:9090/x", false},
             {"http://127.0.0.1:8080", "http://127.0.0.2:8080/x", false},
             {"http://localhost:1", "http://localhost:1/x", true},
             {"not a url", "https://huggingface.co/x", false},
         }) {
        env.set("REGISTRY_URL", c.base);
        EXPECT_EQ(HFClient::tokenAllowedFor(c.url), c.allowed) << c.base << " -> " << c.url;
    }
}

// applyAuthorization also removes the header. The same request is reused with a token and then
// with an empty one, so the earlier Bearer value has to disappear. A stale header on a request to
// another host is dropped too.
TEST_F(TokenTest, AuthorizationIsSetOnlyForANonEmptyAllowedToken) {
    env.set("REGISTRY_URL", "https://huggingface.co");
    HttpRequest req("https://huggingface.co/o/r/resolve/main/x");
    HFClient::applyAuthorization(req);
    EXPECT_FALSE(req.header("Authorization"));

    env.set("HF_TOKEN", "hf_secret");
    HFClient::applyAuthorization(req);
    EXPECT_EQ(req.header("Authorization"), "Bearer hf_secret");

    env.set("HF_TOKEN", "");
    HFClient::applyAuthorization(req);
    EXPECT_FALSE(req.header("Authorization"));

    env.set("HF_TOKEN", "hf_secret");
    HttpRequest elsewhere("https://mirror.example/o/r");
    elsewhere.setHeader("Authorization", "Bearer stale");
    HFClient::applyAuthorization(elsewhere);
    EXPECT_FALSE(elsewhere.header("Authorization"));
}

// The flag is static state that outlives the test, so it is switched back off at the end; left on,
// it would carry over into later tests in the same process.
TEST(HFClient, OfflineSwitch) {
    EXPECT_FALSE(HFClient::offlineMode());
    HFClient::setOfflineMode(true);
    EXPECT_TRUE(HFClient::offlineMode());
    HFClient::setOfflineMode(false);
    EXPECT_FALSE(HFClient::offlineMode());
}

// The first link whose rel contains next wins. The relation is compared as a whole word without
// regard to case, quoted or not, so "prev next" matches and "nextpage" does not. The case of the
// URL is kept, and a target without its closing bracket or one that is not a URL gives no next
// page.
TEST(HFClient, NextPageLinks) {
    struct Case {
        const char* link;
        std::optional<std::string> next;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"<https://h/p1>; rel=\"prev\"", std::nullopt},
             {"<https://h/p1; rel=\"next\"", std::nullopt},
             {"<https://h/p1>; rel=\"prev\", <https://h/p3?cursor=Ab>; rel=\"next\"", "https://h/p3?cursor=Ab"},
             {"<https://h/P2>; rel=NEXT", "https://h/P2"},
             {"<https://h/p2>; rel=\"prev next\"", "https://h/p2"},
             {"<https://h/a>; rel=next, <https://h/b>; rel=next", "https://h/a"},
             {"<https://h/a>; title=x; rel=\"next\" ; foo", "https://h/a"},
             {"<https://h/a>; rel=\"nextpage\"", std::nullopt},
             {"<not a url>; rel=next", std::nullopt},
             {"", std::nullopt},
         })
        EXPECT_EQ(HFClient::nextPageURL(withHeader("Link", c.link)), c.next) << c.link;
    EXPECT_FALSE(HFClient::nextPageURL(HttpResponse{}));
}

TEST(HFClient, RecognisesMarkupAtTheStartOfABody) {
    EXPECT_TRUE(HFClient::looksLikeHTML("<!DOCTYPE html><html>"));
    EXPECT_TRUE(HFClient::looksLikeHTML("\n\t  <HTML lang=en>"));
    EXPECT_TRUE(HFClient::looksLikeHTML("<?xml version=\"1.0\"?><Error/>"));
    EXPECT_TRUE(HFClient::looksLikeHTML("\xC2\xA0<html>"));  // a no-break space is white space too
    EXPECT_FALSE(HFClient::looksLikeHTML("[{\"path\":\"a\"}]"));
    EXPECT_FALSE(HFClient::looksLikeHTML("<body>"));
    EXPECT_FALSE(HFClient::looksLikeHTML(""));
    // Only the first 512 bytes are examined, and here the spaces fill them completely, leaving the
    // tag outside.
    EXPECT_FALSE(HFClient::looksLikeHTML(std::string(512, ' ') + "<html>"));
    // The length is passed explicitly because the literal starts with a zero byte and would
    // otherwise become an empty string.
    EXPECT_FALSE(HFClient::looksLikeHTML(std::string("\x00\x01\xFF\xFE", 4)));
    // A multi-byte character cut at byte 512 does not hide the markup.
    EXPECT_TRUE(HFClient::looksLikeHTML("<html>" + std::string(505, 'x') + "\xE2\x82\xAC"));
}

TEST(HFClient, JsonValidationRejectsMarkup) {
    // 600 bytes in total, so a valid body longer than the 512 bytes examined is accepted as well.
    std::string array = "[" + std::string(598, ' ') + "]";
    EXPECT_NO_THROW(HFClient::validateJSONResponse(array, "sub"));
    EXPECT_NO_THROW(HFClient::validateJSONResponse("{\"error\":\"x\"}", "sub"));
    try {
        HFClient::validateJSONResponse("\n\n<!DOCTYPE HTML PUBLIC>" + std::string(200, 'y'), "folder/x");
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::htmlErrorResponse);
        EXPECT_EQ(e.path(), "folder/x");
        // Leading white space is dropped and the snippet stops at 100 characters: 22 for the
        // doctype plus 78 of the 200 y's.
        EXPECT_EQ(e.snippet(), "<!DOCTYPE HTML PUBLIC>" + std::string(78, 'y'));
    }
    EXPECT_THROW(HFClient::validateJSONResponse("  <Error>", "p"), DownloadError);
    // Not UTF-8 in its first 512 bytes: refused only when it looks like HTML, with no snippet.
    try {
        // The tag and the x's make 511 bytes, so the cut after 512 keeps just the first byte of
        // the three-byte character and the prefix is not valid UTF-8.
        HFClient::validateJSONResponse("<html>" + std::string(505, 'x') + "\xE2\x82\xAC", "p");
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.snippet(), "");
    }
    EXPECT_NO_THROW(HFClient::validateJSONResponse(std::string("\xFF\xFE[1]"), "p"));
}

// A fixed clock makes the date rows exact: 08:49:37 is 10 seconds after now, and 08:49:17 is
// already past, so it gives 0 rather than -10. Negative numbers and nan also become 0. Surrounding
// spaces and the older dashed date form give no value.
TEST(HFClient, RetryAfterAsSecondsOrDate) {
    using namespace std::chrono;
    const auto now = system_clock::from_time_t(784111767);  // Sun, 06 Nov 1994 08:49:27 GMT
    struct Case {
        const char* value;
        std::optional<double> seconds;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"7", 7.0},
             {"2.5", 2.5},
             {"1e2", 100.0},
             {"-3", 0.0},
             {"nan", 0.0},
             {" 7", std::nullopt},
             {"7 ", std::nullopt},
             {"soon", std::nullopt},
             {"", std::nullopt},
             {"Sun, 06 Nov 1994 08:49:37 GMT", 10.0},
             {"Sun, 06 Nov 1994 08:49:17 GMT", 0.0},
             {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
         })
        EXPECT_EQ(HFClient::retryAfter(withHeader("Retry-After", c.value), now), c.seconds) << c.value;
    EXPECT_FALSE(HFClient::retryAfter(HttpResponse{}));
}
