#pragma once
// The fake hub serving synthetic Parakeet sets under their real repository
// paths and file names, for the model-store tests of this folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/SyntheticParakeet.hpp"
#include "tests/support/TempDirectory.hpp"
#include "tests/zuruduve/Download/HubFixture.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"

namespace asrmodelstest {

namespace fs = std::filesystem;
using zuruduve::AsrModelVersion;

// Pieces of the planted words; ids below every generation's blank id.
inline const std::map<int, std::string>& pieces() {
    static const std::map<int, std::string> p{{100, "\u2581hello"}, {101, "\u2581wor"}, {102, "ld"}};
    return p;
}

// "hello world" said in one second.
inline std::vector<testsupport::PlantedToken> helloWorld() { return {{100, 2, 1, 18}, {101, 5, 2, 16}, {102, 7, 1, 20}}; }

// The synthetic set of a generation, written once per test program.
inline fs::path stagedSet(AsrModelVersion version) {
    static testsupport::TempDirectory dir("asr-models-staged");
    static std::mutex mutex;
    static std::map<int, fs::path> sets;
    std::lock_guard lock(mutex);
    const int key = static_cast<int>(static_cast<AsrModelVersion::Case>(version));
    auto it = sets.find(key);
    if (it != sets.end()) return it->second;
    testsupport::SyntheticParakeet::Options o;
    o.version = version;
    o.pieces = pieces();
    const fs::path folder = testsupport::SyntheticParakeet::write(dir / version.repo().folderName(), o);
    sets.emplace(key, folder);
    return folder;
}

struct PublishOptions {
    std::string revision = "main";
    bool withVocabulary = true;
    // Model folders published under another name (from -> to).
    std::map<std::string, std::string> renames;
};

struct AsrHubTest : hubtest::HubTest {
    void SetUp() override {
        HubTest::SetUp();
        env.set("XDG_DATA_HOME", (tmp / "data").string());
    }

    // Puts every file of the generation's synthetic set on the hub, in its
    // repository, with the paths the real repository uses.
    void publish(AsrModelVersion version, const PublishOptions& options = {}) {
        const fs::path staged = stagedSet(version);
        const std::string repo = version.repo().remotePath();
        const std::string vocabulary = zuruduve::AsrModels::getModelFileNames(version).vocabulary;
        testsupport::FakeHub::FileOptions fileOptions;
        fileOptions.revision = options.revision;
        for (const auto& entry : fs::recursive_directory_iterator(staged)) {
            if (!entry.is_regular_file()) continue;
            std::string rel = fs::relative(entry.path(), staged).generic_string();
            if (rel == vocabulary && !options.withVocabulary) continue;
            for (const auto& [from, to] : options.renames)
                if (rel.rfind(from + "/", 0) == 0) rel = to + rel.substr(from.size());
            hub.addFile(repo, rel, testsupport::readFile(entry.path()), fileOptions);
        }
    }

    std::string vocabularyBytes(AsrModelVersion version) const {
        return testsupport::readFile(stagedSet(version) / zuruduve::AsrModels::getModelFileNames(version).vocabulary);
    }

    // <models>/asr/<the generation's folder>, as the voice program passes it.
    fs::path asrFolder(AsrModelVersion version) const { return models / "asr" / version.repo().folderName(); }

    std::size_t fileRequests() const { return hub.requestsMatching("/resolve/").size(); }
};

}  // namespace asrmodelstest
