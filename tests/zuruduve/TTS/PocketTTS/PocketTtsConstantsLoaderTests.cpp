// Language-pack constants, shipped voices and the safetensors reader.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/PocketTtsModels.hpp"
#include "tests/support/SafetensorsWriter.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "zuruduve/TTS/PocketTTS/Assets/PocketTtsSafetensorsReader.hpp"

using namespace zuruduve;
using testsupport::caught;
using testsupport::PocketTtsModels;
using testsupport::SafetensorsWriter;
using LoadError = PocketTtsConstantsLoader::LoadError;
using Reader = PocketTtsSafetensorsReader;
namespace fs = std::filesystem;

namespace {

// Checks the loading of language-pack constants and voices, largely by damaging a valid input and
// comparing the exact error. Pack tests write a folder to disk and go through the loader; reader
// tests build safetensors bytes in memory and go through parseSafetensors for the header and
// entries, or buildSnapshot for the rules on layers. expectError compares kind and text, plus both
// sizes for size errors. The name v passed to the reader turns up in the messages as
// v.safetensors.
LoadError parseFailure(const std::string& bytes) {
    return caught<LoadError>([&] { Reader::parseSafetensors(bytes, "v"); });
}

LoadError snapshotFailure(const SafetensorsWriter& w) {
    return caught<LoadError>([&] { Reader::buildSnapshot(w.bytes(), "v"); });
}

void expectError(const LoadError& e, LoadError::Kind kind, const std::string& text, std::int64_t expected = 0,
                 std::int64_t actual = 0) {
    EXPECT_EQ(e.kind(), kind) << e.what();
    EXPECT_EQ(e.payload(), text);
    EXPECT_STREQ(e.what(), text.c_str());
    if (kind == LoadError::Kind::invalidSize) {
        EXPECT_EQ(e.expected(), expected) << text;
        EXPECT_EQ(e.actual(), actual) << text;
    }
}

// Four zero bytes per float; extraBytes adds a tail too short to form another one, for example
// floats(32, 2) is 130 bytes.
std::string floats(std::size_t count, std::size_t extraBytes = 0) { return std::string(count * 4 + extraBytes, '\0'); }

// A snapshot writer with the given cache and offset layers.
SafetensorsWriter layers(const std::vector<int>& cacheLayers, const std::vector<int>& offsetLayers,
                         std::vector<std::int64_t> shape = {2, 1, 2, 16, 64}) {
    SafetensorsWriter w;
    std::int64_t count = 1;
    // The default shape gives 2 × 1 × 2 × 16 × 64 = 4096 values. Each is set to the layer's index,
    // so a cache stored under the wrong layer can be recognised.
    for (auto d : shape) count *= d;
    for (int i : cacheLayers)
        w.f32("transformer.layers." + std::to_string(i) + ".self_attn/cache", shape,
              std::vector<float>(static_cast<std::size_t>(count), static_cast<float>(i)));
    for (int i : offsetLayers) w.i64("transformer.layers." + std::to_string(i) + ".self_attn/offset", {1}, {2});
    return w;
}

}  // namespace

TEST(PocketTtsConstantsLoader, LoadsAWrittenPack) {
    testsupport::TempDirectory root;
    PocketTtsModels::Pack pack;
    pack.tableRows = 5;
    PocketTtsModels::writeConstants(root.path(), pack);
    testsupport::LogCapture log;
    const auto bundle = PocketTtsConstantsLoader::load(root.path());
    ASSERT_EQ(bundle.bosEmbedding.size(), 32u);
    EXPECT_EQ(bundle.bosEmbedding[31], 31.0f);
    ASSERT_EQ(bundle.textEmbedTable.size(), 5u * 1024);
    // Row 3, column 512 of a 1024-wide table is expected to hold 3 + 512 / 1024 = 3.5, so a
    // shifted or wrongly sized row would show.
    EXPECT_EQ(bundle.textEmbedTable[3 * 1024 + 512], 3.5f);
    ASSERT_TRUE(bundle.bosBeforeVoice);
    EXPECT_EQ((*bundle.bosBeforeVoice)[1023], -1023.0f);
    EXPECT_EQ(bundle.tokenizer.encode("hello").size(), 1u);
    EXPECT_TRUE(log.contains("Loaded PocketTTS constants from " + root.path().filename().string(),
                             "PocketTtsConstantsLoader"));
}

TEST(PocketTtsConstantsLoader, FileSizesAndAbsences) {
    struct Row {
        const char* name;
        std::string file;
        std::optional<std::string> bytes;  // nullopt: remove the file
        LoadError::Kind kind;
        std::string text;
        std::int64_t expected, actual;
    };
    // Sizes are counted in floats: 33 against 32, or 0 for a 3-byte table, since 3 / 4 rounds
    // down. A table has to hold whole rows of 1024, so 1500 is refused. The truncated tokenizer
    // announces five bytes and supplies two; its literal is split because a and b are hex digits
    // and would otherwise be read as part of the \x05 escape.
    const Row rows[] = {
        {"bos 132 bytes", "bos_emb.bin", floats(33), LoadError::Kind::invalidSize, "bos_emb", 32, 33},
        {"bos missing", "bos_emb.bin", std::nullopt, LoadError::Kind::fileNotFound, "bos_emb", 0, 0},
        {"table 3 bytes", "text_embed_table.bin", std::string(3, 'x'), LoadError::Kind::invalidSize,
         "text_embed_table", 1024, 0},
        {"table not whole rows", "text_embed_table.bin", floats(1500), LoadError::Kind::invalidSize,
         "text_embed_table", 1024, 1500},
        {"table missing", "text_embed_table.bin", std::nullopt, LoadError::Kind::fileNotFound, "text_embed_table", 0, 0},
        {"tokenizer missing", "tokenizer.model", std::nullopt, LoadError::Kind::fileNotFound, "tokenizer.model", 0, 0},
        {"tokenizer broken", "tokenizer.model", std::string("\x0B"), LoadError::Kind::tokenizerLoadFailed,
         "invalidData", 0, 0},
        {"tokenizer truncated", "tokenizer.model", std::string("\x0A\x05" "ab"), LoadError::Kind::tokenizerLoadFailed,
         "unexpectedEnd", 0, 0},
        {"bos before voice 1023", "bos_before_voice.bin", floats(1023), LoadError::Kind::invalidSize,
         "bos_before_voice", 1024, 1023},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        testsupport::TempDirectory root;
        const fs::path folder = PocketTtsModels::writeConstants(root.path());
        if (r.bytes)
            testsupport::writeFile(folder / r.file, *r.bytes);
        else
            fs::remove(folder / r.file);
        expectError(caught<LoadError>([&] { PocketTtsConstantsLoader::load(root.path()); }), r.kind, r.text, r.expected,
                    r.actual);
    }
}

TEST(PocketTtsConstantsLoader, TolerantSizesAndOptionalPrefix) {
    testsupport::TempDirectory root;
    PocketTtsModels::Pack pack;
    pack.bosBeforeVoice = false;
    const fs::path folder = PocketTtsModels::writeConstants(root.path(), pack);
    // The two spare bytes are ignored: 130 / 4 rounds down to 32 floats. The table likewise has
    // 20483 bytes and loads as 5120 floats.
    testsupport::writeFile(folder / "bos_emb.bin", floats(32, 2));  // 130 bytes
    testsupport::writeFile(folder / "text_embed_table.bin", floats(5 * 1024, 3));
    // The tokenizer is looked up in constants_bin, never at the root.
    testsupport::writeFile(root / "tokenizer.model", "\x0B");
    testsupport::LogCapture log;
    const auto bundle = PocketTtsConstantsLoader::load(root.path());
    EXPECT_EQ(bundle.bosEmbedding.size(), 32u);
    EXPECT_EQ(bundle.textEmbedTable.size(), 5u * 1024);
    EXPECT_FALSE(bundle.bosBeforeVoice);
    EXPECT_TRUE(log.contains("PocketTTS constants_bin/bos_before_voice.bin not present; cloned-voice v1 prefill will "
                             "fail until the language pack is updated"));
    // A missing prefix file isn't an error: the optional stays empty and a debug entry, logged
    // first, says what will not work.
    EXPECT_EQ(log.entries().front().level, AppLogger::Level::debug);
    testsupport::writeFile(folder / "bos_before_voice.bin", floats(1024, 3));
    // This function takes the constants folder itself, not the pack root. The 4099 bytes give 1024
    // floats, so the spare bytes are dropped here too.
    EXPECT_EQ(PocketTtsConstantsLoader::loadBosBeforeVoiceIfPresent(folder)->size(), 1024u);
}

TEST(PocketTtsConstantsLoader, LoadsShippedVoices) {
    testsupport::TempDirectory root;
    // The first three numbers come back as 6 layers, a sequence length of 3 and an offset of 125.
    // Offset and sequence length are separate values and may differ.
    const PocketTtsModels::Voice alba{6, 3, 125, 4};
    PocketTtsModels::Pack pack;
    pack.voices = {{"alba", alba}};
    PocketTtsModels::writeConstants(root.path(), pack);
    testsupport::LogCapture log;
    // The exclamation mark is dropped before the file name is formed, so this name finds the voice
    // alba.
    const auto voice = PocketTtsConstantsLoader::loadVoice("alba!", root.path());
    EXPECT_TRUE(voice.audioPrompt.empty());
    EXPECT_EQ(voice.promptLength, 0);
    ASSERT_TRUE(voice.cacheSnapshot);
    EXPECT_EQ(voice.cacheSnapshot->cacheSeqLen, 3);
    ASSERT_EQ(voice.cacheSnapshot->layers.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(voice.cacheSnapshot->layers[static_cast<std::size_t>(i)].offset, 125);
        EXPECT_EQ(voice.cacheSnapshot->layers[static_cast<std::size_t>(i)].cache, PocketTtsModels::voiceCache(alba, i));
    }
    EXPECT_TRUE(log.contains("Loaded PocketTTS voice 'alba' from safetensors (6 layers, seq=3)"));

    // Nothing is left of this name after cleaning, and an empty name is refused with the original
    // text in the message.
    expectError(caught<LoadError>([&] { PocketTtsConstantsLoader::loadVoice("?!/..", root.path()); }),
                LoadError::Kind::fileNotFound, "invalid voice name: ?!/..");
    // Path characters never survive sanitising.
    EXPECT_EQ(PocketTtsConstantsLoader::loadVoice("../al ba", root.path()), voice);
}

TEST(PocketTtsConstantsLoader, MissingVoiceNamesTheFile) {
    testsupport::TempDirectory root;
    PocketTtsModels::writeConstants(root.path());
    expectError(caught<LoadError>([&] { PocketTtsConstantsLoader::loadVoice("marius_2", root.path()); }),
                LoadError::Kind::fileNotFound, "marius_2.safetensors");
}

TEST(PocketTtsSafetensorsReader, HeaderChecks) {
    using K = LoadError::Kind;
    expectError(parseFailure("1234567"), K::invalidSize, "v.safetensors: too small", 8, 7);
    {
        auto e = parseFailure(SafetensorsWriter::file("", ""));  // exactly 8 bytes, length 0
        EXPECT_EQ(e.kind(), K::malformed);
        // rfind with position 0 is a prefix test; the rest of the message comes from the JSON
        // parser and isn't pinned down.
        EXPECT_EQ(e.payload().rfind("v.safetensors: header JSON parse failed: ", 0), 0u) << e.payload();
    }
    // A length of 9 with no bytes behind the length field points past the end of the 8-byte file.
    expectError(parseFailure(SafetensorsWriter::file("", "", 9)), K::invalidSize, "v.safetensors: header overflow", 8,
                9);
    // 2^63 is one more than a signed 64-bit integer can hold, so it must be refused before it is
    // converted; converted first, it would turn negative and could slip past a bounds check.
    expectError(parseFailure(SafetensorsWriter::file("", "", 1ull << 63)), K::invalidSize,
                "v.safetensors: header length 9223372036854775808 exceeds Int.max", INT64_MAX, 8);
    expectError(parseFailure(SafetensorsWriter::file("[1]", "")), K::malformed,
                "v.safetensors: header is not a JSON object");
    {
        auto e = parseFailure(SafetensorsWriter::file("{\"a\":", ""));
        EXPECT_EQ(e.kind(), K::malformed);
        EXPECT_EQ(e.payload().rfind("v.safetensors: header JSON parse failed: ", 0), 0u) << e.payload();
    }
}

TEST(PocketTtsSafetensorsReader, EntryChecks) {
    using K = LoadError::Kind;
    struct Row {
        const char* entry;
        K kind;
        std::string tail;
        std::int64_t expected = 0, actual = 0;
    };
    // Offsets count from the start of the data, which is 16 bytes here, so [0,17] ends one byte
    // past the file. In the last row, adding the 8 + N bytes before the data would overflow; the
    // reported end is held at INT64_MAX. Shapes refuse negatives, strings, booleans and values too
    // large for a signed 64-bit integer.
    const Row rows[] = {
        {R"({})", K::malformed, "malformed entry 't'"},
        {R"({"dtype":1,"shape":[],"data_offsets":[0,0]})", K::malformed, "malformed entry 't'"},
        {R"({"dtype":"F32","data_offsets":[0,0]})", K::malformed, "malformed entry 't'"},
        {R"({"dtype":"F32","shape":[],"data_offsets":[0]})", K::malformed, "malformed entry 't'"},
        {R"({"dtype":"F32","shape":["2"],"data_offsets":[0,0]})", K::malformed, "bad shape for 't'"},
        {R"({"dtype":"F32","shape":[-1],"data_offsets":[0,0]})", K::malformed, "bad shape for 't'"},
        {R"({"dtype":"F32","shape":[1e300],"data_offsets":[0,0]})", K::malformed, "bad shape for 't'"},
        {R"({"dtype":"F32","shape":[18446744073709551615],"data_offsets":[0,0]})", K::malformed, "bad shape for 't'"},
        {R"({"dtype":"F32","shape":[true],"data_offsets":[0,0]})", K::malformed, "bad shape for 't'"},
        {R"({"dtype":"F32","shape":[1],"data_offsets":[0,null]})", K::malformed, "bad offsets for 't'"},
        {R"({"dtype":"F32","shape":[1],"data_offsets":[-8,4]})", K::malformed, "bad offsets for 't'"},
        {R"({"dtype":"F32","shape":[1],"data_offsets":[8,4]})", K::invalidSize, "negative span for 't'", 8, 4},
        {R"({"dtype":"F32","shape":[1],"data_offsets":[0,17]})", K::invalidSize, "tensor 't' overflows file", -1, -2},
        {R"({"dtype":"F32","shape":[1],"data_offsets":[0,9223372036854775807]})", K::invalidSize,
         "tensor 't' overflows file", -1, INT64_MAX},
    };
    for (const auto& r : rows) {
        SafetensorsWriter w;
        w.rawEntry("t", r.entry).data(std::string(16, '\0'));
        const std::string bytes = w.bytes();
        const auto size = static_cast<std::int64_t>(bytes.size());
        // -1 stands for the file size, -2 for 8 + N + 17 (the end past the data).
        const auto value = [&](std::int64_t v) {
            // The header length N varies with the entry text, so rows carry markers and the real
            // sizes are filled in once the bytes are built.
            return v == -1 ? size : v == -2 ? 8 + static_cast<std::int64_t>(w.header().size()) + 17 : v;
        };
        expectError(parseFailure(bytes), r.kind, "v.safetensors: " + r.tail, value(r.expected), value(r.actual));
    }
}

TEST(PocketTtsSafetensorsReader, SkipsMetadataAndNonObjects) {
    SafetensorsWriter w;
    w.metadata("format", "pt").rawEntry("n", "5").rawEntry("s", "\"x\"");
    w.tensor("empty", "F32", {0}, "");
    // Equal offsets make a valid empty span, and its length isn't compared with the shape: two U8
    // values would need 2 bytes, yet 0 are accepted.
    w.rawEntry("same", R"({"dtype":"U8","shape":[2.9],"data_offsets":[4,4]})");
    w.data(std::string(8, '\0'));
    const auto tensors = Reader::parseSafetensors(w.bytes(), "v");
    // The metadata and the entries n and s, which aren't objects, are left out; empty and same
    // remain.
    ASSERT_EQ(tensors.size(), 2u);
    const auto& same = tensors.at("same");
    EXPECT_EQ(same.byteCount, 0);
    EXPECT_EQ(same.shape, std::vector<std::int64_t>{2});  // the fraction is dropped
    // byteOffset counts from the start of the file: 8 for the length field, then the header, then
    // the entry's own 4.
    EXPECT_EQ(same.byteOffset, 8 + static_cast<std::int64_t>(w.header().size()) + 4);
}

TEST(PocketTtsSafetensorsReader, SnapshotChecks) {
    using K = LoadError::Kind;
    expectError(snapshotFailure(SafetensorsWriter().f32("other", {1}, {1})), K::invalidSize,
                "v.safetensors: no transformer.layers.*.self_attn/cache entries", 1, 0);
    expectError(snapshotFailure(layers({0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4})), K::malformed,
                "v.safetensors: cache/offset layer indices differ (caches: [0, 1, 2, 3, 4, 5], offsets: [0, 1, 2, 3, 4])");
    // Layers have to run from 0 without a hole; here index 2 was expected and 3 found.
    expectError(snapshotFailure(layers({0, 1, 3}, {0, 1, 3})), K::invalidSize,
                "v.safetensors: layer indices not contiguous (gap at 2)", 2, 3);
    expectError(snapshotFailure(layers({0}, {0}, {2, 1, 2, 8, 64})), K::malformed,
                "v.safetensors: unexpected cache shape [2, 1, 2, 8, 64]");
    {
        auto w = layers({0}, {0});
        // Layer 1 has 2 × 1 × 3 × 16 × 64 = 6144 values, which fits its own shape, but its
        // sequence length of 3 must equal layer 0's 2.
        w.f32("transformer.layers.1.self_attn/cache", {2, 1, 3, 16, 64}, std::vector<float>(6144));
        w.i64("transformer.layers.1.self_attn/offset", {1}, {2});
        expectError(snapshotFailure(w), K::malformed,
                    "v.safetensors: cache shape mismatch at layer 1 ([2, 1, 3, 16, 64] vs [2, 1, 2, 16, 64])");
    }
    {
        SafetensorsWriter w;
        w.tensor("transformer.layers.0.self_attn/cache", "F16", {2, 1, 2, 16, 64}, std::string(8192, '\0'));
        w.i64("transformer.layers.0.self_attn/offset", {1}, {2});
        expectError(snapshotFailure(w), K::malformed, "v.safetensors: layer 0 cache dtype F16 (want F32)");
    }
    {
        auto w = layers({0}, {});
        // A shape of [1, 1] holds the same single value, but the offset must have exactly one
        // dimension.
        w.i64("transformer.layers.0.self_attn/offset", {1, 1}, {2});
        expectError(snapshotFailure(w), K::malformed,
                    "v.safetensors: layer 0 offset shape/dtype unexpected ([1, 1], I64)");
    }
    {
        auto w = layers({0}, {});
        // An I64 value needs 8 bytes; reading them from a 4-byte span at the end would run past
        // the buffer.
        w.tensor("transformer.layers.0.self_attn/offset", "I64", {1}, "1234");  // a short span at the end
        expectError(snapshotFailure(w), K::invalidSize, "v.safetensors: layer 0 offset holds 4 bytes", 8, 4);
    }
    {
        auto w = layers({0, 1}, {0, 1});
        // The names with 01 and 1 are different JSON keys but give the same number, so the clash
        // shows when the index is parsed.
        w.f32("transformer.layers.01.self_attn/cache", {2, 1, 2, 16, 64}, std::vector<float>(4096));
        expectError(snapshotFailure(w), K::malformed, "v.safetensors: duplicate layer index 1");
    }
}

TEST(PocketTtsSafetensorsReader, SnapshotIgnoresOtherNames) {
    // Layers 0 and 1 are complete, and each name added below misses the pattern in one way: a
    // non-numeric index, a suffix, no tail, another prefix. Were one taken in, its shape {1} or
    // the missing offset would make the build fail.
    auto w = layers({0, 1}, {0, 1});
    w.f32("transformer.layers.x.self_attn/cache", {1}, {1});
    w.f32("transformer.layers.2.self_attn/cache.bak", {1}, {1});
    w.f32("transformer.layers.2", {1}, {1});
    w.f32("encoder.layers.2.self_attn/cache", {1}, {1});
    const auto snapshot = Reader::buildSnapshot(w.bytes(), "v");
    ASSERT_EQ(snapshot.layers.size(), 2u);
    EXPECT_EQ(snapshot.cacheSeqLen, 2);
    EXPECT_EQ(snapshot.layers[1].cache, std::vector<float>(4096, 1.0f));
    EXPECT_EQ(snapshot.layers[1].offset, 2);
}
