/*
 * Writes audio files into a temporary directory and checks what AudioFile makes of them, from
 * clean decoding in several containers to missing, foreign, empty and truncated files. Reading is
 * sequential: read fills the caller's buffer in the file's processing format, moves the position
 * on, and leaves a frame length of zero at the end. Trouble with the file arrives as
 * AudioFileError with a kind, while a buffer in the wrong format raises std::invalid_argument.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <fstream>

#include "platform/audio/AudioFile.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/TempDirectory.hpp"

using namespace platform::audio;
using namespace testsupport;

namespace {

// Gathers the rest of the file, one vector per channel. Only an empty read ends the loop, a short
// one doesn't: 44100 frames come as 14 full reads, one of 2100 and then an empty one. It takes one
// float pointer per channel, so the processing format has to be deinterleaved Float32. A read
// error passes through to the caller as an exception.
std::vector<std::vector<float>> readAll(AudioFile& file) {
    const auto& f = file.processingFormat();
    std::vector<std::vector<float>> out(f.channelCount());
    auto buf = PcmBuffer::make(f, 3000);
    for (;;) {
        file.read(*buf);
        if (buf->frameLength() == 0) break;
        for (std::uint32_t c = 0; c < f.channelCount(); ++c)
            out[c].insert(out[c].end(), buf->floatChannelData()[c], buf->floatChannelData()[c] + buf->frameLength());
    }
    return out;
}

// One row of the test table. The file type is kept as a function and called only when the test
// runs, and lossy selects the wider tolerances.
struct Container {
    const char* name;
    int (*type)();
    int rate;
    bool lossy;
};

}  // namespace

class AudioFileContainers : public ::testing::TestWithParam<Container> {};

// GoogleTest needs a unique name for every instance. Two rows are called "wav", so the rate is
// appended, giving wav44100 and wav22050; a new row must differ in name or rate.
INSTANTIATE_TEST_SUITE_P(All, AudioFileContainers,
                         ::testing::Values(Container{"wav", AudioFileType::wav16, 44100, false},
                                           Container{"wav", AudioFileType::wavFloat, 22050, false},
                                           Container{"aiff", AudioFileType::aiff16, 8000, false},
                                           Container{"flac", AudioFileType::flac16, 48000, false},
                                           Container{"ogg", AudioFileType::oggVorbis, 44100, true},
                                           Container{"opus", AudioFileType::oggOpus, 48000, true},
                                           Container{"mp3", AudioFileType::mp3, 44100, true}),
                         [](const auto& info) { return std::string(info.param.name) + std::to_string(info.param.rate); });

TEST_P(AudioFileContainers, DecodesChannelsSeparatelyAtTheFileRate) {
    const Container c = GetParam();
    TempDirectory dir;
    auto path = dir / (std::string("tones.") + c.name);
    // One second with a different tone in each channel, so swapped or mixed channels show up in
    // the checks below.
    writeTones(path, c.rate, 2, 1.0, {440, 1000}, 0.5, c.type());
    AudioFile file(path);
    EXPECT_EQ(file.processingFormat(), *AudioFormat::standard(c.rate, 2));
    auto channels = readAll(file);
    ASSERT_EQ(channels.size(), 2u);
    const double frames = channels[0].size();
    if (c.lossy)
        EXPECT_NEAR(frames, c.rate, c.rate * 0.1);  // codec delay and padding
    else
        EXPECT_EQ(frames, c.rate);
    // The position counts frames, not samples: one second of stereo at 44100 Hz ends at 44100, not
    // 88200.
    EXPECT_EQ(file.framePosition(), static_cast<std::int64_t>(frames));
    // Level and frequency of each channel, away from the edges.
    const std::size_t from = channels[0].size() / 4, count = channels[0].size() / 2;
    // The middle half of the sound: with 44100 frames, 22050 of them starting at 11025.
    std::span<const float> left(channels[0].data() + from, count), right(channels[1].data() + from, count);
    const double tol = c.lossy ? 0.1 : 0.01;
    EXPECT_NEAR(toneAmplitude(left, c.rate, 440), 0.5, tol);
    EXPECT_NEAR(toneAmplitude(right, c.rate, 1000), 0.5, tol);
    // Each channel may hold at most a tenth of the other one's tone.
    EXPECT_LT(toneAmplitude(left, c.rate, 1000), 0.05);
    EXPECT_LT(toneAmplitude(right, c.rate, 440), 0.05);
}

TEST(AudioFile, MissingAndNonRegularFilesFailToOpenWithTheSystemError) {
    TempDirectory dir;
    try {
        AudioFile file(dir / "missing.wav");
        // FAIL returns from the test, so a constructor that doesn't throw can't slip past the
        // checks in the handler.
        FAIL();
    } catch (const AudioFileError& e) {
        EXPECT_EQ(e.kind(), AudioFileError::Kind::openFailed);
        EXPECT_EQ(e.systemError(), ENOENT);
        EXPECT_NE(std::string(e.what()).find("missing.wav"), std::string::npos);
    }
    try {
        // On Linux a read-only open() of a directory succeeds, so EISDIR is not something that
        // call reports by itself.
        AudioFile file(dir.path());
        FAIL();
    } catch (const AudioFileError& e) {
        EXPECT_EQ(e.kind(), AudioFileError::Kind::openFailed);
        EXPECT_EQ(e.systemError(), EISDIR);
    }
}

TEST(AudioFile, UnknownFormatsAreUnsupportedAndNamed) {
    TempDirectory dir;
    auto path = dir / "voice.m4a";
    // The literal is split because a hex escape swallows every hex digit after it, and the "f" of
    // "ftyp" is one. The string below gets an explicit length, as the leading zero bytes would
    // otherwise end it at once; the minus 1 drops the terminator.
    static const char bytes[] = "\0\0\0\x20" "ftypM4A not really audio at all";
    writeFile(path, std::string(bytes, sizeof bytes - 1));
    try {
        AudioFile file(path);
        FAIL();
    } catch (const AudioFileError& e) {
        // The file exists and can be read, so the kind must differ from the openFailed of the test
        // above.
        EXPECT_EQ(e.kind(), AudioFileError::Kind::unsupportedFormat);
        EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos);
    }
}

TEST(AudioFile, EmptyFileHasZeroLength) {
    TempDirectory dir;
    auto path = dir / "empty.wav";
    writeAudioFile(path, 16000, 1, 0, [](std::int64_t, int) { return 0.0f; }, AudioFileType::wav16());
    AudioFile file(path);
    EXPECT_EQ(file.length(), 0);
    auto buf = PcmBuffer::make(file.processingFormat(), 16);
    file.read(*buf);
    EXPECT_EQ(buf->frameLength(), 0u);
}

TEST(AudioFile, TruncatedFlacReturnsWhatDecodedThenFails) {
    TempDirectory dir;
    auto path = dir / "sweep.flac";
    writeSweep(path, 44100, 2, Sweep{100, 8000, 5, 0.5}, AudioFileType::flac16());
    const auto size = std::filesystem::file_size(path);
    // Cutting by bytes keeps the header and loses the later part of the compressed stream.
    std::filesystem::resize_file(path, size / 2);
    AudioFile file(path);
    EXPECT_EQ(file.length(), 5 * 44100);  // the header still claims the whole file
    auto buf = PcmBuffer::make(file.processingFormat(), 44100);
    std::int64_t frames = 0;
    bool failed = false;
    while (!failed) {
        try {
            file.read(*buf);
        } catch (const AudioFileError& e) {
            EXPECT_EQ(e.kind(), AudioFileError::Kind::readFailed);
            EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos);
            failed = true;
            break;
        }
        // A quiet end leaves failed false, so a truncation passed off as a normal end fails the
        // test below.
        if (buf->frameLength() == 0) break;
        frames += buf->frameLength();
    }
    EXPECT_TRUE(failed);
    // More than one of the five seconds has to arrive before the exception; frames decoded ahead
    // of the damage must not be lost with it.
    EXPECT_GT(frames, 44100);
    EXPECT_LT(frames, 5 * 44100);
}

TEST(AudioFile, TruncatedWavEndsEarlyWithoutError) {
    TempDirectory dir;
    auto path = dir / "tone.wav";
    writeTones(path, 16000, 1, 1.0, {440}, 0.5, AudioFileType::wav16());
    // Keeps the 44 header bytes and 4000 of the 16000 mono frames at 2 bytes each. Unlike the cut
    // FLAC file, this one simply ends early.
    std::filesystem::resize_file(path, 44 + 2 * 4000);
    AudioFile file(path);
    auto all = readAll(file);
    EXPECT_EQ(all[0].size(), 4000u);
}

TEST(AudioFile, RejectsBuffersInAnotherFormat) {
    TempDirectory dir;
    auto path = dir / "tone.wav";
    writeTones(path, 16000, 1, 0.1, {440}, 0.5, AudioFileType::wav16());
    AudioFile file(path);
    // The rate matches and only the channel count differs. This is the caller's mistake, hence no
    // AudioFileError.
    auto stereo = PcmBuffer::make(*AudioFormat::standard(16000, 2), 16);
    EXPECT_THROW(file.read(*stereo), std::invalid_argument);
}
