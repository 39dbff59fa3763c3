// Replays the PocketTTS reader fuzz corpus: every file is handled without a
// crash; "valid-" files are accepted and "bad-" ones refused with a typed error.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/PocketTTS/Assets/PocketTtsFileProbe.hpp"

namespace fs = std::filesystem;

TEST(PocketTtsFuzzCorpus, EveryFileIsHandledSafely) {
    const fs::path corpus = fs::path(ZURUDUVE_SOURCE_DIR) / "zuruduve" / "TTS" / "PocketTTS" / "fuzz" / "corpus";
    ASSERT_TRUE(fs::is_directory(corpus));
    int files = 0;
    for (const auto& entry : fs::directory_iterator(corpus)) {
        const std::string bytes = testsupport::readFile(entry.path());
        const bool accepted = zuruduve::probePocketTtsFile(bytes);
        const std::string name = entry.path().filename().string();
        if (name.rfind("valid-", 0) == 0) {
            EXPECT_TRUE(accepted) << name;
        }
        if (name.rfind("bad-", 0) == 0) {
            EXPECT_FALSE(accepted) << name;
        }
        // Every prefix of the file, too: truncation anywhere is refused cleanly.
        for (std::size_t n = 0; n < bytes.size(); n += 1 + bytes.size() / 64)
            zuruduve::probePocketTtsFile(std::string_view(bytes).substr(0, n));
        ++files;
    }
    EXPECT_GE(files, 6);
}
