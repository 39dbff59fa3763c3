#pragma once
// Shared setup of the Kokoro download tests: the repository-download setup
// (a fake hub as the registry, online, no token or proxy, retry waits
// recorded, logs captured) with the synthesis cache under the temporary
// folder, and the Kokoro files the hub serves or the disk already holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/Caught.hpp"
#include "tests/support/TempDirectory.hpp"
#include "tests/zuruduve/Download/HubFixture.hpp"
#include "zuruduve/ModelNames.hpp"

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

struct KokoroHubTest : hubtest::HubTest {
    void SetUp() override {
        HubTest::SetUp();
        env.set("XDG_CACHE_HOME", (tmp / "cache").string());
    }

    // The folder of a variant's set ("ANE", "ANE-zh", "ANE-ja") below the models folder.
    fs::path variantFolder(const std::string& sub) const { return models / "kokoro-82m-coreml" / sub; }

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

    std::vector<std::string> messages(const std::string& category) const {
        std::vector<std::string> out;
        for (const auto& e : logs.entries())
            if (e.category == category) out.push_back(e.message);
        return out;
    }
};

}  // namespace kokorotest
