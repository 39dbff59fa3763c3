/*
 * Tests how ModelRegistry chooses its base address, builds URLs, maps repositories and revisions,
 * and reads proxy settings. The inputs are environment variables and static overrides, so the
 * fixture clears the variables before each test and the overrides after it. Most tests set an
 * input and call the registry in the same process. Two cases would leave state behind for the rest
 * of the process, the base setter and the shared HTTP session; they run in a child process and
 * report through its exit code.
 */
#include <gtest/gtest.h>

#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "zuruduve/Shared/Download/HFClient.hpp"
#include "zuruduve/Shared/Download/ModelRegistry.hpp"

using zuruduve::ModelRegistry;
using testsupport::ScopedEnvironment;

namespace {

struct RegistryTest : ::testing::Test {
    void SetUp() override {
        // A mirror or proxy configured on the machine running the tests would otherwise change the
        // expected results.
        env.unset("REGISTRY_URL").unset("MODEL_REGISTRY_URL").unset("https_proxy").unset("http_proxy");
        env.unset("HTTPS_PROXY").unset("HTTP_PROXY");
    }
    // Overrides live in static state and outlast the fixture object, so a test that left them set
    // would change URLs in later tests.
    void TearDown() override {
        ModelRegistry::setRepoOverrides({});
        ModelRegistry::setRevisionOverrides({});
    }
    ScopedEnvironment env;
};

}  // namespace

TEST_F(RegistryTest, DefaultsToThePublicHub) {
    EXPECT_EQ(ModelRegistry::baseURL(), "https://huggingface.co");
    EXPECT_EQ(ModelRegistry::resolveModel("Vuzudarad/kokoro-82m-coreml", "voices/af_heart.json", "main"),
              "https://huggingface.co/Vuzudarad/kokoro-82m-coreml/resolve/main/voices/af_heart.json");
}

TEST_F(RegistryTest, EnvironmentVariablesReplaceTheBaseInOrder) {
    env.set("MODEL_REGISTRY_URL", "http://second.example");
    EXPECT_EQ(ModelRegistry::baseURL(), "http://second.example");
    // Both variables are set now and REGISTRY_URL wins. The change shows at once because the
    // environment is read again on each call, not remembered from the first.
    env.set("REGISTRY_URL", "http://first.example");
    EXPECT_EQ(ModelRegistry::baseURL(), "http://first.example");
    env.set("REGISTRY_URL", "http://first.example/");
    // The base is joined as it stands, with no trimming: its final slash plus the one before the
    // repository gives two. A base should therefore be configured without a trailing slash.
    EXPECT_EQ(ModelRegistry::resolveModel("o/r", "f", "main"), "http://first.example//o/r/resolve/main/f");
}

TEST_F(RegistryTest, AnEmptyRegistryUrlIsTakenVerbatimAndRefusedByTheBuilders) {
    env.set("REGISTRY_URL", "").set("MODEL_REGISTRY_URL", "http://second.example");
    EXPECT_EQ(ModelRegistry::baseURL(), "");
    try {
        ModelRegistry::resolveModel("o/r", "f", "main");
        FAIL();
    } catch (const ModelRegistry::Error& e) {
        // The error carries the text exactly as it was joined, here without a scheme or host, so a
        // log shows which part of the address is missing.
        EXPECT_EQ(e.url(), "/o/r/resolve/main/f");
        EXPECT_STREQ(e.what(), "Invalid URL construction: /o/r/resolve/main/f");
    }
}

TEST_F(RegistryTest, TheSetterBeatsBothVariablesForTheRestOfTheProcess) {
    // The base setter has no undo in TearDown, so its effect must stay in a child process. The
    // threadsafe style runs the test binary anew for that child, and the exit code carries the
    // verdict back.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("REGISTRY_URL", "http://first.example", 1);
            ::setenv("MODEL_REGISTRY_URL", "http://second.example", 1);
            ModelRegistry::setBaseURL("http://set.example");
            ::setenv("REGISTRY_URL", "http://changed.example", 1);
            std::exit(ModelRegistry::baseURL() == "http://set.example" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(RegistryTest, BuildsEveryUrlShape) {
    env.set("REGISTRY_URL", "http://hub.test");
    ModelRegistry::setRepoOverrides({{"o/r", "mirror/r"}});
    // The model builders replace o/r with mirror/r before joining. The revision goes between
    // resolve and the file path, whose own slashes are kept.
    EXPECT_EQ(ModelRegistry::resolveModel("o/r", "a/b.bin", "v1"), "http://hub.test/mirror/r/resolve/v1/a/b.bin");
    EXPECT_EQ(ModelRegistry::apiModels("o/r", "tree/main"), "http://hub.test/api/models/mirror/r/tree/main");
    // Dataset builders do not map the repository.
    EXPECT_EQ(ModelRegistry::apiDatasets("o/r", "tree/main"), "http://hub.test/api/datasets/o/r/tree/main");
    EXPECT_EQ(ModelRegistry::resolveDataset("o/r", "x.txt", "main"), "http://hub.test/datasets/o/r/resolve/main/x.txt");
    EXPECT_EQ(ModelRegistry::resolveDatasetBase("o/r", "main"), "http://hub.test/datasets/o/r/resolve/main");
    // A space is refused, not escaped, so callers must pass paths that are already valid in a URL.
    EXPECT_THROW(ModelRegistry::resolveModel("o/r", "has space", "main"), ModelRegistry::Error);
}

TEST_F(RegistryTest, RepositoryOverridesTakeTheLongestKey) {
    // Keys match whole path segments from the start. A/b/c takes the longer key A/b and becomes
    // Y/c, but in A/bc that key would end inside a segment, so A applies and gives X/bc. AB and
    // B/A match neither key and stay unchanged.
    ModelRegistry::setRepoOverrides({{"A", "X"}, {"A/b", "Y"}});
    struct Case {
        const char* in;
        const char* out;
    };
    for (const Case& c : std::initializer_list<Case>{{"A/b/c", "Y/c"}, {"A/bc", "X/bc"}, {"AB", "AB"}, {"A", "X"},
                                                     {"A/b", "Y"}, {"B/A", "B/A"}})
        EXPECT_EQ(ModelRegistry::mapRepoPath(c.in), c.out) << c.in;
}

TEST_F(RegistryTest, RevisionOverridesMatchTheCatalogPath) {
    // An owner alone pins all its repositories, and a full path beats it for one of them. The
    // second argument of mapRevision is the fallback: VuzudaradX only begins like the owner's
    // name, so it gets dflt back.
    ModelRegistry::setRevisionOverrides({{"Vuzudarad", "org-pin"}, {"Vuzudarad/kokoro-82m-coreml", "kokoro-pin"}});
    EXPECT_EQ(ModelRegistry::mapRevision("Vuzudarad/silero-vad-coreml", "main"), "org-pin");
    EXPECT_EQ(ModelRegistry::mapRevision("Vuzudarad/kokoro-82m-coreml", "main"), "kokoro-pin");
    EXPECT_EQ(ModelRegistry::mapRevision("Other/x", "main"), "main");
    EXPECT_EQ(ModelRegistry::mapRevision("VuzudaradX/y", "dflt"), "dflt");
}

TEST_F(RegistryTest, ProxiesComeFromTheLowerCaseVariablesOnly) {
    testsupport::LogCapture logs;
    env.set("https_proxy", "http://proxy.example:3128").set("HTTP_PROXY", "http://upper.example:1");
    auto settings = ModelRegistry::configureProxySettings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->https, (platform::net::ProxyEndpoint{"proxy.example", 3128}));
    // Only the upper-case HTTP_PROXY was set, so the HTTP side stays empty while the HTTPS proxy
    // is still returned.
    EXPECT_FALSE(settings->http);
    EXPECT_TRUE(logs.contains("Configured HTTPS proxy: proxy.example:3128", "ModelRegistry"));

    // Without a scheme the value is refused and logged, and with no other proxy set the whole
    // result is empty.
    env.unset("https_proxy").set("http_proxy", "proxy.example:8080");
    EXPECT_FALSE(ModelRegistry::configureProxySettings());
    EXPECT_TRUE(logs.contains("Invalid HTTP proxy URL: proxy.example:8080", "ModelRegistry"));

    // A missing port is refused as well; none is assumed.
    env.set("http_proxy", "http://proxy.example");
    EXPECT_FALSE(ModelRegistry::configureProxySettings());
    EXPECT_TRUE(logs.contains("Invalid HTTP proxy URL: http://proxy.example"));

    env.unset("http_proxy");
    // No proxy at all gives the same empty result as an invalid one, so only the log tells the two
    // apart.
    EXPECT_FALSE(ModelRegistry::configureProxySettings());
}

TEST_F(RegistryTest, AnUnknownProxyTypeIsIgnoredSilently) {
    testsupport::LogCapture logs;
    // The URL has a scheme, host and port, so the refusal is due to the type alone, and unlike a
    // bad URL it leaves no log line.
    EXPECT_FALSE(ModelRegistry::parseProxyURL("http://p.example:1", "SOCKS"));
    EXPECT_TRUE(logs.entries().empty());
}

namespace {

// Runs in a child process: the shared session is made once per process.
int sharedSessionTakesProxiesOnce() {
    ::setenv("https_proxy", "http://proxy.example:3128", 1);
    ::unsetenv("http_proxy");
    // The first use creates the session and fixes its proxies. The http_proxy set afterwards must
    // therefore not show up in the configuration.
    auto& session = zuruduve::HFClient::session();
    ::setenv("http_proxy", "http://late.example:1", 1);
    const platform::net::ProxyEndpoint expected{"proxy.example", 3128};
    // Comparing addresses shows that a second call hands out the same object, not an equal copy
    // built from the changed environment.
    bool ok = &session == &zuruduve::HFClient::session() && session.configuration().proxies.https == expected &&
              !session.configuration().proxies.http;
    return ok ? 0 : 1;
}

}  // namespace

TEST_F(RegistryTest, TheSharedSessionTakesTheProxiesOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Gtest expectations failing in the child would not reach the parent, so the helper condenses
    // its checks into exit code 0 or 1.
    EXPECT_EXIT(std::exit(sharedSessionTakesProxiesOnce()), ::testing::ExitedWithCode(0), "");
}
