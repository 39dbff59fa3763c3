#pragma once
// Audio files and measurements for the audio tests: files written with
// libsndfile (or the sox command), and level and frequency checks with
// tolerances.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace testsupport {

// libsndfile format codes of the containers the tests write.
namespace AudioFileType {
int wav16();      // WAV, 16-bit integer
int wavFloat();   // WAV, 32-bit float
int aiff16();
int flac16();
int oggVorbis();
int oggOpus();
int mp3();
}  // namespace AudioFileType

// Sample value of channel `channel` at frame `frame`.
using SignalFunction = std::function<float(std::int64_t frame, int channel)>;

// Writes `frames` frames of `signal` in blocks, so long files stay cheap.
void writeAudioFile(const std::filesystem::path& path, int sampleRate, int channels, std::int64_t frames,
                    const SignalFunction& signal, int fileType);

// Interleaved samples, `channels` to a frame, as a 32-bit float WAV file.
void writeFloatWav(const std::filesystem::path& path, int sampleRate, int channels, const std::vector<float>& interleaved);

// A linear sine sweep from f0 to f1 Hz over the whole file, amplitude
// `amplitude`, on every channel (channel c is multiplied by channelGain(c)).
struct Sweep {
    double f0 = 100;
    double f1 = 3500;
    double seconds = 1;
    double amplitude = 0.5;
    // Frequency at time t, in Hz.
    double frequencyAt(double t) const { return f0 + (f1 - f0) * t / seconds; }
    float valueAt(double t) const;
};
void writeSweep(const std::filesystem::path& path, int sampleRate, int channels, const Sweep& sweep, int fileType);

// A sine on each channel: channel c has frequency frequencies[c % size].
void writeTones(const std::filesystem::path& path, int sampleRate, int channels, double seconds,
                const std::vector<double>& frequencies, double amplitude, int fileType);

// File images of 16-bit mono PCM whose header claims any sample rate, for
// recordings no encoder would write: WAV keeps the rate in a 32-bit field,
// AIFF in an 80-bit extended float (so 0, NaN and infinity fit). `frames`
// frames of a quiet tone follow; 0 gives a header-only file.
std::string pcmWavImage(std::uint32_t sampleRate, std::int64_t frames);
std::string pcmAiffImage(double sampleRate, std::int64_t frames);

// Such images whose rate no reader may believe: below 1 kHz, above 768 kHz,
// 0, NaN or infinity; each with a file name that says its rate and type.
struct NamedAudioImage {
    std::string name;
    std::string bytes;
};
std::vector<NamedAudioImage> implausibleSampleRateImages();

// Runs sox with the arguments; true on exit code 0.
bool runSox(const std::vector<std::string>& arguments);

double rms(std::span<const float> samples);
// Amplitude of the sinusoid at `frequency` in the samples (Goertzel over a Hann window).
double toneAmplitude(std::span<const float> samples, double sampleRate, double frequency);
// The strongest frequency between lo and hi Hz, searched in `step` Hz steps.
double dominantFrequency(std::span<const float> samples, double sampleRate, double lo, double hi, double step = 5);

// Peak resident memory of this process since the last reset, in bytes
// (/proc/self/status VmHWM); resetPeakResidentMemory() restarts the count at
// the current resident size. Returns false when the system cannot reset it.
bool resetPeakResidentMemory();
std::int64_t peakResidentMemory();
std::int64_t currentResidentMemory();

}  // namespace testsupport
