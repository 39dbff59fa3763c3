/*
 * Gives each Inflect test a clean start on top of the hub fixture. The base is set up first, then
 * the cache is moved into the test's temporary directory and the shared G2P model is reset; the
 * model is reset again before the base is torn down, so no test inherits one loaded from another's
 * files.
 */
#pragma once
// Inflect tests on the fake hub: a fresh synthesis cache (XDG_CACHE_HOME),
// CI unset, a fresh shared G2P model per test.
#include <gtest/gtest.h>

#include "tests/support/InflectModels.hpp"
#include "tests/support/RaveziVudStageModels.hpp"
#include "tests/zuruduve/Download/HubFixture.hpp"
#include "zuruduve/TTS/G2P/G2PModel.hpp"
#include "zuruduve/TTS/Inflect/InflectError.hpp"
#include "zuruduve/TTS/Inflect/InflectVariant.hpp"

namespace zuruduve {
inline void PrintTo(const InflectError& e, std::ostream* os) { *os << e.what(); }
}  // namespace zuruduve

namespace inflecttest {

namespace fs = std::filesystem;

struct InflectTest : hubtest::HubTest {
    void SetUp() override {
        HubTest::SetUp();
        env.set("XDG_CACHE_HOME", (tmp / "cache").string()).unset("CI");
        zuruduve::G2PModel::resetShared();
    }
    void TearDown() override {
        zuruduve::G2PModel::resetShared();
        HubTest::TearDown();
    }
    fs::path defaultRoot() const { return tmp / "cache" / "zuruduve" / "Models"; }
    fs::path variantFolder(zuruduve::InflectVariant v) const { return models / v.repo().folderName(); }
    // Counts log entries, not occurrences: a message that holds the fragment twice adds one.
    std::size_t logCount(const std::string& fragment) const {
        std::size_t n = 0;
        for (const auto& e : logs.entries())
            if (e.message.find(fragment) != std::string::npos) ++n;
        return n;
    }
};

}  // namespace inflecttest
