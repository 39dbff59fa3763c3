/*
 * Pulls caller buffers through a callback, turns their samples into deinterleaved float already
 * mapped to the output's channels, resamples when the rates differ and writes the output's sample
 * type. convert() drives this loop, while Impl keeps what must survive between calls: the input
 * buffer still being read, the staged frames not yet used and the end-of-stream flags. Channel
 * mapping comes before resampling, so the resampler runs on the output's channel count. Once the
 * stream has finished, only reset() makes the converter usable again.
 */
#include "platform/audio/FormatConverter.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "platform/audio/Resampler.hpp"

namespace platform::audio {

namespace {

// Most frames staged or resampled in one step, and the length of each scratch vector. A
// 10000-frame input buffer is staged as 4096, 4096 and 1808 frames.
constexpr std::uint32_t stageFrames = 4096;

template <class T>
float toFloat(T v);
template <>
float toFloat(float v) { return v; }
template <>
float toFloat(double v) { return static_cast<float>(v); }
// Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
template <>
float toFloat(std::int16_t v) { return static_cast<float>(v) * (1.0f / 32768.0f); }
// A double holds every 32-bit integer exactly, so the only rounding is the final cast to float.
template <>
float toFloat(std::int32_t v) { return static_cast<float>(static_cast<double>(v) * (1.0 / 2147483648.0)); }

template <class T>
T fromFloat(float v);
// Float outputs are not clamped: samples beyond -1..1 pass through, and only the integer versions
// limit them.
template <>
float fromFloat(float v) { return v; }
template <>
double fromFloat(float v) { return v; }
template <>
std::int16_t fromFloat(float v) {
    // NaN is the one value unequal to itself. It would pass through clamp unchanged, and casting
    // it to an integer is undefined.
    if (!(v == v)) return 0;
    float s = std::nearbyint(v * 32768.0f);
    // Full scale needs the clamp: 1.0 scales to 32768, one above the largest Int16, and becomes
    // 32767, while -1.0 fits exactly as -32768.
    return static_cast<std::int16_t>(std::clamp(s, -32768.0f, 32767.0f));
}
template <>
std::int32_t fromFloat(float v) {
    if (!(v == v)) return 0;
    // Done in double because float cannot represent 2147483647; a float upper bound would round to
    // 2147483648 and overflow the cast.
    double s = std::nearbyint(static_cast<double>(v) * 2147483648.0);
    return static_cast<std::int32_t>(std::clamp(s, -2147483648.0, 2147483647.0));
}

// Reads frames [offset, offset + n) of `in` as float, mapped to `outChannels`.
template <class T>
void readMapped(const PcmBuffer& in, std::uint32_t offset, std::uint32_t n, const std::vector<float*>& out) {
    const AudioFormat& f = in.format();
    const std::uint32_t C = f.channelCount();
    const std::size_t D = out.size();
    const bool inter = f.isInterleaved();
    // Interleaved data sits in buffer 0 with C samples per frame; otherwise each channel has its
    // own buffer. Indices are widened to size_t before multiplying, so long buffers don't wrap at
    // 32 bits.
    auto sample = [&](std::uint32_t c, std::size_t i) -> float {
        if (inter) return toFloat(reinterpret_cast<const T*>(in.bufferData(0))[(std::size_t(offset) + i) * C + c]);
        return toFloat(reinterpret_cast<const T*>(in.bufferData(c))[std::size_t(offset) + i]);
    };
    // Downmix to mono by averaging, which keeps the result within the range of the inputs: stereo
    // 0.5 and -0.25 give 0.125.
    if (D == 1 && C > 1) {
        const float scale = 1.0f / static_cast<float>(C);
        for (std::size_t i = 0; i < n; ++i) {
            float s = 0.0f;
            for (std::uint32_t c = 0; c < C; ++c) s += sample(c, i);
            out[0][i] = s * scale;
        }
        return;
    }
    // Going from 2 to 6 channels fills outputs 0 and 1 and silences 2 to 5; going from 6 to 2
    // drops inputs 2 to 5. The silence must be written because the stage still holds samples from
    // the previous piece.
    for (std::size_t d = 0; d < D; ++d) {
        if (C == 1 || d < C) {
            const std::uint32_t c = C == 1 ? 0 : static_cast<std::uint32_t>(d);
            for (std::size_t i = 0; i < n; ++i) out[d][i] = sample(c, i);
        } else {
            std::fill(out[d], out[d] + n, 0.0f);
        }
    }
}

// Reads one src pointer per output channel, which holds because make() sizes both scratch sets by
// the output's channel count.
template <class T>
void writeFrames(PcmBuffer& out, std::uint32_t offset, std::size_t n, const std::vector<float*>& src) {
    const AudioFormat& f = out.format();
    const std::uint32_t C = f.channelCount();
    if (f.isInterleaved()) {
        T* dst = reinterpret_cast<T*>(out.bufferData(0));
        for (std::size_t i = 0; i < n; ++i)
            for (std::uint32_t c = 0; c < C; ++c) dst[(std::size_t(offset) + i) * C + c] = fromFloat<T>(src[c][i]);
        return;
    }
    for (std::uint32_t c = 0; c < C; ++c) {
        T* dst = reinterpret_cast<T*>(out.bufferData(c)) + offset;
        for (std::size_t i = 0; i < n; ++i) dst[i] = fromFloat<T>(src[c][i]);
    }
}

}  // namespace

struct FormatConverter::Impl {
    AudioFormat in;
    AudioFormat out;
    std::unique_ptr<Resampler> resampler;
    // Input mapped to the output's channels, at the input rate.
    std::vector<std::vector<float>> stage;
    // Point into the vectors of `stage`, which must not be resized once make() has filled this
    // list.
    std::vector<float*> stagePtrs;
    std::uint32_t stagedFrames = 0;
    // Frames from stagedOffset up to stagedFrames are still to be used; when the two are equal the
    // stage is empty and may be overwritten.
    std::uint32_t stagedOffset = 0;
    // Resampled frames on their way to the output buffer.
    std::vector<std::vector<float>> resampled;
    std::vector<float*> resampledPtrs;
    // Borrowed from the callback, not owned, and kept across convert() calls until all its frames
    // have been staged.
    const PcmBuffer* current = nullptr;
    std::uint32_t currentOffset = 0;
    // Set when the callback reports the end. `finished` follows later, once the stage and the
    // resampler have been drained too.
    bool inputEnded = false;
    bool finished = false;

    Impl(const AudioFormat& i, const AudioFormat& o) : in(i), out(o) {}

    void stageFrom(const PcmBuffer& b, std::uint32_t offset, std::uint32_t n) {
        switch (in.commonFormat()) {
            case CommonFormat::pcmFormatFloat32: readMapped<float>(b, offset, n, stagePtrs); break;
            case CommonFormat::pcmFormatFloat64: readMapped<double>(b, offset, n, stagePtrs); break;
            case CommonFormat::pcmFormatInt16: readMapped<std::int16_t>(b, offset, n, stagePtrs); break;
            case CommonFormat::pcmFormatInt32: readMapped<std::int32_t>(b, offset, n, stagePtrs); break;
            case CommonFormat::otherFormat: break;
        }
        stagedFrames = n;
        stagedOffset = 0;
    }

    void emit(PcmBuffer& b, std::uint32_t offset, std::size_t n, const std::vector<float*>& src) {
        switch (out.commonFormat()) {
            case CommonFormat::pcmFormatFloat32: writeFrames<float>(b, offset, n, src); break;
            case CommonFormat::pcmFormatFloat64: writeFrames<double>(b, offset, n, src); break;
            case CommonFormat::pcmFormatInt16: writeFrames<std::int16_t>(b, offset, n, src); break;
            case CommonFormat::pcmFormatInt32: writeFrames<std::int32_t>(b, offset, n, src); break;
            case CommonFormat::otherFormat: break;
        }
    }

    std::vector<float*> shifted;  // scratch for offsetPtrs

    // The result refers to the shared scratch vector, so the next call overwrites it; use it
    // before asking for another offset.
    const std::vector<float*>& offsetPtrs(const std::vector<float*>& base, std::size_t offset) {
        shifted.resize(base.size());
        for (std::size_t c = 0; c < base.size(); ++c) shifted[c] = base[c] + offset;
        return shifted;
    }
};

FormatConverter::FormatConverter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FormatConverter::~FormatConverter() = default;

std::unique_ptr<FormatConverter> FormatConverter::make(const AudioFormat& input, const AudioFormat& output) {
    if (input.commonFormat() == CommonFormat::otherFormat || output.commonFormat() == CommonFormat::otherFormat)
        return nullptr;
    auto impl = std::make_unique<Impl>(input, output);
    if (input.sampleRate() != output.sampleRate()) {
        // A resampler exists only when the rates differ, and convert() takes its absence to mean
        // that staged frames can be written directly.
        impl->resampler = Resampler::make(input.sampleRate(), output.sampleRate(), output.channelCount());
        if (!impl->resampler) return nullptr;
        impl->resampled.assign(output.channelCount(), std::vector<float>(stageFrames));
        for (auto& r : impl->resampled) impl->resampledPtrs.push_back(r.data());
    }
    impl->stage.assign(output.channelCount(), std::vector<float>(stageFrames));
    for (auto& s : impl->stage) impl->stagePtrs.push_back(s.data());
    return std::unique_ptr<FormatConverter>(new FormatConverter(std::move(impl)));
}

const AudioFormat& FormatConverter::inputFormat() const noexcept { return impl_->in; }
const AudioFormat& FormatConverter::outputFormat() const noexcept { return impl_->out; }

// A new resampler replaces the old one so that no earlier audio carries over. The scratch vectors
// stay allocated; zeroed counts are enough to make their contents unused.
void FormatConverter::reset() {
    Impl& m = *impl_;
    if (m.resampler) m.resampler = Resampler::make(m.in.sampleRate(), m.out.sampleRate(), m.out.channelCount());
    m.stagedFrames = m.stagedOffset = 0;
    m.current = nullptr;
    m.currentOffset = 0;
    m.inputEnded = m.finished = false;
}

ConverterOutputStatus FormatConverter::convert(PcmBuffer& output, std::exception_ptr& error,
                                               const InputBlock& input) {
    Impl& m = *impl_;
    error = nullptr;
    // Zeroed first so that a format mismatch leaves no stale frames visible in the output.
    output.setFrameLength(0);
    if (!(output.format() == m.out)) {
        error = std::make_exception_ptr(std::invalid_argument("output buffer is not in the converter's output format"));
        return ConverterOutputStatus::error;
    }
    const std::uint32_t capacity = output.frameCapacity();
    std::uint32_t produced = 0;
    const double ratio = m.in.sampleRate() / m.out.sampleRate();
    try {
        while (produced < capacity && !m.finished) {
            const std::uint32_t room = capacity - produced;
            // Stage the next piece of input.
            if (m.stagedOffset == m.stagedFrames && !m.inputEnded) {
                // Ask for more only when the last buffer has been staged to its end, since the
                // callback may reuse that buffer as soon as it is called.
                if (m.current == nullptr || m.currentOffset >= m.current->frameLength()) {
                    m.current = nullptr;
                    ConverterInputStatus status = ConverterInputStatus::haveData;
                    // Output room expressed in input frames, rounded up: 1024 frames of room from
                    // 48000 to 16000 Hz asks for 3072. The cap below keeps the cast within 32
                    // bits.
                    const double want = std::ceil(double(room) * ratio);
                    const PcmBuffer* b = input(want >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(want),
                                               status);
                    if (status == ConverterInputStatus::endOfStream) {
                        m.inputEnded = true;
                    } else if (status == ConverterInputStatus::noDataNow || b == nullptr || b->frameLength() == 0) {
                        // A missing or empty buffer also counts as no data for now. Frames already
                        // produced are returned as haveData, so inputRanDry comes with an empty
                        // output; the next call asks the callback again.
                        output.setFrameLength(produced);
                        return produced > 0 ? ConverterOutputStatus::haveData : ConverterOutputStatus::inputRanDry;
                    } else {
                        if (!(b->format() == m.in))
                            throw std::invalid_argument("input buffer is not in the converter's input format");
                        m.current = b;
                        m.currentOffset = 0;
                    }
                }
                if (m.current != nullptr) {
                    const std::uint32_t n = std::min(stageFrames, m.current->frameLength() - m.currentOffset);
                    m.stageFrom(*m.current, m.currentOffset, n);
                    m.currentOffset += n;
                }
            }
            const std::uint32_t staged = m.stagedFrames - m.stagedOffset;
            if (!m.resampler) {
                // Nothing is staged here only after the input's end, because the step above
                // otherwise stages at least one frame or returns.
                if (staged == 0) {
                    if (m.inputEnded) m.finished = true;
                    continue;
                }
                const std::uint32_t n = std::min(staged, room);
                m.emit(output, produced, n, m.offsetPtrs(m.stagePtrs, m.stagedOffset));
                m.stagedOffset += n;
                produced += n;
                continue;
            }
            const std::size_t outRoom = std::min<std::size_t>(room, stageFrames);
            if (staged > 0) {
                const auto& in = m.offsetPtrs(m.stagePtrs, m.stagedOffset);
                auto p = m.resampler->process(in.data(), staged, m.resampledPtrs.data(), outRoom);
                // With neither side advancing, the loop would repeat the same call forever.
                // Consuming input without producing output is fine, and so is the reverse.
                if (p.consumed == 0 && p.produced == 0) throw std::runtime_error("Sample-rate conversion stalled");
                m.stagedOffset += static_cast<std::uint32_t>(p.consumed);
                m.emit(output, produced, p.produced, m.resampledPtrs);
                produced += static_cast<std::uint32_t>(p.produced);
            } else if (m.inputEnded) {
                // The end of the input leaves frames inside the resampler. They are drained over
                // as many rounds, or convert() calls, as the room requires, and a flush that
                // yields nothing marks the stream finished.
                const std::size_t n = m.resampler->flush(m.resampledPtrs.data(), outRoom);
                if (n == 0) m.finished = true;
                m.emit(output, produced, n, m.resampledPtrs);
                produced += static_cast<std::uint32_t>(n);
            }
        }
    } catch (...) {
        // Exceptions from the callback end up here as well. Frames written before the failure stay
        // in the output and are counted in its length.
        error = std::current_exception();
        output.setFrameLength(produced);
        return ConverterOutputStatus::error;
    }
    output.setFrameLength(produced);
    // A buffer that fills exactly at the last frame still reports haveData; the following call
    // then returns endOfStream with no frames.
    return m.finished ? ConverterOutputStatus::endOfStream : ConverterOutputStatus::haveData;
}

}  // namespace platform::audio
