/*
 * Checks the array arithmetic that joins the StyleTTS2 model stages. Duration logits become whole
 * frame counts per token, the counts become an alignment from frames to tokens, and the alignment
 * stretches token features to frame length. Transposing, shifting and style blending are checked
 * on small arrays worked out by hand. Bad shapes, non-finite values and oversized durations must
 * raise a StyleTTS2Error of the right kind before memory is read or allocated on their account.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/Caught.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2GlueOps.hpp"

using namespace zuruduve;
using Glue = StyleTTS2GlueOps;
using Floats = std::vector<float>;
using Durations = std::vector<std::int64_t>;

namespace {

// The number of values should equal the product of the shape, which is why a shape with a zero
// dimension is paired with an empty list.
ml::MLMultiArray logits(std::vector<std::int64_t> shape, const Floats& values) {
    ml::MLMultiArray a(std::move(shape), ml::MLMultiArrayDataType::Float32);
    a.setFloats(values.data(), values.size());
    return a;
}

}  // namespace

TEST(StyleTTS2GlueOps, RoundDurations) {
    // Sigmoid sums of exactly 2.5 (five logits of 0), about 0 and exactly 2.
    const Floats values = {0, 0, 0, 0, 0, -40, -40, -40, -40, -40, 40, 40, -40, -40, -40};
    // The sum of 2.5 rounds up to 3, where rounding half to even would give 2. The sum near 0 is
    // raised to 1, so each token keeps at least one frame.
    EXPECT_EQ(Glue::roundDurations(logits({1, 3, 5}, values)), (Durations{3, 1, 2}));
    EXPECT_EQ(Glue::roundDurations(logits({1, 2, 3}, Floats(6, -40.0f))), (Durations{1, 1}));

    const auto rank2 = testsupport::caught<StyleTTS2Error>([] { Glue::roundDurations(logits({2, 3}, Floats(6, 0))); });
    EXPECT_EQ(rank2.kind(), StyleTTS2Error::Kind::invalidTensorShape);
    EXPECT_EQ(rank2.stage(), "duration_logits");
    EXPECT_EQ(rank2.expected(), "[1, T, C]");
    EXPECT_EQ(rank2.got(), "[2, 3]");

    // No batch: no values behind the dims, however large they say it is.
    for (const std::vector<std::int64_t>& shape : {std::vector<std::int64_t>{0, 3, 5},
                                                   std::vector<std::int64_t>{0, 1, std::int64_t{1} << 40}}) {
        // In the second shape the last dimension is 2^40, so a loop that trusted it without
        // looking at the batch size would read far past the empty data.
        const auto empty = testsupport::caught<StyleTTS2Error>([&] { Glue::roundDurations(logits(shape, {})); });
        EXPECT_EQ(empty.kind(), StyleTTS2Error::Kind::invalidTensorShape);
        EXPECT_EQ(empty.expected(), "[1, T, C]");
    }

    Floats nan(4, 0.0f);
    // This is the first logit of the second token. Its sum would be NaN, and converting NaN to an
    // integer is undefined in C++, so it has to be caught before rounding.
    nan[2] = std::numeric_limits<float>::quiet_NaN();
    const auto bad = testsupport::caught<StyleTTS2Error>([&] { Glue::roundDurations(logits({1, 2, 2}, nan)); });
    EXPECT_EQ(bad.kind(), StyleTTS2Error::Kind::inferenceFailed);
    EXPECT_STREQ(bad.what(), "StyleTTS2 duration_predictor inference failed: non-finite duration logits");
}

TEST(StyleTTS2GlueOps, AlignmentAndProducts) {
    // Token 2 has a duration of 0 and gets no frame, so the frame list jumps from token 1 to token
    // 3.
    const auto a = Glue::buildAlignment({2, 1, 0, 3});
    ASSERT_EQ(a.totalFrames, 6);
    EXPECT_EQ(a.tokenOfFrame, (std::vector<std::uint32_t>{0, 0, 1, 3, 3, 3}));
    // Two channels over four tokens: each frame copies its token's column.
    const Floats features = {1, 2, 5, 3, 10, 20, 50, 30};
    // Features are stored channel by channel, four tokens each. The 5 and the 50 belong to token 2
    // and therefore don't appear in the result.
    EXPECT_EQ(Glue::expandAligned(features, 2, 4, a), (Floats{1, 1, 2, 3, 3, 3, 10, 10, 20, 30, 30, 30}));
    const auto mismatch = testsupport::caught<StyleTTS2Error>([&] { Glue::expandAligned(features, 2, 3, a); });
    EXPECT_EQ(mismatch.kind(), StyleTTS2Error::Kind::invalidTensorShape);
    // The array size matches 1 x 3 here, but the alignment refers to token 3, which would read one
    // past the last column.
    EXPECT_EQ(testsupport::caught<StyleTTS2Error>([&] { Glue::expandAligned({1, 2, 3}, 1, 3, a); }).kind(),
              StyleTTS2Error::Kind::invalidTensorShape);  // token 3 of three
    EXPECT_TRUE(Glue::expandAligned({}, 2, 0, Glue::buildAlignment({})).empty());
    EXPECT_EQ(Glue::transposeLast2D({1, 2, 3, 4, 5, 6}, 2, 3), (Floats{1, 4, 2, 5, 3, 6}));
    // Each row moves one frame to the right: its first value is repeated and its last one dropped,
    // so 7, 8, 9 becomes 7, 7, 8. With no frames there is no value to repeat, hence the error
    // below.
    EXPECT_EQ(Glue::hifiganShift({1, 2, 3, 7, 8, 9}, 2, 3), (Floats{1, 1, 2, 7, 7, 8}));
    EXPECT_EQ(testsupport::caught<StyleTTS2Error>([] { Glue::hifiganShift({}, 1, 0); }).kind(),
              StyleTTS2Error::Kind::invalidTensorShape);
    EXPECT_EQ(testsupport::caught<StyleTTS2Error>([] { Glue::buildAlignment({-1}); }).kind(),
              StyleTTS2Error::Kind::invalidTensorShape);
}

TEST(StyleTTS2GlueOps, AlignmentFramesAreCapped) {
    constexpr std::int64_t cap = StyleTTS2Constants::maxAlignmentFrames;
    // 8000 + 192 is exactly 8192, so the cap itself is still allowed.
    EXPECT_EQ(Glue::buildAlignment({cap - 192, 192}).totalFrames, cap);
    // Durations a malformed model asks for: more frames than the cap, or sums that would wrap.
    const std::vector<std::vector<std::int64_t>> tooLong = {
        {cap - 192, 193}, {cap + 1}, {std::numeric_limits<std::int64_t>::max(), 1}, std::vector<std::int64_t>(256, 40)};
    for (const auto& d : tooLong) {
        // 256 tokens of 40 frames make 10240 although each duration is small, so the running sum
        // has to be checked. The check must come before the addition, since the maximum plus 1
        // overflows a signed integer.
        const auto e = testsupport::caught<StyleTTS2Error>([&] { Glue::buildAlignment(d); });
        EXPECT_EQ(e.kind(), StyleTTS2Error::Kind::inferenceFailed);
        EXPECT_STREQ(e.what(), "StyleTTS2 duration_predictor inference failed: predicted durations exceed 8192 frames");
    }
    // One token over every frame of a very wide feature map is refused before its 8 GB are allocated.
    const std::size_t wide = std::size_t{1} << 18;
    // 2^18 channels times 8192 frames is 2^31 floats, or 2^33 bytes. The alignment is valid by
    // itself; only the product is too large.
    const auto product = testsupport::caught<StyleTTS2Error>(
        [&] { Glue::expandAligned(Floats(wide, 1.0f), wide, 1, Glue::buildAlignment({cap})); });
    EXPECT_EQ(product.kind(), StyleTTS2Error::Kind::invalidTensorShape);
}

TEST(StyleTTS2GlueOps, BlendStyle) {
    // The two vectors hold i and -i, so the sign of a result shows its source and the size shows
    // its index.
    Floats predicted(256), reference(256);
    for (std::size_t i = 0; i < 256; ++i) {
        predicted[i] = static_cast<float>(i);
        reference[i] = -static_cast<float>(i);
    }
    // A weight of 0 keeps the reference and 1 takes the prediction. The first weight governs
    // values 0 to 127, the second values 128 to 255.
    const auto keep = Glue::blendStyle(predicted, reference, 0.0f, 0.0f);
    EXPECT_EQ(keep.ref128, Floats(reference.begin(), reference.begin() + 128));
    EXPECT_EQ(keep.s128, Floats(reference.begin() + 128, reference.end()));
    const auto take = Glue::blendStyle(predicted, reference, 1.0f, 1.0f);
    EXPECT_EQ(take.ref128, Floats(predicted.begin(), predicted.begin() + 128));
    EXPECT_EQ(take.s128, Floats(predicted.begin() + 128, predicted.end()));
    // Unequal weights reveal a swap of the two. ref128[8] is 2 - 6 = -4, and s128[8] comes from
    // index 136 and is 102 - 34 = 68.
    const auto mix = Glue::blendStyle(predicted, reference, 0.25f, 0.75f);
    EXPECT_FLOAT_EQ(mix.ref128[8], 0.25f * 8 - 0.75f * 8);
    EXPECT_FLOAT_EQ(mix.s128[8], 0.75f * 136 - 0.25f * 136);
    const auto shortStyle = testsupport::caught<StyleTTS2Error>([&] { Glue::blendStyle(Floats(128), reference, 0, 0); });
    EXPECT_EQ(shortStyle.kind(), StyleTTS2Error::Kind::invalidTensorShape);
    EXPECT_EQ(shortStyle.got(), "128 values");
}
