/*
 * Pins down the numbers and rules of Nemotron3Config: what each preset name stands for, which
 * sizes and times follow from its frame counts, and which counts are refused. The counts of a
 * config also size the buffers of a fresh Nemotron3StreamingState, so the limits checked by
 * validate bound memory as well as arithmetic. Invalid counts and overflows are reported as
 * Nemotron3Error, whose kinds and texts are tested last.
 */
#include <gtest/gtest.h>

#include <limits>

#include "tests/support/Caught.hpp"
#include "zuruduve/Diarizer/Nemotron3/Nemotron3Config.hpp"
#include "zuruduve/Diarizer/Nemotron3/Nemotron3Error.hpp"
#include "zuruduve/Diarizer/Nemotron3/Nemotron3StreamingState.hpp"

using namespace zuruduve;

namespace {

// Holds the expected values that differ between presets; those shared by all of them are written
// out in PresetsByName. The lengths count encoder frames of 0.08 s.
struct PresetCase {
    const char* name;
    std::int64_t chunkLen, rightContext, fifoLen, updatePeriod;
    const char* file;
    bool split;
};

// The file names are spelled out because they do not always follow from the preset name:
// fast32-split maps to s32_split, while c128-split maps to c128_split.
const PresetCase kPresets[] = {
    {"offline", 340, 40, 40, 300, "Nemotron3Diarizer_offline.mlmodelc", false},
    {"low", 9, 4, 264, 222, "Nemotron3Diarizer_low.mlmodelc", false},
    {"verylow", 6, 2, 264, 222, "Nemotron3Diarizer_verylow.mlmodelc", false},
    {"ultra", 3, 1, 264, 222, "Nemotron3Diarizer_ultra.mlmodelc", false},
    {"fast", 9, 4, 40, 40, "Nemotron3Diarizer_fast.mlmodelc", false},
    {"efficient", 48, 4, 264, 222, "Nemotron3Diarizer_efficient.mlmodelc", false},
    {"fast24", 24, 4, 40, 40, "Nemotron3Diarizer_fast24.mlmodelc", false},
    {"fast32", 32, 4, 40, 40, "Nemotron3Diarizer_fast32.mlmodelc", false},
    {"fast128", 128, 4, 40, 40, "Nemotron3Diarizer_fast128.mlmodelc", false},
    {"fast32-split", 32, 4, 40, 40, "Nemotron3Diarizer_s32_split.mlmodelc", true},
    {"fast32-split-w8a8", 32, 4, 40, 40, "Nemotron3Diarizer_s32_split_w8a8.mlmodelc", true},
    {"c128-split", 128, 4, 40, 40, "Nemotron3Diarizer_c128_split.mlmodelc", true},
    {"c128-split-w8a8", 128, 4, 40, 40, "Nemotron3Diarizer_c128_split_w8a8.mlmodelc", true},
    {"c192-split", 192, 4, 40, 40, "Nemotron3Diarizer_c192_split.mlmodelc", true},
    {"c256-split", 256, 4, 40, 40, "Nemotron3Diarizer_c256_split.mlmodelc", true},
};

}  // namespace

TEST(Nemotron3ConfigTest, PresetsByName) {
    for (const auto& c : kPresets) {
        SCOPED_TRACE(c.name);
        const auto p = Nemotron3Config::preset(c.name);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->chunkLen, c.chunkLen);
        EXPECT_EQ(p->chunkLeftContext, 0);
        EXPECT_EQ(p->chunkRightContext, c.rightContext);
        EXPECT_EQ(p->fifoLen, c.fifoLen);
        EXPECT_EQ(p->spkcacheLen, 264);
        EXPECT_EQ(p->spkcacheUpdatePeriod, c.updatePeriod);
        EXPECT_EQ(p->modelFileName, c.file);
        EXPECT_EQ(p->splitGraph, c.split);
        // The folder follows from splitGraph alone, so a preset with the wrong flag would look for
        // its file in the wrong place.
        EXPECT_EQ(p->hubSubdirectory(), c.split ? "split" : "monolithic/v2");
        EXPECT_EQ(p->spkcacheSilFramesPerSpk, 1);
        EXPECT_FLOAT_EQ(p->predScoreThreshold, 0.25f);
    }
    EXPECT_EQ(*Nemotron3Config::preset("fast"), Nemotron3Config::fast);
    // The lookup names differ from the member names: ultra is ultraLow and verylow is veryLow.
    EXPECT_EQ(*Nemotron3Config::preset("ultra"), Nemotron3Config::ultraLow);
    EXPECT_EQ(*Nemotron3Config::preset("verylow"), Nemotron3Config::veryLow);
}

// Each -int8 at the end of a name puts one _int8 before the file extension, so two of them give
// fast_int8_int8. What remains must be a known name in the exact case: "-int8" leaves an empty
// name and "Fast" has a capital, so both give no config rather than an exception.
TEST(Nemotron3ConfigTest, Int8SuffixAndUnknownNames) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        bool split;
    } cases[] = {
        {"fast-int8", "Nemotron3Diarizer_fast_int8.mlmodelc", false},
        {"fast-int8-int8", "Nemotron3Diarizer_fast_int8_int8.mlmodelc", false},
        {"c128-split-int8", "Nemotron3Diarizer_c128_split_int8.mlmodelc", true},
        {"Fast", std::nullopt, false},
        {"ultraLow", std::nullopt, false},
        {"veryLow", std::nullopt, false},
        {"", std::nullopt, false},
        {"-int8", std::nullopt, false},
        {"nothing-int8", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = Nemotron3Config::preset(c.name);
        ASSERT_EQ(p.has_value(), c.file.has_value());
        if (!p) continue;
        EXPECT_EQ(p->modelFileName, *c.file);
        EXPECT_EQ(p->splitGraph, c.split);
    }
    // Once the file name is put back the two configs are equal, so the suffix changes nothing
    // else.
    auto int8 = *Nemotron3Config::preset("fast-int8");
    int8.modelFileName = Nemotron3Config::fast.modelFileName;
    EXPECT_EQ(int8, Nemotron3Config::fast);
}

// For offline, the encoder frames are 0 + 340 + 40 = 380, and 8 mel frames to each make 3040.
// Packed frames add the speaker cache and the FIFO: 264 + 40 + 380 = 684. The chunk lasts 340 x
// 0.08 = 27.2 s, and the latency adds the right context: 380 x 0.08 = 30.4 s.
TEST(Nemotron3ConfigTest, DerivedValues) {
    const auto& o = Nemotron3Config::offline;
    EXPECT_EQ(o.chunkEncFrames(), 380);
    EXPECT_EQ(o.chunkMelFrames(), 3040);
    EXPECT_EQ(o.packedFrames(), 684);
    EXPECT_DOUBLE_EQ(o.chunkSeconds(), 27.2);
    EXPECT_DOUBLE_EQ(o.latencySeconds(), 30.4);
    // Both have a chunk of 9 and a right context of 4, so these values agree: 9 + 4 = 13 frames,
    // 13 x 8 = 104 mel frames. Their FIFO lengths differ, 40 against 264, which is why
    // packedFrames is checked for fast alone.
    for (const auto* c : {&Nemotron3Config::fast, &Nemotron3Config::low}) {
        EXPECT_EQ(c->chunkEncFrames(), 13);
        EXPECT_EQ(c->chunkMelFrames(), 104);
        EXPECT_DOUBLE_EQ(c->chunkSeconds(), 0.72);
        EXPECT_DOUBLE_EQ(c->latencySeconds(), 1.04);
    }
    EXPECT_EQ(Nemotron3Config::fast.packedFrames(), 317);
    EXPECT_DOUBLE_EQ(Nemotron3Config::ultraLow.chunkSeconds(), 0.24);
    EXPECT_DOUBLE_EQ(Nemotron3Config::ultraLow.latencySeconds(), 0.32);
    // One output row covers one mel frame: 0.08 s / 8 = 0.01 s.
    EXPECT_FLOAT_EQ(Nemotron3Config::outputFrameSeconds, 0.01f);
}

// With chunkLen at the largest 64-bit value, adding even the right context of 4 would overflow,
// which is undefined for signed integers. Each derived value has to throw instead, without
// validate having been called first.
TEST(Nemotron3ConfigTest, OverflowingDerivedValuesThrowInvalidState) {
    auto c = Nemotron3Config::fast;
    c.chunkLen = std::numeric_limits<std::int64_t>::max();
    // The unary plus turns each lambda into a plain function pointer; the list needs elements of
    // one type, and every lambda has its own.
    for (auto f : {+[](const Nemotron3Config& x) { (void)x.chunkEncFrames(); },
                   +[](const Nemotron3Config& x) { (void)x.chunkMelFrames(); },
                   +[](const Nemotron3Config& x) { (void)x.packedFrames(); },
                   +[](const Nemotron3Config& x) { (void)x.chunkSeconds(); },
                   +[](const Nemotron3Config& x) { (void)x.latencySeconds(); }}) {
        const auto e = testsupport::caught<Nemotron3Error>([&] { f(c); });
        EXPECT_EQ(e.kind(), Nemotron3Error::Kind::invalidState);
    }
    // A chunk needs at least one frame, and a negative count is refused. Zero is fine for the left
    // context, as the presets show.
    c = Nemotron3Config::fast;
    c.chunkLen = 0;
    EXPECT_THROW(c.validate(), Nemotron3Error);
    c = Nemotron3Config::fast;
    c.spkcacheSilFramesPerSpk = -1;
    EXPECT_THROW(c.validate(), Nemotron3Error);
    EXPECT_NO_THROW(Nemotron3Config::offline.validate());
}

TEST(Nemotron3ConfigTest, CountsBeyondPlausibleModelsAreRefused) {
    for (auto field : {&Nemotron3Config::chunkLen, &Nemotron3Config::chunkLeftContext,
                       &Nemotron3Config::chunkRightContext, &Nemotron3Config::fifoLen, &Nemotron3Config::spkcacheLen,
                       &Nemotron3Config::spkcacheUpdatePeriod, &Nemotron3Config::spkcacheSilFramesPerSpk}) {
        // Starting from a fresh copy for each field means that only the field under test can cause
        // the refusal.
        auto c = Nemotron3Config::fast;
        // The limit is inclusive: maxFrames passes and maxFrames + 1 does not.
        c.*field = Nemotron3Config::maxFrames;
        EXPECT_NO_THROW(c.validate());
        // 2^40 frames overflow nothing, yet would size terabyte buffers.
        for (std::int64_t v : {Nemotron3Config::maxFrames + 1, std::int64_t{1} << 40}) {
            c.*field = v;
            const auto e = testsupport::caught<Nemotron3Error>([&] { c.validate(); });
            EXPECT_EQ(e.kind(), Nemotron3Error::Kind::invalidState) << v;
        }
    }
}

TEST(Nemotron3ConfigTest, FreshStateSizes) {
    // Buffers are allocated at full capacity, with 512 values a frame for the embeddings and 8 for
    // the predictions: 264 x 512 = 135168, 40 x 512 = 20480, 264 x 8 = 2112 and 40 x 8 = 320.
    const Nemotron3StreamingState s(Nemotron3Config::offline);
    EXPECT_EQ(s.spkcache.size(), 135168u);
    EXPECT_EQ(s.fifo.size(), 20480u);
    EXPECT_EQ(s.spkcachePreds.size(), 2112u);
    EXPECT_EQ(s.fifoPreds.size(), 320u);
    for (const auto* v : {&s.spkcache, &s.fifo, &s.spkcachePreds, &s.fifoPreds})
        for (float x : *v) ASSERT_EQ(x, 0.0f);
    // The lengths count the frames in use, not the buffer sizes, so a fresh state is empty
    // although its buffers are full size.
    EXPECT_EQ(s.spkcacheLength, 0);
    EXPECT_EQ(s.fifoLength, 0);
    EXPECT_FALSE(s.spkcacheCompressed);
}

// Each kind puts its own fixed text before the detail it is given. Other tests compare whole
// messages, so a change of wording reaches them too.
TEST(Nemotron3ConfigTest, ErrorTexts) {
    struct Case {
        Nemotron3Error error;
        Nemotron3Error::Kind kind;
        const char* text;
    } cases[] = {
        {Nemotron3Error::modelLoadFailed("x"), Nemotron3Error::Kind::modelLoadFailed,
         "Failed to load Nemotron 3 diarization model: x"},
        {Nemotron3Error::inferenceFailed("y"), Nemotron3Error::Kind::inferenceFailed,
         "Nemotron 3 diarization inference failed: y"},
        {Nemotron3Error::invalidState("z"), Nemotron3Error::Kind::invalidState,
         "Invalid Nemotron 3 diarization state: z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_STREQ(c.error.what(), c.text);
    }
    EXPECT_EQ(Nemotron3Error::invalidState("a"), Nemotron3Error::invalidState("a"));
    // The same detail under another kind is a different error.
    EXPECT_FALSE(Nemotron3Error::invalidState("a") == Nemotron3Error::inferenceFailed("a"));
}
