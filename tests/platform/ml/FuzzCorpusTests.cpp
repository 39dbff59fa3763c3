// Replays the parser fuzz corpus: every file must be handled without a
// crash or an error other than MLModelError; the valid ones must parse.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/ml/MLModel.hpp"
#include "platform/ml/mil/ParserProbe.hpp"
#include "tests/support/TempDirectory.hpp"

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

// The text files of the corpus also go through the whole loader (planning and
// op preparation included): a typed error or a model, never anything else.
TEST(FuzzCorpus, TextFilesLoadOrFailWithATypedError) {
    const fs::path corpus = fs::path(ZURUDUVE_SOURCE_DIR) / "platform" / "ml" / "fuzz" / "corpus";
    testsupport::TempDirectory dir;
    int loaded = 0;
    for (const auto& entry : fs::directory_iterator(corpus)) {
        if (entry.path().extension() != ".mil") continue;
        const fs::path model = dir / (entry.path().stem().string() + ".mlmodelc");
        fs::create_directories(model / "weights");
        fs::copy_file(entry.path(), model / "model.mil", fs::copy_options::overwrite_existing);
        fs::copy_file(corpus / "blobs-weight.bin", model / "weights" / "weight.bin", fs::copy_options::overwrite_existing);
        try {
            ml::MLModel::load(model);
            ++loaded;
        } catch (const ml::MLModelError&) {
        }
    }
    EXPECT_GE(loaded, 1);  // the classic joint program loads
}
