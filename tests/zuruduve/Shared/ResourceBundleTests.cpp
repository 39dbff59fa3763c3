/*
 * Looks up embedded resources by name and extension, first in the library's own bundle and then in
 * small bundles built on the spot. The library's entries are compared with the source files they
 * stand for, so the test needs the source tree at ZURUDUVE_SOURCE_DIR when it runs.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/TempDirectory.hpp"
#include "zuruduve/Shared/ResourceBundle.hpp"

using zuruduve::ResourceBundle;

namespace {

std::string resourceBundleBytes(std::span<const std::uint8_t> bytes) {
    // The explicit length keeps zero bytes, which would cut the text short if it were built from
    // the pointer alone.
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(ResourceBundleTest, LibraryBundleHoldsTheLuxTtsFilesByteForByte) {
    const std::string folder = std::string(ZURUDUVE_SOURCE_DIR) + "/zuruduve/TTS/LuxTts/Resources/";
    struct Case {
        const char* name;
        const char* extension;
    };
    for (const Case& c : {Case{"luxtts_en_us_lexicon.tsv", "zz"}, Case{"luxtts_en_us_g2p_aux", "json"}}) {
        const auto bytes = ResourceBundle::library().data(c.name, c.extension);
        ASSERT_TRUE(bytes.has_value()) << c.name;
        const std::string file = testsupport::readFile(folder + c.name + "." + c.extension);
        // Stops here on an empty file, since two empty strings would compare equal and show
        // nothing.
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(resourceBundleBytes(*bytes), file) << c.name;
    }
}

TEST(ResourceBundleTest, AbsentResourcesGiveNothing) {
    const ResourceBundle& library = ResourceBundle::library();
    // Near misses of a real entry: only the split at the last dot matches, not a split at an
    // earlier dot nor the whole file name passed as the name.
    EXPECT_FALSE(library.data("luxtts_en_us_lexicon.tsv", "json"));
    EXPECT_FALSE(library.data("luxtts_en_us_lexicon", "tsv.zz"));
    EXPECT_FALSE(library.data("luxtts_en_us_lexicon.tsv.zz", ""));
    EXPECT_FALSE(library.data("luxtts_en_us_lexicon.NOTICE", ""));
    EXPECT_FALSE(library.data("", ""));
}

TEST(ResourceBundleTest, ABundleOfItsOwnResources) {
    const std::vector<std::uint8_t> bytes = {1, 2, 3};
    const ResourceBundle bundle({{"table", "bin", bytes}, {"empty", "txt", {}}});
    const auto table = bundle.data("table", "bin");
    ASSERT_TRUE(table.has_value());
    // The same address means the bundle hands out a view of the caller's bytes and not a copy, so
    // they must outlive the bundle.
    EXPECT_EQ(table->data(), bytes.data());
    EXPECT_EQ(table->size(), 3u);
    const auto empty = bundle.data("empty", "txt");
    // A present resource of zero bytes is a value holding an empty span, which callers must tell
    // apart from an absent one.
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    EXPECT_FALSE(bundle.data("table", "txt"));
    EXPECT_FALSE(ResourceBundle({}).data("table", "bin"));
}

}  // namespace
