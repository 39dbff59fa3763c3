// NeuTTS constants, prompt layout, code extraction and speaker files.
#include <gtest/gtest.h>

#include "tests/support/ByteLevelBpeFiles.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/NeuTtsTestModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/NeuTts/NeuTtsConstants.hpp"
#include "zuruduve/TTS/NeuTts/NeuTtsPrompt.hpp"
#include "zuruduve/TTS/NeuTts/Tokenizer/NeuTtsBpeTokenizer.hpp"

using namespace zuruduve;
using testsupport::caught;
using testsupport::NeuTtsTestModels;
using PromptError = NeuTtsPrompt::PromptError;
using Ids = std::vector<std::int64_t>;

namespace {

// The tokenizer is built in the constructor body, after the file exists, which is why it sits
// behind a pointer. Because dir is declared first, it is destroyed after the tokenizer.
struct Tokenizer {
    testsupport::TempDirectory dir;
    std::unique_ptr<NeuTtsBpeTokenizer> t;
    explicit Tokenizer(const std::string& json = NeuTtsTestModels::tokenizerJson()) {
        testsupport::writeFile(dir / "tokenizer.json", json);
        t = std::make_unique<NeuTtsBpeTokenizer>(dir / "tokenizer.json");
    }
};

// The codes repeat 0 to 6, so they are valid for any count. The count alone sets how long the
// prompt gets, which the window test relies on.
NeuTtsPrompt::SpeakerReference reference(std::size_t codes, const std::string& text = "Hi.") {
    NeuTtsPrompt::SpeakerReference r;
    for (std::size_t i = 0; i < codes; ++i) r.codes.push_back(static_cast<std::int64_t>(i % 7));
    r.text = text;
    return r;
}

// Joins marker ids and encoded text in the given order, so expected prompts can be written in the
// layout they describe.
Ids concat(std::initializer_list<Ids> parts) {
    Ids out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

// The messages list the accepted names, so adding a speaker or an emotion changes the texts
// expected here. Names are matched with their case: "Emily" is unknown although "emily" exists.
TEST(NeuTtsConstants, ValuesAndLayerSize) {
    EXPECT_EQ(NeuTtsConstants::dims().layerElements(1), 1'048'576);
    EXPECT_EQ(NeuTtsConstants::speakers().front(), "emily");
    EXPECT_EQ(NeuTtsConstants::emotions().size(), 7u);
    EXPECT_STREQ(PromptError::unknownEmotion("calm").what(),
                 "Unknown emotion 'calm'. Available: angry, disgusted, fearful, happy, neutral, sad, surprised");
    EXPECT_STREQ(PromptError::unknownSpeaker("Emily").what(),
                 "Unknown speaker 'Emily'. Available: emily, paul, sophie, steven");
    EXPECT_STREQ(PromptError::promptTooLong(769, 768).what(),
                 "Prompt is 769 tokens; prefill window is 768. Use shorter text.");
    EXPECT_STREQ(PromptError::missingSpecialToken("<|x|>").what(), "Special token <|x|> missing from tokenizer vocabulary");
}

// Neutral speech encodes the reference text and the new text as one string joined by a space. Any
// other emotion would have its tag between the two, as happy does here with 213, and then both
// texts are encoded separately without that space. The speech codes come last, each shifted by the
// id of the first speech token: codes 0 and 1 become speech0 and speech0 + 1.
TEST(NeuTtsPrompt, NeutralAndEmotionLayouts) {
    const Tokenizer tk;
    const auto& t = *tk.t;
    const auto r = reference(2);
    const Ids neutral = NeuTtsPrompt::buildIds(t, "Go", r, "neutral");
    const Ids s0 = {NeuTtsTestModels::speech0, NeuTtsTestModels::speech0 + 1};
    EXPECT_EQ(neutral, concat({{200}, t.encode("Hi. Go"), {201, 202}, s0}));
    const Ids happy = NeuTtsPrompt::buildIds(t, "Go", r, "happy");
    EXPECT_EQ(happy, concat({{200}, t.encode("Hi."), {213}, t.encode("Go"), {201, 202}, s0}));
    // An emotion is refused by its exact spelling, and the error keeps the name as it was given.
    EXPECT_EQ(caught<PromptError>([&] { NeuTtsPrompt::buildIds(t, "Go", r, "Happy"); }),
              PromptError::unknownEmotion("Happy"));
    // No codes: the prompt ends with the speech-start marker.
    EXPECT_EQ(NeuTtsPrompt::buildIds(t, "Go", reference(0), "neutral").back(), 202);
}

// Fullwidth letters become plain ones and curly quotes become straight ones. The second check
// shows that buildIds cleans the text itself, so callers can pass it as it is.
TEST(NeuTtsPrompt, TextCleanUp) {
    const Tokenizer tk;
    const auto& t = *tk.t;
    EXPECT_EQ(NeuTtsPrompt::cleanText("\uFF27\uFF4F \u2018it\u2019s\u2019 \u201Cq\u201D"), "Go 'it's' \"q\"");
    EXPECT_EQ(NeuTtsPrompt::buildIds(t, "\uFF27\uFF4F", reference(1), "neutral"),
              NeuTtsPrompt::buildIds(t, "Go", reference(1), "neutral"));
}

TEST(NeuTtsPrompt, WindowOf768) {
    const Tokenizer tk;
    const auto& t = *tk.t;
    // Size of the prompt without codes. Each code adds exactly one token, so 768 - fixed codes
    // fill the window to the last place and one more gives 769.
    const std::size_t fixed = NeuTtsPrompt::buildIds(t, "Go", reference(0), "neutral").size();
    EXPECT_EQ(NeuTtsPrompt::buildIds(t, "Go", reference(768 - fixed), "neutral").size(), 768u);
    EXPECT_EQ(caught<PromptError>([&] { NeuTtsPrompt::buildIds(t, "Go", reference(769 - fixed), "neutral"); }),
              PromptError::promptTooLong(769, 768));
    // A code outside the codebook is refused rather than shifted out of range.
    auto bad = reference(1);
    bad.codes[0] = 65536;
    EXPECT_EQ(caught<PromptError>([&] { NeuTtsPrompt::buildIds(t, "Go", bad, "neutral"); }).kind(),
              PromptError::Kind::invalidReference);
}

// Ids are turned back into codes by subtracting speech0, so speech0 + 7 becomes 7. The end token
// and the ordinary id 5 are skipped without an error, and the order of the rest is kept.
TEST(NeuTtsPrompt, ExtractCodesAndMissingSpecials) {
    const Tokenizer tk;
    const auto s0 = NeuTtsTestModels::speech0;
    EXPECT_EQ(NeuTtsPrompt::extractCodes(*tk.t, {s0, s0 + 7, NeuTtsTestModels::endToken, 5}), (Ids{0, 7}));
    EXPECT_TRUE(NeuTtsPrompt::extractCodes(*tk.t, {}).empty());

    testsupport::ByteLevelBpeFiles plain;
    plain.vocab = {{"a", 1}};
    const Tokenizer bare(plain.tokenizerJson());
    // The first speech token is the base for the subtraction, so a vocabulary without it is an
    // error and not an empty result.
    EXPECT_EQ(caught<PromptError>([&] { NeuTtsPrompt::extractCodes(*bare.t, {1}); }),
              PromptError::missingSpecialToken("<|speech_0|>"));
    // The tag for an emotion is its name in capitals between the markers.
    EXPECT_EQ(caught<PromptError>([&] { NeuTtsPrompt::buildIds(*bare.t, "a", reference(0), "sad"); }),
              PromptError::missingSpecialToken("<|SAD|>"));
}

// Unknown keys are ignored, and a decoded reference survives encoding and decoding again.
TEST(NeuTtsPrompt, SpeakerReferenceFiles) {
    const auto r = NeuTtsPrompt::SpeakerReference::decode(R"({"text":"Hello","codes":[3,1,2],"extra":1})");
    EXPECT_EQ(r.codes, (Ids{3, 1, 2}));
    EXPECT_EQ(r.text, "Hello");
    EXPECT_EQ(NeuTtsPrompt::SpeakerReference::decode(r.encode()), r);
    // Both keys are required and codes must be whole numbers, so 1.5 is refused and not cut down
    // to 1. Only the fact of an exception is checked, since broken JSON and a wrong structure need
    // not throw the same type.
    for (const char* bad : {R"({"text":"x"})", R"({"codes":[1]})", R"({"codes":[1.5],"text":"x"})", "[]", "{"})
        EXPECT_ANY_THROW(NeuTtsPrompt::SpeakerReference::decode(bad)) << bad;
}
