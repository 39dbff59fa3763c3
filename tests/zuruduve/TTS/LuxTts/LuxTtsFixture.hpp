#pragma once
// Shared setup of the LuxTTS tests: the fake hub as the registry, the
// synthesis cache under the temporary folder, logs captured, and the tiny
// repository served or written.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/LuxTtsTestModels.hpp"
#include "tests/zuruduve/Download/HubFixture.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsModelStore.hpp"

namespace luxttstest {

namespace fs = std::filesystem;

// A 24 kHz sine of `count` samples and amplitude `amplitude` (RMS amplitude / sqrt 2).
inline std::vector<float> luxSine(std::size_t count, float amplitude = 0.3f, double hz = 220.0) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = amplitude * static_cast<float>(std::sin(2.0 * 3.14159265358979323846 * hz * static_cast<double>(i) / 24000.0));
    return out;
}

struct LuxTtsTest : hubtest::HubTest {
    void SetUp() override {
        HubTest::SetUp();
        env.set("XDG_CACHE_HOME", (tmp / "cache").string());
        env.unset("ZURUDUVE_LUXTTS_VARIANT");
    }
    fs::path repoFolder() const { return models / "luxtts"; }
    std::shared_ptr<zuruduve::LuxTtsModelStore> newStore(const std::string& variant = "gpu") const {
        return std::make_shared<zuruduve::LuxTtsModelStore>(models, variant, ml::MLComputeUnits::cpuOnly);
    }
    std::shared_ptr<zuruduve::LuxTtsModelStore> loadedStore(const testsupport::LuxTtsModelOptions& o = {}) const {
        testsupport::writeLuxTtsRepository(repoFolder(), o);
        auto store = newStore();
        store->loadIfNeeded();
        return store;
    }
    std::vector<std::string> messages(const std::string& category) const {
        std::vector<std::string> out;
        for (const auto& e : logs.entries())
            if (e.category == category) out.push_back(e.message);
        return out;
    }
};

}  // namespace luxttstest
