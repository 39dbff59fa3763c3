#pragma once
// Shared setup of the Supertonic3 tests: the fake hub as the registry, the
// synthesis cache under the temporary folder, logs captured, and the tiny
// repository served or written.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/Supertonic3Models.hpp"
#include "tests/zuruduve/Download/HubFixture.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3LatentSampler.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3Manager.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3ModelStore.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"

namespace supertonic3test {

namespace fs = std::filesystem;

// Every draw gives u1 = e^-0.5 and u2 = 0, so every noise element is exactly 1.
inline zuruduve::Supertonic3UniformGenerator unitNoise() {
    static int phase = 0;
    return {[](void*) -> float {
                phase ^= 1;
                return phase ? std::exp(-0.5f) : 0.0f;
            },
            nullptr};
}

struct Supertonic3Test : hubtest::HubTest {
    void SetUp() override {
        HubTest::SetUp();
        env.set("XDG_CACHE_HOME", (tmp / "cache").string());
    }
    fs::path repoFolder() const { return models / "supertonic-3"; }
    std::shared_ptr<zuruduve::Supertonic3ModelStore> newStore(
        zuruduve::Supertonic3VectorEstimator option = zuruduve::Supertonic3VectorEstimator::defaultOption()) const {
        return std::make_shared<zuruduve::Supertonic3ModelStore>(models, ml::MLComputeUnits::cpuOnly, option);
    }
    zuruduve::Supertonic3VoiceStyle style() const {
        const fs::path file = tmp / "styles" / "M1.json";
        testsupport::writeFile(file, testsupport::supertonic3VoiceStyleJson(1));
        return zuruduve::Supertonic3VoiceStyle::load(file);
    }
    std::vector<std::string> messages(const std::string& category) const {
        std::vector<std::string> out;
        for (const auto& e : logs.entries())
            if (e.category == category) out.push_back(e.message);
        return out;
    }
    int count(const std::string& category, const std::string& message) const {
        int n = 0;
        for (const auto& m : messages(category)) n += m == message;
        return n;
    }
};

}  // namespace supertonic3test
