/*
 * Steps an audio engine and a virtual device in turn from the caller's thread and gathers what the
 * engine captures. A Rig owns both; its samples handler appends blocks under a mutex while run()
 * moves audio through, and captured() joins them in order of arrival. manual() gives the
 * configuration with threading off, which the explicit service() calls in tick() rely on. The free
 * functions make repeatable signals and measure results.
 */
#pragma once
// Drives an engine in caller-driven mode over a virtual device, one device
// buffer at a time, and a few signal measures.
#include <cmath>
#include <cstddef>
#include <memory>
#include <mutex>
#include <numbers>
#include <random>
#include <vector>

#include "platform/audio/AudioDevices/VirtualAudioDevice.hpp"
#include "platform/audio/AudioEngine.hpp"

namespace enginetest {

using platform::audio::AudioEngine;
using platform::audio::AudioEngineConfiguration;
using platform::audio::VirtualAudioDevice;

inline AudioEngineConfiguration manual(bool capture = true, bool echoCancellation = true) {
    AudioEngineConfiguration c;
    c.threaded = false;
    c.capture = capture;
    c.echoCancellation = echoCancellation;
    return c;
}

// The device is declared before the engine because the engine's initializer passes it on. The
// mutex member rules out copying and moving, which keeps the `this` held by the samples handler
// pointing at the right Rig.
struct Rig {
    std::shared_ptr<VirtualAudioDevice> device;
    std::unique_ptr<AudioEngine> engine;
    std::mutex mutex;
    std::vector<std::vector<float>> blocks;

    explicit Rig(VirtualAudioDevice::Configuration deviceConfiguration = {},
                 AudioEngineConfiguration engineConfiguration = manual())
        : device(std::make_shared<VirtualAudioDevice>(deviceConfiguration)),
          engine(std::make_unique<AudioEngine>(device, engineConfiguration)) {
        engine->setSamplesHandler([this](std::vector<float> b) {
            std::lock_guard lock(mutex);
            blocks.push_back(std::move(b));
        });
    }
    // One device buffer: the worker fills the output, the device calls
    // back, the worker takes the capture.
    void tick() {
        engine->service();
        device->tick();
        engine->service();
    }
    void run(std::size_t buffers) {
        for (std::size_t i = 0; i < buffers; ++i) tick();
    }
    std::vector<float> captured() {
        std::lock_guard lock(mutex);
        std::vector<float> all;
        for (const auto& b : blocks) all.insert(all.end(), b.begin(), b.end());
        return all;
    }
};

inline std::vector<float> sine(double frequency, double rate, std::size_t count, float amplitude = 0.5f) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * double(i) / rate));
    return out;
}

// `amplitude` is the standard deviation, not the peak: at 0.3 a draw beyond about 3.3 deviations
// is clamped to full scale. The same seed repeats the same samples.
inline std::vector<float> noise(std::size_t count, unsigned seed, float amplitude = 0.3f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, amplitude);
    std::vector<float> out(count);
    for (auto& v : out) v = std::clamp(d(rng), -1.0f, 1.0f);
    return out;
}

inline double energy(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double e = 0;
    for (std::size_t i = from; i < to && i < x.size(); ++i) e += double(x[i]) * x[i];
    return e;
}

// Divides by to - from even where energy() stopped at the end of x, so the range must be non-empty
// and lie inside x.
inline double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
    return std::sqrt(energy(x, from, to) / double(to - from));
}

// Index one past the last sample louder than `threshold`; 0 when none is.
inline std::size_t endOfSound(const std::vector<float>& x, float threshold = 1e-4f) {
    // The test runs before the decrement, so the body sees size - 1 down to 0 and an empty vector
    // falls through to 0.
    for (std::size_t i = x.size(); i-- > 0;)
        if (std::abs(x[i]) > threshold) return i + 1;
    return 0;
}

}  // namespace enginetest
