// The Chatterbox safetensors reader, the table and voice loaders and the
// multilingual dimension check.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/Caught.hpp"
#include "tests/support/SafetensorsWriter.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/Chatterbox/Assets/ChatterboxTables.hpp"
#include "zuruduve/TTS/Chatterbox/Assets/SafetensorsFile.hpp"
#include "zuruduve/TTS/Chatterbox/ChatterboxError.hpp"

using namespace zuruduve;
using testsupport::caught;
using testsupport::SafetensorsWriter;

namespace {

// Returns the detail of the error raised by opening the file or, if a reader is given, by what it
// does with the opened file. The check on read is needed because calling an empty std::function
// throws.
std::string malformed(const std::filesystem::path& p, const std::function<void(const SafetensorsFile&)>& read = {}) {
    return caught<ChatterboxError>([&] {
               const SafetensorsFile f(p);
               if (read) read(f);
           }).detail();
}

// Calls that keep the default name overwrite the same file, so the returned path is good only
// until the next such call. The name also appears in the error texts the tests compare.
std::filesystem::path put(const testsupport::TempDirectory& dir, const std::string& bytes,
                          const std::string& name = "t.safetensors") {
    testsupport::writeFile(dir / name, bytes);
    return dir / name;
}

// Encodes the eight-byte header length, lowest byte first: 258 becomes 02 01 followed by six zero
// bytes.
std::string le64(std::uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
    return s;
}

}  // namespace

TEST(SafetensorsFile, HeaderFaults) {
    testsupport::TempDirectory dir;
    // One byte short of the eight that hold the header length.
    EXPECT_EQ(malformed(put(dir, std::string(7, '\0'), "short.safetensors")), "short.safetensors: truncated header");
    // The length promises one byte of header, but the file ends right after it.
    EXPECT_EQ(malformed(put(dir, le64(1))), "t.safetensors: bad JSON header");
    EXPECT_EQ(malformed(put(dir, le64(~0ull) + "{}")), "t.safetensors: bad JSON header");  // negative length
    // Here the length is right and the text itself is incomplete, so the JSON parser's own
    // exception comes through unchanged.
    EXPECT_THROW(SafetensorsFile(put(dir, le64(1) + "{")), nlohmann::json::parse_error);
    // Valid JSON with a correct length, but the header has to be an object.
    EXPECT_EQ(malformed(put(dir, SafetensorsWriter::file("[1]", ""))), "t.safetensors: bad JSON header");
    EXPECT_THROW(SafetensorsFile(dir / "absent.safetensors"), std::filesystem::filesystem_error);
}

TEST(SafetensorsFile, EntryFaultsNameTheMember) {
    testsupport::TempDirectory dir;
    // Every entry is refused for its own reason. The offset 18446744073709551615 is 2^64 - 1 and
    // would turn into -1 if cast to a signed type; the longer one does not fit 64 bits at all, so
    // the JSON library holds it as a floating-point number.
    const char* bad[] = {
        R"({"dtype":"F32","shape":[1],"data_offsets":[10,5]})",
        R"({"dtype":"F32","shape":[1],"data_offsets":[0,5]})",  // past the 4 data bytes
        R"({"dtype":"F32","shape":[-1],"data_offsets":[0,4]})",
        R"({"dtype":"F32","shape":[1.5],"data_offsets":[0,4]})",
        R"({"dtype":"F32","shape":[1e30],"data_offsets":[0,4]})",
        R"({"dtype":"F32","shape":[1],"data_offsets":[0,18446744073709551615]})",
        R"({"dtype":"F32","shape":[1],"data_offsets":[0,100000000000000000000]})",
        R"({"dtype":"F32","shape":[1],"data_offsets":[0]})",
        R"({"dtype":7,"shape":[1],"data_offsets":[0,4]})",
        R"({})",
        R"(3)",
    };
    for (const char* entry : bad) {
        SafetensorsWriter w;
        // Four data bytes are enough for one F32, so entries with offsets [0,4] can fail only on
        // their shape or dtype.
        w.rawEntry("x", entry).data(std::string(4, '\0'));
        // No reader is passed, so all of these faults must be found while opening the file, before
        // any tensor is asked for.
        EXPECT_EQ(malformed(put(dir, w.bytes())), "t.safetensors: entry x") << entry;
    }
}

TEST(SafetensorsFile, MetadataOnlyAndMissingTensor) {
    testsupport::TempDirectory dir;
    SafetensorsWriter w;
    // The metadata sits in the same header object as the tensors but must not be listed as one.
    w.metadata("format", "pt");
    const SafetensorsFile f(put(dir, w.bytes()));
    EXPECT_TRUE(f.entries().empty());
    EXPECT_EQ(caught<ChatterboxError>([&] { f.table("text_emb"); }).detail(), "missing tensor 'text_emb'");
}

TEST(SafetensorsFile, TablesAndValues) {
    testsupport::TempDirectory dir;
    std::vector<float> twelve(12);
    for (int i = 0; i < 12; ++i) twelve[static_cast<std::size_t>(i)] = static_cast<float>(i) * 0.5f;
    SafetensorsWriter w;
    // Several of these tensors cannot be read as asked, yet the file must open: whether shape,
    // size and dtype agree is checked when a tensor is read, so one bad tensor does not block the
    // others.
    w.f32("m", {4, 3}, twelve)
        .f32("wrong", {4, 4}, twelve)
        .f32("vec", {192}, std::vector<float>(192, 1.0f))
        .f32("scalar", {}, {2.5f})
        .f16("half", {3}, {1.0f, -2.0f, 0.5f})
        .tensor("odd", "F32", {1}, std::string(6, '\0'))
        .tensor("oddhalf", "BF16", {1}, std::string(3, '\0'))
        .tensor("bf", "BF16", {1}, std::string(2, '\0'))
        .i32("ids", {2}, {7, -3})
        .tensor("huge", "F32", {1ll << 40, 1ll << 40}, "");
    const SafetensorsFile f(put(dir, w.bytes()));
    const auto m = f.table("m");
    EXPECT_EQ(m.rows, 4);
    EXPECT_EQ(m.cols, 3);
    EXPECT_EQ(m.values, twelve);
    // The shape asks for 16 values and the data holds 12.
    EXPECT_EQ(caught<ChatterboxError>([&] { f.table("wrong"); }).detail(), "tensor 'wrong' shape/data mismatch");
    // A one-dimensional tensor reads as a single row.
    EXPECT_EQ(f.table("vec").rows, 1);
    EXPECT_EQ(f.table("vec").cols, 192);
    // An empty shape stands for one value, since the product of no dimensions is 1.
    EXPECT_EQ(f.table("scalar").rows, 1);
    EXPECT_EQ(f.table("scalar").cols, 1);
    // These three values are exact in half precision, so the comparison needs no tolerance.
    EXPECT_EQ(f.floatValues("half"), (std::vector<float>{1.0f, -2.0f, 0.5f}));
    EXPECT_EQ(caught<ChatterboxError>([&] { f.floatValues("odd"); }).detail(), "tensor 'odd': 6 bytes not 4-aligned");
    // The size is checked before the dtype is refused: three bytes report the alignment, while the
    // two-byte "bf" gets as far as the unsupported dtype.
    EXPECT_EQ(caught<ChatterboxError>([&] { f.floatValues("oddhalf"); }).detail(),
              "tensor 'oddhalf': 3 bytes not 2-aligned");
    EXPECT_EQ(caught<ChatterboxError>([&] { f.floatValues("bf"); }).detail(), "tensor 'bf': unsupported dtype BF16");
    EXPECT_EQ(f.int32Values("ids"), (std::vector<std::int32_t>{7, -3}));
    EXPECT_EQ(caught<ChatterboxError>([&] { f.int32Values("m"); }).detail(), "tensor 'm': expected I32, got F32");
    // 2^40 * 2^40 is 2^80, which would wrap to 0 in 64 bits and then agree with the empty data, so
    // the product itself has to be checked.
    EXPECT_EQ(caught<ChatterboxError>([&] { f.table("huge"); }).detail(), "tensor 'huge': shape overflow");
}

namespace {

// Builds a voice with free token and feature-row counts. The conditioning is 1024 wide, so tests
// with a smaller hidden size replace it.
ChatterboxTables::Voice voiceOf(int promptTokens, int featRows) {
    ChatterboxTables::Voice v;
    v.condEmb = {2, 1024, std::vector<float>(2048)};
    v.promptTokens.assign(static_cast<std::size_t>(promptTokens), 1);
    v.promptFeat = {featRows, 80, std::vector<float>(static_cast<std::size_t>(featRows) * 80)};
    v.embedding.assign(192, 0.0f);
    return v;
}

ChatterboxTables::Table zeros(std::int64_t rows, std::int64_t cols) {
    return {rows, cols, std::vector<float>(static_cast<std::size_t>(rows * cols))};
}

}  // namespace

TEST(ChatterboxTables, ValidateChecksTablesThenVoice) {
    ChatterboxConstants::Dims dims;
    // Small sizes keep the tables cheap; the position tables below then need 8 and 16 rows to
    // match the prefill length and the context.
    dims.hiddenSize = 4;
    dims.prefillLength = 8;
    dims.maxContext = 16;
    ChatterboxTables t{zeros(2454, 4), zeros(8194, 4), zeros(8, 4), zeros(16, 4)};
    auto voice = voiceOf(150, 300);
    voice.condEmb = zeros(3, 4);
    ChatterboxTables::validate(t, voice, dims);  // 150 tokens, 300 rows: passes
    // Each prompt token goes with two feature rows, so 150 tokens need 300 and one extra row is
    // refused.
    auto longer = voiceOf(150, 301);
    longer.condEmb = zeros(3, 4);
    EXPECT_EQ(caught<ChatterboxError>([&] { ChatterboxTables::validate(t, longer, dims); }).detail(),
              "voice dimensions mismatch");
    auto shortSpeech = t;
    shortSpeech.speechEmb = zeros(8193, 4);
    // The voice passed here is the faulty one from above as well. Getting the table error shows
    // that tables are checked first.
    EXPECT_EQ(caught<ChatterboxError>([&] { ChatterboxTables::validate(shortSpeech, longer, dims); }).detail(),
              "tables dimensions mismatch");
    auto shortPos = t;
    // One row fewer than the context of 16, so the last position would have no embedding.
    shortPos.speechPos = zeros(15, 4);
    EXPECT_EQ(caught<ChatterboxError>([&] { ChatterboxTables::validate(shortPos, voice, dims); }).detail(),
              "tables dimensions mismatch");
    // 1200 rows keep the two-to-one ratio, so the refusal comes from the number of prompt tokens
    // itself.
    auto over = voiceOf(600, 1200);
    over.condEmb = zeros(3, 4);
    EXPECT_EQ(caught<ChatterboxError>([&] { ChatterboxTables::validate(t, over, dims); }).detail(),
              "voice dimensions mismatch");
}

TEST(ChatterboxTables, LoadsTablesAndVoiceFromFiles) {
    testsupport::TempDirectory dir;
    SafetensorsWriter tw;
    // One table is stored in half precision and the others in full, as the loader widens either
    // kind to float.
    tw.f16("text_emb", {3, 2}, {1, 2, 3, 4, 5, 6})
        .f32("speech_emb", {2, 2}, {1, 1, 2, 2})
        .f32("text_pos_emb", {1, 2}, {0, 1})
        .f32("speech_pos_emb", {1, 2}, {1, 0});
    const auto tables = ChatterboxTables::load(put(dir, tw.bytes(), "tables.safetensors"));
    EXPECT_EQ(tables.textEmb.rows, 3);
    EXPECT_EQ(tables.textEmb.values[5], 6.0f);
    EXPECT_EQ(tables.speechPos.values, (std::vector<float>{1, 0}));

    SafetensorsWriter vw;
    // The leading dimension of 1 is folded away: {1, 2, 2} must load as two rows of two values.
    vw.f32("t3_cond_emb", {1, 2, 2}, {1, 2, 3, 4})
        .f32("prompt_feat", {1, 2, 80}, std::vector<float>(160, 0.25f))
        .i32("prompt_token", {1}, {42})
        .f32("embedding", {1, 192}, std::vector<float>(192, 0.5f));
    const auto voice = ChatterboxTables::loadVoice(put(dir, vw.bytes(), "voice.safetensors"));
    EXPECT_EQ(voice.condEmb.rows, 2);
    EXPECT_EQ(voice.promptFeat.rows, 2);
    EXPECT_EQ(voice.promptTokens, (std::vector<std::int32_t>{42}));
    EXPECT_EQ(voice.embedding.size(), 192u);

    // This file also has no "embedding" tensor. The error still names the prompt tokens, so their
    // dtype is checked before the embedding is looked up.
    SafetensorsWriter floatTokens;
    floatTokens.f32("t3_cond_emb", {1, 2}, {1, 2})
        .f32("prompt_feat", {0, 80}, {})
        .f32("prompt_token", {1}, {1.0f});
    EXPECT_EQ(caught<ChatterboxError>([&] { ChatterboxTables::loadVoice(put(dir, floatTokens.bytes(), "v2.safetensors")); })
                  .detail(),
              "tensor 'prompt_token': expected I32, got F32");
}
