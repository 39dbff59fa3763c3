#include "platform/audio/AudioEngine.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/audio/AudioEngineRing.hpp"
#include "platform/audio/EchoCanceller.hpp"
#include "platform/audio/StreamingResampler.hpp"

namespace platform::audio {

namespace {

using Clock = std::chrono::steady_clock;
using Completion = AudioEngine::Player::Completion;

// Wakes the worker from the device's callback, which takes no lock: a
// notice that slips in just before the worker waits costs it at most its
// time-out. Signals that come while the worker is busy fold into one, so a
// callback that fires faster than the worker runs can never keep it from
// servicing (draining a counting semaphore one permit at a time could, on a
// loaded machine, go on for as long as the callbacks kept coming).
class WorkerWake {
public:
    void signal() noexcept {
        pending_.store(true, std::memory_order_release);
        cv_.notify_one();
    }
    // Returns once signalled or after `timeout`, with the signal cleared.
    void wait(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return pending_.load(std::memory_order_acquire); });
        pending_.store(false, std::memory_order_relaxed);
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<bool> pending_{false};
};

// The device's side of one running stream: the callback and the rings it
// fills and drains. Everything the callback touches is made before the
// stream is marked ready and outlives the device's stream.
struct Stream final : DuplexCallback {
    DuplexFormat format;
    std::unique_ptr<AudioEngineRing> capture;    // interleaved input
    std::unique_ptr<AudioEngineRing> reference;  // mono, what was played
    std::unique_ptr<AudioEngineRing> playback;   // mono, what to play
    const std::atomic<float>* volume = nullptr;
    WorkerWake* wake = nullptr;
    std::atomic<bool> ready{false};
    std::atomic<std::uint64_t> skipTo{0};
    std::atomic<std::uint64_t>* callbacks = nullptr;
    std::atomic<std::uint64_t>* overflows = nullptr;
    std::atomic<std::size_t> largestBuffer{0};

    void process(const float* input, float* output, std::size_t frames) noexcept override {
        // Until the worker's side is built the device's zeroed output stands.
        if (!ready.load(std::memory_order_acquire)) return;
        const unsigned outCh = format.outputChannels;
        if (output != nullptr) {
            // Mono first, into the front of the buffer; spread over the
            // channels below.
            playback->skipTo(skipTo.load(std::memory_order_acquire));
            const std::size_t got = playback->read(output, frames);
            std::fill(output + got, output + frames, 0.0f);
            const float gain = volume->load(std::memory_order_relaxed);
            if (gain != 1.0f)
                for (std::size_t i = 0; i < frames; ++i) output[i] *= gain;
        }
        // Capture and reference are written together or not at all, so
        // the worker always finds them frame for frame aligned.
        if (input != nullptr && capture) {
            const std::size_t samples = frames * format.inputChannels;
            const bool room = capture->writeAvailable() >= samples &&
                              (!reference || reference->writeAvailable() >= frames);
            if (room) {
                capture->write(input, samples);
                if (reference) reference->write(output, frames);
            } else {
                overflows->fetch_add(1, std::memory_order_relaxed);
            }
        }
        if (output != nullptr && outCh > 1) {
            for (std::size_t i = frames; i-- > 0;) {
                const float v = output[i];
                for (unsigned c = 0; c < outCh; ++c) output[i * outCh + c] = v;
            }
        }
        std::size_t largest = largestBuffer.load(std::memory_order_relaxed);
        if (frames > largest) largestBuffer.store(frames, std::memory_order_relaxed);
        callbacks->fetch_add(1, std::memory_order_relaxed);
        wake->signal();
    }
};

struct Scheduled {
    std::vector<float> samples;
    std::size_t offset = 0;
    Completion done;
};

struct Pending {
    std::uint64_t end = 0;  // playback-ring position after its last sample
    Completion done;
};

}  // namespace

struct AudioEngine::Impl {
    std::shared_ptr<AudioDevice> device;
    AudioEngineConfiguration configuration;

    // Serialises start, stop and the restart a change handler makes.
    std::recursive_mutex lifecycle;
    std::atomic<bool> running{false};
    mutable std::mutex formatMutex;
    DuplexFormat format;
    std::atomic<std::uint64_t> callbacks{0};
    std::atomic<std::uint64_t> overflows{0};

    std::atomic<float> volume{1.0f};
    WorkerWake wake;
    std::unique_ptr<Stream> stream;

    // The worker's own state, made at start.
    std::mutex serviceMutex;
    std::optional<StreamingResampler> captureResampler;
    std::optional<StreamingResampler> referenceResampler;
    std::unique_ptr<EchoCanceller> canceller;
    std::vector<float> scratch, mono, capture16, reference16, delivered;
    std::size_t captureOffset = 0, referenceOffset = 0;
    std::atomic<std::uint64_t> deliveredBlocks{0};
    std::thread worker;
    std::atomic<bool> workerStop{false};

    std::mutex handlerMutex;
    std::shared_ptr<const SamplesHandler> samplesHandler;

    // The player. Its queue outlives streams; the rest is per stream.
    mutable std::mutex playerMutex;
    std::deque<Scheduled> queue;
    std::deque<Pending> pending;
    bool playing = false;
    Stream* playerStream = nullptr;
    std::optional<StreamingResampler> playerResampler;
    bool resamplerActive = false;
    std::uint64_t origin = 0;     // playback position of the resampler's first output
    std::uint64_t fed = 0;        // player-rate samples fed since then
    std::vector<float> playerOut;

    // Control: completions, change notices and device polls.
    std::mutex controlMutex;
    std::condition_variable controlWake;
    std::deque<std::function<void()>> tasks;
    bool controlStop = false;
    ChangeHandler changeHandler;
    std::string lastIdentity;
    std::optional<std::string> streamFailure;
    std::uint64_t lastCallbacks = 0;
    Clock::time_point lastProgress{};
    std::thread control;
    std::thread::id controlId;

    Impl(std::shared_ptr<AudioDevice> d, AudioEngineConfiguration c)
        : device(std::move(d)), configuration(std::move(c)) {}

    // Runs `task` on the control thread, or at once without threads.
    void post(std::function<void()> task) {
        if (!configuration.threaded) {
            task();
            return;
        }
        {
            std::lock_guard lock(controlMutex);
            tasks.push_back(std::move(task));
        }
        controlWake.notify_one();
    }

    void completeAll(std::vector<Completion> done, bool playedBack) {
        if (done.empty()) return;
        post([done = std::move(done), playedBack] {
            for (const auto& d : done)
                if (d) d(playedBack);
        });
    }

    // Player.stop() and engine stop: takes every buffer off the player and
    // silences what the device has not played yet.
    std::vector<Completion> dropPlayerLocked() {
        std::vector<Completion> done;
        for (auto& p : pending) done.push_back(std::move(p.done));
        for (auto& s : queue) done.push_back(std::move(s.done));
        pending.clear();
        queue.clear();
        if (playerResampler) playerResampler->reset();
        resamplerActive = false;
        if (playerStream != nullptr && playerStream->playback)
            playerStream->skipTo.store(playerStream->playback->writePosition(), std::memory_order_release);
        return done;
    }

    void start();
    void stop();
    void service();
    void servicePlayer(std::vector<Completion>& done);
    void serviceCapture();
    void checkDevices();
    void workerLoop();
    void controlLoop();
};

// ---- lifecycle ----

void AudioEngine::Impl::start() {
    std::lock_guard lifecycleLock(lifecycle);
    if (running.load()) return;

    const bool wantsCapture = configuration.capture;
    auto s = std::make_unique<Stream>();
    s->volume = &volume;
    s->wake = &wake;
    s->callbacks = &callbacks;
    s->overflows = &overflows;

    DuplexRequest request;
    request.input = wantsCapture;
    request.output = true;
    request.preferredSampleRate = configuration.preferredSampleRate;
    request.preferredFramesPerBuffer = configuration.preferredFramesPerBuffer;

    // The canceller does not depend on the device: make it first, so its
    // failure leaves the device untouched.
    std::unique_ptr<EchoCanceller> aec;
    if (wantsCapture && configuration.echoCancellation) aec = std::make_unique<EchoCanceller>(16000);

    const DuplexFormat f = device->start(request, *s, [this](const std::string& reason) {
        {
            std::lock_guard lock(controlMutex);
            streamFailure = reason;
        }
        controlWake.notify_one();
    });

    try {
        if (f.sampleRate <= 0 || !std::isfinite(f.sampleRate))
            throw AudioDeviceError("the audio device reported no sample rate");
        if (f.outputChannels == 0) throw AudioDeviceError("the audio device has no output");
        if (wantsCapture && f.inputChannels == 0) throw AudioDeviceError("the audio device has no input");
        s->format = f;
        const auto second = static_cast<std::size_t>(std::ceil(f.sampleRate));
        s->playback = std::make_unique<AudioEngineRing>(second);
        if (wantsCapture) {
            s->capture = std::make_unique<AudioEngineRing>(second * f.inputChannels);
            if (aec) s->reference = std::make_unique<AudioEngineRing>(second);
        }
        std::lock_guard serviceLock(serviceMutex);
        captureResampler.reset();
        referenceResampler.reset();
        if (wantsCapture) captureResampler.emplace(f.sampleRate, configuration.captureRate);
        if (aec) {
            referenceResampler.emplace(f.sampleRate, configuration.captureRate);
            // Capture and reference leave the callback aligned; the echo
            // then lags by the device's two latencies.
            aec->setStreamDelay(f.inputLatency + f.outputLatency);
        }
        canceller = std::move(aec);
        stream = std::move(s);
        capture16.clear();
        reference16.clear();
        delivered.clear();
        captureOffset = referenceOffset = 0;
        {
            std::lock_guard playerLock(playerMutex);
            playerResampler.emplace(configuration.playerRate, f.sampleRate);
            resamplerActive = false;
            origin = fed = 0;
            playerStream = stream.get();
        }
    } catch (...) {
        device->stop();
        std::lock_guard serviceLock(serviceMutex);
        std::lock_guard playerLock(playerMutex);
        playerStream = nullptr;
        stream.reset();
        canceller.reset();
        throw;
    }

    {
        std::lock_guard lock(formatMutex);
        format = f;
    }
    {
        std::lock_guard lock(controlMutex);
        streamFailure.reset();
        lastCallbacks = callbacks.load();
        lastProgress = Clock::now();
    }
    // Fill the output before the first callback reads it.
    service();
    stream->ready.store(true, std::memory_order_release);
    running = true;
    if (configuration.threaded) {
        workerStop = false;
        worker = std::thread([this] { workerLoop(); });
    }
}

void AudioEngine::Impl::stop() {
    std::lock_guard lifecycleLock(lifecycle);
    if (!running.load()) return;
    device->stop();
    if (worker.joinable()) {
        workerStop = true;
        wake.signal();
        worker.join();
    }
    running = false;
    std::vector<Completion> done;
    {
        std::lock_guard serviceLock(serviceMutex);
        std::lock_guard playerLock(playerMutex);
        done = dropPlayerLocked();
        playerStream = nullptr;
        playerResampler.reset();
        stream.reset();
        canceller.reset();
    }
    {
        std::lock_guard lock(controlMutex);
        streamFailure.reset();
    }
    completeAll(std::move(done), false);
}

// ---- worker ----

void AudioEngine::Impl::workerLoop() {
    while (!workerStop.load()) {
        // Every callback wakes the worker; the time-out keeps it honest
        // when a device stalls.
        wake.wait(std::chrono::milliseconds(20));
        if (workerStop.load()) break;
        service();
    }
}

void AudioEngine::Impl::service() {
    std::vector<Completion> done;
    {
        std::lock_guard serviceLock(serviceMutex);
        if (!stream) return;
        serviceCapture();
        servicePlayer(done);
    }
    completeAll(std::move(done), true);
}

void AudioEngine::Impl::serviceCapture() {
    Stream& s = *stream;
    if (!s.capture) return;
    const unsigned ch = s.format.inputChannels;
    constexpr std::size_t chunk = 4096;

    // Read whole frames, the same count from capture and reference: what is
    // there now, so a device that keeps writing as fast as this reads (one
    // catching up after a stall) cannot hold the worker here; the rest waits
    // for the next call.
    std::size_t left = s.capture->readAvailable() / ch;
    if (s.reference) left = std::min(left, s.reference->readAvailable());
    while (left > 0) {
        const std::size_t frames = std::min(left, chunk);
        left -= frames;
        scratch.resize(frames * ch);
        s.capture->read(scratch.data(), frames * ch);
        mono.resize(frames);
        if (ch == 1) {
            std::copy(scratch.begin(), scratch.end(), mono.begin());
        } else {
            for (std::size_t i = 0; i < frames; ++i) {
                float sum = 0.0f;
                for (unsigned c = 0; c < ch; ++c) sum += scratch[i * ch + c];
                mono[i] = sum / static_cast<float>(ch);
            }
        }
        captureResampler->process(mono, capture16);
        if (s.reference) {
            s.reference->read(mono.data(), frames);
            referenceResampler->process(mono, reference16);
        }
    }

    if (canceller) {
        const std::size_t n = canceller->frameLength();
        while (capture16.size() - captureOffset >= n && reference16.size() - referenceOffset >= n) {
            canceller->analyzeRender(std::span<const float>(reference16.data() + referenceOffset, n));
            std::span<float> frame(capture16.data() + captureOffset, n);
            canceller->processCapture(frame);
            delivered.insert(delivered.end(), frame.begin(), frame.end());
            captureOffset += n;
            referenceOffset += n;
        }
        capture16.erase(capture16.begin(), capture16.begin() + static_cast<std::ptrdiff_t>(captureOffset));
        reference16.erase(reference16.begin(), reference16.begin() + static_cast<std::ptrdiff_t>(referenceOffset));
        captureOffset = referenceOffset = 0;
    } else {
        delivered.insert(delivered.end(), capture16.begin(), capture16.end());
        capture16.clear();
    }

    const std::size_t block = std::max<std::size_t>(configuration.captureBlockFrames, 1);
    std::size_t offset = 0;
    std::shared_ptr<const SamplesHandler> handler;
    {
        std::lock_guard lock(handlerMutex);
        handler = samplesHandler;
    }
    while (delivered.size() - offset >= block) {
        std::vector<float> out(delivered.begin() + static_cast<std::ptrdiff_t>(offset),
                               delivered.begin() + static_cast<std::ptrdiff_t>(offset + block));
        offset += block;
        deliveredBlocks.fetch_add(1, std::memory_order_relaxed);
        if (handler && *handler) (*handler)(std::move(out));
    }
    delivered.erase(delivered.begin(), delivered.begin() + static_cast<std::ptrdiff_t>(offset));
}

void AudioEngine::Impl::servicePlayer(std::vector<Completion>& done) {
    Stream& s = *stream;
    AudioEngineRing& ring = *s.playback;
    const double rate = s.format.sampleRate;
    const double ratio = rate / configuration.playerRate;
    const std::size_t chunk = static_cast<std::size_t>(std::ceil(configuration.playerRate / 100.0));
    const std::size_t lead =
        std::max<std::size_t>(static_cast<std::size_t>(configuration.playbackLead * rate),
                              2 * s.largestBuffer.load(std::memory_order_relaxed));
    const std::size_t fill = std::min(lead, ring.capacity() / 2);
    const auto latency = static_cast<std::uint64_t>(std::llround(std::max(0.0, s.format.outputLatency) * rate));

    std::lock_guard playerLock(playerMutex);
    auto level = [&] { return static_cast<std::size_t>(ring.writePosition() - ring.readPosition()); };
    // At most one lead's worth a call: a device that drains the ring as fast
    // as this fills it (one catching up after a stall) must not hold the
    // worker here, where it reports no completion.
    std::size_t budget = fill;
    while (level() < fill && budget > 0) {
        if (playing && !queue.empty()) {
            if (!resamplerActive) {
                resamplerActive = true;
                origin = ring.writePosition();
                fed = 0;
            }
            Scheduled& front = queue.front();
            const std::size_t take = std::min(chunk, front.samples.size() - front.offset);
            playerOut.clear();
            playerResampler->process(std::span<const float>(front.samples.data() + front.offset, take), playerOut);
            front.offset += take;
            fed += take;
            budget -= std::min(budget, ring.write(playerOut.data(), playerOut.size()));
            if (front.offset >= front.samples.size()) {
                const auto end = origin + static_cast<std::uint64_t>(std::llround(double(fed) * ratio));
                pending.push_back(Pending{end, std::move(front.done)});
                queue.pop_front();
            }
        } else if (resamplerActive) {
            // The line has ended: let the filter's tail out, then play
            // plain silence until the next buffer starts a new run.
            playerOut.clear();
            playerResampler->flush(playerOut);
            budget -= std::min(budget, ring.write(playerOut.data(), playerOut.size()));
            resamplerActive = false;
        } else {
            const std::size_t want = std::min(fill - level(), budget);
            budget -= ring.write(nullptr, std::min(want, static_cast<std::size_t>(std::ceil(rate / 100.0))));
        }
    }

    const std::uint64_t played = ring.readPosition();
    while (!pending.empty() && played >= pending.front().end + latency) {
        done.push_back(std::move(pending.front().done));
        pending.pop_front();
    }
}

// ---- control ----

void AudioEngine::Impl::checkDevices() {
    ChangeHandler handler;
    std::string reason;
    {
        std::lock_guard lock(controlMutex);
        if (!changeHandler) return;
        handler = changeHandler;
    }
    std::string identity = device->defaultDeviceIdentity();
    {
        std::lock_guard lock(controlMutex);
        const bool isRunning = running.load();
        if (streamFailure) {
            if (isRunning) reason = *streamFailure;
            streamFailure.reset();
        }
        if (reason.empty() && identity != lastIdentity) reason = "the default audio devices changed";
        lastIdentity = identity;
        if (reason.empty() && isRunning && configuration.threaded && configuration.stallTimeout.count() > 0) {
            const auto now = Clock::now();
            const auto count = callbacks.load(std::memory_order_relaxed);
            if (count != lastCallbacks) {
                lastCallbacks = count;
                lastProgress = now;
            } else if (now - lastProgress >= configuration.stallTimeout) {
                reason = "the audio stream stalled";
                lastProgress = now;
            }
        }
    }
    if (!reason.empty()) handler(reason);
}

void AudioEngine::Impl::controlLoop() {
    auto nextPoll = Clock::now() + configuration.devicePollInterval;
    std::unique_lock lock(controlMutex);
    // Tasks run without the lock, so that they may queue more.
    const auto runQueuedTasks = [&] {
        while (!tasks.empty()) {
            auto task = std::move(tasks.front());
            tasks.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    };
    while (!controlStop) {
        controlWake.wait_until(lock, nextPoll, [&] { return controlStop || !tasks.empty() || streamFailure; });
        if (controlStop) break;
        runQueuedTasks();
        const bool failed = streamFailure.has_value();
        if (failed || Clock::now() >= nextPoll) {
            lock.unlock();
            checkDevices();
            lock.lock();
            nextPoll = Clock::now() + configuration.devicePollInterval;
        }
    }
    // Completions still queued run before the engine goes.
    runQueuedTasks();
}

// ---- public ----

AudioEngine::AudioEngine(std::shared_ptr<AudioDevice> device, AudioEngineConfiguration configuration)
    : impl_(std::make_unique<Impl>(std::move(device), std::move(configuration))), player_(*impl_) {
    if (!impl_->device) throw AudioDeviceError("no audio device");
    if (impl_->configuration.threaded) {
        impl_->control = std::thread([impl = impl_.get()] { impl->controlLoop(); });
        impl_->controlId = impl_->control.get_id();
    }
}

AudioEngine::~AudioEngine() {
    {
        std::lock_guard lock(impl_->controlMutex);
        impl_->changeHandler = nullptr;
    }
    impl_->stop();
    if (impl_->control.joinable()) {
        {
            std::lock_guard lock(impl_->controlMutex);
            impl_->controlStop = true;
        }
        impl_->controlWake.notify_all();
        if (std::this_thread::get_id() == impl_->controlId)
            impl_->control.detach();
        else
            impl_->control.join();
    }
}

void AudioEngine::setSamplesHandler(SamplesHandler handler) {
    auto shared = std::make_shared<const SamplesHandler>(std::move(handler));
    std::lock_guard lock(impl_->handlerMutex);
    impl_->samplesHandler = std::move(shared);
}

void AudioEngine::setConfigurationChangeHandler(ChangeHandler handler) {
    const bool watching = static_cast<bool>(handler);
    std::string identity = watching ? impl_->device->defaultDeviceIdentity() : std::string();
    std::lock_guard lock(impl_->controlMutex);
    impl_->changeHandler = std::move(handler);
    impl_->lastIdentity = std::move(identity);
    impl_->streamFailure.reset();
}

void AudioEngine::setOutputVolume(float volume) {
    impl_->volume.store(std::isfinite(volume) ? std::max(volume, 0.0f) : 0.0f);
}

float AudioEngine::outputVolume() const { return impl_->volume.load(); }

void AudioEngine::start() { impl_->start(); }
void AudioEngine::stop() { impl_->stop(); }
bool AudioEngine::isRunning() const { return impl_->running.load(); }

DuplexFormat AudioEngine::format() const {
    std::lock_guard lock(impl_->formatMutex);
    return impl_->format;
}

AudioEngine::Statistics AudioEngine::statistics() const {
    Statistics out;
    out.callbacks = impl_->callbacks.load();
    out.captureOverflows = impl_->overflows.load();
    out.deliveredBlocks = impl_->deliveredBlocks.load();
    return out;
}

void AudioEngine::service() { impl_->service(); }
void AudioEngine::checkDevices() { impl_->checkDevices(); }

void AudioEngine::Player::scheduleBuffer(std::vector<float> samples, Completion onPlayedBack) {
    std::lock_guard lock(engine_.playerMutex);
    engine_.queue.push_back(Scheduled{std::move(samples), 0, std::move(onPlayedBack)});
}

void AudioEngine::Player::stop() {
    std::vector<Completion> done;
    {
        std::lock_guard lock(engine_.playerMutex);
        engine_.playing = false;
        done = engine_.dropPlayerLocked();
    }
    engine_.completeAll(std::move(done), false);
}

void AudioEngine::Player::play() {
    std::lock_guard lock(engine_.playerMutex);
    engine_.playing = true;
}

bool AudioEngine::Player::isPlaying() const {
    std::lock_guard lock(engine_.playerMutex);
    return engine_.playing;
}

}  // namespace platform::audio
