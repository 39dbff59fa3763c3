/*
 * Checks the voice pack type: 130560 floats seen as 510 rows of 256, read from little-endian
 * binary or from JSON and cut into style vectors by phoneme count. The helpers build one known
 * array and encode it independently as bytes and as JSON, so each reader is compared with an
 * outside encoding and not just with the matching writer. The remaining tests feed wrong sizes and
 * damaged rows and compare the exact reason text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "tests/support/Caught.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudVoicePack.hpp"

using namespace zuruduve;
using testsupport::caught;
using testsupport::TempDirectory;
using testsupport::writeFile;

namespace {

// Value i is i / 1000 + row marker, distinct everywhere.
std::vector<float> pattern() {
    std::vector<float> v(RaveziVudVoicePack::elementCount);
    // Values rise in steps of 0.25 from -1000 to 31639.75 at index 130559. A float holds each of
    // them exactly, so the comparisons after a round trip can use == without a tolerance.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i) * 0.25f - 1000.0f;
    return v;
}

// Shifting the bits out low byte first gives the same bytes on any host. 1.0f has the bits
// 0x3f800000 and becomes 00 00 80 3f.
std::string littleEndianBytes(const std::vector<float>& values) {
    std::string out;
    for (float f : values) {
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((bits >> (8 * k)) & 0xff));
    }
    return out;
}

nlohmann::json jsonPack(const std::vector<float>& values) {
    nlohmann::json doc = nlohmann::json::object();
    for (int k = 1; k <= 510; ++k) {
        nlohmann::json row = nlohmann::json::array();
        // Keys count from 1 but the array from 0, hence k - 1: row "2" takes values 256 to 511.
        for (int c = 0; c < 256; ++c) row.push_back(values[static_cast<std::size_t>((k - 1) * 256 + c)]);
        doc[std::to_string(k)] = row;
    }
    return doc;
}

}  // namespace

TEST(RaveziVudVoicePackTests, BinaryRoundTrip) {
    TempDirectory dir;
    const auto values = pattern();
    writeFile(dir / "af_x.bin", littleEndianBytes(values));
    const auto pack = RaveziVudVoicePack::load(dir / "af_x.bin");
    EXPECT_EQ(pack.storage(), values);
    const std::string bytes = pack.binaryData();
    EXPECT_EQ(bytes.size(), 522240u);
    EXPECT_EQ(bytes, littleEndianBytes(values));
    writeFile(dir / "again.bin", bytes);
    EXPECT_EQ(RaveziVudVoicePack::load(dir / "again.bin"), pack);
}

TEST(RaveziVudVoicePackTests, BinarySizeChecks) {
    TempDirectory dir;
    struct Row {
        std::size_t bytes;
        const char* reason;
    };
    // The multiple-of-4 check comes before the element count, so 6 bytes reports the file size.
    // Zero is a multiple of 4 and falls through to the count. The other two are one float short
    // (522236 / 4 = 130559) and one too many (522244 / 4 = 130561).
    const Row rows[] = {
        {522236, "expected 130560 fp32 elements, got 130559"},
        {6, "file size 6 is not a multiple of sizeof(Float)=4"},
        {0, "expected 130560 fp32 elements, got 0"},
        {522244, "expected 130560 fp32 elements, got 130561"},
    };
    for (const Row& r : rows) {
        writeFile(dir / "v.bin", std::string(r.bytes, '\0'));
        const auto e = caught<RaveziVudError>([&] { RaveziVudVoicePack::load(dir / "v.bin"); });
        EXPECT_EQ(e.kind(), RaveziVudError::Kind::invalidVoicePack);
        EXPECT_EQ(e.reason(), r.reason);
    }
    const auto missing = caught<RaveziVudError>([&] { RaveziVudVoicePack::load(dir / "none.bin"); });
    EXPECT_EQ(missing.kind(), RaveziVudError::Kind::voicePackMissing);
    EXPECT_EQ(missing.path(), dir / "none.bin");
    // Building a pack straight from a vector applies the same count check, so a pack of the wrong
    // size cannot be made that way either.
    EXPECT_EQ(caught<RaveziVudError>([&] { RaveziVudVoicePack(std::vector<float>(3)); }).reason(),
              "expected 130560 fp32 elements, got 3");
}

TEST(RaveziVudVoicePackTests, SlicePicksTheRowByPhonemeCount) {
    const RaveziVudVoicePack pack(pattern());
    struct Row {
        std::int64_t length;
        std::size_t row;
    };
    // The row is the length clamped to 1..510, minus one. Length 2 picks row 1, whose floats 256
    // to 383 are styleTimbre and 384 to 511 are styleS. Zero and negative lengths share row 0, and
    // anything above 510 uses row 509.
    for (const Row& r : {Row{0, 0}, Row{1, 0}, Row{2, 1}, Row{-5, 0}, Row{509, 508}, Row{510, 509}, Row{10000, 509}}) {
        const auto s = pack.slice(r.length);
        ASSERT_EQ(s.styleS.size(), 128u);
        ASSERT_EQ(s.styleTimbre.size(), 128u);
        const float* base = pack.storage().data() + r.row * 256;
        EXPECT_EQ(s.styleTimbre, std::vector<float>(base, base + 128)) << r.length;
        EXPECT_EQ(s.styleS, std::vector<float>(base + 128, base + 256)) << r.length;
    }
}

TEST(RaveziVudVoicePackTests, JsonPackConvertsToTheSameBinary) {
    const auto values = pattern();
    auto doc = jsonPack(values);
    // Only keys "1" to "510" are read. The neighbours on both sides hold unusable values, so
    // looking at either would make the load fail.
    doc["0"] = nlohmann::json::array({1, 2});
    doc["511"] = "ignored";
    const auto pack = RaveziVudVoicePack::loadFromJSON(doc.dump());
    EXPECT_EQ(pack.storage(), values);
    EXPECT_EQ(pack.binaryData(), littleEndianBytes(values));
}

TEST(RaveziVudVoicePackTests, JsonPackFailuresNameTheRow) {
    const auto values = pattern();
    {
        auto doc = jsonPack(values);
        doc.erase("510");
        EXPECT_EQ(caught<RaveziVudError>([&] { RaveziVudVoicePack::loadFromJSON(doc.dump()); }).reason(),
                  "JSON voice pack row 510 missing or not 256 numbers");
    }
    {
        auto doc = jsonPack(values);
        // Removing the last number leaves 255, and a short row is reported in the same words as a
        // missing one.
        doc["7"].erase(doc["7"].size() - 1);
        EXPECT_EQ(caught<RaveziVudError>([&] { RaveziVudVoicePack::loadFromJSON(doc.dump()); }).reason(),
                  "JSON voice pack row 7 missing or not 256 numbers");
    }
    {
        auto doc = jsonPack(values);
        // A number written as a string is refused, not converted.
        doc["3"][10] = "0.5";
        EXPECT_EQ(caught<RaveziVudError>([&] { RaveziVudVoicePack::loadFromJSON(doc.dump()); }).reason(),
                  "JSON voice pack row 3 missing or not 256 numbers");
    }
    EXPECT_EQ(caught<RaveziVudError>([&] { RaveziVudVoicePack::loadFromJSON("[]"); }).reason(), "JSON voice pack is not an object");
    // Text that is not JSON at all raises the parser's own exception, so callers cannot rely on
    // catching RaveziVudError alone.
    EXPECT_THROW(RaveziVudVoicePack::loadFromJSON("{"), nlohmann::json::parse_error);
}
