// Japanese voices end to end on the tiny stages served by the fake hub: the
// dictionary files fetched from "ANE-ja/assets/", half-width folding, the
// real front end, and the phonemes' ids through the seven stages.
#include <gtest/gtest.h>

#include "RaveziVudSynthesisFixture.hpp"
#include "tests/support/MecabDictionaryWriter.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudLanguageFrontends.hpp"

using namespace zuruduve;
using kokorotest::SynthesisTest;
namespace fs = std::filesystem;

namespace {

struct JapaneseTest : SynthesisTest {
    void SetUp() override {
        SynthesisTest::SetUp();
        RaveziVudLanguageFrontends::install({});  // the built-in front ends
    }
    void serveDictionary() {
        for (const auto& [name, bytes] : testsupport::mecabDictionaryFiles(testsupport::japaneseFixtureDictionary()))
            hub.addFile(kokorotest::kRepo, "ANE-ja/assets/" + name, bytes);
    }
};

}  // namespace

TEST_F(JapaneseTest, TextWithKanaACompoundAndANumberIsSpoken) {
    testsupport::RaveziVudStageOptions o;
    o.durations[idOf("\u02d0")] = 5;
    o.durations[idOf("\u00e7")] = 3;
    serveAll(o, {}, "ANE-ja");
    serveDictionary();
    auto ja = manager(RaveziVudVariant::japanese);
    const std::string text = "東京で散歩、3匹のﾈｺです。";

    const auto fe = ja->resolveFrontend(text);
    EXPECT_EQ(fe.normalizedText, std::optional<std::string>("東京で散歩、3匹のネコです。"));
    // 散歩 is one word of the list, so its ん reads m before the p.
    EXPECT_EQ(fe.phonemes, "to\u02d0k\u02b2o\u02d0 de sampo, sa\u0274 \u00e7ik\u02b2i no neko des\u0268.");
    EXPECT_TRUE(logs.contains("Loaded Japanese G2P (MeCab + Cutlet)", "RaveziVudModelStore"));
    EXPECT_TRUE(fs::exists(models / "kokoro-82m-coreml" / "ANE-ja" / "g2p" / "matrix.bin"));

    const auto r = ja->synthesizeDetailed(text);
    expectSpokenFrom(r, fe);
    expectSpoken(r, "\u02d0", 5);
    expectSpoken(r, "\u00e7", 3);
}

TEST_F(JapaneseTest, PhonemeStringsPassAndEmptyReadingsFail) {
    serveAll({}, {}, "ANE-ja");
    serveDictionary();
    auto ja = manager(RaveziVudVariant::japanese);
    const auto fe = ja->resolveFrontend("ko\u0272\u0272i\u02a8i\u03b2a");
    EXPECT_FALSE(fe.normalizedText.has_value());
    EXPECT_EQ(fe.phonemes, "ko\u0272\u0272i\u02a8i\u03b2a");
    EXPECT_EQ(ja->phonemes("こんにちは"), "ko\u0272\u0272i\u02a8i\u03b2a");
    EXPECT_STREQ(testsupport::caught<RaveziVudError>([&] { ja->resolveFrontend(" 漢 "); }).what(),
                 "RaveziVud input processing failed: Japanese G2P produced no phonemes for ' 漢 '.");
}
