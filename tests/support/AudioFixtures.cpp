#include "tests/support/AudioFixtures.hpp"

#include <sndfile.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/Subprocess.hpp"

namespace testsupport {

namespace AudioFileType {
int wav16() { return SF_FORMAT_WAV | SF_FORMAT_PCM_16; }
int wavFloat() { return SF_FORMAT_WAV | SF_FORMAT_FLOAT; }
int aiff16() { return SF_FORMAT_AIFF | SF_FORMAT_PCM_16; }
int flac16() { return SF_FORMAT_FLAC | SF_FORMAT_PCM_16; }
int oggVorbis() { return SF_FORMAT_OGG | SF_FORMAT_VORBIS; }
int oggOpus() { return SF_FORMAT_OGG | SF_FORMAT_OPUS; }
int mp3() { return SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III; }
}  // namespace AudioFileType

void writeAudioFile(const std::filesystem::path& path, int sampleRate, int channels, std::int64_t frames,
                    const SignalFunction& signal, int fileType) {
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    info.format = fileType;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) throw std::runtime_error("cannot write " + path.string() + ": " + sf_strerror(nullptr));
    constexpr std::int64_t block = 8192;
    std::vector<float> buf(static_cast<std::size_t>(block * channels));
    for (std::int64_t done = 0; done < frames; done += block) {
        const std::int64_t n = std::min(block, frames - done);
        for (std::int64_t i = 0; i < n; ++i)
            for (int c = 0; c < channels; ++c) buf[static_cast<std::size_t>(i * channels + c)] = signal(done + i, c);
        if (sf_writef_float(f, buf.data(), n) != n) {
            sf_close(f);
            throw std::runtime_error("short write to " + path.string());
        }
    }
    sf_close(f);
}

void writeFloatWav(const std::filesystem::path& path, int sampleRate, int channels, const std::vector<float>& interleaved) {
    const auto frames = static_cast<std::int64_t>(interleaved.size() / static_cast<std::size_t>(channels));
    writeAudioFile(
        path, sampleRate, channels, frames,
        [&](std::int64_t frame, int channel) { return interleaved[static_cast<std::size_t>(frame * channels + channel)]; },
        AudioFileType::wavFloat());
}

float Sweep::valueAt(double t) const {
    // Phase of a linear chirp: 2π (f0 t + (f1 - f0) t² / (2 T)).
    const double phase = 2 * M_PI * (f0 * t + (f1 - f0) * t * t / (2 * seconds));
    return static_cast<float>(amplitude * std::sin(phase));
}

void writeSweep(const std::filesystem::path& path, int sampleRate, int channels, const Sweep& sweep, int fileType) {
    const auto frames = static_cast<std::int64_t>(std::llround(sweep.seconds * sampleRate));
    writeAudioFile(
        path, sampleRate, channels, frames,
        [&](std::int64_t i, int) { return sweep.valueAt(static_cast<double>(i) / sampleRate); }, fileType);
}

void writeTones(const std::filesystem::path& path, int sampleRate, int channels, double seconds,
                const std::vector<double>& frequencies, double amplitude, int fileType) {
    const auto frames = static_cast<std::int64_t>(std::llround(seconds * sampleRate));
    writeAudioFile(
        path, sampleRate, channels, frames,
        [&](std::int64_t i, int c) {
            const double f = frequencies[static_cast<std::size_t>(c) % frequencies.size()];
            return static_cast<float>(amplitude * std::sin(2 * M_PI * f * static_cast<double>(i) / sampleRate));
        },
        fileType);
}

bool runSox(const std::vector<std::string>& arguments) {
    for (const char* candidate : {"/usr/bin/sox", "/usr/local/bin/sox"}) {
        if (std::filesystem::exists(candidate)) return runProcess(candidate, arguments).exitCode == 0;
    }
    return false;
}

double rms(std::span<const float> samples) {
    if (samples.empty()) return 0;
    double s = 0;
    for (float x : samples) s += double(x) * x;
    return std::sqrt(s / static_cast<double>(samples.size()));
}

double toneAmplitude(std::span<const float> samples, double sampleRate, double frequency) {
    const std::size_t n = samples.size();
    if (n < 2) return 0;
    double re = 0, im = 0, windowSum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n - 1));
        const double a = 2 * M_PI * frequency * double(i) / sampleRate;
        re += w * samples[i] * std::cos(a);
        im -= w * samples[i] * std::sin(a);
        windowSum += w;
    }
    return 2 * std::sqrt(re * re + im * im) / windowSum;
}

double dominantFrequency(std::span<const float> samples, double sampleRate, double lo, double hi, double step) {
    double best = lo, bestAmp = -1;
    for (double f = lo; f <= hi; f += step) {
        double a = toneAmplitude(samples, sampleRate, f);
        if (a > bestAmp) {
            bestAmp = a;
            best = f;
        }
    }
    return best;
}

namespace {
std::int64_t statusField(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name, 0) == 0) {
            std::istringstream s(line.substr(std::string(name).size()));
            std::int64_t kb = 0;
            s >> kb;
            return kb * 1024;
        }
    }
    return -1;
}
}  // namespace

bool resetPeakResidentMemory() {
    std::ofstream out("/proc/self/clear_refs");
    if (!out) return false;
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

std::int64_t peakResidentMemory() { return statusField("VmHWM:"); }
std::int64_t currentResidentMemory() { return statusField("VmRSS:"); }

}  // namespace testsupport
