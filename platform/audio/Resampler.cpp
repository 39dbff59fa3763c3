/*
 * Wraps one soxr stream of split-channel float audio and counts frames beside it, so that the
 * total output length comes from arithmetic and not from what the filter happens to release. Each
 * process() call adds to both counts; the first flush() turns the input count into a fixed target,
 * and flush calls then hand out the rest up to it. The order is make, process until the input is
 * consumed, then flush until nothing more comes; process() throws after a flush. resampleMono runs
 * that whole sequence on one block.
 */
#include "platform/audio/Resampler.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace platform::audio {

struct Resampler::Impl {
    soxr_t soxr = nullptr;
    double inRate = 0;
    double outRate = 0;
    std::uint32_t channels = 0;
    std::uint64_t framesIn = 0;
    std::uint64_t framesOut = 0;
    bool flushing = false;
    std::uint64_t target = 0;  // total frames once flushing
    ~Impl() {
        if (soxr != nullptr) soxr_delete(soxr);
    }
};

// The constructor takes a finished Impl, so a Resampler from make() has a working soxr handle.
Resampler::Resampler(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Resampler::~Resampler() = default;

std::unique_ptr<Resampler> Resampler::make(double inputRate, double outputRate, std::uint32_t channels) {
    if (!std::isfinite(inputRate) || !std::isfinite(outputRate) || inputRate <= 0 || outputRate <= 0) return nullptr;
    if (channels == 0) return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->inRate = inputRate;
    impl->outRate = outputRate;
    impl->channels = channels;
    soxr_error_t error = nullptr;
    // The _S formats are soxr's split layout: input and output are arrays with one pointer per
    // channel.
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    impl->soxr = soxr_create(inputRate, outputRate, channels, &error, &io, &quality, nullptr);
    if (error != nullptr || impl->soxr == nullptr) return nullptr;
    return std::unique_ptr<Resampler>(new Resampler(std::move(impl)));
}

double Resampler::inputRate() const noexcept { return impl_->inRate; }
double Resampler::outputRate() const noexcept { return impl_->outRate; }
std::uint32_t Resampler::channelCount() const noexcept { return impl_->channels; }

Resampler::Progress Resampler::process(const float* const* input, std::size_t inputFrames, float* const* output,
                                       std::size_t outputCapacity) {
    Impl& m = *impl_;
    if (m.flushing) throw std::logic_error("Resampler::process after flush");
    Progress p;
    // Returning early matters because an empty call must not reach soxr as if it were the end of
    // the stream.
    if (inputFrames == 0) return p;
    soxr_error_t error = soxr_process(m.soxr, input, inputFrames, &p.consumed, const_cast<float**>(output), outputCapacity, &p.produced);
    if (error != nullptr) throw std::runtime_error(std::string("Sample-rate conversion failed: ") + error);
    m.framesIn += p.consumed;
    m.framesOut += p.produced;
    return p;
}

std::size_t Resampler::flush(float* const* output, std::size_t outputCapacity) {
    Impl& m = *impl_;
    // The total is fixed once, at the first flush: 1000 frames from 44100 to 16000 Hz give 362.8,
    // so 363.
    if (!m.flushing) {
        m.flushing = true;
        // Halves away from zero, as soxr itself rounds; pinned so the total
        // never depends on how the input was split.
        m.target = static_cast<std::uint64_t>(std::llround(double(m.framesIn) * m.outRate / m.inRate));
    }
    if (m.framesOut >= m.target) return 0;
    // Capped at what is left to the target, so a longer tail in soxr cannot push the total past
    // it.
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(outputCapacity, m.target - m.framesOut));
    // With no capacity the result is 0 too, so 0 means the end only when there was room to write.
    if (room == 0) return 0;
    std::size_t produced = 0;
    // Null input tells soxr that the stream has ended and that it should drain its filter.
    soxr_error_t error = soxr_process(m.soxr, nullptr, 0, nullptr, const_cast<float**>(output), room, &produced);
    if (error != nullptr) throw std::runtime_error(std::string("Sample-rate conversion failed: ") + error);
    if (produced == 0) {
        // soxr came up short of the pinned length: pad with silence.
        produced = room;
        for (std::uint32_t c = 0; c < m.channels; ++c) std::fill(output[c], output[c] + produced, 0.0f);
    }
    m.framesOut += produced;
    return produced;
}

std::vector<float> Resampler::resampleMono(std::span<const float> input, double inputRate, double outputRate) {
    auto r = make(inputRate, outputRate, 1);
    if (!r) throw std::invalid_argument("Resampler: unsupported rates");
    // One frame more than the rounded total, so the last flush, which returns 0, still has room
    // and the vector need not grow.
    std::vector<float> out(static_cast<std::size_t>(std::llround(double(input.size()) * outputRate / inputRate)) + 1);
    std::size_t done = 0;
    std::size_t fed = 0;
    while (fed < input.size()) {
        const float* in[1] = {input.data() + fed};
        if (done == out.size()) out.resize(out.size() * 2 + 1024);
        // The pointer is taken anew in each round, because a resize may have moved the storage.
        float* o[1] = {out.data() + done};
        auto p = r->process(in, input.size() - fed, o, out.size() - done);
        fed += p.consumed;
        done += p.produced;
    }
    for (;;) {
        if (done == out.size()) out.resize(out.size() + 1024);
        float* o[1] = {out.data() + done};
        std::size_t n = r->flush(o, out.size() - done);
        if (n == 0) break;
        done += n;
    }
    out.resize(done);
    return out;
}

}  // namespace platform::audio
