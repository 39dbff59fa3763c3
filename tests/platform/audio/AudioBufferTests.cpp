/*
 * Checks the value type that describes PCM audio and the two containers that carry it. The format
 * tests pin which rates, channel counts and stream descriptions are refused, and that accepted
 * ones survive a round trip. The PcmBuffer tests cover memory layout, copying, moving and adopted
 * storage, and the SampleBuffer tests copy frames back out and compare status codes. Refusal shows
 * as an empty result from the factories, and a buffer from make starts with length zero, so tests
 * that fill one by hand declare its length afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/audio/AudioFormat.hpp"
#include "platform/audio/PcmBuffer.hpp"
#include "platform/audio/SampleBuffer.hpp"

using namespace platform::audio;

TEST(AudioFormat, RejectsUnusableRatesAndChannelCounts) {
    EXPECT_FALSE(AudioFormat::standard(0, 1));
    EXPECT_FALSE(AudioFormat::standard(-16000, 1));
    // NaN compares false with everything, so a plain "rate <= 0" test would let it through, and
    // infinity would pass that test too.
    EXPECT_FALSE(AudioFormat::standard(std::nan(""), 1));
    EXPECT_FALSE(AudioFormat::standard(INFINITY, 1));
    EXPECT_FALSE(AudioFormat::standard(16000, 0));
    // One past the limit is refused; the limit itself is valid, and the capacity test below builds
    // its format with it.
    EXPECT_FALSE(AudioFormat::standard(16000, AudioFormat::maxChannels + 1));
    EXPECT_FALSE(AudioFormat::make(CommonFormat::otherFormat, 16000, 1, false));
    auto f = AudioFormat::standard(16000, 2);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->description(), "2 ch, 16000 Hz, Float32, deinterleaved");
    // A fractional rate keeps its fraction in the text, while 16000 above prints without a decimal
    // point.
    EXPECT_EQ(AudioFormat::make(CommonFormat::pcmFormatInt16, 22050.5, 1, true)->description(),
              "1 ch, 22050.5 Hz, Int16, interleaved");
}

TEST(AudioFormat, StreamDescriptionsRoundTrip) {
    for (auto common : {CommonFormat::pcmFormatFloat32, CommonFormat::pcmFormatFloat64, CommonFormat::pcmFormatInt16,
                        CommonFormat::pcmFormatInt32}) {
        // The layout has to survive too: with three Int16 channels a frame takes 6 bytes
        // interleaved, but 2 bytes in each of three separate buffers.
        for (bool interleaved : {false, true}) {
            auto f = AudioFormat::make(common, 44100, 3, interleaved);
            ASSERT_TRUE(f);
            auto back = AudioFormat::fromStreamDescription(f->streamDescription());
            ASSERT_TRUE(back);
            EXPECT_EQ(*back, *f);
        }
    }
}

TEST(AudioFormat, RefusesDescriptionsItCannotRepresent) {
    // Every case below starts again from this description and spoils one field, so a refusal can't
    // be left over from the case before.
    auto d = AudioFormat::make(CommonFormat::pcmFormatInt16, 48000, 2, true)->streamDescription();
    auto bad = d;
    bad.formatID = 0x61616320;  // 'aac '
    EXPECT_FALSE(AudioFormat::fromStreamDescription(bad));
    bad = d;
    bad.formatFlags |= StreamDescription::flagIsBigEndian;
    EXPECT_FALSE(AudioFormat::fromStreamDescription(bad));
    bad = d;
    bad.bitsPerChannel = 24;
    EXPECT_FALSE(AudioFormat::fromStreamDescription(bad));
    bad = d;
    // Two interleaved Int16 channels need 2 * 2 = 4 bytes a frame, so 3 contradicts the other
    // fields.
    bad.bytesPerFrame = 3;
    EXPECT_FALSE(AudioFormat::fromStreamDescription(bad));
    bad = d;
    bad.sampleRate = 0;
    EXPECT_FALSE(AudioFormat::fromStreamDescription(bad));
}

TEST(PcmBuffer, ChannelPointersFollowTheLayout) {
    auto deinterleaved = PcmBuffer::make(*AudioFormat::standard(16000, 3), 10);
    ASSERT_TRUE(deinterleaved);
    EXPECT_EQ(deinterleaved->bufferCount(), 3u);
    EXPECT_EQ(deinterleaved->frameLength(), 0u);
    float* const* ch = deinterleaved->floatChannelData();
    ASSERT_NE(ch, nullptr);
    // The channels lie one after another, spaced by the capacity of 10 frames and not by the
    // current length, which is still 0.
    EXPECT_EQ(ch[1] - ch[0], 10);
    EXPECT_EQ(deinterleaved->int16ChannelData(), nullptr);
    // Memory is zeroed up to the capacity, even though no frame counts as valid yet.
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 10; ++i) EXPECT_EQ(ch[c][i], 0.0f);

    auto interleaved = PcmBuffer::make(*AudioFormat::make(CommonFormat::pcmFormatInt16, 16000, 2, true), 5);
    ASSERT_TRUE(interleaved);
    EXPECT_EQ(interleaved->bufferCount(), 1u);
    // 5 frames * 2 channels * 2 bytes = 20.
    EXPECT_EQ(interleaved->bufferByteCapacity(), 20u);
    EXPECT_NE(interleaved->int16ChannelData(), nullptr);
    EXPECT_EQ(interleaved->floatChannelData(), nullptr);

    deinterleaved->setFrameLength(99);
    EXPECT_EQ(deinterleaved->frameLength(), 10u);  // clamped to the capacity
}

TEST(PcmBuffer, CopiesAreDeepAndMovesKeepTheData) {
    auto a = PcmBuffer::make(*AudioFormat::standard(8000, 2), 4);
    a->floatChannelData()[1][3] = 0.5f;
    a->setFrameLength(4);
    PcmBuffer copy = *a;
    // The copy needs channel pointers into its own memory; pointers taken over unchanged would
    // make this write show up in the original.
    copy.floatChannelData()[1][3] = -1.0f;
    EXPECT_EQ(a->floatChannelData()[1][3], 0.5f);
    PcmBuffer moved = std::move(*a);
    EXPECT_EQ(moved.floatChannelData()[1][3], 0.5f);
    EXPECT_EQ(moved.frameLength(), 4u);
    // Moving out of *a leaves the optional engaged, so the emptied buffer can still be asked for
    // its capacity.
    EXPECT_EQ(a->frameCapacity(), 0u);
}

TEST(PcmBuffer, AdoptsAndReleasesMonoStorage) {
    std::vector<float> v{1, 2, 3};
    // Taken before the move, because v can't be asked for it afterwards. Moving a vector hands
    // over its heap block, so an equal address later proves that nothing was copied.
    const float* data = v.data();
    auto b = PcmBuffer::adopting(*AudioFormat::standard(16000, 1), std::move(v));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->frameLength(), 3u);
    EXPECT_EQ(b->floatChannelData()[0], data);  // no copy
    // Release goes by the frame length: cut from 3 to 2, the buffer gives back {1, 2} and drops
    // the 3.
    b->setFrameLength(2);
    auto out = b->releaseMonoFloatSamples();
    EXPECT_EQ(out, (std::vector<float>{1, 2}));
    EXPECT_EQ(b->frameCapacity(), 0u);
    EXPECT_FALSE(PcmBuffer::adopting(*AudioFormat::standard(16000, 2), std::vector<float>{1, 2}));
}

TEST(PcmBuffer, RefusesImpossibleCapacities) {
    auto f = AudioFormat::make(CommonFormat::pcmFormatFloat64, 16000, AudioFormat::maxChannels, false);
    // 4294967295 frames of 8 bytes come to about 32 GiB for one channel alone. The size must not
    // wrap round to a small allocation that succeeds.
    EXPECT_FALSE(PcmBuffer::make(*f, 0xFFFFFFFFu));
}

TEST(SampleBuffer, CopiesPcmDataIntoAMatchingBuffer) {
    auto f = *AudioFormat::make(CommonFormat::pcmFormatInt16, 48000, 2, true);
    auto pcm = PcmBuffer::make(f, 3);
    std::int16_t* d = pcm->int16ChannelData()[0];
    for (int i = 0; i < 6; ++i) d[i] = static_cast<std::int16_t>(i * 100);
    pcm->setFrameLength(3);
    SampleBuffer sb = SampleBuffer::fromPcmBuffer(*pcm);
    EXPECT_EQ(sb.numSamples(), 3);
    auto out = PcmBuffer::make(f, 3);
    // Starts at frame 1 and takes 2 frames. The source samples run 0, 100 ... 500 with two to a
    // frame, so the copy begins at 200 and ends at 500.
    EXPECT_EQ(sb.copyPcmData(1, 2, *out), SampleBuffer::noErr);
    EXPECT_EQ(out->int16ChannelData()[0][0], 200);
    EXPECT_EQ(out->int16ChannelData()[0][3], 500);
}

TEST(SampleBuffer, ReportsStatusesForBadCopies) {
    auto f = *AudioFormat::standard(16000, 1);
    auto out = PcmBuffer::make(f, 4);
    SampleBuffer noFormat(std::nullopt, 4, {std::vector<std::byte>(16)});
    EXPECT_EQ(noFormat.copyPcmData(0, 4, *out), SampleBuffer::errorRequiredParameterMissing);
    // Four mono Float32 frames need 16 bytes; 8 bytes hold only two of the four declared.
    SampleBuffer shortData(f.streamDescription(), 4, {std::vector<std::byte>(8)});
    EXPECT_EQ(shortData.copyPcmData(0, 4, *out), SampleBuffer::errorArrayTooSmall);
    SampleBuffer ok(f.streamDescription(), 4, {std::vector<std::byte>(16)});
    // The data is complete, but five frames are asked of a buffer that declares four.
    EXPECT_EQ(ok.copyPcmData(0, 5, *out), SampleBuffer::errorRequiredParameterMissing);
    // Now the source is fine and the destination has room for only two of the four frames.
    auto small = PcmBuffer::make(f, 2);
    EXPECT_EQ(ok.copyPcmData(0, 4, *small), SampleBuffer::errorArrayTooSmall);
    // Rate, sample type and capacity all match; the channel count alone makes the format wrong.
    auto stereo = PcmBuffer::make(*AudioFormat::standard(16000, 2), 4);
    EXPECT_EQ(ok.copyPcmData(0, 4, *stereo), SampleBuffer::errorInvalidMediaFormat);
}
