/*
 * Tests the sources that hand out mono float samples, one backed by an array and one by a
 * memory-mapped raw file, and the factory that makes the second kind from an audio file. One
 * parameterised suite holds both kinds to the same copying rules. The factory tests follow an
 * audio file through mixing and resampling into a temporary raw file that is then mapped, and
 * compare it with the in-memory converter. The failure tests check the error text and that no
 * temporary file stays behind, for which the fixture points TMPDIR at a folder of its own. The
 * last test bounds the memory used for a long recording.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <regex>

#include "platform/audio/MappedFile.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/Shared/ArrayAudioSampleSource.hpp"
#include "zuruduve/Shared/AudioConverter.hpp"
#include "zuruduve/Shared/AudioSource.hpp"
#include "zuruduve/Shared/AudioSourceFactory.hpp"

using namespace zuruduve;
using namespace testsupport;

namespace {

// Each value equals its index, so a wrong value in a copy shows which position it was read from.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = float(i);
    return v;
}

// Writes the samples as raw native floats without a header. The source maps that file, so `dir`
// has to outlive any use of the path.
DiskBackedAudioSampleSource diskSource(const TempDirectory& dir, const std::vector<float>& samples) {
    auto path = dir / "samples.raw";
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
    // Closing flushes the stream; mapped earlier, the file could still lack its last samples.
    out.close();
    return DiskBackedAudioSampleSource(platform::audio::MappedFile::open(path), path);
}

// Counts files whose name begins with the factory's prefix; rfind with position 0 can match only
// at the start of the name.
std::size_t temporaryRawFiles(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind("zuruduve-streaming-", 0) == 0) ++n;
    return n;
}

}  // namespace

// The copy contract, for both kinds of source.
class SampleSourceKinds : public ::testing::TestWithParam<bool> {
protected:
    TempDirectory dir;
    std::unique_ptr<AudioSampleSource> make(const std::vector<float>& samples) {
        // The parameter selects the kind: true is disk-backed. That kind writes samples.raw each
        // time, so a second call in one test would rewrite the file under the first source.
        if (GetParam()) return std::make_unique<DiskBackedAudioSampleSource>(diskSource(dir, samples));
        return std::make_unique<ArrayAudioSampleSource>(samples);
    }
};

// The generator puts the kind into the test's name, so a failure reads DiskBacked or Array instead
// of a parameter index.
INSTANTIATE_TEST_SUITE_P(Kinds, SampleSourceKinds, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "DiskBacked" : "Array"; });

TEST_P(SampleSourceKinds, CopyContract) {
    auto source = make(ramp(100));
    EXPECT_EQ(source->sampleCount(), 100);
    struct Case {
        std::int64_t offset, count;
        std::vector<float> expect;  // destination of 10 values, prefilled with -1
    };
    // Builds the whole expected destination: the given values first, then the -1 prefill wherever
    // nothing may be written. No sample of the ramp is negative, so -1 always means untouched.
    auto filled = [](std::initializer_list<float> head) {
        std::vector<float> v(10, -1.0f);
        std::copy(head.begin(), head.end(), v.begin());
        return v;
    };
    const Case cases[] = {
        {-5, 10, filled({0, 1, 2, 3, 4, 5, 6, 7, 8, 9})},  // negative offset counts as 0, count kept
        {95, 10, filled({95, 96, 97, 98, 99})},            // runs past the end: the rest untouched
        {100, 10, filled({})},
        {3, 0, filled({})},
        {3, -4, filled({})},
        {40, 3, filled({40, 41, 42})},
    };
    for (const auto& c : cases) {
        std::vector<float> dst(10, -1.0f);
        source->copySamples(dst, c.offset, c.count);
        EXPECT_EQ(dst, c.expect) << c.offset << "/" << c.count;
    }
    // Never more than the destination holds.
    std::vector<float> small(4, -1.0f);
    // 50 samples are asked for and 90 are available from offset 10, so the destination's size of 4
    // is the limit that applies.
    source->copySamples(small, 10, 50);
    EXPECT_EQ(small, (std::vector<float>{10, 11, 12, 13}));
}

TEST_P(SampleSourceKinds, EmptySourceCopiesNothing) {
    // For the disk-backed kind this means opening and mapping a file of zero bytes.
    auto source = make({});
    EXPECT_EQ(source->sampleCount(), 0);
    std::vector<float> dst(3, -1.0f);
    source->copySamples(dst, 0, 3);
    EXPECT_EQ(dst, std::vector<float>(3, -1.0f));
}

TEST(DiskBackedAudioSampleSource, CopiesShareTheFileAndCleanupRemovesItOnce) {
    TempDirectory dir;
    auto a = diskSource(dir, ramp(8));
    DiskBackedAudioSampleSource b = a;
    EXPECT_EQ(b.fileURL(), a.fileURL());
    // Equal addresses show that the copy shares the one mapping instead of mapping the file again.
    EXPECT_EQ(b.mappedData().data(), a.mappedData().data());
    EXPECT_EQ(a.floatStride, 4);
    ASSERT_TRUE(std::filesystem::exists(a.fileURL()));
    // Cleanup through either copy removes the shared file, so the later call on `a` finds it
    // already gone.
    b.cleanup();
    EXPECT_FALSE(std::filesystem::exists(a.fileURL()));
    a.cleanup();  // silent
    std::vector<float> dst(2);
    a.copySamples(dst, 6, 2);  // the mapping outlives the file
    EXPECT_EQ(dst, (std::vector<float>{6, 7}));
}

TEST(DiskBackedAudioSampleSource, SampleCountIgnoresATrailingPartialSample) {
    TempDirectory dir;
    auto path = dir / "odd.raw";
    // Ten bytes hold two 4-byte samples and two bytes left over, which must not count as a third.
    writeFile(path, std::string(10, '\0'));
    DiskBackedAudioSampleSource s(platform::audio::MappedFile::open(path), path);
    EXPECT_EQ(s.sampleCount(), 2);
}

TEST(AudioSource, Cases) {
    EXPECT_NE(AudioSource::microphone, AudioSource::system);
    EXPECT_EQ(std::hash<AudioSource>{}(AudioSource::system), std::hash<AudioSource>{}(AudioSource::system));
}

class AudioSourceFactoryTest : public ::testing::Test {
protected:
    // Members are built in this order, and it matters: `env` needs the path of `temp`, and the
    // factory is created with TMPDIR already set. Input files live in a separate folder, so `temp`
    // shows only what the factory leaves there.
    TempDirectory files;
    TempDirectory temp{"zuruduve-tmp"};
    ScopedEnvironment env{"TMPDIR", temp.path().string()};
    AudioSourceFactory factory;
};

TEST_F(AudioSourceFactoryTest, StereoFileBecomesARawMonoFileAtTheTargetRate) {
    auto path = files / "stereo.wav";
    writeTones(path, 44100, 2, 2.0, {440, 1000}, 0.5, AudioFileType::wav16());
    LogCapture log;
    auto [source, duration] = factory.makeDiskBackedSource(path, 16000);
    EXPECT_GE(duration, 0.0);
    // The path is kept apart from the source because it is checked again after cleanup.
    const auto file = source.fileURL();
    EXPECT_EQ(file.parent_path(), temp.path());
    EXPECT_TRUE(std::regex_match(file.filename().string(),
                                 std::regex("zuruduve-streaming-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                                            "[0-9A-F]{12}\\.raw")))
        << file;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Only the owner may read or write the file, since it holds the decoded audio.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Two seconds at 16000 Hz are 32000 samples, and at 4 bytes each the file has the 128000 bytes
    // that the log line below reports.
    EXPECT_EQ(source.sampleCount(), 32000);
    EXPECT_EQ(std::int64_t(std::filesystem::file_size(file)), source.sampleCount() * 4);
    EXPECT_TRUE(log.contains("Streaming conversion 44100.0Hz×2ch → 16000.0Hz×1ch", "AudioSourceFactory"));
    EXPECT_TRUE(log.contains("Streaming audio temp file size=128000 bytes", "AudioSourceFactory"));
    EXPECT_TRUE(log.contains("Streaming audio total samples=32000", "AudioSourceFactory"));

    // The same audio as the in-memory converter gives.
    auto reference = AudioConverter().resampleAudioFile(path);
    // The sizes must match before the comparison, which indexes both buffers by the same i.
    ASSERT_EQ(std::int64_t(reference.size()), source.sampleCount());
    std::vector<float> all(reference.size());
    source.copySamples(all, 0, source.sampleCount());
    double worst = 0;
    for (std::size_t i = 0; i < all.size(); ++i) worst = std::max(worst, double(std::fabs(all[i] - reference[i])));
    EXPECT_LT(worst, 1e-4);
    // Takes the second from sample 8000 to 23999, away from the resampler's edges. Both tones have
    // whole cycles in it, and each comes out at 0.25, half of the 0.5 written, as the two channels
    // are averaged into one.
    std::span<const float> mid(all.data() + 8000, 16000);
    EXPECT_NEAR(toneAmplitude(mid, 16000, 440), 0.25, 0.005);
    EXPECT_NEAR(toneAmplitude(mid, 16000, 1000), 0.25, 0.005);

    source.cleanup();
    EXPECT_FALSE(std::filesystem::exists(file));
    // A second cleanup, with the file already gone, must do nothing.
    source.cleanup();
}

TEST_F(AudioSourceFactoryTest, FileWithoutFramesGivesAnEmptySource) {
    auto path = files / "empty.wav";
    writeAudioFile(path, 48000, 2, 0, [](std::int64_t, int) { return 0.0f; }, AudioFileType::wav16());
    auto result = factory.makeDiskBackedSource(path, 16000);
    EXPECT_EQ(result.source.sampleCount(), 0);
    result.source.cleanup();
    // Even a source without samples has to leave no raw file once it has been cleaned up.
    EXPECT_EQ(temporaryRawFiles(temp.path()), 0u);
}

TEST_F(AudioSourceFactoryTest, UnopenableFileFailsAndLeavesNothingBehind) {
    LogCapture log;
    for (const auto& path : {files / "missing.wav", files / "text.wav"}) {
        // The first path is never created and the second exists but is not audio, so both ways of
        // failing to open are covered.
        if (path.filename() == "text.wav") writeFile(path, "not audio");
        try {
            factory.makeDiskBackedSource(path, 16000);
            FAIL();
        } catch (const AudioSourceError& e) {
            EXPECT_EQ(e.kind(), AudioSourceError::Kind::processingFailed);
            // what() is the detail text with "Processing failed: " in front, so the same message
            // is looked for in both, once with the prefix and once without.
            EXPECT_EQ(std::string(e.what()).rfind("Processing failed: Streaming audio source creation failed: ", 0), 0u)
                << e.what();
            EXPECT_EQ(e.detail().rfind("Streaming audio source creation failed: ", 0), 0u);
        }
    }
    EXPECT_TRUE(log.contains("Streaming audio source creation failed: ", "AudioSourceFactory"));
    EXPECT_EQ(temporaryRawFiles(temp.path()), 0u);
}

TEST_F(AudioSourceFactoryTest, ReadErrorFailsTheConversionAndRemovesTheTemporaryFile) {
    auto path = files / "cut.flac";
    writeSweep(path, 44100, 2, Sweep{100, 3500, 6.0, 0.5}, AudioFileType::flac16());
    // Cutting the file in half keeps its header, which still declares six seconds. It therefore
    // opens normally, and the failure comes in the middle of reading, when the temporary file
    // already exists.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
    LogCapture log;
    try {
        factory.makeDiskBackedSource(path, 16000);
        FAIL();
    } catch (const AudioSourceError& e) {
        EXPECT_EQ(e.detail().rfind("Failed while reading audio: ", 0), 0u) << e.what();
    }
    // The log line wraps the whole error text, including its "Processing failed: " prefix, and
    // says that the failure came before the mapping step.
    EXPECT_TRUE(log.contains("Streaming conversion failed before file mapping: Processing failed: Failed while reading audio",
                             "AudioSourceFactory"));
    EXPECT_EQ(temporaryRawFiles(temp.path()), 0u);
}

TEST_F(AudioSourceFactoryTest, UnusableTargetRateFailsAndRemovesTheTemporaryFile) {
    auto path = files / "tone.wav";
    writeTones(path, 16000, 1, 0.1, {440}, 0.5, AudioFileType::wav16());
    try {
        factory.makeDiskBackedSource(path, 0);
        FAIL();
    } catch (const AudioSourceError& e) {
        // The 16000 Hz in the message is the input file's rate; the unusable target rate of 0 does
        // not appear in it.
        EXPECT_EQ(e.detail(), "Unsupported audio format 1 ch, 16000 Hz, Float32, deinterleaved; failed to create converter");
    }
    EXPECT_EQ(temporaryRawFiles(temp.path()), 0u);
}

// The converter's bounds on a header's rate hold here too, before anything
// is sized by it: an 8 kB WAV declaring 1 Hz would become 32,000,000
// samples, and a rate of 0 or NaN has no conversion at all. The file is
// refused, named, and no temporary file is left; the edges still convert.
TEST_F(AudioSourceFactoryTest, AnImplausibleSampleRateIsRefusedBeforeAnythingIsSized) {
    for (const auto& c : implausibleSampleRateImages()) {
        SCOPED_TRACE(c.name);
        const auto path = files / c.name;
        writeFile(path, c.bytes);
        try {
            auto made = factory.makeDiskBackedSource(path, 16000);
            // ADD_FAILURE does not end the test, so the unwanted file is still cleaned up and the
            // remaining images are tried.
            ADD_FAILURE() << "made " << made.source.sampleCount() << " samples";
            made.source.cleanup();
        } catch (const AudioSourceError& e) {
            EXPECT_EQ(e.kind(), AudioSourceError::Kind::processingFailed);
            // The message must contain the path, so that a refusal can be traced to its file.
            EXPECT_NE(e.detail().find(path.string()), std::string::npos) << e.what();
            EXPECT_NE(e.detail().find(" Hz is outside 1000.0 to 768000.0 Hz"), std::string::npos) << e.what();
        }
        // Checked after each image, so a leftover is reported under the image that caused it.
        EXPECT_EQ(temporaryRawFiles(temp.path()), 0u);
    }
    // 1000 Hz is the lower bound itself and must be accepted: one second of audio becomes 16000
    // samples.
    writeFile(files / "1kHz.wav", pcmWavImage(1000, 1000));
    auto edge = factory.makeDiskBackedSource(files / "1kHz.wav", 16000);
    EXPECT_EQ(edge.source.sampleCount(), 16000);
    edge.source.cleanup();
}

TEST_F(AudioSourceFactoryTest, UnwritableTemporaryFolderFailsWithItsPath) {
    // A folder where no one, not even root, may create files.
    ScopedEnvironment missing("TMPDIR", "/proc");
    auto path = files / "tone.wav";
    writeTones(path, 16000, 1, 0.1, {440}, 0.5, AudioFileType::wav16());
    try {
        factory.makeDiskBackedSource(path, 16000);
        FAIL();
    } catch (const AudioSourceError& e) {
        EXPECT_EQ(e.detail().rfind("Failed to create temporary audio buffer at ", 0), 0u) << e.what();
    }
}

TEST(AudioSourceError, Text) {
    auto e = AudioSourceError::processingFailed("x");
    EXPECT_STREQ(e.what(), "Processing failed: x");
    // Errors compare by value, so two made separately from the same text are equal.
    EXPECT_EQ(e, AudioSourceError::processingFailed("x"));
}

// A 10-minute 44.1 kHz stereo recording streams through in bounded memory:
// the decoded audio (38 MB at 16 kHz, 106 MB of mono at the source rate)
// never sits in process memory.
TEST_F(AudioSourceFactoryTest, TenMinuteFileStreamsInBoundedMemory) {
    auto path = files / "long.wav";
    // 600 seconds at 44100 Hz are 26,460,000 frames.
    const std::int64_t frames = 600LL * 44100;
    // A tone by rotation, cheaper than sin() per sample.
    const double w = 2 * M_PI * 440 / 44100;
    const double cw = std::cos(w), sw = std::sin(w);
    double re = 1, im = 0;
    std::int64_t last = -1;
    float value = 0;
    writeAudioFile(
        path, 44100, 2, frames,
        [&](std::int64_t i, int) {
            // The callback runs once per channel, so the rotation advances only when the frame
            // index changes; otherwise the tone would double its frequency. This relies on frames
            // being asked for in rising order.
            if (i != last) {
                // The new real part goes into `r` first, because the line for `im` still needs the
                // old one.
                const double r = re * cw - im * sw;
                im = re * sw + im * cw;
                re = r;
                last = i;
                value = static_cast<float>(0.5 * im);
            }
            return value;
        },
        AudioFileType::wav16());

    // Reset after the input has been written, so the peak measured below belongs to the conversion
    // and not to the writer.
    if (!resetPeakResidentMemory()) GTEST_SKIP() << "the peak resident size cannot be reset here";
    const std::int64_t before = currentResidentMemory();
    auto result = factory.makeDiskBackedSource(path, 16000);
    const std::int64_t growth = peakResidentMemory() - before;
    EXPECT_EQ(result.source.sampleCount(), 600LL * 16000);
    // The limit of 16 MiB is less than half of the 38.4 MB result, so a conversion that held the
    // whole result in memory would exceed it.
    EXPECT_LT(growth, 16 << 20) << "peak grew by " << growth << " bytes";
    RecordProperty("peakGrowthBytes", std::to_string(growth));

    // Windows read back from the mapping.
    std::vector<float> window(1600);
    // A window from deep inside the file, 0.1 s long with 44 whole cycles of 440 Hz. Both channels
    // carry the same tone, so mixing keeps the amplitude at 0.5.
    result.source.copySamples(window, 5'000'000, 1600);
    EXPECT_NEAR(toneAmplitude(window, 16000, 440), 0.5, 0.01);
    std::vector<float> tail(1000, -7.0f);
    result.source.copySamples(tail, result.source.sampleCount() - 10, 1000);
    // Ten samples are left at this offset, so index 10 is the first that must stay as it was; -7
    // lies far outside the tone's range.
    EXPECT_EQ(tail[10], -7.0f);
    result.source.cleanup();
}
