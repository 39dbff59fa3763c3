/*
 * Plays and captures 32-bit float audio on the default devices through one PortAudio stream.
 * start() initialises the library, settles on a sample rate, opens the stream and starts it; from
 * then on PortAudio calls onAudio, which hands its buffers straight to the DuplexCallback. stop()
 * tears this down in reverse order, and the destructor relies on it. mutex_ keeps start() and
 * stop() of one device apart, while a process-wide mutex covers library initialisation across
 * devices. A stream that ends unasked reaches the error handler through streamFinished().
 */
#include "platform/audio/AudioDevices/PortAudioDevice.hpp"

#include <portaudio.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <utility>

namespace platform::audio {

namespace {

// Pa_Initialize and Pa_Terminate are not thread-safe.
std::mutex& libraryMutex() {
    static std::mutex mutex;
    return mutex;
}

int onAudio(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
            PaStreamCallbackFlags, void* user) {
    auto* device = static_cast<PortAudioDevice*>(user);
    // Samples are interleaved, so 480 stereo frames clear 960 floats. The silence comes first
    // because a callback may return without writing, and the buffer's old contents would then be
    // played.
    if (output != nullptr) std::fill_n(static_cast<float*>(output), frames * device->outputChannels(), 0.0f);
    if (auto* callback = device->callback())
        callback->process(static_cast<const float*>(input), static_cast<float*>(output), frames);
    return paContinue;
}

void onFinished(void* user) { static_cast<PortAudioDevice*>(user)->streamFinished(); }

std::string describe(const char* what, PaError error) {
    std::string text = std::string(what) + ": " + Pa_GetErrorText(error);
    if (error == paUnanticipatedHostError) {
        const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
        if (info != nullptr && info->errorText != nullptr && *info->errorText != '\0')
            text += std::string(" (") + info->errorText + ")";
    }
    return text;
}

}  // namespace

PortAudioDevice::PortAudioDevice() = default;

PortAudioDevice::~PortAudioDevice() { stop(); }

DuplexFormat PortAudioDevice::start(const DuplexRequest& request, DuplexCallback& callback, ErrorHandler onError) {
    std::lock_guard lock(mutex_);
    // A stream that ended by itself leaves stream_ set, so stop() has to run before the next
    // start().
    if (stream_ != nullptr) throw AudioDeviceError("the audio device is already running");
    if (!request.input && !request.output) throw AudioDeviceError("a stream needs an input or an output");

    {
        std::lock_guard library(libraryMutex());
        PaError error = Pa_Initialize();
        if (error != paNoError) throw AudioDeviceError(describe("The audio system couldn't start", error));
    }
    initialised_ = true;
    // From here every failure undoes the initialisation.
    auto fail = [this](const std::string& message) -> DuplexFormat {
        // Balances the one successful Pa_Initialize. The lambda always throws; its return type
        // merely lets callers write it as a return statement.
        std::lock_guard library(libraryMutex());
        Pa_Terminate();
        initialised_ = false;
        throw AudioDeviceError(message);
    };

    PaStreamParameters in{};
    PaStreamParameters out{};
    const PaDeviceInfo* inInfo = nullptr;
    const PaDeviceInfo* outInfo = nullptr;
    if (request.input) {
        in.device = Pa_GetDefaultInputDevice();
        if (in.device == paNoDevice || (inInfo = Pa_GetDeviceInfo(in.device)) == nullptr ||
            inInfo->maxInputChannels < 1)
            return fail("No microphone was found");
        in.channelCount = 1;
        in.sampleFormat = paFloat32;
        // At least 20 ms: a device that reports 0.008 gets 0.02, one that reports 0.035 keeps it.
        in.suggestedLatency = std::max(inInfo->defaultLowInputLatency, 0.02);
    }
    if (request.output) {
        out.device = Pa_GetDefaultOutputDevice();
        if (out.device == paNoDevice || (outInfo = Pa_GetDeviceInfo(out.device)) == nullptr ||
            outInfo->maxOutputChannels < 1)
            return fail("No audio output was found");
        out.channelCount = std::min(outInfo->maxOutputChannels, 2);
        out.sampleFormat = paFloat32;
        out.suggestedLatency = std::max(outInfo->defaultLowOutputLatency, 0.02);
    }

    // The preferred rate, else the output's own, else common ones.
    std::vector<double> rates;
    if (request.preferredSampleRate > 0) rates.push_back(request.preferredSampleRate);
    if (outInfo != nullptr) rates.push_back(outInfo->defaultSampleRate);
    if (inInfo != nullptr) rates.push_back(inInfo->defaultSampleRate);
    rates.insert(rates.end(), {48000.0, 44100.0, 16000.0});
    // A null pointer tells PortAudio that this direction is unused.
    const PaStreamParameters* inPtr = request.input ? &in : nullptr;
    const PaStreamParameters* outPtr = request.output ? &out : nullptr;
    double rate = 0;
    PaError lastError = paInvalidSampleRate;
    // Order decides: with 16000 preferred, a 48000 output and a 44100 input, 16000 is tried first,
    // then 48000, then 44100. Repeated rates only cost another query. Rates of zero or less are
    // skipped, which leaves 0 free to mean that none was found.
    for (double candidate : rates) {
        if (candidate <= 0) continue;
        PaError supported = Pa_IsFormatSupported(inPtr, outPtr, candidate);
        if (supported == paFormatIsSupported) {
            rate = candidate;
            break;
        }
        lastError = supported;
    }
    if (rate == 0) return fail(describe("The audio devices refused every sample rate", lastError));

    // onAudio reads callback_ and outputChannels_ without a lock, so both are set before the
    // stream starts.
    callback_ = &callback;
    onError_ = std::move(onError);
    stopping_ = false;
    outputChannels_ = request.output ? static_cast<unsigned>(out.channelCount) : 0;
    PaStream* stream = nullptr;
    const unsigned long frames =
        request.preferredFramesPerBuffer > 0 ? request.preferredFramesPerBuffer : paFramesPerBufferUnspecified;
    PaError error = Pa_OpenStream(&stream, inPtr, outPtr, rate, frames, paNoFlag, onAudio, this);
    if (error != paNoError) {
        callback_ = nullptr;
        return fail(describe("The audio stream couldn't open", error));
    }
    Pa_SetStreamFinishedCallback(stream, onFinished);
    error = Pa_StartStream(stream);
    if (error != paNoError) {
        stopping_ = true;
        Pa_CloseStream(stream);
        callback_ = nullptr;
        return fail(describe("The audio stream couldn't start", error));
    }
    stream_ = stream;

    DuplexFormat format;
    format.sampleRate = rate;
    format.inputChannels = request.input ? static_cast<unsigned>(in.channelCount) : 0;
    format.outputChannels = request.output ? static_cast<unsigned>(out.channelCount) : 0;
    // The rate obtained may differ slightly from the one asked for, so the stream's own figure
    // wins.
    if (const PaStreamInfo* info = Pa_GetStreamInfo(stream)) {
        format.sampleRate = info->sampleRate;
        format.inputLatency = info->inputLatency;
        format.outputLatency = info->outputLatency;
    }
    return format;
}

void PortAudioDevice::stop() noexcept {
    std::lock_guard lock(mutex_);
    if (stream_ != nullptr) {
        // Set before the abort, so that streamFinished() takes the end of the stream for a
        // requested one.
        stopping_ = true;
        auto* stream = static_cast<PaStream*>(stream_);
        Pa_AbortStream(stream);
        Pa_CloseStream(stream);
        stream_ = nullptr;
    }
    // Cleared only once the stream is closed and onAudio can no longer run.
    callback_ = nullptr;
    onError_ = nullptr;
    if (initialised_) {
        std::lock_guard library(libraryMutex());
        Pa_Terminate();
        initialised_ = false;
    }
}

void PortAudioDevice::streamFinished() noexcept {
    // A stream that ends without being asked to has failed (the device went
    // away). The handler is copied: stop() may run on another thread.
    if (stopping_.load()) return;
    ErrorHandler handler;
    {
        // Waiting here could deadlock: stop() holds mutex_ while PortAudio waits for its own
        // thread to finish.
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return;  // stop() is under way
        handler = onError_;
    }
    if (handler) handler("the audio stream ended");
}

// The whole text serves as the identity; it is empty when the list can't be opened.
std::string PortAudioDevice::defaultDeviceIdentity() {
    std::ifstream cards("/proc/asound/cards");
    if (!cards) return {};
    return std::string(std::istreambuf_iterator<char>(cards), std::istreambuf_iterator<char>());
}

}  // namespace platform::audio
