// Replays the parser fuzz corpus: every file must be handled without a
// crash or an error other than MLModelError; the valid ones must parse.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/ml/mil/ParserProbe.hpp"

namespace fs = std::filesystem;

TEST(FuzzCorpus, EveryFileIsHandledSafely) {
    const fs::path corpus = fs::path(ZURUDUVE_SOURCE_DIR) / "platform" / "ml" / "fuzz" / "corpus";
    ASSERT_TRUE(fs::is_directory(corpus));
    int files = 0;
    for (const auto& entry : fs::directory_iterator(corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const bool parsed = ml::mil::probeModelBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        const std::string name = entry.path().filename().string();
        if (name.rfind("valid-", 0) == 0) {
            EXPECT_TRUE(parsed) << name;
        }
        if (name.rfind("bad-", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".mil") {
            EXPECT_FALSE(parsed) << name;
        }
        ++files;
    }
    EXPECT_GE(files, 10);
}
