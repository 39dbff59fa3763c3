/*
 * Makes audio for tests and measures it. The signal writers all end in writeAudioFile, which pulls
 * samples from a callback block by block and hands them to libsndfile, while the image builders
 * assemble WAV and AIFF bytes by hand so that a header can claim any rate. The level and frequency
 * checks work on samples in memory, and the memory probes use counters under /proc/self, which
 * Linux provides.
 */
#include "tests/support/AudioFixtures.hpp"

#include <sndfile.h>

#include <cmath>
#include <cstdint>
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

// Calls `signal` once per sample, frame by frame and channel by channel, so memory use depends on
// the block size and not on the length. With 0 frames the loop is skipped and the file holds no
// samples. Throws std::runtime_error when the file cannot be opened or a block is cut short.
void writeAudioFile(const std::filesystem::path& path, int sampleRate, int channels, std::int64_t frames,
                    const SignalFunction& signal, int fileType) {
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    info.format = fileType;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    // There is no handle after a failed open; given null, sf_strerror reports the error of that
    // last open.
    if (f == nullptr) throw std::runtime_error("cannot write " + path.string() + ": " + sf_strerror(nullptr));
    constexpr std::int64_t block = 8192;
    std::vector<float> buf(static_cast<std::size_t>(block * channels));
    for (std::int64_t done = 0; done < frames; done += block) {
        // The last block may be shorter: 20000 frames go out as 8192, 8192 and 3616.
        const std::int64_t n = std::min(block, frames - done);
        for (std::int64_t i = 0; i < n; ++i)
            for (int c = 0; c < channels; ++c) buf[static_cast<std::size_t>(i * channels + c)] = signal(done + i, c);
        // sf_writef_float counts frames, not single samples, so the result is compared with n
        // whatever the channel count.
        if (sf_writef_float(f, buf.data(), n) != n) {
            sf_close(f);
            throw std::runtime_error("short write to " + path.string());
        }
    }
    sf_close(f);
}

void writeFloatWav(const std::filesystem::path& path, int sampleRate, int channels, const std::vector<float>& interleaved) {
    // The division drops an incomplete last frame: 7 samples in 2 channels give 3 frames.
    // `channels` must not be 0.
    const auto frames = static_cast<std::int64_t>(interleaved.size() / static_cast<std::size_t>(channels));
    writeAudioFile(
        path, sampleRate, channels, frames,
        [&](std::int64_t frame, int channel) { return interleaved[static_cast<std::size_t>(frame * channels + channel)]; },
        AudioFileType::wavFloat());
}

float Sweep::valueAt(double t) const {
    // Phase of a linear chirp: 2π (f0 t + (f1 - f0) t² / (2 T)).
    const double phase = 2 * M_PI * (f0 * t + (f1 - f0) * t * t / (2 * seconds));
    // The phase is the integral of frequencyAt, which keeps the sweep continuous; with the default
    // values it has run through 100 + 3400 / 2 = 1800 cycles at t = 1.
    return static_cast<float>(amplitude * std::sin(phase));
}

void writeSweep(const std::filesystem::path& path, int sampleRate, int channels, const Sweep& sweep, int fileType) {
    // Rounded, so that a product landing just below a whole number does not lose a frame.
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
            // `frequencies` must not be empty, as its size is the divisor. With two entries,
            // channel 2 gets the first one again.
            const double f = frequencies[static_cast<std::size_t>(c) % frequencies.size()];
            return static_cast<float>(amplitude * std::sin(2 * M_PI * f * static_cast<double>(i) / sampleRate));
        },
        fileType);
}

// Only the first path that exists is tried, and its failure is final. A false result therefore
// means either that sox is in neither place or that it exited with an error.
bool runSox(const std::vector<std::string>& arguments) {
    for (const char* candidate : {"/usr/bin/sox", "/usr/local/bin/sox"}) {
        if (std::filesystem::exists(candidate)) return runProcess(candidate, arguments).exitCode == 0;
    }
    return false;
}

double rms(std::span<const float> samples) {
    // Without this, an empty span would give 0 / 0, which is NaN.
    if (samples.empty()) return 0;
    double s = 0;
    for (float x : samples) s += double(x) * x;
    return std::sqrt(s / static_cast<double>(samples.size()));
}

// Correlates the windowed samples with a cosine and a sine at `frequency`. A sine of amplitude A
// well inside the band yields a magnitude of about A / 2 times the window sum, hence the factor 2
// and the division at the end: 0.5 gives 0.25 times the sum, and so 0.5 again.
double toneAmplitude(std::span<const float> samples, double sampleRate, double frequency) {
    const std::size_t n = samples.size();
    // The window divides by n - 1, which a single sample would make 0.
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
    // Starting below any real amplitude lets even silence select a probe. Equal amplitudes keep
    // the lower frequency, and `lo` comes back if the range is empty. `step` must be positive or
    // the loop would not advance.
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
// Finds the line that starts with `name`, colon included, and converts its value from kB to bytes:
// 2048 kB becomes 2097152. Returns -1 if no such line can be read.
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

namespace {

// Lowest byte first: 0x1234 in two bytes is 34 12. Bits above `bytes` are dropped.
void putLittle(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Highest byte first: 0x1234 in two bytes is 12 34.
void putBig(std::string& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::string quietTone16(std::int64_t frames, bool bigEndian) {
    std::string out;
    out.reserve(static_cast<std::size_t>(frames) * 2);
    for (std::int64_t i = 0; i < frames; ++i) {
        const auto v = static_cast<std::int16_t>(std::lround(1000 * std::sin(0.05 * static_cast<double>(i))));
        (bigEndian ? putBig : putLittle)(out, static_cast<std::uint16_t>(v), 2);
    }
    return out;
}

// IEEE 754 80-bit extended: sign and 15-bit exponent, then a 64-bit
// mantissa with its integer bit written out.
void putExtended(std::string& out, double value) {
    std::uint16_t signAndExponent = 0;
    std::uint64_t mantissa = 0;
    if (std::isnan(value)) {
        signAndExponent = 0x7fff;
        // The second highest bit separates this quiet NaN from infinity, which shares the exponent
        // but sets only the integer bit.
        mantissa = 0xc000000000000000ULL;
    } else if (std::isinf(value)) {
        signAndExponent = value < 0 ? 0xffff : 0x7fff;
        mantissa = 0x8000000000000000ULL;
    } else if (value != 0) {
        int exponent = 0;
        const double fraction = std::frexp(std::fabs(value), &exponent);  // [0.5, 1)
        // frexp scales the fraction to [0.5, 1) but the format wants [1, 2), so the exponent drops
        // by one before the bias is added. For 1.0, frexp gives 0.5 and 1, hence exponent 0x3fff
        // and mantissa 0x8000000000000000.
        signAndExponent = static_cast<std::uint16_t>((value < 0 ? 0x8000 : 0) | (exponent - 1 + 16383));
        mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 64));
    }
    putBig(out, signAndExponent, 2);
    putBig(out, mantissa, 8);
}

}  // namespace

std::string pcmWavImage(std::uint32_t sampleRate, std::int64_t frames) {
    const std::string data = quietTone16(frames, false);
    std::string out = "RIFF";
    // The size leaves out the first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8 for the
    // data chunk's header make 36. 4000 frames give 8036.
    putLittle(out, 36 + data.size(), 4);
    out += "WAVEfmt ";
    putLittle(out, 16, 4);
    putLittle(out, 1, 2);  // integer PCM
    putLittle(out, 1, 2);  // mono
    putLittle(out, sampleRate, 4);
    putLittle(out, (std::uint64_t(sampleRate) * 2) & 0xffffffffULL, 4);
    putLittle(out, 2, 2);
    putLittle(out, 16, 2);
    out += "data";
    putLittle(out, data.size(), 4);
    return out + data;
}

std::string pcmAiffImage(double sampleRate, std::int64_t frames) {
    const std::string data = quietTone16(frames, true);
    std::string common = "COMM";
    // The chunk body is 2 + 4 + 2 + 10 bytes: channels, frames, sample width and rate.
    putBig(common, 18, 4);
    putBig(common, 1, 2);  // mono
    putBig(common, static_cast<std::uint64_t>(frames), 4);
    putBig(common, 16, 2);
    putExtended(common, sampleRate);
    std::string sound = "SSND";
    putBig(sound, 8 + data.size(), 4);
    putBig(sound, 0, 4);  // offset
    putBig(sound, 0, 4);  // block size
    sound += data;
    std::string out = "FORM";
    // Both chunk strings already include their 8-byte headers, so 4000 frames give 4 + 26 + 8016 =
    // 8046.
    putBig(out, 4 + common.size() + sound.size(), 4);
    return out + "AIFF" + common + sound;
}

// The 999 and 768001 Hz entries sit one hertz outside the limits to catch off-by-one checks. NaN
// compares false with everything, so a test for "too low or too high" alone would let it through.
std::vector<NamedAudioImage> implausibleSampleRateImages() {
    return {
        {"1Hz.wav", pcmWavImage(1, 4000)},           {"999Hz.wav", pcmWavImage(999, 4000)},
        {"768001Hz.wav", pcmWavImage(768001, 4000)}, {"1e9Hz.wav", pcmWavImage(1000000000, 4000)},
        {"0Hz.aiff", pcmAiffImage(0, 4000)},          {"1Hz.aiff", pcmAiffImage(1, 4000)},
        {"nan.aiff", pcmAiffImage(std::nan(""), 4000)}, {"inf.aiff", pcmAiffImage(HUGE_VAL, 4000)},
        {"1e9Hz.aiff", pcmAiffImage(1e9, 4000)},
    };
}

bool resetPeakResidentMemory() {
    std::ofstream out("/proc/self/clear_refs");
    if (!out) return false;
    out << "5";
    // The stream buffers the write, so a refusal by the kernel shows in the stream state only
    // after the flush.
    out.flush();
    return static_cast<bool>(out);
}

std::int64_t peakResidentMemory() { return statusField("VmHWM:"); }
std::int64_t currentResidentMemory() { return statusField("VmRSS:"); }

}  // namespace testsupport
