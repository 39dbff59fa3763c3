// The Cohere pipeline on tiny models in folders: loading checks, clips and
// long audio, the decoding limits and penalty rules, masks, text and merging.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "platform/accel/Half.hpp"
#include "platform/ml/MLModelError.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/CohereTestModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ASR/Cohere/CohereAsrError.hpp"
#include "zuruduve/ASR/Cohere/CoherePipeline.hpp"

using namespace zuruduve;
using testsupport::CohereModelWriter;
using Language = CohereAsrConfig::Language;
using Variant = CoherePipeline::DecoderVariant;
namespace fs = std::filesystem;

namespace {

// The same settings for all pipelines in these tests. A 400-sample window is padded to 512, and
// the hop of 160 makes 100 frames per second.
CohereMelSpectrogram referenceMel() {
    using M = CohereAsrConfig::MelSpec;
    return CohereMelSpectrogram({CohereAsrConfig::sampleRate, 400, M::hopLength, M::nMels, M::fMin, M::fMax,
                                 M::preemphasis, 2.0f, 0x1p-24f, 1e-5f});
}

// The ids these tests expect come from the script given to the model writer, so what matters about
// a clip is mainly its length.
std::vector<float> noise(std::size_t n, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.3f, 0.3f);
    std::vector<float> x(n);
    for (auto& v : x) v = d(rng);
    return x;
}

// Sets only the first field of each step, the id to vote for, and leaves the rest at their
// defaults. Steps with a runner-up are written out by hand.
std::vector<CohereModelWriter::Step> tokens(const std::vector<int>& ids) {
    std::vector<CohereModelWriter::Step> steps;
    for (int id : ids) steps.push_back({id});
    return steps;
}

// Members are built in the order they are declared, so dir must stay above models: the initialiser
// of models writes the files into it. It also makes the directory outlive the models loaded from
// it.
struct Folder {
    testsupport::TempDirectory dir{"cohere"};
    CoherePipeline::LoadedModels models;

    // The variant must follow the writer's v1 flag, because it selects the decoder's file name. A
    // mismatch would fail with a missing decoder. One directory serves for encoder, decoder and
    // vocabulary.
    explicit Folder(const CohereModelWriter& writer)
        : models([&] {
              writer.writeAll(dir.path());
              return CoherePipeline::loadModels(dir.path(), dir.path(), dir.path(), writer.v1 ? Variant::v1 : Variant::v2,
                                                ml::MLComputeUnits::cpuOnly);
          }()) {}
};

CohereAsrError failure(const std::function<void()>& f) { return testsupport::caught<CohereAsrError>(f); }

// Ids 22 and 23 are the byte pieces C3 and A9, which are one character only when decoded together.
// The clip test therefore also covers joining bytes across tokens.
const std::vector<int> kHelloCafe = {20, 21, 24, 22, 23};

}  // namespace

TEST(CoherePipelineTest, TranscribesAClipOnEveryModelForm) {
    struct Case {
        const char* name;
        std::function<void(CohereModelWriter&)> change;
    };
    const std::vector<Case> cases = {
        {"v2, f16 caches", [](CohereModelWriter&) {}},
        {"v1", [](CohereModelWriter& w) { w.v1 = true; }},
        {"f32 caches and logits", [](CohereModelWriter& w) {
             w.cacheType = "fp32";
             w.logitsType = "fp32";
         }},
        {"440 encoder frames", [](CohereModelWriter& w) { w.encoderFrames = 440; }},
    };
    // One pipeline serves all model forms, since the models are handed to each call. The forms
    // differ in cache and logits type, decoder variant and encoder frame count, and must not
    // change the text.
    const CoherePipeline pipeline(referenceMel());
    for (const auto& c : cases) {
        CohereModelWriter writer;
        writer.script = tokens(kHelloCafe);
        c.change(writer);
        Folder folder(writer);
        // A penalty of 1 and an n-gram length of 0 switch both repetition rules off, so the
        // scripted votes come through unchanged.
        const auto result = pipeline.transcribe(noise(16000), folder.models, Language::english, 20, 1.0f, 0);
        EXPECT_EQ(result.tokenIds, kHelloCafe) << c.name;
        EXPECT_EQ(result.text, "hello world caf\u00e9") << c.name;
        EXPECT_GE(result.encoderSeconds, 0.0);
        EXPECT_GT(result.decoderSeconds, 0.0);
        EXPECT_GE(result.totalSeconds, result.encoderSeconds + result.decoderSeconds) << c.name;
    }
}

TEST(CoherePipelineTest, TheModelNoticesAWrongPrompt) {
    // The tiny decoder expects the English prompt in its caches; the French
    // one makes it vote for its wrong token until the step limit.
    CohereModelWriter writer;
    writer.script = tokens(kHelloCafe);
    Folder folder(writer);
    const CoherePipeline pipeline(referenceMel());
    const auto result = pipeline.transcribe(noise(16000), folder.models, Language::french, 3, 1.0f, 0);
    // A limit of 3 gives four ids: the one predicted from the last prompt token comes on top of
    // the limit.
    EXPECT_EQ(result.tokenIds, std::vector<int>(4, CohereModelWriter::wrongToken));
    EXPECT_EQ(result.text, "WRONG WRONG WRONG WRONG");
}

TEST(CoherePipelineTest, FortySecondsAreHeardAsThirtyFive) {
    CohereModelWriter writer;
    writer.script = tokens({20, 21});
    Folder folder(writer);
    const CoherePipeline pipeline(referenceMel());
    // The decoder checks the cross-attention mask against 3500 valid frames.
    const auto result = pipeline.transcribe(noise(640000), folder.models, Language::english, 10, 1.0f, 0);
    EXPECT_EQ(result.tokenIds, (std::vector<int>{20, 21}));
}

TEST(CoherePipelineTest, StepLimitsBoundTheGeneratedIds) {
    CohereModelWriter writer;
    // The script is longer than any limit tried below, so it is the limit that stops decoding and
    // not the end of sequence.
    for (int k = 0; k < 120; ++k) writer.script.push_back({20 + k % 2});
    Folder folder(writer);
    const CoherePipeline pipeline(referenceMel());
    struct Case {
        int maxNewTokens;
        std::size_t ids;
    };
    // A limit of n gives n + 1 ids until the cache is full. The decoder has 108 positions and the
    // prompt takes 10, with the first id coming from the last prompt step, so at most 108 - 10 + 1
    // = 99 ids fit.
    for (const Case& c : {Case{0, 1}, Case{5, 6}, Case{98, 99}, Case{500, 99}}) {
        const auto result = pipeline.transcribe(noise(8000), folder.models, Language::english, c.maxNewTokens, 1.0f, 0);
        EXPECT_EQ(result.tokenIds.size(), c.ids) << c.maxNewTokens;
    }
    const auto e = failure([&] { pipeline.transcribe(noise(8000), folder.models, Language::english, -10, 1.0f, 0); });
    EXPECT_EQ(e.kind(), CohereAsrError::Kind::invalidInput);
    EXPECT_EQ(e.detail(), "maxNewTokens must be 0 or more");
}

TEST(CoherePipelineTest, EndOfSequenceFirstGivesNothing) {
    // A writer without a script votes for the end of sequence at once. That token ends the loop
    // and is not itself added to the ids.
    Folder folder(CohereModelWriter{});
    const CoherePipeline pipeline(referenceMel());
    const auto result = pipeline.transcribe(noise(8000), folder.models, Language::english, 10, 1.0f, 0);
    EXPECT_TRUE(result.tokenIds.empty());
    EXPECT_EQ(result.text, "");
}

TEST(CoherePipelineTest, TheFedTokenJoinsTheHistoryAfterItsStep) {
    // Step 9 feeds nodiarize (13) and may still pick it; at step 10 it is
    // history, so the penalty or the ban lets the runner-up 20 win.
    CohereModelWriter writer;
    writer.script = {{13, 2.0f, 20, 1.5f}, {13, 2.0f, 20, 1.5f, 20}};
    Folder folder(writer);
    const CoherePipeline pipeline(referenceMel());
    struct Case {
        float penalty;
        int ngram;
    };
    // A penalty of 2 halves the vote for 13 from 2.0 to 1.0, below the 1.5 of the runner-up. An
    // n-gram length of 1 bans every id already in the history, with the same result.
    for (const Case& c : {Case{2.0f, 0}, Case{1.0f, 1}, Case{2.0f, 1}}) {
        const auto result = pipeline.transcribe(noise(8000), folder.models, Language::english, 10, c.penalty, c.ngram);
        EXPECT_EQ(result.tokenIds, (std::vector<int>{13, 20})) << c.penalty << " " << c.ngram;
        // Id 13 stays among the token ids, but its piece is a control token and leaves no trace in
        // the text.
        EXPECT_EQ(result.text, "hello");
    }
}

TEST(CoherePipelineTest, TooShortAudioIsRefused) {
    Folder folder(CohereModelWriter{});
    const CoherePipeline pipeline(referenceMel());
    // 159 samples are one short of the 160-sample hop, so there is still no valid frame, although
    // the mel output would not be empty.
    for (std::size_t n : {0u, 1u, 159u}) {
        const auto e = failure([&] { pipeline.transcribe(noise(n), folder.models, Language::english, 10, 1.0f, 0); });
        EXPECT_EQ(std::string(e.what()), "Invalid input: Audio too short to extract mel features") << n;
    }
}

TEST(CoherePipelineTest, LongAudioGoesInOverlappingWindows) {
    // Two ids per window never reach the four-id overlap, so every window
    // adds its own; five shared ids merge into one copy.
    CohereModelWriter pairs;
    pairs.script = tokens({20, 21});
    Folder pairFolder(pairs);
    CohereModelWriter five;
    five.script = tokens({20, 21, 24, 26, 27});
    Folder fiveFolder(five);
    const CoherePipeline pipeline(referenceMel());
    struct Case {
        std::size_t samples;
        std::size_t windows;
    };
    // A window holds 560000 samples and the next starts 480000 later. Two windows therefore reach
    // to 480000 + 560000 = 1040000, and a single further sample needs a third.
    for (const Case& c : {Case{16000, 1}, Case{560000, 1}, Case{560001, 2}, Case{1040000, 2}, Case{1040001, 3}}) {
        const auto audio = noise(c.samples, 5);
        const auto result = pipeline.transcribeLong(audio, pairFolder.models, Language::english, 10, 1.0f, 0);
        EXPECT_EQ(result.tokenIds.size(), 2 * c.windows) << c.samples;
        if (c.windows == 3) {
            EXPECT_EQ(result.text, "hello world hello world hello world");
            const auto merged = pipeline.transcribeLong(audio, fiveFolder.models, Language::english, 10, 1.0f, 0);
            // All three windows produce the same five ids. Each merge finds them as one run, at
            // least four long, and has nothing left to append.
            EXPECT_EQ(merged.tokenIds, (std::vector<int>{20, 21, 24, 26, 27}));
            EXPECT_EQ(merged.text, "hello world caf ab");
            EXPECT_GE(merged.totalSeconds, merged.encoderSeconds + merged.decoderSeconds);
        }
    }
}

TEST(CoherePipelineTest, LoadingChecksInOrder) {
    testsupport::TempDirectory dir("cohere");
    CohereModelWriter writer;
    // The encoder is written and then damaged, to show that the decoder's presence is checked
    // first: otherwise the error would be about the encoder.
    writer.writeEncoder(dir.path());
    CohereModelWriter::writeVocabulary(dir.path());
    // No decoder file: refused before the (damaged) encoder is read.
    testsupport::writeFile(dir / "cohere_encoder.mlmodelc/model.mil", "not a program");
    auto e = failure([&] { CoherePipeline::loadModels(dir.path(), dir.path(), dir.path(), Variant::v2, ml::MLComputeUnits::all); });
    EXPECT_EQ(e.kind(), CohereAsrError::Kind::modelNotFound);
    EXPECT_EQ(e.detail(), "Decoder not found at " + (dir / "cohere_decoder_cache_external_v2.mlmodelc").string() +
                              " (variant: v2).");
    writer.writeDecoder(dir.path());
    // The v2 decoder is on disk now, and asking for v1 still fails. One variant does not stand in
    // for the other.
    e = failure([&] { CoherePipeline::loadModels(dir.path(), dir.path(), dir.path(), Variant::v1, ml::MLComputeUnits::all); });
    EXPECT_EQ(e.detail(), "Decoder not found at " + (dir / "cohere_decoder_cache_external.mlmodelc").string() +
                              " (variant: v1).");
    // The damaged encoder's own error comes through.
    EXPECT_THROW(CoherePipeline::loadModels(dir.path(), dir.path(), dir.path(), Variant::v2, ml::MLComputeUnits::all),
                 ml::MLModelError);

    // The encoder is repaired before the decoder is replaced, so the next failure can only come
    // from the decoder. This one loads as a model and is refused for lacking the cache input.
    writer.writeEncoder(dir.path());
    CohereModelWriter notExternal;
    notExternal.withKCache0 = false;
    notExternal.writeDecoder(dir.path());
    e = failure([&] { CoherePipeline::loadModels(dir.path(), dir.path(), dir.path(), Variant::v2, ml::MLComputeUnits::all); });
    EXPECT_EQ(e.kind(), CohereAsrError::Kind::decodingFailed);
    EXPECT_EQ(e.detail(), "Decoder at " + (dir / "cohere_decoder_cache_external_v2.mlmodelc").string() +
                              " is not cache-external (missing k_cache_0).");

    writer.writeDecoder(dir.path());
    // All three parse as JSON, but none is an object with string values, so they share one
    // message. Broken JSON and an absent file, tried afterwards, need only surface as some Error.
    for (const char* bad : {R"(["a", "b"])", R"({"0": 1})", "7"}) {
        CohereModelWriter::writeVocabulary(dir.path(), bad);
        e = failure([&] { CoherePipeline::loadModels(dir.path(), dir.path(), dir.path(), Variant::v2, ml::MLComputeUnits::all); });
        EXPECT_EQ(std::string(e.what()), "Model not found: Invalid vocab.json format") << bad;
    }
    CohereModelWriter::writeVocabulary(dir.path(), "{");
    EXPECT_THROW(CoherePipeline::loadModels(dir.path(), dir.path(), dir.path(), Variant::v2, ml::MLComputeUnits::all), Error);
    fs::remove(dir / "vocab.json");
    EXPECT_THROW(CoherePipeline::loadModels(dir.path(), dir.path(), dir.path(), Variant::v2, ml::MLComputeUnits::all), Error);

    // Keys are read as integers: "007" becomes 7, negative ids are kept, and a key that is not a
    // number is left out without failing the load.
    CohereModelWriter::writeVocabulary(dir.path(), R"({"5": "a", "-2": "b", "x": "c", "007": "d"})");
    const auto models = CoherePipeline::loadModels(dir.path(), dir.path(), dir.path(), Variant::v2, ml::MLComputeUnits::all);
    EXPECT_EQ(models.vocabulary, (std::map<int, std::string>{{-2, "b"}, {5, "a"}, {7, "d"}}));
    EXPECT_EQ(models.decoderVariant, Variant::v2);
}

TEST(CoherePipelineTest, MissingOutputsAreNamed) {
    struct Case {
        std::function<void(CohereModelWriter&)> change;
        std::string text;
    };
    const std::vector<Case> cases = {
        {[](CohereModelWriter& w) { w.hiddenName = "encoded"; }, "Encoding failed: Encoder output missing 'hidden_states'"},
        {[](CohereModelWriter& w) { w.logitsName = "scores"; }, "Decoding failed: Decoder output missing 'logits'"},
        {[](CohereModelWriter& w) { w.cacheOutSuffix = "_new"; }, "Decoding failed: Missing updated cache for layer 0"},
    };
    const CoherePipeline pipeline(referenceMel());
    for (const auto& c : cases) {
        // Renaming an output does not stop the folder from loading, so the error must come from
        // transcribe, at the point where that output is first needed. The first cache layer is the
        // first to be missed.
        CohereModelWriter writer;
        c.change(writer);
        Folder folder(writer);
        EXPECT_EQ(std::string(failure([&] {
                      pipeline.transcribe(noise(8000), folder.models, Language::english, 5, 1.0f, 0);
                  }).what()),
                  c.text);
    }
}

TEST(CoherePipelineTest, MasksAndCachesTakeTheDeclaredType) {
    // The mask is added to the attention scores: 0 leaves a position open and -10000 shuts it out.
    // 13 valid frames open positions 0 to 12. The value lies within half precision's range of
    // about 65504.
    auto cross = CoherePipeline::buildCrossAttentionMask(438, 13, ml::MLMultiArrayDataType::Float16);
    EXPECT_EQ(cross.shape(), (std::vector<std::int64_t>{1, 1, 1, 438}));
    EXPECT_EQ(cross.dataType(), ml::MLMultiArrayDataType::Float16);
    // C++ has no portable half type here, so the stored bits are read as 16-bit integers and
    // compared with converted constants.
    const auto* half = static_cast<const std::uint16_t*>(cross.dataPointer());
    EXPECT_EQ(half[12], platform::accel::floatToHalf(0.0f));
    EXPECT_EQ(half[13], platform::accel::floatToHalf(-10000.0f));
    EXPECT_EQ(half[437], platform::accel::floatToHalf(-10000.0f));
    // More valid frames than positions must open the whole mask and not write past its end.
    cross = CoherePipeline::buildCrossAttentionMask(438, 500, ml::MLMultiArrayDataType::Float32);
    for (float v : cross.toFloats()) EXPECT_EQ(v, 0.0f);

    // The static mask has a fixed width of 108 and opens positions 0 to the current step, so step
    // 5 opens six. The other form grows with the step instead, to width 6, and is open throughout.
    auto self = CoherePipeline::buildSelfAttentionMask(5, true, ml::MLMultiArrayDataType::Float32);
    EXPECT_EQ(self.shape(), (std::vector<std::int64_t>{1, 1, 1, 108}));
    const auto values = self.toFloats();
    EXPECT_EQ(values[5], 0.0f);
    EXPECT_EQ(values[6], -10000.0f);
    EXPECT_EQ(values[107], -10000.0f);
    self = CoherePipeline::buildSelfAttentionMask(5, false, ml::MLMultiArrayDataType::Float16);
    EXPECT_EQ(self.shape(), (std::vector<std::int64_t>{1, 1, 1, 6}));
    for (float v : self.toFloats()) EXPECT_EQ(v, 0.0f);

    for (const std::string type : {"fp16", "fp32"}) {
        CohereModelWriter writer;
        writer.cacheType = type;
        Folder folder(writer);
        // The type is read from the loaded decoder itself, so callers need not know which
        // precision it was built with.
        EXPECT_EQ(CoherePipeline::cacheDataType(folder.models.decoder),
                  type == "fp16" ? ml::MLMultiArrayDataType::Float16 : ml::MLMultiArrayDataType::Float32);
    }
}

TEST(CoherePipelineTest, EncoderValidFramesScaleAndClamp) {
    struct Case {
        int featureLength;
        std::int64_t frames;
        int valid;
    };
    // The share is rounded up: 100 * 438 / 3500 = 12.5 gives 13, and 8 gives 1.001 and so 2. The
    // result is then held between 1 and the smaller of the encoder's frames and 438, so even a
    // length of 0 leaves one position open.
    for (const Case& c : {Case{3500, 438, 438}, Case{100, 438, 13}, Case{8, 438, 2}, Case{1, 438, 1}, Case{0, 438, 1},
                          Case{3500, 10, 10}, Case{3500, 440, 438}}) {
        EXPECT_EQ(CoherePipeline::encoderValidFrames(c.featureLength, c.frames, 3500, 438), c.valid) << c.featureLength;
    }
}

TEST(CoherePipelineTest, RepetitionPenalty) {
    std::vector<float> logits = {0.0f, 3.0f, -3.0f, 4.0f, 1.0f};
    // Positive logits are divided and negative ones multiplied, so both become less likely: 3
    // falls to 1.5 and -3 to -6. Id 3 occurs twice but is penalised once, 4 to 2, and the ids 7
    // and -1 lie outside the logits.
    CoherePipeline::applyRepetitionPenalty(logits, std::vector<int>{1, 2, 3, 3, 7, -1}, 2.0f);
    EXPECT_EQ(logits, (std::vector<float>{0.0f, 1.5f, -6.0f, 2.0f, 1.0f}));
    CoherePipeline::applyRepetitionPenalty(logits, std::vector<int>{1, 2}, 1.0f);
    EXPECT_EQ(logits, (std::vector<float>{0.0f, 1.5f, -6.0f, 2.0f, 1.0f}));
    CoherePipeline::applyRepetitionPenalty(logits, std::vector<int>{}, 2.0f);
    EXPECT_EQ(logits[1], 1.5f);
}

TEST(CoherePipelineTest, NoRepeatNgram) {
    constexpr float banned = -1e9f;
    const std::vector<int> history = {5, 6, 7, 5, 6};
    struct Case {
        int n;
        std::vector<int> history;
        std::vector<int> banned;
    };
    // The last n - 1 ids are looked up earlier in the history, and whatever followed them is
    // banned. For n = 3 the tail 5 6 was followed by 7. For n = 1 the tail is empty, so every id
    // in the history is banned.
    const std::vector<Case> cases = {
        {3, history, {7}},
        {2, history, {7}},
        {1, history, {5, 6, 7}},
        {0, history, {}},
        {4, history, {}},          // 6 7 5 6 never followed "7 5 6"
        {6, history, {}},          // longer than the history allows
        {2, {5, 5, 5}, {5}},
        {1, {9, 99999, -4}, {9}},  // ids outside the logits are ignored
    };
    for (const auto& c : cases) {
        // All logits start equal, so a change to an id that should have been left alone is seen as
        // well as a missing ban.
        std::vector<float> logits(10, 1.0f);
        CoherePipeline::applyNoRepeatNgram(logits, c.history, c.n);
        for (int id = 0; id < 10; ++id) {
            const bool isBanned = std::find(c.banned.begin(), c.banned.end(), id) != c.banned.end();
            EXPECT_EQ(logits[id], isBanned ? banned : 1.0f) << "n=" << c.n << " id " << id;
        }
    }
}

TEST(CoherePipelineTest, TextFromPiecesAndBytes) {
    // Besides ordinary pieces there are byte pieces in both cases, two that only resemble them (31
    // and 33), an empty one, and id 3, whose piece looks like a normal word.
    const std::map<int, std::string> vocab = {
        {0, "<unk>"}, {3, "eos"},      {13, "<|nodiarize|>"}, {20, "\u2581hello"}, {22, "<0xC3>"}, {23, "<0xA9>"},
        {25, "<0x41>"}, {26, "\u2581a"}, {27, "b"},           {28, "<0xc3>"},      {29, ""},       {31, "<0xZZ>"},
        {32, "\tx\n "}, {33, "<0x4>"},
    };
    struct Case {
        std::vector<int> ids;
        std::string text;
    };
    // Id 3 is dropped although its piece is plain text, so it goes by its id. A lone C3 is an
    // unfinished character and becomes the replacement character. Spaces and tabs at the ends are
    // trimmed, but the newline in the piece of id 32 stays.
    const std::vector<Case> cases = {
        {{}, ""},
        {{22, 23}, "\u00e9"},
        {{22}, "\uFFFD"},
        {{26, 25, 27}, "aAb"},
        {{22, 25}, "\uFFFDA"},             // C3 41: one replacement, then A
        {{28, 0, 13, 29, 99, 23}, "\u00e9"},  // skipped ids keep the bytes together
        {{20, 3, 20}, "hello hello"},
        {{31, 33}, "<0xZZ><0x4>"},
        {{32}, "x\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(CoherePipeline::convertTokensToText(c.ids, vocab), c.text) << c.text;

    // A byte piece is exactly six characters: a lower-case x and two hex digits of either case.
    // "<0x+A>" is refused too, which a number parser that accepts a sign would let through.
    EXPECT_EQ(CoherePipeline::parseByteFallback("<0x0a>"), std::uint8_t{10});
    EXPECT_EQ(CoherePipeline::parseByteFallback("<0xFF>"), std::uint8_t{255});
    for (const char* piece : {"<0xG0>", "<0x0A", "0x0A>", "<0x0A0>", "<0X0A>", "<0x+A>", ""})
        EXPECT_FALSE(CoherePipeline::parseByteFallback(piece)) << piece;
}

TEST(CoherePipelineTest, MergingTokenStreams) {
    using V = std::vector<int>;
    struct Case {
        V prefix, suffix;
        int window, minMatch;
        V merged;
    };
    // A shared run of 3 4 5 6 reaches the minimum of four, so only 7 8 is added. With 4 5 6 the
    // run is one too short and both streams are kept in full. In the last case the windows
    // compared are 0 0 and 9 1, which hides the longer match outside them.
    const std::vector<Case> cases = {
        {{1, 2, 3, 4, 5, 6}, {3, 4, 5, 6, 7, 8}, 32, 4, {1, 2, 3, 4, 5, 6, 7, 8}},
        {{1, 2, 3, 4, 5, 6}, {4, 5, 6, 7, 8}, 32, 4, {1, 2, 3, 4, 5, 6, 4, 5, 6, 7, 8}},
        {{}, {1, 2}, 32, 4, {1, 2}},
        {{1, 2}, {}, 32, 4, {1, 2}},
        {{1, 2}, {3}, 0, 4, {1, 2, 3}},
        // The first of equal runs wins; prefix ids after the run stay.
        {{1, 2, 9, 1, 2, 8}, {1, 2, 5}, 32, 2, {1, 2, 9, 1, 2, 8, 5}},
        // Only the windows are compared.
        {{1, 2, 3, 4, 0, 0}, {9, 1, 2, 3, 4}, 2, 2, {1, 2, 3, 4, 0, 0, 9, 1, 2, 3, 4}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CoherePipeline::mergeTokenStreams(c.prefix, c.suffix, c.window, c.minMatch), c.merged);
}

TEST(CoherePipelineTest, LogitsOfAnyTypeBecomeSinglePrecision) {
    for (const auto type : {ml::MLMultiArrayDataType::Float16, ml::MLMultiArrayDataType::Float32,
                            ml::MLMultiArrayDataType::Int32, ml::MLMultiArrayDataType::Float64}) {
        ml::MLMultiArray a({1, 4}, type);
        // The values -1 to 2 are exact in all four types, so the results can be compared without a
        // tolerance.
        for (int i = 0; i < 4; ++i) a.setValue(i, i - 1.0);
        EXPECT_EQ(CoherePipeline::copyLogitsFloat32(a), (std::vector<float>{-1.0f, 0.0f, 1.0f, 2.0f}));
    }
}

TEST(CoherePipelineTest, VariantsNameTheirFiles) {
    EXPECT_EQ(CoherePipeline::compiledFileName(Variant::v2), "cohere_decoder_cache_external_v2.mlmodelc");
    EXPECT_EQ(CoherePipeline::compiledFileName(Variant::v1), "cohere_decoder_cache_external.mlmodelc");
    // The variant decides which of the two self-attention masks is built: v2 takes the fixed width
    // of 108, and v1 the one that grows with each step.
    EXPECT_TRUE(CoherePipeline::usesStaticSelfMask(Variant::v2));
    EXPECT_FALSE(CoherePipeline::usesStaticSelfMask(Variant::v1));
}
