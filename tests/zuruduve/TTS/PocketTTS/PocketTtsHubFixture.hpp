#pragma once
// Shared setup of the PocketTTS download tests: the fake hub as the registry
// (online, no token), a base folder under the temporary folder, and the
// pack files the hub serves.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/PocketTtsModels.hpp"
#include "tests/zuruduve/Download/HubFixture.hpp"
#include "zuruduve/Shared/Download/HFClient.hpp"

namespace pockettest {

namespace fs = std::filesystem;
using testsupport::PocketTtsModels;

struct PocketTtsHubTest : hubtest::HubTest {
    fs::path base;
    void SetUp() override {
        HubTest::SetUp();
        env.set("XDG_CACHE_HOME", (tmp / "cache").string());
        base = tmp / "base";
    }
    fs::path repoDir() const { return base / "Models" / "pocket-tts"; }
    fs::path languageRoot(const std::string& language = "english") const { return repoDir() / "v2.1" / language; }
    std::size_t fetchesOf(const std::string& fragment) const {
        return hub.requestsMatching("/resolve/main/" + fragment).size();
    }
    std::size_t resolveRequests() const { return hub.requestsMatching("/resolve/").size(); }
    // The english gpu/fp16 pack came by the skip rules: no verification
    // audio, packages, old constants or other compiled variants; the voice
    // and the tokenizer did come.
    void expectEnglishPackFetchedBySkipRules() const {
        for (const char* left : {"verify.wav", "x.mlpackage/", "constants/", "flowlm_stepv2.mlmodelc/",
                                 "cond_prefill_ane.mlmodelc/"})
            EXPECT_EQ(fetchesOf(std::string("v2.1/english/") + left), 0u) << left;
        EXPECT_EQ(fetchesOf("v2.1/english/constants_bin/alba.safetensors"), 1u);
        EXPECT_EQ(fetchesOf("v2.1/english/constants_bin/tokenizer.model"), 1u);
        EXPECT_GT(fetchesOf("v2.1/english/flowlm_step.mlmodelc/"), 0u);
    }
};

}  // namespace pockettest
