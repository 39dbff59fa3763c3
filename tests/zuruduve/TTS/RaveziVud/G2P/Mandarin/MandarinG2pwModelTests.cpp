// The g2pW disambiguator on the tiny polyphone model: which targets are
// decided, the choice among a character's candidates, the errors and the
// reading of the model's output.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/Caught.hpp"
#include "tests/support/G2pwTestModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinG2pwModel.hpp"

using namespace zuruduve;
using testsupport::caught;

namespace {

constexpr const char* hang = "\u310F\u3124\u02CA";
constexpr const char* xing = "\u3112\u3127\u3125\u02CA";
constexpr const char* zhang = "\u3113\u3124\u02C7";
constexpr const char* chang = "\u3114\u3124\u02CA";

MandarinBertTokenizer sampleTokenizer() {
    MandarinBertTokenizer::Vocab vocab;
    std::int32_t id = 0;
    std::string text = testsupport::sampleG2pwVocab();
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        vocab.emplace(text.substr(start, end - start), id++);
    return MandarinBertTokenizer(std::move(vocab));
}

struct G2pwTest : ::testing::Test {
    testsupport::TempDirectory dir;
    MandarinG2pwModel make(const testsupport::G2pwModelSpec& spec, int maxLength = 512) {
        return MandarinG2pwModel(ml::MLModel::load(spec.write(dir / "g2pw.mlmodelc")), sampleTokenizer(),
                                 MandarinPolyphoneCatalog(testsupport::samplePolyphonicChars()), maxLength);
    }
    static std::vector<std::string> chars(const std::string& utf8) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < utf8.size(); i += 3) out.push_back(utf8.substr(i, 3));  // 3-byte Han only
        return out;
    }
};

}  // namespace

TEST_F(G2pwTest, TheNeighbourDecidesAmongTheCharactersCandidatesOnly) {
    auto g2pw = make(testsupport::sampleG2pwModel());
    const auto s = chars("行长好人行");
    // 0: 行 before 长 -> háng; 1: 长 before 好 -> zhǎng; 4: 行 at the end -> xíng;
    // 2 and 3 are no polyphones; 9 and beyond lie outside.
    const auto got = g2pw.disambiguate(s, {0, 1, 2, 3, 4, 9, 4});
    EXPECT_EQ(got, (std::map<std::size_t, std::string>{{0, hang}, {1, zhang}, {4, xing}}));
    EXPECT_TRUE(g2pw.disambiguate(s, {}).empty());
}

TEST_F(G2pwTest, TiesNaNAndMissingScoresKeepTheEarlierCandidate) {
    auto spec = testsupport::G2pwModelSpec::zeros(8, 4);
    auto tie = make(spec);
    EXPECT_EQ(tie.disambiguate(chars("行长"), {0, 1}), (std::map<std::size_t, std::string>{{0, xing}, {1, chang}}));
    // A NaN score never wins; a high score outside the candidates is ignored.
    spec.setTarget(5, 3, std::numeric_limits<float>::quiet_NaN());
    spec.setTarget(5, 2, -1.0f);
    spec.setTarget(5, 0, 100.0f);
    EXPECT_EQ(make(spec).disambiguate(chars("长"), {0}), (std::map<std::size_t, std::string>{{0, zhang}}));
    // Fewer scores than labels: no candidate has a score, the first stands.
    auto narrow = testsupport::G2pwModelSpec::zeros(8, 1);
    EXPECT_EQ(make(narrow).disambiguate(chars("长"), {0}), (std::map<std::size_t, std::string>{{0, chang}}));
}

TEST_F(G2pwTest, CharactersBeyondTheEncodedLengthAreLeftOut) {
    auto spec = testsupport::sampleG2pwModel();
    spec.length = 512;
    auto g2pw = make(spec);
    std::vector<std::string> sentence(600, "\u884C");
    const auto got = g2pw.disambiguate(sentence, {0, 509, 510, 599});
    EXPECT_EQ(got.size(), 2u);
    EXPECT_TRUE(got.count(0) && got.count(509));
}

TEST_F(G2pwTest, ErrorsAndTheirTexts) {
    auto spec = testsupport::sampleG2pwModel();
    spec.logitsName = "scores";
    auto missing = make(spec);
    EXPECT_TRUE(missing.disambiguate(chars("行"), {}).empty());  // no target, no run
    const auto e = caught<MandarinG2pwModel::InferenceError>([&] { missing.disambiguate(chars("人行"), {1}); });
    EXPECT_EQ(e.kind(), MandarinG2pwModel::InferenceError::Kind::missingOutput);
    EXPECT_STREQ(e.what(), "g2pW model output 'logits' is missing");
    const auto m = caught<MandarinG2pwModel::InferenceError>(
        [] { MandarinG2pwModel::makeInt32Array({1, 2, 3}, {1, 512}); });
    EXPECT_STREQ(m.what(), "g2pW shape mismatch: expected 512 elements for shape [1, 512], got 3");
    // A model fed sequences of another length fails in the runtime, unchanged.
    auto shorter = make(testsupport::sampleG2pwModel(), 64);
    EXPECT_THROW(shorter.disambiguate(chars("行"), {0}), ml::MLModelError);
}

TEST_F(G2pwTest, Float16LogitsAndFlatten) {
    auto spec = testsupport::sampleG2pwModel();
    spec.logitsType = "fp16";
    EXPECT_EQ(make(spec).disambiguate(chars("行长好"), {0, 1}),
              (std::map<std::size_t, std::string>{{0, hang}, {1, zhang}}));
    for (const auto type : {ml::MLMultiArrayDataType::Float32, ml::MLMultiArrayDataType::Float64,
                            ml::MLMultiArrayDataType::Float16, ml::MLMultiArrayDataType::Int32}) {
        ml::MLMultiArray a({2, 2}, type);
        for (int i = 0; i < 4; ++i) a.setValue(i, i == 3 ? -2.5 : i * 2.0);
        const auto flat = MandarinG2pwModel::flatten(a);
        const float last = type == ml::MLMultiArrayDataType::Int32 ? static_cast<float>(a[3]) : -2.5f;
        EXPECT_EQ(flat, (std::vector<float>{0, 2, 4, last}));
    }
}
