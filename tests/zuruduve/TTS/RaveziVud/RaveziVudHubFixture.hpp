#pragma once
// Shared setup of the Kokoro download tests: a fake hub serving the Kokoro
// repository as the registry, online, no token or proxy, the synthesis
// cache under a temporary folder, retry waits recorded, logs captured.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/FakeHub.hpp"
#include "tests/support/FakeRetryClock.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Shared/Download/HFClient.hpp"
#include "zuruduve/Shared/Download/ModelRegistry.hpp"

namespace kokorotest {

namespace fs = std::filesystem;

inline const std::string kRepo = "Vuzudarad/kokoro-82m-coreml";
inline const std::string kFlexible = "[FlexibleShapeInformation = {\"x\": [1, 512]}]";

// The program text of a current (true) or legacy (false) bundle.
inline std::string milText(bool current, const std::string& tag = "") {
    return "program(1.0)\n" + std::string(current ? kFlexible : "") + "\n{ func main() " + tag + " }\n";
}

// The files of a compiled bundle, relative to it.
inline std::vector<std::pair<std::string, std::string>> bundleFiles(bool current, const std::string& tag) {
    return {{"analytics/coremldata.bin", "analytics " + tag},
            {"coremldata.bin", "coreml " + tag},
            {"metadata.json", "{}"},
            {"model.mil", milText(current, tag)},
            {"weights/weight.bin", std::string(4096, 'w') + tag}};
}

inline void writeBundle(const fs::path& bundle, bool current, const std::string& tag = "old") {
    for (const auto& [rel, bytes] : bundleFiles(current, tag)) testsupport::writeFile(bundle / rel, bytes);
}

inline std::string voicePackBytes(char fill = '\x01') { return std::string(522240, fill); }

struct KokoroHubTest : ::testing::Test {
    void SetUp() override {
        env.set("REGISTRY_URL", hub.baseURL()).unset("MODEL_REGISTRY_URL");
        env.unset("HF_TOKEN").unset("HUGGING_FACE_HUB_TOKEN").unset("HUGGINGFACEHUB_API_TOKEN");
        env.unset("https_proxy").unset("http_proxy");
        env.set("XDG_CACHE_HOME", (tmp / "cache").string());
        zuruduve::HFClient::setOfflineMode(false);
        zuruduve::ModelRegistry::setRevisionOverrides({});
        zuruduve::ModelRegistry::setRepoOverrides({});
        models = tmp / "models";
    }
    void TearDown() override { zuruduve::HFClient::setOfflineMode(false); }

    // A variant's stage-model set on the hub ("ANE", "ANE-zh", "ANE-ja").
    void serveVariant(const std::string& sub, bool current = true, const std::string& tag = "new") {
        for (const auto& bundle : zuruduve::ModelNames::RaveziVud::requiredCoreMLModels()) serveBundle(sub + "/" + bundle, current, tag);
        hub.addFile(kRepo, sub + "/vocab.json", "{\"a\": 43}");
        if (sub == "ANE") hub.addFile(kRepo, "ANE/af_heart.bin", voicePackBytes());
        if (sub == "ANE-zh") {
            hub.addFile(kRepo, "ANE-zh/voices/zf_001.bin", voicePackBytes());
            serveBundle("ANE-zh/g2pw/g2pw.mlmodelc", true, tag);
        }
        if (sub == "ANE-ja") hub.addFile(kRepo, "ANE-ja/voices/jf_alpha.bin", voicePackBytes());
    }
    void serveBundle(const std::string& path, bool current, const std::string& tag = "new") {
        for (const auto& [rel, bytes] : bundleFiles(current, tag)) hub.addFile(kRepo, path + "/" + rel, bytes);
    }

    // A variant folder already complete on disk.
    static void writeVariantFolder(const fs::path& folder, const std::string& sub, bool current = true) {
        for (const auto& bundle : zuruduve::ModelNames::RaveziVud::requiredCoreMLModels())
            writeBundle(folder / bundle, current);
        testsupport::writeFile(folder / "vocab.json", "{\"a\": 43}");
        if (sub == "ANE") testsupport::writeFile(folder / "af_heart.bin", voicePackBytes());
        if (sub == "ANE-zh") {
            testsupport::writeFile(folder / "voices/zf_001.bin", voicePackBytes());
            writeBundle(folder / "g2pw/g2pw.mlmodelc", true);
        }
        if (sub == "ANE-ja") testsupport::writeFile(folder / "voices/jf_alpha.bin", voicePackBytes());
    }

    std::vector<std::string> resolvedPaths() const {
        std::vector<std::string> out;
        for (const auto& r : hub.requestsMatching("/resolve/")) out.push_back(r.path);
        return out;
    }
    std::vector<std::string> messages(const std::string& category) const {
        std::vector<std::string> out;
        for (const auto& e : logs.entries())
            if (e.category == category) out.push_back(e.message);
        return out;
    }
    // Every entry below `root`, relative, sorted.
    static std::vector<std::string> tree(const fs::path& root) {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
            out.push_back(fs::relative(it->path(), root).string());
        std::sort(out.begin(), out.end());
        return out;
    }

    testsupport::FakeHub hub;
    testsupport::ScopedEnvironment env;
    testsupport::FakeRetryClock clock;
    testsupport::LogCapture logs;
    testsupport::TempDirectory tmp;
    fs::path models;
};

}  // namespace kokorotest
