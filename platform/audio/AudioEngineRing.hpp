#pragma once
// A single-producer single-consumer ring of float samples, lock-free and
// allocation-free after construction, for handing audio between the device's
// real-time callback and the engine's worker. Positions count every sample
// ever written or read, so they double as a stream clock.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace platform::audio {

class AudioEngineRing {
public:
    // The capacity is rounded up to a power of two.
    explicit AudioEngineRing(std::size_t capacity) {
        std::size_t size = 1;
        while (size < capacity) size <<= 1;
        buffer_.assign(size, 0.0f);
        mask_ = size - 1;
    }
    AudioEngineRing(const AudioEngineRing&) = delete;
    AudioEngineRing& operator=(const AudioEngineRing&) = delete;

    std::size_t capacity() const noexcept { return buffer_.size(); }

    // Producer side. Writes as much of `data` as fits; returns how much.
    std::size_t write(const float* data, std::size_t count) noexcept {
        const std::uint64_t w = write_.load(std::memory_order_relaxed);
        const std::uint64_t r = read_.load(std::memory_order_acquire);
        const std::size_t room = capacity() - static_cast<std::size_t>(w - r);
        const std::size_t n = std::min(count, room);
        copyIn(w, data, n);
        write_.store(w + n, std::memory_order_release);
        return n;
    }
    std::size_t writeAvailable() const noexcept {
        return capacity() - static_cast<std::size_t>(write_.load(std::memory_order_relaxed) -
                                                     read_.load(std::memory_order_acquire));
    }

    // Consumer side. Reads up to `count` samples; returns how many.
    std::size_t read(float* data, std::size_t count) noexcept {
        const std::uint64_t r = read_.load(std::memory_order_relaxed);
        const std::uint64_t w = write_.load(std::memory_order_acquire);
        const std::size_t n = std::min(count, static_cast<std::size_t>(w - r));
        copyOut(r, data, n);
        read_.store(r + n, std::memory_order_release);
        return n;
    }
    std::size_t readAvailable() const noexcept {
        return static_cast<std::size_t>(write_.load(std::memory_order_acquire) -
                                        read_.load(std::memory_order_relaxed));
    }
    // Consumer side: drops everything written before `position`.
    void skipTo(std::uint64_t position) noexcept {
        const std::uint64_t r = read_.load(std::memory_order_relaxed);
        const std::uint64_t w = write_.load(std::memory_order_acquire);
        const std::uint64_t target = std::min(position, w);
        if (target > r) read_.store(target, std::memory_order_release);
    }

    // Either side may read both positions.
    std::uint64_t writePosition() const noexcept { return write_.load(std::memory_order_acquire); }
    std::uint64_t readPosition() const noexcept { return read_.load(std::memory_order_acquire); }

private:
    void copyIn(std::uint64_t at, const float* data, std::size_t n) noexcept {
        const std::size_t start = static_cast<std::size_t>(at) & mask_;
        const std::size_t first = std::min(n, capacity() - start);
        if (data == nullptr) {
            std::fill_n(buffer_.data() + start, first, 0.0f);
            std::fill_n(buffer_.data(), n - first, 0.0f);
            return;
        }
        std::memcpy(buffer_.data() + start, data, first * sizeof(float));
        std::memcpy(buffer_.data(), data + first, (n - first) * sizeof(float));
    }
    void copyOut(std::uint64_t at, float* data, std::size_t n) const noexcept {
        const std::size_t start = static_cast<std::size_t>(at) & mask_;
        const std::size_t first = std::min(n, capacity() - start);
        std::memcpy(data, buffer_.data() + start, first * sizeof(float));
        std::memcpy(data + first, buffer_.data(), (n - first) * sizeof(float));
    }

    std::vector<float> buffer_;
    std::size_t mask_ = 0;
    alignas(64) std::atomic<std::uint64_t> write_{0};
    alignas(64) std::atomic<std::uint64_t> read_{0};
};

}  // namespace platform::audio
