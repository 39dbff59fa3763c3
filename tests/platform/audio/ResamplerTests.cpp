/*
 * Feeds synthetic signals through Resampler and FormatConverter and checks length, level and
 * content of what comes out. The resampler is pushed: the caller offers frames, is told how many
 * were consumed and produced, and flushes at the end until nothing more comes. The converter pulls
 * instead, calling an input callback whenever it wants source frames; PieceInput plays that part
 * here, and convertAll collects the output until the status reports the end of the stream.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/audio/FormatConverter.hpp"
#include "platform/audio/Resampler.hpp"
#include "tests/support/AudioFixtures.hpp"

using namespace platform::audio;

namespace {
std::vector<float> tone(double rate, double seconds, double f, double amplitude) {
    // Rounded, since a product that lands just under a whole number would otherwise lose a sample.
    std::vector<float> v(static_cast<std::size_t>(std::llround(rate * seconds)));
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * f * double(i) / rate));
    return v;
}
}  // namespace

struct RatePair {
    double in;
    double out;
};

class ResamplerRates : public ::testing::TestWithParam<RatePair> {};
INSTANTIATE_TEST_SUITE_P(Rates, ResamplerRates,
                         ::testing::Values(RatePair{8000, 16000}, RatePair{22050, 16000}, RatePair{44100, 16000},
                                           RatePair{48000, 16000}, RatePair{16000, 24000}, RatePair{24000, 22050}));

TEST_P(ResamplerRates, LengthIsTheRoundedRatioAndToneSurvives) {
    const auto [inRate, outRate] = GetParam();
    // The short inputs test the rounding: 7 frames from 44100 to 16000 Hz give 2.54, so 3, and a
    // single frame from 48000 to 16000 Hz gives 0.33, so an empty result is correct.
    for (std::size_t n : {1u, 7u, 1001u, 12345u}) {
        std::vector<float> x(n, 0.25f);
        auto y = Resampler::resampleMono(x, inRate, outRate);
        EXPECT_EQ(y.size(), static_cast<std::size_t>(std::llround(double(n) * outRate / inRate))) << n;
    }
    auto x = tone(inRate, 1.0, 1000, 0.5);
    auto y = Resampler::resampleMono(x, inRate, outRate);
    // The middle half keeps the filter's run-in and run-out at the two ends out of the
    // measurement.
    std::span<const float> mid(y.data() + y.size() / 4, y.size() / 2);
    EXPECT_NEAR(testsupport::toneAmplitude(mid, outRate, 1000), 0.5, 0.005);
    // A sine of amplitude 0.5 has an rms of about 0.354. Anything added at other frequencies would
    // raise it, which the single-tone check above can't see.
    EXPECT_NEAR(testsupport::rms(mid), 0.5 / std::sqrt(2.0), 0.005);
}

TEST(Resampler, RemovesContentAboveTheNewNyquistInsteadOfAliasingIt) {
    // The new rate carries nothing above 8 kHz, so this tone has to vanish completely.
    auto x = tone(48000, 1.0, 10000, 0.5);
    auto y = Resampler::resampleMono(x, 48000, 16000);
    std::span<const float> mid(y.data() + 2000, 12000);
    // 10 kHz would alias to 6 kHz.
    EXPECT_LT(testsupport::toneAmplitude(mid, 16000, 6000), 0.5e-3);
    // Catches residue at any frequency, not only at the alias.
    EXPECT_LT(testsupport::rms(mid), 1e-3);
}

TEST(Resampler, PiecewiseFeedingMatchesOneShot) {
    auto x = tone(44100, 0.5, 440, 0.5);
    auto whole = Resampler::resampleMono(x, 44100, 16000);
    auto r = Resampler::make(44100, 16000, 1);
    // The 100 spare frames let a result that is slightly too long show up in the count compared
    // below.
    std::vector<float> out(whole.size() + 100);
    std::size_t fed = 0, done = 0;
    std::size_t piece = 1;
    while (fed < x.size()) {
        const float* in[1] = {x.data() + fed};
        float* o[1] = {out.data() + done};
        // At most 37 frames of room are offered, so process often has to stop with input left
        // over. Both offsets therefore move by what it reports and not by what was offered.
        auto p = r->process(in, std::min(piece, x.size() - fed), o, std::min<std::size_t>(37, out.size() - done));
        fed += p.consumed;
        done += p.produced;
        // Uneven piece sizes, 1, 4, 13, 40, 121, 364, 96 and so on, which stay between 1 and 997
        // and so never stall the loop with an empty piece.
        piece = piece * 3 % 997 + 1;
    }
    // Draws out the tail still held inside, 13 frames at a time, until flush returns 0; without it
    // the total would fall short of the one-shot result.
    for (;;) {
        float* o[1] = {out.data() + done};
        auto n = r->flush(o, 13);
        if (n == 0) break;
        done += n;
    }
    ASSERT_EQ(done, whole.size());
    for (std::size_t i = 0; i < done; ++i) ASSERT_NEAR(out[i], whole[i], 1e-5) << i;
}

TEST(Resampler, RefusesUnusableRates) {
    EXPECT_EQ(Resampler::make(0, 16000, 1), nullptr);
    EXPECT_EQ(Resampler::make(16000, -1, 1), nullptr);
    EXPECT_EQ(Resampler::make(NAN, 16000, 1), nullptr);
    EXPECT_EQ(Resampler::make(16000, 8000, 0), nullptr);
}

namespace {

// Hands out `source` in pieces of `piece` frames, optionally running dry once.
struct PieceInput {
    PieceInput(const PcmBuffer& s, std::uint32_t p, bool dry = false) : source(s), piece(p), dryOnce(dry) {}
    // Held by reference, so the source buffer must outlive this object.
    const PcmBuffer& source;
    std::uint32_t piece;
    bool dryOnce;
    std::uint32_t offset = 0;
    // Owns the piece last handed out. The returned pointer points into it and is good only until
    // the next piece replaces it.
    std::optional<PcmBuffer> current;
    int calls = 0;
    bool endedReported = false;

    // The requested frame count is ignored on purpose of the interface's freedom: the converter
    // has to cope with pieces larger or smaller than it asked for.
    const PcmBuffer* operator()(std::uint32_t, ConverterInputStatus& status) {
        ++calls;
        // Runs dry on the second call, when some data has already gone through. Clearing the flag
        // lets the third call carry on from the same offset, so no frame is skipped.
        if (dryOnce && calls == 2) {
            dryOnce = false;
            status = ConverterInputStatus::noDataNow;
            return nullptr;
        }
        if (offset >= source.frameLength()) {
            endedReported = true;
            status = ConverterInputStatus::endOfStream;
            return nullptr;
        }
        const std::uint32_t n = std::min(piece, source.frameLength() - offset);
        current = PcmBuffer::make(source.format(), n);
        // Bytes per frame within one buffer: whole frames when interleaved, one channel's sample
        // when not. The same copy loop therefore serves both layouts.
        const std::uint32_t bpf = source.format().bytesPerFrame();
        for (std::uint32_t b = 0; b < source.bufferCount(); ++b)
            std::memcpy(current->bufferData(b), source.bufferData(b) + std::size_t(offset) * bpf, std::size_t(n) * bpf);
        // A new buffer has length zero and would look empty to the converter without this.
        current->setFrameLength(n);
        offset += n;
        status = ConverterInputStatus::haveData;
        return &*current;
    }
};

// Runs the converter to the end of its stream and returns the first channel, so it suits mono
// Float32 output. If inputRanDry is given, it counts how often the converter reported a lack of
// input.
std::vector<float> convertAll(FormatConverter& conv, PieceInput& input, std::uint32_t outFrames,
                              int* inputRanDry = nullptr) {
    std::vector<float> out;
    auto buf = PcmBuffer::make(conv.outputFormat(), outFrames);
    // The bound ends the loop if the end is never reported, so such a fault fails the test instead
    // of hanging it.
    for (int guard = 0; guard < 100000; ++guard) {
        std::exception_ptr error;
        // The lambda captures input by reference, so its offset and counters advance in the
        // caller's object.
        auto status = conv.convert(*buf, error, [&](std::uint32_t f, ConverterInputStatus& s) { return input(f, s); });
        EXPECT_NE(status, ConverterOutputStatus::error);
        if (status == ConverterOutputStatus::inputRanDry && inputRanDry) ++*inputRanDry;
        const float* d = buf->floatChannelData()[0];
        // Appended before the status is examined, because the call that reports the end can still
        // carry frames.
        out.insert(out.end(), d, d + buf->frameLength());
        if (status == ConverterOutputStatus::endOfStream) break;
    }
    return out;
}

}  // namespace

TEST(FormatConverter, MixesInterleavedInt16StereoToMonoFloat) {
    auto in = *AudioFormat::make(CommonFormat::pcmFormatInt16, 16000, 2, true);
    auto src = PcmBuffer::make(in, 1000);
    std::int16_t* d = src->int16ChannelData()[0];
    for (int i = 0; i < 1000; ++i) {
        d[2 * i] = static_cast<std::int16_t>(i * 10);
        d[2 * i + 1] = static_cast<std::int16_t>(-i * 4);
    }
    src->setFrameLength(1000);
    auto conv = FormatConverter::make(in, *AudioFormat::standard(16000, 1));
    ASSERT_NE(conv, nullptr);
    // The pieces are 333, 333, 333 and 1 frames and never line up with the 256 frames of the
    // output buffer.
    PieceInput input{*src, 333};
    auto out = convertAll(*conv, input, 256);
    ASSERT_EQ(out.size(), 1000u);
    // Each channel is scaled by 1/32768 and the two are averaged: frame 100 holds 1000 and -400,
    // which gives 300 / 32768.
    for (int i = 0; i < 1000; ++i) EXPECT_FLOAT_EQ(out[i], (i * 10 / 32768.0f - i * 4 / 32768.0f) * 0.5f);
}

TEST(FormatConverter, MapsChannelsInOneFixedWay) {
    auto mono = *AudioFormat::standard(8000, 1);
    auto src = PcmBuffer::make(mono, 4);
    for (int i = 0; i < 4; ++i) src->floatChannelData()[0][i] = float(i);
    src->setFrameLength(4);
    auto conv = FormatConverter::make(mono, *AudioFormat::make(CommonFormat::pcmFormatFloat32, 8000, 3, true));
    // Room for 8 frames with only 4 to come, so a single call both delivers them and reports the
    // end.
    auto out = PcmBuffer::make(conv->outputFormat(), 8);
    std::exception_ptr error;
    PieceInput input{*src, 4};
    auto status = conv->convert(*out, error, [&](std::uint32_t f, ConverterInputStatus& s) { return input(f, s); });
    EXPECT_EQ(status, ConverterOutputStatus::endOfStream);
    ASSERT_EQ(out->frameLength(), 4u);
    for (int i = 0; i < 4; ++i)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(out->floatChannelData()[0][i * 3 + c], float(i));  // copied to every channel

    // 3 -> 2: channel i to channel i, the third dropped.
    auto three = *AudioFormat::standard(8000, 3);
    auto src3 = PcmBuffer::make(three, 2);
    // The value names its origin: 11 is channel 1, frame 1. The dropped channel would show as 20
    // or 21.
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 2; ++i) src3->floatChannelData()[c][i] = float(10 * c + i);
    src3->setFrameLength(2);
    auto conv32 = FormatConverter::make(three, *AudioFormat::standard(8000, 2));
    auto out2 = PcmBuffer::make(conv32->outputFormat(), 2);
    PieceInput input3{*src3, 2};
    conv32->convert(*out2, error, [&](std::uint32_t f, ConverterInputStatus& s) { return input3(f, s); });
    EXPECT_EQ(out2->floatChannelData()[0][1], 1.0f);
    EXPECT_EQ(out2->floatChannelData()[1][1], 11.0f);
}

TEST(FormatConverter, ResamplesPulledPiecesAndReportsDryInput) {
    auto in = *AudioFormat::standard(48000, 2);
    auto src = PcmBuffer::make(in, 48000);
    // Both channels are identical, so averaging them to mono keeps the amplitude at 0.5.
    for (int i = 0; i < 48000; ++i) {
        src->floatChannelData()[0][i] = 0.5f * std::sin(2 * M_PI * 440 * i / 48000.0);
        src->floatChannelData()[1][i] = src->floatChannelData()[0][i];
    }
    src->setFrameLength(48000);
    auto conv = FormatConverter::make(in, *AudioFormat::standard(16000, 1));
    PieceInput input{*src, 1000, true};
    int dry = 0;
    auto out = convertAll(*conv, input, 700, &dry);
    EXPECT_EQ(dry, 1);
    EXPECT_TRUE(input.endedReported);
    // Exactly a third of 48000: the dry spell neither loses frames nor inserts silence.
    ASSERT_EQ(out.size(), 16000u);
    std::span<const float> mid(out.data() + 4000, 8000);
    EXPECT_NEAR(testsupport::toneAmplitude(mid, 16000, 440), 0.5, 0.005);

    // After the end every call reports the end with no frames, until reset.
    auto buf = PcmBuffer::make(conv->outputFormat(), 10);
    std::exception_ptr error;
    auto status = conv->convert(*buf, error, [&](std::uint32_t f, ConverterInputStatus& s) { return input(f, s); });
    EXPECT_EQ(status, ConverterOutputStatus::endOfStream);
    EXPECT_EQ(buf->frameLength(), 0u);
}

TEST(FormatConverter, WritesIntegerOutputWithClamping) {
    auto mono = *AudioFormat::standard(16000, 1);
    auto src = PcmBuffer::make(mono, 4);
    // 0.5 scales to 16384. The values beyond full scale stop at the two ends of the range, -32768
    // and 32767. NaN must become 0 explicitly, as converting it to an integer is undefined in C++.
    float values[4] = {0.5f, -2.0f, 2.0f, NAN};
    for (int i = 0; i < 4; ++i) src->floatChannelData()[0][i] = values[i];
    src->setFrameLength(4);
    auto conv = FormatConverter::make(mono, *AudioFormat::make(CommonFormat::pcmFormatInt16, 16000, 1, false));
    auto out = PcmBuffer::make(conv->outputFormat(), 4);
    std::exception_ptr error;
    PieceInput input{*src, 4};
    conv->convert(*out, error, [&](std::uint32_t f, ConverterInputStatus& s) { return input(f, s); });
    const std::int16_t* d = out->int16ChannelData()[0];
    EXPECT_EQ(d[0], 16384);
    EXPECT_EQ(d[1], -32768);
    EXPECT_EQ(d[2], 32767);
    EXPECT_EQ(d[3], 0);
}

TEST(FormatConverter, ReportsInputInTheWrongFormatAsAnError) {
    auto conv = FormatConverter::make(*AudioFormat::standard(16000, 1), *AudioFormat::standard(8000, 1));
    // The rate fits and only the channel count is wrong. The failure has to come back as a status
    // with the exception stored in error, not thrown out of convert.
    auto wrong = PcmBuffer::make(*AudioFormat::standard(16000, 2), 10);
    wrong->setFrameLength(10);
    auto out = PcmBuffer::make(conv->outputFormat(), 10);
    std::exception_ptr error;
    auto status = conv->convert(*out, error, [&](std::uint32_t, ConverterInputStatus& s) -> const PcmBuffer* {
        s = ConverterInputStatus::haveData;
        return &*wrong;
    });
    EXPECT_EQ(status, ConverterOutputStatus::error);
    EXPECT_TRUE(error);
}
