#include "platform/audio/EchoCanceller.hpp"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace platform::audio {

struct EchoCanceller::Processor {
    std::unique_ptr<webrtc::AudioProcessing> apm;
    webrtc::StreamConfig stream;
};

EchoCanceller::EchoCanceller(int sampleRate)
    : processor_(std::make_unique<Processor>()),
      sampleRate_(sampleRate),
      frameLength_(static_cast<std::size_t>(sampleRate / 100)) {
    if (sampleRate != 8000 && sampleRate != 16000 && sampleRate != 32000 && sampleRate != 48000)
        throw std::invalid_argument("echo cancellation runs at 8, 16, 32 or 48 kHz, not " +
                                    std::to_string(sampleRate) + " Hz");
    webrtc::Config config;
    // Desktop sound systems report delays loosely: the longer filter and
    // the canceller's own delay estimate keep it converged anyway.
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    processor_->apm.reset(webrtc::AudioProcessing::Create(config));
    if (!processor_->apm) throw std::runtime_error("the echo canceller couldn't be created");
    auto& apm = *processor_->apm;

    webrtc::ProcessingConfig processing;
    processor_->stream = webrtc::StreamConfig(sampleRate, 1, false);
    processing.input_stream() = processor_->stream;
    processing.output_stream() = processor_->stream;
    processing.reverse_input_stream() = processor_->stream;
    processing.reverse_output_stream() = processor_->stream;
    if (apm.Initialize(processing) != webrtc::AudioProcessing::kNoError)
        throw std::runtime_error("the echo canceller couldn't be initialised");

    auto* aec = apm.echo_cancellation();
    if (aec->enable_drift_compensation(false) != webrtc::AudioProcessing::kNoError ||
        aec->set_suppression_level(webrtc::EchoCancellation::kHighSuppression) != webrtc::AudioProcessing::kNoError ||
        aec->Enable(true) != webrtc::AudioProcessing::kNoError)
        throw std::runtime_error("the echo canceller couldn't be enabled");
    apm.high_pass_filter()->Enable(true);
}

EchoCanceller::~EchoCanceller() = default;

void EchoCanceller::setStreamDelay(double seconds) noexcept {
    // The processor accepts 0-500 ms.
    const double ms = std::isfinite(seconds) ? seconds * 1000.0 : 0.0;
    delayMs_ = static_cast<int>(std::lround(std::clamp(ms, 0.0, 500.0)));
}

void EchoCanceller::analyzeRender(std::span<const float> frame) {
    if (frame.size() != frameLength_) throw std::invalid_argument("a far-end frame must hold 10 ms");
    const float* src[1] = {frame.data()};
    float out[480];
    float* dest[1] = {out};
    const int status = processor_->apm->ProcessReverseStream(src, processor_->stream, processor_->stream, dest);
    if (status != webrtc::AudioProcessing::kNoError)
        throw std::runtime_error("echo cancellation failed on the far end (" + std::to_string(status) + ")");
}

void EchoCanceller::processCapture(std::span<float> frame) {
    if (frame.size() != frameLength_) throw std::invalid_argument("a near-end frame must hold 10 ms");
    auto& apm = *processor_->apm;
    apm.set_stream_delay_ms(delayMs_);
    const float* src[1] = {frame.data()};
    float* dest[1] = {frame.data()};
    const int status = apm.ProcessStream(src, processor_->stream, processor_->stream, dest);
    // A delay outside the range is only a warning; the frame is processed.
    if (status != webrtc::AudioProcessing::kNoError && status != webrtc::AudioProcessing::kBadStreamParameterWarning)
        throw std::runtime_error("echo cancellation failed on the near end (" + std::to_string(status) + ")");
    // The canceller's portable suppressor (the one builds without its SSE2
    // code run, aarch64's among them) raises each band's gain, 1 - coherence
    // with the far end, to a power: where the microphone hears the far end
    // alone, as through a digital loopback, rounding takes the coherence a
    // step past 1 and the power is NaN over the whole block. The gain there
    // meant silence, so silence is what the block gives.
    for (float& v : frame)
        if (!std::isfinite(v)) v = 0.0f;
}

}  // namespace platform::audio
