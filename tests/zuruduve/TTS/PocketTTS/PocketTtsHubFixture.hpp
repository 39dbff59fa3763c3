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
};

}  // namespace pockettest
