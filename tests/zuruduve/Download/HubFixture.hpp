/*
 * Points the library's registry at a fake hub for the length of one test and records the progress
 * reports of a download. A test publishes files on the hub, runs a download into `models`, then
 * reads the hub's requests, the captured logs and the folder tree. Offline mode and the registry
 * overrides are static state shared by the whole process, so they are reset on both sides of a
 * test.
 */
#pragma once
// Shared setup of the repository-download tests: a fake hub as the registry,
// no token, no proxies, online, waits between retries recorded instead of
// slept, logs captured, a fresh models folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/FakeHub.hpp"
#include "tests/support/FakeRetryClock.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/Shared/Download/DownloadProgress.hpp"
#include "zuruduve/Shared/Download/HFClient.hpp"
#include "zuruduve/Shared/Download/ModelRegistry.hpp"

namespace hubtest {

namespace fs = std::filesystem;

// The handler captures a bare pointer to this log, so the log must outlive the download it is
// given to. The mutex lets reports arrive on another thread than the test's.
struct ProgressLog {
    std::mutex mutex;
    std::vector<zuruduve::DownloadProgress> reports;
    zuruduve::DownloadProgressHandler handler() {
        return [this](const zuruduve::DownloadProgress& p) {
            std::lock_guard lock(mutex);
            reports.push_back(p);
        };
    }
    std::vector<zuruduve::DownloadProgress> all() {
        std::lock_guard lock(mutex);
        return reports;
    }
    // Works on a snapshot. Equal neighbours pass, so 0, 0.25, 0.25 is fine and 0.5, 0.4 is not; an
    // empty log passes too.
    bool monotone() {
        auto r = all();
        for (std::size_t i = 1; i < r.size(); ++i)
            if (r[i].fractionCompleted < r[i - 1].fractionCompleted) return false;
        return true;
    }
};

struct HubTest : ::testing::Test {
    void SetUp() override {
        // The second variable is cleared so that a value from the developer's shell cannot compete
        // with the hub's address.
        env.set("REGISTRY_URL", hub.baseURL()).unset("MODEL_REGISTRY_URL");
        env.unset("HF_TOKEN").unset("HUGGING_FACE_HUB_TOKEN").unset("HUGGINGFACEHUB_API_TOKEN");
        env.unset("https_proxy").unset("http_proxy");
        zuruduve::HFClient::setOfflineMode(false);
        zuruduve::ModelRegistry::setRevisionOverrides({});
        zuruduve::ModelRegistry::setRepoOverrides({});
        // Just the path; the folder is not created, which lets a test check that a refused
        // download creates nothing.
        models = tmp / "models";
    }
    void TearDown() override {
        // gtest runs this after a failed fatal assertion as well, so the settings of a broken test
        // do not leak into the next one.
        zuruduve::HFClient::setOfflineMode(false);
        zuruduve::ModelRegistry::setRevisionOverrides({});
        zuruduve::ModelRegistry::setRepoOverrides({});
    }

    // A compiled model folder on the hub: coremldata.bin, model.mil and one weight file.
    void addCompiledModel(const std::string& repo, const std::string& path, const std::string& revision = "main") {
        // The contents carry path and revision, as in "coreml:wespeaker_v2.mlmodelc@newrev", so a
        // test can tell which copy it received.
        testsupport::FakeHub::FileOptions o;
        o.revision = revision;
        hub.addFile(repo, path + "/coremldata.bin", "coreml:" + path + "@" + revision, o);
        hub.addFile(repo, path + "/model.mil", "program " + path, o);
        hub.addFile(repo, path + "/weights/weight.bin", std::string(2048, 'w') + revision, o);
    }

    // Every file under `staged` on the hub, at its path relative to `staged`.
    void publishFolder(const std::string& repo, const fs::path& staged) {
        for (const auto& entry : fs::recursive_directory_iterator(staged)) {
            if (!entry.is_regular_file()) continue;
            hub.addFile(repo, fs::relative(entry.path(), staged).generic_string(), testsupport::readFile(entry.path()));
        }
    }

    std::vector<std::string> resolvedPaths() const {
        std::vector<std::string> out;
        for (const auto& r : hub.requestsMatching("/resolve/")) out.push_back(r.path);
        return out;
    }
    std::vector<std::string> listingPaths() const {
        std::vector<std::string> out;
        for (const auto& r : hub.requestsMatching("/api/models/")) out.push_back(r.path);
        return out;
    }

    // Every entry below `root`, relative, sorted.
    static std::vector<std::string> tree(const fs::path& root) {
        std::vector<std::string> out;
        // With the error code a missing root gives an empty list instead of an exception.
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
            out.push_back(fs::relative(it->path(), root).string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // Polls up to 6000 times with 5 ms between, so about 30 seconds at the least before giving up.
    // The last check catches a change made during the final sleep.
    static bool waitFor(const std::function<bool()>& condition) {
        for (int i = 0; i < 6000; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return condition();
    }

    // Members are destroyed in reverse order, so the hub goes last, after the environment is
    // restored.
    testsupport::FakeHub hub;
    testsupport::ScopedEnvironment env;
    testsupport::FakeRetryClock clock;
    testsupport::LogCapture logs;
    testsupport::TempDirectory tmp;
    fs::path models;
};

}  // namespace hubtest
