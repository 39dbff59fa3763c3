/*
 * Checks the audio converter against signals whose result can be computed: sweeps, tones and
 * simple number patterns go in as files, raw samples, PCM buffers or sample buffers and come out
 * as mono floats. The file tests write their input into a temporary directory, decode it and
 * compare length, level and frequency. Buffers take different paths, a plain copy, the platform
 * converter or a manual mix for six channels, and the tests tell these apart by exact values, log
 * lines and error kinds. Failures are checked by kind and often by text, since callers see both.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "platform/audio/AudioFile.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/Shared/AudioConverter.hpp"

using namespace zuruduve;
using namespace testsupport;
using platform::audio::AudioFileError;
using platform::audio::AudioFormat;
using platform::audio::CommonFormat;
using platform::audio::PcmBuffer;
using platform::audio::SampleBuffer;

namespace {

// The rounded length that the converter is held to: 33075 frames at 22050 Hz give 24000 samples at
// 16 kHz.
std::size_t expectedLength(std::int64_t frames, double from, double to) {
    return static_cast<std::size_t>(std::llround(double(frames) * to / from));
}

PcmBuffer floatBuffer(double rate, std::uint32_t channels, std::uint32_t frames,
                      const std::function<float(std::uint32_t c, std::uint32_t i)>& value) {
    auto b = PcmBuffer::make(*AudioFormat::standard(rate, channels), frames);
    for (std::uint32_t c = 0; c < channels; ++c)
        for (std::uint32_t i = 0; i < frames; ++i) b->floatChannelData()[c][i] = value(c, i);
    // A new buffer counts as empty whatever its capacity, so without this the converter would see
    // no frames.
    b->setFrameLength(frames);
    return std::move(*b);
}

}  // namespace

struct FileCase {
    int rate;
    int channels;
};

class ConverterFiles : public ::testing::TestWithParam<FileCase> {};

INSTANTIATE_TEST_SUITE_P(SweepFiles, ConverterFiles,
                         ::testing::Values(FileCase{8000, 1}, FileCase{8000, 2}, FileCase{8000, 6}, FileCase{22050, 1},
                                           FileCase{22050, 2}, FileCase{22050, 6}, FileCase{44100, 1},
                                           FileCase{44100, 2}, FileCase{44100, 6}, FileCase{48000, 1},
                                           FileCase{48000, 2}, FileCase{48000, 6}),
                         [](const auto& info) {
                             // Test names may hold letters, digits and underscores and must be
                             // unique, hence "8000Hz1ch".
                             return std::to_string(info.param.rate) + "Hz" + std::to_string(info.param.channels) + "ch";
                         });

TEST_P(ConverterFiles, SweepComesOutMonoAt16kHzWithItsLengthLevelAndFrequencies) {
    const auto [rate, channels] = GetParam();
    TempDirectory dir;
    auto path = dir / "sweep.wav";
    // The sweep stays below 4 kHz, the Nyquist limit of the lowest rate, so all twelve files can
    // carry it whole.
    const Sweep sweep{100, 3500, 2.0, 0.5};
    writeSweep(path, rate, channels, sweep, AudioFileType::wav16());

    AudioConverter converter;
    auto samples = converter.resampleAudioFile(path);
    ASSERT_EQ(samples.size(), expectedLength(2 * rate, rate, 16000));

    // A quarter of a second is cut off at both ends to keep the filter's edges out of the level,
    // which is 0.5 / √2 ≈ 0.354 for a sine of amplitude 0.5.
    std::span<const float> middle(samples.data() + 4000, samples.size() - 8000);
    EXPECT_NEAR(rms(middle), 0.5 / std::sqrt(2.0), 0.01);
    for (double t : {0.5, 1.0, 1.5}) {
        // The window is 50 ms around t. The sweep rises 1700 Hz a second, 85 Hz across the window,
        // so the measured peak is only near the frequency at its centre.
        std::span<const float> window(samples.data() + static_cast<std::size_t>(t * 16000) - 400, 800);
        EXPECT_NEAR(dominantFrequency(window, 16000, 50, 4000), sweep.frequencyAt(t), 40) << "at " << t << " s";
    }
}

TEST(AudioConverter, ChannelsAreAveragedIntoMono) {
    TempDirectory dir;
    AudioConverter converter;
    auto stereo = dir / "stereo.wav";
    writeTones(stereo, 44100, 2, 1.0, {440, 1000}, 0.5, AudioFileType::wav16());
    auto s = converter.resampleAudioFile(stereo);
    // Each tone sits in one channel at 0.5, so the average of two leaves 0.25. The half second
    // measured holds whole cycles of both tones, which keeps one from leaking into the measure of
    // the other.
    std::span<const float> mid(s.data() + 4000, 8000);
    EXPECT_NEAR(toneAmplitude(mid, 16000, 440), 0.25, 0.005);
    EXPECT_NEAR(toneAmplitude(mid, 16000, 1000), 0.25, 0.005);

    auto six = dir / "six.wav";
    const std::vector<double> tones{300, 700, 1100, 1900, 2600, 3300};
    writeTones(six, 48000, 6, 1.0, tones, 0.6, AudioFileType::wav16());
    auto m = converter.resampleAudioFile(six);
    ASSERT_EQ(m.size(), 16000u);
    std::span<const float> mid6(m.data() + 4000, 8000);
    // Six different tones at 0.6 become 0.1 each; a channel left out or weighted differently would
    // show at its own frequency.
    for (double f : tones) EXPECT_NEAR(toneAmplitude(mid6, 16000, f), 0.1, 0.003) << f;
}

TEST(AudioConverter, DecodingEqualsResamplingTheWholeMonoRecordingOnce) {
    TempDirectory dir;
    auto path = dir / "sweep.flac";
    // Longer than a few decoding blocks, with an uneven tail.
    writeSweep(path, 44100, 2, Sweep{100, 6000, 3.7, 0.5}, AudioFileType::flac16());
    platform::audio::AudioFile file(path);
    // The reference reads the file in blocks of 10000 frames, mixes them and then resamples in one
    // go. The sweep has 3.7 × 44100 = 163170 frames, so the last block holds 3170.
    auto block = PcmBuffer::make(file.processingFormat(), 10000);
    std::vector<float> mono;
    for (;;) {
        file.read(*block);
        // The end of the file shows as a read of zero frames, not as an error.
        if (block->frameLength() == 0) break;
        for (std::uint32_t i = 0; i < block->frameLength(); ++i)
            mono.push_back((block->floatChannelData()[0][i] + block->floatChannelData()[1][i]) * 0.5f);
    }
    AudioConverter converter;
    auto whole = converter.resampleWithAVAudio(mono, 44100, 16000);
    auto decoded = converter.resampleAudioFile(path);
    ASSERT_EQ(decoded.size(), whole.size());
    double worst = 0;
    for (std::size_t i = 0; i < whole.size(); ++i) worst = std::max(worst, double(std::fabs(decoded[i] - whole[i])));
    // Resampling block by block would leave steps at the seams if the filter's state were not
    // carried over.
    EXPECT_LT(worst, 1e-5);
}

TEST(AudioConverter, ContentAboveTheTargetNyquistIsFilteredNotAliased) {
    TempDirectory dir;
    auto path = dir / "high.wav";
    writeTones(path, 48000, 1, 1.0, {10000}, 0.5, AudioFileType::wav16());
    auto s = AudioConverter().resampleAudioFile(path);
    std::span<const float> mid(s.data() + 2000, 12000);
    // Without a filter 10 kHz would fold down to 16000 − 10000 = 6000 Hz, so that is where a
    // leftover would appear.
    EXPECT_LT(toneAmplitude(mid, 16000, 6000), 1e-3);
}

TEST(AudioConverter, DecodesTheOtherContainers) {
    struct Case {
        const char* ext;
        int (*type)();
        int rate;
        // Zero for the lossless formats, which must give 16000 samples exactly; the lossy codecs
        // may change the length with their padding.
        double lengthTolerance;
    };
    for (const Case& c : {Case{"aiff", AudioFileType::aiff16, 44100, 0}, Case{"flac", AudioFileType::flac16, 44100, 0},
                          Case{"ogg", AudioFileType::oggVorbis, 44100, 0.05},
                          Case{"opus", AudioFileType::oggOpus, 48000, 0.05}, Case{"mp3", AudioFileType::mp3, 44100, 0.1}}) {
        TempDirectory dir;
        auto path = dir / (std::string("tones.") + c.ext);
        // Both channels carry the same tone, so averaging keeps its amplitude at 0.5.
        writeTones(path, c.rate, 2, 1.0, {440, 440}, 0.5, c.type());
        auto s = AudioConverter().resampleAudioFile(path);
        EXPECT_NEAR(double(s.size()), 16000.0, 16000.0 * c.lengthTolerance) << c.ext;
        // Guards the span below, which reaches to sample 10000.
        ASSERT_GT(s.size(), 12000u) << c.ext;
        std::span<const float> mid(s.data() + 4000, 6000);
        EXPECT_NEAR(toneAmplitude(mid, 16000, 440), 0.5, 0.05) << c.ext;
    }
}

TEST(AudioConverter, ReadsAFileMadeBySox) {
    TempDirectory dir;
    auto path = dir / "sox.flac";
    ASSERT_TRUE(runSox({"-n", "-r", "22050", "-c", "2", "-b", "16", path.string(), "synth", "1.5", "sine", "100:3500",
                        "vol", "0.5"}));
    auto s = AudioConverter().resampleAudioFilePath(path.string());
    EXPECT_EQ(s.size(), expectedLength(33075, 22050, 16000));
    // Sample 12000 is the middle of the 24000, 0.75 s into the sweep.
    std::span<const float> window(s.data() + 12000 - 400, 800);
    EXPECT_NEAR(dominantFrequency(window, 16000, 50, 4000), 1800, 60);  // halfway along a linear sweep
}

TEST(AudioConverter, AFileAtTheTargetRateIsOnlyMixed) {
    TempDirectory dir;
    auto path = dir / "stereo16k.wav";
    writeAudioFile(path, 16000, 2, 1000,
                   [](std::int64_t i, int c) { return c == 0 ? float(i) / 2000.0f : -float(i) / 4000.0f; },
                   AudioFileType::wavFloat());
    // At 16 kHz the resampler has nothing to do, so each sample must be the plain average: for i =
    // 400, (0.2 − 0.1) / 2 = 0.05. Float samples in the file keep the comparison free of 16-bit
    // rounding.
    auto s = AudioConverter().resampleAudioFile(path);
    ASSERT_EQ(s.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_FLOAT_EQ(s[i], (float(i) / 2000.0f - float(i) / 4000.0f) * 0.5f);
}

TEST(AudioConverter, EmptyFileGivesNoSamples) {
    TempDirectory dir;
    auto path = dir / "empty.wav";
    writeAudioFile(path, 44100, 2, 0, [](std::int64_t, int) { return 0.0f; }, AudioFileType::wav16());
    EXPECT_TRUE(AudioConverter().resampleAudioFile(path).empty());
}

// A header's sample rate is believed only inside the range recordings use:
// below 1 kHz, above 768 kHz or not a number at all, the file is refused with
// the converter's error, naming it and the rate, before anything is decoded.
// (A 1 Hz header on a small file would otherwise ask for 16000 times its
// samples.) The edges of the range decode as usual.
TEST(AudioConverter, AnImplausibleSampleRateIsRefusedBeforeDecoding) {
    TempDirectory dir;
    for (const auto& c : implausibleSampleRateImages()) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        writeFile(path, c.bytes);
        // A plain try is used because kind and message are both checked; reaching the failure line
        // means the rate was accepted.
        try {
            const auto samples = AudioConverter().resampleAudioFile(path);
            ADD_FAILURE() << "decoded " << samples.size() << " samples";
        } catch (const AudioConverterError& e) {
            EXPECT_EQ(e.kind(), AudioConverterError::Kind::conversionFailed);
            EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
        }
    }
    writeFile(dir / "1kHz.wav", pcmWavImage(1000, 1000));
    // One second at 1 kHz becomes 16000 samples; below, 76800 frames at 768 kHz are 0.1 s and
    // become 1600.
    EXPECT_EQ(AudioConverter().resampleAudioFile(dir / "1kHz.wav").size(), 16000u);
    writeFile(dir / "768kHz.aiff", pcmAiffImage(768000, 76800));
    EXPECT_EQ(AudioConverter().resampleAudioFile(dir / "768kHz.aiff").size(), 1600u);
}

// Header-only files hold no audio: an empty result, not an error (the
// caller decides what an empty recording means).
TEST(AudioConverter, AHeaderOnlyFileGivesNoSamples) {
    TempDirectory dir;
    writeFile(dir / "header.wav", pcmWavImage(16000, 0));
    EXPECT_TRUE(AudioConverter().resampleAudioFile(dir / "header.wav").empty());
}

TEST(AudioConverter, MissingFilePropagatesTheFileError) {
    TempDirectory dir;
    try {
        AudioConverter().resampleAudioFile(dir / "nothing.wav");
        FAIL();
    } catch (const AudioFileError& e) {
        // The file error passes through unwrapped, so callers have to expect it besides
        // AudioConverterError.
        EXPECT_EQ(e.kind(), AudioFileError::Kind::openFailed);
    }
}

TEST(AudioConverter, UnsupportedFormatFailsWithTheConverterErrorNamingTheFile) {
    TempDirectory dir;
    auto path = dir / "voice.m4a";
    // The literal is split because a hex escape runs on over hex digits and would take the f of
    // ftyp with it.
    static const char bytes[] = "\0\0\0\x18" "ftypM4A \0\0\0\0garbage";
    // The bytes contain zeros, so the length is given; minus one drops the terminator.
    writeFile(path, std::string(bytes, sizeof bytes - 1));
    try {
        AudioConverter().resampleAudioFile(path);
        FAIL();
    } catch (const AudioConverterError& e) {
        EXPECT_EQ(e.kind(), AudioConverterError::Kind::conversionFailed);
        // With position 0, rfind can only match at the start, which makes this a prefix test; text
        // after the path is left open.
        EXPECT_EQ(std::string(e.what()).rfind("Audio conversion failed: Unsupported audio format in " + path.string(), 0),
                  0u)
            << e.what();
    }
}

TEST(AudioConverter, ReadErrorAfterDecodedBlocksEndsTheFileWithAWarning) {
    TempDirectory dir;
    auto path = dir / "cut.flac";
    writeSweep(path, 44100, 2, Sweep{100, 3500, 6.0, 0.5}, AudioFileType::flac16());
    // Half the file lets some blocks decode before the data breaks off inside the stream.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
    LogCapture log;
    auto s = AudioConverter().resampleAudioFile(path);
    // Between 1 s and the full 6 s: what was decoded is kept, and the caller learns of the loss
    // only from the log.
    EXPECT_GT(s.size(), 16000u);
    EXPECT_LT(s.size(), 6u * 16000u);
    bool warned = false;
    for (const auto& e : log.entries())
        if (e.level == AppLogger::Level::warning && e.category == "AudioConverter" &&
            e.message.find(path.string()) != std::string::npos)
            warned = true;
    EXPECT_TRUE(warned);
}

TEST(AudioConverter, ReadErrorBeforeAnySamplesPropagates) {
    TempDirectory dir;
    auto path = dir / "cut.flac";
    writeSweep(path, 44100, 1, Sweep{100, 3500, 2.0, 0.5}, AudioFileType::flac16());
    // Keep the header and a sliver of the first frame.
    std::string bytes = readFile(path);
    bytes.resize(std::min<std::size_t>(bytes.size(), 8192 + 200));
    std::filesystem::path header = dir / "header.flac";
    writeFile(header, bytes.substr(0, 300));
    // Here no sample precedes the error, so there is nothing to return and it reaches the caller.
    EXPECT_THROW(AudioConverter().resampleAudioFile(header), AudioFileError);
}

TEST(AudioConverter, ResampleOfEmptyOrSameRateInputIsImmediate) {
    AudioConverter converter;
    EXPECT_TRUE(converter.resample({}, 44100).empty());
    std::vector<float> x{0.1f, -3.0f, 2.5f};
    // −3.0 and 2.5 come back as they are: no clipping to ±1.
    EXPECT_EQ(converter.resample(x, 16000), x);
    auto up = converter.resample(std::vector<float>(1000, 0.1f), 8000);
    EXPECT_EQ(up.size(), 2000u);
}

TEST(AudioConverter, ResampleWithAVAudioIgnoresTheTargetFormat) {
    AudioConverter converter(8000.0);
    auto y = converter.resampleWithAVAudio(std::vector<float>(1001, 0.2f), 16000, 24000);
    // 1001 × 1.5 = 1501.5 rounds up to 1502. The converter's own 8 kHz target plays no part.
    EXPECT_EQ(y.size(), expectedLength(1001, 16000, 24000));
    EXPECT_NEAR(y[700], 0.2f, 1e-3);
}

TEST(AudioConverter, BufferInTheTargetFormatIsCopied) {
    AudioConverter converter;
    auto b = floatBuffer(16000, 1, 5, [](std::uint32_t, std::uint32_t i) { return float(i) * 1.5f - 2.0f; });
    EXPECT_TRUE(converter.isTargetFormat(b.format()));
    EXPECT_EQ(converter.resampleBuffer(b), (std::vector<float>{-2.0f, -0.5f, 1.0f, 2.5f, 4.0f}));
    // Capacity 8 but length 0: the length decides.
    auto empty = PcmBuffer::make(*AudioFormat::standard(16000, 1), 8);
    EXPECT_TRUE(converter.resampleBuffer(*empty).empty());
}

TEST(AudioConverter, BufferDifferingOnlyInInterleavingIsConverted) {
    AudioConverter converter;
    auto f = *AudioFormat::make(CommonFormat::pcmFormatFloat32, 16000, 1, true);
    // For one channel both layouts look the same in memory, yet the formats differ, so this buffer
    // misses the copy path and still has to come out exact.
    EXPECT_FALSE(converter.isTargetFormat(f));
    auto b = PcmBuffer::make(f, 4);
    for (int i = 0; i < 4; ++i) b->floatChannelData()[0][i] = 0.25f * float(i);
    b->setFrameLength(4);
    EXPECT_EQ(converter.resampleBuffer(*b), (std::vector<float>{0.0f, 0.25f, 0.5f, 0.75f}));
}

TEST(AudioConverter, StereoBufferGoesThroughThePlatformPathAndLogsInDebug) {
    AudioConverter converter(std::nullopt, true);
    auto b = floatBuffer(48000, 2, 4800,
                         [](std::uint32_t, std::uint32_t i) { return 0.5f * std::sin(2 * M_PI * 1000 * i / 48000.0); });
    LogCapture log;
    auto s = converter.resampleBuffer(b);
    EXPECT_EQ(s.size(), 1600u);
    EXPECT_NEAR(toneAmplitude(std::span<const float>(s.data() + 400, 800), 16000, 1000), 0.5, 0.01);
    // The ratio is target over source rate, 16000 / 48000, printed with full double precision.
    EXPECT_TRUE(log.contains("Audio conversion: 4800 samples → 1600 samples, ratio: 0.3333333333333333",
                             "AudioConverter"));
}

TEST(AudioConverter, SixChannelsAt48kTakeTheManualPath) {
    AudioConverter converter(std::nullopt, true);
    auto value = [](std::uint32_t c, std::uint32_t i) { return std::sin(0.01f * float(i) + float(c)); };
    auto b = floatBuffer(48000, 6, 4800, value);
    LogCapture log;
    auto s = converter.resampleBuffer(b);
    ASSERT_EQ(s.size(), 1600u);
    auto average = [&](std::uint32_t i) {
        float sum = 0;
        for (std::uint32_t c = 0; c < 6; ++c) sum += value(c, i);
        return (1.0f / 6.0f) * sum;
    };
    // The rates differ by exactly 3, so sample i is just the average of frame 3i: s[100] is that
    // of frame 300.
    for (std::uint32_t i = 0; i < 1600; ++i) ASSERT_FLOAT_EQ(s[i], average(3 * i)) << i;
    EXPECT_TRUE(log.contains("Manual resampling: 6 channels → mono, 48000.0Hz → 16000.0Hz", "AudioConverter"));
}

TEST(AudioConverter, SixChannelsAt44kAreInterpolatedBetweenAverages) {
    AudioConverter converter;
    auto value = [](std::uint32_t c, std::uint32_t i) { return std::cos(0.003f * float(i) * float(c + 1)); };
    auto b = floatBuffer(44100, 6, 4800, value);
    auto s = converter.resampleBuffer(b);
    // 4800 × 16000 / 44100 is about 1741.497.
    ASSERT_EQ(s.size(), 1741u);
    auto average = [&](std::size_t i) {
        float sum = 0;
        for (std::uint32_t c = 0; c < 6; ++c) sum += value(c, static_cast<std::uint32_t>(i));
        return (1.0f / 6.0f) * sum;
    };
    // Each output sits 2.75625 frames after the one before. Sample 1 falls between frames 2 and 3
    // and takes 0.24375 of the first and 0.75625 of the second. The last, 1740, needs frames 4795
    // and 4796, inside the 4800.
    const double step = 44100.0 / 16000.0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double position = step * double(i);
        const auto index = static_cast<std::size_t>(position);
        const auto fraction = static_cast<float>(position - double(index));
        const float want = (1 - fraction) * average(index) + average(index + 1) * fraction;
        ASSERT_FLOAT_EQ(s[i], want) << i;
    }
}

TEST(AudioConverter, InterleavedSixChannelBuffersAreMixedFromTheirFrames) {
    AudioConverter converter;
    auto f = *AudioFormat::make(CommonFormat::pcmFormatFloat32, 16000, 6, true);
    auto b = PcmBuffer::make(f, 3);
    // Interleaved data has one pointer for all channels, so channel c of frame i is at 6i + c.
    for (int i = 0; i < 3; ++i)
        for (int c = 0; c < 6; ++c) b->floatChannelData()[0][i * 6 + c] = float(c + 10 * i);
    b->setFrameLength(3);
    auto s = converter.resampleBuffer(*b);
    ASSERT_EQ(s.size(), 3u);
    // The channels of frame i add up to (0 + 1 + 2 + 3 + 4 + 5) + 6 × 10i = 15 + 60i; frame 1
    // gives 75 / 6 = 12.5.
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(s[i], (1.0f / 6.0f) * float(15 + 60 * i));
}

TEST(AudioConverter, ThreeChannelsAtTheTargetRateAreAveragedWithoutALogLine) {
    AudioConverter converter(std::nullopt, true);
    auto b = floatBuffer(16000, 3, 10, [](std::uint32_t c, std::uint32_t i) { return float(c) + float(i); });
    LogCapture log;
    auto s = converter.resampleBuffer(b);
    ASSERT_EQ(s.size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(s[i], (1.0f / 3.0f) * float(3 * i + 3));
    // Debug is on, so the line is absent because of the case, not the setting: mixing at an
    // unchanged rate is not reported.
    EXPECT_FALSE(log.contains("Manual resampling"));
}

TEST(AudioConverter, ManualPathNeedsFloatData) {
    // Six channels lead to the manual path, which reads float data only. Stereo Int16 is accepted,
    // as the sample buffer test below shows.
    auto f = *AudioFormat::make(CommonFormat::pcmFormatInt16, 48000, 6, false);
    auto b = PcmBuffer::make(f, 10);
    b->setFrameLength(10);
    try {
        AudioConverter().resampleBuffer(*b);
        FAIL();
    } catch (const AudioConverterError& e) {
        EXPECT_EQ(e.kind(), AudioConverterError::Kind::failedToCreateBuffer);
    }
}

TEST(AudioConverter, ExtractsMonoFloatFromBlocks) {
    AudioConverter converter;
    auto stereo = floatBuffer(44100, 2, 4, [](std::uint32_t c, std::uint32_t i) { return c == 0 ? float(i) : 1.0f; });
    // Stereo is averaged, (i + 1) / 2, and the rate stays at 44100: four frames in, four samples
    // out.
    EXPECT_EQ(converter.extractMonoFloat32(stereo), (std::vector<float>{0.5f, 1.0f, 1.5f, 2.0f}));
    auto mono = floatBuffer(44100, 1, 3, [](std::uint32_t, std::uint32_t i) { return float(i); });
    EXPECT_EQ(converter.extractMonoFloat32(mono), (std::vector<float>{0, 1, 2}));
    auto empty = PcmBuffer::make(*AudioFormat::standard(44100, 2), 3);
    EXPECT_TRUE(converter.extractMonoFloat32(*empty).empty());
}

TEST(AudioConverter, SampleBuffersAreCopiedOutAndConverted) {
    AudioConverter converter;
    auto f = *AudioFormat::make(CommonFormat::pcmFormatInt16, 48000, 2, true);
    auto pcm = PcmBuffer::make(f, 4800);
    for (int i = 0; i < 4800; ++i) {
        // 16384 is half of the Int16 full scale of 32768, hence the amplitude 0.5 expected after
        // conversion.
        auto v = static_cast<std::int16_t>(16384 * std::sin(2 * M_PI * 1000 * i / 48000.0));
        pcm->int16ChannelData()[0][2 * i] = v;
        pcm->int16ChannelData()[0][2 * i + 1] = v;
    }
    pcm->setFrameLength(4800);
    SampleBuffer sb = SampleBuffer::fromPcmBuffer(*pcm);
    PcmBuffer copy = converter.extractAVAudioPCMBuffer(sb);
    EXPECT_EQ(copy.format(), f);
    EXPECT_EQ(copy.frameLength(), 4800u);
    // Two Int16 channels make 4 bytes a frame, and the copy must match byte for byte.
    EXPECT_EQ(std::memcmp(copy.bufferData(0), pcm->bufferData(0), 4800 * 4), 0);
    auto s = converter.resampleSampleBuffer(sb);
    ASSERT_EQ(s.size(), 1600u);
    EXPECT_NEAR(toneAmplitude(std::span<const float>(s.data() + 400, 800), 16000, 1000), 0.5, 0.01);

    // Zero frames give an empty buffer, not an error.
    SampleBuffer none(f.streamDescription(), 0, {{}});
    EXPECT_EQ(converter.extractAVAudioPCMBuffer(none).frameLength(), 0u);
}

TEST(AudioConverter, SampleBufferFailures) {
    AudioConverter converter;
    auto expectKind = [&](const SampleBuffer& sb, AudioConverterError::Kind kind, const std::string& text) {
        try {
            converter.resampleSampleBuffer(sb);
            ADD_FAILURE() << "no error";
        } catch (const AudioConverterError& e) {
            EXPECT_EQ(e.kind(), kind);
            EXPECT_EQ(std::string(e.what()), text);
        }
    };
    auto f = *AudioFormat::standard(16000, 1);
    // 16 bytes are exactly four mono float frames, so the missing description is the only thing
    // that can fail.
    expectKind(SampleBuffer(std::nullopt, 4, {std::vector<std::byte>(16)}),
               AudioConverterError::Kind::sampleBufferFormatMissing,
               "Sample buffer is missing a valid audio format description.");
    auto aac = f.streamDescription();
    // Only the id changes; the other fields still describe 16 kHz mono floats, so the id alone
    // makes the format unusable.
    aac.formatID = 0x61616320;
    expectKind(SampleBuffer(aac, 4, {std::vector<std::byte>(16)}), AudioConverterError::Kind::failedToCreateSourceFormat,
               "Failed to create a source audio format description for CMSampleBuffer.");
    // 8 bytes hold two of the four frames announced.
    expectKind(SampleBuffer(f.streamDescription(), 4, {std::vector<std::byte>(8)}),
               AudioConverterError::Kind::sampleBufferCopyFailed,
               "Failed to copy samples from CMSampleBuffer (status: -12737)");
}

TEST(AudioConverter, ErrorTexts) {
    EXPECT_STREQ(AudioConverterError::conversionFailed(nullptr).what(), "Audio conversion failed: Unknown error");
    EXPECT_STREQ(AudioConverterError::conversionFailed(std::make_exception_ptr(std::runtime_error("disk on fire"))).what(),
                 "Audio conversion failed: disk on fire");
    EXPECT_STREQ(AudioConverterError::sampleBufferCopyFailed(-50).what(),
                 "Failed to copy samples from CMSampleBuffer (status: -50)");
    EXPECT_EQ(AudioConverterError::sampleBufferCopyFailed(-50).status(), -50);
    EXPECT_STREQ(AudioConverterError::failedToCreateConverter().what(), "Failed to create audio converter");
    EXPECT_STREQ(AudioConverterError::failedToCreateBuffer().what(), "Failed to create conversion buffer");
    EXPECT_STREQ(AudioConverterError::sampleBufferFormatMissing().what(),
                 "Sample buffer is missing a valid audio format description.");
    EXPECT_STREQ(AudioConverterError::failedToCreateSourceFormat().what(),
                 "Failed to create a source audio format description for CMSampleBuffer.");
}

TEST(AudioConverter, DefaultAndRateTargets) {
    EXPECT_EQ(*AudioConverter().targetFormat(), *AudioFormat::standard(16000, 1));
    EXPECT_EQ(*AudioConverter(24000.0).targetFormat(), *AudioFormat::standard(24000, 1));
    // A rate of 0 does not throw here: the converter is built without a target format and fails
    // when it has to resample.
    AudioConverter broken(0.0);
    EXPECT_FALSE(broken.targetFormat());
    try {
        broken.resample(std::vector<float>{1, 2}, 8000);
        FAIL();
    } catch (const AudioConverterError& e) {
        EXPECT_EQ(e.kind(), AudioConverterError::Kind::failedToCreateConverter);
    }
    // A source rate of 0 is refused too, although this converter has a valid target.
    EXPECT_THROW(AudioConverter().resampleWithAVAudio(std::vector<float>{1}, 0, 16000), AudioConverterError);
}
