// Canary: windows, stream merging, the readers and the whole path
// (preprocessor, encoder, greedy decoder, projection) on tiny models.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>

#include "platform/accel/Half.hpp"
#include "tests/support/AsrFailure.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/CanaryTestModels.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ASR/Canary/CanaryManager.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"

using namespace zuruduve;
using testsupport::CanaryModelWriter;
namespace fs = std::filesystem;

namespace {

const auto failure = testsupport::processingFailure;

// The last id, 13, is what the decoder sees before its first token, so the keys of the planted
// transitions below start from 13.
std::vector<std::int32_t> englishPrompt() {
    const auto& p = CanaryConfig::promptEnTranscribePnc;
    return {p.begin(), p.end()};
}

// Spells tokens the way the test vocabulary does, so {2, 4, 300} becomes "t2 t4 t300" and an empty
// list the empty string.
std::string words(const std::vector<int>& tokens) {
    std::string s;
    for (int t : tokens) s += (s.empty() ? "t" : " t") + std::to_string(t);
    return s;
}

// Both ends are included: range(100, 109) has ten tokens. A first above last gives an empty list.
std::vector<int> range(int first, int last) {
    std::vector<int> r;
    for (int t = first; t <= last; ++t) r.push_back(t);
    return r;
}

// Samples t0 ... t0 + 187 carry 1/16384 each, so the decoder's marker counts
// the valid encoder frames of the window that starts at t0.
void countFrames(std::vector<float>& audio, std::size_t t0) {
    // 1/16384 is a power of two, so adding up to 188 of them is exact in float and the count comes
    // out whole. The second bound keeps a short clip from being written past its end.
    for (std::size_t t = t0; t < t0 + 188 && t < audio.size(); ++t) audio[t] = 1.0f / 16384.0f;
}

struct CanaryFolderTest : ::testing::Test {
    testsupport::TempDirectory dir{"canary-models"};
    testsupport::LogCapture logs;

    // Each call writes the models into a folder of its own, so one test can hold several managers
    // side by side. The files are written at once, and later changes to the writer do not reach a
    // manager already made.
    CanaryManager manager(const CanaryModelWriter& writer, std::vector<std::int32_t> prompt = englishPrompt()) {
        const fs::path folder = dir / std::to_string(counter++);
        writer.writeAll(folder);
        return CanaryManager(CanaryModels::load(folder), std::move(prompt));
    }
    int counter = 0;
};

}  // namespace

TEST(CanaryConfigTest, Constants) {
    EXPECT_EQ(CanaryConfig::maxSamples - CanaryConfig::chunkOverlapSamples, 192000);
    EXPECT_EQ(CanaryConfig::chunkOverlapSeconds * CanaryConfig::sampleRate, CanaryConfig::chunkOverlapSamples);
    // Later tests count on these ten ids: a decoder of 128 positions leaves room for 118 tokens,
    // one of 16 for 6.
    EXPECT_EQ(englishPrompt(), (std::vector<std::int32_t>{16053, 7, 4, 16, 64, 64, 5, 9, 11, 13}));
    EXPECT_EQ(CanaryConfig::eosId, 3);
    EXPECT_EQ(CanaryConfig::vocabSize, 16384);
}

TEST(CanaryWindowsTest, FifteenSecondWindowsTwelveSecondsApart) {
    using R = std::vector<std::pair<std::size_t, std::size_t>>;
    // Even no audio gives one window, an empty one, so the transcription path always has something
    // to run on.
    EXPECT_EQ(CanaryManager::windowRanges(0), (R{{0, 0}}));
    EXPECT_EQ(CanaryManager::windowRanges(240000), (R{{0, 240000}}));
    EXPECT_EQ(CanaryManager::windowRanges(240001), (R{{0, 240000}, {192000, 240001}}));
    // The second window ends exactly at the last sample, so none starts at 384000. A further
    // window opens only when the one before it stops short of the end, and the last is cut to the
    // audio: 116000 samples for 500000.
    EXPECT_EQ(CanaryManager::windowRanges(432000), (R{{0, 240000}, {192000, 432000}}));
    EXPECT_EQ(CanaryManager::windowRanges(500000), (R{{0, 240000}, {192000, 432000}, {384000, 500000}}));
}

TEST(CanaryMergeTest, JoinsAtTheLongestCommonRun) {
    struct Case {
        std::vector<int> prefix, suffix, expected;
    };
    // The prefix is kept whole and the suffix loses everything up to the end of the shared run. In
    // the third case the run 1 2 3 4 is followed by 8 in the prefix, which stays, and only 5 is
    // added. A run of three is below the minimum of 4, so the first case appends the whole suffix.
    const std::vector<Case> cases = {
        {{1, 2, 3, 4, 5}, {3, 4, 5, 6, 7}, {1, 2, 3, 4, 5, 3, 4, 5, 6, 7}},
        {{1, 2, 3, 4, 5, 6}, {3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {{9, 1, 2, 3, 4, 8}, {1, 2, 3, 4, 5}, {9, 1, 2, 3, 4, 8, 5}},
        {{}, {4, 5}, {4, 5}},
        {{4, 5}, {}, {4, 5}},
        {{}, {}, {}},
        // Of two equally long runs the first found (earliest in the prefix) wins.
        {{1, 2, 3, 4, 7, 1, 2, 3, 4}, {1, 2, 3, 4, 9, 1, 2, 3, 4, 6}, {1, 2, 3, 4, 7, 1, 2, 3, 4, 9, 1, 2, 3, 4, 6}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CanaryManager::mergeTokenStreams(c.prefix, c.suffix, 32, 4), c.expected) << ::testing::PrintToString(c.prefix);
    // Only the last `windowTokens` of the prefix and the first of the suffix are compared.
    std::vector<int> longPrefix = range(1, 40);
    // The last 32 of 40 tokens are 9 to 40, which share only 9 and 10 with the suffix. That is too
    // short a run, so all eight are appended: 48. Compared with the whole prefix, 3 to 10 would
    // have matched and added nothing.
    EXPECT_EQ(CanaryManager::mergeTokenStreams(longPrefix, range(3, 10), 32, 4).size(), 48u);
    EXPECT_EQ(CanaryManager::mergeTokenStreams(longPrefix, range(30, 45), 32, 4), range(1, 45));
}

TEST(CanaryDetokenizeTest, PiecesSpacesAndSpecialTokens) {
    const auto tokenizer = Tokenizer::fromJson(
        R"({"1": "\u2581Hello", "2": "\u2581world", "3": "<|endoftext|>", "4": "<|a|b|>", "5": "!", "6": "\u2581", "7": "\t", "8": "\n"})",
        "test");
    struct Case {
        std::vector<int> tokens;
        std::string text;
    };
    // An unknown id such as 99 is skipped, and <|endoftext|> is dropped, but <|a|b|> stays because
    // of the bar inside it. Blanks inside the text are kept, so two lone word marks before "world"
    // give three spaces. Spaces and tabs go from the front; at the end spaces go but a newline
    // stays.
    const std::vector<Case> cases = {
        {{1, 2}, "Hello world"},
        {{3, 1, 3, 2, 5, 3}, "Hello world!"},
        {{1, 99, 2}, "Hello world"},
        {{4, 1}, "<|a|b|> Hello"},
        {{6, 6, 1, 6, 6, 2, 6}, "Hello   world"},
        {{3, 6, 1, 3}, "Hello"},
        {{7, 1, 8}, "Hello\n"},
        {{}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CanaryManager::detokenize(c.tokens, tokenizer), c.text) << ::testing::PrintToString(c.tokens);
}

TEST(CanaryReadersTest, HalfFloatsByTheFullRules) {
    ml::MLMultiArray a({6}, ml::MLMultiArrayDataType::Float16);
    // The smallest and largest subnormals, both infinities, a NaN and negative zero. They are
    // copied in as raw bits, so no float conversion on the way in can alter them.
    const std::vector<std::uint16_t> bits = {0x0001, 0x03FF, 0x7C00, 0xFC00, 0x7E00, 0x8000};
    std::copy(bits.begin(), bits.end(), static_cast<std::uint16_t*>(a.dataPointer()));
    const auto read = CanaryManager::floatReader(a);
    EXPECT_EQ(read(0), std::ldexp(1.0f, -24));
    EXPECT_EQ(read(1), std::ldexp(1023.0f, -24));
    EXPECT_EQ(read(2), std::numeric_limits<float>::infinity());
    EXPECT_EQ(read(3), -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(read(4)));
    // Negative zero compares equal to 0.0f, so the sign has to be checked separately.
    EXPECT_TRUE(read(5) == 0.0f && std::signbit(read(5)));

    ml::MLMultiArray ints({2}, ml::MLMultiArrayDataType::Int32);
    ints.setValue(1, -7);
    EXPECT_EQ(CanaryManager::floatReader(ints)(1), -7.0f);
    ml::MLMultiArray doubles({1}, ml::MLMultiArrayDataType::Float64);
    doubles.setValue(0, 2.5);
    EXPECT_EQ(CanaryManager::floatReader(doubles)(0), 2.5f);
}

TEST(CanaryReadersTest, ArgmaxTakesTheFirstStrictMaximum) {
    const auto argmax = [](const std::vector<float>& v) {
        ml::MLMultiArray a({1, static_cast<std::int64_t>(v.size())}, ml::MLMultiArrayDataType::Float32);
        a.setFloats(v.data(), v.size());
        return CanaryManager::argmax(a);
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // A later value must be strictly greater to win, so the first of two equal ones stays. NaN
    // never compares greater and is passed over, even in front: had the scan started from the
    // first value, {nan, 1, nan, 3} would give 0. When nothing wins, the answer is 0.
    EXPECT_EQ(argmax({1, 5, 5, 2}), 1);
    EXPECT_EQ(argmax({nan, 1, nan, 3}), 3);
    EXPECT_EQ(argmax({nan, nan}), 0);
    EXPECT_EQ(argmax({-inf, -inf, -inf}), 0);
    EXPECT_EQ(argmax({-inf, -std::numeric_limits<float>::max(), -1e30f}), 2);
    EXPECT_EQ(argmax({-1, inf, inf}), 1);
    // Half-precision logits, through the reader.
    ml::MLMultiArray h({3}, ml::MLMultiArrayDataType::Float16);
    auto* p = static_cast<std::uint16_t*>(h.dataPointer());
    p[0] = platform::accel::floatToHalf(1.0f);
    p[1] = platform::accel::floatToHalf(4.0f);
    p[2] = platform::accel::floatToHalf(4.0f);
    EXPECT_EQ(CanaryManager::argmax(h), 1);
    // A strided view is scanned in its own element order.
    ml::MLMultiArray base({2, 4}, ml::MLMultiArrayDataType::Float32);
    const std::vector<float> values = {0, 9, 0, 0, 0, 0, 0, 7};
    base.setFloats(values.data(), values.size());
    // Offset 0 with strides 4 and 2 reads positions 0, 2, 4 and 6, all zero, so the answer is 0; a
    // packed scan would meet the 9 and say 1. Offset 1 reads 9, 0, 0, 7, and offset 3 reads 0, 7.
    // The result is an index into the view, not into the base.
    EXPECT_EQ(CanaryManager::argmax(ml::MLMultiArray::view(base, 0, {2, 2}, {4, 2})), 0);
    EXPECT_EQ(CanaryManager::argmax(ml::MLMultiArray::view(base, 1, {2, 2}, {4, 2})), 0);
    EXPECT_EQ(CanaryManager::argmax(ml::MLMultiArray::view(base, 3, {2}, {4})), 1);
}

TEST_F(CanaryFolderTest, TranscribesALongClipInMergedWindows) {
    CanaryModelWriter writer;
    writer.chain(1, range(100, 109));
    writer.chain(2, range(106, 115));  // four tokens of overlap: joined
    writer.chain(3, range(114, 120));  // two: appended whole
    auto canary = manager(writer);
    std::vector<float> audio(500000, 0.0f);
    // The value at a window's first sample picks the chain it decodes. Sample 192000 also lies
    // inside the first window, and 384000 inside the second, but there they are not at the start
    // and do not change the choice.
    audio[0] = 1.0f;
    audio[192000] = 2.0f;
    audio[384000] = 3.0f;
    std::vector<int> expected = range(100, 115);
    for (int t : range(114, 120)) expected.push_back(t);
    EXPECT_EQ(canary.transcribe(audio), words(expected));
    // One window alone.
    EXPECT_EQ(canary.transcribe(std::span<const float>(audio).first(240000)), words(range(100, 109)));
    EXPECT_FALSE(logs.contains("truncating"));

    // From a file.
    const auto file = dir / "clip.wav";
    // One sample more than a window, so the file decodes as the first two chains, joined. Float
    // samples matter because 2.0 lies outside the range that integer PCM can hold.
    testsupport::writeAudioFile(
        file, 16000, 1, 240001, [&](std::int64_t i, int) { return audio[static_cast<std::size_t>(i)]; },
        testsupport::AudioFileType::wavFloat());
    EXPECT_EQ(canary.transcribe(file), words(range(100, 115)));
    EXPECT_ANY_THROW(canary.transcribe(dir / "missing.wav"));
}

TEST_F(CanaryFolderTest, ValidFramesFollowTheEncoderLength) {
    CanaryModelWriter writer;
    // The marker counts valid frames: key 13 + count.
    writer.next[{0, 13 + 38}] = 600;
    writer.next[{0, 13 + 188}] = 601;
    writer.next[{0, 13 + 1}] = 602;
    // Reached when no frame carries a mark: a silent window still has a valid frame, but it adds
    // nothing to 13.
    writer.next[{0, 13}] = 603;
    std::vector<float> clip(48000, 0.0f);
    countFrames(clip, 0);
    EXPECT_EQ(manager(writer).transcribe(clip), "t600");  // ceil(48000 / 1280) = 38 frames
    CanaryModelWriter noLength = writer;
    // Without a length output every one of the 188 frames counts as valid, so the key is 13 + 188
    // and the token 601.
    noLength.encoderLengthOutput = false;
    EXPECT_EQ(manager(noLength).transcribe(clip), "t601");
    CanaryModelWriter zero = writer;
    zero.encoderLengthConstant = 0;
    EXPECT_EQ(manager(zero).transcribe(clip), "t602");  // the first frame stays valid
    CanaryModelWriter half = writer;
    half.encoderFp16 = true;
    EXPECT_EQ(manager(half).transcribe(clip), "t600");

    // 240001 samples: a full window and one of 48001 samples (38 frames).
    auto canary = manager(writer);
    std::vector<float> audio(240001, 0.0f);
    countFrames(audio, 0);
    countFrames(audio, 192000);
    // The full window has ceil(240000 / 1280) = 188 frames and the second ceil(48001 / 1280) = 38,
    // hence 601 and then 600. Each window yields one token, too few for a join.
    EXPECT_EQ(canary.transcribe(audio), "t601 t600");
    EXPECT_EQ(canary.transcribe(std::span<const float>(audio).first(240000)), "t601");
    // No audio at all: one silent window whose first frame is valid.
    EXPECT_EQ(canary.transcribe(std::vector<float>{}), "t603");
}

TEST_F(CanaryFolderTest, DecodingEndsAtEndOfSequenceOrTheLastPosition) {
    CanaryModelWriter writer;
    writer.next[{0, 13}] = 200;
    writer.next[{0, 200}] = 200;   // never ends
    // Token 3 is the end-of-sequence id, so this chain yields no text at all.
    writer.chain(1, {3});          // ends at once
    writer.chain(2, {2, 4, 300});  // padding and start ids are tokens like any other
    auto canary = manager(writer);
    const std::string endless = canary.transcribe(std::vector<float>(1000, 0.0f));
    // Decoding stops when the positions run out: 128 less the ten of the prompt.
    EXPECT_EQ(endless, words(std::vector<int>(118, 200)));
    std::vector<float> audio(1000, 0.0f);
    audio[0] = 1.0f;
    EXPECT_EQ(canary.transcribe(audio), "");
    audio[0] = 2.0f;
    EXPECT_EQ(canary.transcribe(audio), "t2 t4 t300");

    // A decoder of 16 positions: 6 tokens after the prompt; a prompt of 16 ids none.
    CanaryModelWriter shortDecoder = writer;
    shortDecoder.decoderLength = 16;
    EXPECT_EQ(manager(shortDecoder).transcribe(std::vector<float>(1000, 0.0f)), words(std::vector<int>(6, 200)));
    // The prompt fills all 16 positions, which leaves no step to decode; that is an empty text,
    // not an error.
    std::vector<std::int32_t> longPrompt(16, 13);
    EXPECT_EQ(manager(shortDecoder, longPrompt).transcribe(std::vector<float>(1000, 0.0f)), "");
    EXPECT_EQ(CanaryManager::decoderSequenceLength(manager(shortDecoder).models().decoder), 16);
    // A prompt ending in another id starts another chain.
    std::vector<std::int32_t> prompt = englishPrompt();
    prompt.back() = 200;
    EXPECT_EQ(manager(shortDecoder, prompt).transcribe(std::vector<float>(1000, 0.0f)), words(std::vector<int>(6, 200)));
    // The braces pass an empty prompt rather than the default one. With no last token to continue
    // from, transcribing reports an error.
    EXPECT_EQ(failure([&] { manager(writer, {}).transcribe(std::vector<float>(10, 0.0f)); }),
              "Canary decoder needs a prompt of at least one token");
}

TEST_F(CanaryFolderTest, ADecoderLengthBeyondTheBoundFallsBackToTheConfiguredMaximum) {
    // A broken download declaring a huge sequence would otherwise size every
    // decoder array by it; beyond the bound it counts as undeclared.
    struct Case {
        int declared;
        std::int64_t used;
    };
    // The bound itself is still accepted. One above it is not cut down to the bound but replaced
    // by maxDecoderSteps.
    for (const Case c : {Case{CanaryConfig::maxDecoderSequenceLength, CanaryConfig::maxDecoderSequenceLength},
                         Case{CanaryConfig::maxDecoderSequenceLength + 1, CanaryConfig::maxDecoderSteps},
                         Case{1 << 30, CanaryConfig::maxDecoderSteps}}) {
        CanaryModelWriter writer;
        writer.decoderLength = c.declared;
        const fs::path folder = dir / ("long" + std::to_string(counter++));
        EXPECT_EQ(CanaryManager::decoderSequenceLength(
                      ml::MLModel::load(writer.writeDecoder(folder, CanaryModelWriter::decoderName("int4")))),
                  c.used)
            << c.declared;
    }
}

TEST_F(CanaryFolderTest, OutputsTooSmallCountAsMissing) {
    const std::vector<float> audio(1000, 0.0f);
    struct Case {
        std::function<void(CanaryModelWriter&)> change;
        std::string message;
    };
    // A window needs 188 encoder frames and 128 decoder positions, so 187 and 127 are each one
    // short. An output that is present but too small gets the same message as one that is absent,
    // as does a renamed output.
    const std::vector<Case> cases = {
        {[](CanaryModelWriter& w) { w.emptyProcessedLength = true; }, "Canary preprocessor produced no `processed`"},
        {[](CanaryModelWriter& w) { w.encoderOutputWidth = 512; }, "Canary encoder produced no `encoder`"},
        {[](CanaryModelWriter& w) { w.encoderOutputFrames = 187; }, "Canary encoder produced no `encoder`"},
        {[](CanaryModelWriter& w) { w.decoderOutputPositions = 127; }, "Canary decoder produced no `decoder`"},
        {[](CanaryModelWriter& w) { w.decoderOutputWidth = 1000; }, "Canary decoder produced no `decoder`"},
        {[](CanaryModelWriter& w) { w.logitsName = "scores"; }, "Canary projection produced no `logits`"},
    };
    for (const auto& c : cases) {
        CanaryModelWriter writer;
        c.change(writer);
        // Loading stands outside the failure check, so it must succeed for every case; the error
        // belongs to transcribing. The fresh writer keeps one case's change out of the next.
        auto canary = manager(writer);
        EXPECT_EQ(failure([&] { canary.transcribe(audio); }), c.message);
    }
    // Wider and longer outputs are read through their strides.
    CanaryModelWriter wide;
    // Rows here are longer than what is used of them, so code that assumed tightly packed rows
    // would read from the wrong places and miss the planted token.
    wide.encoderOutputWidth = 2048;
    wide.encoderOutputFrames = 200;
    wide.decoderOutputWidth = 1100;
    wide.chain(0, {42});
    EXPECT_EQ(manager(wide).transcribe(audio), "t42");
}
