/*
 * Reads the default input device in blocking mode and hands each block to a tap on a thread of its
 * own. inputFormat() picks the device and channel count, installTap() stores the block size,
 * format and callback, and start() opens the stream with them and launches capture(). The capture
 * thread reads the format and block size without a lock, so they must be settled before start().
 * The tap is fetched under tapMutex_ for each block, so it can be removed while audio flows.
 */
#include "programs/lumenhall-speech/PortAudioMicrophone.hpp"

#include <fcntl.h>
#include <portaudio.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

namespace lumenhall {

namespace {

std::string describe(PaError error) {
    std::string text = Pa_GetErrorText(error);
    if (error == paUnanticipatedHostError) {
        // PortAudio's own text for this code is generic; the host API's message, when there is
        // one, follows it after a colon.
        const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
        if (host && host->errorText && *host->errorText) text += std::string(": ") + host->errorText;
    }
    return text;
}

// ALSA and JACK report every device they probe and fail to find on standard
// error; that says nothing about the microphone the program will use.
PaError initializeQuietly() {
    // Text already buffered must reach the real standard error before the descriptor is
    // redirected.
    std::fflush(stderr);
    int saved = dup(STDERR_FILENO);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Redirects only when the original could be duplicated, since it could not be put back
    // otherwise. The descriptor belongs to the whole process, so other threads' messages are lost
    // too until it is restored.
    if (saved >= 0 && null >= 0) dup2(null, STDERR_FILENO);
    PaError error = Pa_Initialize();
    if (saved >= 0 && null >= 0) dup2(saved, STDERR_FILENO);
    if (null >= 0) close(null);
    if (saved >= 0) close(saved);
    return error;
}

}  // namespace

// A failure is only remembered here: inputFormat() then returns an empty format and start()
// throws.
PortAudioMicrophone::PortAudioMicrophone() { initialized_ = initializeQuietly() == paNoError; }

PortAudioMicrophone::~PortAudioMicrophone() {
    stop();
    // Pa_Terminate() may only balance a successful Pa_Initialize(), and comes after stop() has
    // closed the stream.
    if (initialized_) Pa_Terminate();
}

InputFormat PortAudioMicrophone::inputFormat() {
    if (!initialized_) return {};
    device_ = Pa_GetDefaultInputDevice();
    if (device_ == paNoDevice) return {};
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device_);
    if (!info || info->maxInputChannels <= 0) return {};
    // Mono when the device takes it; the recogniser mixes down otherwise.
    PaStreamParameters mono{device_, 1, paFloat32, info->defaultLowInputLatency, nullptr};
    // A device with 8 inputs that refuses mono is opened with 2 channels.
    int channels = Pa_IsFormatSupported(&mono, nullptr, info->defaultSampleRate) == paFormatIsSupported
                       ? 1
                       : (info->maxInputChannels >= 2 ? 2 : info->maxInputChannels);
    format_ = InputFormat{info->defaultSampleRate, channels};
    return format_;
}

void PortAudioMicrophone::installTap(std::size_t bufferSize, const InputFormat& format, TapBlock block) {
    std::lock_guard lock(tapMutex_);
    bufferSize_ = bufferSize;
    format_ = format;
    tap_ = std::make_shared<const TapBlock>(std::move(block));
}

void PortAudioMicrophone::removeTap() {
    std::lock_guard lock(tapMutex_);
    tap_ = nullptr;
}

void PortAudioMicrophone::start() {
    if (running_) return;
    if (!initialized_) throw MicrophoneStartError("PortAudio could not be initialised.");
    // Covers a caller that never asked for the format; the format found here replaces the one from
    // installTap().
    if (device_ < 0 || format_.channels <= 0) inputFormat();
    if (device_ == paNoDevice || device_ < 0 || format_.channels <= 0) throw MicrophoneStartError("There is no input device.");
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device_);
    PaStreamParameters input{device_, format_.channels, paFloat32, info ? info->defaultLowInputLatency : 0.05, nullptr};
    PaStream* stream = nullptr;
    // The null callback selects PortAudio's blocking mode, which Pa_ReadStream() needs.
    PaError error = Pa_OpenStream(&stream, &input, nullptr, format_.sampleRate, static_cast<unsigned long>(bufferSize_),
                                  paNoFlag, nullptr, nullptr);
    if (error != paNoError) throw MicrophoneStartError(describe(error));
    error = Pa_StartStream(stream);
    if (error != paNoError) {
        // stream_ is not set yet, so stop() would not find this stream to close it.
        Pa_CloseStream(stream);
        throw MicrophoneStartError(describe(error));
    }
    stream_ = stream;
    // Set before the thread exists, or capture() could see false and leave at once.
    running_ = true;
    thread_ = std::thread([this] { capture(); });
}

void PortAudioMicrophone::capture() {
    auto* stream = static_cast<PaStream*>(stream_);
    AudioBuffer buffer;
    buffer.sampleRate = format_.sampleRate;
    buffer.channels = format_.channels;
    while (running_) {
        // The size is frames times channels: 1024 stereo frames take 2048 floats. Pa_ReadStream()
        // is given the frames alone.
        buffer.samples.assign(bufferSize_ * static_cast<std::size_t>(format_.channels), 0.0f);
        PaError error = Pa_ReadStream(stream, buffer.samples.data(), static_cast<unsigned long>(bufferSize_));
        // An overflow only means some input was lost; the block read is still good.
        if (error != paNoError && error != paInputOverflowed) break;
        // The tap runs without the lock: it may remove or replace itself,
        // or wait for a thread that does.
        std::shared_ptr<const TapBlock> tap;
        {
            std::lock_guard lock(tapMutex_);
            tap = tap_;
        }
        // running_ is checked again because stop() may have been called during the blocking read.
        // The local shared_ptr keeps the callback alive if it removes itself.
        if (running_ && tap && *tap) (*tap)(buffer);
    }
}

void PortAudioMicrophone::stop() {
    running_ = false;
    if (thread_.joinable()) {
        // A tap may call stop() on the capture thread, and a thread cannot join itself.
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
        else thread_.join();
    }
    // Closed after the join, so that no read is still using the stream when stop() is called from
    // another thread.
    if (stream_) {
        auto* stream = static_cast<PaStream*>(stream_);
        stream_ = nullptr;
        Pa_StopStream(stream);
        Pa_CloseStream(stream);
    }
}

}  // namespace lumenhall
