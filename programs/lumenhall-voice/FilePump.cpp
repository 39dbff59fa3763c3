#include "programs/lumenhall-voice/FilePump.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <new>
#include <mutex>
#include <utility>

#include "programs/lumenhall-voice/VoiceError.hpp"
#include "zuruduve/Shared/AudioConverter.hpp"

namespace lumenhall {

namespace {

class SteadyClock final : public FilePump::Clock {
public:
    FilePump::TimePoint now() override { return std::chrono::steady_clock::now(); }
    void waitUntil(FilePump::TimePoint deadline, std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        cv_.wait_until(lock, stop, deadline, [] { return false; });
    }

private:
    std::mutex mutex_;
    std::condition_variable_any cv_;
};

}  // namespace

std::shared_ptr<FilePump::Clock> FilePump::systemClock() { return std::make_shared<SteadyClock>(); }

std::vector<float> FilePump::load(const std::filesystem::path& file) {
    // Channels averaged, then resampled; errors opening or decoding the file
    // propagate with their own text.
    try {
        return zuruduve::AudioConverter().resampleAudioFile(file);
    } catch (const std::bad_alloc&) {
        throw VoiceError("can't read " + file.string());
    }
}

std::vector<float> FilePump::block(const std::vector<float>& samples, std::uint64_t index) {
    std::vector<float> out(blockSamples, 0.0f);
    const std::uint64_t first = index * blockSamples;
    const std::uint64_t fileStart = leadingSilence;
    const std::uint64_t fileEnd = fileStart + samples.size();
    const std::uint64_t from = std::max(first, fileStart);
    const std::uint64_t to = std::min(first + blockSamples, fileEnd);
    for (std::uint64_t at = from; at < to; ++at)
        out[static_cast<std::size_t>(at - first)] = samples[static_cast<std::size_t>(at - fileStart)];
    return out;
}

FilePump::FilePump(std::vector<float> samples, Deliver deliver, std::shared_ptr<Clock> clock)
    : samples_(std::move(samples)), deliver_(std::move(deliver)), clock_(clock ? std::move(clock) : systemClock()) {}

FilePump::~FilePump() { cancel(); }

void FilePump::start() {
    if (thread_.joinable()) return;
    thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

void FilePump::cancel() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
        return;
    }
    thread_.join();
}

void FilePump::run(std::stop_token stop) {
    // Each block is due a whole number of intervals after the first, so
    // the time the callback takes does not add up into drift. After a long
    // stall (the machine slept) the schedule starts again from now rather
    // than bursting to catch up.
    TimePoint origin = clock_->now();
    std::uint64_t due = 0;
    for (std::uint64_t index = 0; !stop.stop_requested(); ++index) {
        if (deliver_) deliver_(block(samples_, index));
        ++due;
        TimePoint deadline = origin + static_cast<std::int64_t>(due) * blockInterval;
        const TimePoint now = clock_->now();
        if (now > deadline + std::chrono::seconds(1)) {
            origin = now;
            due = 0;
            deadline = now;
        }
        if (stop.stop_requested()) break;
        clock_->waitUntil(deadline, stop);
    }
}

}  // namespace lumenhall
