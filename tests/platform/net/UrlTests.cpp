/*
 * Pins how Url parses, compares and resolves absolute URLs and how percentEncodePath prepares text
 * for a path.
 */
#include <gtest/gtest.h>

#include "platform/net/Url.hpp"

using platform::net::percentEncodePath;
using platform::net::Url;

TEST(Url, ParsesSchemeHostPortPathAndQuery) {
    // Scheme and host are lowercased for comparison, while text keeps the input exactly as given.
    auto u = Url::parse("HTTP://Example.COM:8080/a/b?x=1");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, "http");
    EXPECT_EQ(u->host, "example.com");
    EXPECT_EQ(u->port, 8080);
    EXPECT_EQ(u->path, "/a/b");
    EXPECT_EQ(u->query, "x=1");
    EXPECT_EQ(u->text, "HTTP://Example.COM:8080/a/b?x=1");
}

TEST(Url, DefaultPortsAreNotExplicit) {
    auto u = Url::parse("https://huggingface.co");
    ASSERT_TRUE(u);
    // port stays empty when the text names none; effectivePort() fills in the scheme's default. A
    // missing path becomes "/".
    EXPECT_FALSE(u->port);
    EXPECT_EQ(u->effectivePort(), 443);
    EXPECT_EQ(u->path, "/");
    EXPECT_EQ(Url::parse("http://h/x")->effectivePort(), 80);
}

TEST(Url, RefusesTextThatIsNoAbsoluteUrl) {
    // An address with a port but no scheme is refused, as are spaces, control characters, raw
    // non-ASCII bytes, braces and backslashes, which must be percent-encoded beforehand.
    for (const char* text : {"", "no scheme", "127.0.0.1:3128", "http://", "http://host/a b", "http://host/\x01",
                             "http://host/caf\xC3\xA9", "http://host/{x}", "http://host/a\\b", "/just/a/path"}) {
        EXPECT_FALSE(Url::parse(text)) << text;
    }
}

TEST(Url, KeepsADoubleSlashAfterTheHost) {
    // The second slash belongs to the path and must not be collapsed.
    auto u = Url::parse("http://h:1//repo/resolve/main/x");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->path, "//repo/resolve/main/x");
}

TEST(Url, ComparesOrigins) {
    // An origin is scheme, host and effective port, so an implied 443 equals a written one, while
    // a subdomain is a different host.
    auto a = *Url::parse("https://hub.example/x");
    EXPECT_TRUE(a.sameOrigin(*Url::parse("https://HUB.example:443/y")));
    EXPECT_FALSE(a.sameOrigin(*Url::parse("http://hub.example/x")));
    EXPECT_FALSE(a.sameOrigin(*Url::parse("https://hub.example:8443/x")));
    EXPECT_FALSE(a.sameOrigin(*Url::parse("https://cdn.hub.example/x")));
}

TEST(Url, RecognisesLoopbackHosts) {
    for (const char* text : {"http://127.0.0.1:5/", "http://127.1.2.3/", "http://localhost/", "http://[::1]:8/"})
        EXPECT_TRUE(Url::parse(text)->isLoopback()) << text;
    for (const char* text : {"http://128.0.0.1/", "http://127.0.0.256/", "http://127.0.0.1.example/",
                             "http://example.com/", "http://10.0.0.1/", "http://localhost.example/"})
        EXPECT_FALSE(Url::parse(text)->isLoopback()) << text;
}

TEST(Url, ResolvesRedirectTargets) {
    EXPECT_EQ(Url::resolve("http://h:1/a/b/c", "/x/y"), "http://h:1/x/y");
    // A relative target replaces the last segment, so c becomes d; a leading slash replaces the
    // whole path.
    EXPECT_EQ(Url::resolve("http://h:1/a/b/c", "d"), "http://h:1/a/b/d");
    EXPECT_EQ(Url::resolve("http://h:1/a", "https://other/z"), "https://other/z");
}

TEST(Url, PercentEncodesPathText) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Slashes stay as separators, but ? and # are encoded because they would end the path. A
    // percent sign is encoded too, so text must not be encoded twice. Non-ASCII text is encoded
    // byte by byte.
    for (const Case& c : std::initializer_list<Case>{
             {"Model.mlmodelc/weights/weight.bin", "Model.mlmodelc/weights/weight.bin"},
             {"a b", "a%20b"},
             {"x?y#z", "x%3Fy%23z"},
             {"100%", "100%25"},
             {"caf\xC3\xA9", "caf%C3%A9"},
             {"keep-._~!$&'()*+,;=:@/", "keep-._~!$&'()*+,;=:@/"},
             {"[]{}|\\^`\"<>", "%5B%5D%7B%7D%7C%5C%5E%60%22%3C%3E"},
         })
        EXPECT_EQ(percentEncodePath(c.in), c.out) << c.in;
}
