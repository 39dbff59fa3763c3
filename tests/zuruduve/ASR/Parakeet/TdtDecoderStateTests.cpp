/*
 * Checks the state a TDT decoder carries between steps, the lookup from duration class to frame
 * count, and the adapter that forces the blank id to 1024. The state holds its hidden and cell
 * arrays by handle, so a plain copy shares memory with its source, while `from` builds separate
 * arrays. `update` swaps in new array handles and `reset` writes zeros into the current ones. Many
 * checks therefore compare array identity as well as values.
 */
#include <gtest/gtest.h>

#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV2.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDurationMapping.hpp"

using namespace zuruduve;
using ml::MLMultiArray;
using ml::MLMultiArrayDataType;

namespace {

bool allZero(const MLMultiArray& a) {
    for (std::int64_t i = 0; i < a.count(); ++i)
        if (a[i] != 0) return false;
    return true;
}

// Writes through a const reference: constness covers the handle, not the elements. Neighbouring
// elements differ, so a copy that is shifted or cut short shows up in a comparison.
void fillRamp(const MLMultiArray& a, float base) {
    for (std::int64_t i = 0; i < a.count(); ++i) a.setValue(i, base + static_cast<float>(i));
}

}  // namespace

TEST(TdtDecoderState, FreshStateHasZeroArraysAndNothingElse) {
    for (int layers : {1, 2}) {
        const TdtDecoderState s(layers);
        EXPECT_EQ(s.hiddenState.shape(), (std::vector<std::int64_t>{layers, 1, 640}));
        EXPECT_EQ(s.cellState.shape(), (std::vector<std::int64_t>{layers, 1, 640}));
        EXPECT_EQ(s.hiddenState.dataType(), MLMultiArrayDataType::Float32);
        EXPECT_TRUE(allZero(s.hiddenState));
        EXPECT_TRUE(allZero(s.cellState));
        // With one array behind both members, a write to the hidden state would also change the
        // cell state.
        EXPECT_FALSE(s.hiddenState.sameArray(s.cellState));
        EXPECT_FALSE(s.lastToken);
        EXPECT_FALSE(s.predictorOutput);
        EXPECT_FALSE(s.timeJump);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(s.hiddenState.dataPointer()) % 64, 0u);
    }
    EXPECT_EQ(TdtDecoderState::make(2).hiddenState.shape()[0], 2);
}

TEST(TdtDecoderState, ValueCopiesShareTheArrays) {
    TdtDecoderState a(2);
    TdtDecoderState b = a;
    EXPECT_TRUE(b.hiddenState.sameArray(a.hiddenState));
    b.hiddenState.setValue(5, 3.0);
    EXPECT_EQ(a.hiddenState[5], 3.0);
}

TEST(TdtDecoderState, DeepCopyOwnsItsArraysAndDropsTheCachedOutput) {
    TdtDecoderState source(2);
    // Two layers of 640 give 1280 elements, so hidden runs from 1 to 1280 and cell from -500 to
    // 779. At the same index they differ by 501, so swapped arrays would fail the comparison.
    fillRamp(source.hiddenState, 1);
    fillRamp(source.cellState, -500);
    source.lastToken = 42;
    source.timeJump = -3;
    source.predictorOutput = MLMultiArray({1, 1, 640}, MLMultiArrayDataType::Float32);

    TdtDecoderState copy = TdtDecoderState::from(source);
    EXPECT_EQ(copy.lastToken, std::optional<std::int64_t>(42));
    EXPECT_EQ(copy.timeJump, std::optional<std::int64_t>(-3));
    EXPECT_FALSE(copy.predictorOutput);
    ASSERT_TRUE(source.predictorOutput);
    EXPECT_FALSE(copy.hiddenState.sameArray(source.hiddenState));
    EXPECT_FALSE(copy.cellState.sameArray(source.cellState));
    // Stronger than the identity check, since two distinct arrays can still be views of the same
    // memory.
    EXPECT_FALSE(copy.hiddenState.overlaps(source.hiddenState));
    EXPECT_EQ(copy.hiddenState.toFloats(), source.hiddenState.toFloats());
    EXPECT_EQ(copy.cellState.toFloats(), source.cellState.toFloats());

    copy.hiddenState.setValue(0, 99);
    copy.cellState.setValue(1279, 99);
    EXPECT_EQ(source.hiddenState[0], 1);
    EXPECT_EQ(source.cellState[1279], -500 + 1279);
    // Reset zeroes in place, so if the copy still shared memory, element 1 of the source would now
    // read 0 instead of 2.
    copy.reset();
    EXPECT_EQ(source.hiddenState[1], 2);
    EXPECT_EQ(source.lastToken, std::optional<std::int64_t>(42));
}

TEST(TdtDecoderState, DeepCopyReadsStridedSourcesInElementOrder) {
    // A source array padded to 16 elements a row, as aligned layouts are.
    TdtDecoderState source(1);
    // Row i starts at offset 16 * i, so element 3 sits at 48. The -1 filler exposes a copy that
    // ignores the strides: its element 1 would be -1 rather than 0.5.
    std::vector<float> storage(640 * 16, -1.0f);
    MLMultiArray padded(storage.data(), storage.size() * sizeof(float), {1, 640, 1}, MLMultiArrayDataType::Float32,
                        {640 * 16, 16, 1});
    for (int i = 0; i < 640; ++i) padded.setValue(i, i * 0.5);
    source.hiddenState = padded;
    const TdtDecoderState copy = TdtDecoderState::from(source);
    EXPECT_EQ(copy.hiddenState.shape(), (std::vector<std::int64_t>{1, 640, 1}));
    EXPECT_TRUE(copy.hiddenState.isContiguous());
    for (int i = 0; i < 640; ++i) ASSERT_EQ(copy.hiddenState[i], i * 0.5) << i;
}

TEST(TdtDecoderState, UpdateTakesOnlyTheOutputsPresent) {
    TdtDecoderState s(2);
    const MLMultiArray oldCell = s.cellState;
    const MLMultiArray newHidden({2, 1, 640}, MLMultiArrayDataType::Float32);
    // There is no `c_out` here, so the cell handle must stay as it was. Identity is compared
    // because two arrays with equal contents would hide a swap.
    s.update(ml::MLDictionaryFeatureProvider({{"h_out", newHidden}, {"decoder", MLMultiArray({1, 1, 640}, MLMultiArrayDataType::Float32)}}));
    EXPECT_TRUE(s.hiddenState.sameArray(newHidden));
    EXPECT_TRUE(s.cellState.sameArray(oldCell));

    const MLMultiArray newCell({2, 1, 640}, MLMultiArrayDataType::Float32);
    s.update(ml::MLDictionaryFeatureProvider({{"c_out", newCell}, {"h_out", ml::MLFeatureValue::withInt64(3)}}));
    EXPECT_TRUE(s.cellState.sameArray(newCell));
    EXPECT_TRUE(s.hiddenState.sameArray(newHidden));  // not a multi-array: ignored
}

TEST(TdtDecoderState, ResetZeroesInPlaceAndClearsTheRest) {
    TdtDecoderState s(2);
    // These handles share the state's memory, so they see the zeroing only if reset works in place
    // rather than allocating new arrays.
    const MLMultiArray hidden = s.hiddenState, cell = s.cellState;
    fillRamp(s.hiddenState, 1);
    fillRamp(s.cellState, 1);
    s.lastToken = 7;
    s.timeJump = 2;
    s.predictorOutput = MLMultiArray({1, 1, 640}, MLMultiArrayDataType::Float32);
    s.reset();
    EXPECT_TRUE(s.hiddenState.sameArray(hidden));
    EXPECT_TRUE(s.cellState.sameArray(cell));
    EXPECT_TRUE(allZero(hidden));
    EXPECT_TRUE(allZero(cell));
    EXPECT_EQ(s.hiddenState.shape(), (std::vector<std::int64_t>{2, 1, 640}));
    EXPECT_FALSE(s.lastToken);
    EXPECT_FALSE(s.timeJump);
    EXPECT_FALSE(s.predictorOutput);
}

TEST(TdtDecoderState, ResetOfAStridedArrayLeavesThePaddingAlone) {
    TdtDecoderState s(1);
    // A stride of 2 puts element i at slot 2 * i and leaves the odd slots as padding. Clearing the
    // 1280 floats as one block would wipe the 5s as well.
    std::vector<float> storage(640 * 2, 5.0f);
    s.hiddenState = MLMultiArray(storage.data(), storage.size() * sizeof(float), {1, 1, 640}, MLMultiArrayDataType::Float32,
                                 {1280, 1280, 2});
    s.reset();
    for (int i = 0; i < 640; ++i) {
        ASSERT_EQ(storage[static_cast<std::size_t>(2 * i)], 0.0f);
        ASSERT_EQ(storage[static_cast<std::size_t>(2 * i + 1)], 5.0f);
    }
}

TEST(TdtDurationMapping, MapsClassesThroughTheBins) {
    const std::vector<std::int64_t> bins{0, 1, 2, 3, 4};
    for (std::int64_t i = 0; i < 5; ++i) EXPECT_EQ(TdtDurationMapping::mapDurationBin(i, bins), i);
    // The class is an index into the bins, not a duration: index 2 of {0, 2, 4} gives 4.
    EXPECT_EQ(TdtDurationMapping::mapDurationBin(2, {0, 2, 4}), 4);
}

TEST(TdtDurationMapping, OutOfRangeClassesThrowWithTheIndex) {
    const std::vector<std::int64_t> bins{0, 1, 2, 3, 4};
    // With five bins, 5 is the first index past the end, and -1 covers the lower bound.
    for (std::int64_t bad : {5, -1}) {
        try {
            TdtDurationMapping::mapDurationBin(bad, bins);
            FAIL() << bad;
        } catch (const ASRError& e) {
            EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
            EXPECT_EQ(std::string(e.what()), "ASR processing failed: Duration bin index out of range: " + std::to_string(bad));
        }
    }
}

TEST(TdtDecoderV2, SetsBlank1024AndKeepsEverythingElse) {
    ASRConfig v2Config;
    v2Config.tdtConfig.blankId = 1024;
    EXPECT_EQ(TdtDecoderV2(v2Config).config, v2Config);

    // The blank id starts at 8192, so the adapter has to replace it, and the caller's own config
    // must still read 8192 afterwards.
    ASRConfig c(16000, TdtConfig(true, 7, {0, 2, 4}, 8192, 11, 99, 3), 512, 2, false, 100, false, true, false, 2.5);
    const TdtDecoderV2 adapter(c);
    EXPECT_EQ(adapter.config.tdtConfig.blankId, 1024);
    ASRConfig expected = c;
    expected.tdtConfig.blankId = 1024;
    EXPECT_EQ(adapter.config, expected);
    EXPECT_EQ(c.tdtConfig.blankId, 8192);
}
